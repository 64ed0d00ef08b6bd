// The filter bank: overlap-save in blocks of two lengths agrees with a direct
// convolution in long double for real (hermitian) and complex kernels, real and complex
// signals, many blocks or one; filters given by their spectra agree too; a unit sample
// (or a flat spectrum) gives the signal back; the bits do not depend on the workers.
#include "engine_test_support.hpp"

#include "filter_bank.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::FilterBank;
using pelmora::FilterBankSetup;
using pelmora::FilterGroup;
using pelmora::FilterSet;
using pelmora::StridedSignal;

// The fixture holds no state. Each test runs once for float and once for double and builds its own
// Problem.
template <typename T>
class FilterBankTest : public ::testing::Test {};
TYPED_TEST_SUITE(FilterBankTest, ElementTypes, ElementTypeNames);

// Passed to every bank run. It keeps answering true, so run is expected to finish and return true.
const std::function<bool()> go_on = [] { return true; };

// The kind fixes two widths: hermitian pairs a real signal with real kernels and gives real
// output, real_signal pairs a real signal with complex kernels, and complex_signal makes both
// complex. Complex kernels give complex output even when the signal is real.
enum class Kind { hermitian, real_signal, complex_signal };

// Signals of n samples; kernels of lengths 1 … 13 with origins anywhere in them, in
// blocks of `short_block` (the shorter kernels) and `long_block` points.
template <typename T>
struct Problem {
    FilterBankSetup setup;
    std::vector<T> x, values;
    // One entry per kernel. Offsets count kernel samples, so reading values multiplies them by
    // kernel_width(), whereas signal_offsets already counts single values of T.
    std::vector<std::uint64_t> offsets, lengths, origins;
    std::vector<std::ptrdiff_t> signal_offsets;
    std::vector<FilterGroup> groups;

    Problem(Kind kind, std::uint64_t signals, std::uint64_t n, std::uint64_t short_block,
            std::uint64_t long_block) {
        // The setup comes first because signal_width() and kernel_width(), used below to size the
        // data, read its flags.
        setup.signals = signals;
        setup.length = n;
        setup.complex_input = kind == Kind::complex_signal;
        setup.hermitian = kind == Kind::hermitian;
        x = random_values<T>(signals * n * signal_width(), 5);
        for (std::uint64_t s = 0; s < signals; ++s)
            signal_offsets.push_back(static_cast<std::ptrdiff_t>(s * n * signal_width()));
        const std::uint64_t kernel_lengths[] = {1, 4, 7, 2, 13, 10};
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < std::size(kernel_lengths); ++k) {
            lengths.push_back(kernel_lengths[k]);
            // The origins come out as 0, 1, 3, 1, 7 and 5 for lengths 1, 4, 7, 2, 13 and 10: at
            // the first sample, at the last one (length 2) and in between.
            origins.push_back((k * 5) % kernel_lengths[k]);
            offsets.push_back(at);
            at += kernel_lengths[k];
        }
        setup.filters = lengths.size();
        values = random_values<T>(at * kernel_width(), 9);
        groups.resize(2);
        groups[0].length = short_block;
        groups[1].length = long_block;
        for (std::uint64_t k = 0; k < setup.filters; ++k)
            groups[lengths[k] <= 7 ? 0 : 1].members.push_back(k);
        for (FilterGroup& g : groups) {
            std::uint64_t before = 0, after = 0;
            for (std::uint64_t k : g.members) {
                // Output i reads inputs from i + origin − (length − 1) to i + origin, so a kernel
                // needs length − 1 − origin samples before i and origin samples after it. The
                // group takes the largest of each: 3 and 3 for the short kernels, 5 and 7 for the
                // long ones.
                before = std::max(before, lengths[k] - 1 - origins[k]);
                after = std::max(after, origins[k]);
            }
            g.before = before;
            // A block yields only the outputs whose whole reach lies inside it: 16 − 3 − 3 = 10
            // for a block of 16, 64 − 5 − 7 = 52 for one of 64. The subtraction is unsigned, so a
            // block must be longer than before + after or the result wraps. The hop is capped at n
            // when one block covers the signal.
            g.hop = std::min(g.length - before - after, n);
        }
    }

    unsigned signal_width() const { return setup.complex_input ? 2 : 1; }
    unsigned kernel_width() const { return setup.hermitian ? 1 : 2; }

    // The returned view points into x and signal_offsets, so the Problem must outlive its use. The
    // stride counts values, hence 2 for interleaved complex samples.
    StridedSignal<T> signal() const {
        StridedSignal<T> sig;
        sig.data = x.data();
        sig.channel_offsets = signal_offsets.data();
        sig.length = setup.length;
        sig.stride = signal_width();
        return sig;
    }

    FilterSet<T> filters() const {
        FilterSet<T> f;
        f.values = values.data();
        f.offsets = offsets.data();
        f.lengths = lengths.data();
        f.origins = origins.data();
        return f;
    }

    std::vector<T> run(unsigned workers, const FilterSet<T>& f,
                       const std::vector<FilterGroup>& g) const {
        FilterBank<T> bank(setup, f, g);
        // Output is laid out by filter, then signal, then sample. The fill of −7 makes a value the
        // bank failed to write stand out instead of passing as zero.
        std::vector<T> out(setup.filters * setup.signals * setup.length * kernel_width(), T(-7));
        EXPECT_TRUE(bank.run(signal(), out.data(), workers, go_on));
        return out;
    }

    std::vector<T> run(unsigned workers) const { return run(workers, filters(), groups); }

    std::complex<long double> sample(std::uint64_t s, std::int64_t t) const {
        const T* v = &x[(s * setup.length + static_cast<std::uint64_t>(t)) * signal_width()];
        // For a real signal v[1] would be the next sample, or lie past the end of x at the last
        // one, so it is not read.
        return {v[0], setup.complex_input ? v[1] : T(0)};
    }

    // out[k, s, i] = Σ_m x[s, m] h_k[i + origin_k − m], in long double, as the engine lays it.
    std::vector<long double> reference() const {
        const std::int64_t n = static_cast<std::int64_t>(setup.length);
        std::vector<long double> out;
        for (std::uint64_t k = 0; k < setup.filters; ++k)
            for (std::uint64_t s = 0; s < setup.signals; ++s)
                for (std::int64_t i = 0; i < n; ++i) {
                    std::complex<long double> sum = 0;
                    for (std::uint64_t j = 0; j < lengths[k]; ++j) {
                        const std::int64_t m = i + static_cast<std::int64_t>(origins[k]) -
                                               static_cast<std::int64_t>(j);
                        // Samples outside the signal count as zero. The indices are signed because
                        // m goes below zero near the start.
                        if (m < 0 || m >= n) continue;
                        const T* h = &values[(offsets[k] + j) * kernel_width()];
                        sum += sample(s, m) *
                               std::complex<long double>(h[0], setup.hermitian ? T(0) : h[1]);
                    }
                    out.push_back(sum.real());
                    if (!setup.hermitian) out.push_back(sum.imag());
                }
        return out;
    }
};

template <typename T>
void expect_near_reference(const std::vector<T>& got, const std::vector<long double>& want) {
    // The bound is relative to the largest expected value over all filters and signals, since
    // outputs near zero carry rounding error from larger terms. With 64 points it is 16 · 80 =
    // 1280 epsilons of the peak.
    long double peak = 0;
    for (long double v : want) peak = std::max(peak, std::fabs(v));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(static_cast<double>(got[i]), static_cast<double>(want[i]),
                    tolerance<T>(64) * static_cast<double>(peak))
            << "value " << i;
}

struct Case {
    Kind kind;
    std::uint64_t n, short_block, long_block;  // n within one long block, or many
};

// With n = 61 the hops are 10 and 52, giving seven short blocks and two long ones. With n = 9 both
// hops are capped at 9, so one block does each group.
const Case cases[] = {
    {Kind::hermitian, 61, 16, 64},      {Kind::hermitian, 40, 16, 60},
    {Kind::real_signal, 61, 16, 64},   {Kind::real_signal, 23, 15, 40},
    {Kind::complex_signal, 61, 16, 64}, {Kind::complex_signal, 9, 18, 33},
};

TYPED_TEST(FilterBankTest, AgreesWithDirectConvolution) {
    for (const Case& c : cases) {
        // The trace number combines both fields: 2009 is complex_signal with n = 9.
        SCOPED_TRACE(static_cast<int>(c.kind) * 1000 + static_cast<int>(c.n));
        const Problem<TypeParam> p(c.kind, 3, c.n, c.short_block, c.long_block);
        expect_near_reference(p.run(1), p.reference());
    }
}

TYPED_TEST(FilterBankTest, SameBitsForAnyWorkers) {
    for (const Case& c : cases) {
        const Problem<TypeParam> p(c.kind, 4, c.n, c.short_block, c.long_block);
        // Compared without tolerance: splitting the work among three workers must not change any
        // result.
        EXPECT_EQ(p.run(1), p.run(3));
    }
}

// The kernels' spectra given at one block length that holds every signal beside the
// longest kernel: the same convolution, circular where the kernel wraps to its origin.
TYPED_TEST(FilterBankTest, GivenSpectraAgreeWithDirectConvolution) {
    using T = TypeParam;
    for (Kind kind : {Kind::real_signal, Kind::complex_signal}) {
        Problem<T> p(kind, 2, 30, 16, 64);
        // 48 points suffice because 30 samples plus the reach of 5 before and 7 after make 42, so
        // wrapped kernel tails meet only zeros.
        const std::uint64_t L = 48;
        std::vector<T> spectra(2 * L * p.setup.filters);
        // Spectrum of kernel k placed circularly with its origin at sample 0.
        for (std::uint64_t k = 0; k < p.setup.filters; ++k)
            for (std::uint64_t bin = 0; bin < L; ++bin) {
                std::complex<long double> sum = 0;
                for (std::uint64_t j = 0; j < p.lengths[k]; ++j) {
                    const T* h = &p.values[2 * (p.offsets[k] + j)];
                    // Time is measured from the origin, so samples before it have negative t. In
                    // 48 points t = −7 is the same as t = 41, which is the circular wrap.
                    const long double t = static_cast<long double>(j) -
                                          static_cast<long double>(p.origins[k]);
                    const long double angle = -2 * 3.14159265358979323846264338327950288L *
                                              static_cast<long double>(bin) * t /
                                              static_cast<long double>(L);
                    sum += std::complex<long double>(h[0], h[1]) *
                           std::complex<long double>(std::cos(angle), std::sin(angle));
                }
                spectra[2 * (k * L + bin)] = static_cast<T>(sum.real());
                spectra[2 * (k * L + bin) + 1] = static_cast<T>(sum.imag());
            }
        FilterSet<T> f;
        f.spectra = spectra.data();
        std::vector<FilterGroup> one(1);
        one[0].length = L;
        // The hop is the whole signal, so a single block produces every output.
        one[0].hop = p.setup.length;
        for (std::uint64_t k = 0; k < p.setup.filters; ++k) one[0].members.push_back(k);
        const std::vector<T> got = p.run(2, f, one);
        expect_near_reference(got, p.reference());
        EXPECT_EQ(got, p.run(1, f, one));
    }
}

TYPED_TEST(FilterBankTest, UnitSampleGivesTheSignalBack) {
    using T = TypeParam;
    for (Kind kind : {Kind::hermitian, Kind::real_signal, Kind::complex_signal}) {
        Problem<T> p(kind, 2, 50, 16, 64);
        // The problem is cut down to one kernel of three samples. Its groups still describe the
        // six original kernels, so the test passes its own.
        p.setup.filters = 1;
        p.lengths = {3};
        p.origins = {1};
        p.offsets = {0};
        p.values.assign(3 * p.kernel_width(), T(0));
        p.values[p.kernel_width()] = T(1);  // the middle sample, at time 0
        std::vector<FilterGroup> g(1);
        g[0].length = 16;
        // Length 3 with origin 1 reaches one sample each way, leaving a hop of 16 − 1 − 1 = 14 and
        // four blocks for 50 samples.
        g[0].before = 1;
        g[0].hop = 14;
        g[0].members = {0};
        const std::vector<T> out = p.run(2, p.filters(), g);
        const std::uint64_t w = p.kernel_width();
        // With one filter the output is just the signals in turn: i = 73 is sample 23 of signal 1.
        for (std::uint64_t i = 0; i < 2 * 50; ++i) {
            const std::complex<long double> v = p.sample(i / 50, static_cast<std::int64_t>(i % 50));
            // Samples lie within −1 and 1, so an absolute bound of a few epsilons is enough.
            ASSERT_NEAR(out[w * i], v.real(), 8 * std::numeric_limits<T>::epsilon());
            if (w == 2) {
                // For a real signal under complex kernels the expected imaginary part is zero.
                ASSERT_NEAR(out[w * i + 1], v.imag(), 8 * std::numeric_limits<T>::epsilon());
            }
        }
    }
}

}  // namespace
