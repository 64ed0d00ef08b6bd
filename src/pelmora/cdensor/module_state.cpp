/*
 * Fills the process-wide names and defaults, and looks up numpy and scipy.signal through the
 * module object. init_constants must succeed before other code uses the names. The two lookups
 * also need module_object, which module execution sets as its last step.
 */
#include "module_state.hpp"


namespace pelmora::py {

namespace {

bool intern(PyObject** slot, const char* text) {
    // A filled slot is kept, so running module execution again neither leaks nor replaces a
    // string.
    if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);
    return *slot != nullptr;
}

}  // namespace

bool init_constants() {
    Names& n = names;
    if (!(intern(&n.numpy, "numpy") && intern(&n.signal, "signal") && intern(&n.dtype, "dtype") &&
          intern(&n.float64, "float64") && intern(&n.float32, "float32") &&
          intern(&n.complex128, "complex128") && intern(&n.complex64, "complex64") &&
          intern(&n.ascontiguousarray, "ascontiguousarray") && intern(&n.zeros, "zeros") &&
          intern(&n.mean, "mean") && intern(&n.astype, "astype") &&
          intern(&n.get_window, "get_window") && intern(&n.fft, "fft") &&
          intern(&n.rfftfreq, "rfftfreq") && intern(&n.Nft, "Nft") && intern(&n.Nout, "Nout")))
        return false;
    // Packed after the names, because the tuple takes its own reference to the interned n.dtype.
    if (n.dtype_keyword == nullptr && !(n.dtype_keyword = PyTuple_Pack(1, n.dtype))) return false;

    Defaults& d = defaults;
    if (d.one == nullptr && !(d.one = PyLong_FromLong(1))) return false;
    if (d.half == nullptr && !(d.half = PyFloat_FromDouble(0.5))) return false;
    return intern(&d.hann, "hann") && intern(&d.box, "box") && intern(&d.empty, "");
}

Ref numpy_module() { return Ref::steal(PyObject_GetAttr(module_object, names.numpy)); }

Ref signal_module() { return Ref::steal(PyObject_GetAttr(module_object, names.signal)); }

}  // namespace pelmora::py
