// Medians over segments as numpy.median defines them: the middle value, or the mean of
// the two middle ones; NaN when any value is NaN. Reference: a sorted copy.
#include "engine_test_support.hpp"

#include "segment_median.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace {

using pelmora::segment_median;
using pelmora::detail::median_of;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const std::function<bool()> go_on = [] { return true; };

double reference_median(std::vector<double> v) {
    for (double e : v)
        if (std::isnan(e)) return nan;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double engine_median(const std::vector<double>& v) {
    std::vector<std::uint64_t> keys(v.size()), scratch(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) keys[i] = pelmora::detail::order_key(v[i]);
    return median_of(keys.data(), keys.size(), scratch.data());
}

// Equal values, or both NaN (zeros of either sign are equal, as for numpy).
void expect_same_median(double got, double expected) {
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << "got " << got << ", expected NaN";
    else
        EXPECT_EQ(got, expected);
}

TEST(MedianOf, SmallSetsWithInfinitiesZerosAndNaN) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    // NaNs of either sign, from the payloads nearest the infinities' bit patterns to the
    // farthest.
    const auto bits = [](std::uint64_t u) {
        double v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    };
    const double nan_above_inf = bits(0x7FF0000000000001u), nan_below_inf = bits(0xFFF0000000000001u);
    const double nan_top = bits(0x7FFFFFFFFFFFFFFFu), nan_bottom = bits(0xFFFFFFFFFFFFFFFFu);
    const std::vector<std::vector<double>> sets = {
        {3.0},          {-2.0, 5.0},        {5.0, -2.0, 1.0},      {-inf, inf},
        {1.0, inf},     {inf, inf},         {-inf, -inf, 5.0},     {-inf, 1.0, 2.0, inf},
        {-0.0, 0.0},    {0.0, -0.0, -0.0},  {tiny, 3 * tiny},      {-1e308, -1e308, 1e-308},
        {nan},          {1.0, 2.0, nan},    {nan, -inf, inf, 0.0}, {-inf, -nan, 1.0},
        {nan_above_inf, inf}, {nan_below_inf, -inf}, {nan_top, 0.0, 1.0}, {nan_bottom, 0.0, 1.0},
    };
    for (const auto& v : sets) {
        SCOPED_TRACE(testing::PrintToString(v));
        expect_same_median(engine_median(v), reference_median(v));
    }
}

// Orders and value sets that a sampled bracket of the middle, or a selection by bit
// patterns, can get wrong; counts on both sides of the size from which the bracket is
// sampled (4 × 1024).
struct Generator {
    const char* what;
    std::function<double(std::uint64_t i, std::uint64_t n, std::mt19937_64& gen)> value;
};

const Generator generators[] = {
    {"uniform", [](std::uint64_t, std::uint64_t, std::mt19937_64& g) {
         return std::uniform_real_distribution<double>(-1e3, 1e3)(g);
     }},
    {"five values", [](std::uint64_t, std::uint64_t, std::mt19937_64& g) {
         return static_cast<double>(std::uniform_int_distribution<int>(-2, 2)(g));
     }},
    {"all equal", [](std::uint64_t, std::uint64_t, std::mt19937_64&) { return -4.25; }},
    {"ascending", [](std::uint64_t i, std::uint64_t, std::mt19937_64&) { return static_cast<double>(i) - 7.0; }},
    {"descending", [](std::uint64_t i, std::uint64_t n, std::mt19937_64&) {
         return -static_cast<double>(n - i);
     }},
    {"period 17", [](std::uint64_t i, std::uint64_t, std::mt19937_64&) {
         return static_cast<double>(i % 17) - 8.0;
     }},
    {"organ pipe", [](std::uint64_t i, std::uint64_t n, std::mt19937_64&) {
         return static_cast<double>(std::min(i, n - i));
     }},
    // Every value at the sampling stride far below the rest: the sample sees none of
    // the middle.
    {"decoys at the sample points", [](std::uint64_t i, std::uint64_t n, std::mt19937_64& g) {
         const std::uint64_t step = std::max<std::uint64_t>(n / 1024, 1);
         return i % step == 0 ? -1e300 : std::uniform_real_distribution<double>(0, 1)(g);
     }},
    // Periodic with the sampling stride: every sampled value is the same.
    {"period of the sample", [](std::uint64_t i, std::uint64_t n, std::mt19937_64&) {
         return static_cast<double>(i % std::max<std::uint64_t>(n / 1024, 1));
     }},
    {"both signs, every magnitude", [](std::uint64_t, std::uint64_t, std::mt19937_64& g) {
         const double e = std::uniform_real_distribution<double>(-320, 308)(g);
         return (g() & 1 ? -1.0 : 1.0) * std::pow(10.0, e);
     }},
    {"infinities", [](std::uint64_t, std::uint64_t, std::mt19937_64& g) {
         const auto r = g() % 10;
         return r == 0 ? inf : r == 1 ? -inf : std::uniform_real_distribution<double>(-1, 1)(g);
     }},
    {"negative", [](std::uint64_t, std::uint64_t, std::mt19937_64& g) {
         return -std::uniform_real_distribution<double>(1e-5, 1e5)(g);
     }},
};

TEST(MedianOf, MatchesSortedReferenceForOrdersAndCounts) {
    for (const Generator& gen : generators)
        for (const std::uint64_t n : {1u, 2u, 3u, 4u, 5u, 32u, 33u, 34u, 100u, 4095u, 4096u, 4097u,
                                      4098u, 6000u, 20001u, 65536u}) {
            SCOPED_TRACE(testing::Message() << gen.what << ", " << n << " values");
            std::mt19937_64 g(n);
            std::vector<double> v(n);
            for (std::uint64_t i = 0; i < n; ++i) v[i] = gen.value(i, n, g);
            expect_same_median(engine_median(v), reference_median(v));
            if (n < 3) continue;
            v[n / 3] = nan;  // one NaN anywhere spoils the median
            expect_same_median(engine_median(v), nan);
        }
}

// channels × segments × columns, with duplicates and a NaN column.
std::vector<double> segment_values(std::uint64_t channels, std::uint64_t segments,
                                   std::uint64_t columns) {
    std::mt19937_64 g(channels * 1000 + segments + columns);
    std::vector<double> v(channels * segments * columns);
    for (auto& e : v) e = static_cast<double>(std::uniform_int_distribution<int>(-50, 50)(g)) / 8;
    if (columns > 2 && segments > 0) v[columns * (segments / 2) + 2] = nan;
    return v;
}

TEST(SegmentMedian, EachChannelAndColumnOverItsSegments) {
    struct Shape {
        std::uint64_t channels, segments, columns;
    };
    for (const Shape s : {Shape{1, 1, 1}, Shape{2, 2, 1}, Shape{2, 7, 130}, Shape{3, 16, 64},
                          Shape{1, 17, 65}, Shape{4, 33, 200}, Shape{1, 5000, 3}}) {
        const auto values = segment_values(s.channels, s.segments, s.columns);
        std::vector<double> expected(s.channels * s.columns);
        for (std::uint64_t c = 0; c < s.channels; ++c)
            for (std::uint64_t k = 0; k < s.columns; ++k) {
                std::vector<double> column(s.segments);
                for (std::uint64_t j = 0; j < s.segments; ++j)
                    column[j] = values[(c * s.segments + j) * s.columns + k];
                expected[c * s.columns + k] = reference_median(column);
            }
        for (const unsigned workers : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << s.channels << " channels, " << s.segments
                                            << " segments, " << s.columns << " columns, "
                                            << workers << " workers");
            std::vector<double> out(expected.size(), -999.0);
            segment_median(values.data(), s.channels, s.segments, s.columns, out.data(), workers,
                           go_on);
            for (std::size_t i = 0; i < out.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "output " << i);
                expect_same_median(out[i], expected[i]);
            }
        }
    }
}

// The k-th worker's scratch fails: std::bad_alloc reaches the caller, and the pool
// serves the next call in full.
TEST(SegmentMedian, AllocationFailureReachesTheCaller) {
    const std::uint64_t channels = 4, segments = 9, columns = 70;
    const auto values = segment_values(channels, segments, columns);
    std::vector<double> clean(channels * columns);
    segment_median(values.data(), channels, segments, columns, clean.data(), 1, go_on);
    auto& faults = pelmora::detail::fault_injection;
    for (long k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << " fails");
        faults.arm(-1, k);
        std::vector<double> out(clean.size());
        EXPECT_THROW(segment_median(values.data(), channels, segments, columns, out.data(), 3,
                                    go_on),
                     std::bad_alloc);
        faults.arm(-1, -1);
        segment_median(values.data(), channels, segments, columns, out.data(), 3, go_on);
        pelmora_test::expect_same_bits(out, clean, "after failure");
    }
}

// A poll that says stop ends the work early, between columns: a column's selection
// over a million segments takes milliseconds, the whole work far longer than the poll
// interval.
TEST(SegmentMedian, PollReturningFalseStopsTheWork) {
    const std::uint64_t segments = 1000000, columns = 32;
    std::vector<double> values(segments * columns);
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (double& v : values) v = uniform(gen);
    for (const unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        std::vector<double> out(columns, -1.0);
        int polls = 0;
        EXPECT_FALSE(segment_median(values.data(), 1, segments, columns, out.data(), workers,
                                    [&] { return ++polls > 1; }));
        EXPECT_EQ(polls, 1);
        EXPECT_GT(std::count(out.begin(), out.end(), -1.0), 0) << "every column was computed";
    }
}

}  // namespace
