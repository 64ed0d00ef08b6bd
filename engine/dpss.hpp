// Discrete prolate spheroidal sequences (Slepian tapers) and their concentrations.
//
// The tapers of M points and half-bandwidth W are the eigenvectors of a symmetric
// tridiagonal matrix that commutes with the concentration problem's sinc matrix
// (Percival & Walden 1993, §8.3): diagonal ((M − 1 − 2n)/2)² cos 2πW, off-diagonal
// n(M − n)/2. The matrix is persymmetric, so each eigenvector is symmetric or
// antisymmetric, and an unreduced tridiagonal's k-th largest eigenvalue has the vector
// of k sign changes: taper k has parity k mod 2. The problem therefore splits into two
// of half the size, one per parity, which also keeps a symmetric taper apart from the
// antisymmetric one whose eigenvalue nearly equals its own (the tapers beyond 2NW come
// in such pairs). In each half:
//  - the eigenvalues by bisection on Sturm counts (the count of negative pivots of
//    T − xI is the number of eigenvalues below x), several at once, one per lane of a
//    vectorised loop;
//  - each eigenvector by inverse iteration from its bisected eigenvalue: a tridiagonal
//    LU with partial pivoting of T − λI, solved a fixed three times.
// O(M) per taper and bisection step, no M × M matrix. The tapers are normalised to unit
// energy and signed as scipy.signal.windows.dpss signs them: a symmetric taper with a
// positive sum, an antisymmetric one positive at its first sample whose square exceeds
// max(1e-7, 1/M). The concentration of a taper w is Σ_k r_ww[k]·sin(2πWk)/(πk) over the
// lags |k| < M of its autocorrelation r_ww (2W at k = 0); by Parseval on a circle of
// L ≥ 2M − 1 points this is (1/L)·Σ_j |X_j|²·S_j, X the taper's DFT and S the kernel's,
// so one real FFT per taper.
//
// Every eigenvalue, vector and concentration is computed by itself, in a fixed order of
// operations: the results are the same bits for any number of workers.
#pragma once

#include "densor.hpp"
#include "fast_length.hpp"
#include "parallel.hpp"
#include "plan_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace pelmora {

namespace detail {

// One parity's half of the tridiagonal problem: the equations of the first ⌈M/2⌉ (or
// ⌊M/2⌋) samples, the others being those mirrored, with or without a sign.
struct DpssHalf {
    std::vector<double> diag, off;  // off[i] couples samples i and i + 1
    std::vector<double> off_squared;
    double lower = 0, upper = 0;  // every eigenvalue lies between (Gershgorin)
    double norm = 0;              // the largest absolute row sum
    double pivot_floor = 0;       // the smallest pivot magnitude a Sturm count lets through

    std::uint64_t size() const { return diag.size(); }
};

// The half of parity 0 (symmetric tapers) or 1 (antisymmetric) of the M-point problem.
// With M = 2m, the mirrored sample m − 1 couples to itself: its diagonal gains (or
// loses) the coupling to sample m. With M = 2m + 1, the centre sample of a symmetric
// taper is coupled twice to its neighbour; scaling it by 1/√2 restores a symmetric
// matrix. The centre of an antisymmetric taper is zero and drops out.
inline DpssHalf dpss_half(std::uint64_t points, double w, int parity) {
    const double m_points = static_cast<double>(points);
    const double c = std::cos(2 * M_PI * w);
    const std::uint64_t m = points / 2;
    const bool odd_length = points % 2 == 1;
    const std::uint64_t size = odd_length && parity == 0 ? m + 1 : m;
    DpssHalf h;
    h.diag.resize(size);
    h.off.resize(size > 0 ? size - 1 : 0);
    for (std::uint64_t n = 0; n < size; ++n) {
        const double half_distance = (m_points - 1 - 2 * static_cast<double>(n)) / 2;
        h.diag[n] = half_distance * half_distance * c;
    }
    for (std::uint64_t n = 0; n + 1 < size; ++n) {
        const double next = static_cast<double>(n + 1);
        h.off[n] = next * (m_points - next) / 2;
    }
    if (!odd_length) {
        const double across = static_cast<double>(m) * (m_points - static_cast<double>(m)) / 2;
        h.diag[m - 1] += parity == 0 ? across : -across;
    } else if (parity == 0 && size > 1) {
        h.off[size - 2] *= std::sqrt(2.0);
    }
    h.off_squared.resize(h.off.size());
    double largest_square = 1.0;
    for (std::uint64_t i = 0; i < h.off.size(); ++i) {
        h.off_squared[i] = h.off[i] * h.off[i];
        largest_square = std::max(largest_square, h.off_squared[i]);
    }
    h.lower = std::numeric_limits<double>::infinity();
    h.upper = -h.lower;
    for (std::uint64_t i = 0; i < size; ++i) {
        const double reach = (i > 0 ? std::abs(h.off[i - 1]) : 0.0) +
                             (i + 1 < size ? std::abs(h.off[i]) : 0.0);
        h.lower = std::min(h.lower, h.diag[i] - reach);
        h.upper = std::max(h.upper, h.diag[i] + reach);
        h.norm = std::max(h.norm, std::abs(h.diag[i]) + reach);
    }
    h.pivot_floor = std::numeric_limits<double>::min() * largest_square;
    // Widened by more than the rounding of the counts, so that both ends count right.
    const double margin = 4 * std::numeric_limits<double>::epsilon() *
                              static_cast<double>(size) * std::max(h.norm, 1.0) +
                          2 * h.pivot_floor;
    h.lower -= margin;
    h.upper += margin;
    return h;
}

// Eigenvalues bisected side by side: lanes of one vectorised loop over the matrix.
constexpr int dpss_lanes = 8;

// The eigenvalues of ascending indices index[l] of h, bisected until no double lies
// between the interval's ends, or the interval is narrower than its ends' rounding.
// Lanes are independent: each one's steps are the same whatever the others hold.
inline bool bisect_eigenvalues(const DpssHalf& h, const std::array<std::uint64_t, dpss_lanes>& index,
                               std::array<double, dpss_lanes>& value, WorkControl& control,
                               unsigned worker) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    // Plain aligned arrays, counts kept as doubles (exact far beyond any size here): the
    // form in which the compiler turns the loop over lanes into vector instructions.
    alignas(64) double lo[dpss_lanes], hi[dpss_lanes], x[dpss_lanes], q[dpss_lanes],
        below[dpss_lanes];
    bool open[dpss_lanes];
    for (int l = 0; l < dpss_lanes; ++l) {
        lo[l] = h.lower;
        hi[l] = h.upper;
        open[l] = true;
    }
    const std::uint64_t size = h.size();
    const double* d = h.diag.data();
    const double* e2 = h.off_squared.data();
    const double floor = h.pivot_floor;
    for (int step = 0; step < 2200; ++step) {
        bool any = false;
        for (int l = 0; l < dpss_lanes; ++l) {
            x[l] = lo[l] + (hi[l] - lo[l]) / 2;
            const double width = hi[l] - lo[l];
            if (x[l] <= lo[l] || x[l] >= hi[l] ||
                width <= 2 * eps * std::max(std::abs(lo[l]), std::abs(hi[l])))
                open[l] = false;
            any = any || open[l];
        }
        if (!any) break;
        if (!control.keep_going(worker)) return false;
        // The Sturm sequence: q_0 = d_0 − x, q_i = d_i − x − e²_{i−1}/q_{i−1}, a pivot too
        // small to divide by taken as −floor (LAPACK's dlaneg does the same).
        for (int l = 0; l < dpss_lanes; ++l) {
            double v = d[0] - x[l];
            v = std::abs(v) < floor ? -floor : v;
            q[l] = v;
            below[l] = v < 0 ? 1.0 : 0.0;
        }
        for (std::uint64_t i = 1; i < size; ++i) {
            const double di = d[i], e2i = e2[i - 1];
            // Not unrolled, or GCC leaves the lanes scalar.
#if defined(__clang__)
#pragma clang loop unroll(disable)
#elif defined(__GNUC__)
#pragma GCC unroll 0
#endif
            for (int l = 0; l < dpss_lanes; ++l) {
                double v = (di - x[l]) - e2i / q[l];
                v = std::abs(v) < floor ? -floor : v;
                q[l] = v;
                below[l] += v < 0 ? 1.0 : 0.0;
            }
        }
        for (int l = 0; l < dpss_lanes; ++l) {
            if (!open[l]) continue;
            if (below[l] > static_cast<double>(index[l]))
                hi[l] = x[l];
            else
                lo[l] = x[l];
        }
    }
    for (int l = 0; l < dpss_lanes; ++l) value[l] = lo[l] + (hi[l] - lo[l]) / 2;
    return true;
}

// Scratch of one inverse iteration: T − λI = P·L·U with U's three diagonals.
struct TridiagonalLu {
    using real = long double;
    std::vector<real> inverse_u0, u1, u2, multiplier;  // U's diagonal kept as reciprocals
    std::vector<unsigned char> swapped;

    explicit TridiagonalLu(std::uint64_t n)
        : inverse_u0(n), u1(n), u2(n), multiplier(n), swapped(n) {}

    // Factors T − shift·I by Gaussian elimination with partial pivoting (as LAPACK's
    // dlagtf); a pivot that vanishes becomes `smallest`, so that the solve stays finite.
    void factor(const DpssHalf& h, double shift, double smallest) {
        const std::uint64_t n = h.size();
        real a = real(h.diag[0]) - shift;  // the current row's diagonal, still to be eliminated
        real b = n > 1 ? h.off[0] : 0.0;
        for (std::uint64_t k = 0; k + 1 < n; ++k) {
            const real below = h.off[k];  // the sub-diagonal entry of row k + 1
            const real next_diag = real(h.diag[k + 1]) - shift;
            const real next_off = k + 2 < n ? h.off[k + 1] : 0.0;
            if (std::abs(a) >= std::abs(below)) {
                if (a == 0) a = smallest;
                const real inverse = 1 / a;
                const real l = below * inverse;
                inverse_u0[k] = inverse;
                u1[k] = b;
                u2[k] = 0;
                multiplier[k] = l;
                swapped[k] = 0;
                a = next_diag - l * b;
                b = next_off;
            } else {
                const real inverse = 1 / below;
                const real l = a * inverse;
                inverse_u0[k] = inverse;
                u1[k] = next_diag;
                u2[k] = next_off;
                multiplier[k] = l;
                swapped[k] = 1;
                a = b - l * next_diag;
                b = -l * next_off;
            }
        }
        inverse_u0[n - 1] = 1 / (a == 0 ? smallest : a);
        u1[n - 1] = 0;
        u2[n - 1] = 0;
    }

    // Solves (T − shift·I)·y = y in place.
    void solve(real* y, std::uint64_t n) const {
        for (std::uint64_t k = 0; k + 1 < n; ++k) {
            if (swapped[k]) {
                const real top = y[k];
                y[k] = y[k + 1];
                y[k + 1] = top - multiplier[k] * y[k + 1];
            } else {
                y[k + 1] -= multiplier[k] * y[k];
            }
        }
        for (std::uint64_t k = n; k-- > 0;) {
            real v = y[k];
            if (k + 1 < n) v -= u1[k] * y[k + 1];
            if (k + 2 < n) v -= u2[k] * y[k + 2];
            y[k] = v * inverse_u0[k];
        }
    }
};

// Sample n of a fixed start vector for inverse iteration, in [−1, 1): no eigenvector is
// orthogonal to it but by a coincidence of its pseudo-random values.
inline double start_value(std::uint64_t n) {
    std::uint64_t z = (n + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

}  // namespace detail

struct DpssSetup {
    std::uint64_t points = 0;  // M of the eigenproblem (N + 1 for a periodic taper)
    std::uint64_t kept = 0;    // samples written per taper: M, or M − 1 when periodic
    std::uint64_t tapers = 0;  // K, at most M
    double nw = 0;             // time-halfbandwidth product; W = nw / M
};

class Dpss {
public:
    // Sets up the two half problems and plans the concentrations' transform; call it
    // with the interpreter lock held (it plans). Throws std::invalid_argument for sizes
    // outside 2 ≤ M, 1 ≤ K ≤ M, 0 < NW < M/2, kept ≤ M.
    explicit Dpss(const DpssSetup& setup) : s(setup) {
        if (s.points < 2 || s.tapers < 1 || s.tapers > s.points || s.kept > s.points ||
            !(s.nw > 0) || !(s.nw < static_cast<double>(s.points) / 2))
            throw std::invalid_argument("DPSS sizes out of range");
        w = s.nw / static_cast<double>(s.points);
        for (int parity = 0; parity < 2; ++parity) half[parity] = detail::dpss_half(s.points, w, parity);
        circle = detail::fast_length(2 * s.points - 1);
        plan = PlanCache<double>::get(false, circle);
        kernel_spectrum = kernel_transform();
    }

    // Writes the K tapers (K rows of `kept` values) and their concentrations (K values),
    // on up to `workers` threads; false if the poll stopped the work.
    bool compute(double* tapers, double* ratios, unsigned workers,
                 const std::function<bool()>& poll) const {
        // Eigenvalues: taper k is the (k/2)-th largest of parity k mod 2's half.
        std::vector<double> eigenvalue(s.tapers);
        const std::uint64_t per_parity[2] = {(s.tapers + 1) / 2, s.tapers / 2};
        const std::uint64_t batches[2] = {(per_parity[0] + detail::dpss_lanes - 1) / detail::dpss_lanes,
                                          (per_parity[1] + detail::dpss_lanes - 1) / detail::dpss_lanes};
        auto no_state = [] { return 0; };
        const bool bisected = run_items(
            batches[0] + batches[1], workers, poll, no_state,
            [&](int&, std::uint64_t item, WorkControl& control, unsigned worker) {
                const int parity = item < batches[0] ? 0 : 1;
                const std::uint64_t first = (parity == 0 ? item : item - batches[0]) * detail::dpss_lanes;
                const detail::DpssHalf& h = half[parity];
                std::array<std::uint64_t, detail::dpss_lanes> index;
                std::array<double, detail::dpss_lanes> value;
                for (int l = 0; l < detail::dpss_lanes; ++l) {
                    const std::uint64_t rank = std::min(first + l, per_parity[parity] - 1);
                    index[l] = h.size() - 1 - rank;
                }
                if (!detail::bisect_eigenvalues(h, index, value, control, worker)) return;
                for (int l = 0; l < detail::dpss_lanes && first + l < per_parity[parity]; ++l)
                    eigenvalue[2 * (first + l) + parity] = value[l];
            });
        if (!bisected) return false;
        struct Scratch {
            detail::TridiagonalLu lu;
            std::vector<long double> vector;
            detail::FftwBuffer<double> samples, spectrum;
        };
        auto make_scratch = [&] {
            const std::uint64_t longest = half[0].size();
            return Scratch{detail::TridiagonalLu(longest), std::vector<long double>(longest),
                           detail::FftwBuffer<double>(detail::fftw_alloc_values<double>(circle + 2)),
                           detail::FftwBuffer<double>(detail::fftw_alloc_values<double>(circle + 2))};
        };
        return run_items(s.tapers, workers, poll, make_scratch,
                         [&](Scratch& scratch, std::uint64_t k, WorkControl& control, unsigned worker) {
                             if (!control.keep_going(worker)) return;
                             double* full = scratch.samples.get();
                             taper(k, eigenvalue[k], scratch.lu, scratch.vector.data(), full);
                             std::copy(full, full + s.kept, tapers + k * s.kept);
                             ratios[k] = concentration(full, scratch.spectrum.get());
                         });
    }

    // The circle the concentrations are computed on (for tests).
    std::uint64_t circle_length() const { return circle; }

private:
    // Taper k (all M samples, unit energy, signed) into full, from its eigenvalue.
    void taper(std::uint64_t k, double eigenvalue, detail::TridiagonalLu& lu, long double* u,
               double* full) const {
        const int parity = static_cast<int>(k % 2);
        const detail::DpssHalf& h = half[parity];
        const std::uint64_t n = h.size();
        lu.factor(h, eigenvalue, std::numeric_limits<double>::epsilon() * std::max(h.norm, 1.0));
        for (std::uint64_t i = 0; i < n; ++i) u[i] = detail::start_value(i);
        for (int round = 0; round < 3; ++round) {
            lu.solve(u, n);
            long double largest = 0;
            for (std::uint64_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(u[i]));
            const long double scale = 1 / largest;
            for (std::uint64_t i = 0; i < n; ++i) u[i] *= scale;
        }
        const std::uint64_t m = s.points / 2;
        const double mirror = parity == 0 ? 1.0 : -1.0;
        for (std::uint64_t i = 0; i < m; ++i) {
            full[i] = static_cast<double>(u[i]);
            full[s.points - 1 - i] = mirror * full[i];
        }
        if (s.points % 2 == 1)
            full[m] = parity == 0 ? static_cast<double>(u[m] * std::sqrt(2.0L)) : 0.0;
        double energy = 0;
        for (std::uint64_t i = 0; i < s.points; ++i) energy += full[i] * full[i];
        const double scale = 1.0 / std::sqrt(energy);
        for (std::uint64_t i = 0; i < s.points; ++i) full[i] *= scale;
        if (wants_flip(full, parity))
            for (std::uint64_t i = 0; i < s.points; ++i) full[i] = -full[i];
    }

    bool wants_flip(const double* full, int parity) const {
        if (parity == 0) {
            double sum = 0;
            for (std::uint64_t i = 0; i < s.points; ++i) sum += full[i];
            return sum < 0;
        }
        const double threshold = std::max(1e-7, 1.0 / static_cast<double>(s.points));
        for (std::uint64_t i = 0; i < s.points; ++i)
            if (full[i] * full[i] > threshold) return full[i] < 0;
        return false;
    }

    // (1/L)·Σ_j |X_j|²·S_j over the whole circle, from the r2c half of it. `full` (room
    // for L + 2 values) is zero-padded here.
    double concentration(double* full, double* spectrum) const {
        std::fill(full + s.points, full + circle + 2, 0.0);
        detail::Fftw<double>::execute_r2c(plan->get(), full, spectrum);
        const std::uint64_t bins = circle / 2 + 1;
        double sum = 0;
        for (std::uint64_t j = 0; j < bins; ++j) {
            const double re = spectrum[2 * j], im = spectrum[2 * j + 1];
            const bool own_mirror = j == 0 || (circle % 2 == 0 && j == circle / 2);
            sum += (own_mirror ? 1.0 : 2.0) * ((re * re + im * im) * kernel_spectrum[j]);
        }
        return sum / static_cast<double>(circle);
    }

    // S_j: the DFT of sin(2πWk)/(πk) (2W at k = 0) for |k| < M, wrapped onto the circle;
    // real, as the kernel is even.
    std::vector<double> kernel_transform() const {
        detail::FftwBuffer<double> kernel(detail::fftw_alloc_values<double>(circle + 2));
        detail::FftwBuffer<double> spectrum(detail::fftw_alloc_values<double>(circle + 2));
        double* k = kernel.get();
        std::fill(k, k + circle + 2, 0.0);
        k[0] = 2 * w;
        for (std::uint64_t lag = 1; lag < s.points; ++lag) {
            const double t = static_cast<double>(lag);
            k[lag] = k[circle - lag] = std::sin(2 * M_PI * w * t) / (M_PI * t);
        }
        detail::Fftw<double>::execute_r2c(plan->get(), k, spectrum.get());
        std::vector<double> real(circle / 2 + 1);
        for (std::uint64_t j = 0; j < real.size(); ++j) real[j] = spectrum.get()[2 * j];
        return real;
    }

    DpssSetup s;
    double w = 0;
    detail::DpssHalf half[2];
    std::uint64_t circle = 0;
    PlanCache<double>::Handle plan;
    std::vector<double> kernel_spectrum;
};

}  // namespace pelmora
