// Threaded engine: division of the segments, agreement with the single-threaded engine,
// accumulation, the shared window, reconfiguration, release, misuse and failures.
#include "engine_test_support.hpp"

#include <system_error>

namespace {

using namespace pelmora_test;
using pelmora::DensorFFTW;
using pelmora::ThreadedDensor;

void disarm_faults() { pelmora::detail::fault_injection.arm(-1, -1); }

struct Share {
    std::uint64_t count, first;
};

void expect_shares(std::uint64_t Navg, std::int32_t Nthreads, const std::vector<Share>& expected) {
    SCOPED_TRACE(testing::Message() << Navg << " segments on " << Nthreads << " threads");
    const auto shares = pelmora::divide_segments(Navg, Nthreads);
    ASSERT_EQ(shares.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shares[i].count, expected[i].count) << "thread " << i;
        EXPECT_EQ(shares[i].first, expected[i].first) << "thread " << i;
    }
}

TEST(DivideSegments, ThreadZeroTakesTheRemainder) {
    expect_shares(10, 4, {{4, 0}, {2, 4}, {2, 6}, {2, 8}});
    expect_shares(5, 2, {{3, 0}, {2, 3}});
    expect_shares(3, 3, {{1, 0}, {1, 1}, {1, 2}});
    expect_shares(3, 4, {{3, 0}, {0, 3}, {0, 3}, {0, 3}});
    expect_shares(1, 1, {{1, 0}});
    expect_shares(7, 0, {});
}

TEST(DivideSegments, CountsBeyond32BitsDoNotWrap) {
    const std::uint64_t two31 = std::uint64_t{1} << 31;
    expect_shares(2 * two31 + 5, 2, {{two31 + 3, 0}, {two31 + 2, two31 + 3}});
    // 3·2^31 + 2 over 4 threads: q = 3·2^29, thread 0 also takes the remainder 2.
    const std::uint64_t q = 3 * (two31 / 4);
    expect_shares(3 * two31 + 2, 4, {{q + 2, 0}, {q, q + 2}, {q, 2 * q + 2}, {q, 3 * q + 2}});
}

template <typename T>
class ThreadedDensorTest : public ::testing::Test {
protected:
    void TearDown() override { disarm_faults(); }
};
TYPED_TEST_SUITE(ThreadedDensorTest, ElementTypes, ElementTypeNames);

TYPED_TEST(ThreadedDensorTest, ConstructionMakesOneWorkerPerThread) {
    using T = TypeParam;
    for (const std::int32_t n : {1, 3, 0, -2}) {
        ThreadedDensor<T> e(n);
        EXPECT_EQ(nthreads_of<T>(e), n);
        const auto& workers = workers_of<T>(e);
        EXPECT_EQ(workers.size(), static_cast<std::size_t>(n > 0 ? n : 0));
        for (const auto& w : workers) EXPECT_NE(dynamic_cast<DensorFFTW<T>*>(w.get()), nullptr);
        EXPECT_EQ(e.Navg(), 0u);
        EXPECT_EQ(e.rate(), 1.0);
    }
}

struct RunCase {
    std::int32_t Nthreads;
    std::uint64_t Nft, Nstep, len;
};

// Only thread 0 runs, with weight exactly 1: the outputs are those of one DensorFFTW.
TYPED_TEST(ThreadedDensorTest, OneActiveThreadMatchesSingleEngineBitForBit) {
    using T = TypeParam;
    for (const RunCase c : {RunCase{4, 32, 16, 64} /* 3 segments */, RunCase{3, 32, 8, 32} /* len == Nft */,
                            RunCase{1, 32, 12, 400} /* one thread, many segments */,
                            RunCase{5, 33, 10, 42} /* Nft + Nstep - 1 */}) {
        SCOPED_TRACE(testing::Message() << c.Nthreads << " threads, len " << c.len);
        const auto x = random_values<T>(c.len, 31);
        const auto y = random_values<T>(c.len, 32);
        const auto w = random_window<T>(c.Nft, 33);
        DensorFFTW<T> single;
        single.configure(c.Nft, c.Nstep, 1234.0);
        single.set_window(w.data());
        ThreadedDensor<T> e(c.Nthreads);
        e.configure(c.Nft, c.Nstep, 1234.0);
        e.set_window(w.data());

        expect_same_bits(run_psd(e, x), run_psd(single, x), "psd");
        EXPECT_EQ(e.Navg(), single.Navg());
        expect_same_bits(run_cross(e, x, y), run_cross(single, x, y));
        EXPECT_EQ(e.Navg(), single.Navg());
    }
}

// Several threads agree with one engine to rounding; Navg is the total and each
// worker processed its own share.
TYPED_TEST(ThreadedDensorTest, SeveralThreadsAgreeWithSingleEngine) {
    using T = TypeParam;
    struct Case {
        RunCase run;
        std::vector<std::uint64_t> counts;
    };
    const std::vector<Case> cases = {
        {{4, 32, 16, 9 * 16 + 32}, {4, 2, 2, 2}},  // 10 segments
        {{2, 20, 7, 4 * 7 + 20}, {3, 2}},          // 5 segments
        {{3, 17, 17, 3 * 17}, {1, 1, 1}},          // 3 segments, no overlap
        {{5, 16, 5, 22 * 5 + 16 + 4}, {7, 4, 4, 4, 4}},  // 23 segments and unused samples
    };
    for (const Case& c : cases) {
        const RunCase& r = c.run;
        SCOPED_TRACE(testing::Message() << r.Nthreads << " threads, len " << r.len);
        const auto x = random_values<T>(r.len, 34);
        const auto y = random_values<T>(r.len, 35);
        const auto w = random_window<T>(r.Nft, 36);
        const Welch ref = welch_reference(x, y, r.Nft, r.Nstep, 50.0, &w);
        ThreadedDensor<T> e(r.Nthreads);
        e.configure(r.Nft, r.Nstep, 50.0);
        e.set_window(w.data());
        const double tol = tolerance<T>(r.Nft);

        for (const bool cross : {false, true}) {
            SCOPED_TRACE(cross ? "cross" : "psd");
            if (cross) {
                const auto out = run_cross(e, x, y);
                expect_close(out.pxx.data(), ref.pxx, tol, "pxx");
                expect_close(out.pyy.data(), ref.pyy, tol, "pyy");
                expect_close(out.pxy.data(), ref.pxy, tol, "pxy", std::sqrt(max_abs(ref.pxx) * max_abs(ref.pyy)));
            } else {
                expect_close(run_psd(e, x).data(), ref.pxx, tol, "psd");
            }
            EXPECT_EQ(e.Navg(), ref.Navg);
            const auto& workers = workers_of<T>(e);
            for (std::size_t i = 0; i < c.counts.size(); ++i)
                EXPECT_EQ(workers[i]->Navg(), c.counts[i]) << "worker " << i;
        }
    }
}

TYPED_TEST(ThreadedDensorTest, ConstantSignalForEveryThreadCount) {
    using T = TypeParam;
    const double a = -0.75, rate = 4.0;
    const std::uint64_t Nft = 16;
    const std::vector<T> x(13 * 4 + Nft, static_cast<T>(a));  // 14 segments, hop 4
    std::vector<double> expected(Nft / 2 + 1, 0.0);
    expected[0] = static_cast<double>(Nft) * a * a / rate;
    std::vector<double> expected_xy(2 * expected.size(), 0.0);
    expected_xy[0] = expected[0];
    for (std::int32_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(testing::Message() << n << " threads");
        ThreadedDensor<T> e(n);
        e.configure(Nft, 4, rate);
        const double tol = tolerance<T>(Nft);
        expect_close(run_psd(e, x).data(), expected, tol, "psd");
        const auto c = run_cross(e, x, x);
        expect_close(c.pxx.data(), expected, tol, "pxx");
        expect_close(c.pyy.data(), expected, tol, "pyy");
        expect_close(c.pxy.data(), expected_xy, tol, "pxy");
        EXPECT_EQ(e.Navg(), 14u);
    }
}

// Every bin, bin 0 included, ends as old value + new estimate: the workers halve their
// own bin 0, and the old value is not halved.
TYPED_TEST(ThreadedDensorTest, AccumulatesWithoutHalvingOldBinZero) {
    using T = TypeParam;
    ThreadedDensor<T> e(3);
    e.configure(32, 16, 2.0);
    const auto w = random_window<T>(32, 37);
    e.set_window(w.data());
    const auto x = random_values<T>(200, 38);
    const auto y = random_values<T>(200, 39);
    const auto fresh = run_psd(e, x);
    const auto fresh_cross = run_cross(e, x, y);
    const std::uint64_t Nout = e.Nout();
    const double tol = tolerance<T>(32);
    const double base = max_abs(as_double(fresh));
    auto old_values = [&](std::size_t n, double scale) {
        std::vector<T> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<T>(scale * (1.0 + 0.25 * static_cast<double>(k % 4)));
        return v;
    };
    auto sum = [](const std::vector<T>& a, const std::vector<T>& b) {
        std::vector<double> r(a.size());
        for (std::size_t k = 0; k < a.size(); ++k) r[k] = static_cast<double>(a[k]) + static_cast<double>(b[k]);
        return r;
    };

    std::vector<T> out = old_values(Nout, base);
    const auto old = out;
    e.psd(x.data(), x.size(), out.data());
    expect_close(out.data(), sum(old, fresh), tol, "psd");

    CrossOut<T> c(old_values(Nout, base), old_values(Nout, -base), old_values(2 * Nout, 0.5 * base));
    const CrossOut<T> before = c;
    e.cross(x.data(), y.data(), x.size(), c.pxx.data(), c.pyy.data(), c.pxy.data());
    expect_close(c.pxx.data(), sum(before.pxx, fresh_cross.pxx), tol, "pxx");
    expect_close(c.pyy.data(), sum(before.pyy, fresh_cross.pyy), tol, "pyy");
    expect_close(c.pxy.data(), sum(before.pxy, fresh_cross.pxy), tol, "pxy");
}

// Below Nft no segment fits: Navg 0, outputs untouched, and neither a thread start nor
// a result buffer (either would throw while armed at 0). The second plans, which the
// first cross makes whatever the length, are made beforehand.
TYPED_TEST(ThreadedDensorTest, ShortSignalStartsNothing) {
    using T = TypeParam;
    ThreadedDensor<T> e(3);
    e.configure(32, 8, 1.0);
    e.prepare_cross();
    run_psd(e, random_values<T>(64, 40));
    ASSERT_EQ(e.Navg(), 5u);
    pelmora::detail::fault_injection.arm(0, 0);
    EXPECT_NO_THROW(expect_calls_do_nothing<T>(e, 31));
    disarm_faults();
}

// The engine owns one copy of the window; every worker borrows exactly that buffer.
TYPED_TEST(ThreadedDensorTest, SetWindowIsSharedByEveryWorker) {
    using T = TypeParam;
    const auto x = random_values<T>(300, 41);
    const auto y = random_values<T>(300, 42);
    auto w = random_window<T>(24, 43);
    ThreadedDensor<T> e(3);
    e.configure(24, 12, 1.0);
    e.set_window(w.data());
    EXPECT_TRUE(owns_window_of<T>(e));
    ASSERT_NE(window_of<T>(e), nullptr);
    EXPECT_NE(window_of<T>(e), w.data());
    for (const auto& worker : workers_of<T>(e)) {
        EXPECT_EQ(window_of<T>(*worker), window_of<T>(e));
        EXPECT_FALSE(owns_window_of<T>(*worker));
    }
    const auto psd = run_psd(e, x);
    const auto cr = run_cross(e, x, y);
    std::fill(w.begin(), w.end(), T(0));  // the engine works on its copy
    expect_same_bits(run_psd(e, x), psd, "psd after the source changed");

    // A second set_window replaces the buffer in every worker.
    const auto w2 = random_window<T>(24, 44);
    e.set_window(w2.data());
    for (const auto& worker : workers_of<T>(e)) EXPECT_EQ(window_of<T>(*worker), window_of<T>(e));

    e.set_window(nullptr);
    EXPECT_EQ(window_of<T>(e), nullptr);
    EXPECT_FALSE(owns_window_of<T>(e));
    for (const auto& worker : workers_of<T>(e)) EXPECT_EQ(window_of<T>(*worker), nullptr);
    ThreadedDensor<T> plain(3);
    plain.configure(24, 12, 1.0);
    expect_same_bits(run_psd(e, x), run_psd(plain, x), "psd without window");
    expect_same_bits(run_cross(e, x, y), run_cross(plain, x, y));
}

// borrow_window reaches every worker: the result is that of the same weights set
// with set_window, and follows the caller's buffer.
TYPED_TEST(ThreadedDensorTest, BorrowWindowReachesEveryWorker) {
    using T = TypeParam;
    const auto x = random_values<T>(300, 45);
    const auto y = random_values<T>(300, 46);
    const auto w1 = random_window<T>(24, 47);
    const auto w2 = random_window<T>(24, 48);
    ThreadedDensor<T> owned(3);
    owned.configure(24, 12, 1.0);

    std::vector<T> borrowed = w1;
    {
        ThreadedDensor<T> e(3);
        e.configure(24, 12, 1.0);
        e.set_window(w2.data());
        e.borrow_window(borrowed.data());
        EXPECT_EQ(window_of<T>(e), borrowed.data());
        EXPECT_FALSE(owns_window_of<T>(e));
        for (const auto& worker : workers_of<T>(e)) {
            EXPECT_EQ(window_of<T>(*worker), borrowed.data());
            EXPECT_FALSE(owns_window_of<T>(*worker));
        }
        owned.set_window(w1.data());
        expect_same_bits(run_psd(e, x), run_psd(owned, x), "psd with w1");
        expect_same_bits(run_cross(e, x, y), run_cross(owned, x, y));

        std::copy(w2.begin(), w2.end(), borrowed.begin());
        owned.set_window(w2.data());
        expect_same_bits(run_psd(e, x), run_psd(owned, x), "psd with w2");

        e.borrow_window(nullptr);
        for (const auto& worker : workers_of<T>(e)) EXPECT_EQ(window_of<T>(*worker), nullptr);
        e.borrow_window(borrowed.data());
    }  // destroyed while borrowing: the caller's buffer is not freed
    EXPECT_EQ(borrowed, w2);
}

// A second configure prepares every worker again: they forget the window (psd and
// cross run unweighted) and their second plans, which the next cross makes again.
TYPED_TEST(ThreadedDensorTest, SecondConfigureRunsUnweightedAndRemakesCrossPlans) {
    using T = TypeParam;
    const auto x = random_values<T>(400, 49);
    const auto y = random_values<T>(400, 50);
    const auto w = random_window<T>(32, 51);
    ThreadedDensor<T> e(4);
    e.configure(32, 16, 1.0);
    e.set_window(w.data());
    run_cross(e, x, y);

    for (const std::uint64_t Nft : {32u, 50u}) {
        SCOPED_TRACE(testing::Message() << "reconfigured to Nft " << Nft);
        e.configure(Nft, 10, 2.0);
        EXPECT_EQ(e.Nout(), Nft / 2 + 1);
        for (const auto& worker : workers_of<T>(e)) {
            EXPECT_EQ(window_of<T>(*worker), nullptr);
            EXPECT_FALSE(fftw_state_of<T>(*worker).plan_cross);
            EXPECT_EQ(worker->Nft(), Nft);
            EXPECT_EQ(worker->Nstep(), 10u);
            EXPECT_EQ(worker->rate(), 2.0);
        }
        ThreadedDensor<T> fresh(4);
        fresh.configure(Nft, 10, 2.0);
        expect_same_bits(run_psd(e, x), run_psd(fresh, x), "psd");
        expect_same_bits(run_cross(e, x, y), run_cross(fresh, x, y));
    }
}

// cross gives every worker its second plan before any thread starts, also the
// workers that get no segment.
TYPED_TEST(ThreadedDensorTest, CrossPreparesEveryWorker) {
    using T = TypeParam;
    ThreadedDensor<T> e(4);
    e.configure(16, 8, 1.0);
    for (const auto& worker : workers_of<T>(e)) EXPECT_FALSE(fftw_state_of<T>(*worker).plan_cross);
    const auto x = random_values<T>(16, 52);
    run_cross(e, x, x);  // one segment: only worker 0 runs
    for (const auto& worker : workers_of<T>(e)) EXPECT_TRUE(fftw_state_of<T>(*worker).plan_cross);
}

TYPED_TEST(ThreadedDensorTest, ReleaseThenDestroy) {
    using T = TypeParam;
    const auto x = random_values<T>(200, 53);
    const auto w = random_window<T>(16, 54);
    {
        ThreadedDensor<T> e(3);
        e.configure(16, 8, 5.0);
        e.set_window(w.data());
        run_cross(e, x, x);
        e.release();
        EXPECT_EQ(window_of<T>(e), nullptr);
        EXPECT_FALSE(owns_window_of<T>(e));
        for (const auto& worker : workers_of<T>(e)) {
            EXPECT_EQ(window_of<T>(*worker), nullptr);
            const FftwState s = fftw_state_of<T>(*worker);
            EXPECT_FALSE(s.plan || s.plan_cross || s.seg_buf || s.spec_buf || s.spec_buf_cross);
        }
        EXPECT_EQ(e.Nft(), 16u);
        EXPECT_EQ(e.Navg(), 24u);
        e.release();
    }
    {
        ThreadedDensor<T> e(3);  // destroyed holding a window its workers borrow
        e.configure(16, 8, 5.0);
        e.set_window(w.data());
        run_cross(e, x, x);
    }
}

TYPED_TEST(ThreadedDensorTest, UseOutsideContractDoesNothing) {
    using T = TypeParam;
    {
        SCOPED_TRACE("before configure");
        ThreadedDensor<T> e(3);
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("after release");
        ThreadedDensor<T> e(3);
        e.configure(16, 8, 1.0);
        run_psd(e, random_values<T>(40, 55));
        e.release();
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("Nft 0");
        ThreadedDensor<T> e(3);
        e.configure(0, 8, 1.0);
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("Nstep 0");
        ThreadedDensor<T> e(3);
        e.configure(16, 0, 1.0);
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("no workers");
        ThreadedDensor<T> e(0);
        e.configure(16, 8, 1.0);
        expect_calls_do_nothing<T>(e, 40);
    }
}

// A thread that cannot start or a result buffer that cannot be allocated, at every
// point where it can happen: the call throws the standard library's exception after
// joining what it started, the outputs are untouched and the engine stays usable.
TYPED_TEST(ThreadedDensorTest, FailureInsideACall) {
    using T = TypeParam;
    constexpr std::int32_t Nthreads = 3;
    const std::uint64_t Nft = 32, Nstep = 16, len = 6 * Nstep + Nft;  // 7 segments: 3, 2, 2
    const auto x = random_values<T>(len, 56);
    const auto y = random_values<T>(len, 57);
    const auto w = random_window<T>(Nft, 58);
    auto make = [&] {
        auto e = std::make_unique<ThreadedDensor<T>>(Nthreads);
        e->configure(Nft, Nstep, 10.0);
        e->set_window(w.data());
        return e;
    };
    const auto reference = make();
    const auto expected_psd = run_psd(*reference, x);
    const auto expected_cross = run_cross(*reference, x, y);
    const auto e = make();
    const std::uint64_t Nout = e->Nout();

    struct FaultPoint {
        bool cross;
        bool thread_start;  // otherwise a result-buffer allocation
        long points;        // how many such points one call passes
    };
    for (const FaultPoint f : {FaultPoint{false, true, Nthreads}, FaultPoint{false, false, Nthreads},
                               FaultPoint{true, true, Nthreads}, FaultPoint{true, false, 3 * Nthreads}}) {
        for (long k = 0; k < f.points; ++k) {
            SCOPED_TRACE(testing::Message() << (f.cross ? "cross" : "psd") << ", "
                                            << (f.thread_start ? "thread start " : "allocation ") << k);
            std::vector<T> out = sentinel<T>(Nout);
            CrossOut<T> c(sentinel<T>(Nout), sentinel<T>(Nout), sentinel<T>(2 * Nout));
            auto call = [&] {
                if (f.cross)
                    e->cross(x.data(), y.data(), len, c.pxx.data(), c.pyy.data(), c.pxy.data());
                else
                    e->psd(x.data(), len, out.data());
            };
            pelmora::detail::fault_injection.arm(f.thread_start ? k : -1, f.thread_start ? -1 : k);
            if (f.thread_start) {
                try {
                    call();
                    ADD_FAILURE() << "no exception";
                } catch (const std::system_error& err) {
                    EXPECT_EQ(err.code(), std::errc::resource_unavailable_try_again);
                } catch (...) {
                    ADD_FAILURE() << "wrong exception type";
                }
            } else {
                EXPECT_THROW(call(), std::bad_alloc);
            }
            disarm_faults();
            expect_same_bits(out, sentinel<T>(Nout), "psd out");
            expect_same_bits(c, CrossOut<T>(sentinel<T>(Nout), sentinel<T>(Nout), sentinel<T>(2 * Nout)));

            // The same engine computes the right result on the next call.
            expect_same_bits(run_psd(*e, x), expected_psd, "psd after the failure");
            expect_same_bits(run_cross(*e, x, y), expected_cross);
        }
    }
}

// Every fault point of a call is reached: armed one past the last, nothing fails. The
// first cross also allocates each worker's second spectrum buffer.
TYPED_TEST(ThreadedDensorTest, FaultPointsAreCountedPerCall) {
    using T = TypeParam;
    ThreadedDensor<T> e(3);
    e.configure(32, 16, 10.0);
    const auto x = random_values<T>(128, 59);  // 7 segments on 3 threads
    auto& faults = pelmora::detail::fault_injection;
    faults.arm(3, 3);
    EXPECT_NO_THROW(run_psd(e, x));
    faults.arm(3, 12);
    EXPECT_NO_THROW(run_cross(e, x, x));
    EXPECT_EQ(faults.allocations, 12);
    faults.arm(3, 9);
    EXPECT_NO_THROW(run_cross(e, x, x));
    EXPECT_EQ(faults.allocations, 9);
    disarm_faults();
}

// A failed first cross leaves the engine able to make its second plans on the next one.
TYPED_TEST(ThreadedDensorTest, FailedSecondPlanAllocationIsRetried) {
    using T = TypeParam;
    ThreadedDensor<T> e(3);
    e.configure(32, 16, 10.0);
    const auto x = random_values<T>(128, 60);
    for (long k = 0; k < 3; ++k) {
        pelmora::detail::fault_injection.arm(-1, k);
        CrossOut<T> c(std::vector<T>(17), std::vector<T>(17), std::vector<T>(34));
        EXPECT_THROW(e.cross(x.data(), x.data(), 128, c.pxx.data(), c.pyy.data(), c.pxy.data()),
                     std::bad_alloc);
        disarm_faults();
    }
    ThreadedDensor<T> fresh(3);
    fresh.configure(32, 16, 10.0);
    expect_same_bits(run_cross(e, x, x), run_cross(fresh, x, x));
}

}  // namespace
