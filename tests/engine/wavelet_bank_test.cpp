// The wavelet bank: a kernel of one unit sample gives the signal back; every output
// agrees with a direct 'same'-mode convolution in long double, for kernels of odd and
// even length, decimated with a positive and a negative step, one and several tapers,
// real and complex signals;
// the bits depend neither on the number of workers nor on whether the kernel spectra
// are kept.
#include "engine_test_support.hpp"

#include "wavelet_bank.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::KernelSet;
using pelmora::StridedSignal;
using pelmora::WaveletBank;
using pelmora::WaveletBankSetup;
using pelmora::WaveletOutput;

template <typename T>
class WaveletBankTest : public ::testing::Test {};
TYPED_TEST_SUITE(WaveletBankTest, ElementTypes, ElementTypeNames);

const std::function<bool()> go_on = [] { return true; };

// Signals (epochs, channels, length) and kernels (tapers, freqs) of lengths 1 … 2·freqs.
template <typename T>
struct Problem {
    WaveletBankSetup setup;
    // kernel_set and run hand out pointers into these vectors, so they must stay alive and keep
    // their size while a bank uses them.
    std::vector<T> x, kernels, weights;
    // Both count complex samples, so kernel k starts at value 2 · offsets[k] of kernels;
    // signal_offsets below counts single values of T.
    std::vector<std::uint64_t> offsets, lengths;
    std::vector<std::ptrdiff_t> signal_offsets;

    Problem(std::uint64_t epochs, std::uint64_t channels, std::uint64_t length,
            std::uint64_t tapers, std::uint64_t freqs, std::int64_t first, std::int64_t step,
            std::uint64_t count, WaveletOutput output, bool complex_input = false) {
        // Set before x and the signal offsets are sized, because width() reads it.
        setup.complex_input = complex_input;
        setup.epochs = epochs;
        setup.channels = channels;
        setup.length = length;
        setup.tapers = tapers;
        setup.freqs = freqs;
        setup.first = first;
        setup.step = step;
        setup.count = count;
        setup.output = output;
        x = random_values<T>(epochs * channels * length * width(), 7);
        for (std::uint64_t s = 0; s < epochs * channels; ++s)
            signal_offsets.push_back(static_cast<std::ptrdiff_t>(s * length * width()));
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < tapers * freqs; ++k) {
            // With four freqs, the first taper's kernels have 2, 5, 8 and 11 samples and the
            // second's 3, 6, 9 and 12. Laid end to end, they start at 0, 2, 7, 15, 26 and so on.
            const std::uint64_t n = 2 + 3 * (k % freqs) + k / freqs;  // odd and even lengths
            offsets.push_back(at);
            lengths.push_back(n);
            at += n;
        }
        kernels = random_values<T>(2 * at, 11);
        weights = random_values<T>(tapers * freqs, 13, 0.5, 1.5);
    }

    unsigned width() const { return setup.complex_input ? 2 : 1; }

    KernelSet<T> kernel_set() const {
        KernelSet<T> k;
        k.values = kernels.data();
        k.offsets = offsets.data();
        k.lengths = lengths.data();
        // With one taper the weights are left out, and reference() correspondingly uses a weight
        // and a factor of 1.
        k.weights = setup.tapers > 1 ? weights.data() : nullptr;
        return k;
    }

    std::vector<T> run(unsigned workers, bool keep) const {
        StridedSignal<T> sig;
        sig.data = x.data();
        sig.channel_offsets = signal_offsets.data();
        sig.length = setup.length;
        sig.stride = width();
        WaveletBank<T> bank(setup, kernel_set(), keep);
        // Filled with -7 so that a value the bank fails to write stands out against the reference.
        std::vector<T> out(setup.output_values() * (setup.complex_values() ? 2 : 1), T(-7));
        EXPECT_TRUE(bank.run(sig, out.data(), workers, go_on));
        return out;
    }

    // Coefficient of signal s, kernel k at sample i: Σ_m x[i − m] W[m + centre].
    std::complex<long double> coefficient(std::uint64_t s, std::uint64_t k, std::int64_t i) const {
        const std::int64_t n = static_cast<std::int64_t>(lengths[k]);
        // The middle sample, or the left of the two middle ones: 2 for a length of 5, 3 for a
        // length of 8. At j = centre the kernel meets sample i itself.
        const std::int64_t centre = (n - 1) / 2;
        std::complex<long double> sum = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t t = i + centre - j;
            // Samples beyond either end of the signal count as zero.
            if (t < 0 || t >= static_cast<std::int64_t>(setup.length)) continue;
            const T* w = &kernels[2 * (offsets[k] + j)];
            const T* v = &x[(s * setup.length + t) * width()];
            // v[1] is read for complex signals only; for a real one it would be the next sample,
            // or lie past the end of x.
            const std::complex<long double> sample(v[0], setup.complex_input ? v[1] : T(0));
            sum += sample * std::complex<long double>(w[0], w[1]);
        }
        return sum;
    }

    // The output by its definition, in long double, laid out as the engine's.
    std::vector<long double> reference() const {
        const auto& g = setup;
        const std::uint64_t E = g.epochs, C = g.channels, K = g.tapers, F = g.freqs;
        const unsigned width = g.complex_values() ? 2 : 1;
        std::vector<long double> out(g.output_values() * width, 0.0L);
        for (std::uint64_t c = 0; c < C; ++c)
            for (std::uint64_t f = 0; f < F; ++f)
                for (std::uint64_t j = 0; j < g.count; ++j) {
                    // A negative step walks backwards: first 36, step -3 and count 12 visit 36,
                    // 33, … 3.
                    const std::int64_t i = g.first + static_cast<std::int64_t>(j) * g.step;
                    long double energy = 0, itc = 0, mean_power = 0;
                    for (std::uint64_t t = 0; t < K; ++t) {
                        const long double w = K > 1 ? weights[t * F + f] : 1.0L;
                        energy += w * w;
                        std::complex<long double> phases = 0;
                        for (std::uint64_t e = 0; e < E; ++e) {
                            const auto z = w * coefficient(e * C + c, t * F + f, i);
                            // Epochs vary slowest, then channels, tapers and freqs. With 2
                            // channels, 2 tapers and 4 freqs, e = 1, c = 0, t = 1, f = 2 gives ((2
                            // + 0) · 2 + 1) · 4 + 2 = 22.
                            const std::uint64_t row = ((e * C + c) * K + t) * F + f;
                            if (g.output == WaveletOutput::complex) {
                                // The complex output is the bare coefficient, without the taper's
                                // weight that z carries.
                                out[2 * (row * g.count + j)] = coefficient(e * C + c, t * F + f, i).real();
                                out[2 * (row * g.count + j) + 1] = coefficient(e * C + c, t * F + f, i).imag();
                            } else if (g.output == WaveletOutput::phase) {
                                out[row * g.count + j] = std::arg(z);
                            } else if (g.output == WaveletOutput::power) {
                                // Power keeps its epochs and sums over tapers; the factor can be
                                // applied only after the taper loop, when energy is complete.
                                out[((e * C + c) * F + f) * g.count + j] += std::norm(z);
                            }
                            mean_power += std::norm(z) / E;
                            // Dividing by the magnitude leaves the direction alone, so strong and
                            // weak epochs count the same. The sum's length over E is 1 when the
                            // epochs agree in phase and near 0 when they cancel.
                            phases += z / std::abs(z);
                        }
                        itc += std::abs(phases) / E;
                    }
                    // Three tapers of weight 1 give energy 3 and a factor of 2/3.
                    const long double factor = K > 1 ? 2 / energy : 1.0L;
                    const std::uint64_t at = (c * F + f) * g.count + j;
                    if (g.output == WaveletOutput::power)
                        for (std::uint64_t e = 0; e < E; ++e)
                            out[((e * C + c) * F + f) * g.count + j] *= factor;
                    if (g.output == WaveletOutput::avg_power) out[at] = mean_power * factor;
                    // Here itc is the sum over tapers, while the combined output below divides it
                    // by K: two tapers with epochs in perfect agreement give 2 here and 1 there.
                    if (g.output == WaveletOutput::itc) out[at] = itc;
                    if (g.output == WaveletOutput::avg_power_itc) {
                        out[2 * at] = mean_power * factor;
                        out[2 * at + 1] = itc / K;
                    }
                }
        return out;
    }
};

struct Case {
    WaveletOutput output;
    std::uint64_t tapers;
    std::int64_t first, step;
    std::uint64_t count;
    bool complex_input = false;
};

// The signals have 37 samples, so first and first + (count - 1) · step must both lie in 0 … 36.
// Power with 2, 5, 7 ends at 2 + 6 · 5 = 32.
const Case cases[] = {
    {WaveletOutput::complex, 1, 0, 1, 37},      {WaveletOutput::complex, 2, 36, -3, 12},
    {WaveletOutput::phase, 2, 1, 2, 18},        {WaveletOutput::power, 1, 0, 1, 37},
    {WaveletOutput::power, 3, 2, 5, 7},         {WaveletOutput::avg_power, 1, 0, 1, 37},
    {WaveletOutput::avg_power, 3, 0, 4, 10},    {WaveletOutput::itc, 1, 0, 1, 37},
    {WaveletOutput::itc, 2, 3, 3, 11},          {WaveletOutput::avg_power_itc, 1, 0, 1, 37},
    {WaveletOutput::avg_power_itc, 3, 36, -1, 37},
    {WaveletOutput::complex, 1, 0, 1, 37, true},
    {WaveletOutput::avg_power_itc, 2, 1, 3, 12, true},
};

TYPED_TEST(WaveletBankTest, AgreesWithDirectConvolution) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.output) * 100 + static_cast<int>(c.tapers));
        const Problem<T> p(3, 2, 37, c.tapers, 4, c.first, c.step, c.count, c.output,
                           c.complex_input);
        const std::vector<T> got = p.run(1, true);
        const std::vector<long double> want = p.reference();
        long double peak = 0;
        // The allowed error scales with the largest reference value, so results close to zero are
        // not held to a relative accuracy of their own.
        for (long double v : want) peak = std::max(peak, std::fabs(v));
        const double tol = c.output == WaveletOutput::phase ? 1e3 * std::numeric_limits<T>::epsilon()
                                                            : tolerance<T>(64);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(static_cast<double>(got[i]), static_cast<double>(want[i]),
                        tol * static_cast<double>(peak))
                << "value " << i;
    }
}

TYPED_TEST(WaveletBankTest, SameBitsForAnyWorkersAndKernelSpectraKeptOrNot) {
    using T = TypeParam;
    for (const Case& c : cases) {
        // 5 epochs of 3 channels make 15 signals, which 3 workers can share evenly and 4 cannot.
        const Problem<T> p(5, 3, 37, c.tapers, 4, c.first, c.step, c.count, c.output,
                           c.complex_input);
        const std::vector<T> one = p.run(1, true);
        EXPECT_EQ(one, p.run(3, true));
        EXPECT_EQ(one, p.run(4, false));
    }
}

TYPED_TEST(WaveletBankTest, UnitSampleKernelGivesTheSignalBack) {
    using T = TypeParam;
    Problem<T> p(2, 2, 50, 1, 1, 0, 1, 50, WaveletOutput::complex);
    // Lengths, offsets and values describe the kernel together, so all three are replaced, the
    // values by the single complex sample 1 + 0i.
    p.lengths = {1};
    p.offsets = {0};
    p.kernels = {T(1), T(0)};
    const std::vector<T> out = p.run(2, true);
    // One taper, one freq and every sample kept put the output in the order of x, one complex pair
    // per real sample. The match is to rounding error, as the signal goes through a transform and
    // back.
    for (std::size_t i = 0; i < p.x.size(); ++i) {
        ASSERT_NEAR(out[2 * i], p.x[i], 8 * std::numeric_limits<T>::epsilon());
        ASSERT_NEAR(out[2 * i + 1], T(0), 8 * std::numeric_limits<T>::epsilon());
    }
}

// Padding by the reach on one side is enough: the full result spans samples -4 … 103, and on a
// circle of 104 points -4 … -1 land on 100 … 103, clear of the 100 wanted.
TYPED_TEST(WaveletBankTest, TransformCoversTheLongestReach) {
    using T = TypeParam;
    // 100 samples, a kernel of 9 reaching 4 either side: at least 104 points.
    EXPECT_EQ(WaveletBank<T>::transform_length(100, 4), 105u);
    // 1000 + 24 is already a power of two and is taken as it is, whereas 104 = 8 · 13 above gives
    // way to 105 = 3 · 5 · 7.
    EXPECT_EQ(WaveletBank<T>::transform_length(1000, 24), 1024u);
}

}  // namespace
