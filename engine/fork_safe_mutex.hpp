// A mutex that a child made by fork() always finds free. A lock held across a long call
// (an estimator object's, say) cannot be taken by a fork handler without making fork
// wait for that call, and the thread that holds it does not exist in the child; so
// instead the child counts one more fork, and each such mutex, on its first use in the
// new generation, is made anew.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace pelmora {

namespace detail {

// How many forks separate this process from the one that first used a ForkSafeMutex.
class ForkGeneration {
public:
    static std::uint64_t current() noexcept {
        static const bool registered = [] {
            // The child is single-threaded while its handlers run: nothing else can hold
            // or wait for the renewal lock, which may have been copied held.
            pthread_atfork(nullptr, nullptr, [] {
                new (&renewal()) std::mutex();
                count().fetch_add(1, std::memory_order_release);
            });
            return true;
        }();
        (void)registered;
        return count().load(std::memory_order_acquire);
    }

    // Serialises the renewals of one generation, so that no thread locks a mutex while
    // another builds it again.
    static std::mutex& renewal() noexcept {
        static std::mutex lock;
        return lock;
    }

private:
    static std::atomic<std::uint64_t>& count() noexcept {
        static std::atomic<std::uint64_t> forks{0};
        return forks;
    }
};

}  // namespace detail

class ForkSafeMutex {
public:
    ForkSafeMutex() noexcept : generation(detail::ForkGeneration::current()) {}
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() {
        renew_after_fork();
        held.lock();
    }
    bool try_lock() {
        renew_after_fork();
        return held.try_lock();
    }
    void unlock() { held.unlock(); }

private:
    // A mutex of an earlier generation may have been copied held by a parent's thread;
    // no thread of this process can have locked it, so building it again is safe.
    void renew_after_fork() {
        const std::uint64_t now = detail::ForkGeneration::current();
        if (generation.load(std::memory_order_acquire) == now) return;
        std::lock_guard<std::mutex> guard(detail::ForkGeneration::renewal());
        if (generation.load(std::memory_order_relaxed) == now) return;
        new (&held) std::mutex();  // a pthread mutex needs no destruction
        generation.store(now, std::memory_order_release);
    }

    std::mutex held;
    std::atomic<std::uint64_t> generation;
};

}  // namespace pelmora
