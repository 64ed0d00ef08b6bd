// wavelet_bank: the native half of tfr_array_morlet and tfr_array_multitaper.
#include "codes.hpp"
#include "entry_points.hpp"
#include "native_call.hpp"

#include <wavelet_bank.hpp>

#include <memory>
#include <vector>

namespace pelmora::spectral {

namespace {

// Signals are convolved with a bank of kernels of differing lengths that lie end to end in one
// array. The entry function settles the output code and the signal's three axes; the typed run
// then works out where each kernel starts, checks kernels, weights, kept samples and output
// against the setup, and decides whether kernel spectra are worth keeping. The setup is filled
// before the output is checked, because the expected type and size are computed from it. Kernels,
// weights and signal reach the engine as pointers into buffers and vectors owned by this call.
struct Arguments {
    PyObject *x, *kernels, *lengths, *weights, *out;
    unsigned long long tapers, count, workers;
    long long first, step;
    int output;
};

// Kernel spectra are kept when they take no more memory than the output and the input
// together (or little in any case); otherwise each channel transforms them again.
constexpr std::uint64_t small_bank_bytes = std::uint64_t{32} << 20;

template <typename T>
PyObject* run(const Arguments& a, const BufferView& xv, bool complex_input) {
    const bool single = sizeof(T) == sizeof(float);
    BufferView kv, lv, wv, ov;
    WaveletBankSetup setup;
    // Reading three axes relies on bank_call, which has already refused signals of another rank or
    // without samples.
    setup.epochs = static_cast<std::uint64_t>(xv.shape(0));
    setup.channels = static_cast<std::uint64_t>(xv.shape(1));
    setup.length = static_cast<std::uint64_t>(xv.shape(2));
    setup.complex_input = complex_input;
    setup.tapers = a.tapers;
    setup.first = a.first;
    setup.step = a.step;
    setup.count = a.count;
    // The bare cast relies on bank_call having put the same code through decode.
    setup.output = static_cast<WaveletOutput>(a.output);

    if (!lv.acquire(a.lengths, false)) return nullptr;
    // A 64-bit integer may be reported as q or as l depending on the platform, and l can also be
    // four bytes wide, so the item size is tested as well.
    if (!(lv.is("q") || lv.is("l")) || lv.itemsize() != 8 || lv.ndim() != 1 || !c_contiguous(lv))
        return fail(PyExc_ValueError, "lengths must be a contiguous int64 array");
    const auto kernels = static_cast<std::uint64_t>(lv.shape(0));
    // Zero tapers must be caught first, since the remainder divides by that number. With 3 tapers,
    // 30 lengths give 10 frequencies, while 31 are refused.
    if (a.tapers == 0 || kernels == 0 || kernels % a.tapers != 0)
        return fail(PyExc_ValueError, "lengths must hold tapers x freqs kernel lengths");
    setup.freqs = kernels / a.tapers;
    const auto* signed_lengths = static_cast<const long long*>(lv.data());
    std::vector<std::uint64_t> lengths(kernels), offsets(kernels);
    std::uint64_t total = 0;
    // Offsets are the running sum of the lengths: 5, 7 and 4 give offsets 0, 5 and 12 and a total
    // of 16, which the kernel array must then match exactly.
    for (std::uint64_t k = 0; k < kernels; ++k) {
        // The test is made on the signed value, because a negative length would turn into a huge
        // one when cast.
        if (signed_lengths[k] < 1) return fail(PyExc_ValueError, "every kernel needs a sample");
        lengths[k] = static_cast<std::uint64_t>(signed_lengths[k]);
        offsets[k] = total;
        total += lengths[k];
    }
    if (!kv.acquire(a.kernels, false)) return nullptr;
    if (!kv.is(single ? "Zf" : "Zd") || kv.ndim() != 1 || !c_contiguous(kv) ||
        !kv.aligned_to(sizeof(T)) || static_cast<std::uint64_t>(kv.shape(0)) != total)
        return fail(PyExc_ValueError, "kernels must be one contiguous complex array of the "
                                      "signal's precision, as long as the lengths add up to");
    // Stays null when no weights were given, and the engine receives that null in the kernel set.
    const T* weights = nullptr;
    if (a.weights != Py_None) {
        if (!wv.acquire(a.weights, false)) return nullptr;
        if (!wv.is(single ? "f" : "d") || wv.ndim() != 1 || !c_contiguous(wv) ||
            !wv.aligned_to(sizeof(T)) || static_cast<std::uint64_t>(wv.shape(0)) != kernels)
            return fail(PyExc_ValueError, "weights must hold one value of the signal's "
                                          "precision per kernel");
        weights = static_cast<const T*>(wv.data());
    }
    const std::int64_t n = static_cast<std::int64_t>(setup.length);
    // Position of the last kept sample: first 10, step 5 and count 4 keep 10, 15, 20 and 25, so
    // last is 25. A negative step moves towards the start: first 20 and step -5 end at 5.
    const std::int64_t last = a.first + static_cast<std::int64_t>(a.count) * a.step - a.step;
    if (a.count > 0 && (a.first < 0 || a.first >= n || last < 0 || last >= n))
        return fail(PyExc_ValueError, "the kept samples must lie within the signal");

    if (!ov.acquire(a.out, true)) return nullptr;
    const char* format = setup.complex_values() ? (single ? "Zf" : "Zd") : (single ? "f" : "d");
    // The output is compared by its number of elements, not by its shape, so a contiguous array of
    // the right total size and type is accepted however its axes are split.
    if (!ov.is(format) || !c_contiguous(ov) || !ov.aligned_to(sizeof(T)) ||
        static_cast<std::uint64_t>(ov.bytes()) / ov.itemsize() != setup.output_values())
        return fail(PyExc_ValueError, "output has the wrong type or size");
    if (!xv.aligned_to(sizeof(T))) return fail(PyExc_ValueError, "signal must be aligned");

    std::vector<std::ptrdiff_t> signal_offsets;
    StridedSignal<T> sig;
    const auto unit = static_cast<Py_ssize_t>(sizeof(T));
    // One offset is needed per pair of epoch and channel, 12 for a signal of shape (3, 4, 1000).
    if (!channel_offsets(xv, 2, setup.epochs * setup.channels, unit, &signal_offsets))
        return nullptr;
    sig.data = static_cast<const T*>(xv.data());
    sig.channel_offsets = signal_offsets.data();
    // Counted in real values: contiguous complex128 samples are 16 bytes apart, which gives a
    // stride of 2.
    sig.stride = xv.stride(2) / unit;
    sig.length = setup.length;

    // The set only points at the kernels, offsets, lengths and weights; the vectors must not be
    // resized from here on.
    KernelSet<T> set;
    set.values = static_cast<const T*>(kv.data());
    set.offsets = offsets.data();
    set.lengths = lengths.data();
    set.weights = weights;
    // Setup and kernel set have to be complete at this point, as the transform length is computed
    // from both.
    const std::uint64_t nfft = WaveletBank<T>::transform_length(setup, set);
    // One complex spectrum per kernel: 30 kernels at a length of 4096 in double take 30 * 4096 * 2
    // * 8 = 1966080 bytes, well below the 32 MiB floor, so they are kept. At a length of 1048576
    // they take 480 MiB and are kept only if output and input together are at least that large.
    const std::uint64_t bank_bytes = kernels * nfft * 2 * sizeof(T);
    const bool keep = bank_bytes <= std::max<std::uint64_t>(
                                        small_bank_bytes, static_cast<std::uint64_t>(ov.bytes()) +
                                                              static_cast<std::uint64_t>(xv.bytes()));
    return plan_and_run(
        [&] { return std::make_unique<WaveletBank<T>>(setup, set, keep); },
        [&](WaveletBank<T>& engine, const std::function<bool()>& poll) {
            return engine.run(sig, static_cast<T*>(ov.data()), worker_count(a.workers), poll);
        });
}

PyObject* bank_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a{};
    if (!wavelet_bank.signature.bind(args, nargs, kwnames,
                                     {&a.x, &a.kernels, &a.lengths, &a.weights, &a.out,
                                      &a.tapers, &a.first, &a.step, &a.count, &a.output,
                                      &a.workers}))
        return nullptr;
    WaveletOutput output{};
    // An unknown code fails here, before any buffer is acquired.
    if (!decode(wavelet_output_codes, a.output, &output, "unknown output code")) return nullptr;
    BufferView xv;
    if (!xv.acquire(a.x, false)) return nullptr;
    if (xv.ndim() != 3) return fail(PyExc_ValueError, "signal must be (epochs, channels, times)");
    // Only the time axis is required to be non-empty here; zero epochs or channels pass this test.
    if (xv.shape(2) == 0) return fail(PyExc_ValueError, "signal must have samples");
    return by_element_type(xv, [&](auto real, bool complex_input) {
        return run<decltype(real)>(a, xv, complex_input);
    });
}

}  // namespace

constexpr EntryPoint wavelet_bank{
    {"wavelet_bank", "x, kernels, lengths, weights, out, tapers, first, step, count, output, "
                     "workers"},
    bank_call,
    "Every signal of x (epochs, channels, times; real or complex) convolved ('same' mode) "
    "with every kernel (concatenated in kernels, lengths[k] each, tapers x freqs), kept at "
    "samples first + j*step, j < count. output: a code of WAVELET_OUTPUT (complex, phase, "
    "power, avg_power, itc, avg_power_itc), as tfr_array_morlet and tfr_array_multitaper "
    "give them; weights: None or one per kernel."};

}  // namespace pelmora::spectral
