// The seven read-only properties: five pass engine values through (Navg under the
// call lock), f computes the bin frequencies with NumPy, is_complex is a constant.
#pragma once

#include "estimator.hpp"

namespace pelmora::py {

template <class Traits>
struct Properties {
    using T = typename Traits::T;
    using Self = Estimator<Traits>;

    template <std::uint64_t (Densor<T>::*get)() const>
    static PyObject* size(PyObject* o, void*) {
        return PyLong_FromUnsignedLongLong((Self::of(o)->engine.get()->*get)());
    }

    // Written by the engine during a call: read under the call lock, so a reader on
    // another thread sees the count of a finished call, never one being written.
    static PyObject* Navg(PyObject* o, void*) {
        std::uint64_t value = 0;
        if (!Self::with_call_lock(o, [&] { value = Self::of(o)->engine->Navg(); })) return nullptr;
        return PyLong_FromUnsignedLongLong(value);
    }

    static PyObject* rate(PyObject* o, void*) {
        return PyFloat_FromDouble(Self::of(o)->engine->rate());
    }

    // numpy.fft.rfftfreq(self.Nft, 1.0 / rate): a new array at every access.
    static PyObject* f(PyObject* o, void*) {
        Ref numpy = numpy_module();
        if (!numpy) return nullptr;
        Ref fft = Ref::steal(PyObject_GetAttr(numpy.get(), names.fft));
        if (!fft) return nullptr;
        Ref rfftfreq = Ref::steal(PyObject_GetAttr(fft.get(), names.rfftfreq));
        if (!rfftfreq) return nullptr;
        Ref Nft = Ref::steal(PyObject_GetAttr(o, names.Nft));
        if (!Nft) return nullptr;
        const double rate = Self::of(o)->sample_rate;
        if (rate == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division");
            return nullptr;
        }
        Ref d = Ref::steal(PyFloat_FromDouble(1.0 / rate));
        if (!d) return nullptr;
        return PyObject_CallFunctionObjArgs(rfftfreq.get(), Nft.get(), d.get(), nullptr);
    }

    static PyObject* is_complex(PyObject*, void*) { Py_RETURN_FALSE; }

    static PyGetSetDef* table() {
        using D = Densor<T>;
        static PyGetSetDef getset[] = {
            {"Nft", size<&D::Nft>, nullptr, nullptr, nullptr},
            {"Nout", size<&D::Nout>, nullptr, nullptr, nullptr},
            {"Nstep", size<&D::Nstep>, nullptr, nullptr, nullptr},
            {"Navg", Navg, nullptr, nullptr, nullptr},
            {"rate", rate, nullptr, nullptr, nullptr},
            {"f", f, nullptr, nullptr, nullptr},
            {"is_complex", is_complex, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        return getset;
    }
};

}  // namespace pelmora::py
