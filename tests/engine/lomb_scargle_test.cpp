// The branch-free sine and cosine of the Lomb-Scargle sums, against long double libm
// over every quadrant, at the quadrant boundaries and up to the largest phase it takes;
// the periodogram on several workers against one worker.
#include "engine_test_support.hpp"

#include "lomb_scargle.hpp"

#include <cmath>
#include <cstdint>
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

// Each run of frequencies is one work item, summed and finished by the worker that takes
// it: any number of workers gives one worker's bits, by every way of forming the sums.
struct LombCase {
    const char* what;
    bool even_grid;
    bool given;          // the sums handed in, only finished
    double time_scale;   // 1e7: phases beyond reduced_limit, summed with libm
    pelmora::LombNormalization normalization;
    bool floating_mean;
};

const LombCase lomb_cases[] = {
    {"direct sums", false, false, 1.0, pelmora::LombNormalization::power, false},
    {"even grid", true, false, 1.0, pelmora::LombNormalization::normalize, true},
    {"large phases", false, false, 1e7, pelmora::LombNormalization::power, true},
    {"given sums, amplitude", false, true, 1.0, pelmora::LombNormalization::amplitude, false},
};

std::vector<double> lomb_periodogram(const LombCase& c, const std::vector<double>& t,
                                     const std::vector<double>& y, const std::vector<double>& w,
                                     const std::vector<double>& freqs, double step,
                                     const std::vector<double>& given, unsigned workers) {
    pelmora::LombSetup setup;
    setup.t = t.data();
    setup.y = y.data();
    setup.w = w.data();
    setup.samples = t.size();
    setup.freqs = freqs.data();
    setup.count = freqs.size();
    setup.even_grid = c.even_grid;
    setup.step = step;
    setup.floating_mean = c.floating_mean;
    setup.normalization = c.normalization;
    const std::uint64_t width = c.normalization == pelmora::LombNormalization::amplitude ? 2 : 1;
    std::vector<double> out(width * freqs.size(), -7.0);  // no periodogram gives -7
    const pelmora::LombScargle periodogram(setup);
    EXPECT_TRUE(periodogram.compute(out.data(), workers, [] { return true; },
                                    c.given ? given.data() : nullptr));
    return out;
}

TEST(LombScargleThreads, AnyWorkerCountGivesOneWorkersBits) {
    constexpr std::size_t samples = 300, count = 5 * pelmora::LombScargle::run + 17;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (const LombCase& c : lomb_cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> t(samples), y(samples), w(samples, 1.0 / samples);
        for (std::size_t j = 0; j < samples; ++j) {
            t[j] = c.time_scale * (static_cast<double>(j) + 0.8 * uniform(rng));
            y[j] = std::sin(0.7 * t[j] / c.time_scale) + uniform(rng);
        }
        const double step = 0.013;
        std::vector<double> freqs(count), given(6 * count);
        for (std::size_t k = 0; k < count; ++k)
            freqs[k] = c.even_grid ? 0.02 + static_cast<double>(k) * step
                                   : 0.02 + 4.0 * uniform(rng);
        for (double& g : given) g = uniform(rng);
        const std::vector<double> one = lomb_periodogram(c, t, y, w, freqs, step, given, 1);
        for (double v : one) ASSERT_NE(v, -7.0) << "a frequency was left out";
        for (const unsigned workers : {2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            pelmora_test::expect_same_bits(
                lomb_periodogram(c, t, y, w, freqs, step, given, workers), one, "periodogram");
        }
    }
}

}  // namespace
