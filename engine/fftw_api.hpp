// The two FFTW libraries behind one name per element type, and the plans that the
// SciPy-compatible functions share for the life of the process.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <mutex>
#include <stdexcept>
#include <utility>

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
    static void execute(plan_type p) { fftw_execute(p); }
    // New-array execution: one plan, many threads, each on its own aligned buffers.
    static void execute_r2c(plan_type p, double* in, double* out) {
        fftw_execute_dft_r2c(p, in, reinterpret_cast<fftw_complex*>(out));
    }
    static void execute_c2c(plan_type p, double* in, double* out) {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(in),
                         reinterpret_cast<fftw_complex*>(out));
    }
    static void destroy(plan_type p) { fftw_destroy_plan(p); }
    static char* export_wisdom() { return fftw_export_wisdom_to_string(); }
    static void import_wisdom(const char* text) { fftw_import_wisdom_from_string(text); }
    static void forget_wisdom() { fftw_forget_wisdom(); }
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
    static void execute(plan_type p) { fftwf_execute(p); }
    static void execute_r2c(plan_type p, float* in, float* out) {
        fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    }
    static void execute_c2c(plan_type p, float* in, float* out) {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
    }
    static void destroy(plan_type p) { fftwf_destroy_plan(p); }
    static char* export_wisdom() { return fftwf_export_wisdom_to_string(); }
    static void import_wisdom(const char* text) { fftwf_import_wisdom_from_string(text); }
    static void forget_wisdom() { fftwf_forget_wisdom(); }
};

// The forward transform of n real (complex_input false) or complex samples, planned
// with `flags` on scratch arrays (measuring overwrites them) of fftw_malloc's alignment,
// which every buffer it later runs on has; in place (the spectrum overwriting the
// samples, in a buffer of room for the spectrum) or from one array to another. Throws
// std::length_error beyond FFTW's int lengths, std::bad_alloc, or std::runtime_error
// when FFTW gives no plan.
template <typename T>
typename Fftw<T>::plan_type plan_forward(bool complex_input, std::uint64_t n, unsigned flags,
                                         bool in_place = false) {
    using Api = Fftw<T>;
    if (n == 0 || n > static_cast<std::uint64_t>(INT32_MAX))
        throw std::length_error("FFT length exceeds what the FFTW planner accepts");
    const std::size_t values = 2 * static_cast<std::size_t>(n) + 2;
    T* in = static_cast<T*>(fftw_malloc(values * sizeof(T)));
    T* out = in_place ? in : static_cast<T*>(fftw_malloc(values * sizeof(T)));
    typename Api::plan_type plan = nullptr;
    if (in != nullptr && out != nullptr) {
        // A measured plan leaves what it found in FFTW's process-wide wisdom, which later
        // plans of the same transform would follow, the estimator objects' among them:
        // their results must not depend on what ran before them in the process. So the
        // wisdom is put back as it was (all planning here and there happens under the
        // interpreter lock, so nothing plans in between).
        const bool measured = (flags & FFTW_ESTIMATE) == 0;
        char* saved = measured ? Api::export_wisdom() : nullptr;
        const int len = static_cast<int>(n);
        plan = complex_input ? Api::plan_c2c(len, in, out, flags)
                             : Api::plan_r2c(len, in, out, flags);
        if (measured) Api::forget_wisdom();
        if (saved != nullptr) {
            Api::import_wisdom(saved);
            std::free(saved);
        }
    }
    fftw_free(in);
    if (!in_place) fftw_free(out);
    if (in == nullptr || out == nullptr) throw std::bad_alloc();
    if (plan == nullptr) throw std::runtime_error("FFTW could not plan the transform");
    return plan;
}

}  // namespace detail

// Plans of the SciPy-compatible functions: one per (transform kind, length), made on
// first use and kept until the process ends, so repeated calls never plan again.
// Lengths up to measured_limit are planned by measuring (a few milliseconds once, then
// transforms about a quarter faster); longer ones by FFTW's estimate, whose planning
// is instant. Executed only through the new-array interface, on buffers from
// fftw_malloc, so every thread may use the same plan at once.
template <typename T>
class SharedPlans {
    using Api = detail::Fftw<T>;

public:
    static constexpr std::uint64_t measured_limit = 16384;

    // The forward transform of n real (complex_input false) or complex samples.
    static typename Api::plan_type get(bool complex_input, std::uint64_t n) {
        static std::mutex lock;
        // Never destroyed, like the plans: they stay reachable until the process ends.
        static auto& plans = *new std::map<std::pair<bool, std::uint64_t>, typename Api::plan_type>;
        std::lock_guard<std::mutex> guard(lock);
        auto found = plans.find({complex_input, n});
        if (found != plans.end()) return found->second;
        auto plan = detail::plan_forward<T>(complex_input, n,
                                            n <= measured_limit ? FFTW_MEASURE : FFTW_ESTIMATE);
        plans.emplace(std::make_pair(complex_input, n), plan);
        return plan;
    }
};

}  // namespace pelmora
