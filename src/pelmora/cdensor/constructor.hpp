// The constructor of CDensor and CDensor32: argument binding, engine choice, dtype
// check, sizes, configuration and window, in that order.
#pragma once

#include "conversions.hpp"
#include "estimator.hpp"

#include <densor_fftw.hpp>
#include <threaded_densor.hpp>
#include <worker_limit.hpp>

#include <climits>
#include <string>

namespace pelmora::py {

// The engine's cap, as the int32 that `threads` is read into.
constexpr auto max_threads = static_cast<std::int32_t>(max_workers);

// Sets RuntimeError with the formatted value of threads and returns false in every case, so a
// caller can return its result directly. If formatting the value raises, that exception stays set
// in place of the message.
inline bool invalid_threads(PyObject* threads) {
    Ref text = Ref::steal(PyObject_Format(threads, defaults.empty));
    if (!text) return false;
    PyErr_Format(PyExc_RuntimeError, "Invalid number of threads (%U)", text.get());
    return false;
}

template <class Traits>
class Constructor {
    using T = typename Traits::T;
    using Self = Estimator<Traits>;

public:
    // Does the whole construction here, so an object is handed out only once it is fully
    // configured. Omitted arguments keep the defaults put in a before parsing, because the parser
    // leaves the slot of an absent optional argument untouched.
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
        static const char* keywords[] = {"Nft", "rbw", "rate", "window", "step", "threads", "dtype",
                                         nullptr};
        static const std::string format = std::string("|OOOOOOO:") + Traits::short_name;
        Arguments a{Py_None,       Py_None,      defaults.one,           defaults.hann,
                    defaults.half, defaults.one, Traits::default_dtype()};
        if (!PyArg_ParseTupleAndKeywords(args, kwds, format.c_str(), const_cast<char**>(keywords),
                                         &a.Nft, &a.rbw, &a.rate, &a.window, &a.step, &a.threads,
                                         &a.dtype))
            return nullptr;
        Ref self = Ref::steal(Self::allocate(type));
        if (!self) return nullptr;
        // A failed step drops the half-built object, and with it any engine made so far.
        if (!construct(Self::of(self.get()), a)) return nullptr;
        return self.release();
    }

private:
    // Borrowed references: the caller's args and kwds, or the module-wide defaults, keep them
    // alive during construction.
    struct Arguments {
        PyObject *Nft, *rbw, *rate, *window, *step, *threads, *dtype;
    };

    // Stops at the first step that fails and leaves that step's exception set. The engine must
    // exist before configure uses it, and configure must come before install_window, which asks
    // the engine for Nft to size the window.
    static bool construct(Self* self, const Arguments& a) {
        return create_engine(self, a.threads) && check_dtype(a.dtype) &&
               store_rate(self, a.rate) && configure(self, a) && install_window(self, a.window);
    }

    // Picks DensorFFTW when threads equals 1 and ThreadedDensor for a greater value. The
    // comparisons use the original object, before truncation: 0.5 is refused, 1.0 selects
    // DensorFFTW, and 2.5 gives a ThreadedDensor with count 2.
    static bool create_engine(Self* self, PyObject* threads) {
        const int is_one = PyObject_RichCompareBool(threads, defaults.one, Py_EQ);
        if (is_one < 0) return false;
        std::int32_t count = 1;
        if (!is_one) {
            const int above_one = PyObject_RichCompareBool(threads, defaults.one, Py_GT);
            if (above_one < 0) return false;
            if (!above_one) return invalid_threads(threads);
            if (!to_int32(threads, &count)) return false;
            // Below 1 only through an odd __int__; it would build no worker at all.
            if (count < 1 || count > max_threads) return invalid_threads(threads);
        }
        try {
            if (is_one)
                self->engine = std::make_unique<DensorFFTW<T>>();
            else
                self->engine = std::make_unique<ThreadedDensor<T>>(count);
        } catch (...) {
            set_error_from_current_exception();
            return false;
        }
        return true;
    }

    // Calling numpy.dtype first normalises the argument, so "float64", numpy.float64 and a dtype
    // object are judged alike against the one type the traits name. A value numpy cannot interpret
    // fails with numpy's own exception.
    static bool check_dtype(PyObject* dtype) {
        Ref given = Ref::steal(PyObject_CallOneArg(defaults.numpy_dtype, dtype));
        if (!given) return false;
        Ref numpy = numpy_module();
        if (!numpy) return false;
        Ref wanted = Ref::steal(PyObject_GetAttr(numpy.get(), Traits::float_name()));
        if (!wanted) return false;
        const int same = PyObject_RichCompareBool(given.get(), wanted.get(), Py_EQ);
        if (same < 0) return false;
        if (!same) {
            PyErr_SetString(PyExc_RuntimeError, Traits::dtype_message);
            return false;
        }
        return true;
    }

    static bool store_rate(Self* self, PyObject* rate) {
        const double value = PyFloat_AsDouble(rate);
        // -1.0 is also a legal result, so only a pending exception shows that the conversion
        // failed.
        if (value == -1.0 && PyErr_Occurred()) return false;
        self->sample_rate = value;
        return true;
    }

    // Derives both sizes by truncation, then hands them to the engine. With Nft absent, rate 1000
    // and rbw 3 give 333.33, so Nft is 333; a step of 0.5 then gives 166.5, so Nstep is 166.
    static bool configure(Self* self, const Arguments& a) {
        Ref Nft;
        // A given Nft wins and rbw is not looked at. With a numeric rate and both of them None,
        // the division raises TypeError.
        if (a.Nft == Py_None) {
            Ref ratio = Ref::steal(PyNumber_TrueDivide(a.rate, a.rbw));
            if (!ratio) return false;
            Nft = Ref::steal(PyNumber_Long(ratio.get()));
        } else {
            Nft = Ref::steal(PyNumber_Long(a.Nft));
        }
        if (!Nft) return false;
        Ref product = Ref::steal(PyNumber_Multiply(Nft.get(), a.step));
        if (!product) return false;
        Ref Nstep = Ref::steal(PyNumber_Long(product.get()));
        if (!Nstep) return false;

        std::uint64_t nft = 0, nstep = 0;
        // Negative sizes fail in this conversion with OverflowError, so check_sizes has to look
        // only for zero and for too large a length.
        if (!to_uint64(Nft.get(), &nft) || !to_uint64(Nstep.get(), &nstep)) return false;
        if (!check_sizes(nft, nstep)) return false;
        const double rate = PyFloat_AsDouble(a.rate);
        if (rate == -1.0 && PyErr_Occurred()) return false;
        // Planned with the interpreter lock released: waiting for another thread's
        // planning holds up no other Python thread.
        return Self::with_call_lock(reinterpret_cast<PyObject*>(self), [&] {
            // FFTW's planner ends the process when it cannot allocate: a transform whose
            // tables would not fit is refused first, as MemoryError.
            if (nft <= static_cast<std::uint64_t>(INT32_MAX)) reserve_planner_memory<T>(nft);
            self->engine->configure(nft, nstep, rate);
        });
    }

    // Sizes the engine cannot work with are refused before anything is allocated.
    static bool check_sizes(std::uint64_t nft, std::uint64_t nstep) {
        if (nft == 0) {
            PyErr_SetString(PyExc_RuntimeError, "Nft must be at least 1");
            return false;
        }
        // FFTW's planner takes the length as a C int.
        if (nft > static_cast<std::uint64_t>(INT_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "Nft must be at most 2147483647");
            return false;
        }
        // Reached when the product truncates to zero: Nft 1 with step 0.5 gives 0.5, hence 0.
        if (nstep == 0) {
            PyErr_SetString(PyExc_RuntimeError,
                            "step gives a hop of 0 samples; Nstep must be at least 1");
            return false;
        }
        return true;
    }

    // Asks scipy for a window of Nft values and divides it by its mean, so that its average
    // becomes 1. For "hann" with Nft 4, the values 0, 0.5, 1, 0.5 have mean 0.5 and become 0, 1,
    // 2, 1. The box window returns early, without a call to set_window.
    static bool install_window(Self* self, PyObject* window) {
        if (PyUnicode_Check(window)) {
            const int cmp = PyUnicode_Compare(window, defaults.box);
            // PyUnicode_Compare returns -1 for an error and also for a string that sorts before
            // the other, so the pending exception decides.
            if (cmp == -1 && PyErr_Occurred()) return false;
            if (cmp == 0) return true;
        } else {
            const int differs = PyObject_RichCompareBool(window, defaults.box, Py_NE);
            if (differs < 0) return false;
            if (!differs) return true;
        }
        Ref numpy = numpy_module();
        Ref signal = numpy ? signal_module() : Ref();
        if (!signal) return false;
        Ref n = Ref::steal(PyLong_FromUnsignedLongLong(self->engine->Nft()));
        if (!n) return false;
        Ref w = Ref::steal(
            PyObject_CallMethodObjArgs(signal.get(), names.get_window, window, n.get(), nullptr));
        if (!w) return false;
        Ref mean = Ref::steal(PyObject_CallMethodObjArgs(numpy.get(), names.mean, w.get(), nullptr));
        if (!mean) return false;
        w = Ref::steal(PyNumber_TrueDivide(w.get(), mean.get()));
        if (!w) return false;
        // The rounding comes after the division, so the mean is taken and applied at the precision
        // scipy returned.
        if (Traits::cast_window) {
            Ref float32 = Ref::steal(PyObject_GetAttr(numpy.get(), names.float32));
            if (!float32) return false;
            w = Ref::steal(PyObject_CallMethodObjArgs(w.get(), names.astype, float32.get(), nullptr));
            if (!w) return false;
        }
        TypedView view;
        if (!view.acquire(w.get(), Traits::real)) return false;
        // The engine copies Nft values; a shorter buffer is never read past its end.
        if (view.size() < self->engine->Nft()) {
            PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
            return false;
        }
        try {
            self->engine->set_window(view.template data<T>());
        } catch (...) {
            set_error_from_current_exception();
            return false;
        }
        return true;
    }
};

}  // namespace pelmora::py
