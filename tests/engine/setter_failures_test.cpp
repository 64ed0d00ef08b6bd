// Setters that fail part-way, on both engines: a failed set_window changes nothing, a
// failed configure leaves the engine released, and in the threaded engine the workers
// always agree with the engine about the window.
#include "engine_test_support.hpp"

#include <functional>

namespace {

using namespace pelmora_test;
using pelmora::Densor;
using pelmora::DensorFFTW;
using pelmora::ThreadedDensor;

constexpr std::int32_t Nthreads = 3;

void fail_allocation(long k) { pelmora::detail::fault_injection.arm(-1, k); }
void disarm_faults() { pelmora::detail::fault_injection.arm(-1, -1); }

// Both engines, with the number of allocations a configure of each makes.
template <typename T>
struct EngineKind {
    const char* name;
    std::function<std::unique_ptr<Densor<T>>()> make;
    long configure_allocations;
};

template <typename T>
std::vector<EngineKind<T>> engine_kinds() {
    return {{"DensorFFTW", [] { return std::make_unique<DensorFFTW<T>>(); }, 2},
            {"ThreadedDensor", [] { return std::make_unique<ThreadedDensor<T>>(Nthreads); },
             2 * Nthreads}};
}

// The single-threaded engine itself, or every worker of the threaded one.
template <typename T>
std::vector<const Densor<T>*> fftw_engines_of(const Densor<T>& e) {
    std::vector<const Densor<T>*> engines;
    if (const auto* threaded = dynamic_cast<const ThreadedDensor<T>*>(&e)) {
        for (const auto& worker : workers_of<T>(*threaded)) engines.push_back(worker.get());
    } else {
        engines.push_back(&e);
    }
    return engines;
}

// Every worker of a threaded engine borrows exactly the engine's window.
template <typename T>
void expect_workers_share_the_window(const Densor<T>& e) {
    const auto* threaded = dynamic_cast<const ThreadedDensor<T>*>(&e);
    if (threaded == nullptr) return;
    for (const auto& worker : workers_of<T>(*threaded)) {
        EXPECT_EQ(window_of<T>(*worker), window_of<T>(e));
        EXPECT_FALSE(owns_window_of<T>(*worker));
    }
}

template <typename T>
void expect_released(Densor<T>& e) {
    EXPECT_EQ(e.Navg(), 0u);
    EXPECT_EQ(window_of<T>(e), nullptr);
    EXPECT_FALSE(owns_window_of<T>(e));
    for (const Densor<T>* f : fftw_engines_of(e)) {
        EXPECT_EQ(window_of<T>(*f), nullptr);
        const FftwState s = fftw_state_of<T>(*f);
        EXPECT_FALSE(s.plan || s.plan_cross || s.seg_buf || s.spec_buf || s.spec_buf_cross);
    }
    expect_calls_do_nothing<T>(e, 200);
}

template <typename T>
class SetterFailures : public ::testing::Test {};
TYPED_TEST_SUITE(SetterFailures, ElementTypes, ElementTypeNames);

// Whatever window the engine had (owned, borrowed or none), a set_window whose
// allocation fails keeps it: the same buffer, in the engine and in every worker, and
// the same results bit for bit.
TYPED_TEST(SetterFailures, FailedSetWindowKeepsTheOldWindow) {
    using T = TypeParam;
    const auto x = random_values<T>(300, 61);
    const auto y = random_values<T>(300, 62);
    const auto owned = random_window<T>(32, 63);
    const auto replacement = random_window<T>(32, 64);
    std::vector<T> borrowed = random_window<T>(32, 65);
    enum class Before { Owned, Borrowed, None };
    for (const auto& kind : engine_kinds<T>()) {
        for (const Before before : {Before::Owned, Before::Borrowed, Before::None}) {
            SCOPED_TRACE(testing::Message() << kind.name << ", window before: "
                                            << static_cast<int>(before));
            auto e = kind.make();
            e->configure(32, 16, 4.0);
            if (before == Before::Owned) e->set_window(owned.data());
            if (before == Before::Borrowed) e->borrow_window(borrowed.data());
            const T* window = window_of<T>(*e);
            const bool owns = owns_window_of<T>(*e);
            const auto psd = run_psd(*e, x);
            const auto cross = run_cross(*e, x, y);

            fail_allocation(0);
            EXPECT_THROW(e->set_window(replacement.data()), std::bad_alloc);
            disarm_faults();
            EXPECT_EQ(window_of<T>(*e), window);
            EXPECT_EQ(owns_window_of<T>(*e), owns);
            expect_workers_share_the_window(*e);
            expect_same_bits(run_psd(*e, x), psd, "psd");
            expect_same_bits(run_cross(*e, x, y), cross);
        }
    }
}

// A configure that fails at any of its allocations, on a fresh engine or on one that
// was computing with a window and second plans: released, Navg 0, no window anywhere,
// calls do nothing; the next configure gives the results of a fresh engine.
TYPED_TEST(SetterFailures, FailedConfigureLeavesTheEngineReleased) {
    using T = TypeParam;
    const auto x = random_values<T>(400, 66);
    const auto y = random_values<T>(400, 67);
    const auto w = random_window<T>(32, 68);
    for (const auto& kind : engine_kinds<T>()) {
        const auto fresh = kind.make();
        fresh->configure(50, 10, 2.0);
        const auto fresh_psd = run_psd(*fresh, x);
        const auto fresh_cross = run_cross(*fresh, x, y);
        for (const bool was_computing : {false, true}) {
            for (long k = 0; k < kind.configure_allocations; ++k) {
                SCOPED_TRACE(testing::Message() << kind.name
                                                << (was_computing ? ", reconfigured" : ", new")
                                                << ", allocation " << k << " fails");
                auto e = kind.make();
                if (was_computing) {
                    e->configure(32, 16, 1.0);
                    e->set_window(w.data());
                    run_cross(*e, x, y);
                    ASSERT_NE(e->Navg(), 0u);
                }
                fail_allocation(k);
                EXPECT_THROW(e->configure(50, 10, 2.0), std::bad_alloc);
                disarm_faults();
                EXPECT_EQ(e->Nft(), 50u);
                expect_released(*e);

                e->configure(50, 10, 2.0);
                expect_same_bits(run_psd(*e, x), fresh_psd, "psd after a new configure");
                expect_same_bits(run_cross(*e, x, y), fresh_cross);
            }
        }
    }
}

// A second configure that succeeds drops the window everywhere at once: the threaded
// engine keeps no copy sized for the old Nft beside workers that have none.
TYPED_TEST(SetterFailures, SecondConfigureDropsTheWindowEverywhere) {
    using T = TypeParam;
    const auto w = random_window<T>(32, 69);
    for (const auto& kind : engine_kinds<T>()) {
        SCOPED_TRACE(kind.name);
        auto e = kind.make();
        e->configure(32, 16, 1.0);
        e->set_window(w.data());
        e->configure(64, 16, 1.0);
        EXPECT_EQ(window_of<T>(*e), nullptr);
        EXPECT_FALSE(owns_window_of<T>(*e));
        expect_workers_share_the_window(*e);
    }
}

}  // namespace
