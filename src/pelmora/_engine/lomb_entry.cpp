// lomb_scargle: the native half of lombscargle.
#include "codes.hpp"
#include "entry_points.hpp"
#include "native_call.hpp"

#include <lomb_scargle.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// A contiguous 1-D float64 array: its length, or false with ValueError.
bool vector_of_doubles(PyObject* obj, BufferView& v, bool writable, const char* what,
                       std::uint64_t* length) {
    if (!v.acquire(obj, writable)) return false;
    // The axis count is tested before shape(0) is read further down.
    if (!v.is("d") || v.ndim() != 1 || !c_contiguous(v) ||
        !v.aligned_to(sizeof(double))) {
        PyErr_Format(PyExc_ValueError, "%s must be a contiguous 1-D float64 array", what);
        return false;
    }
    *length = static_cast<std::uint64_t>(v.shape(0));
    // A length of zero passes, which is why success is reported apart from the length.
    return true;
}

// Checks all arrays with the interpreter lock held, collects their raw pointers in a LombSetup and
// runs the engine on it. The views are locals of this function, so the pointers stay valid until
// plan_and_run returns.
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *t_obj, *y_obj, *w_obj, *f_obj, *out_obj, *sums_obj;
    bool even_grid = false, floating_mean = false;
    int normalization = 0;
    double step = 0.0;
    unsigned long long workers = 1;
    if (!lomb_scargle.signature.bind(args, nargs, kwnames,
                                     {&t_obj, &y_obj, &w_obj, &f_obj, &out_obj, &even_grid,
                                      &step, &floating_mean, &normalization, &workers,
                                      &sums_obj}))
        return nullptr;
    BufferView tv, yv, wv, fv, ov;
    std::uint64_t n = 0, ny = 0, nw = 0, count = 0;
    if (!vector_of_doubles(t_obj, tv, false, "t", &n) ||
        !vector_of_doubles(y_obj, yv, false, "y", &ny) ||
        !vector_of_doubles(w_obj, wv, false, "weights", &nw) ||
        !vector_of_doubles(f_obj, fv, false, "freqs", &count))
        return nullptr;
    if (ny != n || nw != n) return fail(PyExc_ValueError, "t, y and weights must be as long");
    LombSetup setup;
    // Decoded before out is looked at, because the normalization decides which element type out
    // must have.
    if (!decode(normalization_codes, normalization, &setup.normalization,
                "unknown normalization code"))
        return nullptr;
    const bool amplitude = setup.normalization == LombNormalization::amplitude;
    if (!ov.acquire(out_obj, true)) return nullptr;
    // The length must match count exactly, as the engine gets a bare pointer to out and no
    // separate size for it.
    if (!ov.is(amplitude ? "Zd" : "d") || ov.ndim() != 1 || !c_contiguous(ov) ||
        static_cast<std::uint64_t>(ov.shape(0)) != count)
        return fail(PyExc_ValueError, "out must be a contiguous array of one float64 (complex128 "
                                      "for amplitudes) per frequency");
    setup.t = static_cast<const double*>(tv.data());
    setup.y = static_cast<const double*>(yv.data());
    setup.w = static_cast<const double*>(wv.data());
    setup.samples = n;
    setup.freqs = static_cast<const double*>(fv.data());
    setup.count = count;
    setup.even_grid = even_grid;
    setup.step = step;
    setup.floating_mean = floating_mean;
    // Complex amplitudes are written through a double pointer too: 100 frequencies take 200
    // doubles for amplitudes and 100 for the other normalizations.
    auto* out = static_cast<double*>(ov.data());
    // Declared outside the branch so that the buffer behind given is still held while the engine
    // reads it.
    BufferView sv;
    // Stays null when sums is None, which tells compute to do the summing itself.
    const double* given = nullptr;
    if (sums_obj != Py_None) {
        std::uint64_t values = 0;
        if (!vector_of_doubles(sums_obj, sv, false, "sums", &values)) return nullptr;
        // Six rows of count values, so 100 frequencies need exactly 600. The array must be flat,
        // since vector_of_doubles accepts one axis only.
        if (values != 6 * count)
            return fail(PyExc_ValueError, "sums must hold six values per frequency");
        given = static_cast<const double*>(sv.data());
    }
    // The setup is captured by reference, which works because plan_and_run makes the engine and
    // finishes the work before it returns.
    return plan_and_run([&] { return std::make_unique<LombScargle>(setup); },
                        [&](LombScargle& engine, const std::function<bool()>& poll) {
                            return engine.compute(out, worker_count(workers), poll, given);
                        });
}

}  // namespace

// The names stand in the order in which call() lists its targets for bind; the two must change
// together. sums comes last as the only parameter with a default.
constexpr EntryPoint lomb_scargle{
    {"lomb_scargle", "t, y, weights, freqs, out, even_grid, step, floating_mean, normalization, "
                     "workers, sums=None"},
    call,
    "The Lomb-Scargle periodogram of samples y at times t (weights summing to 1) at angular "
    "frequencies freqs into out; even_grid: freqs[k] = freqs[0] + k*step. normalization, a "
    "code of LOMB_NORMALIZATION: power (N/4 units), normalize, amplitude (complex "
    "amplitudes). sums (flat, 6 rows of len(freqs): sum w cos, w sin, w cos^2, w cos sin, "
    "wy cos, wy sin) are finished instead of summed."};

}  // namespace pelmora::spectral
