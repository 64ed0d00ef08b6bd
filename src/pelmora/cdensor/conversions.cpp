/*
 * Turns Python integers into fixed-width C++ values with explicit range checks. Each conversion
 * returns false with a Python exception set, and writes its output only on success. Attribute
 * reads end in the same unsigned conversion, so they share its range rules.
 */
#include "conversions.hpp"

#include <climits>

namespace pelmora::py {

bool to_int32(PyObject* o, std::int32_t* out) {
    Ref value;
    if (PyLong_Check(o)) {
        value = Ref::borrow(o);
    } else {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        value = Ref::steal(nb->nb_int(o));
        if (!value) return false;
        if (!PyLong_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(value.get())->tp_name);
            return false;
        }
    }
    int overflow = 0;
    // An out-of-range int gives -1 with overflow set and no exception, so it passes the next test
    // and is refused by the range check.
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool to_uint64(PyObject* o, std::uint64_t* out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // The signed read only finds the sign. A positive overflow, such as 2^63, goes on to the
    // unsigned read, which accepts values up to 2^64 - 1.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return false;
    }
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = u;
    return true;
}

bool size_attribute(PyObject* obj, PyObject* name, std::uint64_t* out) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value) return false;
    // Stricter than to_int32: no __int__ is tried, so an attribute of 8.0 is a TypeError.
    if (!PyLong_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%U must be an int, not %.200s", name,
                     Py_TYPE(value.get())->tp_name);
        return false;
    }
    return to_uint64(value.get(), out);
}

}  // namespace pelmora::py
