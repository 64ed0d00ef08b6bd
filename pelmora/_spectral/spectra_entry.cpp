// segment_spectra: the native half of spectrogram, stft and periodogram.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <segment_spectra.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// Validates a signal, a window and a caller-made output, then has the engine write one spectrum
// per channel and segment straight into that output. segment_spectra parses the arguments and
// chooses the precision, run fills a SpectraSetup and checks the output's type against the
// requested form, and describe_output turns its shape and strides into offsets. SegmentSpectra
// then runs through run_unlocked while run and its caller keep the views and offset vectors alive.
struct Arguments {
    PyObject *x, *window, *out;
    double weight;
    // An int, as is two_sided, because the "p" unit of PyArg_ParseTuple stores its truth value
    // through an int pointer; a bool here would be overwritten past its end.
    int fold_one_sided;
    unsigned long long nperseg, hop, nfft;
    int detrend, form, two_sided;
    unsigned long long segments;
    unsigned workers;
};

// The output's layout: leading axes as the signal's channels, then bins, then
// segments, any strides, counted in values of T.
template <typename T>
bool describe_output(const BufferView& v, const BufferView& xv, std::uint64_t channels,
                     std::uint64_t bins, std::uint64_t segments, SpectraOutput<T>* out,
                     std::vector<std::ptrdiff_t>* offsets) {
    // The signal's time axis gives way to two axes: a signal of shape (3, 1000) needs an output of
    // shape (3, bins, segments), and a one-axis signal just (bins, segments).
    const int lead = xv.ndim() - 1;
    bool fits = v.ndim() == lead + 2 && static_cast<std::uint64_t>(v.shape(lead)) == bins &&
                static_cast<std::uint64_t>(v.shape(lead + 1)) == segments;
    // Extents are compared only once the axis counts are known to agree, so no missing axis is
    // read. Equal leading shapes also keep each offset below inside the output.
    for (int a = 0; fits && a < lead; ++a) fits = v.shape(a) == xv.shape(a);
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "output must have the signal's leading shape, "
                                          "then (bins, segments)");
        return false;
    }
    const auto unit = static_cast<Py_ssize_t>(sizeof(T));
    try {
        offsets->assign(channels, 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::uint64_t rest = c;
        std::ptrdiff_t offset = 0;
        // Splits c in the same order as describe does for the signal, so channel c is the same
        // multi-index in both, whatever strides each has.
        for (int a = lead - 1; a >= 0; --a) {
            const auto extent = static_cast<std::uint64_t>(v.shape(a));
            offset += static_cast<std::ptrdiff_t>(rest % extent) * (v.stride(a) / unit);
            rest /= extent;
        }
        (*offsets)[c] = offset;
    }
    out->data = static_cast<T*>(v.data());
    out->channel_offsets = offsets->data();
    // For packed complex64 of shape (2, 129, 50) the byte strides are 51600, 400 and 8. In floats
    // that puts channel 1 at 12900, with a bin stride of 100 and a segment stride of 2.
    out->bin_stride = v.stride(lead) / unit;
    out->segment_stride = v.stride(lead + 1) / unit;
    return true;
}

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    const bool single = sizeof(T) == sizeof(float);
    BufferView wv, ov;
    if (!wv.acquire(a.window, false)) return nullptr;
    if (!wv.is(single ? "f" : "d") || wv.ndim() != 1 ||
        static_cast<unsigned long long>(wv.shape(0)) != a.nperseg ||
        (wv.shape(0) > 1 && wv.stride(0) != static_cast<Py_ssize_t>(sizeof(T))))
        return fail(PyExc_ValueError, "window must be a contiguous array of nperseg values "
                                      "of the signal's precision");
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");
    if (a.nperseg == 0 || a.hop == 0 || a.nfft < a.nperseg)
        return fail(PyExc_ValueError, "need 0 < nperseg <= nfft and a hop of at least 1");
    if (a.detrend < 0 || a.detrend > 2) return fail(PyExc_ValueError, "unknown detrend code");
    if (a.form < 0 || a.form > 3) return fail(PyExc_ValueError, "unknown spectrum form code");

    SpectraSetup setup;
    setup.geometry.nperseg = a.nperseg;
    setup.geometry.hop = a.hop;
    setup.geometry.nfft = a.nfft;
    setup.geometry.detrend = static_cast<Detrend>(a.detrend);
    setup.geometry.complex_input = complex_input;
    setup.channels = leading_size(xv);
    setup.segments = a.segments;
    setup.form = static_cast<SpectrumForm>(a.form);
    setup.two_sided = a.two_sided != 0;
    setup.weight = a.weight;
    setup.fold_one_sided = a.fold_one_sided != 0;
    // Asked of the whole setup, not just its geometry, and only after the fields are filled in.
    const std::uint64_t bins = setup.bins();

    if (!ov.acquire(a.out, true)) return nullptr;
    const bool complex_out = setup.form == SpectrumForm::complex;
    // The form decides between real and complex and T the precision: float input with the complex
    // form needs "Zf", and with another form "f". No conversion is made, so any other type is
    // refused.
    const char* format = complex_out ? (single ? "Zf" : "Zd") : (single ? "f" : "d");
    if (!ov.is(format) || !ov.aligned_to(sizeof(T)))
        return fail(PyExc_ValueError, "output has the wrong element type for this form "
                                      "and precision, or is not aligned");
    StridedSignal<T> x;
    SpectraOutput<T> out;
    std::vector<std::ptrdiff_t> x_offsets, out_offsets;
    // Both descriptions point into the vectors declared above, which therefore have to outlive the
    // engine's run.
    if (!describe(xv, setup.channels, &x, &x_offsets)) return nullptr;
    if (!describe_output(ov, xv, setup.channels, bins, setup.segments, &out, &out_offsets))
        return nullptr;

    try {
        auto spectra =
            std::make_unique<SegmentSpectra<T>>(setup, static_cast<const T*>(wv.data()));
        // The lambda captures by reference, which holds because run_unlocked finishes the work
        // before it returns.
        return run_unlocked([&](const std::function<bool()>& poll) {
            return spectra->run(x, out, a.workers, poll);
        });
    } catch (abi::__forced_unwind&) {
        // A forced thread exit must go on unwinding; only ordinary exceptions become Python
        // errors.
        throw;
    } catch (...) {
        set_error_from_engine();
        return nullptr;
    }
}

}  // namespace

PyObject* segment_spectra(PyObject*, PyObject* args) {
    Arguments a{};
    // The O arguments are borrowed references, kept alive by the args tuple for the length of the
    // call.
    if (!PyArg_ParseTuple(args, "OOOdpKKKiipKI:segment_spectra", &a.x, &a.window, &a.out,
                          &a.weight, &a.fold_one_sided, &a.nperseg, &a.hop, &a.nfft,
                          &a.detrend, &a.form, &a.two_sided, &a.segments, &a.workers))
        return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    // Tested before run, where describe_output would otherwise start from a lead of -1.
    if (xv.ndim() < 1) return fail(PyExc_ValueError, "signal must have at least one axis");
    static const char* const formats[] = {"d", "f", "Zd", "Zf"};
    for (int k = 0; k < 4; ++k) {
        if (!xv.is(formats[k])) continue;
        const bool complex_input = k >= 2;
        return k % 2 == 0 ? run<double>(a, xv, complex_input) : run<float>(a, xv, complex_input);
    }
    return fail(PyExc_TypeError, "signal must be float32, float64, complex64 or complex128");
}

}  // namespace pelmora::spectral
