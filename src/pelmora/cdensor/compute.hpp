// psd and cross: check and convert the arguments under the interpreter lock, then one
// engine call with the lock released.
#pragma once

#include "conversions.hpp"
#include "estimator.hpp"

#include <algorithm>

namespace pelmora::py {

// Power and cross spectra are computed into fresh numpy arrays by the engine that the estimator
// object owns. Both methods take the same path: measure the input, read Nft, make the input
// contiguous, allocate zeroed outputs, open typed views, compare the outputs with the engine and
// then run it under the object's call lock. Sizes read through Python attributes and len() are not
// relied on alone; the views and the engine have the last word before raw pointers are used.
// Failures return null with an exception set, and the Ref holders release what was made so far.
inline PyObject* not_long_enough() {
    PyErr_SetString(PyExc_RuntimeError, "array not long enough for 1 fft");
    return nullptr;
}

// Holds no state of its own: everything is static, the Traits choose the precision with its numpy
// type names, and the engine and its lock belong to the object passed as o.
template <class Traits>
class Compute {
    using T = typename Traits::T;
    using Self = Estimator<Traits>;

public:
    static PyObject* psd(PyObject* o, PyObject* X) {
        const Py_ssize_t length = PyObject_Length(X);
        // A negative length means len() failed and has set its own exception, so it must be caught
        // before the cast to unsigned.
        if (length < 0) return nullptr;
        const auto N = static_cast<std::uint64_t>(length);
        std::uint64_t Nft = 0, Nout = 0;
        if (!size_attribute(o, names.Nft, &Nft)) return nullptr;
        // An early test on the caller's own length, so input that is too short fails before it is
        // converted or an output is allocated.
        if (N < Nft) return not_long_enough();

        Ref numpy = numpy_module();
        if (!numpy) return nullptr;
        Ref x = contiguous(numpy.get(), X);
        if (!x || !size_attribute(o, names.Nout, &Nout)) return nullptr;
        Ref out = zeros(numpy.get(), Nout, Traits::float_name());
        if (!out) return nullptr;

        TypedView xv, outv;
        // The views check the element types, so input that numpy could make contiguous but that
        // has another type stops here.
        if (!xv.acquire(x.get(), Traits::real) || !outv.acquire(out.get(), Traits::real))
            return nullptr;
        Densor<T>& engine = *Self::of(o)->engine;
        if (!fits_outputs(engine, outv)) return nullptr;
        // Never more samples than the view holds, whatever len() said.
        const std::uint64_t len = std::min<std::uint64_t>(N, xv.size());
        // The test is repeated because the view may have shortened the input: with Nft 256, a
        // len() of 300 passes the first test, but a view of 200 samples fails here.
        if (len < Nft) return not_long_enough();
        const bool ok =
            Self::with_call_lock(o, [&] { engine.psd(xv.data<T>(), len, outv.data<T>()); });
        // On success the reference passes to the caller; on failure the array is released with its
        // holder.
        return ok ? out.release() : nullptr;
    }

    static PyObject* cross(PyObject* o, PyObject* args, PyObject* kwds) {
        static const char* keywords[] = {"X", "Y", nullptr};
        PyObject *X = nullptr, *Y = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:cross", const_cast<char**>(keywords), &X,
                                         &Y))
            return nullptr;
        const Py_ssize_t length_x = PyObject_Length(X);
        if (length_x < 0) return nullptr;
        const Py_ssize_t length_y = PyObject_Length(Y);
        if (length_y < 0) return nullptr;
        // Lengths are compared on the original objects, before any conversion, so unequal inputs
        // cost no copy.
        if (length_x != length_y) {
            PyErr_SetString(PyExc_RuntimeError,
                            "can only do cross correlation on same length arrays");
            return nullptr;
        }
        // This reads a dtype attribute, so a plain list fails here, whereas psd has no such lookup
        // and leaves the list to numpy.
        if (!same_dtypes(X, Y)) return nullptr;

        Ref numpy = numpy_module();
        if (!numpy) return nullptr;
        Ref x = contiguous(numpy.get(), X);
        if (!x) return nullptr;
        Ref y = contiguous(numpy.get(), Y);
        if (!y) return nullptr;
        // The length is taken again from the converted array, and this value is the one compared
        // with Nft.
        const Py_ssize_t length = PyObject_Length(x.get());
        if (length < 0) return nullptr;
        const auto N = static_cast<std::uint64_t>(length);
        std::uint64_t Nft = 0, Nout = 0;
        if (!size_attribute(o, names.Nft, &Nft)) return nullptr;
        if (N < Nft) return not_long_enough();

        if (!size_attribute(o, names.Nout, &Nout)) return nullptr;
        // Three separate arrays of Nout elements, two real and one complex; a failure at a later
        // one frees those already made.
        Ref pxx = zeros(numpy.get(), Nout, Traits::float_name());
        if (!pxx) return nullptr;
        Ref pyy = zeros(numpy.get(), Nout, Traits::float_name());
        if (!pyy) return nullptr;
        Ref pxy = zeros(numpy.get(), Nout, Traits::complex_name());
        if (!pxy) return nullptr;

        TypedView xv, yv, pxxv, pyyv, pxyv;
        if (!xv.acquire(x.get(), Traits::real) || !yv.acquire(y.get(), Traits::real) ||
            !pxxv.acquire(pxx.get(), Traits::real) || !pyyv.acquire(pyy.get(), Traits::real) ||
            !pxyv.acquire(pxy.get(), Traits::complex))
            return nullptr;
        Densor<T>& engine = *Self::of(o)->engine;
        // Each output is compared on its own, since the engine writes to all three through bare
        // pointers.
        if (!fits_outputs(engine, pxxv) || !fits_outputs(engine, pyyv) ||
            !fits_outputs(engine, pxyv))
            return nullptr;
        // The smallest of the three sizes is used, so neither signal is read past the end of its
        // view.
        const std::uint64_t len = std::min<std::uint64_t>({N, xv.size(), yv.size()});
        if (len < Nft) return not_long_enough();
        // The second plans are made on the first cross call, under the object's call
        // lock: two threads' first calls plan once, and never while the other computes.
        const bool ok = Self::with_call_lock(o, [&] {
            engine.prepare_cross();
            engine.cross(xv.data<T>(), yv.data<T>(), len, pxxv.data<T>(), pyyv.data<T>(),
                         pxyv.data<T>());
        });
        if (!ok) return nullptr;
        // The tuple takes its own references to the three arrays, so the holders can drop theirs
        // on return.
        return PyTuple_Pack(3, pxx.get(), pyy.get(), pxy.get());
    }

private:
    static bool same_dtypes(PyObject* X, PyObject* Y) {
        Ref dx = Ref::steal(PyObject_GetAttr(X, names.dtype));
        if (!dx) return false;
        Ref dy = Ref::steal(PyObject_GetAttr(Y, names.dtype));
        if (!dy) return false;
        // The comparison has three outcomes: -1 is an exception raised while comparing, which is
        // passed on as it is, 0 means equal and 1 means different.
        const int differ = PyObject_RichCompareBool(dx.get(), dy.get(), Py_NE);
        if (differ < 0) return false;
        if (differ) {
            PyErr_SetString(PyExc_RuntimeError, "dtypes must be the same");
            return false;
        }
        return true;
    }

    // numpy returns the array itself if it is already contiguous and copies it otherwise, so the
    // result may share memory with the caller's X.
    static Ref contiguous(PyObject* numpy, PyObject* X) {
        return Ref::steal(PyObject_CallMethodObjArgs(numpy, names.ascontiguousarray, X, nullptr));
    }

    // numpy.zeros(Nout, dtype=numpy.<dtype_name>)
    static Ref zeros(PyObject* numpy, std::uint64_t Nout, PyObject* dtype_name) {
        Ref fn = Ref::steal(PyObject_GetAttr(numpy, names.zeros));
        // An empty Ref tells the caller that an exception is set; the two steps below report
        // failure in the same way.
        if (!fn) return fn;
        Ref dtype = Ref::steal(PyObject_GetAttr(numpy, dtype_name));
        if (!dtype) return dtype;
        Ref n = Ref::steal(PyLong_FromUnsignedLongLong(Nout));
        if (!n) return n;
        PyObject* argv[] = {n.get(), dtype.get()};
        // The count of 1 covers only the positional argument n. The dtype follows it in argv and
        // is matched to its name through the keyword tuple.
        return Ref::steal(PyObject_Vectorcall(fn.get(), argv, 1, names.dtype_keyword));
    }

    // The engine writes Nout bins; an output sized from an overridden Nout property
    // must still hold them.
    static bool fits_outputs(const Densor<T>& engine, const TypedView& view) {
        // A longer output is allowed, and the bins past the engine's count keep their zeros. For
        // an engine with 129 bins, 129 or 200 elements pass and 128 are refused.
        if (view.size() >= engine.Nout()) return true;
        PyErr_SetString(PyExc_RuntimeError, "output array is shorter than the engine's Nout");
        return false;
    }
};

}  // namespace pelmora::py
