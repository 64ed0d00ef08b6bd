// How the SciPy-compatible functions' transforms are planned, and what FFTW learns by
// measuring them, kept apart from FFTW's process-wide wisdom.
//
// A measured plan depends on timings, which vary from run to run: planned afresh in every
// process (or again after the plan cache let it go), one length could get a different
// plan, and so different last bits, each time. So what measuring finds is kept (in
// memory, and in a file of the machine's cache directory) and every later plan of the
// same transform follows it: the same plan, and the same bits, in every process on one
// machine. A length is measured fully, once per machine. Processes that start together
// take turns at the file (an exclusive lock around reading, measuring and writing it),
// so the second finds what the first measured; the file is replaced by a rename, so no
// reader ever sees half of it.
//
// The kept wisdom is put into FFTW only while a measured plan is made, under the
// planning lock, and whatever other wisdom the process had is put back afterwards: the
// estimator objects plan by estimate, and must not follow measured wisdom.
#pragma once

#include "fftw_api.hpp"
#include "planning_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pelmora {

// machine: measured fully once per machine, kept in a file (in memory when none can be
// written); process: measured fully once per process, nothing read or written;
// estimate: no measuring, FFTW's estimated plans (the same on every machine with the
// same FFTW build).
enum class PlanMode : int { machine, process, estimate };

namespace detail {

// Beyond this size the kept wisdom starts afresh (about a kilobyte per length).
constexpr std::size_t max_wisdom_bytes = std::size_t{4} << 20;

inline std::atomic<int>& plan_mode_setting() {
    static std::atomic<int> mode{static_cast<int>(PlanMode::machine)};
    return mode;
}

// Removes its text from FFTW's wisdom for as long as it lives, and puts it back after.
template <typename T>
class OthersWisdomSetAside {
    using Api = Fftw<T>;

public:
    OthersWisdomSetAside() : others(Api::export_wisdom()) { Api::forget_wisdom(); }
    ~OthersWisdomSetAside() {
        Api::forget_wisdom();
        if (others != nullptr) {
            Api::import_wisdom(others);
            std::free(others);
        }
    }
    OthersWisdomSetAside(const OthersWisdomSetAside&) = delete;
    OthersWisdomSetAside& operator=(const OthersWisdomSetAside&) = delete;

private:
    char* others;
};

// An exclusive lock on a file beside the wisdom file, for as long as it lives; not held
// when the file cannot be opened (a cache directory that is missing or read-only).
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd(path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~FileLock() {
        if (fd >= 0) ::close(fd);  // closing lets the lock go
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const noexcept { return fd >= 0; }

private:
    int fd;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes beside the file, then renames over it; false when the directory refuses.
inline bool replace_text(const std::string& path, const std::string& text) {
    const std::string beside = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(beside, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) {
            std::remove(beside.c_str());
            return false;
        }
    }
    if (std::rename(beside.c_str(), path.c_str()) != 0) {
        std::remove(beside.c_str());
        return false;
    }
    return true;
}

}  // namespace detail

inline PlanMode plan_mode() noexcept {
    return static_cast<PlanMode>(detail::plan_mode_setting().load(std::memory_order_acquire));
}

// The wisdom kept for one precision: its text, and the file it is kept in ("" for
// none). Every member is used under the planning lock.
template <typename T>
class KeptWisdom {
    using Api = detail::Fftw<T>;

public:
    static KeptWisdom& instance() {
        static KeptWisdom* kept = new KeptWisdom;  // never destroyed, like the plans
        return *kept;
    }

    // The file's name for this FFTW build, precision and processor: wisdom of another is
    // no use here (FFTW refuses it, or would time other code).
    static std::string file_name() {
        std::string name = std::string("wisdom-") + Api::version() + "-" + Api::precision() +
                           "-" + detail::simd_set() + ".txt";
        for (char& c : name)
            if (c == '/' || c == ' ') c = '_';
        return name;
    }

    // Keeps the wisdom in directory/file_name() from now on ("" for memory only); what
    // was kept in memory so far stays.
    void keep_in(const std::string& directory) {
        file = directory.empty() ? std::string() : directory + "/" + file_name();
    }
    const std::string& path() const noexcept { return file; }

    // Forgets what was kept in memory (the file stays).
    void forget() { text.clear(); }

    // Whether the file, if there is one, holds wisdom FFTW takes (an absent or empty
    // file does); checked apart from the kept wisdom and FFTW's own.
    bool file_is_usable() {
        if (file.empty()) return true;
        const std::string on_disk = detail::read_text(file);
        if (on_disk.empty()) return true;
        detail::OthersWisdomSetAside<T> aside;
        return Api::import_wisdom(on_disk.c_str()) != 0;
    }

    // A plan made by plan(flags), with the kept wisdom in FFTW's place: from it alone
    // when it knows the transform; else, under the file's lock, from the wisdom on disk
    // (another process may have measured it meanwhile), and else measured fully, the
    // new wisdom kept and written back. plan(flags) returns null when FFTW gives none.
    template <class Planner>
    auto plan_measured(Planner plan) -> decltype(plan(0u)) {
        detail::OthersWisdomSetAside<T> aside;
        if (!text.empty()) Api::import_wisdom(text.c_str());
        if (auto known = plan(FFTW_MEASURE | FFTW_WISDOM_ONLY)) return known;

        const bool on_disk = plan_mode() == PlanMode::machine && !file.empty();
        detail::FileLock lock(on_disk ? file + ".lock" : std::string());
        if (lock.held()) {
            const std::string stored = detail::read_text(file);
            if (!stored.empty()) Api::import_wisdom(stored.c_str());  // a bad file adds nothing
            if (auto known = plan(FFTW_MEASURE | FFTW_WISDOM_ONLY)) {
                learn();
                return known;
            }
        }
        Api::set_timelimit(FFTW_NO_TIMELIMIT);  // measured fully, once
        auto measured = plan(FFTW_MEASURE);
        if (measured == nullptr) return measured;
        learn();
        if (lock.held()) detail::replace_text(file, text);
        return measured;
    }

private:
    KeptWisdom() = default;

    // Takes FFTW's wisdom as the kept one (it holds the kept one and what was added).
    void learn() {
        char* now = Api::export_wisdom();
        if (now == nullptr) return;
        text = now;
        std::free(now);
        if (text.size() > detail::max_wisdom_bytes) text.clear();
    }

    std::string text;
    std::string file;
};

// Sets how plans are made from now on.
inline void set_plan_mode(PlanMode mode) noexcept {
    detail::plan_mode_setting().store(static_cast<int>(mode), std::memory_order_release);
}

namespace detail {

// The transform of n real (complex false) or complex samples, forward (to nfft/2 + 1 or
// n bins) or inverse (from them), measured (through the kept wisdom) or estimated, on
// scratch arrays (measuring overwrites them) of fftw_malloc's alignment, which every
// buffer it later runs on has; in place (the result overwriting the input, in a buffer
// of room for the spectrum) or from one array to another. Throws std::length_error
// beyond FFTW's int lengths, std::bad_alloc, or std::runtime_error when FFTW gives no
// plan.
template <typename T>
typename Fftw<T>::plan_type plan_transform(bool complex, std::uint64_t n, bool measured,
                                           bool in_place, Direction direction) {
    using Api = Fftw<T>;
    if (n == 0 || n > static_cast<std::uint64_t>(INT32_MAX))
        throw std::length_error("FFT length exceeds what the FFTW planner accepts");
    const std::size_t values = 2 * static_cast<std::size_t>(n) + 2;
    T* in = static_cast<T*>(fftw_malloc(values * sizeof(T)));
    T* out = in_place ? in : static_cast<T*>(fftw_malloc(values * sizeof(T)));
    typename Api::plan_type plan = nullptr;
    if (in != nullptr && out != nullptr) {
        const int len = static_cast<int>(n);
        auto make = [&](unsigned flags) {
            if (direction == Direction::forward)
                return complex ? Api::plan_c2c(len, in, out, flags)
                               : Api::plan_r2c(len, in, out, flags);
            return complex ? Api::plan_c2c_inverse(len, in, out, flags)
                           : Api::plan_c2r(len, in, out, flags);
        };
        PlanningLock::Guard planning(PlanningLock::get());
        plan = measured ? KeptWisdom<T>::instance().plan_measured(make) : make(FFTW_ESTIMATE);
    }
    fftw_free(in);
    if (!in_place) fftw_free(out);
    if (in == nullptr || out == nullptr) throw std::bad_alloc();
    if (plan == nullptr) throw std::runtime_error("FFTW could not plan the transform");
    return plan;
}

}  // namespace detail

}  // namespace pelmora
