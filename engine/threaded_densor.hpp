// Multi-threaded estimator: spreads the segments of one signal over single-threaded
// workers, one operating-system thread each, and combines their densities by weight.
#pragma once

#include "densor_fftw.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace pelmora {

namespace detail {

// One zero-filled result buffer of a call, from the general heap.
template <typename T>
std::unique_ptr<T[]> zeroed_values(std::uint64_t count) {
    PELMORA_FAULT_POINT(allocation);
    return std::unique_ptr<T[]>(new T[count]());
}

}  // namespace detail

template <typename T>
class ThreadedDensor : public Densor<T> {
public:
    // Creates Nthreads workers in their initial state (none for a count below 1).
    explicit ThreadedDensor(std::int32_t Nthreads) : Nthreads(Nthreads) {
        for (std::int32_t i = 0; i < Nthreads; ++i)
            workers.push_back(std::make_unique<DensorFFTW<T>>());
    }

    ~ThreadedDensor() override {
        workers.clear();  // the workers borrow the window: they go first
    }

    void release() override {
        this->drop_window();
        for (auto& w : workers) w->release();
        prepared = false;
    }

    // Configures every worker with the engine's sizes; each makes its own plan. Each
    // worker's preparation forgets the window it borrowed, so the engine's own copy,
    // sized for the old Nft, goes too. If a worker fails, all are released: none is
    // left prepared for sizes the engine no longer has.
    void prepare() override {
        prepared = false;
        this->drop_window();
        try {
            for (auto& w : workers) w->configure(this->Nft_, this->Nstep_, this->rate_);
        } catch (...) {
            release();
            throw;
        }
        prepared = this->Nft_ != 0;
    }

    // Gives every worker its second plan here, on the calling thread, so that no
    // worker thread ever runs the planner.
    void prepare_cross() override {
        for (auto& w : workers) w->prepare_cross();
    }

    // The workers are handed the new window only once it exists: after a failure they
    // keep borrowing the old one, which the engine still holds.
    void set_window(const T* w) override {
        Densor<T>::set_window(w);
        for (auto& worker : workers) worker->borrow_window(this->window);
    }

    void borrow_window(const T* w) override {
        Densor<T>::borrow_window(w);
        for (auto& worker : workers) worker->borrow_window(w);
    }

    void psd(const T* x, std::uint64_t len, T* out) override {
        const std::uint64_t Nout = this->Nout_;
        const auto shares = start_call(len);
        if (shares.empty()) return;
        std::vector<std::unique_ptr<T[]>> bufs;
        for (std::int32_t i = 0; i < Nthreads; ++i) bufs.push_back(detail::zeroed_values<T>(Nout));
        run_workers(shares, [&](std::size_t i, const T* xi, const T*, std::uint64_t Li) {
            workers[i]->psd(xi, Li, bufs[i].get());
        }, x, nullptr);
        for (std::size_t i = 0; i < shares.size(); ++i) {
            if (shares[i].count == 0) continue;
            detail::add_weighted(out, bufs[i].get(), weight(i), Nout);
        }
    }

    void cross(const T* x, const T* y, std::uint64_t len, T* pxx, T* pyy, T* pxy) override {
        prepare_cross();
        const std::uint64_t Nout = this->Nout_;
        const auto shares = start_call(len);
        if (shares.empty()) return;
        std::vector<std::unique_ptr<T[]>> bxx, byy, bxy;
        for (std::int32_t i = 0; i < Nthreads; ++i) {
            bxx.push_back(detail::zeroed_values<T>(Nout));
            byy.push_back(detail::zeroed_values<T>(Nout));
            bxy.push_back(detail::zeroed_values<T>(2 * Nout));
        }
        run_workers(shares, [&](std::size_t i, const T* xi, const T* yi, std::uint64_t Li) {
            workers[i]->cross(xi, yi, Li, bxx[i].get(), byy[i].get(), bxy[i].get());
        }, x, y);
        for (std::size_t i = 0; i < shares.size(); ++i) {
            if (shares[i].count == 0) continue;
            const T w = weight(i);
            detail::add_weighted(pxx, bxx[i].get(), w, Nout);
            detail::add_weighted(pyy, byy[i].get(), w, Nout);
            detail::add_weighted(pxy, bxy[i].get(), w, 2 * Nout);
        }
    }

protected:
    std::int32_t Nthreads;
    std::vector<std::unique_ptr<Densor<T>>> workers;
    bool prepared = false;  // from a successful configure until release

private:
    // Sets Navg to the call's total and divides it; empty when no segment fits.
    std::vector<SegmentShare> start_call(std::uint64_t len) {
        const bool ready = prepared && !workers.empty();
        this->Navg_ = ready ? detail::segment_count(len, this->Nft_, this->Nstep_) : 0;
        if (this->Navg_ == 0) return {};
        return divide_segments(this->Navg_, Nthreads);
    }

    // Share of worker i in the total, computed in double and rounded to T once.
    T weight(std::size_t i) const {
        return static_cast<T>(static_cast<double>(workers[i]->Navg()) /
                              static_cast<double>(this->Navg_));
    }

    // Starts one thread per worker with segments, on its stretch of x (and y), then
    // joins them all in start order. A failure to start a thread, or an exception in
    // a worker, is rethrown only after every started thread has been joined.
    template <typename Work>
    void run_workers(const std::vector<SegmentShare>& shares, Work work, const T* x, const T* y) {
        const std::uint64_t Nft = this->Nft_, Nstep = this->Nstep_;
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> errors(shares.size());
        std::exception_ptr start_error;
        threads.reserve(shares.size());
        try {
            for (std::size_t i = 0; i < shares.size(); ++i) {
                if (shares[i].count == 0) continue;
                const std::uint64_t offset = shares[i].first * Nstep;
                const std::uint64_t L = (shares[i].count - 1) * Nstep + Nft;
                PELMORA_FAULT_POINT(thread_start);
                threads.emplace_back([&, i, offset, L] {
                    try {
                        work(i, x + offset, y ? y + offset : nullptr, L);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                });
            }
        } catch (...) {
            start_error = std::current_exception();
        }
        for (auto& t : threads) t.join();
        if (start_error) std::rethrow_exception(start_error);
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }
};

}  // namespace pelmora
