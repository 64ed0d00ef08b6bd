// Single-threaded Welch estimator on FFTW real-to-complex plans.
#pragma once

#include "densor.hpp"
#include "fftw_api.hpp"
#include "kernels.hpp"
#include "segments.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace pelmora {

namespace detail {

// 2 / (Navg·Nft·rate), formed in double in this order; the float engine rounds it once.
template <typename T>
T density_scale(std::uint64_t Navg, std::uint64_t Nft, double rate) {
    const double D = static_cast<double>(Navg * Nft);
    return static_cast<T>(2.0 / (D * rate));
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
        PlanningLock::Guard planning(PlanningLock::get());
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
        detail::window_segment(seg_buf, segment, this->window, Nft);  // no window: a copy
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
            if (*p != nullptr) detail::destroy_plan<T>(*p);
            *p = nullptr;
        }
    }
};

}  // namespace pelmora
