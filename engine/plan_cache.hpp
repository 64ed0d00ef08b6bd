// The FFTW plans of the SciPy-compatible functions: one cache for the process, bounded,
// planned under the planning lock, and safe across fork.
//
// Lengths up to measured_limit whose prime factors are at most 13 are measured
// (planner.hpp: fully, once per machine, the plan then kept; or estimated, as the plan
// mode says), out of place. Longer ones are
// planned by estimate: measuring them would take longer than the transform; a caller
// that holds one long transform at a time (a periodogram of a whole recording, say)
// asks for it in place, so that a transform larger than the caches needs one buffer
// rather than two. Plans are executed only through the new-array interface, on buffers
// from fftw_malloc, so every thread may use the same plan at once.
//
// The cache keeps the most recently used plans, at most max_plans of them and about
// max_bytes of FFTW's tables: a user who walks through many lengths keeps a few plans,
// not a gigabyte. A call holds its plan through a Handle, so a plan evicted while a
// call runs on it lives until that call lets go.
#pragma once

#include "fftw_api.hpp"
#include "planner.hpp"

#include <pthread.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace pelmora {

// One FFTW plan, destroyed with its owner.
template <typename T>
class Plan {
    using Api = detail::Fftw<T>;

public:
    Plan(bool complex_input, std::uint64_t n, bool in_place, bool measured,
         Direction direction = Direction::forward)
        : complex_input(complex_input), in_place(in_place), direction(direction), n(n),
          plan_(detail::plan_transform<T>(complex_input, n, measured, in_place, direction)) {}
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() { detail::destroy_plan<T>(plan_); }

    typename Api::plan_type get() const noexcept { return plan_; }

    // Complex samples (a c2c transform) rather than real ones (r2c, or c2r inverse).
    const bool complex_input;
    const bool in_place;  // the result overwrites the input in one buffer
    const Direction direction;
    const std::uint64_t n;

private:
    typename Api::plan_type plan_;
};

template <typename T>
class PlanCache {
public:
    using Handle = std::shared_ptr<const Plan<T>>;

    static constexpr std::uint64_t measured_limit = 16384;
    // A length with a larger prime factor is planned by estimate: FFTW transforms such a
    // factor by Rader's algorithm, whose tables it computes with a sub-plan and shares
    // among every plan of the process that needs them. A measured sub-plan would round
    // them differently, and so change the bits of other plans, the estimator objects'
    // among them. FFTW has straight-line code for every factor up to 13.
    static constexpr std::uint64_t largest_measured_prime = 13;
    static constexpr std::size_t max_plans = 64;
    static constexpr std::uint64_t max_bytes = std::uint64_t{256} << 20;

    // The transform of n real (complex_input false) or complex samples, forward unless
    // asked otherwise, in place when n is longer than measured_limit and the caller asks
    // for that. An inverse plan runs from spectrum to samples out of place and, for
    // real samples, overwrites its input (FFTW's c2r does). Call it with the thread
    // detached from the interpreter: a caller that waits here for another's planning
    // then holds up no other Python thread. Throws std::bad_alloc (also when FFTW would
    // not find the memory to plan), std::length_error beyond FFTW's int lengths, or
    // std::runtime_error when FFTW gives no plan.
    static Handle get(bool complex_input, std::uint64_t n, bool in_place_if_long = false,
                      Direction direction = Direction::forward) {
        const bool in_place = in_place_if_long && n > measured_limit;
        PlanCache& cache = instance();
        std::lock_guard<std::mutex> guard(cache.lock);
        for (auto it = cache.plans.begin(); it != cache.plans.end(); ++it) {
            const Plan<T>& p = **it;
            if (p.complex_input != complex_input || p.n != n || p.in_place != in_place ||
                p.direction != direction)
                continue;
            cache.plans.splice(cache.plans.begin(), cache.plans, it);  // most recent first
            return cache.plans.front();
        }
        // Room first: an evicted plan's tables go before the new one's are made.
        cache.make_room(detail::table_bytes<T>(n));
        reserve_planner_memory<T>(n);
        // Decided only for a new plan: a call that finds its plan pays nothing for it.
        const bool measured = n <= measured_limit && plan_mode() != PlanMode::estimate &&
                              detail::largest_prime_factor(n) <= largest_measured_prime;
        auto plan = std::make_shared<const Plan<T>>(
            complex_input, n, in_place, measured, direction);
        cache.plans.push_front(plan);
        cache.bytes += detail::table_bytes<T>(n);
        return plan;
    }

    // Lets every plan go (a call that holds one keeps it until it returns): plans made
    // from now on follow a new plan mode.
    // Call it without the planning lock, under which the plans are destroyed.
    static void clear() {
        std::list<Handle> let_go;
        PlanCache& cache = instance();
        std::lock_guard<std::mutex> guard(cache.lock);
        let_go.swap(cache.plans);
        cache.bytes = 0;
    }

    // How many plans the cache holds, and about how many bytes of tables.
    static std::size_t size() {
        PlanCache& cache = instance();
        std::lock_guard<std::mutex> guard(cache.lock);
        return cache.plans.size();
    }
    static std::uint64_t held_bytes() {
        PlanCache& cache = instance();
        std::lock_guard<std::mutex> guard(cache.lock);
        return cache.bytes;
    }

private:
    PlanCache() {
        // Whatever thread forks, the child finds the cache's lock free and its list whole.
        // The cache's lock is taken before the planning lock, by a fork too: fork takes
        // locks in the reverse order of their handlers, so the planning lock's come first.
        (void)PlanningLock::get();
        pthread_atfork([] { instance().lock.lock(); }, [] { instance().lock.unlock(); },
                       [] { instance().lock.unlock(); });
    }

    // Never destroyed: a thread may still hold a plan while the process exits.
    static PlanCache& instance() {
        static PlanCache* cache = new PlanCache;
        return *cache;
    }

    void make_room(std::uint64_t incoming) {
        while (!plans.empty() &&
               (plans.size() >= max_plans || bytes + incoming > max_bytes)) {
            bytes -= detail::table_bytes<T>(plans.back()->n);
            plans.pop_back();
        }
    }

    std::mutex lock;
    std::list<Handle> plans;  // most recently used first
    std::uint64_t bytes = 0;
};

}  // namespace pelmora
