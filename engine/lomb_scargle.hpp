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
#include <vector>

namespace pelmora {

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
        }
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

    void sum_directly(std::uint64_t first, std::uint64_t n, Sums* sums) const {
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
};

}  // namespace pelmora
