// The two FFTW libraries behind one name per element type, and how a transform is
// planned.
#pragma once

#include "planning_lock.hpp"

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace pelmora {

namespace detail {

template <typename T>
struct Fftw;

template <>
struct Fftw<double> {
    using plan_type = fftw_plan;
    using complex_type = fftw_complex;
    static plan_type plan_r2c(int n, double* in, double* out, unsigned flags = FFTW_ESTIMATE) {
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<fftw_complex*>(out), flags);
    }
    static plan_type plan_c2c(int n, double* in, double* out, unsigned flags) {
        return fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in),
                                reinterpret_cast<fftw_complex*>(out), FFTW_FORWARD, flags);
    }
    static plan_type plan_c2r(int n, double* in, double* out, unsigned flags) {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in), out, flags);
    }
    static plan_type plan_c2c_inverse(int n, double* in, double* out, unsigned flags) {
        return fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in),
                                reinterpret_cast<fftw_complex*>(out), FFTW_BACKWARD, flags);
    }
    static void execute(plan_type p) { fftw_execute(p); }
    // New-array execution: one plan, many threads, each on its own aligned buffers.
    static void execute_r2c(plan_type p, double* in, double* out) {
        fftw_execute_dft_r2c(p, in, reinterpret_cast<fftw_complex*>(out));
    }
    static void execute_c2r(plan_type p, double* in, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<fftw_complex*>(in), out);
    }
    static void execute_c2c(plan_type p, double* in, double* out) {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(in),
                         reinterpret_cast<fftw_complex*>(out));
    }
    static void destroy(plan_type p) { fftw_destroy_plan(p); }
    static char* export_wisdom() { return fftw_export_wisdom_to_string(); }
    // 0 when FFTW does not take the text.
    static int import_wisdom(const char* text) { return fftw_import_wisdom_from_string(text); }
    static void forget_wisdom() { fftw_forget_wisdom(); }
    static void set_timelimit(double seconds) { fftw_set_timelimit(seconds); }
    static const char* version() { return fftw_version; }
    static const char* precision() { return "double"; }
};

template <>
struct Fftw<float> {
    using plan_type = fftwf_plan;
    using complex_type = fftwf_complex;
    static plan_type plan_r2c(int n, float* in, float* out, unsigned flags = FFTW_ESTIMATE) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), flags);
    }
    static plan_type plan_c2c(int n, float* in, float* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in),
                                 reinterpret_cast<fftwf_complex*>(out), FFTW_FORWARD, flags);
    }
    static plan_type plan_c2r(int n, float* in, float* out, unsigned flags) {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), out, flags);
    }
    static plan_type plan_c2c_inverse(int n, float* in, float* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in),
                                 reinterpret_cast<fftwf_complex*>(out), FFTW_BACKWARD, flags);
    }
    static void execute(plan_type p) { fftwf_execute(p); }
    static void execute_r2c(plan_type p, float* in, float* out) {
        fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    }
    static void execute_c2r(plan_type p, float* in, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(in), out);
    }
    static void execute_c2c(plan_type p, float* in, float* out) {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
    }
    static void destroy(plan_type p) { fftwf_destroy_plan(p); }
    static char* export_wisdom() { return fftwf_export_wisdom_to_string(); }
    static int import_wisdom(const char* text) { return fftwf_import_wisdom_from_string(text); }
    static void forget_wisdom() { fftwf_forget_wisdom(); }
    static void set_timelimit(double seconds) { fftwf_set_timelimit(seconds); }
    static const char* version() { return fftwf_version; }
    static const char* precision() { return "single"; }
};

// The processor's vector instruction sets that FFTW's codelets may use: measured plans
// are kept per set.
inline const char* simd_set() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return "avx512";
    if (__builtin_cpu_supports("avx2")) return __builtin_cpu_supports("fma") ? "avx2fma" : "avx2";
    if (__builtin_cpu_supports("avx")) return "avx";
    if (__builtin_cpu_supports("sse2")) return "sse2";
    return "x86";
#elif defined(__aarch64__)
    return "neon";
#else
    return "generic";
#endif
}

}  // namespace detail

// Which way a plan transforms: samples to spectrum, or spectrum back to samples
// (unnormalised, as FFTW's inverse is: n times the samples).
enum class Direction : bool { forward, inverse };

namespace detail {

// Destroys a plan under the planning lock (FFTW's planner state is touched).
template <typename T>
void destroy_plan(typename Fftw<T>::plan_type plan) {
    PlanningLock::Guard planning(PlanningLock::get());
    Fftw<T>::destroy(plan);
}

// The largest prime factor of n: FFTW reduces a transform with a large one to a longer
// transform, at several times the memory.
inline std::uint64_t largest_prime_factor(std::uint64_t n) {
    std::uint64_t rest = n, largest = 1;
    for (std::uint64_t p = 2; p * p <= rest; ++p)
        while (rest % p == 0) {
            largest = p;
            rest /= p;
        }
    return rest > largest ? rest : largest;
}

// Bytes of FFTW's tables for a transform of n points, about: one complex value a point
// when n factors into small primes, five when it does not (measured for real and
// complex transforms from a thousand to a million points).
template <typename T>
std::uint64_t table_bytes(std::uint64_t n) {
    return (largest_prime_factor(n) <= 64 ? 1 : 5) * 2 * sizeof(T) * n;
}

// Bytes the planner may need at once while it plans: the tables, scratch arrays and
// the candidate plans it times, with room to spare.
template <typename T>
std::uint64_t planner_bytes(std::uint64_t n) {
    return 4 * table_bytes<T>(n);
}

}  // namespace detail

// Refuses with std::bad_alloc, before any work, a size whose memory the process could
// not get: the bytes are allocated once and given back untouched, so the test costs
// address space, not memory. It fails as the work's own allocations would, on the
// address-space limit (ulimit -v) or the kernel's overcommit rule, but before the work.
inline void reserve_memory(std::uint64_t bytes) {
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    void* probe = std::malloc(static_cast<std::size_t>(bytes));
    if (probe == nullptr) throw std::bad_alloc();
    std::free(probe);
}

// Refuses with std::bad_alloc, before FFTW is asked, a transform whose planning would
// not find the memory: FFTW's planner aborts the process when its own allocation fails.
template <typename T>
void reserve_planner_memory(std::uint64_t n) {
    if (n == 0 || n > static_cast<std::uint64_t>(INT32_MAX))
        throw std::length_error("FFT length exceeds what the FFTW planner accepts");
    reserve_memory(detail::planner_bytes<T>(n));
}

}  // namespace pelmora
