// Native entry point of the SciPy-compatible functions: the raw segment sums of one or
// two N-d signals along their last axis, with the interpreter lock released.
#include "buffer_view.hpp"
#include "../cdensor/py_ref.hpp"

#include <segment_median.hpp>
#include <welch_sums.hpp>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

using pelmora::Combine;
using pelmora::Detrend;
using pelmora::StridedSignal;
using pelmora::WelchOutputs;
using pelmora::WelchSetup;
using pelmora::WelchSums;
using pelmora::spectral::BufferView;

// Turns Python buffers into strided signals and flat outputs, runs the engine on them without the
// interpreter lock, and turns its failures back into Python exceptions. segment_sums checks the
// signals and picks the precision, and run validates the rest, fills a WelchSetup and calls
// WelchSums; segment_median follows the same course for a plain block of doubles. Python's API may
// be used only while the lock is held, so engine exceptions are stored first and translated once
// it has been taken back.
PyObject* fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// One signal's layout: time along the last axis, every other axis a channel.
template <typename T>
bool describe(const BufferView& v, std::uint64_t channels, StridedSignal<T>* sig,
              std::vector<std::ptrdiff_t>* offsets) {
    const int time_axis = v.ndim() - 1;
    // Signed on purpose: strides may be negative, as in a reversed view, and dividing one by an
    // unsigned size would give a huge positive number.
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
        // For contiguous doubles of shape (2, 3, 100) the strides are 2400, 800 and 8 bytes.
        // Channel 4 gives 4 % 3 = 1 on axis 1, adding 100, then 1 % 2 = 1 on axis 0, adding 300:
        // offset 400. A zero extent makes the channel count zero, so the modulo is not reached.
        for (int a = time_axis - 1; a >= 0; --a) {
            const auto extent = static_cast<std::uint64_t>(v.shape(a));
            offset += static_cast<std::ptrdiff_t>(rest % extent) * (v.stride(a) / unit);
            rest /= extent;
        }
        (*offsets)[c] = offset;
    }
    sig->data = static_cast<const T*>(v.data());
    // Borrowed from the caller's vector, which must neither be resized nor destroyed while the
    // signal is in use.
    sig->channel_offsets = offsets->data();
    // Counted in real values even for complex input: contiguous complex64 has 8 / 4 = 2.
    sig->stride = v.stride(time_axis) / unit;
    sig->length = static_cast<std::uint64_t>(v.shape(time_axis));
    return true;
}

std::uint64_t leading_size(const BufferView& v) {
    std::uint64_t n = 1;
    // The empty product is 1, so a one-axis signal is one channel; shape (3, 4, 1000) gives 12,
    // and a zero leading extent gives 0.
    for (int a = 0; a + 1 < v.ndim(); ++a) n *= static_cast<std::uint64_t>(v.shape(a));
    return n;
}

// The last axis is left out, so signals of different lengths still match: (3, 1000) goes with (3,
// 800).
bool same_leading_shape(const BufferView& a, const BufferView& b) {
    if (a.ndim() != b.ndim()) return false;
    for (int i = 0; i + 1 < a.ndim(); ++i)
        if (a.shape(i) != b.shape(i)) return false;
    return true;
}

// An output: None (not wanted) or a contiguous buffer of at least `values` doubles of
// the given format ("d" or "Zd").
bool output(PyObject* obj, BufferView& view, const char* format, std::uint64_t doubles,
            double** out) {
    *out = nullptr;
    // Success with a null pointer means "not wanted"; a caller that must have the output tests for
    // null itself.
    if (obj == Py_None) return true;
    if (!view.acquire(obj, true)) return false;
    if (!view.is(format) || view.ndim() < 1 ||
        static_cast<std::uint64_t>(view.bytes()) < doubles * sizeof(double) ||
        !view.aligned_to(sizeof(double))) {
        PyErr_SetString(PyExc_ValueError, "output buffer has the wrong type or size");
        return false;
    }
    // Contiguity: the sums are written as one block.
    Py_ssize_t expected = view.itemsize();
    // Walks from the last axis, growing the stride a packed array would have: complex128 of shape
    // (4, 129) needs 16, then 16 * 129 = 2064. The stride of an axis of extent 1 is never stepped
    // over, so it is not compared.
    for (int a = view.ndim() - 1; a >= 0; --a) {
        if (view.shape(a) > 1 && view.stride(a) != expected) {
            PyErr_SetString(PyExc_ValueError, "output buffer must be C-contiguous");
            return false;
        }
        expected *= view.shape(a);
    }
    *out = static_cast<double*>(view.data());
    return true;
}

void set_error_from_engine() {
    try {
        // Rethrows the exception being handled to sort it by type; outside a catch block this
        // would end the process. bad_alloc derives from std::exception, so its handler has to come
        // first.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory for the spectral estimate");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

struct Arguments {
    PyObject *x, *y, *window, *xx, *yy, *xy;
    unsigned long long nperseg, hop, nfft;
    int detrend, combine;
    unsigned long long segments;
    unsigned workers;
};

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, const BufferView* yv, bool complex_input) {
    BufferView wv;
    if (!wv.acquire(a.window, false)) return nullptr;
    const char* real_format = sizeof(T) == sizeof(double) ? "d" : "f";
    if (!wv.is(real_format) || wv.ndim() != 1 ||
        static_cast<unsigned long long>(wv.shape(0)) != a.nperseg ||
        (wv.shape(0) > 1 && wv.stride(0) != static_cast<Py_ssize_t>(sizeof(T))))
        return fail(PyExc_ValueError, "window must be a contiguous array of nperseg values "
                                      "of the signal's precision");
    if (!xv.aligned_to(sizeof(T)) || (yv != nullptr && !yv->aligned_to(sizeof(T))))
        return fail(PyExc_ValueError, "signal must be aligned");
    if (a.nperseg == 0 || a.hop == 0 || a.nfft < a.nperseg)
        return fail(PyExc_ValueError, "need 0 < nperseg <= nfft and a hop of at least 1");
    // The codes are bounded before the casts below, because static_cast to an enum checks nothing.
    if (a.detrend < 0 || a.detrend > 2) return fail(PyExc_ValueError, "unknown detrend code");
    if (a.combine < 0 || a.combine > 3) return fail(PyExc_ValueError, "unknown combine code");

    WelchSetup setup;
    setup.geometry.nperseg = a.nperseg;
    setup.geometry.hop = a.hop;
    setup.geometry.nfft = a.nfft;
    setup.geometry.detrend = static_cast<Detrend>(a.detrend);
    setup.geometry.complex_input = complex_input;
    setup.channels = leading_size(xv);
    // The caller's count: segments past the end of the shorter signal read zeros.
    setup.segments = a.segments;
    setup.combine = static_cast<Combine>(a.combine);

    const bool per_segment = setup.combine == Combine::per_segment;
    // Three channels of 10 segments need 30 rows when kept per segment, but 3 when combined. With
    // 129 bins, 30 rows are 3870 doubles for xx or yy and 7740 for the complex xy.
    const std::uint64_t rows = setup.channels * (per_segment ? setup.segments : 1);
    const std::uint64_t F = setup.geometry.bins();
    BufferView xxv, yyv, xyv;
    WelchOutputs out;
    if (!output(a.xx, xxv, "d", rows * F, &out.xx) || !output(a.yy, yyv, "d", rows * F, &out.yy) ||
        !output(a.xy, xyv, "Zd", 2 * rows * F, &out.xy))
        return nullptr;

    StridedSignal<T> x, y;
    std::vector<std::ptrdiff_t> x_offsets, y_offsets;
    if (!describe(xv, setup.channels, &x, &x_offsets)) return nullptr;
    // The channel count of x also serves y, since segment_sums has already compared their leading
    // shapes.
    if (yv != nullptr && !describe(*yv, setup.channels, &y, &y_offsets)) return nullptr;

    bool completed = false;
    std::exception_ptr error;
    try {
        // Built while the lock is still held, so an exception from the constructor goes to the
        // outer handler with no lock to restore.
        WelchSums<T> sums(setup, static_cast<const T*>(wv.data()));
        PyThreadState* state = PyEval_SaveThread();
        // Runs on the calling thread while the others work: a pending Ctrl-C stops the
        // call. While the interpreter is shutting down, taking its lock back would end
        // this thread mid-call, so the check is skipped then.
        auto poll = [&state]() -> bool {
            if (interpreter_finalizing()) return true;
            PyEval_RestoreThread(state);
            const bool go_on = PyErr_CheckSignals() == 0;
            state = PyEval_SaveThread();
            return go_on;
        };
        // Catches engine errors inside the unlocked stretch so that control still reaches
        // PyEval_RestoreThread; leaving without it would return to Python with the lock not held.
        try {
            completed = sums.run(x, yv != nullptr ? &y : nullptr, out, a.workers, poll);
        } catch (abi::__forced_unwind&) {
            // glibc unwinds a cancelled or exiting thread with this exception, and a handler that
            // swallows it aborts the process, so it must pass through ahead of the catch-all.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_engine();
        }
        return nullptr;
    }
    if (!completed) {
        // A stop normally comes from poll, where the signal handler has left its own exception
        // set; that one is kept, and KeyboardInterrupt only fills in when there is none.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* segment_sums(PyObject*, PyObject* args) {
    Arguments a{};
    if (!PyArg_ParseTuple(args, "OOOOOOKKKiiKI:segment_sums", &a.x, &a.y, &a.window, &a.xx,
                          &a.yy, &a.xy, &a.nperseg, &a.hop, &a.nfft, &a.detrend,
                          &a.combine, &a.segments, &a.workers))
        return nullptr;
    BufferView xv, yv;
    if (!xv.acquire(a.x, false)) return nullptr;
    const bool has_y = a.y != Py_None;
    if (has_y && !yv.acquire(a.y, false)) return nullptr;
    if (xv.ndim() < 1) return fail(PyExc_ValueError, "signal must have at least one axis");
    if (has_y && !same_leading_shape(xv, yv))
        return fail(PyExc_ValueError, "x and y must have the same leading shape");
    static const char* const formats[] = {"d", "f", "Zd", "Zf"};
    for (int k = 0; k < 4; ++k) {
        if (!xv.is(formats[k])) continue;
        if (has_y && !yv.is(formats[k]))
            return fail(PyExc_TypeError, "x and y must have the same element type");
        const BufferView* y = has_y ? &yv : nullptr;
        const bool complex_input = k >= 2;
        // Even positions in formats are double precision and the last two are complex: "Zf" is k =
        // 3, so float with complex_input true.
        return k % 2 == 0 ? run<double>(a, xv, y, complex_input)
                          : run<float>(a, xv, y, complex_input);
    }
    return fail(PyExc_TypeError, "signal must be float32, float64, complex64 or complex128");
}

// segment_median(values, out, workers): values C-contiguous float64 (channels,
// segments, columns), out float64 (channels, columns).
PyObject* segment_median(PyObject*, PyObject* args) {
    PyObject *values_obj, *out_obj;
    unsigned workers = 1;
    if (!PyArg_ParseTuple(args, "OOI:segment_median", &values_obj, &out_obj, &workers))
        return nullptr;
    BufferView values;
    if (!values.acquire(values_obj, false)) return nullptr;
    if (!values.is("d") || values.ndim() != 3)
        return fail(PyExc_ValueError, "values must be a float64 array of three axes");
    const auto channels = static_cast<std::uint64_t>(values.shape(0));
    const auto segments = static_cast<std::uint64_t>(values.shape(1));
    const auto columns = static_cast<std::uint64_t>(values.shape(2));
    const Py_ssize_t unit = sizeof(double);
    // The engine gets a pointer and three sizes but no strides, so the block must be packed: shape
    // (2, 5, 129) needs strides of 5160, 1032 and 8 bytes.
    if (values.stride(2) != unit || values.stride(1) != unit * values.shape(2) ||
        values.stride(0) != values.stride(1) * values.shape(1))
        return fail(PyExc_ValueError, "values must be C-contiguous");
    BufferView out_view;
    double* out = nullptr;
    if (!output(out_obj, out_view, "d", channels * columns, &out)) return nullptr;
    if (out == nullptr) return fail(PyExc_ValueError, "an output array is needed");
    const auto* data = static_cast<const double*>(values.data());
    std::exception_ptr error;
    // No Python call may stand between these macros. The pair opens and closes a C block, so error
    // is declared outside it, and the catch keeps an exception from jumping past the point where
    // the lock is retaken.
    Py_BEGIN_ALLOW_THREADS
    try {
        pelmora::segment_median(data, channels, segments, columns, out, workers);
    } catch (...) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_engine();
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"segment_sums", segment_sums, METH_VARARGS,
     "segment_sums(x, y, window, xx, yy, xy, nperseg, hop, nfft, detrend, combine, "
     "segments, workers)\n\nCombines the unscaled segment spectra of x (and y) along the last "
     "axis into the given float64/complex128 outputs: |X|^2, |Y|^2 and conj(X)*Y per "
     "channel. detrend: 0 none, 1 constant, 2 linear; combine: 0 sum, 1 one row per "
     "segment, 2 max hold, 3 min hold."},
    {"segment_median", segment_median, METH_VARARGS,
     "segment_median(values, out, workers)\n\nMedian over axis 1 of a C-contiguous float64 "
     "array of shape (channels, segments, columns), into out (channels, columns)."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 declares that the module keeps its state in globals, so it does not support
// subinterpreters.
PyModuleDef spectral_module = {PyModuleDef_HEAD_INIT, "_spectral", nullptr, -1, functions,
                               nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__spectral(void) {
    // FFTW's planner is not thread safe by default, and with the lock released several Python
    // threads can be in the engine at once. Each precision is a separate library with its own
    // planner, hence two calls.
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
    return PyModule_Create(&spectral_module);
}
