// Single-threaded engine: sizes, segmentation, closed-form spectra, agreement with a
// direct DFT, accumulation, windows, reconfiguration, release and misuse.
#include "engine_test_support.hpp"

#include <cmath>
#include <limits>

namespace {

using namespace pelmora_test;
using pelmora::DensorFFTW;

template <typename T>
class DensorFFTWTest : public ::testing::Test {};
TYPED_TEST_SUITE(DensorFFTWTest, ElementTypes, ElementTypeNames);

TYPED_TEST(DensorFFTWTest, NewEngineAndConfigureSizes) {
    using T = TypeParam;
    DensorFFTW<T> fresh;
    EXPECT_EQ(fresh.Navg(), 0u);
    EXPECT_EQ(fresh.rate(), 1.0);
    EXPECT_EQ(fresh.Nft(), 0u);
    EXPECT_EQ(window_of<T>(fresh), nullptr);

    struct Case {
        std::uint64_t Nft, Nout;
    };
    for (const Case c : {Case{256, 129}, Case{255, 128}, Case{1, 1}, Case{2, 2}}) {
        SCOPED_TRACE(testing::Message() << "Nft " << c.Nft);
        DensorFFTW<T> e;
        e.configure(c.Nft, 7, 44.5);
        EXPECT_EQ(e.Nft(), c.Nft);
        EXPECT_EQ(e.Nout(), c.Nout);
        EXPECT_EQ(e.Nstep(), 7u);
        EXPECT_EQ(e.rate(), 44.5);
        EXPECT_EQ(e.Navg(), 0u);
        const FftwState s = fftw_state_of<T>(e);
        EXPECT_TRUE(s.plan && s.seg_buf && s.spec_buf);
        EXPECT_FALSE(s.plan_cross || s.spec_buf_cross);
    }
}

TYPED_TEST(DensorFFTWTest, SegmentCountFromLengthAndHop) {
    using T = TypeParam;
    struct Case {
        std::uint64_t Nft, Nstep, len, Navg;
    };
    for (const Case c : {Case{16, 8, 16, 1}, Case{16, 8, 23, 1}, Case{16, 8, 24, 2},
                         Case{256, 128, 1000, 6}, Case{16, 20, 55, 2}, Case{16, 20, 56, 3},
                         Case{1, 1, 9, 9}}) {
        SCOPED_TRACE(testing::Message() << "Nft " << c.Nft << " Nstep " << c.Nstep << " len " << c.len);
        DensorFFTW<T> e;
        e.configure(c.Nft, c.Nstep, 1.0);
        const auto x = random_values<T>(c.len, 1);
        run_psd(e, x);
        EXPECT_EQ(e.Navg(), c.Navg) << "psd";
        run_cross(e, x, x);
        EXPECT_EQ(e.Navg(), c.Navg) << "cross";
    }
}

// With Nft 256, hop 128 and 1000 samples the last whole segment ends at sample 895:
// what follows must not be read at all, so NaN there changes nothing.
TYPED_TEST(DensorFFTWTest, SamplesAfterLastWholeSegmentAreUnused) {
    using T = TypeParam;
    DensorFFTW<T> e;
    e.configure(256, 128, 1.0);
    auto x = random_values<T>(1000, 2);
    const auto y = random_values<T>(1000, 3);
    const std::vector<T> x_used(x.begin(), x.begin() + 896);
    const std::vector<T> y_used(y.begin(), y.begin() + 896);
    const auto expected_psd = run_psd(e, x_used);
    const auto expected_cross = run_cross(e, x_used, y_used);

    auto y_tail = y;
    for (std::size_t i = 896; i < 1000; ++i) {
        x[i] = std::numeric_limits<T>::quiet_NaN();
        y_tail[i] = std::numeric_limits<T>::quiet_NaN();
    }
    expect_same_bits(run_psd(e, x), expected_psd, "psd");
    expect_same_bits(run_cross(e, x, y_tail), expected_cross);
    EXPECT_EQ(e.Navg(), 6u);
}

// A constant a without window: all power in bin 0, out[0] = Nft·a²/rate.
TYPED_TEST(DensorFFTWTest, ConstantSignal) {
    using T = TypeParam;
    struct Case {
        std::uint64_t Nft, Nstep, len;
        double a, rate;
    };
    for (const Case c : {Case{256, 128, 1000, 0.75, 1.0}, Case{255, 100, 700, -1.5, 48000.0},
                         Case{1, 1, 5, 3.0, 2.0}, Case{16, 16, 16, 2.0, 0.25}}) {
        SCOPED_TRACE(testing::Message() << "Nft " << c.Nft << " Nstep " << c.Nstep);
        DensorFFTW<T> e;
        e.configure(c.Nft, c.Nstep, c.rate);
        const std::vector<T> x(c.len, static_cast<T>(c.a));
        std::vector<double> expected(e.Nout(), 0.0);
        expected[0] = static_cast<double>(c.Nft) * c.a * c.a / c.rate;
        const double tol = tolerance<T>(c.Nft);
        expect_close(run_psd(e, x).data(), expected, tol, "psd");
        const auto cr = run_cross(e, x, x);
        expect_close(cr.pxx.data(), expected, tol, "pxx");
        expect_close(cr.pyy.data(), expected, tol, "pyy");
        std::vector<double> expected_xy(2 * e.Nout(), 0.0);
        expected_xy[0] = expected[0];
        expect_close(cr.pxy.data(), expected_xy, tol, "pxy");
    }
}

// +1, -1, +1, ... with even Nft: all power in the last bin, which keeps its factor 2.
TYPED_TEST(DensorFFTWTest, AlternatingSignalFillsUnhalvedLastBin) {
    using T = TypeParam;
    struct Case {
        std::uint64_t Nft, Nstep, len;
        double rate;
    };
    for (const Case c : {Case{256, 128, 1000, 1.0}, Case{2, 1, 7, 3.0}, Case{64, 33, 200, 500.0}}) {
        SCOPED_TRACE(testing::Message() << "Nft " << c.Nft << " Nstep " << c.Nstep);
        DensorFFTW<T> e;
        e.configure(c.Nft, c.Nstep, c.rate);
        std::vector<T> x(c.len);
        for (std::size_t n = 0; n < c.len; ++n) x[n] = n % 2 == 0 ? T(1) : T(-1);
        std::vector<double> expected(e.Nout(), 0.0);
        expected.back() = 2.0 * static_cast<double>(c.Nft) / c.rate;
        expect_close(run_psd(e, x).data(), expected, tolerance<T>(c.Nft), "psd");
    }
}

// x = cos, y = sin at bin k0: pxx[k0] = pyy[k0] = N/(2 rate) and pxy[k0] = i·N/(2 rate),
// since y lags x by a quarter period. Exchanging x and y conjugates pxy. Any hop works:
// a common shift of both signals changes neither the powers nor the cross phase.
TYPED_TEST(DensorFFTWTest, CosineAgainstSine) {
    using T = TypeParam;
    struct Case {
        std::uint64_t N, k0, Nstep, len;
        double rate;
    };
    for (const Case c : {Case{64, 5, 64, 64, 1.0}, Case{64, 31, 17, 300, 2.0}, Case{45, 7, 10, 200, 1000.0}}) {
        SCOPED_TRACE(testing::Message() << "N " << c.N << " k0 " << c.k0 << " Nstep " << c.Nstep);
        DensorFFTW<T> e;
        e.configure(c.N, c.Nstep, c.rate);
        std::vector<T> x(c.len), y(c.len);
        const double pi = std::acos(-1.0);
        for (std::size_t n = 0; n < c.len; ++n) {
            const double phase = 2.0 * pi * static_cast<double>((c.k0 * n) % c.N) / static_cast<double>(c.N);
            x[n] = static_cast<T>(std::cos(phase));
            y[n] = static_cast<T>(std::sin(phase));
        }
        const double peak = static_cast<double>(c.N) / (2.0 * c.rate);
        std::vector<double> power(e.Nout(), 0.0), xy(2 * e.Nout(), 0.0);
        power[c.k0] = peak;
        xy[2 * c.k0 + 1] = peak;
        const double tol = tolerance<T>(c.N);

        const auto fwd = run_cross(e, x, y);
        expect_close(fwd.pxx.data(), power, tol, "pxx");
        expect_close(fwd.pyy.data(), power, tol, "pyy");
        expect_close(fwd.pxy.data(), xy, tol, "pxy");
        EXPECT_GT(fwd.pxy[2 * c.k0 + 1], T(0));

        xy[2 * c.k0 + 1] = -peak;
        const auto rev = run_cross(e, y, x);
        expect_close(rev.pxx.data(), power, tol, "pxx swapped");
        expect_close(rev.pyy.data(), power, tol, "pyy swapped");
        expect_close(rev.pxy.data(), xy, tol, "pxy swapped");
    }
}

// psd and cross against a direct DFT of the defining formula, with a window, odd and
// even Nft, overlapping segments and segments with gaps between them.
TYPED_TEST(DensorFFTWTest, MatchesDirectDft) {
    using T = TypeParam;
    struct Case {
        std::uint64_t Nft, Nstep, len;
        bool windowed;
        double rate;
    };
    for (const Case c : {Case{16, 8, 100, true, 1.0}, Case{15, 4, 61, true, 2.5},
                         Case{32, 40, 150, true, 1000.0}, Case{8, 8, 8, false, 0.5},
                         Case{2, 1, 9, true, 3.0}}) {
        SCOPED_TRACE(testing::Message() << "Nft " << c.Nft << " Nstep " << c.Nstep << " len " << c.len);
        const auto x = random_values<T>(c.len, 10 + static_cast<unsigned>(c.Nft));
        const auto y = random_values<T>(c.len, 20 + static_cast<unsigned>(c.Nft));
        const auto w = random_window<T>(c.Nft, 30);
        const Welch ref = welch_reference(x, y, c.Nft, c.Nstep, c.rate, c.windowed ? &w : nullptr);

        DensorFFTW<T> e;
        e.configure(c.Nft, c.Nstep, c.rate);
        if (c.windowed) e.set_window(w.data());
        const double tol = tolerance<T>(c.Nft);
        expect_close(run_psd(e, x).data(), ref.pxx, tol, "psd");
        EXPECT_EQ(e.Navg(), ref.Navg);
        const auto cr = run_cross(e, x, y);
        EXPECT_EQ(e.Navg(), ref.Navg);
        expect_close(cr.pxx.data(), ref.pxx, tol, "pxx");
        expect_close(cr.pyy.data(), ref.pyy, tol, "pyy");
        // The cross density is bounded by the geometric mean of the two powers.
        expect_close(cr.pxy.data(), ref.pxy, tol, "pxy", std::sqrt(max_abs(ref.pxx) * max_abs(ref.pyy)));
    }
}

TYPED_TEST(DensorFFTWTest, CrossAutoSpectrumIsPsd) {
    using T = TypeParam;
    DensorFFTW<T> e;
    e.configure(64, 24, 8.0);
    const auto w = random_window<T>(64, 4);
    e.set_window(w.data());
    const auto x = random_values<T>(500, 5);
    const auto y = random_values<T>(500, 6);
    const auto psd = run_psd(e, x);
    const std::uint64_t Navg = e.Navg();

    const auto cr = run_cross(e, x, y);
    expect_same_bits(cr.pxx, psd, "pxx of cross(x, y)");
    EXPECT_EQ(e.Navg(), Navg);

    const auto self = run_cross(e, x, x);
    expect_same_bits(self.pxx, psd, "pxx of cross(x, x)");
    // pyy and the real part of pxy are psd again, the imaginary part of pxy is 0.
    const double tol = tolerance<T>(64);
    std::vector<double> expected_xy(2 * psd.size(), 0.0);
    for (std::size_t k = 0; k < psd.size(); ++k) expected_xy[2 * k] = static_cast<double>(psd[k]);
    expect_close(self.pyy.data(), as_double(psd), tol, "pyy of cross(x, x)");
    expect_close(self.pxy.data(), expected_xy, tol, "pxy of cross(x, x)");
}

// Outputs are added into: bins from 1 up end as old + new; bin 0 as (old + new sum)·0.5,
// the new sum being twice the fresh bin 0.
TYPED_TEST(DensorFFTWTest, AccumulatesIntoNonZeroOutputs) {
    using T = TypeParam;
    DensorFFTW<T> e;
    e.configure(32, 16, 2.0);
    const auto w = random_window<T>(32, 7);
    e.set_window(w.data());
    const auto x = random_values<T>(200, 8);
    const auto y = random_values<T>(200, 9);
    const auto fresh = run_psd(e, x);
    const auto fresh_cross = run_cross(e, x, y);
    const std::uint64_t Nout = e.Nout();
    const double tol = tolerance<T>(32);

    // Old values of the same size as the new ones, so a wrong halving shows.
    auto old_values = [&](std::size_t n, double base) {
        std::vector<T> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<T>(base * (1.0 + 0.25 * static_cast<double>(k % 4)));
        return v;
    };
    auto expected_sum = [](const std::vector<T>& old, const std::vector<T>& add, std::size_t halved) {
        std::vector<double> r(old.size());
        for (std::size_t k = 0; k < old.size(); ++k)
            r[k] = static_cast<double>(old[k]) + static_cast<double>(add[k]);
        for (std::size_t k = 0; k < halved; ++k)
            r[k] = (static_cast<double>(old[k]) + 2.0 * static_cast<double>(add[k])) * 0.5;
        return r;
    };
    const double base = max_abs(as_double(fresh));

    std::vector<T> out = old_values(Nout, base);
    const auto old = out;
    e.psd(x.data(), x.size(), out.data());
    expect_close(out.data(), expected_sum(old, fresh, 1), tol, "psd");

    CrossOut<T> c(old_values(Nout, base), old_values(Nout, -base), old_values(2 * Nout, 0.5 * base));
    const CrossOut<T> before = c;
    e.cross(x.data(), y.data(), x.size(), c.pxx.data(), c.pyy.data(), c.pxy.data());
    expect_close(c.pxx.data(), expected_sum(before.pxx, fresh_cross.pxx, 1), tol, "pxx");
    expect_close(c.pyy.data(), expected_sum(before.pyy, fresh_cross.pyy, 1), tol, "pyy");
    expect_close(c.pxy.data(), expected_sum(before.pxy, fresh_cross.pxy, 2), tol, "pxy");
}

TYPED_TEST(DensorFFTWTest, ShortSignalLeavesOutputsUntouched) {
    using T = TypeParam;
    DensorFFTW<T> e;
    e.configure(32, 8, 1.0);
    run_psd(e, random_values<T>(64, 1));
    ASSERT_EQ(e.Navg(), 5u);
    expect_calls_do_nothing<T>(e, 31);
    // The second plan is made all the same.
    EXPECT_TRUE(fftw_state_of<T>(e).plan_cross);
}

TYPED_TEST(DensorFFTWTest, SetWindowCopiesTheWeights) {
    using T = TypeParam;
    DensorFFTW<T> e;
    e.configure(32, 16, 1.0);
    const auto x = random_values<T>(128, 11);
    const auto y = random_values<T>(128, 12);
    auto w = random_window<T>(32, 13);
    e.set_window(w.data());
    EXPECT_TRUE(owns_window_of<T>(e));
    EXPECT_NE(window_of<T>(e), w.data());
    const auto psd = run_psd(e, x);
    const auto cr = run_cross(e, x, y);

    std::fill(w.begin(), w.end(), T(0));
    expect_same_bits(run_psd(e, x), psd, "psd after the source changed");
    expect_same_bits(run_cross(e, x, y), cr);
}

TYPED_TEST(DensorFFTWTest, BorrowWindowUsesTheCallersWeights) {
    using T = TypeParam;
    const auto x = random_values<T>(128, 14);
    const auto y = random_values<T>(128, 15);
    const auto w1 = random_window<T>(32, 16);
    const auto w2 = random_window<T>(32, 17);
    DensorFFTW<T> owned;
    owned.configure(32, 16, 1.0);

    std::vector<T> borrowed = w1;  // heap memory the engine must never free
    {
        DensorFFTW<T> e;
        e.configure(32, 16, 1.0);
        e.set_window(w2.data());  // an owned window, freed by the borrow below
        e.borrow_window(borrowed.data());
        EXPECT_EQ(window_of<T>(e), borrowed.data());
        EXPECT_FALSE(owns_window_of<T>(e));
        owned.set_window(w1.data());
        expect_same_bits(run_psd(e, x), run_psd(owned, x), "psd with w1");
        expect_same_bits(run_cross(e, x, y), run_cross(owned, x, y));

        std::copy(w2.begin(), w2.end(), borrowed.begin());  // used in place
        owned.set_window(w2.data());
        expect_same_bits(run_psd(e, x), run_psd(owned, x), "psd with w2");

        e.set_window(w1.data());  // replaces the borrowed pointer without freeing it
        EXPECT_TRUE(owns_window_of<T>(e));
        e.borrow_window(borrowed.data());
    }  // destruction with a borrowed window frees nothing of the caller's
    EXPECT_EQ(borrowed, w2);
}

// No window, set_window(null) and borrow_window(null) all give the result of a window
// of ones, bit for bit.
TYPED_TEST(DensorFFTWTest, NullWindowIsAllOnes) {
    using T = TypeParam;
    const auto x = random_values<T>(100, 18);
    const auto y = random_values<T>(100, 19);
    const auto w = random_window<T>(20, 20);
    const std::vector<T> ones(20, T(1));
    DensorFFTW<T> unit;
    unit.configure(20, 7, 3.0);
    unit.set_window(ones.data());
    const auto psd = run_psd(unit, x);
    const auto cr = run_cross(unit, x, y);

    DensorFFTW<T> none, set_null, borrow_null;
    none.configure(20, 7, 3.0);
    set_null.configure(20, 7, 3.0);
    set_null.set_window(w.data());
    set_null.set_window(nullptr);
    borrow_null.configure(20, 7, 3.0);
    borrow_null.set_window(w.data());
    borrow_null.borrow_window(nullptr);
    for (auto* e : {&none, &set_null, &borrow_null}) {
        EXPECT_EQ(window_of<T>(*e), nullptr);
        EXPECT_FALSE(owns_window_of<T>(*e));
        expect_same_bits(run_psd(*e, x), psd, "psd");
        expect_same_bits(run_cross(*e, x, y), cr);
    }
}

// A second configure releases first: the window is gone and so is the second plan,
// which the next cross makes again.
TYPED_TEST(DensorFFTWTest, SecondConfigureStartsAfresh) {
    using T = TypeParam;
    const auto x = random_values<T>(300, 21);
    const auto y = random_values<T>(300, 22);
    const auto w = random_window<T>(32, 23);
    DensorFFTW<T> e;
    e.configure(32, 16, 1.0);
    e.set_window(w.data());
    run_cross(e, x, y);
    ASSERT_TRUE(fftw_state_of<T>(e).plan_cross);

    for (const std::uint64_t Nft : {32u, 50u}) {
        SCOPED_TRACE(testing::Message() << "reconfigured to Nft " << Nft);
        e.configure(Nft, 10, 2.0);
        EXPECT_EQ(window_of<T>(e), nullptr);
        EXPECT_FALSE(owns_window_of<T>(e));
        const FftwState s = fftw_state_of<T>(e);
        EXPECT_TRUE(s.plan && s.seg_buf && s.spec_buf);
        EXPECT_FALSE(s.plan_cross || s.spec_buf_cross);
        EXPECT_EQ(e.Nout(), Nft / 2 + 1);

        DensorFFTW<T> fresh;
        fresh.configure(Nft, 10, 2.0);
        expect_same_bits(run_psd(e, x), run_psd(fresh, x), "psd");
        expect_same_bits(run_cross(e, x, y), run_cross(fresh, x, y));
        EXPECT_TRUE(fftw_state_of<T>(e).plan_cross);
    }
}

// release frees buffers, plans and the window once; the settings and Navg stay, a
// second release and the destructor free nothing again, and configure revives it.
TYPED_TEST(DensorFFTWTest, ReleaseThenDestroy) {
    using T = TypeParam;
    const auto x = random_values<T>(100, 24);
    const auto w = random_window<T>(16, 25);
    {
        DensorFFTW<T> e;
        e.configure(16, 8, 5.0);
        e.set_window(w.data());
        run_cross(e, x, x);
        e.release();
        const FftwState s = fftw_state_of<T>(e);
        EXPECT_FALSE(s.plan || s.plan_cross || s.seg_buf || s.spec_buf || s.spec_buf_cross);
        EXPECT_EQ(window_of<T>(e), nullptr);
        EXPECT_FALSE(owns_window_of<T>(e));
        EXPECT_EQ(e.Nft(), 16u);
        EXPECT_EQ(e.Nout(), 9u);
        EXPECT_EQ(e.Nstep(), 8u);
        EXPECT_EQ(e.rate(), 5.0);
        EXPECT_EQ(e.Navg(), 11u);
        e.release();
    }
    {
        DensorFFTW<T> e;
        e.configure(16, 8, 5.0);
        e.release();
        e.configure(16, 8, 5.0);
        DensorFFTW<T> fresh;
        fresh.configure(16, 8, 5.0);
        expect_same_bits(run_psd(e, x), run_psd(fresh, x), "psd after release and configure");
    }
    {
        DensorFFTW<T> e;  // destroyed with everything allocated
        e.configure(16, 8, 5.0);
        e.set_window(w.data());
        run_cross(e, x, x);
    }
}

// Calls outside the contract must not crash or touch the outputs, and report no segment.
TYPED_TEST(DensorFFTWTest, UseOutsideContractDoesNothing) {
    using T = TypeParam;
    const auto w = random_window<T>(16, 26);
    {
        SCOPED_TRACE("before configure");
        DensorFFTW<T> e;
        e.set_window(w.data());  // no size yet: nothing to copy
        EXPECT_EQ(window_of<T>(e), nullptr);
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("after release");
        DensorFFTW<T> e;
        e.configure(16, 8, 1.0);
        run_psd(e, random_values<T>(40, 27));
        e.release();
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("Nft 0");
        DensorFFTW<T> e;
        e.configure(0, 8, 1.0);
        e.set_window(w.data());
        expect_calls_do_nothing<T>(e, 40);
    }
    {
        SCOPED_TRACE("Nstep 0");
        DensorFFTW<T> e;
        e.configure(16, 0, 1.0);
        expect_calls_do_nothing<T>(e, 40);
    }
}

}  // namespace
