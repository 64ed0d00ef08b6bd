// Abstract spectral engine: configuration, accessors and window handling shared by
// every implementation. The engine knows nothing of Python; it takes contiguous arrays
// and counts, and adds its densities into the caller's zero-filled outputs.
#pragma once

#include <fftw3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

namespace pelmora {

namespace detail {

#ifdef PELMORA_FAULT_INJECTION
// Test builds only: make the k-th thread start or the k-th engine allocation (counted
// from 0 since the last arm) fail as the standard library would report it.
// Atomic counters: estimators on several threads may reach these points at once.
struct FaultInjection {
    std::atomic<long> fail_thread_start_at{-1};
    std::atomic<long> fail_allocation_at{-1};
    std::atomic<long> thread_starts{0};
    std::atomic<long> allocations{0};

    void arm(long thread_start_at, long allocation_at) {
        fail_thread_start_at = thread_start_at;
        fail_allocation_at = allocation_at;
        thread_starts = 0;
        allocations = 0;
    }
    void before_thread_start() {
        if (thread_starts++ == fail_thread_start_at)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "injected thread start failure");
    }
    void before_allocation() {
        if (allocations++ == fail_allocation_at) throw std::bad_alloc();
    }
};
inline FaultInjection fault_injection;
#define PELMORA_FAULT_POINT(what) ::pelmora::detail::fault_injection.before_##what()
#else
#define PELMORA_FAULT_POINT(what) ((void)0)
#endif

// Every engine buffer, for both element types, comes from the double-precision
// library's aligned allocator, so FFTW's vector code paths apply to all of them.
template <typename T>
T* fftw_alloc_values(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    PELMORA_FAULT_POINT(allocation);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    void* p = fftw_malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

// `count` values of T rounded up to whole cache lines: the pitch of buffers laid side by
// side that must each start where FFTW's new-array execute expects its alignment.
template <typename T>
std::uint64_t whole_cache_lines(std::uint64_t count) {
    constexpr std::uint64_t per_line = 64 / sizeof(T);
    return (count + per_line - 1) / per_line * per_line;
}

struct FftwFree {
    void operator()(void* p) const noexcept { fftw_free(p); }
};

// A buffer from fftw_alloc_values, freed with its owner.
template <typename T>
using FftwBuffer = std::unique_ptr<T, FftwFree>;

}  // namespace detail

template <typename T>
class Densor {
public:
    Densor() = default;
    Densor(const Densor&) = delete;
    Densor& operator=(const Densor&) = delete;

    virtual ~Densor() { drop_window(); }

    // Frees an owned window; implementations also free their buffers and plans.
    virtual void release() { drop_window(); }

    // Stores the sizes and rate, derives Nout = Nft/2 + 1 and prepares buffers and plans.
    // If preparing fails, the engine is left released with Navg 0 (the new sizes kept):
    // not half prepared, and reporting no count of a configuration that is gone.
    // Allocating the new state beside the old would double the memory that the
    // large sizes most likely to fail need.
    virtual void configure(std::uint64_t Nft, std::uint64_t Nstep, double rate) {
        Nft_ = Nft;
        Nstep_ = Nstep;
        rate_ = rate;
        Nout_ = (Nft >> 1) + 1;
        try {
            prepare();
        } catch (...) {
            release();
            Navg_ = 0;
            throw;
        }
    }

    virtual void prepare() = 0;

    // Makes what cross needs beyond psd; a no-op where nothing more is needed.
    virtual void prepare_cross() {}

    virtual std::uint64_t Nft() const { return Nft_; }
    virtual std::uint64_t Nout() const { return Nout_; }
    virtual std::uint64_t Nstep() const { return Nstep_; }
    // Segments averaged by the latest psd or cross call; 0 before the first.
    virtual std::uint64_t Navg() const { return Navg_; }
    virtual double rate() const { return rate_; }

    // Copies Nft weights into a buffer the engine owns; null removes the window. The
    // copy is made before the old window goes: a failed allocation changes nothing.
    virtual void set_window(const T* w) {
        T* copy = nullptr;
        if (w != nullptr && Nft_ != 0) {
            copy = detail::fftw_alloc_values<T>(Nft_);
            std::memcpy(copy, w, static_cast<std::size_t>(Nft_) * sizeof(T));
        }
        drop_window();
        window = copy;
        owns_window = copy != nullptr;
    }

    // Uses the caller's Nft weights in place; the caller keeps them alive. Null: no
    // window. Allocates nothing, so it cannot fail.
    virtual void borrow_window(const T* w) {
        drop_window();
        window = const_cast<T*>(w);
    }

    // Adds the one-sided density of x (len samples) into out (Nout values).
    virtual void psd(const T* x, std::uint64_t len, T* out) = 0;

    // Adds the densities of x and y into pxx and pyy, and the cross density
    // X·conj(Y) into pxy (Nout complex values, real part first).
    virtual void cross(const T* x, const T* y, std::uint64_t len, T* pxx, T* pyy, T* pxy) = 0;

protected:
    void drop_window() noexcept {
        if (window != nullptr && owns_window) fftw_free(window);
        window = nullptr;
        owns_window = false;
    }

    std::uint64_t Nft_ = 0;
    std::uint64_t Nout_ = 0;
    std::uint64_t Nstep_ = 0;
    std::uint64_t Navg_ = 0;
    double rate_ = 1.0;
    T* window = nullptr;
    bool owns_window = false;
};

}  // namespace pelmora
