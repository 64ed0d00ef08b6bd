// What every native entry point of the SciPy-compatible functions shares: reading
// signals and outputs from Python buffers, and running engine work with the interpreter
// lock released, a pending Ctrl-C noticed, and C++ errors turned into Python ones.
#pragma once

#include "buffer_view.hpp"

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <segment_transform.hpp>
#include <vector>

namespace pelmora::spectral {

// Sets a Python exception and returns null, for `return fail(...)`.
PyObject* fail(PyObject* type, const char* message);

// Product of the extents of every axis but the last: the number of channels.
std::uint64_t leading_size(const BufferView& v);

bool same_leading_shape(const BufferView& a, const BufferView& b);

// An output: None (not wanted) or a contiguous buffer of at least `values` doubles of
// the given format ("d" or "Zd").
bool output(PyObject* obj, BufferView& view, const char* format, std::uint64_t doubles,
            double** out);

// Translates the C++ exception being handled into a Python one (MemoryError for
// std::bad_alloc, RuntimeError otherwise). Call it from a catch block.
void set_error_from_engine() noexcept;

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
    try {
        offsets->assign(channels, 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // Channel c's offset: its multi-index over the leading axes (last fastest) times
    // their strides.
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::uint64_t rest = c;
        std::ptrdiff_t offset = 0;
        for (int a = time_axis - 1; a >= 0; --a) {
            const auto extent = static_cast<std::uint64_t>(v.shape(a));
            offset += static_cast<std::ptrdiff_t>(rest % extent) * (v.stride(a) / unit);
            rest /= extent;
        }
        (*offsets)[c] = offset;
    }
    sig->data = static_cast<const T*>(v.data());
    sig->channel_offsets = offsets->data();
    sig->stride = v.stride(time_axis) / unit;
    sig->length = static_cast<std::uint64_t>(v.shape(time_axis));
    return true;
}

// Runs work(poll) with the interpreter lock released; work returns false when poll
// asked it to stop. poll, on the calling thread, takes the lock back briefly to run the
// signal handlers (Ctrl-C) and says whether to go on; it does nothing while the
// interpreter shuts down, when taking the lock back would end the thread mid-call.
// Returns None, or null with the exception set (KeyboardInterrupt or the engine's).
PyObject* run_unlocked(const std::function<bool(const std::function<bool()>&)>& work);

}  // namespace pelmora::spectral
