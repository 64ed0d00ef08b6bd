// What every native entry point of the SciPy-compatible functions shares: reading
// signals and outputs from Python buffers, and running engine work with the interpreter
// lock released, a pending Ctrl-C noticed, and C++ errors turned into Python ones.
#pragma once

#include "buffer_view.hpp"
#include "codes.hpp"
#include "py_ref.hpp"

#include <forced_unwind.hpp>
#include <worker_limit.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <segment_transform.hpp>
#include <vector>

namespace pelmora::spectral {

using py::BufferView;

// workers as the engine takes it: at least 1, at most max_workers.
inline unsigned worker_count(unsigned long long workers) {
    return workers < 1 ? 1u : workers > max_workers ? max_workers : static_cast<unsigned>(workers);
}

// a · b, or false (with OverflowError) when the product does not fit in 64 bits.
bool checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t* product);

// Whether the interpreter is shutting down.
bool interpreter_finalizing();

// Whether `segments` segments, hop apart, all start within `length` samples (those
// that run past the end read zeros); ValueError otherwise.
bool segments_start_inside(std::uint64_t segments, std::uint64_t hop, std::uint64_t length);

// Sets a Python exception and returns null, for `return fail(...)`.
PyObject* fail(PyObject* type, const char* message);

// Product of the extents of every axis but the last: the number of channels.
std::uint64_t leading_size(const BufferView& v);

bool same_leading_shape(const BufferView& a, const BufferView& b);

// The signal x and, unless y is None, a second one of the same element type and leading
// shape (and, with same_length, as long): *y_view points at yv, or is null without y.
// False with the Python error set otherwise.
bool acquire_signals(PyObject* x, PyObject* y, BufferView& xv, BufferView& yv, bool same_length,
                     const BufferView** y_view);

// An output: None (not wanted) or a contiguous buffer of at least `values` doubles of
// the given format ("d" or "Zd"); `values` is counted in 64 bits before anything is
// written (OverflowError when it does not fit).
bool output(PyObject* obj, BufferView& view, const char* format, std::uint64_t doubles,
            double** out);

// Whether v's values lie one after another, the last axis fastest.
bool c_contiguous(const BufferView& v);

// Marks of the segments left out for a non-finite sample: None (none are looked for) or
// a contiguous uint8 buffer of one value per channel and segment.
bool segment_marks(PyObject* obj, BufferView& view, std::uint64_t channels,
                   std::uint64_t segments, std::uint8_t** marks);

// Offset of each channel, counted in `unit`-byte values: the channels are the first
// `lead` axes of v (the last of them fastest), each at its multi-index times its strides.
inline bool channel_offsets(const BufferView& v, int lead, std::uint64_t channels,
                            Py_ssize_t unit, std::vector<std::ptrdiff_t>* offsets) {
    try {
        offsets->assign(channels, 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::uint64_t rest = c;
        std::ptrdiff_t offset = 0;
        for (int a = lead - 1; a >= 0; --a) {
            const auto extent = static_cast<std::uint64_t>(v.shape(a));
            offset += static_cast<std::ptrdiff_t>(rest % extent) * (v.stride(a) / unit);
            rest /= extent;
        }
        (*offsets)[c] = offset;
    }
    return true;
}

// One signal's layout: time along the last axis, every other axis a channel.
template <typename T>
bool describe(const BufferView& v, std::uint64_t channels, StridedSignal<T>* sig,
              std::vector<std::ptrdiff_t>* offsets) {
    const int time_axis = v.ndim() - 1;
    const auto unit = static_cast<Py_ssize_t>(sizeof(T));
    if (time_axis < 0) {
        PyErr_SetString(PyExc_ValueError, "signal must have at least one axis");
        return false;
    }
    if (!channel_offsets(v, time_axis, channels, unit, offsets)) return false;
    sig->data = static_cast<const T*>(v.data());
    sig->channel_offsets = offsets->data();
    sig->stride = v.stride(time_axis) / unit;
    sig->length = static_cast<std::uint64_t>(v.shape(time_axis));
    return true;
}

// The window (a contiguous array of nperseg values of T's precision) and the segment
// geometry from the codes the Python side passes; false with ValueError otherwise.
template <typename T>
bool read_geometry(PyObject* window, BufferView& wv, unsigned long long nperseg,
                   unsigned long long hop, unsigned long long nfft, int detrend,
                   bool complex_input, SegmentGeometry* g) {
    // None: a window of ones, applied by not multiplying at all (wv stays empty, its
    // data null).
    if (window != Py_None && !wv.acquire(window, false)) return false;
    const char* real_format = sizeof(T) == sizeof(double) ? "d" : "f";
    if (window != Py_None &&
        (!wv.is(real_format) || wv.ndim() != 1 ||
         static_cast<unsigned long long>(wv.shape(0)) != nperseg ||
         (wv.shape(0) > 1 && wv.stride(0) != static_cast<Py_ssize_t>(sizeof(T))))) {
        fail(PyExc_ValueError, "window must be a contiguous array of nperseg values of the "
                               "signal's precision");
        return false;
    }
    if (nperseg == 0 || hop == 0 || nfft < nperseg) {
        fail(PyExc_ValueError, "need 0 < nperseg <= nfft and a hop of at least 1");
        return false;
    }
    if (!decode(detrend_codes, detrend, &g->detrend, "unknown detrend code")) return false;
    g->nperseg = nperseg;
    g->hop = hop;
    g->nfft = nfft;
    g->complex_input = complex_input;
    return true;
}

// Calls run(T(), complex_input) for the signal's element type: float64, float32,
// complex128 or complex64 (T the real type). TypeError for any other.
template <class Run>
PyObject* by_element_type(const BufferView& xv, Run run) {
    static const char* const formats[] = {"d", "f", "Zd", "Zf"};
    for (int k = 0; k < 4; ++k) {
        if (!xv.is(formats[k])) continue;
        const bool complex_input = k >= 2;
        return k % 2 == 0 ? run(double(), complex_input) : run(float(), complex_input);
    }
    return fail(PyExc_TypeError, "signal must be float32, float64, complex64 or complex128");
}

// Runs work(poll) with the interpreter lock released; work returns false when poll
// asked it to stop. poll, on the calling thread, takes the lock back briefly to run the
// signal handlers (Ctrl-C) and says whether to go on; it does nothing once the
// interpreter shuts down. Taking the lock back can still end the thread (shutdown may
// begin in between): the forced unwind then passes through the engine, which lets its
// helpers finish first, and through here, where nothing touches Python any more. The
// engine's own exceptions are kept until the lock is back, to become Python's.
// Returns None, or null with the exception set (KeyboardInterrupt or the engine's).
template <class Work>
PyObject* run_unlocked(Work work) {
    bool completed = false;
    std::exception_ptr failure;
    {
        py::ReleasedGil unlocked;
        keep_failure([&] {
            const std::function<bool()> poll = [&unlocked]() -> bool {
                if (interpreter_finalizing()) return true;
                return unlocked.with_lock([] { return PyErr_CheckSignals() == 0; });
            };
            completed = work(poll);
        }, failure);
    }
    if (failure) return py::error_from(failure);
    if (!completed) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Makes the engine with make() (where it plans) and runs work(engine, poll), both
// through run_unlocked: planning, and waiting for another thread's planning, hold up
// no other Python thread. make() touches no Python object.
template <class Make, class Work>
PyObject* plan_and_run(Make make, Work work) {
    return run_unlocked([&](const std::function<bool()>& poll) {
        auto engine = make();
        return work(*engine, poll);
    });
}

}  // namespace pelmora::spectral
