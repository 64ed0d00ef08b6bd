// The inverse short-time transform's overlap-add: spectra made by a direct DFT of
// windowed segments come back as the signal, for real and complex signals, zero-padded
// transforms and spectra stored time-major or frequency-major; the bits do not depend on
// the number of workers, which share one channel's rows.
#include "engine_test_support.hpp"

#include "overlap_add.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::OverlapAdd;
using pelmora::OverlapAddSetup;
using pelmora::StridedSpectra;

template <typename T>
class OverlapAddTest : public ::testing::Test {};
TYPED_TEST_SUITE(OverlapAddTest, ElementTypes, ElementTypeNames);

constexpr std::uint64_t channels = 2, nperseg = 32, hop = 8, nfft = 40, segments = 200;
constexpr std::uint64_t length = nperseg + (segments - 1) * hop;

// The spectra of every windowed segment, (channel, segment, bin) with bins adjacent, by
// a direct DFT in long double; a complex signal's samples interleaved.
template <typename T>
std::vector<T> spectra_of(const std::vector<T>& x, const std::vector<T>& w, bool complex) {
    const std::uint64_t bins = complex ? nfft : nfft / 2 + 1, width = complex ? 2 : 1;
    std::vector<T> z(channels * segments * bins * 2);
    const long double pi = std::acos(-1.0L);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t s = 0; s < segments; ++s)
            for (std::uint64_t k = 0; k < bins; ++k) {
                std::complex<long double> sum = 0;
                for (std::uint64_t i = 0; i < nperseg; ++i) {
                    const T* v = &x[(c * length + s * hop + i) * width];
                    const std::complex<long double> sample(v[0], complex ? v[1] : T(0));
                    sum += sample * static_cast<long double>(w[i]) *
                           std::polar(1.0L, -2 * pi * static_cast<long double>(k * i % nfft) / nfft);
                }
                T* to = &z[((c * segments + s) * bins + k) * 2];
                to[0] = static_cast<T>(sum.real());
                to[1] = static_cast<T>(sum.imag());
            }
    return z;
}

template <typename T>
std::vector<T> overlap_add(const std::vector<T>& z, bool frequency_major, bool complex,
                           const std::vector<T>& w, unsigned workers) {
    OverlapAddSetup setup;
    setup.channels = channels;
    setup.segments = segments;
    setup.bins = complex ? nfft : nfft / 2 + 1;
    setup.nfft = nfft;
    setup.nperseg = nperseg;
    setup.hop = hop;
    setup.complex_output = complex;
    const std::uint64_t rows = setup.rows(), parts = setup.parts();
    setup.head = setup.tail = rows;  // every row its own divisors
    std::vector<T> divisors((rows + 1) * hop, T(0)), weights(nperseg);
    for (std::uint64_t s = 0; s < segments; ++s)
        for (std::uint64_t i = 0; i < nperseg; ++i) divisors[s * hop + i] += w[i] * w[i];
    for (T& d : divisors) d = d > T(1e-10) ? d : T(1);
    for (std::uint64_t i = 0; i < nperseg; ++i) weights[i] = w[i] / T(nfft);

    // The same spectra, laid out with frequency as the outer axis if asked.
    std::vector<T> laid(z.size());
    const std::uint64_t bins = setup.bins;
    std::vector<std::ptrdiff_t> offsets(channels);
    StridedSpectra<T> view;
    for (std::uint64_t c = 0; c < channels; ++c) {
        offsets[c] = static_cast<std::ptrdiff_t>(c * segments * bins * 2);
        for (std::uint64_t s = 0; s < segments; ++s)
            for (std::uint64_t k = 0; k < bins; ++k)
                for (int part = 0; part < 2; ++part)
                    laid[offsets[c] + (frequency_major ? (k * segments + s) : (s * bins + k)) * 2 + part] =
                        z[((c * segments + s) * bins + k) * 2 + part];
    }
    view.data = laid.data();
    view.channel_offsets = offsets.data();
    view.segment_stride = frequency_major ? 2 : static_cast<std::ptrdiff_t>(2 * bins);
    view.bin_stride = frequency_major ? static_cast<std::ptrdiff_t>(2 * segments) : 2;

    std::vector<T> out(channels * rows * hop * setup.width(), T(-7));
    OverlapAdd<T> engine(setup, weights.data(), divisors.data());
    const std::function<bool()> go_on = [] { return true; };
    EXPECT_TRUE(engine.run(view, out.data(), workers, go_on));
    EXPECT_EQ(parts, 4u);
    return out;
}

TYPED_TEST(OverlapAddTest, SpectraComeBackAsTheSignal) {
    using T = TypeParam;
    // A periodic Hann window: zero at its first sample, so the signal's first sample
    // has no weight and stays zero.
    std::vector<T> w(nperseg);
    for (std::uint64_t i = 0; i < nperseg; ++i)
        w[i] = static_cast<T>(0.5 - 0.5 * std::cos(2 * std::acos(-1.0) * i / nperseg));
    for (const bool complex : {false, true}) {
        const unsigned width = complex ? 2 : 1;
        const std::vector<T> x = random_values<T>(channels * length * width, 11);
        const std::vector<T> z = spectra_of(x, w, complex);
        const std::vector<T> out = overlap_add(z, false, complex, w, 1);
        const std::uint64_t rows = segments + 3;  // four parts a segment
        for (std::uint64_t c = 0; c < channels; ++c) {
            const T* got = out.data() + c * rows * hop * width;
            EXPECT_EQ(got[0], T(0));
            std::vector<double> expected(x.begin() + (c * length + 1) * width,
                                         x.begin() + (c * length + length) * width);
            expect_close(got + width, expected, 64 * tolerance<T>(nfft), complex ? "complex" : "real");
            for (std::uint64_t i = length * width; i < rows * hop * width; ++i)
                EXPECT_EQ(got[i], T(0)) << "past the signal, at " << i;
        }
        for (const bool frequency_major : {false, true})
            for (const unsigned workers : {1u, 2u, 3u})
                expect_same_bits(overlap_add(z, frequency_major, complex, w, workers), out,
                                 frequency_major ? "frequency-major" : "time-major");
    }
}

}  // namespace
