// Thomson's multitaper estimate: every record transformed once per taper, the tapered
// spectra combined bin by bin, in double, unscaled. With fixed weights λ_k the sums are
// Σ λ_k |X_k|² (and Σ λ_k |Y_k|², Σ λ_k conj(X_k)·Y_k); adaptively, each record's
// weights are found by Thomson's iteration (Percival & Walden 1993, §7.4), all its bins
// at once, until the largest change of any bin's weights is small. The tapered spectra
// themselves can be kept instead, for the harmonic F-test.
#pragma once

#include "densor.hpp"
#include "kernels.hpp"
#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_transform.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace pelmora {

enum class TaperCombine : int {
    fixed = 0,     // Σ λ_k S_k: weights as given
    adaptive = 1,  // Thomson's adaptive weights (psd only)
    tapered = 2,   // every X_k kept: (records, tapers, bins) complex
};

struct TaperSetup {
    SegmentGeometry geometry;  // nperseg: the record's length, hop unused
    std::uint64_t channels = 0;
    std::uint64_t tapers = 0;
    TaperCombine combine = TaperCombine::fixed;
    std::uint64_t max_iter = 150;
    // Adaptive: the bins a one-sided spectrum folds two frequencies into count twice in
    // the power the weights are computed from (every bin but 0 and an even nfft's last).
    bool one_sided = true;
};

struct TaperOutputs {
    double* xx = nullptr;  // channels × bins
    double* yy = nullptr;
    double* xy = nullptr;  // channels × bins complex; `tapered`: channels × tapers × bins
    double* dof = nullptr;  // adaptive: 2 (Σ d_k²)² / Σ d_k⁴ per bin
};

namespace detail {

// One taper's round: its weights d from the estimate P, each bin's squared change
// added to moved and the next estimate's sums Σ d² S and Σ d² to num and den. The
// arrays never overlap; saying so lets the compiler vectorise the loop, which runs
// in AVX2 where the processor has it (kernels.hpp: the same results).
PELMORA_LOOP void reweigh_loop(const double* __restrict P, const double* __restrict S,
                               double lam, double rest, double root, std::uint64_t bins,
                               double* __restrict d, double* __restrict moved,
                               double* __restrict num, double* __restrict den) {
    for (std::uint64_t b = 0; b < bins; ++b) {
        const double now = P[b] / (lam * P[b] + rest) * root;
        const double step = d[b] - now;
        d[b] = now;
        moved[b] += step * step;
        const double d2 = now * now;
        num[b] += d2 * S[b];
        den[b] += d2;
    }
}
PELMORA_VECTOR_LOOP(reweigh)

// How many bins' weights moved by a mean square of 1e-10 or more over the K tapers in a
// round; a NaN change counts. A count rather than a flag, so that the test vectorises.
PELMORA_LOOP std::uint64_t unsettled_bins_loop(const double* __restrict moved, double K,
                                               std::uint64_t bins) {
    std::uint64_t count = 0;
    for (std::uint64_t b = 0; b < bins; ++b) count += !(moved[b] / K < 1e-10);
    return count;
}
PELMORA_VECTOR_LOOP(unsettled_bins)

}  // namespace detail

template <typename T>
class TaperSums {
    using Api = detail::Fftw<T>;

public:
    // tapers: K rows of nperseg values; weights: λ_k. Plans on the calling thread, which
    // holds the interpreter lock; throws std::bad_alloc, std::length_error or
    // std::runtime_error.
    TaperSums(const TaperSetup& setup, const T* tapers, const double* weights)
        : s(setup), tapers(tapers), weights(weights, weights + setup.tapers),
          plan(PlanCache<T>::get(setup.geometry.complex_input, setup.geometry.nfft)) {
        if (setup.combine != TaperCombine::adaptive) return;
        folds = fold_of_bins(setup);
        for (double lam : this->weights) roots.push_back(std::sqrt(lam));
    }

    // Every record of x (and y) on up to `workers` threads; returns false if the poll
    // stopped the work. not_converged counts the records whose adaptive weights were
    // still moving after max_iter iterations.
    bool run(const StridedSignal<T>& x, const StridedSignal<T>* y, const TaperOutputs& out,
             unsigned workers, const std::function<bool()>& poll,
             std::uint64_t* not_converged) {
        const SegmentGeometry& g = s.geometry;
        const std::uint64_t bins = g.bins(), K = s.tapers;
        std::atomic<std::uint64_t> unsettled{0};
        // A worker's scratch: one transformer, whose input buffer serves every taper in
        // turn (the taper is passed with the samples), the spectrum of x (and of y, for
        // cross sums), a gather buffer only for a record that does not lie contiguous,
        // and for adaptive weights the record's K powers and the iteration's arrays.
        struct Scratch {
            SegmentTransformer<T> transformer;
            std::unique_ptr<T, void (*)(void*)> gathered{nullptr, fftw_free},
                gathered_y{nullptr, fftw_free};
            std::unique_ptr<T, void (*)(T*)> spec{nullptr, nullptr}, spec_y{nullptr, nullptr};
            std::vector<double> powers{};  // adaptive only: K × bins
            AdaptiveScratch adaptive{};
        };
        auto make_scratch = [&] {
            Scratch w{SegmentTransformer<T>(g, tapers, plan->get(), plan->in_place,
                                            GatherBuffer::none)};
            if (!w.transformer.lies_whole(x, 0)) w.gathered = w.transformer.sample_buffer();
            if (y != nullptr && !w.transformer.lies_whole(*y, 0))
                w.gathered_y = w.transformer.sample_buffer();
            w.spec = SegmentTransformer<T>::spectrum(g);
            if (y != nullptr) w.spec_y = SegmentTransformer<T>::spectrum(g);
            if (s.combine == TaperCombine::adaptive) {
                w.powers.resize(K * bins);
                w.adaptive = {std::vector<double>(K * bins), std::vector<double>(bins),
                              std::vector<double>(bins), std::vector<double>(bins),
                              std::vector<double>(bins)};
            }
            return w;
        };
        auto body = [&](Scratch& w, std::uint64_t c, WorkControl& control, unsigned worker) {
            if (!control.keep_going(worker)) return;
            SegmentTransformer<T>& t = w.transformer;
            const T* px = t.samples(x, c, 0, 1, w.gathered.get());
            const T* py = y != nullptr ? t.samples(*y, c, 0, 1, w.gathered_y.get()) : nullptr;
            T* const X = w.spec.get();
            double* xx = out.xx != nullptr ? out.xx + c * bins : nullptr;
            double* yy = out.yy != nullptr ? out.yy + c * bins : nullptr;
            double* xy = out.xy != nullptr ? out.xy + 2 * c * bins : nullptr;
            if (s.combine == TaperCombine::tapered) {
                for (std::uint64_t k = 0; k < K; ++k) {
                    t.transform_samples(px, taper(k), X);
                    std::copy(X, X + 2 * bins, out.xy + 2 * (c * K + k) * bins);
                }
                return;
            }
            if (xx != nullptr && s.combine == TaperCombine::fixed) std::fill(xx, xx + bins, 0.0);
            if (yy != nullptr) std::fill(yy, yy + bins, 0.0);
            if (xy != nullptr) std::fill(xy, xy + 2 * bins, 0.0);
            for (std::uint64_t k = 0; k < K; ++k) {
                t.transform_samples(px, taper(k), X);
                const double lam = weights[k];
                if (s.combine == TaperCombine::adaptive) {
                    double* p = w.powers.data() + k * bins;
                    for (std::uint64_t b = 0; b < bins; ++b) p[b] = squared(X, b);
                    continue;
                }
                if (xx != nullptr)
                    for (std::uint64_t b = 0; b < bins; ++b) xx[b] += lam * squared(X, b);
                if (py == nullptr) continue;
                T* const Y = w.spec_y.get();
                t.transform_samples(py, taper(k), Y);
                if (yy != nullptr)
                    for (std::uint64_t b = 0; b < bins; ++b) yy[b] += lam * squared(Y, b);
                if (xy != nullptr)
                    for (std::uint64_t b = 0; b < bins; ++b) {
                        const double xr = X[2 * b], xi = X[2 * b + 1];
                        const double yr = Y[2 * b], yi = Y[2 * b + 1];
                        xy[2 * b] += lam * (xr * yr + xi * yi);
                        xy[2 * b + 1] += lam * (xr * yi - xi * yr);
                    }
            }
            if (s.combine == TaperCombine::adaptive &&
                !adapt(w.powers.data(), w.adaptive, xx,
                       out.dof != nullptr ? out.dof + c * bins : nullptr))
                ++unsettled;
        };
        const bool done = run_items(s.channels, workers, poll, make_scratch, body);
        *not_converged = unsettled.load();
        return done;
    }

private:
    const T* taper(std::uint64_t k) const { return tapers + k * s.geometry.nperseg; }

    static double squared(const T* X, std::uint64_t b) {
        const double re = X[2 * b], im = X[2 * b + 1];
        return re * re + im * im;
    }

    // How many frequencies each bin stands for in the power the weights see.
    static std::vector<double> fold_of_bins(const TaperSetup& s) {
        const std::uint64_t nfft = s.geometry.nfft, bins = s.geometry.bins();
        std::vector<double> folds(bins, 1.0);
        if (s.one_sided)
            for (std::uint64_t b = 1; b < bins; ++b)
                if (!(nfft % 2 == 0 && 2 * b == nfft)) folds[b] = 2.0;
        return folds;
    }

    // The adaptive iteration's arrays, a worker's own, each one value a bin.
    struct AdaptiveScratch {
        std::vector<double> d;  // K × bins
        std::vector<double> iterate, moved, num, den;  // bins each
    };

    // Thomson's weights for one record from its tapers' powers S_k (K × bins): starting
    // from the first two tapers' eigenvalue-weighted mean, d_k = √λ_k·P / (λ_k·P +
    // (1 − λ_k)·σ²) and P = Σ d_k² S_k / Σ d_k² in turn, σ² the record's variance
    // estimated from the fixed-weight spectrum by the trapezoidal rule over the bins.
    // Stops once the mean square change of the weights is below 1e-10 in every bin, or
    // after max_iter rounds (then returns false). A bin whose change is NaN never
    // passes that test, as in MNE-Python, whose largest change is then NaN: a record
    // with a NaN or an infinity, or one of zeros (whose weights are 0/0), iterates to
    // max_iter, counts as unsettled and gives NaN. Writes Σ d_k² S_k / Σ d_k²
    // (unfolded) and, if asked, the degrees of freedom. A round replaces each weight in
    // d while it adds up the next P's sums, so that the weights are held once and read
    // once a round. Every loop runs along the bins, the tapers outside, so that the
    // compiler vectorises it; each bin's sums still add the tapers in order.
    bool adapt(const double* S, AdaptiveScratch& w, double* psd, double* dof) const {
        const std::uint64_t bins = s.geometry.bins(), K = s.tapers;
        double* P = w.iterate.data();
        double* d = w.d.data();
        double* moved = w.moved.data();  // Σ_k (change of d_k)² per bin
        double* num = w.num.data();
        double* den = w.den.data();
        const double* fold = folds.data();
        double lam_sum = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) lam_sum += weights[k];
        // σ²: the fixed-weight power, integrated over the bins.
        std::fill(num, num + bins, 0.0);
        for (std::uint64_t k = 0; k < K; ++k)
            for (std::uint64_t b = 0; b < bins; ++b) num[b] += weights[k] * S[k * bins + b];
        double total = 0.0;
        for (std::uint64_t b = 0; b < bins; ++b) total += fold[b] * num[b] / lam_sum;
        double ends = fold[0] * num[0] / lam_sum;
        ends += bins > 1 ? fold[bins - 1] * num[bins - 1] / lam_sum : ends;
        const double variance =
            s.one_sided ? (total - 0.5 * ends) / (2.0 * static_cast<double>(bins))
                        : total / static_cast<double>(bins);
        const double l0 = weights[0], l1 = K > 1 ? weights[1] : 0.0;
        for (std::uint64_t b = 0; b < bins; ++b) {
            const double s1 = K > 1 ? S[bins + b] : 0.0;
            P[b] = fold[b] * (l0 * S[b] + l1 * s1) / (l0 + l1);
        }
        std::fill(d, d + K * bins, 0.0);  // the weights before the first round
        bool settled = false;
        for (std::uint64_t round = 0; round < s.max_iter; ++round) {
            std::fill(moved, moved + bins, 0.0);
            std::fill(num, num + bins, 0.0);
            std::fill(den, den + bins, 0.0);
            for (std::uint64_t k = 0; k < K; ++k) {
                const double lam = weights[k], rest = (1.0 - lam) * variance, root = roots[k];
                detail::reweigh(P, S + k * bins, lam, rest, root, bins, d + k * bins, moved,
                                num, den);
            }
            if (detail::unsettled_bins(moved, static_cast<double>(K), bins) == 0) {
                settled = true;
                break;
            }
            for (std::uint64_t b = 0; b < bins; ++b) P[b] = fold[b] * num[b] / den[b];
        }
        for (std::uint64_t b = 0; b < bins; ++b) psd[b] = P[b] / fold[b];
        if (dof == nullptr) return settled;
        std::fill(num, num + bins, 0.0);
        std::fill(den, den + bins, 0.0);
        for (std::uint64_t k = 0; k < K; ++k)
            for (std::uint64_t b = 0; b < bins; ++b) {
                const double sq = d[k * bins + b] * d[k * bins + b];
                num[b] += sq;
                den[b] += sq * sq;
            }
        // No weight at all gives no degrees of freedom; NaN weights give NaN.
        for (std::uint64_t b = 0; b < bins; ++b)
            dof[b] = den[b] == 0.0 ? 0.0 : 2.0 * num[b] * num[b] / den[b];
        return settled;
    }

    TaperSetup s;
    const T* tapers;
    std::vector<double> weights;
    std::vector<double> folds, roots;  // adaptive: each bin's fold, each √λ_k
    typename PlanCache<T>::Handle plan;
};

}  // namespace pelmora
