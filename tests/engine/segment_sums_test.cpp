// Raw Welch sums per channel: every layout of the input, zero padding at both ends of a
// segment, detrending, complex input, per-segment rows, max and min holds, any number
// of workers, early stop and allocation failures. Reference: each segment built by hand and transformed
// by a direct DFT in long double.
#include "engine_test_support.hpp"

#include "segment_sums.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

using namespace pelmora_test;
using pelmora::Combine;
using pelmora::Detrend;
using pelmora::SegmentGeometry;
using pelmora::SegmentSums;
using pelmora::SegmentSumsOutputs;
using pelmora::SegmentSumsSetup;
using pelmora::StridedSignal;

// How a signal's channels lie in memory.
enum class Layout {
    rows,      // one channel after another, unit stride, NaN guards between them
    columns,   // channel c of sample i at i·channels + c: a strided time axis
    reversed,  // rows read backwards: negative stride
    gapped,    // stride of three samples, NaN in the gaps
    constant,  // stride zero: one stored sample repeats
};

const char* name(Layout l) {
    switch (l) {
        case Layout::rows: return "rows";
        case Layout::columns: return "columns";
        case Layout::reversed: return "reversed";
        case Layout::gapped: return "gapped";
        case Layout::constant: return "constant";
    }
    return "?";
}

// A signal in one of the layouts, with its values by (channel, sample, part) for the
// reference. Every value the engine must not read is NaN.
template <typename T>
struct Signal {
    std::vector<T> memory;
    std::vector<std::ptrdiff_t> offsets;
    std::ptrdiff_t stride = 0;
    std::uint64_t length = 0, channels = 0;
    unsigned width = 1;
    std::vector<T> values;  // [channel][sample][part]

    Signal(Layout layout, std::uint64_t channels, std::uint64_t length, unsigned width,
           unsigned seed)
        : length(length), channels(channels), width(width) {
        values = random_values<T>(channels * length * width, seed);
        // A trend per channel and part, so that detrending has work to do.
        for (std::uint64_t c = 0; c < channels; ++c)
            for (std::uint64_t i = 0; i < length; ++i)
                for (unsigned p = 0; p < width; ++p)
                    at(c, i, p) += static_cast<T>(3.0 + static_cast<double>(c) - 2.0 * p +
                                                  (0.5 - p) * 0.02 * static_cast<double>(i));
        const auto w = static_cast<std::ptrdiff_t>(width);
        const auto L = static_cast<std::ptrdiff_t>(length);
        const auto C = static_cast<std::ptrdiff_t>(channels);
        constexpr std::ptrdiff_t guard = 5;
        std::ptrdiff_t step = w, size = 0;
        offsets.resize(channels);
        for (std::ptrdiff_t c = 0; c < C; ++c) {
            switch (layout) {
                case Layout::rows: offsets[c] = (c * (L + guard) + guard) * w; break;
                case Layout::columns: offsets[c] = c * w; break;
                case Layout::reversed: offsets[c] = (c * (L + guard) + guard + L - 1) * w; break;
                case Layout::gapped: offsets[c] = (c * L * 3 + 1) * w; break;
                case Layout::constant: offsets[c] = c * w; break;
            }
        }
        switch (layout) {
            case Layout::rows: size = (C * (L + guard) + guard) * w; break;
            case Layout::columns: step = C * w; size = L * C * w; break;
            case Layout::reversed: step = -w; size = (C * (L + guard) + guard) * w; break;
            case Layout::gapped: step = 3 * w; size = (C * L * 3 + 3) * w; break;
            case Layout::constant: step = 0; size = C * w; break;
        }
        stride = step;
        if (layout == Layout::constant)
            for (std::uint64_t c = 0; c < channels; ++c)
                for (std::uint64_t i = 1; i < length; ++i)
                    for (unsigned p = 0; p < width; ++p) at(c, i, p) = at(c, 0, p);
        memory.assign(static_cast<std::size_t>(size), std::numeric_limits<T>::quiet_NaN());
        for (std::uint64_t c = 0; c < channels; ++c)
            for (std::uint64_t i = 0; i < length; ++i)
                for (unsigned p = 0; p < width; ++p)
                    memory[static_cast<std::size_t>(offsets[c] + static_cast<std::ptrdiff_t>(i) * stride +
                                                    static_cast<std::ptrdiff_t>(p))] = at(c, i, p);
    }

    T& at(std::uint64_t c, std::uint64_t i, unsigned p) { return values[(c * length + i) * width + p]; }
    T at(std::uint64_t c, std::uint64_t i, unsigned p) const {
        return values[(c * length + i) * width + p];
    }

    StridedSignal<T> view() const {
        StridedSignal<T> s;
        s.data = memory.data();
        s.channel_offsets = offsets.data();
        s.stride = stride;
        s.length = length;
        return s;
    }
};

// Which sums a run asks for.
enum Sums : unsigned { XX = 1, YY = 2, XY = 4 };

struct Sizes {
    std::vector<double> xx, yy, xy;  // empty when not asked for
};

// Zero-filled outputs, or filled with the start of a hold.
Sizes outputs_for(const SegmentSumsSetup& s, unsigned sums) {
    const std::uint64_t rows = s.channels * (s.combine == Combine::per_segment ? s.segments : 1);
    const std::uint64_t F = s.geometry.bins();
    const double start = s.combine == Combine::max   ? -std::numeric_limits<double>::infinity()
                         : s.combine == Combine::min ? std::numeric_limits<double>::infinity()
                                                     : 0.0;
    Sizes out;
    if (sums & XX) out.xx.assign(rows * F, start);
    if (sums & YY) out.yy.assign(rows * F, start);
    if (sums & XY) out.xy.assign(2 * rows * F, 0.0);
    return out;
}

SegmentSumsOutputs pointers(Sizes& o) {
    return {o.xx.empty() ? nullptr : o.xx.data(), o.yy.empty() ? nullptr : o.yy.data(),
            o.xy.empty() ? nullptr : o.xy.data()};
}

// Segment j of a channel as the definition has it: samples past the signal's end are
// zero, the least-squares line (in long double) is removed, the window applied, zeros
// appended up to nfft, and the DFT taken (bins 0 … nfft/2 of real input, all nfft of
// complex).
template <typename T>
struct Reference {
    const SegmentGeometry& s;
    const std::vector<T>& window;
    std::vector<long double> cos_table, sin_table;

    Reference(const SegmentGeometry& geometry, const std::vector<T>& window)
        : s(geometry), window(window) {
        const long double two_pi = 2.0L * std::acos(-1.0L);
        for (std::uint64_t m = 0; m < s.nfft; ++m) {
            const long double a = two_pi * static_cast<long double>(m) / static_cast<long double>(s.nfft);
            cos_table.push_back(std::cos(a));
            sin_table.push_back(std::sin(a));
        }
    }

    std::vector<long double> spectrum(const Signal<T>& sig, std::uint64_t c, std::uint64_t j) const {
        const unsigned width = s.complex_input ? 2 : 1;
        const std::uint64_t n = s.nperseg;
        std::vector<long double> seg(2 * s.nfft, 0.0L);  // interleaved, imaginary 0 if real
        for (unsigned p = 0; p < width; ++p) {
            std::vector<long double> v(n, 0.0L);
            for (std::uint64_t i = 0; i < n; ++i)
                if (j * s.hop + i < sig.length) v[i] = sig.at(c, j * s.hop + i, p);
            long double a = 0, b = 0;
            if (s.detrend != Detrend::none) {
                long double s0 = 0, s1 = 0, s2 = 0, sx = 0, six = 0;
                for (std::uint64_t i = 0; i < n; ++i) {
                    const long double t = static_cast<long double>(i);
                    s0 += 1, s1 += t, s2 += t * t, sx += v[i], six += t * v[i];
                }
                a = sx / s0;
                const long double det = s0 * s2 - s1 * s1;
                if (s.detrend == Detrend::linear && det != 0) {
                    a = (s2 * sx - s1 * six) / det;
                    b = (s0 * six - s1 * sx) / det;
                }
            }
            for (std::uint64_t i = 0; i < n; ++i)
                seg[2 * i + p] = (v[i] - (a + b * static_cast<long double>(i))) *
                                 static_cast<long double>(window[i]);
        }
        std::vector<long double> X(2 * s.bins(), 0.0L);
        for (std::uint64_t k = 0; k < s.bins(); ++k)
            for (std::uint64_t m = 0; m < n; ++m) {
                const std::uint64_t r = (k * m) % s.nfft;  // e^{−2πi·km/nfft}
                X[2 * k] += seg[2 * m] * cos_table[r] + seg[2 * m + 1] * sin_table[r];
                X[2 * k + 1] += seg[2 * m + 1] * cos_table[r] - seg[2 * m] * sin_table[r];
            }
        return X;
    }

    // The results of every channel (or of every segment, per_segment), in the layout
    // of SegmentSumsOutputs: Σ|X|², Σ|Y|², Σ conj(X)·Y, or the holds of |X|² and |Y|².
    Sizes sums(const SegmentSumsSetup& setup, const Signal<T>& x, const Signal<T>* y,
               unsigned wanted) const {
        Sizes out = outputs_for(setup, wanted);
        const std::uint64_t F = s.bins();
        const bool per_segment = setup.combine == Combine::per_segment;
        const bool max = setup.combine == Combine::max, min = setup.combine == Combine::min;
        for (std::uint64_t c = 0; c < setup.channels; ++c) {
            const long double inf = std::numeric_limits<long double>::infinity();
            const long double start = max ? -inf : min ? inf : 0;
            std::vector<long double> sxx(F, start), syy(F, start), sxy(2 * F, 0);
            for (std::uint64_t j = 0; j < setup.segments; ++j) {
                if (per_segment) {
                    std::fill(sxx.begin(), sxx.end(), 0.0L);
                    std::fill(syy.begin(), syy.end(), 0.0L);
                    std::fill(sxy.begin(), sxy.end(), 0.0L);
                }
                const auto X = spectrum(x, c, j);
                const auto Y = y != nullptr ? spectrum(*y, c, j) : X;
                for (std::uint64_t k = 0; k < F; ++k) {
                    const long double xr = X[2 * k], xi = X[2 * k + 1];
                    const long double yr = Y[2 * k], yi = Y[2 * k + 1];
                    const long double px = xr * xr + xi * xi, py = yr * yr + yi * yi;
                    if (max || min) {
                        sxx[k] = max ? std::max(sxx[k], px) : std::min(sxx[k], px);
                        syy[k] = max ? std::max(syy[k], py) : std::min(syy[k], py);
                        continue;
                    }
                    sxx[k] += px;
                    syy[k] += py;
                    sxy[2 * k] += xr * yr + xi * yi;
                    sxy[2 * k + 1] += xr * yi - xi * yr;
                }
                if (per_segment || j + 1 == setup.segments) {
                    const std::uint64_t row = per_segment ? c * setup.segments + j : c;
                    for (std::uint64_t k = 0; k < F; ++k) {
                        if (!out.xx.empty()) out.xx[row * F + k] = static_cast<double>(sxx[k]);
                        if (!out.yy.empty()) out.yy[row * F + k] = static_cast<double>(syy[k]);
                        if (!out.xy.empty()) {
                            out.xy[2 * (row * F + k)] = static_cast<double>(sxy[2 * k]);
                            out.xy[2 * (row * F + k) + 1] = static_cast<double>(sxy[2 * k + 1]);
                        }
                    }
                }
            }
        }
        return out;
    }
};

struct Case {
    const char* what;
    Layout layout;
    std::uint64_t channels, length, nperseg, hop, nfft, segments;
    Detrend detrend;
    bool complex_input;
    Combine combine;
    bool cross;  // a second signal y
    unsigned sums;

    SegmentSumsSetup setup() const {
        SegmentSumsSetup s;
        s.geometry.nperseg = nperseg;
        s.geometry.hop = hop;
        s.geometry.nfft = nfft;
        s.geometry.detrend = detrend;
        s.geometry.complex_input = complex_input;
        s.channels = channels;
        s.segments = segments;
        s.combine = combine;
        return s;
    }
};

constexpr Detrend none = Detrend::none, constant = Detrend::constant, linear = Detrend::linear;
constexpr Combine sum = Combine::sum, rows_of = Combine::per_segment, hold_max = Combine::max,
                  hold_min = Combine::min;

// Sizes are small enough for a direct DFT; 32 segments or more split a channel's
// segments into several work items whose sums merge, more than 64 strided channels make
// two channel groups, and segments past the last whole one read zeros (the last ones
// none of the signal at all).
const Case cases[] = {
    {"psd, split segments", Layout::rows, 2, 1312, 64, 32, 64, 40, none, false, sum, false, XX},
    {"all three, nfft > nperseg", Layout::rows, 3, 600, 48, 16, 64, 35, constant, false, sum, true, XX | YY | XY},
    {"csd alone, strided", Layout::columns, 5, 184, 32, 8, 32, 20, linear, false, sum, true, XY},
    {"powers alone, two groups", Layout::columns, 70, 128, 16, 16, 16, 8, none, false, sum, true, XX | YY},
    {"negative stride, odd nfft", Layout::reversed, 2, 500, 40, 13, 45, 35, linear, false, sum, true, XX | YY | XY},
    {"zero stride", Layout::constant, 2, 300, 32, 32, 32, 9, none, false, sum, false, XX},
    // A real power spectrum alone takes its segments two to a complex transform; an odd
    // count leaves one alone, and strided channels side by side are gathered four at a
    // time (here four and two more, in batches of several segments).
    {"psd, odd count, odd nfft", Layout::rows, 2, 1000, 40, 24, 45, 41, constant, false, sum, false, XX},
    {"psd, strided, past the end", Layout::columns, 6, 700, 32, 16, 40, 47, linear, false, sum, false, XX},
    {"psd, two-point transform", Layout::columns, 5, 64, 2, 1, 2, 63, none, false, sum, false, XX},
    {"complex, gaps", Layout::gapped, 2, 300, 24, 10, 32, 27, linear, true, sum, true, XX | YY | XY},
    {"past the end, per segment", Layout::rows, 2, 100, 32, 16, 32, 8, linear, false, rows_of, true, XX | YY | XY},
    {"past the end, split", Layout::columns, 1, 700, 32, 20, 40, 40, constant, false, sum, true, XX | XY},
    {"complex per segment", Layout::rows, 2, 150, 16, 8, 20, 17, constant, true, rows_of, true, XX | XY},
    {"complex psd past the end", Layout::columns, 3, 30, 16, 8, 16, 5, none, true, sum, false, XX},
    {"complex csd alone, reversed", Layout::reversed, 2, 400, 20, 10, 24, 38, linear, true, sum, true, XY},
    {"one-sample segments", Layout::rows, 1, 50, 1, 1, 1, 50, none, false, sum, false, XX},
    {"many per-segment items", Layout::gapped, 1, 1000, 24, 24, 24, 41, none, false, rows_of, false, XX},
    {"max hold, split", Layout::rows, 2, 1312, 64, 32, 64, 40, linear, false, hold_max, true, XX | YY},
    {"min hold, split", Layout::reversed, 1, 1000, 32, 24, 40, 40, none, false, hold_min, false, XX},
    {"complex max hold, two groups", Layout::columns, 66, 90, 10, 5, 12, 17, constant, true, hold_max, false, XX},
};

template <typename T>
class SegmentSumsTest : public ::testing::Test {};
TYPED_TEST_SUITE(SegmentSumsTest, ElementTypes, ElementTypeNames);

template <typename T>
Sizes run_sums(const Case& c, const Signal<T>& x, const Signal<T>* y, const std::vector<T>& window,
               unsigned workers) {
    const SegmentSumsSetup setup = c.setup();
    Sizes out = outputs_for(setup, c.sums);
    SegmentSums<T> sums(setup, window.data());
    const StridedSignal<T> xv = x.view();
    const StridedSignal<T> yv = y != nullptr ? y->view() : StridedSignal<T>{};
    EXPECT_TRUE(sums.run(xv, y != nullptr ? &yv : nullptr, pointers(out), workers, [] { return true; }));
    return out;
}

// Agreement with the reference within the rounding of an FFT of nfft points, relative
// to the largest power; then every number of workers gives the same bits, since the
// work is split by the sizes alone.
TYPED_TEST(SegmentSumsTest, SumsMatchDirectDftForAnyWorkers) {
    using T = TypeParam;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " (" << name(c.layout) << ")");
        const unsigned width = c.complex_input ? 2 : 1;
        const Signal<T> x(c.layout, c.channels, c.length, width, 1);
        const Signal<T> y(c.layout, c.channels, c.length, width, 2);
        const Signal<T>* yp = c.cross ? &y : nullptr;
        const auto window = random_window<T>(c.nperseg, 3);

        const SegmentSumsSetup setup = c.setup();
        const Sizes expected =
            Reference<T>(setup.geometry, window).sums(setup, x, yp, c.sums | XX | YY);
        const double scale = std::max(max_abs(expected.xx), max_abs(expected.yy));
        const double tol = tolerance<T>(c.nfft);

        const Sizes one = run_sums(c, x, yp, window, 1);
        if (c.sums & XX) expect_close(one.xx.data(), expected.xx, tol, "xx", scale);
        if (c.sums & YY) expect_close(one.yy.data(), expected.yy, tol, "yy", scale);
        if (c.sums & XY) expect_close(one.xy.data(), expected.xy, tol, "xy", scale);

        for (const unsigned workers : {2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            const Sizes many = run_sums(c, x, yp, window, workers);
            expect_same_bits(many.xx, one.xx, "xx");
            expect_same_bits(many.yy, one.yy, "yy");
            expect_same_bits(many.xy, one.xy, "xy");
        }
    }
}

// A poll that says stop on its third call ends the run early: run returns false, and
// the poll is not asked again. One repeated sample and a rectangular window make each
// segment add exactly nperseg² at bin 0, so a stopped run holds a whole number of
// segments, fewer than all. Unstopped, the run would take seconds; the poll comes every
// 50 ms.
TEST(SegmentSumsStop, PollReturningFalseStopsTheRun) {
    constexpr std::uint64_t nperseg = 1024, segments = 2000000;
    SegmentSumsSetup setup;
    setup.geometry.nperseg = setup.geometry.nfft = nperseg;
    setup.geometry.hop = 1;
    setup.channels = 1;
    setup.segments = segments;
    const std::vector<double> window(nperseg, 1.0);
    const double sample = 1.0;
    const std::ptrdiff_t offset = 0;
    const StridedSignal<double> x = repeated_sample(&sample, &offset, segments + nperseg);

    std::vector<double> xx(setup.geometry.bins(), 0.0);
    int polls = 0;
    SegmentSums<double> sums(setup, window.data());
    const bool finished =
        sums.run(x, nullptr, {xx.data(), nullptr, nullptr}, 2, [&] { return ++polls < 3; });
    EXPECT_FALSE(finished);
    EXPECT_EQ(polls, 3);
    const double done = xx[0] / (static_cast<double>(nperseg) * nperseg);
    EXPECT_EQ(done, std::floor(done)) << "a segment was summed in part";
    EXPECT_LT(done, static_cast<double>(segments));
}

// Each engine allocation in turn fails: run throws std::bad_alloc (from whichever
// worker met it) once all workers are done, leaves the pool usable, and nothing writes
// to the abandoned outputs afterwards. Summed stretches first allocate their partial
// sums; rows per segment are written in place while the work runs.
TYPED_TEST(SegmentSumsTest, AllocationFailureIsRethrownAfterAllWorkers) {
    using T = TypeParam;
    const Case fault_cases[] = {
        {"sums, split", Layout::rows, 2, 1312, 64, 32, 64, 40, none, false, sum, false, XX},
        {"rows per segment", Layout::gapped, 1, 1000, 24, 24, 24, 41, none, false, rows_of, false, XX},
    };
    for (const Case& c : fault_cases) {
        SCOPED_TRACE(c.what);
        const Signal<T> x(c.layout, c.channels, c.length, 1, 1);
        const auto window = random_window<T>(c.nperseg, 3);
        auto& faults = pelmora::detail::fault_injection;
        constexpr unsigned workers = 3;

        faults.arm(-1, -1);
        const Sizes clean = run_sums<T>(c, x, nullptr, window, workers);
        const long total = faults.allocations;
        ASSERT_GE(total, 8);  // buffers of two workers at least

        for (long k = 0; k <= total; ++k) {
            SCOPED_TRACE(testing::Message() << "allocation " << k << " of " << total << " fails");
            faults.arm(-1, k);
            const SegmentSumsSetup setup = c.setup();
            Sizes out = outputs_for(setup, c.sums);
            SegmentSums<T> sums(setup, window.data());
            const StridedSignal<T> xv = x.view();
            if (k == total) {
                EXPECT_TRUE(sums.run(xv, nullptr, pointers(out), workers, [] { return true; }));
                expect_same_bits(out.xx, clean.xx, "xx");
                continue;
            }
            EXPECT_THROW(sums.run(xv, nullptr, pointers(out), workers, [] { return true; }),
                         std::bad_alloc);
            const Sizes abandoned = out;
            faults.arm(-1, -1);
            expect_same_bits(run_sums<T>(c, x, nullptr, window, workers).xx, clean.xx,
                             "xx after failure");
            expect_same_bits(out.xx, abandoned.xx, "abandoned xx");
        }
        faults.arm(-1, -1);
    }
}

}  // namespace
