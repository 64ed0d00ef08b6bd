// One lock around every use of FFTW's planner in the process: plans made and destroyed,
// wisdom exported, forgotten and imported, the time limit set and reset. FFTW runs its
// plans on any thread at once but keeps its planner, its wisdom and its time limit in
// process-wide state; a measured plan's wisdom taken back (plan_transform) must not
// interleave with another plan, or an estimator object built meanwhile would follow the
// measured wisdom and change its bits.
//
// Both extension modules use the lock of the one that was loaded first (adopt), since
// each carries its own copy of the engine but they share FFTW. Hold it with the thread
// detached from the interpreter, and never wait for the interpreter while holding it:
// a fork takes it first (so the child's planner is whole and the lock free), and the
// thread that forks holds the interpreter.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace pelmora {

class PlanningLock {
public:
    using Guard = std::lock_guard<std::mutex>;

    // The lock adopted, or else this module's own.
    static std::mutex& get() noexcept {
        if (std::mutex* m = current().load(std::memory_order_acquire)) return *m;
        std::mutex* expected = nullptr;
        current().compare_exchange_strong(expected, own(), std::memory_order_acq_rel);
        return *current().load(std::memory_order_acquire);
    }

    // Uses another module's lock (its get()) from now on; called before this module
    // plans anything. A module that adopts never makes a lock of its own, so the fork
    // handlers take the one lock once.
    static void adopt(std::mutex* shared) noexcept {
        current().store(shared, std::memory_order_release);
    }

private:
    static std::atomic<std::mutex*>& current() noexcept {
        static std::atomic<std::mutex*> in_use{nullptr};
        return in_use;
    }

    // Never destroyed: a thread may still plan or destroy a plan while the process exits.
    static std::mutex* own() noexcept {
        static std::mutex* const lock = [] {
            auto* m = new std::mutex;
            pthread_atfork([] { own()->lock(); }, [] { own()->unlock(); },
                           [] { own()->unlock(); });
            return m;
        }();
        return lock;
    }
};

}  // namespace pelmora
