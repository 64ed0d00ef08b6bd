// The per-segment loops are vectorised (and copied for wider vectors where the processor
// has them). Each must give, bit for bit, what a plain scalar loop of the same operations
// in the same order gives, and each wider copy what the copy for any processor gives.
#include "engine_test_support.hpp"

namespace pelmora_test {
namespace {

using pelmora::DensorFFTW;
namespace detail = pelmora::detail;

// The plain forms stay scalar: GCC is told not to vectorise them, clang (which has no
// per-function optimisation options) not to optimise them.
#if defined(__clang__)
#define SCALAR __attribute__((optnone, noinline))
#else
// noinline keeps each plain loop in a function of its own: inlined into a caller, it could be
// compiled under the caller's options and vectorised after all.
#define SCALAR __attribute__((optimize("no-tree-vectorize"), noinline))
#endif

template <typename T>
SCALAR void plain_window(T* dst, const T* src, const T* w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * w[i];
}

// The scale goes in before each addition, not once at the end, because the two round differently
// and the results are compared by their bits. For the pair 3, 4 with scale 0.5 and out at 1, the
// result is 25 · 0.5 + 1 = 13.5.
template <typename T>
SCALAR void plain_power(T* out, const T* spec, T scale, std::size_t nout) {
    for (std::size_t k = 0; k < nout; ++k) {
        const T re = spec[2 * k], im = spec[2 * k + 1];
        out[k] = (re * re + im * im) * scale + out[k];
    }
}

// pxy gathers X times the conjugate of Y, as interleaved pairs. With X = 1 + 2i, Y = 3 + 4i and
// scale 1, pxx gains 5, pyy 25 and pxy 11 + 2i; exchanging X and Y would flip the sign of the
// imaginary part.
template <typename T>
SCALAR void plain_cross(T* pxx, T* pyy, T* pxy, const T* X, const T* Y, T scale, std::size_t nout) {
    for (std::size_t k = 0; k < nout; ++k) {
        const T xr = X[2 * k], xi = X[2 * k + 1], yr = Y[2 * k], yi = Y[2 * k + 1];
        pxx[k] = (xr * xr + xi * xi) * scale + pxx[k];
        pyy[k] = (yr * yr + yi * yi) * scale + pyy[k];
        pxy[2 * k] = (xi * yi + xr * yr) * scale + pxy[2 * k];
        pxy[2 * k + 1] = (xi * yr - xr * yi) * scale + pxy[2 * k + 1];
    }
}

// n counts values, not pairs, so a caller with interleaved complex data passes twice its number of
// samples.
template <typename T>
SCALAR void plain_weighted(T* out, const T* buf, T w, std::size_t n) {
    for (std::size_t m = 0; m < n; ++m) out[m] = buf[m] * w + out[m];
}

// A whole psd or cross with plain loops on FFTW's own plans of the same size.
template <typename T>
struct PlainWelch {
    std::uint64_t Nft, Nstep, Nout;
    double rate;
    const T* window;  // null: no window

    // Adds into the outputs, so they must be zero on entry. len must be at least Nft, or the
    // unsigned subtraction wraps. A null y selects the psd: pyy and pxy are then left untouched
    // and may be null too.
    void run(const T* x, const T* y, std::uint64_t len, T* pxx, T* pyy, T* pxy) const {
        // Counts the segments that fit whole; the tail is dropped. Nft 256, Nstep 128 and len 2000
        // give 1744 / 128 + 1 = 14 segments, which cover 1920 samples and leave 80 out.
        const std::uint64_t Navg = (len - Nft) / Nstep + 1;
        // Worked out in double and narrowed to T once, since rounding at another point could
        // change the last bit. The 2 stands for the negative frequencies that a one-sided spectrum
        // leaves out.
        const T scale = static_cast<T>(2.0 / (static_cast<double>(Navg * Nft) * rate));
        T* seg = detail::fftw_alloc_values<T>(Nft);
        T* X = detail::fftw_alloc_values<T>(2 * Nout);
        T* Y = detail::fftw_alloc_values<T>(2 * Nout);
        using Api = detail::Fftw<T>;
        // Both plans read seg, so the transform of x must run before seg is refilled from y.
        // Planning comes before seg is filled because FFTW may overwrite the arrays while it
        // plans.
        auto px = Api::plan_r2c(static_cast<int>(Nft), seg, X);
        auto py = Api::plan_r2c(static_cast<int>(Nft), seg, Y);
        // Multiplying by 1 leaves a value as it is, so the same loop serves with and without a
        // window.
        std::vector<T> ones(Nft, T(1));
        const T* w = window ? window : ones.data();
        for (std::uint64_t j = 0; j < Navg; ++j) {
            plain_window(seg, x + j * Nstep, w, Nft);
            Api::execute(px);
            if (y == nullptr) {
                plain_power(pxx, X, scale, Nout);
                continue;
            }
            plain_window(seg, y + j * Nstep, w, Nft);
            Api::execute(py);
            plain_cross(pxx, pyy, pxy, X, Y, scale, Nout);
        }
        // Zero frequency has no negative counterpart, so the factor 2 inside scale is taken back
        // for bin 0 once the sum is complete.
        pxx[0] = pxx[0] * T(0.5);
        if (y != nullptr) {
            pyy[0] = pyy[0] * T(0.5);
            pxy[0] = pxy[0] * T(0.5);
            pxy[1] = pxy[1] * T(0.5);
        }
        Api::destroy(px);
        Api::destroy(py);
        fftw_free(seg);
        fftw_free(X);
        fftw_free(Y);
    }
};

// memcmp is stricter than ==: it tells -0 from +0 and accepts a NaN if its bits agree. A size
// mismatch ends this function but not the test that called it.
template <typename T>
void expect_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(T))) << what;
}

template <typename T>
class VectorLoops : public ::testing::Test {};
TYPED_TEST_SUITE(VectorLoops, ElementTypes, ElementTypeNames);

TYPED_TEST(VectorLoops, EachLoopMatchesItsPlainForm) {
    using T = TypeParam;
    // Lengths just below, at and just past 8, and others that are no multiple of a vector width,
    // exercise the leftover elements as well as the wide body of a loop.
    for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 31u, 129u, 1000u, 4097u}) {
        SCOPED_TRACE(n);
        const auto a = random_values<T>(2 * n, 1), b = random_values<T>(2 * n, 2);
        // Random starting sums, the same for both forms, show up a loop that overwrites its output
        // instead of adding to it.
        const auto start = random_values<T>(2 * n, 3);
        const T scale = static_cast<T>(0.37);

        std::vector<T> fast(n), plain(n);
        detail::window_segment(fast.data(), a.data(), b.data(), n);
        plain_window(plain.data(), a.data(), b.data(), n);
        expect_bits(fast, plain, "window");

        fast.assign(start.begin(), start.begin() + n);
        plain = fast;
        detail::accumulate_power(fast.data(), a.data(), scale, n);
        plain_power(plain.data(), a.data(), scale, n);
        expect_bits(fast, plain, "power");

        std::vector<T> fxx(start.begin(), start.begin() + n), fyy = fxx, fxy = start;
        std::vector<T> pxx = fxx, pyy = fyy, pxy = fxy;
        detail::accumulate_cross(fxx.data(), fyy.data(), fxy.data(), a.data(), b.data(), scale, n);
        plain_cross(pxx.data(), pyy.data(), pxy.data(), a.data(), b.data(), scale, n);
        expect_bits(fxx, pxx, "cross pxx");
        expect_bits(fyy, pyy, "cross pyy");
        expect_bits(fxy, pxy, "cross pxy");

        fast = start;
        plain = start;
        detail::add_weighted(fast.data(), a.data(), scale, 2 * n);
        plain_weighted(plain.data(), a.data(), scale, 2 * n);
        expect_bits(fast, plain, "weighted");
    }
}

struct Shape {
    std::uint64_t Nft, Nstep, len;
    bool window;
};

TYPED_TEST(VectorLoops, WholeEstimateMatchesPlainLoops) {
    using T = TypeParam;
    // Covers a one-sample transform, odd and even sizes, overlapping and adjoining segments, and
    // leftover samples: {2, 2, 9} gives 7 / 2 + 1 = 4 segments and leaves one sample unused.
    const Shape shapes[] = {
        {1, 1, 5, false},     {1, 1, 5, true},     {2, 1, 9, true},     {2, 2, 9, false},
        {7, 3, 50, true},     {8, 4, 50, false},   {255, 127, 2000, true},
        {256, 128, 2000, true}, {256, 100, 2000, false}, {1000, 500, 9000, true},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << "Nft " << s.Nft << " Nstep " << s.Nstep
                                          << (s.window ? " window" : " no window"));
        const std::uint64_t Nout = s.Nft / 2 + 1;
        const auto x = random_values<T>(s.len, 11), y = random_values<T>(s.len, 12);
        // Declared ahead of engine and plain, so it outlives both; plain keeps a bare pointer into
        // it.
        const auto w = random_window<T>(s.Nft, 13);
        DensorFFTW<T> engine;
        engine.configure(s.Nft, s.Nstep, 3.0);
        if (s.window) engine.set_window(w.data());
        const PlainWelch<T> plain{s.Nft, s.Nstep, Nout, 3.0, s.window ? w.data() : nullptr};

        std::vector<T> out(Nout), ref(Nout);
        engine.psd(x.data(), s.len, out.data());
        plain.run(x.data(), nullptr, s.len, ref.data(), nullptr, nullptr);
        expect_bits(out, ref, "psd");

        std::vector<T> xx(Nout), yy(Nout), xy(2 * Nout), rxx(Nout), ryy(Nout), rxy(2 * Nout);
        // The engine that has just run psd is used again, so state left behind by psd that altered
        // cross would show here.
        engine.cross(x.data(), y.data(), s.len, xx.data(), yy.data(), xy.data());
        plain.run(x.data(), y.data(), s.len, rxx.data(), ryy.data(), rxy.data());
        expect_bits(xx, rxx, "pxx");
        expect_bits(yy, ryy, "pyy");
        expect_bits(xy, rxy, "pxy");
    }
}

#if PELMORA_AVX2_LOOPS
// What one copy of every loop that has an AVX2 copy writes, loop by loop, on the same
// inputs: n samples (2n values where a loop reads interleaved pairs), a window or none.
struct Written {
    // Entry i of loops names entry i of bytes. Raw bytes let float and double results share one
    // list and be compared bit for bit.
    std::vector<std::string> loops;
    std::vector<std::vector<unsigned char>> bytes;

    // Takes a copy, which lets every_loop reuse its buffers for the next loop.
    template <typename V>
    void add(const char* loop, const V& values) {
        loops.push_back(loop);
        bytes.emplace_back(values.size() * sizeof values[0]);
        std::memcpy(bytes.back().data(), values.data(), bytes.back().size());
    }
};

template <typename T>
Written every_loop(bool avx2, std::uint64_t n, bool windowed) {
// Pastes the suffix onto the loop's name, so both copies must accept the same arguments. The AVX2
// branch may be taken only on a processor that has it; the test checks this before calling.
#define RUN(loop, ...) (avx2 ? detail::loop##_avx2(__VA_ARGS__) : detail::loop##_loop(__VA_ARGS__))
    const auto x = random_values<T>(2 * n, 21), y = random_values<T>(2 * n, 22);
    const auto side = random_values<T>(5 * n, 23);  // four channels side by side, stride 5
    const auto start = random_values<T>(2 * n, 24);
    const auto start_wide = random_values<double>(2 * n, 25);
    const auto window = random_window<T>(n, 26);
    const T* w = windowed ? window.data() : nullptr;
    std::vector<double> ramp(n);
    detail::centred_ramp(ramp.data(), n);
    // Fixed lines, not the fitted ones, keep a difference in fit_line from spreading to the loops
    // that subtract a line.
    const detail::Line la{0.3, -0.01}, lb{-1.7, 0.002};
    const T scale = static_cast<T>(0.37), mean_a = static_cast<T>(0.11), mean_b = static_cast<T>(-0.4);
    Written out;
    std::vector<T> half(n), full(2 * n), four(4 * n);
    RUN(window_segment, half.data(), x.data(), w, n);
    out.add("window_segment", half);
    RUN(window_complex_segment, full.data(), x.data(), w, n);
    out.add("window_complex_segment", full);
    RUN(transpose_four, four.data(), n, side.data(), std::ptrdiff_t{5}, n);
    out.add("transpose_four", four);
    for (const bool slope : {false, true}) {
        const detail::Line line = RUN(fit_line, x.data(), ramp.data(), n, slope);
        detail::Line re, im;
        RUN(fit_complex_lines, x.data(), ramp.data(), n, slope, &re, &im);
        // Taking the two fields one by one keeps any padding inside Line out of the byte
        // comparison.
        out.add("fit_line", std::vector<double>{line.mean, line.slope});
        out.add("fit_complex_lines", std::vector<double>{re.mean, re.slope, im.mean, im.slope});
    }
    RUN(window_minus_mean, half.data(), x.data(), w, n, mean_a);
    out.add("window_minus_mean", half);
    RUN(window_minus_line, half.data(), x.data(), w, ramp.data(), n, la);
    out.add("window_minus_line", half);
    RUN(window_complex_minus_lines, full.data(), x.data(), w, ramp.data(), n, la, lb);
    out.add("window_complex_minus_lines", full);
    RUN(window_pair_minus_means, full.data(), x.data(), y.data(), w, n, mean_a, mean_b);
    out.add("window_pair_minus_means", full);
    RUN(window_pair_minus_lines, full.data(), x.data(), y.data(), w, ramp.data(), n, la, lb);
    out.add("window_pair_minus_lines", full);
    std::vector<double> squares = start_wide;
    RUN(accumulate_squares, squares.data(), x.data(), 2 * n);
    out.add("accumulate_squares", squares);
    // Sums of the spectra's own type, and of double over float spectra.
    std::vector<T> xx(start.begin(), start.begin() + n), yy = xx, xy = start;
    std::vector<double> wxx(start_wide.begin(), start_wide.begin() + n), wyy = wxx, wxy = start_wide;
    RUN(accumulate_power, xx.data(), x.data(), scale, n);
    RUN(accumulate_power, wxx.data(), x.data(), 0.37, n);
    out.add("accumulate_power", xx);
    out.add("accumulate_power, double sums", wxx);
    // xx and wxx go on from what accumulate_power left in them, so a difference there is carried
    // into these entries too; look first at the earliest loop reported.
    RUN(accumulate_cross, xx.data(), yy.data(), xy.data(), x.data(), y.data(), scale, n);
    RUN(accumulate_cross, wxx.data(), wyy.data(), wxy.data(), x.data(), y.data(), 0.37, n);
    out.add("accumulate_cross", xx);
    // The three entries under one name are pxx, pyy and pxy, in that order.
    out.add("accumulate_cross", yy);
    out.add("accumulate_cross", xy);
    out.add("accumulate_cross, double sums", wxx);
    out.add("accumulate_cross, double sums", wyy);
    out.add("accumulate_cross, double sums", wxy);
    RUN(accumulate_product, xy.data(), x.data(), y.data(), n);
    RUN(accumulate_product, wxy.data(), x.data(), y.data(), n);
    out.add("accumulate_product", xy);
    out.add("accumulate_product, double sums", wxy);
    // full still holds the last windowed pair, and add_weighted adds to its output, so it needs a
    // known start.
    full = start;
    RUN(add_weighted, full.data(), x.data(), scale, 2 * n);
    out.add("add_weighted", full);
#undef RUN
    return out;
}

// The AVX2 copies must give what the copy for any processor gives, bit for bit: every
// machine, whichever copy it runs, then has the same estimates.
TYPED_TEST(VectorLoops, Avx2CopiesGiveTheBitsOfTheBaselineCopies) {
    // Has to come before the first wide call, since an AVX2 instruction on a processor without it
    // stops the program.
    if (!detail::runs_avx2()) GTEST_SKIP() << "this processor has no AVX2";
    for (std::uint64_t n : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 64u, 1021u, 4097u})
        for (const bool windowed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << " samples" << (windowed ? ", window" : ""));
            const Written base = every_loop<TypeParam>(false, n, windowed);
            const Written wide = every_loop<TypeParam>(true, n, windowed);
            ASSERT_EQ(base.bytes.size(), wide.bytes.size());
            // EXPECT lets one run name all the loops that differ, and comparing inside EXPECT_TRUE
            // prints the loop's name instead of its bytes.
            for (std::size_t i = 0; i < base.bytes.size(); ++i)
                EXPECT_TRUE(base.bytes[i] == wide.bytes[i]) << base.loops[i];
        }
}
#endif

}  // namespace
}  // namespace pelmora_test
