// The type object of CDensor or CDensor32: methods, properties, constructor and the
// refusal to be pickled or copied.
#pragma once

#include "compute.hpp"
#include "constructor.hpp"
#include "properties.hpp"

namespace pelmora::py {

// Returns null with the exception set, so both pickling hooks can pass its result straight back to
// the interpreter.
inline PyObject* refuse_pickling() {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

inline PyObject* reduce(PyObject*, PyObject*) { return refuse_pickling(); }
inline PyObject* setstate(PyObject*, PyObject*) { return refuse_pickling(); }

// Each Traits gets its own static type, built on the first call; later calls return the same
// pointer. The caller must still run PyType_Ready on it before use.
template <class Traits>
PyTypeObject* estimator_type() {
    using Self = Estimator<Traits>;
    static PyMethodDef methods[] = {
        {"psd", reinterpret_cast<PyCFunction>(Compute<Traits>::psd), METH_O, nullptr},
        {"cross", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Compute<Traits>::cross)),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"__reduce__", reduce, METH_NOARGS, nullptr},
        {"__setstate__", setstate, METH_O, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyTypeObject type = [] {
        PyTypeObject t{};
        // The struct starts zeroed, and a static type needs one reference of its own that is never
        // dropped.
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = Traits::type_name;
        t.tp_basicsize = sizeof(Self);
        // Subclassing is allowed. No garbage collection flag is needed because Estimator's own
        // fields hold no Python references.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        t.tp_new = Constructor<Traits>::tp_new;
        t.tp_dealloc = Self::dealloc;
        t.tp_methods = methods;
        t.tp_getset = Properties<Traits>::table();
        return t;
    }();
    return &type;
}

}  // namespace pelmora::py
