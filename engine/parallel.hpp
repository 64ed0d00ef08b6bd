// Work split into numbered items, run on the shared thread pool: items are taken in
// order by whichever worker is free, the first exception stops the rest and is rethrown
// on the calling thread once every worker has finished, and the calling thread polls
// (for an interrupt, say) while the work runs.
#pragma once

#include "thread_pool.hpp"

#include "forced_unwind.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace pelmora {

// What an item's loop asks between steps: whether to go on.
class WorkControl {
public:
    explicit WorkControl(const std::function<bool()>& poll) : poll_(poll) {}

    // How many calls a step of a loop counts for: the clock is read every 16 counts, so
    // that a loop of steps of a few microseconds does not pay for it; a step that takes
    // a millisecond or more counts as the 16 at once.
    static constexpr unsigned short_step = 1, long_step = 16;

    // False once the work is to stop. On the calling thread (worker 0) this also runs
    // the poll about every ThreadPool::poll_interval, so a long item stays responsive.
    bool keep_going(unsigned worker, unsigned step = short_step) {
        if (worker == 0 && (calls += step) >= 16) {
            calls = 0;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_poll >= ThreadPool::poll_interval) {
                last_poll = now;
                poll_now();
            }
        }
        return !stop.load(std::memory_order_relaxed);
    }

    // A poll that ends the thread (the interpreter's forced unwind at shutdown) stops
    // the other workers on its way out: a destructor, which every unwind runs.
    void poll_now() {
        if (stop.load(std::memory_order_relaxed)) return;
        struct StopUnlessDone {
            std::atomic<bool>& stop;
            bool done = false;
            ~StopUnlessDone() {
                if (!done) stop = true;
            }
        } guard{stop};
        if (!poll_()) stop = true;
        guard.done = true;
    }
    void halt() { stop = true; }
    bool halted() const { return stop.load(); }

private:
    const std::function<bool()>& poll_;
    std::atomic<bool> stop{false};
    std::uint64_t calls = 0;  // worker 0's only
    std::chrono::steady_clock::time_point last_poll = std::chrono::steady_clock::now();
};

// Runs body(state, item, control, worker) for items 0 … items − 1 on up to `workers`
// threads, where state = make_state() is made once per worker (its scratch). Returns
// false if the poll stopped the work (some items then did not run).
template <class MakeState, class Body>
bool run_items(std::uint64_t items, unsigned workers, const std::function<bool()>& poll,
               MakeState make_state, Body body) {
    if (items == 0) return true;
    WorkControl control(poll);
    std::atomic<std::uint64_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const std::function<void(unsigned)> task = [&](unsigned worker) {
        std::exception_ptr failure;
        keep_failure([&] {
            auto state = make_state();
            for (std::uint64_t item; control.keep_going(worker) && (item = next++) < items;)
                body(state, item, control, worker);
        }, failure);
        if (!failure) return;
        std::lock_guard<std::mutex> guard(error_lock);
        if (!error) error = failure;
        control.halt();
    };
    const auto count = static_cast<unsigned>(std::min<std::uint64_t>(std::max(workers, 1u), items));
    ThreadPool::shared().run(count, task, [&] { control.poll_now(); });
    if (error) std::rethrow_exception(error);
    return !control.halted();
}

}  // namespace pelmora
