// The estimator object shared by CDensor and CDensor32, and its destruction.
#pragma once

#include "element_traits.hpp"

#include <densor.hpp>

#include <exception>
#include <memory>
#include <mutex>

#include <fork_safe_mutex.hpp>
#include <forced_unwind.hpp>

namespace pelmora::py {

template <class Traits>
struct Estimator {
    using T = typename Traits::T;

    PyObject_HEAD
    std::unique_ptr<Densor<T>> engine;
    double sample_rate;
    // One computing call at a time on one engine. Taken only after the interpreter
    // lock is released, so a thread waiting here never holds up other Python threads.
    // A child forked while another thread computes finds it free.
    ForkSafeMutex call_mutex;

    static Estimator* of(PyObject* o) { return reinterpret_cast<Estimator*>(o); }

    // Runs work with the interpreter lock released and the object's call lock held.
    // An exception of work becomes a Python exception once the interpreter lock is
    // back (false then); it is caught inside the released scope, whose end may itself
    // throw the forced unwind that ends a thread at shutdown.
    template <class Work>
    static bool with_call_lock(PyObject* o, Work work) {
        std::exception_ptr failure;
        {
            ReleasedGil released;
            keep_failure([&] {
                std::lock_guard<ForkSafeMutex> lock(of(o)->call_mutex);
                work();
            }, failure);
        }
        if (!failure) return true;
        error_from(failure);
        return false;
    }

    // Allocates the object zero-filled and builds its C++ members in place.
    static PyObject* allocate(PyTypeObject* type) {
        PyObject* o = type->tp_alloc(type, 0);
        if (o == nullptr) return nullptr;
        Estimator* self = of(o);
        new (&self->engine) std::unique_ptr<Densor<T>>();
        self->sample_rate = 0.0;
        new (&self->call_mutex) ForkSafeMutex();
        return o;
    }

    static void dealloc(PyObject* o) {
        Estimator* self = of(o);
        // The engine's destructor runs no Python code, but an exception pending in the
        // interpreter must survive it untouched.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        self->engine.~unique_ptr();
        self->call_mutex.~ForkSafeMutex();
        PyErr_Restore(type, value, traceback);
        Py_TYPE(o)->tp_free(o);
    }
};

}  // namespace pelmora::py
