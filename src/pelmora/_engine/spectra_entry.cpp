// segment_spectra: the native half of spectrogram, stft and periodogram.
#include "codes.hpp"
#include "entry_points.hpp"
#include "native_call.hpp"

#include <segment_spectra.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// One call is checked in full, turned into strided views of the caller's memory, and then planned
// and run. The entry function binds the arguments, acquires the signal and picks float or double
// from its element type; the typed run then reads the window and geometry, checks the output
// against them and hands everything to plan_and_run. The engine gets raw pointers into buffers and
// offset vectors held by these two stack frames, so those must stay alive and unchanged until the
// run returns.
struct Arguments {
    PyObject *x, *window, *out;
    double weight;
    bool fold_one_sided;
    unsigned long long nperseg, hop, nfft;
    int detrend, form;
    bool two_sided;
    unsigned long long segments;
    unsigned long long workers;
};

// The output's layout: leading axes as the signal's channels, then bins, then
// segments, any strides, counted in values of T.
template <typename T>
bool describe_output(const BufferView& v, const BufferView& xv, std::uint64_t channels,
                     std::uint64_t bins, std::uint64_t segments, SpectraOutput<T>* out,
                     std::vector<std::ptrdiff_t>* offsets) {
    // A signal of shape (4, 2, 1000) has two leading axes, so with 129 bins and 7 segments the
    // output must be (4, 2, 129, 7). The axis count is tested first, because shape(lead) and
    // shape(lead + 1) exist only if it matches.
    const int lead = xv.ndim() - 1;
    bool fits = v.ndim() == lead + 2 && static_cast<std::uint64_t>(v.shape(lead)) == bins &&
                static_cast<std::uint64_t>(v.shape(lead + 1)) == segments;
    // Testing fits in the loop condition stops at the first axis that differs and skips the loop
    // when the rank was already wrong.
    for (int a = 0; fits && a < lead; ++a) fits = v.shape(a) == xv.shape(a);
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "output must have the signal's leading shape, "
                                          "then (bins, segments)");
        return false;
    }
    const auto unit = static_cast<Py_ssize_t>(sizeof(T));
    // The caller owns the offsets vector because the output keeps a bare pointer into it; resizing
    // it later would leave that pointer dangling.
    if (!channel_offsets(v, lead, channels, unit, offsets)) return false;
    out->data = static_cast<T*>(v.data());
    out->channel_offsets = offsets->data();
    // Byte strides become counts of real values, also for complex output. A C-contiguous
    // complex128 output of (129, 7) has strides of 112 and 16 bytes, which give a bin stride of 14
    // and a segment stride of 2.
    out->bin_stride = v.stride(lead) / unit;
    out->segment_stride = v.stride(lead + 1) / unit;
    return true;
}

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    const bool single = sizeof(T) == sizeof(float);
    BufferView wv, ov;
    SpectraSetup setup;
    if (!read_geometry<T>(a.window, wv, a.nperseg, a.hop, a.nfft, a.detrend, complex_input,
                          &setup.geometry))
        return nullptr;
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");
    if (!decode(form_codes, a.form, &setup.form, "unknown spectrum form code")) return nullptr;

    setup.channels = leading_size(xv);
    setup.segments = a.segments;
    setup.two_sided = a.two_sided;
    setup.weight = a.weight;
    setup.fold_one_sided = a.fold_one_sided;
    // The bin count is asked for only once the geometry, the form and two_sided are in place, and
    // it is what the output's shape is checked against.
    const std::uint64_t bins = setup.bins();

    if (!ov.acquire(a.out, true)) return nullptr;
    const bool complex_out = setup.form == SpectrumForm::complex;
    // The output follows the signal's precision: a float signal needs Zf for complex spectra and f
    // for the real forms, a double signal Zd and d.
    const char* format = complex_out ? (single ? "Zf" : "Zd") : (single ? "f" : "d");
    if (!ov.is(format) || !ov.aligned_to(sizeof(T)))
        return fail(PyExc_ValueError, "output has the wrong element type for this form "
                                      "and precision, or is not aligned");
    StridedSignal<T> x;
    SpectraOutput<T> out;
    std::vector<std::ptrdiff_t> x_offsets, out_offsets;
    if (!describe(xv, setup.channels, &x, &x_offsets)) return nullptr;
    if (!describe_output(ov, xv, setup.channels, bins, setup.segments, &out, &out_offsets))
        return nullptr;

    return plan_and_run(
        [&] {
            return std::make_unique<SegmentSpectra<T>>(setup, static_cast<const T*>(wv.data()));
        },
        [&](SegmentSpectra<T>& spectra, const std::function<bool()>& poll) {
            return spectra.run(x, out, worker_count(a.workers), poll);
        });
}

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    // Values are stored by position, so this list of addresses must keep the order of the names in
    // the signature string at the end of the file.
    if (!segment_spectra.signature.bind(args, nargs, kwnames,
                                        {&a.x, &a.window, &a.out, &a.weight, &a.fold_one_sided,
                                         &a.nperseg, &a.hop, &a.nfft, &a.detrend, &a.form,
                                         &a.two_sided, &a.segments, &a.workers}))
        return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    // A signal without axes has no last axis to cut into segments, and run would count its leading
    // axes as -1.
    if (xv.ndim() < 1) return fail(PyExc_ValueError, "signal must have at least one axis");
    // The first lambda argument serves only for its type, which selects the float or double
    // version of run.
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, complex_input);
    });
}

}  // namespace

constexpr EntryPoint segment_spectra{
    {"segment_spectra", "x, window, out, weight, fold_one_sided, nperseg, hop, nfft, detrend, "
                        "form, two_sided, segments, workers"},
    call,
    "Every segment's spectrum of x along its last axis into out (x's leading shape, then "
    "bins, then segments; any strides), times weight (twice that on the folded bins of a "
    "one-sided power spectrum). detrend and form: codes of DETREND and SPECTRUM_FORM "
    "(power |X|^2, complex X, magnitude |X|, angle arg X)."};

}  // namespace pelmora::spectral
