// The DPSS tapers: each solves the full M-point tridiagonal eigenproblem (the two half
// problems stand for it), they are orthonormal, ordered by eigenvalue with alternating
// parity, their concentrations are the direct sum over lags, and the bits do not depend
// on the worker count.
#include <gtest/gtest.h>

#include "dpss.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Whether long double arithmetic carries more bits than double when the tests run:
// valgrind computes it as double. The inverse iteration solves in long double, which
// keeps the tapers orthogonal to about 1e-15; in double, to about 1e-10.
bool extended_long_double() {
    volatile long double one = 1.0L;
    volatile long double tiny = std::numeric_limits<double>::epsilon() / 4;
    return one + tiny != one;
}

struct Case {
    std::uint64_t points, tapers;
    double nw;
};

class DpssTest : public ::testing::TestWithParam<Case> {
protected:
    // The K tapers (all M samples) and concentrations, on `workers` threads.
    static void compute(const Case& c, unsigned workers, std::vector<double>* tapers,
                        std::vector<double>* ratios) {
        pelmora::DpssSetup setup;
        setup.points = c.points;
        setup.kept = c.points;
        setup.tapers = c.tapers;
        setup.nw = c.nw;
        pelmora::Dpss engine(setup);
        tapers->assign(c.tapers * c.points, 0.0);
        ratios->assign(c.tapers, 0.0);
        const std::function<bool()> poll = [] { return true; };
        ASSERT_TRUE(engine.compute(tapers->data(), ratios->data(), workers, poll));
    }
};

TEST_P(DpssTest, TapersSolveTheEigenproblemAndAreOrthonormal) {
    const Case c = GetParam();
    std::vector<double> tapers, ratios;
    compute(c, 2, &tapers, &ratios);
    const std::uint64_t m = c.points;
    const double w = c.nw / static_cast<double>(m), cosine = std::cos(2 * M_PI * w);
    auto diag = [&](std::uint64_t n) {
        const double half = (static_cast<double>(m) - 1 - 2 * static_cast<double>(n)) / 2;
        return half * half * cosine;
    };
    auto off = [&](std::uint64_t n) {  // couples n − 1 and n
        return static_cast<double>(n) * static_cast<double>(m - n) / 2;
    };
    const double norm = static_cast<double>(m) * static_cast<double>(m) / 2;
    const double orthogonality = extended_long_double() ? 1e-13 : 1e-9;
    double previous = INFINITY;
    for (std::uint64_t k = 0; k < c.tapers; ++k) {
        const double* v = &tapers[k * m];
        std::vector<double> product(m);
        for (std::uint64_t n = 0; n < m; ++n)
            product[n] = diag(n) * v[n] + (n > 0 ? off(n) * v[n - 1] : 0.0) +
                         (n + 1 < m ? off(n + 1) * v[n + 1] : 0.0);
        double eigenvalue = 0;
        for (std::uint64_t n = 0; n < m; ++n) eigenvalue += product[n] * v[n];
        for (std::uint64_t n = 0; n < m; ++n)
            ASSERT_NEAR(product[n], eigenvalue * v[n], 1e-13 * norm) << "taper " << k << " sample " << n;
        EXPECT_LT(eigenvalue, previous) << "taper " << k;
        previous = eigenvalue;
        const double parity = k % 2 == 0 ? 1.0 : -1.0;
        for (std::uint64_t n = 0; n < m; ++n) ASSERT_EQ(v[m - 1 - n], parity * v[n]);
        for (std::uint64_t j = 0; j <= k; ++j) {
            double dot = 0;
            for (std::uint64_t n = 0; n < m; ++n) dot += v[n] * tapers[j * m + n];
            EXPECT_NEAR(dot, j == k ? 1.0 : 0.0, orthogonality) << "tapers " << j << ", " << k;
        }
    }
}

TEST_P(DpssTest, ConcentrationIsTheSumOverLagsOfTheAutocorrelation) {
    const Case c = GetParam();
    if (c.points > 2000) GTEST_SKIP() << "the direct sum takes M² steps";
    std::vector<double> tapers, ratios;
    compute(c, 1, &tapers, &ratios);
    const std::uint64_t m = c.points;
    const double w = c.nw / static_cast<double>(m);
    for (std::uint64_t k = 0; k < c.tapers; ++k) {
        const double* v = &tapers[k * m];
        long double sum = 0;
        for (std::uint64_t lag = 0; lag < m; ++lag) {
            long double r = 0;
            for (std::uint64_t n = 0; n + lag < m; ++n) r += static_cast<long double>(v[n]) * v[n + lag];
            const double kernel = lag == 0 ? 2 * w
                                           : std::sin(2 * M_PI * w * static_cast<double>(lag)) /
                                                 (M_PI * static_cast<double>(lag));
            sum += (lag == 0 ? 1 : 2) * r * kernel;
        }
        EXPECT_NEAR(ratios[k], static_cast<double>(sum), 1e-13) << "taper " << k;
    }
}

TEST_P(DpssTest, TheWorkerCountDoesNotChangeTheBits) {
    const Case c = GetParam();
    std::vector<double> one, one_ratios, many, many_ratios;
    compute(c, 1, &one, &one_ratios);
    compute(c, 3, &many, &many_ratios);
    EXPECT_EQ(one, many);
    EXPECT_EQ(one_ratios, many_ratios);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DpssTest,
                         ::testing::Values(Case{2, 1, 0.4}, Case{3, 3, 1.0}, Case{10, 10, 2.0},
                                           Case{11, 6, 2.5}, Case{256, 8, 4.0},
                                           Case{513, 20, 7.5}, Case{4096, 12, 3.0},
                                           Case{20001, 30, 12.0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "M" + std::to_string(info.param.points) + "_K" +
                                    std::to_string(info.param.tapers);
                         });

}  // namespace
