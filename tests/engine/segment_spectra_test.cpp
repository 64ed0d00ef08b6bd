// Every segment's spectrum stored: each form, both output axis orders, mirrored
// two-sided output of a real signal, complex input, detrending, zero padding past the
// signal's end, long transforms planned for the call, any number of workers, early stop
// and allocation failures. Reference: each segment built by hand and transformed by a
// direct DFT in long double.
#include "engine_test_support.hpp"

#include "segment_spectra.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::Detrend;
using pelmora::SegmentSpectra;
using pelmora::SpectraOutput;
using pelmora::SpectraSetup;
using pelmora::SpectrumForm;
using pelmora::StridedSignal;
using Complex = std::complex<long double>;

struct Case {
    const char* what;
    std::uint64_t channels, length, nperseg, hop, nfft, segments;
    Detrend detrend;
    bool complex_input, two_sided, fold;
    SpectrumForm form;
    bool time_fast;  // segments adjacent in the output (SciPy's order) or bins adjacent
};

constexpr auto none = Detrend::none, constant = Detrend::constant, linear = Detrend::linear;
constexpr auto power = SpectrumForm::power, cplx = SpectrumForm::complex,
               magnitude = SpectrumForm::magnitude, angle = SpectrumForm::angle;

const Case cases[] = {
    {"psd folded, time fast", 2, 1000, 64, 56, 64, 17, constant, false, false, true, power, true},
    {"psd odd nfft, bins fast", 3, 700, 50, 25, 81, 27, linear, false, false, true, power, false},
    {"complex, past the end reads zeros", 1, 500, 64, 32, 64, 20, none, false, false, false, cplx, true},
    {"complex two-sided real, even nfft", 2, 400, 40, 40, 48, 10, none, false, true, false, cplx, true},
    {"complex two-sided real, odd nfft", 1, 400, 40, 13, 45, 28, constant, false, true, false, cplx, false},
    {"magnitude", 2, 600, 32, 20, 32, 29, linear, false, false, false, magnitude, true},
    {"angle", 1, 600, 32, 20, 32, 29, none, false, false, false, angle, true},
    {"complex input, linear", 2, 500, 30, 10, 32, 48, linear, true, false, false, cplx, true},
    {"complex input power", 1, 500, 30, 45, 30, 11, none, true, false, false, power, false},
    {"one segment, long transform", 1, 20011, 20011, 20011, 20011, 1, constant, false, false, true, power, false},
    {"one segment, long zero-padded", 2, 17000, 17000, 17000, 20000, 1, none, false, false, true, power, true},
    {"hop longer than segment", 1, 1000, 16, 40, 16, 25, none, false, false, false, cplx, true},
};

// Long transforms are checked on a sample of bins (both ends and every 97th), the
// direct DFT of every bin being quadratic in the length.
bool checked(const Case& c, std::uint64_t k) {
    return c.nfft <= 4096 || k < 8 || k % 97 == 0 || k + 8 >= c.nfft / 2;
}

// The stored value of bin k of a segment's transform X under the case's form.
template <typename T>
std::vector<long double> expected_values(const Case& c, const std::vector<T>& x,
                                         const std::vector<T>& window, double weight) {
    const unsigned width = c.complex_input ? 2 : 1;
    const std::uint64_t bins = c.complex_input || c.two_sided ? c.nfft : c.nfft / 2 + 1;
    const bool complex_out = c.form == cplx;
    std::vector<Complex> turns(c.nfft);
    for (std::uint64_t m = 0; m < c.nfft; ++m) {
        const long double turn = -2.0L * M_PIl * static_cast<long double>(m) /
                                 static_cast<long double>(c.nfft);
        turns[m] = Complex(std::cos(turn), std::sin(turn));
    }
    std::vector<long double> out;
    for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
        for (std::uint64_t j = 0; j < c.segments; ++j) {
            std::vector<Complex> seg(c.nperseg);
            for (std::uint64_t i = 0; i < c.nperseg; ++i) {
                const std::uint64_t at = j * c.hop + i;
                if (at >= c.length) continue;
                const T* s = &x[(ch * c.length + at) * width];
                seg[i] = Complex(s[0], width == 2 ? s[1] : 0);
            }
            if (c.detrend != none) {
                const long double n = c.nperseg, centre = (n - 1) / 2;
                Complex mean = 0, tilt = 0;
                long double spread = 0;
                for (std::uint64_t i = 0; i < c.nperseg; ++i) {
                    mean += seg[i];
                    tilt += (i - centre) * seg[i];
                    spread += (i - centre) * (i - centre);
                }
                mean /= n;
                const Complex slope = c.detrend == linear && spread > 0 ? tilt / spread : 0;
                for (std::uint64_t i = 0; i < c.nperseg; ++i)
                    seg[i] -= mean + slope * (static_cast<long double>(i) - centre);
            }
            for (std::uint64_t k = 0; k < bins; ++k) {
                if (!checked(c, k)) {
                    out.insert(out.end(), complex_out ? 2 : 1, NAN);
                    continue;
                }
                Complex X = 0;
                for (std::uint64_t i = 0; i < c.nperseg; ++i)
                    X += seg[i] * static_cast<long double>(window[i]) * turns[k * i % c.nfft];
                const bool folded = c.fold && k > 0 && !(c.nfft % 2 == 0 && 2 * k == c.nfft);
                const long double w = folded ? 2.0L * weight : weight;
                if (complex_out) {
                    out.push_back(X.real() * w);
                    out.push_back(X.imag() * w);
                } else if (c.form == power) {
                    out.push_back(std::norm(X) * w);
                } else if (c.form == magnitude) {
                    out.push_back(std::abs(X) * w);
                } else {
                    out.push_back(std::arg(X));
                }
            }
        }
    }
    return out;
}

template <typename T>
class SegmentSpectraTest : public ::testing::Test {};
TYPED_TEST_SUITE(SegmentSpectraTest, ElementTypes, ElementTypeNames);

// The output as (channel, segment, bin) values, whichever order the engine wrote.
template <typename T>
std::vector<long double> run_case(const Case& c, const std::vector<T>& x,
                                  const std::vector<T>& window, double weight, unsigned workers) {
    SpectraSetup setup;
    setup.geometry.nperseg = c.nperseg;
    setup.geometry.hop = c.hop;
    setup.geometry.nfft = c.nfft;
    setup.geometry.detrend = c.detrend;
    setup.geometry.complex_input = c.complex_input;
    setup.channels = c.channels;
    setup.segments = c.segments;
    setup.form = c.form;
    setup.two_sided = c.two_sided;
    setup.weight = weight;
    setup.fold_one_sided = c.fold;
    const std::uint64_t bins = setup.bins();
    const std::ptrdiff_t value = c.form == cplx ? 2 : 1;
    std::vector<std::ptrdiff_t> x_offsets, out_offsets;
    const unsigned width = c.complex_input ? 2 : 1;
    for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
        x_offsets.push_back(static_cast<std::ptrdiff_t>(ch * c.length * width));
        out_offsets.push_back(static_cast<std::ptrdiff_t>(ch * bins * c.segments) * value);
    }
    StridedSignal<T> sig;
    sig.data = x.data();
    sig.channel_offsets = x_offsets.data();
    sig.stride = width;
    sig.length = c.length;
    std::vector<T> stored(c.channels * bins * c.segments * value, static_cast<T>(NAN));
    SpectraOutput<T> out;
    out.data = stored.data();
    out.channel_offsets = out_offsets.data();
    out.bin_stride = c.time_fast ? static_cast<std::ptrdiff_t>(c.segments) * value : value;
    out.segment_stride = c.time_fast ? value : static_cast<std::ptrdiff_t>(bins) * value;
    SegmentSpectra<T> spectra(setup, window.data());
    EXPECT_TRUE(spectra.run(sig, out, workers, [] { return true; }));

    std::vector<long double> ordered;
    for (std::uint64_t ch = 0; ch < c.channels; ++ch)
        for (std::uint64_t j = 0; j < c.segments; ++j)
            for (std::uint64_t k = 0; k < bins; ++k)
                for (std::ptrdiff_t p = 0; p < value; ++p)
                    ordered.push_back(stored[out_offsets[ch] + static_cast<std::ptrdiff_t>(k) * out.bin_stride +
                                             static_cast<std::ptrdiff_t>(j) * out.segment_stride + p]);
    return ordered;
}

TYPED_TEST(SegmentSpectraTest, ValuesMatchDirectDftForAnyWorkers) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned width = c.complex_input ? 2 : 1;
        const auto x = random_values<T>(c.channels * c.length * width, 1);
        const auto window = random_window<T>(c.nperseg, 3);
        const double weight = 0.37;
        const auto expected = expected_values<T>(c, x, window, weight);
        long double peak = 0;
        for (long double v : expected)
            if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
        // An angle is exact to the rounding of the transform relative to the bin's own
        // magnitude; the random signal keeps every bin far from zero.
        const double tol = tolerance<T>(c.nfft) * (c.form == angle ? 64 : 1);

        const auto one = run_case<T>(c, x, window, weight, 1);
        ASSERT_EQ(one.size(), expected.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
            if (std::isnan(expected[i])) continue;  // a bin left out of a long transform
            long double error = one[i] - expected[i];
            // A real bin's angle is 0 or ±π, the sign of π set by rounding noise.
            if (c.form == angle) error = std::remainder(error, 2.0L * M_PIl);
            ASSERT_LE(std::fabs(error), tol * peak) << "value " << i;
        }
        const auto many = run_case<T>(c, x, window, weight, 3);
        for (std::size_t i = 0; i < one.size(); ++i)
            ASSERT_EQ(one[i], many[i]) << "3 workers differ at value " << i;
    }
}

// A poll that says stop on its third call ends the run early; unstopped it would take
// many seconds. Every segment is stored over the same row, so the test needs no memory;
// one worker, as two would store over that row at once.
TEST(SegmentSpectraStop, PollReturningFalseStopsTheRun) {
    constexpr std::uint64_t nperseg = 1024, segments = 10000000;
    SpectraSetup setup;
    setup.geometry.nperseg = setup.geometry.nfft = nperseg;
    setup.geometry.hop = 1;
    setup.channels = 1;
    setup.segments = segments;
    const std::vector<double> window(nperseg, 1.0);
    const double sample = 1.0;
    const std::ptrdiff_t offset = 0;
    const StridedSignal<double> x = repeated_sample(&sample, &offset, segments + nperseg);
    std::vector<double> row(setup.bins(), -1.0);
    SpectraOutput<double> out{row.data(), &offset, 1, 0};
    int polls = 0;
    SegmentSpectra<double> spectra(setup, window.data());
    EXPECT_FALSE(spectra.run(x, out, 1, [&] { return ++polls < 3; }));
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(row[0], static_cast<double>(nperseg) * nperseg) << "no segment was stored";
}

// Each engine allocation in turn fails: run throws std::bad_alloc once every worker is
// done, and a later run gives the clean result.
TYPED_TEST(SegmentSpectraTest, AllocationFailureIsRethrownAfterAllWorkers) {
    using T = TypeParam;
    const Case& c = cases[0];
    const auto x = random_values<T>(c.channels * c.length, 1);
    const auto window = random_window<T>(c.nperseg, 3);
    auto& faults = pelmora::detail::fault_injection;
    faults.arm(-1, -1);
    const auto clean = run_case<T>(c, x, window, 1.0, 3);
    const long total = faults.allocations;
    ASSERT_GE(total, 3L);
    for (long k = 0; k < total; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << " of " << total << " fails");
        faults.arm(-1, k);
        EXPECT_THROW(run_case<T>(c, x, window, 1.0, 3), std::bad_alloc);
        faults.arm(-1, -1);
        EXPECT_EQ(run_case<T>(c, x, window, 1.0, 3), clean);
    }
}

}  // namespace
