// The per-segment loops of every estimate: gather, detrend, window, accumulate.
// Both the estimator objects and the SciPy-compatible functions run these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmora {

namespace detail {

// The loops below run once per segment over every sample or bin. Each is written so
// that the compiler vectorises it (distinct buffers, unit stride) while every step is
// still rounded on its own, in the order the estimate is defined by. On x86-64 each is
// compiled twice, for any processor and for AVX2, and every call runs the AVX2 copy on
// processors that have it: wider vectors, the same operations in the same order, so the
// same results. The copies and the choice are made here rather than by the compilers'
// target_clones, which clang does not apply to templates, so that every compiler builds
// the same two. (No copy with FMA or AVX-512: there GCC fuses the cross loop's multiply
// and add/subtract into one instruction despite -ffp-contract=off, which changes the
// rounding; CMakeLists.txt keeps both off even where the whole build targets them.)
//
// A loop is written once, as NAME_loop; PELMORA_VECTOR_LOOP(NAME) then makes NAME_avx2,
// the same loop compiled for AVX2, and NAME, which runs the copy for this processor.
// PELMORA_NO_CLONES keeps the one copy for any processor.
#define PELMORA_LOOP inline __attribute__((always_inline))
#if defined(__x86_64__) && !defined(PELMORA_NO_CLONES)
#define PELMORA_AVX2_LOOPS 1

// Whether the processor, and the system (which must save the wider registers), run
// AVX2; asked once.
inline bool runs_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

#define PELMORA_VECTOR_LOOP(name)                                               \
    template <typename... Args>                                                 \
    __attribute__((target("avx2"))) auto name##_avx2(Args... args) {            \
        return name##_loop(args...);                                            \
    }                                                                           \
    template <typename... Args>                                                 \
    auto name(Args... args) {                                                   \
        return runs_avx2() ? name##_avx2(args...) : name##_loop(args...);       \
    }
#else
#define PELMORA_VECTOR_LOOP(name)                                               \
    template <typename... Args>                                                 \
    auto name(Args... args) {                                                   \
        return name##_loop(args...);                                            \
    }
#endif

// Asks for the cache lines of [begin, end) ahead of use, so that reading the signal
// from memory overlaps the transform of the segment before. A hint only: no fault, no
// effect on any value.
template <typename T>
void prefetch_range(const T* begin, const T* end) {
    constexpr std::uintptr_t line = 64;
    const auto first_line = reinterpret_cast<std::uintptr_t>(begin) & ~(line - 1);
    const char* p = reinterpret_cast<const char*>(first_line);
    const char* e = reinterpret_cast<const char*>(end);
    for (; p < e; p += line) __builtin_prefetch(p, 0, 3);
}

// 16 bytes from `from` (16-byte aligned) to `to` (16-byte aligned) past the caches:
// for output written once and read later, when it is larger than the caches, this
// spares reading every line of it in before writing it. stream_done() must follow
// before the writing thread lets others see the output.
inline void stream_16(void* to, const void* from) {
#if defined(__SSE2__)
    _mm_stream_si128(static_cast<__m128i*>(to), _mm_load_si128(static_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, 16);
#endif
}

inline void stream_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

template <typename T>
void copy_segment(T* __restrict dst, const T* __restrict src, std::uint64_t n) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(T));
}

// In the window loops below, a null window is one of ones (a boxcar): the samples go
// through as they are, which multiplying by 1 would not change either.
template <typename T>
PELMORA_LOOP
void window_segment_loop(T* __restrict dst, const T* __restrict src, const T* __restrict w,
                         std::uint64_t n) {
    if (w == nullptr) {
        copy_segment(dst, src, n);
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i] * w[i];
}
PELMORA_VECTOR_LOOP(window_segment)

// The same for n interleaved complex samples: both parts take the sample's weight.
template <typename T>
PELMORA_LOOP
void window_complex_segment_loop(T* __restrict dst, const T* __restrict src, const T* __restrict w,
                                 std::uint64_t n) {
    if (w == nullptr) {
        copy_segment(dst, src, 2 * n);
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[2 * i] = src[2 * i] * w[i];
        dst[2 * i + 1] = src[2 * i + 1] * w[i];
    }
}
PELMORA_VECTOR_LOOP(window_complex_segment)

// n samples of `width` values each (1 real, 2 complex), `stride` values apart, into
// dst; the samples past `available` (beyond the end of a shorter signal) are zeros.
template <typename T>
void gather_segment(T* __restrict dst, const T* __restrict src, std::ptrdiff_t stride,
                    std::uint64_t available, std::uint64_t n, unsigned width) {
    if (available > n) available = n;
    if (available == 0) {
        // nothing to read: src may be null
    } else if (stride == static_cast<std::ptrdiff_t>(width)) {
        copy_segment(dst, src, available * width);
    } else if (width == 1) {
        for (std::uint64_t i = 0; i < available; ++i)
            dst[i] = src[static_cast<std::ptrdiff_t>(i) * stride];
    } else {
        for (std::uint64_t i = 0; i < available; ++i) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * stride;
            dst[2 * i] = src[at];
            dst[2 * i + 1] = src[at + 1];
        }
    }
    std::memset(dst + available * width, 0, static_cast<std::size_t>((n - available) * width) * sizeof(T));
}

// Rows [0, rows) of four channels that lie side by side (row r of channel k at
// src[r·stride + k]) into four runs of samples, channel k's at dst + k·pitch: four rows
// of the four at a time, turned around in registers. Copies only, so any order of work
// gives the same values.
template <typename T>
PELMORA_LOOP
void transpose_four_loop(T* __restrict dst, std::uint64_t pitch, const T* __restrict src,
                         std::ptrdiff_t stride, std::uint64_t rows) {
    typedef T four __attribute__((vector_size(4 * sizeof(T))));
    // Lanes of a and b (numbered on from a's into b's) picked into one vector: GCC has
    // __builtin_shufflevector only from version 12, clang never had __builtin_shuffle.
#if defined(__clang__)
#define PELMORA_PICK(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
    typedef std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t> lane;
    typedef lane lanes __attribute__((vector_size(4 * sizeof(T))));
#define PELMORA_PICK(a, b, i, j, k, l) __builtin_shuffle(a, b, lanes{i, j, k, l})
#endif
    // Each row and column in a variable of its own, loaded and stored whole: through an
    // array, the compiler copies them via the stack in halves, and the processor then
    // stalls reading back what it has just written.
    std::uint64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const T* from = src + static_cast<std::ptrdiff_t>(r) * stride;
        four row0, row1, row2, row3;
        std::memcpy(&row0, from, sizeof row0);
        std::memcpy(&row1, from + stride, sizeof row1);
        std::memcpy(&row2, from + 2 * stride, sizeof row2);
        std::memcpy(&row3, from + 3 * stride, sizeof row3);
        const four even01 = PELMORA_PICK(row0, row1, 0, 4, 2, 6);
        const four odd01 = PELMORA_PICK(row0, row1, 1, 5, 3, 7);
        const four even23 = PELMORA_PICK(row2, row3, 0, 4, 2, 6);
        const four odd23 = PELMORA_PICK(row2, row3, 1, 5, 3, 7);
        const four column0 = PELMORA_PICK(even01, even23, 0, 1, 4, 5);
        const four column1 = PELMORA_PICK(odd01, odd23, 0, 1, 4, 5);
        const four column2 = PELMORA_PICK(even01, even23, 2, 3, 6, 7);
        const four column3 = PELMORA_PICK(odd01, odd23, 2, 3, 6, 7);
        std::memcpy(dst + r, &column0, sizeof column0);
        std::memcpy(dst + pitch + r, &column1, sizeof column1);
        std::memcpy(dst + 2 * pitch + r, &column2, sizeof column2);
        std::memcpy(dst + 3 * pitch + r, &column3, sizeof column3);
    }
    for (; r < rows; ++r)
        for (unsigned k = 0; k < 4; ++k)
            dst[k * pitch + r] = src[static_cast<std::ptrdiff_t>(r) * stride + k];
#undef PELMORA_PICK
}
PELMORA_VECTOR_LOOP(transpose_four)

// The least-squares line through n samples at i = 0 … n−1: its value at i is
// mean + slope·ramp[i], with ramp[i] = i − (n − 1)/2 (see centred_ramp). On this fixed
// grid the normal equations reduce to the mean and one weighted sum,
// slope = Σ ramp[i]·x[i] / Σ ramp[i]².
struct Line {
    double mean = 0.0;
    double slope = 0.0;
};

inline void centred_ramp(double* ramp, std::uint64_t n) {
    const double centre = 0.5 * static_cast<double>(n - 1);
    for (std::uint64_t i = 0; i < n; ++i) ramp[i] = static_cast<double>(i) - centre;
}

inline Line line_from_sums(double sum, double moment, std::uint64_t n, bool with_slope) {
    const double nn = static_cast<double>(n);
    const double spread = nn * (nn * nn - 1.0) / 12.0;  // Σ ramp[i]²
    Line line;
    line.mean = sum / nn;
    if (with_slope && spread > 0.0) line.slope = moment / spread;
    return line;
}

// The line through n real samples; sums in double, eight at a time so that they
// vectorise without reassociating one long sum.
template <typename T>
PELMORA_LOOP
Line fit_line_loop(const T* __restrict x, const double* __restrict ramp, std::uint64_t n,
                   bool with_slope) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0}, m[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t whole = n - n % 8;
    for (std::uint64_t i = 0; i < whole; i += 8)
        for (unsigned k = 0; k < 8; ++k) s[k] += x[i + k];
    if (with_slope)
        for (std::uint64_t i = 0; i < whole; i += 8)
            for (unsigned k = 0; k < 8; ++k) m[k] += ramp[i + k] * x[i + k];
    for (std::uint64_t i = whole; i < n; ++i) {
        s[0] += x[i];
        if (with_slope) m[0] += ramp[i] * x[i];
    }
    const double sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    const double moment = ((m[0] + m[1]) + (m[2] + m[3])) + ((m[4] + m[5]) + (m[6] + m[7]));
    return line_from_sums(sum, moment, n, with_slope);
}
PELMORA_VECTOR_LOOP(fit_line)

// The lines through the real and the imaginary parts of n interleaved complex samples.
// The sums run over the 2n values eight at a time (even lanes real, odd imaginary), so
// that they vectorise as fit_line's do.
template <typename T>
PELMORA_LOOP
void fit_complex_lines_loop(const T* __restrict x, const double* __restrict ramp, std::uint64_t n,
                            bool with_slope, Line* re, Line* im) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t values = 2 * n, whole = values - values % 8;
    for (std::uint64_t i = 0; i < whole; i += 8)
        for (unsigned k = 0; k < 8; ++k) s[k] += x[i + k];
    double sum_re = (s[0] + s[2]) + (s[4] + s[6]), sum_im = (s[1] + s[3]) + (s[5] + s[7]);
    for (std::uint64_t i = whole; i < values; i += 2) {
        sum_re += x[i];
        sum_im += x[i + 1];
    }
    double moment_re = 0.0, moment_im = 0.0;
    if (with_slope)
        for (std::uint64_t i = 0; i < n; ++i) {
            moment_re += ramp[i] * x[2 * i];
            moment_im += ramp[i] * x[2 * i + 1];
        }
    *re = line_from_sums(sum_re, moment_re, n, with_slope);
    *im = line_from_sums(sum_im, moment_im, n, with_slope);
}
PELMORA_VECTOR_LOOP(fit_complex_lines)

// dst[i] = (src[i] − mean)·w[i]: the constant trend out and the window on, one pass.
template <typename T>
PELMORA_LOOP
void window_minus_mean_loop(T* __restrict dst, const T* __restrict src, const T* __restrict w,
                            std::uint64_t n, T mean) {
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i] - mean;
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = (src[i] - mean) * w[i];
}
PELMORA_VECTOR_LOOP(window_minus_mean)

// dst[i] = (src[i] − line(i))·w[i], the line evaluated in double.
template <typename T>
PELMORA_LOOP
void window_minus_line_loop(T* __restrict dst, const T* __restrict src, const T* __restrict w,
                            const double* __restrict ramp, std::uint64_t n, Line line) {
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i)
            dst[i] = static_cast<T>(src[i] - (line.mean + line.slope * ramp[i]));
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i)
        dst[i] = static_cast<T>(src[i] - (line.mean + line.slope * ramp[i])) * w[i];
}
PELMORA_VECTOR_LOOP(window_minus_line)

// The same for n interleaved complex samples, each part with its own line.
template <typename T>
PELMORA_LOOP
void window_complex_minus_lines_loop(T* __restrict dst, const T* __restrict src,
                                     const T* __restrict w, const double* __restrict ramp,
                                     std::uint64_t n, Line re, Line im) {
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) {
            dst[2 * i] = static_cast<T>(src[2 * i] - (re.mean + re.slope * ramp[i]));
            dst[2 * i + 1] = static_cast<T>(src[2 * i + 1] - (im.mean + im.slope * ramp[i]));
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[2 * i] = static_cast<T>(src[2 * i] - (re.mean + re.slope * ramp[i])) * w[i];
        dst[2 * i + 1] = static_cast<T>(src[2 * i + 1] - (im.mean + im.slope * ramp[i])) * w[i];
    }
}
PELMORA_VECTOR_LOOP(window_complex_minus_lines)

// Two real segments as the real and imaginary parts of one complex input:
// dst[2i] = (a[i] − mean_a)·w[i], dst[2i+1] = (b[i] − mean_b)·w[i], each part rounded as
// window_minus_mean rounds it (no detrend is a mean of zero, which subtracts exactly).
template <typename T>
PELMORA_LOOP
void window_pair_minus_means_loop(T* __restrict dst, const T* __restrict a, const T* __restrict b,
                                  const T* __restrict w, std::uint64_t n, T mean_a, T mean_b) {
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) {
            dst[2 * i] = a[i] - mean_a;
            dst[2 * i + 1] = b[i] - mean_b;
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[2 * i] = (a[i] - mean_a) * w[i];
        dst[2 * i + 1] = (b[i] - mean_b) * w[i];
    }
}
PELMORA_VECTOR_LOOP(window_pair_minus_means)

// The same with a line out of each, as window_minus_line rounds it.
template <typename T>
PELMORA_LOOP
void window_pair_minus_lines_loop(T* __restrict dst, const T* __restrict a, const T* __restrict b,
                                  const T* __restrict w, const double* __restrict ramp,
                                  std::uint64_t n, Line la, Line lb) {
    if (w == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) {
            dst[2 * i] = static_cast<T>(a[i] - (la.mean + la.slope * ramp[i]));
            dst[2 * i + 1] = static_cast<T>(b[i] - (lb.mean + lb.slope * ramp[i]));
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[2 * i] = static_cast<T>(a[i] - (la.mean + la.slope * ramp[i])) * w[i];
        dst[2 * i + 1] = static_cast<T>(b[i] - (lb.mean + lb.slope * ramp[i])) * w[i];
    }
}
PELMORA_VECTOR_LOOP(window_pair_minus_lines)

// sums[i] += v[i]² for n values, squared in double: a spectrum's parts, squared and
// summed over segments one by one, which vectorises without shuffling them apart.
template <typename T>
PELMORA_LOOP
void accumulate_squares_loop(double* __restrict sums, const T* __restrict v, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const double x = v[i];
        sums[i] = x * x + sums[i];
    }
}
PELMORA_VECTOR_LOOP(accumulate_squares)

// Z = A + iB is the transform of a + ib for real a and b, so A[k] = (Z[k] + conj Z[n−k])/2
// and B[k] = (Z[k] − conj Z[n−k])/2i, and |A[k]|² + |B[k]|² = (|Z[k]|² + |Z[n−k]|²)/2: two
// segments' powers summed, from one complex transform, with no difference taken.
// Given squares[2k] = Σ Re Z[k]², squares[2k + 1] = Σ Im Z[k]² over pairs of segments
// (n complex bins), out[k] += their powers' sum for the n/2 + 1 bins of a one-sided
// spectrum.
inline void add_folded_squares(double* __restrict out, const double* __restrict squares,
                               std::uint64_t n) {
    const auto power = [squares](std::uint64_t k) { return squares[2 * k] + squares[2 * k + 1]; };
    out[0] = power(0) + out[0];
    const std::uint64_t half = n / 2;
    for (std::uint64_t k = 1; k < n - half; ++k)
        out[k] = (power(k) + power(n - k)) * 0.5 + out[k];
    if (n % 2 == 0 && half > 0) out[half] = power(half) + out[half];
}

// out[k] += |spec[k]|² · scale, spec holding Nout interleaved complex values. Sums of
// a wider type (Acc) take each part widened before it is squared.
template <typename Acc, typename T>
PELMORA_LOOP
void accumulate_power_loop(Acc* __restrict out, const T* __restrict spec, Acc scale,
                           std::uint64_t Nout) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const Acc re = spec[2 * k];
        const Acc im = spec[2 * k + 1];
        out[k] = (re * re + im * im) * scale + out[k];
    }
}
PELMORA_VECTOR_LOOP(accumulate_power)

// The three cross-spectral updates of one segment: |X|², |Y|² and X·conj(Y).
template <typename Acc, typename T>
PELMORA_LOOP
void accumulate_cross_loop(Acc* __restrict pxx, Acc* __restrict pyy, Acc* __restrict pxy,
                           const T* __restrict X, const T* __restrict Y, Acc scale,
                           std::uint64_t Nout) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const Acc xr = X[2 * k], xi = X[2 * k + 1];
        const Acc yr = Y[2 * k], yi = Y[2 * k + 1];
        pxx[k] = (xr * xr + xi * xi) * scale + pxx[k];
        pyy[k] = (yr * yr + yi * yi) * scale + pyy[k];
        pxy[2 * k] = (xi * yi + xr * yr) * scale + pxy[2 * k];
        pxy[2 * k + 1] = (xi * yr - xr * yi) * scale + pxy[2 * k + 1];
    }
}
PELMORA_VECTOR_LOOP(accumulate_cross)

// X·conj(Y) alone, unscaled: what a cross density needs when neither power is asked for.
template <typename Acc, typename T>
PELMORA_LOOP
void accumulate_product_loop(Acc* __restrict pxy, const T* __restrict X, const T* __restrict Y,
                             std::uint64_t Nout) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const Acc xr = X[2 * k], xi = X[2 * k + 1];
        const Acc yr = Y[2 * k], yi = Y[2 * k + 1];
        pxy[2 * k] = (xi * yi + xr * yr) + pxy[2 * k];
        pxy[2 * k + 1] = (xi * yr - xr * yi) + pxy[2 * k + 1];
    }
}
PELMORA_VECTOR_LOOP(accumulate_product)

// The larger (or smaller) of a and b; NaN wins, as in numpy.maximum and numpy.minimum.
inline double held(double a, double b, bool larger) {
    if (a != a || b != b) return a + b;
    return larger ? (a > b ? a : b) : (a < b ? a : b);
}

// out[k] = held(out[k], |spec[k]|²): one segment into a max or min hold.
template <typename T>
void hold_power(double* __restrict out, const T* __restrict spec, std::uint64_t Nout,
                bool larger) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const double re = spec[2 * k], im = spec[2 * k + 1];
        out[k] = held(out[k], re * re + im * im, larger);
    }
}

// out[m] += buf[m] · w for m < n, each step rounded to T.
template <typename T>
PELMORA_LOOP
void add_weighted_loop(T* __restrict out, const T* __restrict buf, T w, std::uint64_t n) {
    for (std::uint64_t m = 0; m < n; ++m) out[m] = buf[m] * w + out[m];
}
PELMORA_VECTOR_LOOP(add_weighted)

// out[k] = a[k]·b[k] for n complex values (interleaved), each product as written.
template <typename T>
PELMORA_LOOP
void multiply_spectra_loop(T* __restrict out, const T* __restrict a, const T* __restrict b,
                           std::uint64_t n) {
    for (std::uint64_t k = 0; k < n; ++k) {
        const T ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
        out[2 * k] = ar * br - ai * bi;
        out[2 * k + 1] = ar * bi + ai * br;
    }
}
PELMORA_VECTOR_LOOP(multiply_spectra)

// Makes the one-time choice of loop copies now. A module calls it when it loads, before
// any thread of its own exists: a fork while another thread was midway through that
// first choice would leave the child waiting for it.
inline void choose_loops() {
#ifdef PELMORA_AVX2_LOOPS
    (void)runs_avx2();
#endif
}

}  // namespace detail

}  // namespace pelmora
