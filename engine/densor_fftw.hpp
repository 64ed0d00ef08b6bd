// Single-threaded Welch estimator on FFTW real-to-complex plans.
#pragma once

#include "densor.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace pelmora {

namespace detail {

// The two FFTW libraries behind one name per element type.
template <typename T>
struct Fftw;

template <>
struct Fftw<double> {
    using plan_type = fftw_plan;
    static plan_type plan_r2c(int n, double* in, double* out) {
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<fftw_complex*>(out), FFTW_ESTIMATE);
    }
    static void execute(plan_type p) { fftw_execute(p); }
    static void destroy(plan_type p) { fftw_destroy_plan(p); }
};

template <>
struct Fftw<float> {
    using plan_type = fftwf_plan;
    static plan_type plan_r2c(int n, float* in, float* out) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), FFTW_ESTIMATE);
    }
    static void execute(plan_type p) { fftwf_execute(p); }
    static void destroy(plan_type p) { fftwf_destroy_plan(p); }
};

// Whole segments of Nft samples, Nstep apart, in len samples. Zero where none fits,
// and for sizes the engine cannot use (Nft or Nstep of 0), so nothing divides by zero.
inline std::uint64_t segment_count(std::uint64_t len, std::uint64_t Nft, std::uint64_t Nstep) {
    if (Nft == 0 || Nstep == 0 || len < Nft) return 0;
    return (len - Nft) / Nstep + 1;
}

// 2 / (Navg·Nft·rate), formed in double in this order; the float engine rounds it once.
template <typename T>
T density_scale(std::uint64_t Navg, std::uint64_t Nft, double rate) {
    const double D = static_cast<double>(Navg * Nft);
    return static_cast<T>(2.0 / (D * rate));
}

// The loops below run once per segment over every sample or bin. Each is written so
// that the compiler vectorises it (distinct buffers, unit stride) while every step is
// still rounded to T on its own, in the order the estimate is defined by. Where the
// compiler can, each also gets an AVX2 clone picked at load time on processors that have
// it: wider vectors, the same operations in the same order, so the same results. (No
// AVX-512 clone: there GCC fuses the cross loop's multiply and add/subtract into one
// instruction despite -ffp-contract=off, which changes the rounding.)
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(PELMORA_NO_CLONES)
#define PELMORA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef PELMORA_VECTOR_CLONES
#define PELMORA_VECTOR_CLONES
#endif

// Asks for the cache lines of [begin, end) ahead of use, so that reading the signal
// from memory overlaps the transform of the segment before. A hint only: no fault, no
// effect on any value.
template <typename T>
void prefetch_range(const T* begin, const T* end) {
    constexpr std::size_t line = 64;
    const char* p = reinterpret_cast<const char*>(begin);
    const char* e = reinterpret_cast<const char*>(end);
    for (; p < e; p += line) __builtin_prefetch(p, 0, 3);
}

template <typename T>
PELMORA_VECTOR_CLONES
void window_segment(T* __restrict dst, const T* __restrict src, const T* __restrict w,
                    std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i] * w[i];
}

template <typename T>
void copy_segment(T* __restrict dst, const T* __restrict src, std::uint64_t n) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(T));
}

// out[k] += |spec[k]|² · scale, spec holding Nout interleaved complex values.
template <typename T>
PELMORA_VECTOR_CLONES
void accumulate_power(T* __restrict out, const T* __restrict spec, T scale, std::uint64_t Nout) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const T re = spec[2 * k];
        const T im = spec[2 * k + 1];
        out[k] = (re * re + im * im) * scale + out[k];
    }
}

// The three cross-spectral updates of one segment: |X|², |Y|² and X·conj(Y).
template <typename T>
PELMORA_VECTOR_CLONES
void accumulate_cross(T* __restrict pxx, T* __restrict pyy, T* __restrict pxy,
                      const T* __restrict X, const T* __restrict Y, T scale, std::uint64_t Nout) {
    for (std::uint64_t k = 0; k < Nout; ++k) {
        const T xr = X[2 * k], xi = X[2 * k + 1];
        const T yr = Y[2 * k], yi = Y[2 * k + 1];
        pxx[k] = (xr * xr + xi * xi) * scale + pxx[k];
        pyy[k] = (yr * yr + yi * yi) * scale + pyy[k];
        pxy[2 * k] = (xi * yi + xr * yr) * scale + pxy[2 * k];
        pxy[2 * k + 1] = (xi * yr - xr * yi) * scale + pxy[2 * k + 1];
    }
}

}  // namespace detail

template <typename T>
class DensorFFTW : public Densor<T> {
    using Api = detail::Fftw<T>;

public:
    DensorFFTW() = default;

    ~DensorFFTW() override { free_all(); }

    // Frees the window, all buffers and both plans; the sizes and Navg stay.
    void release() override { free_all(); }

    // Allocates seg_buf and spec_buf and plans the transform between them. Whatever
    // the engine held before, window included, is released first. Throws
    // std::bad_alloc or std::runtime_error (no plan), leaving the engine released.
    void prepare() override {
        this->release();
        if (this->Nft_ == 0) return;  // nothing to transform; psd and cross do nothing
        if (this->Nft_ > static_cast<std::uint64_t>(INT_MAX))
            throw std::length_error("FFT length exceeds what the FFTW planner accepts");
        try {
            seg_buf = detail::fftw_alloc_values<T>(this->Nft_);
            spec_buf = detail::fftw_alloc_values<T>(2 * this->Nout_);
            plan = make_plan(spec_buf);
        } catch (...) {
            free_all();
            throw;
        }
    }

    // Allocates spec_buf_cross and plans seg_buf into it, once per configure.
    void prepare_cross() override {
        if (spec_buf_cross != nullptr || seg_buf == nullptr) return;
        T* buf = detail::fftw_alloc_values<T>(2 * this->Nout_);
        try {
            plan_cross = make_plan(buf);
        } catch (...) {
            fftw_free(buf);
            throw;
        }
        spec_buf_cross = buf;
    }

    void psd(const T* x, std::uint64_t len, T* out) override {
        const std::uint64_t Navg = start_call(len, plan);
        if (Navg == 0) return;
        const std::uint64_t Nout = this->Nout_;
        const T scale = detail::density_scale<T>(Navg, this->Nft_, this->rate_);
        for (std::uint64_t j = 0; j < Navg; ++j) {
            transform_segment(x, j, Navg, plan);
            detail::accumulate_power(out, spec_buf, scale, Nout);
        }
        out[0] = out[0] * T(0.5);
    }

    void cross(const T* x, const T* y, std::uint64_t len, T* pxx, T* pyy, T* pxy) override {
        if (spec_buf_cross == nullptr) this->prepare_cross();
        const std::uint64_t Navg = start_call(len, plan_cross);
        if (Navg == 0) return;
        const std::uint64_t Nout = this->Nout_;
        const T scale = detail::density_scale<T>(Navg, this->Nft_, this->rate_);
        for (std::uint64_t j = 0; j < Navg; ++j) {
            transform_segment(x, j, Navg, plan);
            transform_segment(y, j, Navg, plan_cross);
            detail::accumulate_cross(pxx, pyy, pxy, spec_buf, spec_buf_cross, scale, Nout);
        }
        pxx[0] = pxx[0] * T(0.5);
        pyy[0] = pyy[0] * T(0.5);
        pxy[0] = pxy[0] * T(0.5);
        pxy[1] = pxy[1] * T(0.5);
    }

protected:
    typename Api::plan_type plan = nullptr;
    typename Api::plan_type plan_cross = nullptr;
    T* seg_buf = nullptr;
    T* spec_buf = nullptr;
    T* spec_buf_cross = nullptr;

private:
    typename Api::plan_type make_plan(T* out) {
        auto p = Api::plan_r2c(static_cast<int>(this->Nft_), seg_buf, out);
        if (p == nullptr) throw std::runtime_error("FFTW could not plan the transform");
        return p;
    }

    // Sets Navg for a call on len samples: 0 when the plan the call needs is missing.
    std::uint64_t start_call(std::uint64_t len, typename Api::plan_type needed) {
        this->Navg_ = needed ? detail::segment_count(len, this->Nft_, this->Nstep_) : 0;
        return this->Navg_;
    }

    // Windows segment j of signal into seg_buf and runs p on it. While the transform
    // runs, the samples that segment j + 1 adds are already on their way to the cache.
    void transform_segment(const T* signal, std::uint64_t j, std::uint64_t Navg,
                           typename Api::plan_type p) {
        const std::uint64_t Nft = this->Nft_, Nstep = this->Nstep_;
        const T* segment = signal + j * Nstep;
        if (this->window != nullptr)
            detail::window_segment(seg_buf, segment, this->window, Nft);
        else
            detail::copy_segment(seg_buf, segment, Nft);
        if (j + 1 < Navg)
            detail::prefetch_range(segment + std::max(Nft, Nstep), segment + Nstep + Nft);
        Api::execute(p);
    }

    void free_all() noexcept {
        this->drop_window();
        for (T** buf : {&seg_buf, &spec_buf, &spec_buf_cross}) {
            if (*buf != nullptr) fftw_free(*buf);
            *buf = nullptr;
        }
        for (auto* p : {&plan, &plan_cross}) {
            if (*p != nullptr) Api::destroy(*p);
            *p = nullptr;
        }
    }
};

}  // namespace pelmora
