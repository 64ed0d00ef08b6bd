// matrix_sums: the native half of csd_matrix and coherence_matrix.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <matrix_sums.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// kept starts as None because it is the one optional parameter; the braces in call()'s declaration
// zero the members without an initializer.
struct Arguments {
    PyObject *x, *window, *out, *kept = Py_None;
    unsigned long long nperseg, hop, nfft;
    int detrend, mode;
    unsigned long long segments, channels;
    unsigned long long workers;
};

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    BufferView wv;
    MatrixSetup setup;
    // Comes first because the output size below needs bins() and the segment check needs a nonzero
    // hop. A window of None leaves wv empty, and its null data reaches the engine as a window of
    // ones.
    if (!read_geometry<T>(a.window, wv, a.nperseg, a.hop, a.nfft, a.detrend, complex_input,
                          &setup.geometry))
        return nullptr;
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");
    // The range check makes the later cast to MatrixMode valid.
    if (a.mode < 0 || a.mode > 1) return fail(PyExc_ValueError, "unknown mode");
    if (xv.ndim() < 2 || static_cast<unsigned long long>(xv.shape(xv.ndim() - 2)) != a.channels)
        return fail(PyExc_ValueError, "the signal's second-last axis must hold the channels");

    setup.channels = a.channels;
    const std::uint64_t all_channels = leading_size(xv);
    // The division is exact, since channels is one of the factors of all_channels: x of shape (5,
    // 4, time) has 20 channels in 5 groups. Without channels there are no groups, and the test
    // avoids dividing by zero.
    setup.groups = a.channels > 0 ? all_channels / a.channels : 0;
    setup.segments = a.segments;
    setup.mode = static_cast<MatrixMode>(a.mode);

    const std::uint64_t rows = setup.mode == MatrixMode::sums ? a.channels : a.segments;
    std::uint64_t values = 0;
    BufferView out_view;
    double* out = nullptr;
    // Every product is checked for overflow before output() compares it with the buffer. With
    // those 20 channels and 129 bins, the sums mode needs 20 * 4 * 129 * 2 = 20640 doubles, the 2
    // being for real and imaginary parts; the spectra of 10 segments need 51600.
    if (!checked_product(all_channels, rows, &values) ||
        !checked_product(values, setup.geometry.bins(), &values) ||
        !checked_product(values, 2, &values) || !output(a.out, out_view, "Zd", values, &out))
        return nullptr;
    // output() takes None as "not wanted" and succeeds with a null pointer, but here there is
    // nothing else to compute.
    if (out == nullptr) return fail(PyExc_ValueError, "an output array is needed");

    BufferView kept_view;
    std::uint8_t* kept = nullptr;
    if (!segment_marks(a.kept, kept_view, all_channels, setup.segments, &kept)) return nullptr;
    if (kept != nullptr && setup.mode != MatrixMode::sums)
        return fail(PyExc_ValueError, "kept needs the sums mode");

    StridedSignal<T> x;
    std::vector<std::ptrdiff_t> offsets;
    if (!describe(xv, all_channels, &x, &offsets)) return nullptr;
    // Has to follow describe, which fills in x.length.
    if (!segments_start_inside(setup.segments, setup.geometry.hop, x.length)) return nullptr;

    return plan_and_run(
        [&] { return std::make_unique<MatrixSums<T>>(setup, static_cast<const T*>(wv.data())); },
        [&](MatrixSums<T>& sums, const std::function<bool()>& poll) {
            return sums.run(x, out, worker_count(a.workers), poll, kept);
        });
}

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    if (!matrix_sums.signature.bind(args, nargs, kwnames,
                                    {&a.x, &a.window, &a.out, &a.nperseg, &a.hop, &a.nfft,
                                     &a.detrend, &a.mode, &a.segments, &a.channels, &a.workers,
                                     &a.kept}))
        return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    // Only the type of real matters: it is a dummy value that carries float or double into the
    // template argument of run.
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, complex_input);
    });
}

}  // namespace

constexpr EntryPoint matrix_sums{
    {"matrix_sums", "x, window, out, nperseg, hop, nfft, detrend, mode, segments, channels, "
                    "workers, kept=None"},
    call,
    "x: (groups..., channels, time). mode 0: out complex128 (groups..., channels, channels, "
    "bins) gets sum over segments of conj(X_i)*X_j; mode 1: out (groups..., channels, "
    "segments, bins) gets every segment's spectrum. detrend: a code of DETREND. kept: None, "
    "or uint8 (groups * channels, segments) marking the segments kept (mode 0 only)."};

}  // namespace pelmora::spectral
