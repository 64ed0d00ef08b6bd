// A process-wide pool of worker threads that persist between calls, so a call pays for
// no thread start. One caller at a time has the pool; any other runs on its own thread.
// Threads beyond the machine's CPU count (a call that asked for more workers than
// there are CPUs) leave once that call is done: the pool keeps at most kept_threads().
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace pelmora {

class ThreadPool {
public:
    // How often a waiting caller runs its poll (to notice an interrupt, say).
    static constexpr std::chrono::milliseconds poll_interval{50};

    // The pool of this process. A child made by fork() gets a new, empty one: the
    // parent's threads do not exist there.
    static ThreadPool& shared() {
        static bool registered = [] {
            // The job lock is taken across fork, so that the parent's pool is whole on
            // both sides; the child then starts a pool of its own.
            pthread_atfork([] { instance()->lock.lock(); }, [] { instance()->lock.unlock(); },
                           [] {
                               instance()->lock.unlock();
                               instance() = new ThreadPool(instance());
                           });
            return true;
        }();
        (void)registered;
        // A pool made before a fork belongs to the parent (its threads do not exist in the
        // child), also where the fork came before the handlers above were registered.
        ThreadPool*& pool = instance();
        if (pool->owner != getpid()) pool = new ThreadPool(pool);
        return *pool;
    }

    // Helper threads the pool keeps between calls: one fewer than the CPUs (the caller
    // is a worker too).
    static unsigned kept_threads() {
        static const unsigned kept = [] {
            const unsigned cpus = std::thread::hardware_concurrency();
            return cpus > 1 ? cpus - 1 : 1;
        }();
        return kept;
    }

    // The pool this one replaced in a forked child (kept reachable, never used again).
    const ThreadPool* forked_from() const noexcept { return parent; }

    // Helper threads alive now (for tests).
    std::size_t helper_threads() {
        std::lock_guard<std::mutex> busy(caller);
        return threads.size();
    }

    // Runs task(w) for workers w = 0 … n − 1 with n ≤ count, worker 0 on the calling
    // thread; returns when all have finished. While it waits for the others, the caller
    // runs poll() every poll_interval. n is smaller than count when threads cannot be
    // started or the pool is busy with another caller, so a task must not depend on how
    // many workers run it. task must not throw, but for the forced unwind that ends a
    // thread: run then waits for the helpers before letting it pass. (A destructor does
    // the waiting, not a catch: LLVM's C++ runtime enters no catch block during a forced
    // unwind.)
    //
    // The poll may call run again on the same thread (a Python signal handler that
    // computes a spectrum): that call runs alone, as one made while another caller has
    // the pool, without trying the lock its own thread holds.
    void run(unsigned count, const std::function<void(unsigned)>& task,
             const std::function<void()>& poll) {
        const std::thread::id me = std::this_thread::get_id();
        if (holder.load(std::memory_order_relaxed) == me) {
            task(0);
            return;
        }
        std::unique_lock<std::mutex> busy(caller, std::try_to_lock);
        // Declared after `busy`, so the mark is cleared before the lock is let go.
        struct HolderMark {
            std::atomic<std::thread::id>* mark = nullptr;
            ~HolderMark() {
                if (mark != nullptr) mark->store(std::thread::id(), std::memory_order_relaxed);
            }
        } holding;
        if (busy.owns_lock()) {
            holder.store(me, std::memory_order_relaxed);
            holding.mark = &holder;
        }
        const unsigned helpers = busy.owns_lock() ? grow(count > 0 ? count - 1 : 0) : 0;
        if (helpers == 0) {
            task(0);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            job = &task;
            job_helpers = helpers;
            running = helpers;
            ++generation;
        }
        job_posted.notify_all();
        // Also when the calling thread is being ended (a forced unwind from the poll): the
        // helpers run a task on its stack, so it leaves only once they are done.
        struct JobEnd {
            ThreadPool& pool;
            ~JobEnd() { pool.finish_job(); }
        } job_end{*this};
        task(0);
        std::unique_lock<std::mutex> guard(lock);
        while (running > 0) {
            if (job_done.wait_for(guard, poll_interval, [&] { return running == 0; })) break;
            guard.unlock();
            poll();
            guard.lock();
        }
    }

private:
    explicit ThreadPool(ThreadPool* parent = nullptr) : parent(parent), owner(getpid()) {}

    static ThreadPool*& instance() {
        static ThreadPool* pool = new ThreadPool;  // never destroyed: threads may still wait on it at exit
        return pool;
    }

    // Starts threads until `wanted` helpers exist (or one fails to start); returns how
    // many helpers a job may use. Plain POSIX threads: everything a helper needs lives in
    // the pool, so nothing of theirs becomes unreachable in a forked child, where they
    // do not exist.
    unsigned grow(unsigned wanted) {
        while (threads.size() < wanted) {
            try {
                starts.push_back(std::make_unique<Start>(Start{this, next_index()}));
                threads.emplace_back();
            } catch (const std::bad_alloc&) {
                break;
            }
            if (pthread_create(&threads.back(), nullptr, &ThreadPool::enter, starts.back().get()) != 0) {
                threads.pop_back();
                starts.pop_back();
                break;
            }
        }
        return wanted < threads.size() ? wanted : static_cast<unsigned>(threads.size());
    }

    // Waits for the helpers of the current job, then lets the extra ones go.
    void finish_job() {
        std::unique_lock<std::mutex> guard(lock);
        job_done.wait(guard, [&] { return running == 0; });
        job = nullptr;
        guard.unlock();
        shrink();
    }

    // Lets the helpers beyond kept_threads() go, and waits for them to end. Called by
    // the caller that holds the pool, after its job.
    void shrink() {
        const std::size_t keep = kept_threads();
        if (threads.size() <= keep) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            retire_above = static_cast<unsigned>(keep);
            ++generation;
        }
        job_posted.notify_all();
        while (threads.size() > keep) {
            pthread_join(threads.back(), nullptr);
            threads.pop_back();
            starts.pop_back();
        }
        std::lock_guard<std::mutex> guard(lock);
        retire_above = no_retirement;
    }

    struct Start {
        ThreadPool* pool;
        unsigned index;
    };

    unsigned next_index() const { return static_cast<unsigned>(threads.size()) + 1; }

    static void* enter(void* start) {
        const Start* s = static_cast<const Start*>(start);
        s->pool->serve(s->index);
        return nullptr;
    }

    void serve(unsigned index) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            job_posted.wait(guard, [&] { return generation != seen; });
            seen = generation;
            if (index > retire_above) return;
            if (job == nullptr || index > job_helpers) continue;
            const std::function<void(unsigned)>* task = job;
            guard.unlock();
            (*task)(index);
            guard.lock();
            if (--running == 0) job_done.notify_all();
        }
    }

    std::mutex caller;  // held by the one caller whose job the threads run
    // The thread that holds `caller`, or no thread: only that thread writes its own id
    // here, so it alone can read it back.
    std::atomic<std::thread::id> holder{};
    std::mutex lock;    // guards the job fields below
    std::condition_variable job_posted, job_done;
    std::vector<pthread_t> threads;  // helper i + 1 at index i; joined when it retires
    std::vector<std::unique_ptr<Start>> starts;  // what each helper was started with
    const std::function<void(unsigned)>* job = nullptr;
    unsigned job_helpers = 0;
    unsigned running = 0;
    static constexpr unsigned no_retirement = ~0u;
    unsigned retire_above = no_retirement;  // helpers with a larger index end
    std::uint64_t generation = 0;
    // A forked child's pool keeps the parent's (whose threads the child does not have)
    // reachable: never used again, never freed, like every pool.
    ThreadPool* parent = nullptr;
    pid_t owner;  // the process whose threads these are
};

}  // namespace pelmora
