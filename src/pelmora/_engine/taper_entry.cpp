// taper_sums: the native half of the multitaper estimates.
#include "codes.hpp"
#include "entry_points.hpp"
#include "native_call.hpp"

#include <taper_sums.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// Records are transformed once per taper, and the results are combined with fixed weights,
// combined adaptively or stored taper by taper. The entry function acquires one or two signals and
// picks the precision; the typed run checks tapers and weights, sizes the outputs from channels,
// bins and tapers, and then plans and runs the engine. All checks come before planning, so a
// refused call costs no transform. The Python result is a count that the engine writes during the
// run, not the spectra, which go into the caller's arrays.
struct Arguments {
    PyObject *x, *y, *tapers, *weights, *xx, *yy, *xy, *dof;
    unsigned long long nfft;
    int detrend, combine;
    bool one_sided;
    unsigned long long max_iter, workers;
};

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, const BufferView* yv, bool complex_input) {
    BufferView tv, lv;
    if (!tv.acquire(a.tapers, false) || !lv.acquire(a.weights, false)) return nullptr;
    const char* real_format = sizeof(T) == sizeof(double) ? "d" : "f";
    const auto length = static_cast<std::uint64_t>(xv.shape(xv.ndim() - 1));
    // The tapers are read as one block of rows, so padding between them is refused. A signal of
    // shape (8, 1000) with 4 tapers needs exactly (4, 1000).
    if (!tv.is(real_format) || tv.ndim() != 2 || !c_contiguous(tv) ||
        static_cast<std::uint64_t>(tv.shape(1)) != length || tv.shape(0) < 1)
        return fail(PyExc_ValueError, "tapers must be a contiguous (tapers, samples) array of "
                                      "the signal's precision, as long as the signal");
    // Weights are float64 even for a float signal, since the engine takes them as const double* in
    // both precisions.
    if (!lv.is("d") || lv.ndim() != 1 || !c_contiguous(lv) || lv.shape(0) != tv.shape(0))
        return fail(PyExc_ValueError, "weights must be float64, one per taper");
    TaperSetup setup;
    if (!decode(taper_combine_codes, a.combine, &setup.combine, "unknown combine code"))
        return nullptr;
    if (!xv.aligned_to(sizeof(T)) || (yv != nullptr && !yv->aligned_to(sizeof(T))))
        return fail(PyExc_ValueError, "signal must be aligned");

    // No window object is passed; the view of the tapers, already acquired above, goes in its
    // place. Segment length and hop both equal the record length, so a record is a single segment.
    if (!read_geometry<T>(Py_None, tv, length, length, a.nfft, a.detrend, complex_input,
                          &setup.geometry))
        return nullptr;
    setup.channels = leading_size(xv);
    setup.tapers = static_cast<std::uint64_t>(tv.shape(0));
    setup.one_sided = a.one_sided;
    setup.max_iter = a.max_iter;
    // This has to follow the decoding of combine and the geometry, and it turns away a second
    // signal before any output is looked at.
    if (setup.combine == TaperCombine::adaptive && yv != nullptr)
        return fail(PyExc_ValueError, "adaptive weights are for a power spectrum only");

    const bool tapered = setup.combine == TaperCombine::tapered;
    // Three sizes are built up in turn. With 8 channels, 501 bins and 4 tapers in tapered mode,
    // values is 4008, complex_values 16032 and doubled 32064, the last counting real and imaginary
    // parts apart. In the other modes the taper factor is 1, so doubled is 8016.
    std::uint64_t values = 0, complex_values = 0, doubled = 0;
    if (!checked_product(setup.channels, setup.geometry.bins(), &values) ||
        !checked_product(values, tapered ? setup.tapers : 1, &complex_values) ||
        !checked_product(complex_values, 2, &doubled))
        return nullptr;
    BufferView xxv, yyv, xyv, dofv;
    TaperOutputs out;
    if (!output(a.xx, xxv, "d", values, &out.xx) || !output(a.yy, yyv, "d", values, &out.yy) ||
        !output(a.xy, xyv, "Zd", doubled, &out.xy) || !output(a.dof, dofv, "d", values, &out.dof))
        return nullptr;
    // The conditional splits three cases: tapered needs xy, adaptive needs xx, and fixed passes
    // with whichever outputs were given.
    if (tapered ? out.xy == nullptr : setup.combine == TaperCombine::adaptive && out.xx == nullptr)
        return fail(PyExc_ValueError, "no output for this combination");

    StridedSignal<T> x, y;
    // These vectors back the channel offsets of x and y, so they are declared here, outside the
    // lambdas, to last through the run.
    std::vector<std::ptrdiff_t> x_offsets, y_offsets;
    if (!describe(xv, setup.channels, &x, &x_offsets)) return nullptr;
    if (yv != nullptr && !describe(*yv, setup.channels, &y, &y_offsets)) return nullptr;

    // The engine writes the count through a pointer during the run; it becomes a Python integer
    // only after plan_and_run has returned.
    std::uint64_t not_converged = 0;
    PyObject* done = plan_and_run(
        [&] {
            return std::make_unique<TaperSums<T>>(setup, static_cast<const T*>(tv.data()),
                                                  static_cast<const double*>(lv.data()));
        },
        [&](TaperSums<T>& sums, const std::function<bool()>& poll) {
            return sums.run(x, yv != nullptr ? &y : nullptr, out, worker_count(a.workers), poll,
                            &not_converged);
        });
    // On failure the exception is already set and the count is not reported. On success the
    // placeholder result is released and the count returned instead.
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    return PyLong_FromUnsignedLongLong(not_converged);
}

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    if (!taper_sums.signature.bind(args, nargs, kwnames,
                                   {&a.x, &a.y, &a.tapers, &a.weights, &a.xx, &a.yy, &a.xy,
                                    &a.dof, &a.nfft, &a.detrend, &a.combine, &a.one_sided,
                                    &a.max_iter, &a.workers}))
        return nullptr;
    BufferView xv, yv;
    // A null y means there is no second signal, and run tests this pointer rather than the view.
    const BufferView* y = nullptr;
    if (!acquire_signals(a.x, a.y, xv, yv, true, &y)) return nullptr;
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, y, complex_input);
    });
}

}  // namespace

constexpr EntryPoint taper_sums{
    {"taper_sums", "x, y, tapers, weights, xx, yy, xy, dof, nfft, detrend, combine, one_sided, "
                   "max_iter, workers"},
    call,
    "Each record of x (and y) along its last axis transformed once per taper (tapers: K rows "
    "as long as the record). combine, a code of TAPER_COMBINE: fixed: xx, yy, xy get "
    "sum_k weights[k]*|X_k|^2, ...*|Y_k|^2, ...*conj(X_k)*Y_k; adaptive: xx gets Thomson's "
    "adaptive estimate sum d_k^2 |X_k|^2 / sum d_k^2 and dof its degrees of freedom; "
    "tapered: xy (records, K, bins) gets every X_k. detrend: a code of DETREND. Returns how "
    "many records' adaptive weights did not settle."};

}  // namespace pelmora::spectral
