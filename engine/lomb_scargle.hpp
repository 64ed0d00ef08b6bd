// The Lomb-Scargle periodogram of unevenly sampled data, from its sums over the samples.
//
// At each angular frequency ω the fit needs six weighted sums over the samples j:
// Σ w cos ωt, Σ w sin ωt, Σ w cos² ωt, Σ w cos ωt sin ωt, Σ w y cos ωt, Σ w y sin ωt.
// The phase τ that decouples the fit's sine and cosine only rotates (cos ωt, sin ωt), so
// the sums at ωt − τ follow from these by the angle-difference formulas: one pass over
// the samples per frequency, one cos and sin per sample and frequency.
//
// On an evenly spaced grid of frequencies (ω_k = ω_0 + k·Δ) even that is avoided:
// e^{iω_{k+1}t} = e^{iω_k t}·e^{iΔt}, a complex product per term, restarted from cos and
// sin every `run` frequencies so that rounding cannot build up.
#pragma once

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

namespace pelmora {

namespace detail {

// Phases up to this size are reduced exactly enough by sincos_reduced (below).
constexpr double reduced_limit = 1e8;

// cos x and sin x for |x| <= reduced_limit, with no branch and no call, so that a loop of
// them vectorises (libm's sin and cos are called once per value). x less the nearest
// multiple k of π/2 leaves r in [−π/4, π/4]: π/2 is split in three, the first two with 26
// significant bits, so that k·part is exact for |k| < 2^27, and what the three leave out
// of π/2 is below 2^−105. Taylor series to r^17 and r^18 then err by less than 1e-19, and
// the quadrant k mod 4 swaps and signs the two.
inline void sincos_reduced(double x, double& cosine, double& sine) {
    constexpr double rounding = 0x1.8p52;  // adding and taking it off rounds to an integer
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    constexpr double half_pi_1 = 0x1.921fb5p+0, half_pi_2 = 0x1.110b46p-26,
                     half_pi_3 = 0x1.1a62633145c07p-54;
    const double k = (x * two_over_pi + rounding) - rounding;
    const double r = ((x - k * half_pi_1) - k * half_pi_2) - k * half_pi_3;
    const double r2 = r * r;
    constexpr double s1 = -1.0 / 6, s2 = 1.0 / 120, s3 = -1.0 / 5040, s4 = 1.0 / 362880,
                     s5 = -1.0 / 39916800, s6 = 1.0 / 6227020800.0,
                     s7 = -1.0 / 1307674368000.0, s8 = 1.0 / 355687428096000.0;
    constexpr double c1 = -1.0 / 2, c2 = 1.0 / 24, c3 = -1.0 / 720, c4 = 1.0 / 40320,
                     c5 = -1.0 / 3628800, c6 = 1.0 / 479001600.0, c7 = -1.0 / 87178291200.0,
                     c8 = 1.0 / 20922789888000.0, c9 = -1.0 / 6402373705728000.0;
    const double sin_r =
        r + r * r2 * (s1 + r2 * (s2 + r2 * (s3 + r2 * (s4 + r2 * (s5 + r2 * (s6 + r2 * (s7 + r2 * s8)))))));
    const double cos_r =
        1.0 + r2 * (c1 + r2 * (c2 + r2 * (c3 + r2 * (c4 + r2 * (c5 + r2 * (c6 + r2 * (c7 + r2 * (c8 + r2 * c9))))))));
    // k − 4·round(k/4), in {−2, …, 2}: the quadrant, as a double so that the selects
    // below stay in the vector registers.
    const double q = k - 4.0 * ((k * 0.25 + rounding) - rounding);
    const bool swap = q == 1.0 || q == -1.0;
    const double sin_q = swap ? cos_r : sin_r, cos_q = swap ? sin_r : cos_r;
    sine = (q < 0.0 || q > 1.5) ? -sin_q : sin_q;
    cosine = (q > 0.5 || q < -1.5) ? -cos_q : cos_q;
}

}  // namespace detail

enum class LombNormalization : int { power = 0, normalize = 1, amplitude = 2 };

struct LombSetup {
    const double* t = nullptr;  // sample times
    const double* y = nullptr;
    const double* w = nullptr;  // weights, summing to 1
    std::uint64_t samples = 0;
    const double* freqs = nullptr;  // angular frequencies
    std::uint64_t count = 0;
    bool even_grid = false;  // freqs[k] = freqs[0] + k·step, to rounding
    double step = 0.0;
    bool floating_mean = false;
    LombNormalization normalization = LombNormalization::power;
};

class LombScargle {
public:
    // Frequencies that share one restart of the recurrence, and one work item.
    static constexpr std::uint64_t run = 64;

    explicit LombScargle(const LombSetup& setup) : s(setup) {
        for (std::uint64_t j = 0; j < s.samples; ++j) {
            mean_y += s.w[j] * s.y[j];
            mean_square_y += s.w[j] * s.y[j] * s.y[j];
            longest_time = std::max(longest_time, std::abs(s.t[j]));
        }
        if (s.samples > 0 && !std::isfinite(std::accumulate(s.t, s.t + s.samples, 0.0)))
            longest_time = std::numeric_limits<double>::infinity();
    }

    // The periodogram into out (count values; amplitude: count complex values, real
    // part first), on up to `workers` threads. `given`, if not null, holds each
    // frequency's sums already (six rows of count values: Σw cos, Σw sin, Σw cos²,
    // Σw cos·sin, Σwy cos, Σwy sin), found another way; they are only finished here.
    bool compute(double* out, unsigned workers, const std::function<bool()>& poll,
                 const double* given = nullptr) const {
        const std::uint64_t items = (s.count + run - 1) / run;
        auto make_state = [] { return std::vector<Sums>(run); };
        auto body = [&](std::vector<Sums>& sums, std::uint64_t item, WorkControl& control,
                        unsigned worker) {
            if (!control.keep_going(worker)) return;
            const std::uint64_t first = item * run;
            const std::uint64_t n = std::min(run, s.count - first);
            std::fill(sums.begin(), sums.begin() + n, Sums{});
            if (given != nullptr)
                for (std::uint64_t k = 0; k < n; ++k) {
                    const double* g = given + first + k;
                    const std::uint64_t row = s.count;
                    sums[k] = {g[0], g[row], g[2 * row], g[3 * row], g[4 * row], g[5 * row]};
                }
            else if (s.even_grid)
                sum_by_recurrence(first, n, sums.data());
            else
                sum_directly(first, n, sums.data());
            for (std::uint64_t k = 0; k < n; ++k) finish(sums[k], first + k, out);
        };
        return run_items(items, workers, poll, make_state, body);
    }

private:
    struct Sums {
        double c = 0, s = 0, cc = 0, cs = 0, yc = 0, ys = 0;
    };

    void add(Sums& a, std::uint64_t j, double cosine, double sine) const {
        const double w = s.w[j], wy = w * s.y[j];
        a.c += w * cosine;
        a.s += w * sine;
        a.cc += w * cosine * cosine;
        a.cs += w * cosine * sine;
        a.yc += wy * cosine;
        a.ys += wy * sine;
    }

    // The run's frequencies side by side, so that the loop over them vectorises; each
    // frequency's sums still add the samples in their order.
    void sum_directly(std::uint64_t first, std::uint64_t n, Sums* sums) const {
        double largest = 0.0;
        for (std::uint64_t k = 0; k < n; ++k)
            largest = std::max(largest, std::abs(s.freqs[first + k]));
        if (!(largest * longest_time <= detail::reduced_limit)) {
            sum_with_libm(first, n, sums);
            return;
        }
        alignas(64) double omega[run], c[run] = {}, sn[run] = {}, cc[run] = {}, cs[run] = {},
                                       yc[run] = {}, ys[run] = {};
        std::copy(s.freqs + first, s.freqs + first + n, omega);
        for (std::uint64_t j = 0; j < s.samples; ++j) {
            const double t = s.t[j], w = s.w[j], wy = w * s.y[j];
            for (std::uint64_t k = 0; k < n; ++k) {
                double cosine, sine;
                detail::sincos_reduced(omega[k] * t, cosine, sine);
                c[k] += w * cosine;
                sn[k] += w * sine;
                cc[k] += w * cosine * cosine;
                cs[k] += w * cosine * sine;
                yc[k] += wy * cosine;
                ys[k] += wy * sine;
            }
        }
        for (std::uint64_t k = 0; k < n; ++k) sums[k] = {c[k], sn[k], cc[k], cs[k], yc[k], ys[k]};
    }

    // Phases too large (or not finite) for sincos_reduced.
    void sum_with_libm(std::uint64_t first, std::uint64_t n, Sums* sums) const {
        for (std::uint64_t k = 0; k < n; ++k) {
            const double omega = s.freqs[first + k];
            for (std::uint64_t j = 0; j < s.samples; ++j) {
                const double phase = omega * s.t[j];
                add(sums[k], j, std::cos(phase), std::sin(phase));
            }
        }
    }

    // Sample by sample, the run's frequencies each one rotation further.
    void sum_by_recurrence(std::uint64_t first, std::uint64_t n, Sums* sums) const {
        const double omega = s.freqs[first];
        for (std::uint64_t j = 0; j < s.samples; ++j) {
            const double t = s.t[j];
            double re = std::cos(omega * t), im = std::sin(omega * t);
            const double step_re = std::cos(s.step * t), step_im = std::sin(s.step * t);
            for (std::uint64_t k = 0; k < n; ++k) {
                add(sums[k], j, re, im);
                const double next_re = re * step_re - im * step_im;
                im = re * step_im + im * step_re;
                re = next_re;
            }
        }
    }

    // The fit at frequency k from its sums, as the periodogram's definition forms it.
    void finish(const Sums& a, std::uint64_t k, double* out) const {
        double cc = a.cc, ss = 1.0 - a.cc, cs = a.cs;
        if (s.floating_mean) {
            cc -= a.c * a.c;
            ss -= a.s * a.s;
            cs -= a.c * a.s;
        }
        const double tau = 0.5 * std::atan2(2.0 * cs, cc - ss);
        const double ct = std::cos(tau), st = std::sin(tau);
        // The sums at ωt − τ.
        const double c_tau = ct * a.c + st * a.s, s_tau = ct * a.s - st * a.c;
        double yc = ct * a.yc + st * a.ys, ys = ct * a.ys - st * a.yc;
        double cc_tau = ct * ct * a.cc + 2.0 * ct * st * a.cs + st * st * (1.0 - a.cc);
        double ss_tau = 1.0 - cc_tau;
        if (s.floating_mean) {
            yc -= mean_y * c_tau;
            ys -= mean_y * s_tau;
            cc_tau -= c_tau * c_tau;
            ss_tau -= s_tau * s_tau;
        }
        // Neither may vanish, nor come out a rounding error below zero.
        constexpr double least = std::numeric_limits<double>::epsilon() / 2;
        cc_tau = std::max(cc_tau, least);
        ss_tau = std::max(ss_tau, least);
        const double amp_c = yc / cc_tau, amp_s = ys / ss_tau;
        const double power = 2.0 * (amp_c * yc + amp_s * ys);
        switch (s.normalization) {
            case LombNormalization::power:
                out[k] = power * (static_cast<double>(s.samples) / 4.0);
                return;
            case LombNormalization::normalize: {
                const double spread = s.floating_mean ? mean_square_y - mean_y * mean_y
                                                      : mean_square_y;
                out[k] = power * (0.5 / spread);
                return;
            }
            case LombNormalization::amplitude: {
                const std::complex<double> z =
                    std::complex<double>(amp_c, amp_s) * std::polar(1.0, tau);
                out[2 * k] = z.real();
                out[2 * k + 1] = z.imag();
                return;
            }
        }
    }

    LombSetup s;
    double mean_y = 0.0, mean_square_y = 0.0;  // Σ w y and Σ w y²
    double longest_time = 0.0;                 // max |t|; infinite when some t is not finite
};

}  // namespace pelmora
