// The branch-free sine and cosine of the Lomb-Scargle sums, against long double libm
// over every quadrant, at the quadrant boundaries and up to the largest phase it takes.
#include "engine_test_support.hpp"

#include "lomb_scargle.hpp"

#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(SincosReduced, AgreesWithLibmToAFewUlpsOfOne) {
    std::vector<double> phases = {0.0, -0.0, 1e-300, M_PI / 4, M_PI / 2, M_PI, -M_PI / 2,
                                  3 * M_PI / 2, 2 * M_PI, 1e4, -1e4, 123456.789, 9.99e7,
                                  -pelmora::detail::reduced_limit};
    for (int k = -40; k <= 40; ++k)  // each side of the multiples of π/4
        for (double nudge : {-1e-12, 0.0, 1e-12}) phases.push_back(k * M_PI / 4 + nudge);
    std::mt19937_64 rng(7);
    for (double scale : {1.0, 1e3, 1e6, 1e8}) {
        std::uniform_real_distribution<double> uniform(-scale, scale);
        for (int i = 0; i < 20000; ++i) phases.push_back(uniform(rng));
    }
    for (double x : phases) {
        double c = 0, s = 0;
        pelmora::detail::sincos_reduced(x, c, s);
        const long double lx = x;
        EXPECT_NEAR(c, static_cast<double>(std::cos(lx)), 4e-16) << "cos of " << x;
        EXPECT_NEAR(s, static_cast<double>(std::sin(lx)), 4e-16) << "sin of " << x;
    }
}

}  // namespace
