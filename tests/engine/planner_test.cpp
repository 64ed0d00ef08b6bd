// How transforms are planned: a measured plan is kept as wisdom, so planning the same
// length again (after the cache let it go, or in another process reading the file)
// gives the same transform bit for bit; a file FFTW refuses is found out.
#include <gtest/gtest.h>

#include "plan_cache.hpp"
#include "planner.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pelmora::KeptWisdom;
using pelmora::PlanCache;
using pelmora::PlanMode;

// The engine tests plan by estimate (as fast under valgrind as in a plain build); the
// tests below choose their mode themselves.
class EstimatedPlans : public ::testing::Environment {
    void SetUp() override { pelmora::set_plan_mode(PlanMode::estimate); }
};
const auto* const estimated = ::testing::AddGlobalTestEnvironment(new EstimatedPlans);

class Planner : public ::testing::Test {
protected:
    void SetUp() override {
        directory = "/tmp/pelmora-planner-test-" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("mkdir -p " + directory).c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
        KeptWisdom<double>::instance().keep_in("");
        KeptWisdom<double>::instance().forget();
        PlanCache<double>::clear();
        pelmora::set_plan_mode(PlanMode::estimate);
    }

    // The spectrum of a fixed signal of n points through the cache's plan.
    static std::vector<double> spectrum(std::uint64_t n) {
        const auto plan = PlanCache<double>::get(false, n);
        double* in = static_cast<double*>(fftw_malloc(sizeof(double) * (2 * n + 2)));
        double* out = static_cast<double*>(fftw_malloc(sizeof(double) * (2 * n + 2)));
        for (std::uint64_t j = 0; j < n; ++j) in[j] = std::sin(0.37 * j) + 1e-3 * (j % 7);
        pelmora::detail::Fftw<double>::execute_r2c(plan->get(), in, out);
        std::vector<double> result(out, out + 2 * (n / 2 + 1));
        fftw_free(in);
        fftw_free(out);
        return result;
    }

    std::string directory;
};

TEST_F(Planner, AMeasuredLengthPlannedAgainGivesTheSameBits) {
    pelmora::set_plan_mode(PlanMode::process);
    const auto first = spectrum(60);
    PlanCache<double>::clear();  // as an eviction would
    EXPECT_EQ(std::memcmp(first.data(), spectrum(60).data(), first.size() * sizeof(double)), 0);
}

TEST_F(Planner, TheMachineModeWritesAFileFftwTakes) {
    pelmora::set_plan_mode(PlanMode::machine);
    auto& kept = KeptWisdom<double>::instance();
    kept.keep_in(directory);
    const auto first = spectrum(48);
    std::ifstream file(kept.path());
    ASSERT_TRUE(file.good()) << kept.path();
    EXPECT_TRUE(kept.file_is_usable());
    // What another process starts from: nothing in memory, the file on disk.
    kept.forget();
    PlanCache<double>::clear();
    EXPECT_EQ(std::memcmp(first.data(), spectrum(48).data(), first.size() * sizeof(double)), 0);

    std::ofstream(kept.path()) << "(fftw-3 not wisdom at all";
    EXPECT_FALSE(kept.file_is_usable());
}

}  // namespace
