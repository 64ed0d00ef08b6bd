/*
 * Validates what Python passes to the entry points and turns it into sizes and raw pointers for
 * the engine. The checks that can fail set a Python exception and return false, so a caller only
 * has to return null; they therefore need the interpreter lock. Pointers handed out through the
 * last parameter point into the caller's BufferView and are valid only while that view is held.
 * Where None is accepted, it gives success with a null pointer.
 */
#include "native_call.hpp"

#include <cstring>


namespace pelmora::spectral {

// The poll in run_unlocked calls this before it takes the interpreter lock back, so it must not
// need the lock.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

bool checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t* product) {
    // Dividing finds the overflow without causing it: for a = b = 2^32 the limit is 2^32 - 1, so
    // the product is refused. The operands are copies, so product may point at the variable that
    // supplied one of them.
    if (a != 0 && b > UINT64_MAX / a) {
        PyErr_SetString(PyExc_OverflowError, "the result would hold more values than fit in "
                                             "memory");
        return false;
    }
    *product = a * b;
    return true;
}

bool segments_start_inside(std::uint64_t segments, std::uint64_t hop, std::uint64_t length) {
    // The last start, (segments - 1) * hop, must be at most length - 1; dividing instead of
    // multiplying cannot overflow. With length 1000 and hop 256, 999 / 256 = 3 allows four
    // segments, starting at 0 to 768. An empty signal still allows one. hop must not be zero.
    if (segments > 0 && segments - 1 > (length > 0 ? (length - 1) / hop : 0)) {
        PyErr_SetString(PyExc_ValueError, "more segments than the signal holds");
        return false;
    }
    return true;
}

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
    // Equal axis counts keep b.shape(i) in range below.
    if (a.ndim() != b.ndim()) return false;
    for (int i = 0; i + 1 < a.ndim(); ++i)
        if (a.shape(i) != b.shape(i)) return false;
    return true;
}

bool acquire_signals(PyObject* x, PyObject* y, BufferView& xv, BufferView& yv, bool same_length,
                     const BufferView** y_view) {
    *y_view = nullptr;
    if (!xv.acquire(x, false)) return false;
    if (xv.ndim() < 1) {
        fail(PyExc_ValueError, "signal must have at least one axis");
        return false;
    }
    if (y == Py_None) return true;
    if (!yv.acquire(y, false)) return false;
    if (!same_leading_shape(xv, yv) ||
        (same_length && yv.shape(yv.ndim() - 1) != xv.shape(xv.ndim() - 1))) {
        fail(PyExc_ValueError, same_length ? "x and y must have the same shape"
                                           : "x and y must have the same leading shape");
        return false;
    }
    // Formats are compared rather than item sizes, since float64 and complex64 both take eight
    // bytes.
    if (std::strcmp(xv.format(), yv.format()) != 0) {
        fail(PyExc_TypeError, "x and y must have the same element type");
        return false;
    }
    *y_view = &yv;
    return true;
}

// An output: None (not wanted) or a contiguous buffer of at least `values` doubles of
// the given format ("d" or "Zd").
bool output(PyObject* obj, BufferView& view, const char* format, std::uint64_t doubles,
            double** out) {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!view.acquire(obj, true)) return false;
    std::uint64_t bytes = 0;
    if (!checked_product(doubles, sizeof(double), &bytes)) return false;
    // A larger buffer passes, as does any shape; only the total size is checked.
    if (!view.is(format) || view.ndim() < 1 || static_cast<std::uint64_t>(view.bytes()) < bytes ||
        !view.aligned_to(sizeof(double))) {
        PyErr_SetString(PyExc_ValueError, "output buffer has the wrong type or size");
        return false;
    }
    // Contiguity: the sums are written as one block.
    if (!c_contiguous(view)) {
        PyErr_SetString(PyExc_ValueError, "output buffer must be C-contiguous");
        return false;
    }
    *out = static_cast<double*>(view.data());
    return true;
}

bool segment_marks(PyObject* obj, BufferView& view, std::uint64_t channels,
                   std::uint64_t segments, std::uint8_t** marks) {
    *marks = nullptr;
    if (obj == Py_None) return true;
    std::uint64_t count = 0;
    if (!checked_product(channels, segments, &count) || !view.acquire(obj, true)) return false;
    // Unlike in output(), the size must match exactly.
    if (!view.is("B") || !c_contiguous(view) || static_cast<std::uint64_t>(view.bytes()) != count) {
        PyErr_SetString(PyExc_ValueError, "kept must be a contiguous uint8 array of one value "
                                          "per channel and segment");
        return false;
    }
    *marks = static_cast<std::uint8_t*>(view.data());
    return true;
}

bool c_contiguous(const BufferView& v) {
    Py_ssize_t expected = v.itemsize();
    for (int a = v.ndim() - 1; a >= 0; --a) {
        // The stride of an axis of length 1 is never stepped along, so it may hold anything:
        // doubles of shape (3, 1, 4) need strides 32 and 8 on the outer two.
        if (v.shape(a) > 1 && v.stride(a) != expected) return false;
        expected *= v.shape(a);
    }
    return true;
}

}  // namespace pelmora::spectral
