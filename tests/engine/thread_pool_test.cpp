// The shared pool: every worker index once, worker 0 on the caller's thread; a second
// caller while the pool is busy runs alone; the waiting caller polls; a forked child
// gets a pool of its own that works. Each test waits with a deadline, so a pool that
// hangs fails instead of blocking the run.
#include <gtest/gtest.h>

#include "thread_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using pelmora::ThreadPool;
using namespace std::chrono_literals;

constexpr auto deadline = 10s;
constexpr unsigned most_workers = 16;

// Runs count workers; returns how often each index ran, or an empty vector if worker 0
// was not the calling thread.
std::vector<int> run_counts(unsigned count) {
    std::vector<std::atomic<int>> runs(most_workers);
    std::atomic<bool> zero_on_caller{false};
    const auto caller = std::this_thread::get_id();
    ThreadPool::shared().run(
        count,
        [&](unsigned w) {
            ++runs.at(w);
            if (w == 0) zero_on_caller = std::this_thread::get_id() == caller;
        },
        [] {});
    if (!zero_on_caller) return {};
    std::vector<int> counts;
    for (auto& r : runs) counts.push_back(r.load());
    return counts;
}

std::vector<int> once_each(unsigned count) {
    std::vector<int> expected(most_workers, 0);
    std::fill(expected.begin(), expected.begin() + std::max(count, 1u), 1);
    return expected;
}

TEST(ThreadPool, EveryWorkerIndexRunsOnce) {
    // Twice through: the second round reuses the threads the first one started.
    for (int round = 0; round < 2; ++round)
        for (const unsigned count : {1u, 2u, 3u, 8u, 5u}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << count << " workers");
            EXPECT_EQ(run_counts(count), once_each(count));
        }
}

// A one-shot signal between threads, waited for with the test's deadline.
class Flag {
public:
    void set() {
        std::lock_guard<std::mutex> guard(m);
        on = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(m);
        return cv.wait_for(guard, deadline, [&] { return on; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool on = false;
};

TEST(ThreadPool, SecondCallerRunsAloneWhileThePoolIsBusy) {
    Flag helper_started, second_done;
    std::atomic<int> first_runs{0};
    bool second_done_in_time = false;
    std::thread first([&] {
        ThreadPool::shared().run(
            3,
            [&](unsigned w) {
                ++first_runs;
                if (w == 1) {
                    helper_started.set();
                    second_done_in_time = second_done.wait();
                }
            },
            [] {});
    });
    ASSERT_TRUE(helper_started.wait());
    const std::vector<int> second = run_counts(4);
    second_done.set();
    first.join();
    EXPECT_EQ(second, once_each(1)) << "the busy pool lent its threads";
    EXPECT_TRUE(second_done_in_time) << "the second caller waited for the first";
    EXPECT_EQ(first_runs, 3);
    EXPECT_EQ(run_counts(3), once_each(3)) << "after both";
}

// The caller, done with its own share, polls on its own thread while a helper works;
// the helper finishes only after it has seen two polls.
TEST(ThreadPool, WaitingCallerPolls) {
    std::atomic<int> polls{0};
    std::atomic<bool> polled_elsewhere{false};
    bool helper_saw_polls = false;
    const auto caller = std::this_thread::get_id();
    ThreadPool::shared().run(
        2,
        [&](unsigned w) {
            if (w == 0) return;
            const auto until = std::chrono::steady_clock::now() + deadline;
            while (polls < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            helper_saw_polls = polls >= 2;
        },
        [&] {
            ++polls;
            if (std::this_thread::get_id() != caller) polled_elsewhere = true;
        });
    EXPECT_TRUE(helper_saw_polls);
    EXPECT_FALSE(polled_elsewhere);
}

// A poll that calls run again (a signal handler computing a spectrum) gets its work done
// alone on the polling thread, which holds the pool: the pool is not locked twice by
// that thread, and the outer job's helper still finishes.
TEST(ThreadPool, PollThatCallsRunAgainRunsAlone) {
    std::atomic<int> polls{0};
    std::vector<unsigned> nested_workers;
    bool nested_on_caller = true, helper_saw_nested = false;
    const auto caller = std::this_thread::get_id();
    ThreadPool::shared().run(
        2,
        [&](unsigned w) {
            if (w == 0) return;
            const auto until = std::chrono::steady_clock::now() + deadline;
            while (polls < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            helper_saw_nested = polls >= 2;
        },
        [&] {
            if (polls == 0)
                ThreadPool::shared().run(
                    3,
                    [&](unsigned w) {
                        nested_workers.push_back(w);
                        nested_on_caller &= std::this_thread::get_id() == caller;
                    },
                    [] {});
            ++polls;
        });
    EXPECT_EQ(nested_workers, std::vector<unsigned>{0});
    EXPECT_TRUE(nested_on_caller);
    EXPECT_TRUE(helper_saw_nested);
    EXPECT_EQ(run_counts(3), once_each(3)) << "after the nested call";
}

// Worker indices 0 … n − 1 ran once each and no other, for some 1 ≤ n ≤ count: all the
// pool promises where threads may fail to start (in a forked child under valgrind, say).
bool ran_a_prefix_once(const std::vector<int>& runs, unsigned count) {
    unsigned n = 0;
    while (n < runs.size() && runs[n] == 1) ++n;
    for (unsigned i = n; i < runs.size(); ++i)
        if (runs[i] != 0) return false;
    return n >= 1 && n <= count;
}

// The parent's helper threads do not exist in a child: the child's pool must still run
// its work (with threads of its own where it can start them). The child reports
// through its exit code; an alarm ends it if it hangs.
TEST(ThreadPool, ForkedChildStillRunsItsWork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a multi-threaded fork";
#endif
    ASSERT_EQ(run_counts(4), once_each(4)) << "parent, before fork";
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(static_cast<unsigned>(std::chrono::seconds(deadline).count()));
        const bool ok = ran_a_prefix_once(run_counts(4), 4) && ran_a_prefix_once(run_counts(3), 3);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a worker index ran not exactly once in the child";
    EXPECT_EQ(run_counts(4), once_each(4)) << "parent, after fork";
}

}  // namespace
