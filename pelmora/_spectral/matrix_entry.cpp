// matrix_sums: the native half of csd_matrix and coherence_matrix.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <matrix_sums.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// Checks the Python buffers and integer codes for sums over groups of channels and hands them to
// the engine. matrix_sums parses the arguments and picks the precision from the signal's element
// type; run then acquires the window and output, fills a MatrixSetup and runs MatrixSums with the
// interpreter lock released. The engine works on raw pointers, so the views, the offsets and the
// engine object all belong to run or its caller until the work is done.
struct Arguments {
    PyObject *x, *window, *out;
    unsigned long long nperseg, hop, nfft;
    int detrend, mode;
    unsigned long long segments, channels;
    unsigned workers;
};

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    BufferView wv;
    if (!wv.acquire(a.window, false)) return nullptr;
    const char* real_format = sizeof(T) == sizeof(double) ? "d" : "f";
    if (!wv.is(real_format) || wv.ndim() != 1 ||
        static_cast<unsigned long long>(wv.shape(0)) != a.nperseg ||
        (wv.shape(0) > 1 && wv.stride(0) != static_cast<Py_ssize_t>(sizeof(T))))
        return fail(PyExc_ValueError, "window must be a contiguous array of nperseg values "
                                      "of the signal's precision");
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");
    if (a.nperseg == 0 || a.hop == 0 || a.nfft < a.nperseg)
        return fail(PyExc_ValueError, "need 0 < nperseg <= nfft and a hop of at least 1");
    if (a.detrend < 0 || a.detrend > 2) return fail(PyExc_ValueError, "unknown detrend code");
    if (a.mode < 0 || a.mode > 1) return fail(PyExc_ValueError, "unknown mode");
    // The axis count is tested first, so a one-axis signal is refused before shape(-1) could be
    // asked for. Passing also makes the channel count an exact divisor of leading_size below.
    if (xv.ndim() < 2 || static_cast<unsigned long long>(xv.shape(xv.ndim() - 2)) != a.channels)
        return fail(PyExc_ValueError, "the signal's second-last axis must hold the channels");

    MatrixSetup setup;
    setup.geometry.nperseg = a.nperseg;
    setup.geometry.hop = a.hop;
    setup.geometry.nfft = a.nfft;
    setup.geometry.detrend = static_cast<Detrend>(a.detrend);
    setup.geometry.complex_input = complex_input;
    setup.channels = a.channels;
    const std::uint64_t all_channels = leading_size(xv);
    // Axes before the channel axis multiply into groups: a signal of shape (5, 4, 1000) has 20
    // channels in all, 4 per group, so 5 groups. Zero channels give zero groups instead of a
    // division by zero.
    setup.groups = a.channels > 0 ? all_channels / a.channels : 0;
    setup.segments = a.segments;
    setup.mode = static_cast<MatrixMode>(a.mode);

    const std::uint64_t F = setup.geometry.bins();
    const std::uint64_t rows = setup.mode == MatrixMode::sums ? a.channels : a.segments;
    BufferView out_view;
    double* out = nullptr;
    // The factor 2 counts real and imaginary parts. With 20 channels in all, 4 per group and 129
    // bins, sums mode needs 20 * 4 * 129 = 10320 complex values, or 20640 doubles; the other mode
    // puts the segment count in place of the 4.
    if (!output(a.out, out_view, "Zd", 2 * all_channels * rows * F, &out)) return nullptr;
    if (out == nullptr) return fail(PyExc_ValueError, "an output array is needed");

    StridedSignal<T> x;
    std::vector<std::ptrdiff_t> offsets;
    if (!describe(xv, all_channels, &x, &offsets)) return nullptr;

    try {
        auto sums = std::make_unique<MatrixSums<T>>(setup, static_cast<const T*>(wv.data()));
        return run_unlocked([&](const std::function<bool()>& poll) {
            return sums->run(x, out, a.workers, poll);
        });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_engine();
        return nullptr;
    }
}

}  // namespace

PyObject* matrix_sums(PyObject*, PyObject* args) {
    Arguments a{};
    if (!PyArg_ParseTuple(args, "OOOKKKiiKKI:matrix_sums", &a.x, &a.window, &a.out,
                          &a.nperseg, &a.hop, &a.nfft, &a.detrend, &a.mode, &a.segments,
                          &a.channels, &a.workers))
        return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    static const char* const formats[] = {"d", "f", "Zd", "Zf"};
    for (int k = 0; k < 4; ++k) {
        if (!xv.is(formats[k])) continue;
        const bool complex_input = k >= 2;
        return k % 2 == 0 ? run<double>(a, xv, complex_input) : run<float>(a, xv, complex_input);
    }
    return fail(PyExc_TypeError, "signal must be float32, float64, complex64 or complex128");
}

}  // namespace pelmora::spectral
