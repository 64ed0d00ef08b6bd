// Shared helpers of the engine tests: element types, tolerances, signals, a direct-DFT
// Welch reference in long double, comparisons, and read access to engine internals.
#pragma once

#include <gtest/gtest.h>

#include "densor_fftw.hpp"
#include "segment_transform.hpp"
#include "threaded_densor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace pelmora_test {

using ElementTypes = ::testing::Types<float, double>;

struct ElementTypeNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, float> ? "float" : "double";
    }
};

// Allowed error relative to the largest value of a spectrum: rounding in every FFT
// stage, in the window product and in the accumulation over a few dozen segments.
template <typename T>
double tolerance(std::uint64_t Nft) {
    return 16.0 * std::numeric_limits<T>::epsilon() * static_cast<double>(Nft + 16);
}

template <typename T>
std::vector<T> random_values(std::size_t n, unsigned seed, double lo = -1.0, double hi = 1.0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> v(n);
    for (auto& s : v) s = static_cast<T>(dist(gen));
    return v;
}

// Positive, asymmetric weights: a window read backwards or shifted changes the result.
template <typename T>
std::vector<T> random_window(std::size_t n, unsigned seed) {
    return random_values<T>(n, seed, 0.2, 1.8);
}

// Distinct, exactly representable values that no computation here produces.
template <typename T>
std::vector<T> sentinel(std::size_t n) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(1000.5 + 0.25 * static_cast<double>(i));
    return v;
}

// Welch densities of the defining formula, each bin a direct DFT in long double:
// pxx[k] = 2/(Navg·Nft·rate) Σj |Xj[k]|², pxy[k] likewise with Xj[k]·conj(Yj[k]),
// bin 0 halved. pxy is interleaved (real, imaginary).
struct Welch {
    std::uint64_t Navg = 0;
    std::vector<double> pxx, pyy, pxy;
};

template <typename T>
Welch welch_reference(const std::vector<T>& x, const std::vector<T>& y, std::uint64_t Nft,
                      std::uint64_t Nstep, double rate, const std::vector<T>* window) {
    const std::uint64_t len = x.size();
    const std::uint64_t Nout = Nft / 2 + 1;
    Welch r;
    r.pxx.assign(Nout, 0.0);
    r.pyy.assign(Nout, 0.0);
    r.pxy.assign(2 * Nout, 0.0);
    if (len < Nft) return r;
    r.Navg = (len - Nft) / Nstep + 1;

    const long double two_pi = 2.0L * std::acos(-1.0L);
    std::vector<long double> c(Nft), s(Nft);
    for (std::uint64_t m = 0; m < Nft; ++m) {
        c[m] = std::cos(two_pi * static_cast<long double>(m) / static_cast<long double>(Nft));
        s[m] = std::sin(two_pi * static_cast<long double>(m) / static_cast<long double>(Nft));
    }
    std::vector<long double> sxx(Nout), syy(Nout), sre(Nout), sim(Nout);
    for (std::uint64_t j = 0; j < r.Navg; ++j) {
        for (std::uint64_t k = 0; k < Nout; ++k) {
            long double xr = 0, xi = 0, yr = 0, yi = 0;
            for (std::uint64_t n = 0; n < Nft; ++n) {
                const long double w = window ? static_cast<long double>((*window)[n]) : 1.0L;
                const long double a = w * static_cast<long double>(x[j * Nstep + n]);
                const long double b = w * static_cast<long double>(y[j * Nstep + n]);
                const std::uint64_t m = (k * n) % Nft;
                xr += a * c[m];
                xi -= a * s[m];
                yr += b * c[m];
                yi -= b * s[m];
            }
            sxx[k] += xr * xr + xi * xi;
            syy[k] += yr * yr + yi * yi;
            sre[k] += xr * yr + xi * yi;  // X·conj(Y)
            sim[k] += xi * yr - xr * yi;
        }
    }
    const long double scale =
        2.0L / (static_cast<long double>(r.Navg) * static_cast<long double>(Nft) * rate);
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const long double f = k == 0 ? 0.5L * scale : scale;
        r.pxx[k] = static_cast<double>(sxx[k] * f);
        r.pyy[k] = static_cast<double>(syy[k] * f);
        r.pxy[2 * k] = static_cast<double>(sre[k] * f);
        r.pxy[2 * k + 1] = static_cast<double>(sim[k] * f);
    }
    return r;
}

// `length` samples of every channel, all read from the one value at *sample (stride 0,
// each channel at the offset in offsets, which the caller keeps alive with the value): a
// signal as long as a test likes that needs no memory, for runs meant to be stopped.
inline pelmora::StridedSignal<double> repeated_sample(const double* sample,
                                                      const std::ptrdiff_t* offsets,
                                                      std::uint64_t length) {
    pelmora::StridedSignal<double> x;
    x.data = sample;
    x.channel_offsets = offsets;
    x.stride = 0;
    x.length = length;
    return x;
}

inline double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::fabs(e));
    return m;
}

// Every value within tol · scale of the expected one (scale: the largest expected
// magnitude unless given).
template <typename T>
void expect_close(const T* actual, const std::vector<double>& expected, double tol,
                  const char* what, double scale = -1.0) {
    if (scale < 0) scale = max_abs(expected);
    const double bound = tol * scale;
    int reported = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const double diff = std::fabs(static_cast<double>(actual[k]) - expected[k]);
        if (!(diff <= bound) && reported++ < 5)
            ADD_FAILURE() << what << "[" << k << "] = " << actual[k] << ", expected "
                          << expected[k] << " (|diff| " << diff << " > " << bound << ")";
    }
}

template <typename T>
std::vector<double> as_double(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

// Same bit patterns, value by value.
template <typename T>
void expect_same_bits(const T* actual, const T* expected, std::size_t n, const char* what) {
    int reported = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::memcmp(&actual[k], &expected[k], sizeof(T)) != 0 && reported++ < 5)
            ADD_FAILURE() << what << "[" << k << "] = " << actual[k] << ", expected bit for bit "
                          << expected[k];
    }
}

template <typename T>
void expect_same_bits(const std::vector<T>& actual, const std::vector<T>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    expect_same_bits(actual.data(), expected.data(), actual.size(), what);
}

// The three outputs of cross, sized for an engine and filled with one value.
template <typename T>
struct CrossOut {
    std::vector<T> pxx, pyy, pxy;
    CrossOut(std::uint64_t Nout, T fill) : pxx(Nout, fill), pyy(Nout, fill), pxy(2 * Nout, fill) {}
    CrossOut(std::vector<T> xx, std::vector<T> yy, std::vector<T> xy)
        : pxx(std::move(xx)), pyy(std::move(yy)), pxy(std::move(xy)) {}
};

template <typename T>
void expect_same_bits(const CrossOut<T>& actual, const CrossOut<T>& expected) {
    expect_same_bits(actual.pxx, expected.pxx, "pxx");
    expect_same_bits(actual.pyy, expected.pyy, "pyy");
    expect_same_bits(actual.pxy, expected.pxy, "pxy");
}

template <typename T>
std::vector<T> run_psd(pelmora::Densor<T>& e, const std::vector<T>& x) {
    std::vector<T> out(e.Nout(), T(0));
    e.psd(x.data(), x.size(), out.data());
    return out;
}

template <typename T>
CrossOut<T> run_cross(pelmora::Densor<T>& e, const std::vector<T>& x, const std::vector<T>& y) {
    CrossOut<T> out(e.Nout(), T(0));
    e.cross(x.data(), y.data(), x.size(), out.pxx.data(), out.pyy.data(), out.pxy.data());
    return out;
}

// Read access to protected engine fields of any engine object, workers included,
// through member pointers formed in a derived class.
template <typename T>
struct FieldsOf : pelmora::DensorFFTW<T> {
    static auto window_field() { return &FieldsOf::window; }
    static auto owns_window_field() { return &FieldsOf::owns_window; }
    static auto plan_field() { return &FieldsOf::plan; }
    static auto plan_cross_field() { return &FieldsOf::plan_cross; }
    static auto seg_buf_field() { return &FieldsOf::seg_buf; }
    static auto spec_buf_field() { return &FieldsOf::spec_buf; }
    static auto spec_buf_cross_field() { return &FieldsOf::spec_buf_cross; }
};

template <typename T>
struct ThreadedFieldsOf : pelmora::ThreadedDensor<T> {
    static auto Nthreads_field() { return &ThreadedFieldsOf::Nthreads; }
    static auto workers_field() { return &ThreadedFieldsOf::workers; }
};

template <typename T>
const T* window_of(const pelmora::Densor<T>& e) {
    return e.*FieldsOf<T>::window_field();
}

template <typename T>
bool owns_window_of(const pelmora::Densor<T>& e) {
    return e.*FieldsOf<T>::owns_window_field();
}

// The FFTW state of a single-threaded engine (or of a worker, which is one).
struct FftwState {
    bool plan, plan_cross, seg_buf, spec_buf, spec_buf_cross;
};

template <typename T>
FftwState fftw_state_of(const pelmora::Densor<T>& e) {
    const auto& f = dynamic_cast<const pelmora::DensorFFTW<T>&>(e);
    return {f.*FieldsOf<T>::plan_field() != nullptr, f.*FieldsOf<T>::plan_cross_field() != nullptr,
            f.*FieldsOf<T>::seg_buf_field() != nullptr, f.*FieldsOf<T>::spec_buf_field() != nullptr,
            f.*FieldsOf<T>::spec_buf_cross_field() != nullptr};
}

template <typename T>
const std::vector<std::unique_ptr<pelmora::Densor<T>>>& workers_of(const pelmora::ThreadedDensor<T>& e) {
    return e.*ThreadedFieldsOf<T>::workers_field();
}

template <typename T>
std::int32_t nthreads_of(const pelmora::ThreadedDensor<T>& e) {
    return e.*ThreadedFieldsOf<T>::Nthreads_field();
}

// Outside the engine's contract: psd and cross must leave their outputs exactly as
// they were and report no segment.
template <typename T>
void expect_calls_do_nothing(pelmora::Densor<T>& e, std::uint64_t len) {
    constexpr std::size_t room = 64;  // more than any Nout used with this helper
    const auto x = random_values<T>(std::max<std::uint64_t>(len, 1), 91);
    const auto y = random_values<T>(std::max<std::uint64_t>(len, 1), 92);
    std::vector<T> out = sentinel<T>(room);
    e.psd(x.data(), len, out.data());
    EXPECT_EQ(e.Navg(), 0u) << "psd";
    expect_same_bits(out, sentinel<T>(room), "psd out");

    CrossOut<T> c(sentinel<T>(room), sentinel<T>(room), sentinel<T>(2 * room));
    e.cross(x.data(), y.data(), len, c.pxx.data(), c.pyy.data(), c.pxy.data());
    EXPECT_EQ(e.Navg(), 0u) << "cross";
    expect_same_bits(c, CrossOut<T>(sentinel<T>(room), sentinel<T>(room), sentinel<T>(2 * room)));
}

}  // namespace pelmora_test
