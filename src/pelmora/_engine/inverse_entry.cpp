// overlap_add: the native half of istft.
#include "entry_points.hpp"
#include "native_call.hpp"

#include <overlap_add.hpp>

#include <memory>

namespace pelmora::spectral {

namespace {

// The pointer list given to bind in call() follows the parameter order of the signature string in
// overlap_add, so a new argument has to be added here, in that list and in that string at the same
// position.
struct Arguments {
    PyObject *z, *weights, *divisors, *out;
    unsigned long long nfft, hop, rotation, head, tail, workers;
};

// A contiguous array of the real type T: its number of values, or 0 with ValueError.
template <typename T>
std::uint64_t real_table(PyObject* obj, BufferView& v, const char* what) {
    if (!v.acquire(obj, false)) return 0;
    const char* format = sizeof(T) == sizeof(double) ? "d" : "f";
    // An empty array is refused because 0 is the failure result. The number of axes is free, so
    // divisors may come flat or as (rows, hop).
    if (!v.is(format) || !c_contiguous(v) || !v.aligned_to(sizeof(T)) || v.bytes() == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a contiguous, nonempty array of the "
                                       "spectra's precision", what);
        return 0;
    }
    return static_cast<std::uint64_t>(v.bytes()) / sizeof(T);
}

// Checks every buffer and number against the shape of the spectra, then gives the engine raw
// pointers. The views ov, wv and dv live in this frame and zv in call()'s, so the memory stays
// held until plan_and_run returns.
template <typename T>
PyObject* run(const Arguments& a, const BufferView& zv) {
    const bool single = sizeof(T) == sizeof(float);
    const int lead = zv.ndim() - 2;
    BufferView ov, wv, dv;
    if (!ov.acquire(a.out, true)) return nullptr;
    OverlapAddSetup setup;
    setup.channels = 1;
    for (int d = 0; d < lead; ++d) setup.channels *= static_cast<std::uint64_t>(zv.shape(d));
    setup.segments = static_cast<std::uint64_t>(zv.shape(lead));
    setup.bins = static_cast<std::uint64_t>(zv.shape(lead + 1));
    setup.nfft = a.nfft;
    setup.hop = a.hop;
    setup.rotation = a.rotation;
    // The element type of out picks the transform: a complex out asks for c2c, a real one for c2r.
    setup.complex_output = ov.is(single ? "Zf" : "Zd");
    if (!setup.complex_output && !ov.is(single ? "f" : "d"))
        return fail(PyExc_ValueError, "output must be real or complex of the spectra's precision");
    if (ov.ndim() != lead + 2 || !c_contiguous(ov) || !ov.aligned_to(sizeof(T)))
        return fail(PyExc_ValueError, "output must be a contiguous array of the spectra's "
                                      "leading shape, then (rows, hop)");
    for (int d = 0; d < lead; ++d)
        if (ov.shape(d) != zv.shape(d))
            return fail(PyExc_ValueError, "output must have the spectra's leading shape");
    // nperseg is not an argument of its own; it is the number of weights.
    setup.nperseg = real_table<T>(a.weights, wv, "weights");
    if (setup.nperseg == 0) return nullptr;
    // This has to come before rows(), since ceil(nperseg / hop) needs a nonzero hop.
    if (a.nfft == 0 || a.hop == 0 || setup.nperseg > a.nfft || a.rotation >= a.nfft)
        return fail(PyExc_ValueError, "need 0 < nperseg <= nfft, rotation < nfft and a hop "
                                      "of at least 1");
    const std::uint64_t rows = setup.rows();
    // For example, 10 segments with nperseg 256 and hop 64 need 10 + 4 - 1 = 13 rows of 64
    // samples.
    if (static_cast<std::uint64_t>(ov.shape(lead)) != rows ||
        static_cast<std::uint64_t>(ov.shape(lead + 1)) != a.hop)
        return fail(PyExc_ValueError, "output must have segments + ceil(nperseg / hop) - 1 "
                                      "rows of hop samples");
    // This order also keeps the unsigned rows - tail in the divisor count below from wrapping.
    if (a.head > a.tail || a.tail > rows)
        return fail(PyExc_ValueError, "need head <= tail <= rows");
    setup.head = a.head;
    setup.tail = a.tail;
    const std::uint64_t divisors = real_table<T>(a.divisors, dv, "divisors");
    if (divisors == 0) return nullptr;
    // The rows from head up to tail share one divisor row; the others have their own. With 13
    // rows, head 3 and tail 10 that makes 3 + 1 + 3 = 7 rows: output row 10 uses divisor row 4 and
    // row 12 uses the last, 6.
    if (divisors != (a.head + 1 + rows - a.tail) * a.hop)
        return fail(PyExc_ValueError, "divisors must hold head + 1 + rows - tail rows of hop "
                                      "values");
    if (!zv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "spectra must be aligned");

    std::vector<std::ptrdiff_t> offsets;
    // Offsets and strides count real values, not complex ones: neighbouring bins of contiguous
    // complex64 spectra are 8 / 4 = 2 apart.
    const auto unit = static_cast<Py_ssize_t>(sizeof(T));
    if (!channel_offsets(zv, lead, setup.channels, unit, &offsets)) return nullptr;
    StridedSpectra<T> z;
    z.data = static_cast<const T*>(zv.data());
    z.channel_offsets = offsets.data();
    z.segment_stride = zv.stride(lead) / unit;
    z.bin_stride = zv.stride(lead + 1) / unit;

    // Both lambdas run without the interpreter lock, so they use only the setup and raw memory.
    // Anything that may set a Python error through fail() belongs above this line.
    return plan_and_run(
        [&] {
            return std::make_unique<OverlapAdd<T>>(setup, static_cast<const T*>(wv.data()),
                                                   static_cast<const T*>(dv.data()));
        },
        [&](OverlapAdd<T>& engine, const std::function<bool()>& poll) {
            return engine.run(z, static_cast<T*>(ov.data()), worker_count(a.workers), poll);
        });
}

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    if (!overlap_add.signature.bind(args, nargs, kwnames,
                                    {&a.z, &a.weights, &a.divisors, &a.out, &a.nfft, &a.hop,
                                     &a.rotation, &a.head, &a.tail, &a.workers}))
        return nullptr;
    BufferView zv;
    if (!zv.acquire(a.z, false)) return nullptr;
    // Two axes at least keep lead in run() from going negative, where it would index shape and
    // stride wrongly.
    if (zv.ndim() < 2) return fail(PyExc_ValueError, "spectra must have at least two axes");
    if (zv.is("Zd")) return run<double>(a, zv);
    if (zv.is("Zf")) return run<float>(a, zv);
    return fail(PyExc_TypeError, "spectra must be complex64 or complex128");
}

}  // namespace

constexpr EntryPoint overlap_add{
    {"overlap_add", "z, weights, divisors, out, nfft, hop, rotation, head, tail, workers"},
    call,
    "The inverse transform (length nfft; c2r into a real out, c2c into a complex one) of "
    "every spectrum of z (..., segments, bins; any strides), read from sample rotation on "
    "(circularly), its first len(weights) samples times weights, added hop apart into out "
    "(..., rows, hop; contiguous), each row then divided by its row of divisors: j for "
    "rows j < head, head for head <= j < tail, head + 1 + j - tail beyond."};

}  // namespace pelmora::spectral
