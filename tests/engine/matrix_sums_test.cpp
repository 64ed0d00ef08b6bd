// The cross-spectral matrix against pairwise SegmentSums runs of the same channels: every
// pair, both memory layouts, several groups, detrending, complex input, stretches of
// segments and blocks of pairs, any number of workers; the kept segment spectra; an
// early stop.
#include "engine_test_support.hpp"

#include "matrix_sums.hpp"
#include "segment_sums.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::Combine;
using pelmora::Detrend;
using pelmora::MatrixMode;
using pelmora::MatrixSetup;
using pelmora::MatrixSums;
using pelmora::SegmentSums;
using pelmora::SegmentSumsOutputs;
using pelmora::SegmentSumsSetup;
using pelmora::StridedSignal;

struct Case {
    const char* what;
    bool interleaved;  // channel c of sample i at i·channels + c (time strided)
    std::uint64_t groups, channels, length, nperseg, hop, nfft;
    Detrend detrend;
    bool complex_input;

    std::uint64_t segments() const { return (length - nperseg) / hop + 1; }
};

// Few segments and many channels split the pairs into blocks; many segments split
// them into stretches whose sums merge.
const Case cases[] = {
    {"one group, rows", false, 1, 3, 600, 48, 16, 64, Detrend::constant, false},
    {"blocks of pairs", false, 1, 7, 200, 32, 32, 32, Detrend::none, false},
    {"stretches, interleaved", true, 2, 4, 2400, 32, 16, 40, Detrend::linear, false},
    {"complex, odd nfft", false, 3, 2, 500, 24, 10, 45, Detrend::linear, true},
    {"complex interleaved, blocks", true, 1, 5, 120, 16, 8, 16, Detrend::constant, true},
    {"stretches and blocks", false, 1, 4, 1040, 32, 16, 32, Detrend::none, false},
};

// All groups' channels, channel g·C + i, in one buffer in either layout.
template <typename T>
struct Signals {
    std::vector<T> memory;
    std::vector<std::ptrdiff_t> offsets;
    StridedSignal<T> view;

    explicit Signals(const Case& c) {
        const std::uint64_t all = c.groups * c.channels;
        const unsigned width = c.complex_input ? 2 : 1;
        memory = random_values<T>(all * c.length * width, 5);
        const auto w = static_cast<std::ptrdiff_t>(width);
        for (std::uint64_t k = 0; k < all; ++k) {
            const auto ch = static_cast<std::ptrdiff_t>(k);
            offsets.push_back(c.interleaved ? ch * w : ch * static_cast<std::ptrdiff_t>(c.length) * w);
        }
        view.data = memory.data();
        view.channel_offsets = offsets.data();
        view.stride = c.interleaved ? static_cast<std::ptrdiff_t>(all) * w : w;
        view.length = c.length;
    }

    // One channel alone, as SegmentSums reads it.
    StridedSignal<T> channel(std::uint64_t k) const {
        StridedSignal<T> one = view;
        one.channel_offsets = &offsets[k];
        return one;
    }
};

pelmora::SegmentGeometry geometry(const Case& c) {
    pelmora::SegmentGeometry g;
    g.nperseg = c.nperseg;
    g.hop = c.hop;
    g.nfft = c.nfft;
    g.detrend = c.detrend;
    g.complex_input = c.complex_input;
    return g;
}

template <typename T>
std::vector<double> run_matrix(const Case& c, const Signals<T>& x, const std::vector<T>& window,
                               MatrixMode mode, unsigned workers) {
    MatrixSetup setup;
    setup.geometry = geometry(c);
    setup.groups = c.groups;
    setup.channels = c.channels;
    setup.segments = c.segments();
    setup.mode = mode;
    const std::uint64_t rows = mode == MatrixMode::sums ? c.channels : c.segments();
    std::vector<double> out(2 * c.groups * c.channels * rows * setup.geometry.bins(), 0.0);
    MatrixSums<T> sums(setup, window.data());
    EXPECT_TRUE(sums.run(x.view, out.data(), workers, [] { return true; }));
    return out;
}

// Σ conj(X_i)·X_j by SegmentSums on the two channels alone.
template <typename T>
std::vector<double> pairwise(const Case& c, const Signals<T>& x, const std::vector<T>& window,
                             std::uint64_t i, std::uint64_t j) {
    SegmentSumsSetup setup;
    setup.geometry = geometry(c);
    setup.channels = 1;
    setup.segments = c.segments();
    setup.combine = Combine::sum;
    std::vector<double> xy(2 * setup.geometry.bins(), 0.0);
    SegmentSums<T> sums(setup, window.data());
    const StridedSignal<T> a = x.channel(i), b = x.channel(j);
    EXPECT_TRUE(sums.run(a, &b, SegmentSumsOutputs{nullptr, nullptr, xy.data()}, 1,
                         [] { return true; }));
    return xy;
}

template <typename T>
class MatrixSumsTest : public ::testing::Test {};
TYPED_TEST_SUITE(MatrixSumsTest, ElementTypes, ElementTypeNames);

// Each pair equals its own pairwise run (the same transforms, summed in another order),
// the lower triangle is the upper one conjugated bit for bit, and every number of
// workers gives the same bits.
TYPED_TEST(MatrixSumsTest, EveryPairEqualsItsPairwiseSums) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Signals<T> x(c);
        const auto window = random_window<T>(c.nperseg, 3);
        const std::vector<double> s = run_matrix(c, x, window, MatrixMode::sums, 1);
        const std::uint64_t F = geometry(c).bins(), C = c.channels;
        auto at = [&](std::uint64_t g, std::uint64_t i, std::uint64_t j) {
            return s.data() + ((g * C + i) * C + j) * 2 * F;
        };
        for (std::uint64_t g = 0; g < c.groups; ++g)
            for (std::uint64_t i = 0; i < C; ++i)
                for (std::uint64_t j = 0; j < C; ++j) {
                    SCOPED_TRACE(testing::Message() << "group " << g << ", pair " << i << "," << j);
                    const auto expected = pairwise(c, x, window, g * C + i, g * C + j);
                    expect_close(at(g, i, j), expected, 1e-13, "S", max_abs(expected));
                    for (std::uint64_t k = 0; k < F; ++k) {
                        EXPECT_EQ(at(g, j, i)[2 * k], at(g, i, j)[2 * k]);
                        EXPECT_EQ(at(g, j, i)[2 * k + 1], -at(g, i, j)[2 * k + 1]);
                    }
                }
        for (const unsigned workers : {2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            expect_same_bits(run_matrix(c, x, window, MatrixMode::sums, workers), s, "S");
        }
    }
}

// The kept spectra, squared and summed over segments, give each channel's power sums.
TYPED_TEST(MatrixSumsTest, KeptSpectraSumToTheDiagonal) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Signals<T> x(c);
        const auto window = random_window<T>(c.nperseg, 3);
        const std::vector<double> s = run_matrix(c, x, window, MatrixMode::sums, 1);
        const std::vector<double> kept = run_matrix(c, x, window, MatrixMode::spectra, 3);
        const std::uint64_t F = geometry(c).bins(), C = c.channels, K = c.segments();
        for (std::uint64_t ch = 0; ch < c.groups * C; ++ch) {
            std::vector<double> power(2 * F, 0.0);
            for (std::uint64_t j = 0; j < K; ++j)
                for (std::uint64_t k = 0; k < F; ++k) {
                    const double re = kept[((ch * K + j) * F + k) * 2];
                    const double im = kept[((ch * K + j) * F + k) * 2 + 1];
                    power[2 * k] += re * re + im * im;
                }
            const std::uint64_t i = ch % C;
            const double* diagonal = s.data() + ((ch - i) * C + i * C + i) * 2 * F;
            expect_close(diagonal, power, 1e-13, "diagonal", max_abs(power));
        }
    }
}

// A poll that says stop ends the run early with false.
TEST(MatrixSumsStop, PollReturningFalseStopsTheRun) {
    constexpr std::uint64_t nperseg = 1024, segments = 400000;
    MatrixSetup setup;
    setup.geometry.nperseg = setup.geometry.nfft = nperseg;
    setup.geometry.hop = 1;
    setup.groups = 1;
    setup.channels = 2;
    setup.segments = segments;
    const std::vector<double> window(nperseg, 1.0);
    const double sample = 1.0;
    const std::ptrdiff_t offsets[2] = {0, 0};
    const StridedSignal<double> x = repeated_sample(&sample, offsets, segments + nperseg);
    std::vector<double> out(2 * 4 * setup.geometry.bins(), 0.0);
    int polls = 0;
    MatrixSums<double> sums(setup, window.data());
    EXPECT_FALSE(sums.run(x, out.data(), 2, [&] { return ++polls < 3; }));
    EXPECT_EQ(polls, 3);
}

}  // namespace
