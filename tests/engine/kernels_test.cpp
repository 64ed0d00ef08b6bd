// The per-segment loops of the SciPy-compatible path: gathering strided samples,
// fitting and removing a line, windowing interleaved complex samples, and sums of a
// wider type than the spectra. Each is checked against a long double reference.
#include "engine_test_support.hpp"

#include "kernels.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace pelmora_test;
namespace detail = pelmora::detail;

template <typename T>
class KernelsTest : public ::testing::Test {};
TYPED_TEST_SUITE(KernelsTest, ElementTypes, ElementTypeNames);

TYPED_TEST(KernelsTest, GatherReadsEachSampleAtItsStrideAndZeroesThePastEnd) {
    using T = TypeParam;
    struct Case {
        unsigned width;
        std::ptrdiff_t step;  // samples between reads; stride = step · width values
        std::uint64_t available, n;
    };
    const Case cases[] = {
        {1, 1, 9, 9},  {1, 1, 4, 9},  {1, 1, 12, 9}, {1, 3, 9, 9},  {1, 3, 5, 9},
        {1, -1, 9, 9}, {1, -2, 3, 9}, {1, 0, 7, 9},  {1, 2, 0, 9},  {2, 1, 9, 9},
        {2, 1, 2, 9},  {2, 3, 9, 9},  {2, -1, 6, 9}, {2, -3, 9, 9}, {2, 0, 9, 9},
        {2, 5, 0, 4},
    };
    for (const Case& c : cases) {
        const std::ptrdiff_t stride = c.step * static_cast<std::ptrdiff_t>(c.width);
        SCOPED_TRACE(testing::Message() << "width " << c.width << " stride " << stride
                                        << " available " << c.available << " n " << c.n);
        // Room for n reads either way from the middle of a block of distinct values.
        const std::ptrdiff_t reach = 5 * static_cast<std::ptrdiff_t>(c.n * c.width) + 8;
        const std::vector<T> memory = sentinel<T>(static_cast<std::size_t>(2 * reach));
        const T* src = memory.data() + reach;

        std::vector<T> got(c.n * c.width, T(-7));
        detail::gather_segment(got.data(), src, stride, c.available, c.n, c.width);

        std::vector<T> expected(c.n * c.width, T(0));
        for (std::uint64_t i = 0; i < std::min(c.available, c.n); ++i)
            for (unsigned part = 0; part < c.width; ++part)
                expected[i * c.width + part] =
                    src[static_cast<std::ptrdiff_t>(i) * stride + static_cast<std::ptrdiff_t>(part)];
        expect_same_bits(got, expected, "gathered");
    }
}

// The line of least squares through x[i·width + part], from the normal equations in
// long double: value at i is a + b·i.
template <typename T>
std::vector<long double> reference_line(const std::vector<T>& x, std::uint64_t n, unsigned width,
                                        unsigned part, bool with_slope) {
    long double s0 = 0, s1 = 0, s2 = 0, sx = 0, six = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const long double t = static_cast<long double>(i), v = x[i * width + part];
        s0 += 1;
        s1 += t;
        s2 += t * t;
        sx += v;
        six += t * v;
    }
    long double a = sx / s0, b = 0;
    const long double det = s0 * s2 - s1 * s1;
    if (with_slope && det != 0) {
        a = (s2 * sx - s1 * six) / det;
        b = (s0 * six - s1 * sx) / det;
    }
    std::vector<long double> line(n);
    for (std::uint64_t i = 0; i < n; ++i) line[i] = a + b * static_cast<long double>(i);
    return line;
}

// Noise on a steep line far from zero, each part its own: a line left in place, or
// fitted to the wrong part, stands out.
template <typename T>
std::vector<T> trended_values(std::uint64_t n, unsigned width, unsigned seed) {
    std::vector<T> x = random_values<T>(n * width, seed);
    for (std::uint64_t i = 0; i < n; ++i)
        for (unsigned part = 0; part < width; ++part)
            x[i * width + part] += static_cast<T>((part == 0 ? 40.0 : -25.0) +
                                                  (part == 0 ? 0.75 : -1.5) * static_cast<double>(i));
    return x;
}

const std::uint64_t line_sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 64, 1001};

// The engine's line through one part of n samples of `width` values each, and that
// line's value at every sample.
template <typename T>
struct EngineLine {
    std::vector<double> ramp;
    detail::Line line;

    EngineLine(const std::vector<T>& x, std::uint64_t n, unsigned width, unsigned part,
               bool with_slope)
        : ramp(n) {
        detail::centred_ramp(ramp.data(), n);
        if (width == 1) {
            line = detail::fit_line(x.data(), ramp.data(), n, with_slope);
        } else {
            detail::Line parts[2];
            detail::fit_complex_lines(x.data(), ramp.data(), n, with_slope, &parts[0], &parts[1]);
            line = parts[part];
        }
    }

    std::vector<double> values() const {
        std::vector<double> v(ramp.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = line.mean + line.slope * ramp[i];
        return v;
    }
};

TYPED_TEST(KernelsTest, FittedLineIsTheLeastSquaresLine) {
    using T = TypeParam;
    for (const unsigned width : {1u, 2u})
        for (unsigned part = 0; part < width; ++part)
            for (const bool with_slope : {false, true})
                for (const std::uint64_t n : line_sizes) {
                    SCOPED_TRACE(testing::Message() << "width " << width << " part " << part
                                                    << (with_slope ? " linear" : " constant")
                                                    << " n " << n);
                    const auto x = trended_values<T>(n, width, 7 + static_cast<unsigned>(n));
                    const auto fitted = EngineLine<T>(x, n, width, part, with_slope).values();
                    const auto expected = reference_line(x, n, width, part, with_slope);
                    const std::vector<double> wanted(expected.begin(), expected.end());
                    const double tol =
                        8.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(n + 4);
                    expect_close(fitted.data(), wanted, tol, "line", max_abs(as_double(x)));
                }
}

enum class Trend { none, constant, linear };

// Detrend (or not) and window in one pass, real and complex, against (x − line)·w in
// long double. The trend is 40 times the noise: keeping it fails by far.
TYPED_TEST(KernelsTest, WindowedResidualMatchesReference) {
    using T = TypeParam;
    for (const unsigned width : {1u, 2u})
        for (const Trend trend : {Trend::none, Trend::constant, Trend::linear})
            for (const std::uint64_t n : line_sizes) {
                SCOPED_TRACE(testing::Message() << "width " << width << " trend "
                                                << static_cast<int>(trend) << " n " << n);
                const auto x = trended_values<T>(n, width, 30 + static_cast<unsigned>(n));
                const auto w = random_window<T>(n, 31);
                std::vector<T> got(n * width, T(-7));
                std::vector<std::vector<long double>> lines(width, std::vector<long double>(n, 0));
                if (trend == Trend::none) {
                    if (width == 1)
                        detail::window_segment(got.data(), x.data(), w.data(), n);
                    else
                        detail::window_complex_segment(got.data(), x.data(), w.data(), n);
                } else {
                    const bool slope = trend == Trend::linear;
                    const EngineLine<T> re(x, n, width, 0, slope);
                    if (width == 2) {
                        const EngineLine<T> im(x, n, width, 1, slope);
                        detail::window_complex_minus_lines(got.data(), x.data(), w.data(),
                                                           re.ramp.data(), n, re.line, im.line);
                    } else if (slope) {
                        detail::window_minus_line(got.data(), x.data(), w.data(), re.ramp.data(),
                                                  n, re.line);
                    } else {
                        detail::window_minus_mean(got.data(), x.data(), w.data(), n,
                                                  static_cast<T>(re.line.mean));
                    }
                    for (unsigned part = 0; part < width; ++part)
                        lines[part] = reference_line(x, n, width, part, slope);
                }
                std::vector<double> expected(n * width);
                for (std::uint64_t i = 0; i < n; ++i)
                    for (unsigned part = 0; part < width; ++part)
                        expected[i * width + part] = static_cast<double>(
                            (static_cast<long double>(x[i * width + part]) - lines[part][i]) *
                            static_cast<long double>(w[i]));
                // Rounding of the residual and of the product, on values as large as the
                // trend, plus the fit's own rounding.
                const double tol = 4.0 * std::numeric_limits<T>::epsilon() +
                                   8.0 * std::numeric_limits<double>::epsilon() *
                                       static_cast<double>(n + 4);
                expect_close(got.data(), expected, tol, "windowed",
                             max_abs(as_double(x)) * max_abs(as_double(w)));
            }
}

// Sums in double over spectra of either type: each part is widened before it is
// squared or multiplied, so float spectra lose nothing to float rounding there. The
// bound is a few double roundings; any product rounded to float misses it by far.
TYPED_TEST(KernelsTest, DoubleSumsOfSpectraMatchReference) {
    using T = TypeParam;
    const double scale = 1.0 / 3.0;
    for (const std::uint64_t n : {1u, 3u, 8u, 33u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "bins " << n);
        const auto X = random_values<T>(2 * n, 41, -3.0, 3.0);
        const auto Y = random_values<T>(2 * n, 42, -3.0, 3.0);
        const auto start = random_values<double>(2 * n, 43, -5.0, 5.0);
        const std::vector<double> start_n(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n));

        std::vector<double> power = start_n, xx = start_n, yy = start_n, xy = start, product = start;
        detail::accumulate_power(power.data(), X.data(), scale, n);
        detail::accumulate_cross(xx.data(), yy.data(), xy.data(), X.data(), Y.data(), scale, n);
        detail::accumulate_product(product.data(), X.data(), Y.data(), n);

        const long double s = scale;
        std::vector<double> want_xx(n), want_yy(n), want_xy(2 * n), want_product(2 * n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const long double xr = X[2 * k], xi = X[2 * k + 1], yr = Y[2 * k], yi = Y[2 * k + 1];
            const long double re = xr * yr + xi * yi, im = xi * yr - xr * yi;  // X·conj(Y)
            want_xx[k] = static_cast<double>(start[k] + (xr * xr + xi * xi) * s);
            want_yy[k] = static_cast<double>(start[k] + (yr * yr + yi * yi) * s);
            want_xy[2 * k] = static_cast<double>(start[2 * k] + re * s);
            want_xy[2 * k + 1] = static_cast<double>(start[2 * k + 1] + im * s);
            want_product[2 * k] = static_cast<double>(start[2 * k] + re);
            want_product[2 * k + 1] = static_cast<double>(start[2 * k + 1] + im);
        }
        const double tol = 8.0 * std::numeric_limits<double>::epsilon();
        expect_close(power.data(), want_xx, tol, "power", 24.0);
        expect_close(xx.data(), want_xx, tol, "cross xx", 24.0);
        expect_close(yy.data(), want_yy, tol, "cross yy", 24.0);
        expect_close(xy.data(), want_xy, tol, "cross xy", 24.0);
        expect_close(product.data(), want_product, tol, "product", 24.0);
    }
}

}  // namespace
