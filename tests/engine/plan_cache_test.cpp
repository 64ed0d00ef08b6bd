// The process's plan cache: one plan per transform, bounded in count and in bytes, and a
// plan evicted while a call holds it stays usable until the call lets go. The pool: a
// call that asks for more helpers than the CPUs gives the extra ones back.
#include <gtest/gtest.h>

#include "plan_cache.hpp"
#include "thread_pool.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using pelmora::PlanCache;
using pelmora::ThreadPool;

// Past the measured lengths: estimated plans are made at once.
constexpr std::uint64_t long_length = PlanCache<double>::measured_limit + 1;

TEST(PlanCache, OneTransformOnePlan) {
    const auto a = PlanCache<double>::get(false, long_length);
    const auto b = PlanCache<double>::get(false, long_length);
    const auto complex = PlanCache<double>::get(true, long_length);
    const auto in_place = PlanCache<double>::get(false, long_length, true);
    const auto inverse =
        PlanCache<double>::get(false, long_length, false, pelmora::Direction::inverse);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, complex);
    EXPECT_NE(a, in_place);
    EXPECT_NE(a, inverse);
    EXPECT_EQ(inverse->direction, pelmora::Direction::inverse);
    EXPECT_TRUE(in_place->in_place);
    EXPECT_FALSE(a->in_place);
}

TEST(PlanCache, KeepsAtMostMaxPlans) {
    for (std::uint64_t k = 0; k < PlanCache<float>::max_plans + 20; ++k)
        PlanCache<float>::get(false, long_length + k);
    EXPECT_LE(PlanCache<float>::size(), PlanCache<float>::max_plans);
}

TEST(PlanCache, KeepsAboutMaxBytesOfTables) {
    // Lengths near 2^20 with a large prime factor: tens of megabytes of tables each.
    for (std::uint64_t k = 0; k < 24; ++k) PlanCache<double>::get(true, (1u << 20) + 2 * k + 1);
    EXPECT_LE(PlanCache<double>::held_bytes(), PlanCache<double>::max_bytes);
    EXPECT_GE(PlanCache<double>::size(), 1u);
}

TEST(PlanCache, AnEvictedPlanLivesWhileHeld) {
    const std::uint64_t n = long_length + 1000;
    const auto held = PlanCache<double>::get(false, n);
    for (std::uint64_t k = 0; k < PlanCache<double>::max_plans + 5; ++k)
        PlanCache<double>::get(false, n + 1 + k);
    // Still transforms: an impulse has a flat spectrum.
    std::unique_ptr<double, void (*)(void*)> in(
        static_cast<double*>(fftw_malloc(sizeof(double) * (n + 2))), fftw_free);
    std::unique_ptr<double, void (*)(void*)> out(
        static_cast<double*>(fftw_malloc(sizeof(double) * (n + 2))), fftw_free);
    std::fill_n(in.get(), n, 0.0);
    in.get()[0] = 1.0;
    pelmora::detail::Fftw<double>::execute_r2c(held->get(), in.get(), out.get());
    for (std::uint64_t k = 0; k < n / 2 + 1; ++k) {
        EXPECT_EQ(out.get()[2 * k], 1.0);
        EXPECT_EQ(out.get()[2 * k + 1], 0.0);
    }
}

TEST(ThreadPool, HelpersBeyondTheCpusAreGivenBack) {
    const unsigned kept = ThreadPool::kept_threads();
    std::vector<int> ran(kept + 8, 0);
    ThreadPool::shared().run(kept + 8, [&](unsigned w) { ran[w] = 1; }, [] {});
    EXPECT_LE(ThreadPool::shared().helper_threads(), kept);
    // The pool still works after giving threads back.
    std::fill(ran.begin(), ran.end(), 0);
    ThreadPool::shared().run(2, [&](unsigned w) { ran[w] = 1; }, [] {});
    EXPECT_EQ(ran[0] + ran[1], 2);
}

}  // namespace
