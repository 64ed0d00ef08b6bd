#include "native_call.hpp"

#include <new>
#include <stdexcept>

namespace pelmora::spectral {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

PyObject* fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

std::uint64_t leading_size(const BufferView& v) {
    std::uint64_t n = 1;
    for (int a = 0; a + 1 < v.ndim(); ++a) n *= static_cast<std::uint64_t>(v.shape(a));
    return n;
}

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

void set_error_from_engine() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "not enough memory for the spectral estimate");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the spectral engine");
    }
}

PyObject* run_unlocked(const std::function<bool(const std::function<bool()>&)>& work) {
    bool completed = false;
    std::exception_ptr error;
    PyThreadState* state = PyEval_SaveThread();
    const std::function<bool()> poll = [&state]() -> bool {
        if (interpreter_finalizing()) return true;
        PyEval_RestoreThread(state);
        const bool go_on = PyErr_CheckSignals() == 0;
        state = PyEval_SaveThread();
        return go_on;
    };
    try {
        completed = work(poll);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_engine();
        }
        return nullptr;
    }
    if (!completed) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace pelmora::spectral
