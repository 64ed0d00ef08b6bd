// segment_sums and segment_median: the native half of welch, csd and coherence.
#include "codes.hpp"
#include "entry_points.hpp"
#include "native_call.hpp"

#include <segment_median.hpp>
#include <segment_sums.hpp>

#include <algorithm>
#include <memory>

namespace pelmora::spectral {

namespace {

// Segment spectra of one or two signals are combined into power and cross outputs, and a separate
// call takes medians over segments of an array that is already computed. For the sums, the entry
// function acquires the signals and picks the precision, and the typed run checks geometry,
// outputs, marks and segment count before planning. Results are double precision whatever the
// signal's type. The median needs no transform plan, so it goes straight to run_unlocked.
struct Arguments {
    // The only optional argument: left out by the caller, kept stays None, which
    // value-initialising the struct preserves.
    PyObject *x, *y, *window, *xx, *yy, *xy, *kept = Py_None;
    unsigned long long nperseg, hop, nfft;
    int detrend, combine;
    unsigned long long segments;
    unsigned long long workers;
};

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, const BufferView* yv, bool complex_input) {
    BufferView wv;
    SegmentSumsSetup setup;
    // The window's view is filled here and read again when the engine is built, so it has to live
    // in this frame.
    if (!read_geometry<T>(a.window, wv, a.nperseg, a.hop, a.nfft, a.detrend, complex_input,
                          &setup.geometry))
        return nullptr;
    if (!xv.aligned_to(sizeof(T)) || (yv != nullptr && !yv->aligned_to(sizeof(T))))
        return fail(PyExc_ValueError, "signal must be aligned");
    if (!decode(combine_codes, a.combine, &setup.combine, "unknown combine code"))
        return nullptr;

    setup.channels = leading_size(xv);
    // The caller's count: segments past the end of the shorter signal read zeros.
    setup.segments = a.segments;

    const bool per_segment = setup.combine == Combine::per_segment;
    // With 4 channels, 7 segments and 129 bins, per_segment gives 28 rows, 3612 values and 7224
    // doubles for the complex output. The other ways of combining give one row per channel: 4, 516
    // and 1032.
    std::uint64_t rows = 0, values = 0, doubled = 0;
    if (!checked_product(setup.channels, per_segment ? setup.segments : 1, &rows) ||
        !checked_product(rows, setup.geometry.bins(), &values) ||
        !checked_product(values, 2, &doubled))
        return nullptr;
    BufferView xxv, yyv, xyv;
    SegmentSumsOutputs out;
    if (!output(a.xx, xxv, "d", values, &out.xx) || !output(a.yy, yyv, "d", values, &out.yy) ||
        !output(a.xy, xyv, "Zd", doubled, &out.xy))
        return nullptr;

    BufferView keptv;
    // The marks are sized by channels and segments, so both must be set in the setup before this
    // call.
    if (!segment_marks(a.kept, keptv, setup.channels, setup.segments, &out.kept)) return nullptr;

    StridedSignal<T> x, y;
    std::vector<std::ptrdiff_t> x_offsets, y_offsets;
    if (!describe(xv, setup.channels, &x, &x_offsets)) return nullptr;
    if (yv != nullptr && !describe(*yv, setup.channels, &y, &y_offsets)) return nullptr;
    // This needs the lengths that describe has just filled in. The longer signal decides: for 1000
    // and 600 samples the segment starts are held against 1000.
    if (!segments_start_inside(setup.segments, setup.geometry.hop,
                               std::max(x.length, yv != nullptr ? y.length : 0)))
        return nullptr;

    return plan_and_run(
        [&] { return std::make_unique<SegmentSums<T>>(setup, static_cast<const T*>(wv.data())); },
        [&](SegmentSums<T>& sums, const std::function<bool()>& poll) {
            // Without a second signal the engine gets a null pointer rather than the empty y.
            return sums.run(x, yv != nullptr ? &y : nullptr, out, worker_count(a.workers), poll);
        });
}

PyObject* sums_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    // Addresses follow the signature string, not the struct: kept is the last argument although it
    // is declared among the first fields.
    if (!segment_sums.signature.bind(args, nargs, kwnames,
                                     {&a.x, &a.y, &a.window, &a.xx, &a.yy, &a.xy, &a.nperseg,
                                      &a.hop, &a.nfft, &a.detrend, &a.combine, &a.segments,
                                      &a.workers, &a.kept}))
        return nullptr;
    BufferView xv, yv;
    const BufferView* y = nullptr;
    // On return y is either null or points at a view in this frame, and run uses it for both the
    // alignment check and the second description.
    if (!acquire_signals(a.x, a.y, xv, yv, false, &y)) return nullptr;
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, y, complex_input);
    });
}

PyObject* median_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject *values_obj, *out_obj;
    unsigned long long workers = 1;
    if (!segment_median.signature.bind(args, nargs, kwnames, {&values_obj, &out_obj, &workers}))
        return nullptr;
    BufferView values;
    if (!values.acquire(values_obj, false)) return nullptr;
    if (!values.is("d") || values.ndim() != 3)
        return fail(PyExc_ValueError, "values must be a float64 array of three axes");
    const auto channels = static_cast<std::uint64_t>(values.shape(0));
    const auto segments = static_cast<std::uint64_t>(values.shape(1));
    const auto columns = static_cast<std::uint64_t>(values.shape(2));
    const Py_ssize_t unit = sizeof(double);
    // The engine gets only a pointer and three sizes, so the strides must be exactly those of a
    // packed array. For shape (4, 7, 129) they are 7224, 1032 and 8 bytes.
    if (values.stride(2) != unit || values.stride(1) != unit * values.shape(2) ||
        values.stride(0) != values.stride(1) * values.shape(1))
        return fail(PyExc_ValueError, "values must be C-contiguous");
    BufferView out_view;
    double* out = nullptr;
    std::uint64_t values_out = 0;
    // One median per channel and column: the segment axis disappears, so shape (4, 7, 129) needs
    // 516 output values.
    if (!checked_product(channels, columns, &values_out) ||
        !output(out_obj, out_view, "d", values_out, &out))
        return nullptr;
    // An output that was not given leaves the pointer null, which the sums accept for single
    // outputs but the median cannot, as this is its only result.
    if (out == nullptr) return fail(PyExc_ValueError, "an output array is needed");
    const auto* data = static_cast<const double*>(values.data());
    return run_unlocked([&](const std::function<bool()>& poll) {
        // The qualified name is needed because segment_median alone means the entry point constant
        // in this namespace.
        return pelmora::segment_median(data, channels, segments, columns, out,
                                       worker_count(workers), poll);
    });
}

}  // namespace

constexpr EntryPoint segment_sums{
    {"segment_sums", "x, y, window, xx, yy, xy, nperseg, hop, nfft, detrend, combine, "
                     "segments, workers, kept=None"},
    sums_call,
    "Combines the unscaled segment spectra of x (and y) along the last axis into the given "
    "float64/complex128 outputs: |X|^2, |Y|^2 and conj(X)*Y per channel. detrend and "
    "combine: codes of DETREND and COMBINE (per_segment: one row per segment; max, min: "
    "holds). kept: None, or uint8 (channels, segments), set to 0 for a segment left out for "
    "a non-finite sample and to 1 for the others."};

constexpr EntryPoint segment_median{
    {"segment_median", "values, out, workers"},
    median_call,
    "Median over axis 1 of a C-contiguous float64 array of shape (channels, segments, "
    "columns), into out (channels, columns)."};

}  // namespace pelmora::spectral
