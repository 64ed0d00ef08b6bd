// The raw sums behind the SciPy-compatible estimates: for every channel, Σ|X|², Σ|Y|²
// and Σ conj(X)·Y over the segments, unscaled, in double. Scaling, one-sided doubling
// and averaging happen once, afterwards, on these sums; sums of disjoint groups of
// segments merge by adding.
#pragma once

#include "densor.hpp"
#include "fftw_api.hpp"
#include "kernels.hpp"
#include "segments.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pelmora {

enum class Detrend : int { none = 0, constant = 1, linear = 2 };

// One input as the engine reads it: sample i of channel c is at
// data + channel_offsets[c] + i·stride, counted in values of T (a complex sample is two
// values, real part first). Any stride, negative or zero included.
template <typename T>
struct StridedSignal {
    const T* data = nullptr;
    const std::ptrdiff_t* channel_offsets = nullptr;
    std::ptrdiff_t stride = 1;
    std::uint64_t length = 0;  // samples along time; past it a segment reads zeros
};

struct WelchSetup {
    std::uint64_t nperseg = 0;
    std::uint64_t hop = 0;
    std::uint64_t nfft = 0;  // ≥ nperseg; the segment is zero-padded to it
    Detrend detrend = Detrend::none;
    bool complex_input = false;  // complex samples, full two-sided transform
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;  // per channel; see segment_count
    bool per_segment = false;    // keep each segment's values instead of their sum

    // Values per spectrum: nfft/2 + 1 from real input, nfft from complex.
    std::uint64_t bins() const { return complex_input ? nfft : nfft / 2 + 1; }
};

// Where the sums go; null for those not wanted. xx and yy hold channels × bins values,
// xy channels × bins complex values (real part first); with per_segment, each has a
// row per segment: channels × segments × bins. Zero-filled by the caller.
struct WelchOutputs {
    double* xx = nullptr;
    double* yy = nullptr;
    double* xy = nullptr;
};

template <typename T>
class WelchSums {
    using Api = detail::Fftw<T>;

public:
    // Plans on the calling thread (the only planning a call does); throws
    // std::bad_alloc or std::runtime_error.
    WelchSums(const WelchSetup& setup, const T* window)
        : s(setup), window(window), plan(SharedPlans<T>::get(setup.complex_input, setup.nfft)) {}

    // Adds the segments of x (and y, if given) into out, on up to `workers` threads.
    // poll runs on the calling thread about every 50 ms; it returns false to stop the
    // work early, and then run returns false with out partly filled. An exception from
    // any worker is rethrown here once every worker has finished.
    bool run(const StridedSignal<T>& x, const StridedSignal<T>* y, const WelchOutputs& out,
             unsigned workers, const std::function<bool()>& poll) {
        if (s.channels == 0 || s.segments == 0) return true;
        plan_items(x, y);
        const bool partial_sums = !s.per_segment && ranges > 1;
        std::vector<double> partial;
        if (partial_sums) {
            PELMORA_FAULT_POINT(allocation);
            partial.assign(groups * ranges * group * sum_values(out), 0.0);
        }
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> stop{false};
        std::exception_ptr error;
        std::mutex error_lock;
        const std::function<void()> keep_going = [&] {
            if (!stop.load(std::memory_order_relaxed) && !poll()) stop = true;
        };
        const std::function<void(unsigned)> task = [&](unsigned worker) {
            try {
                Worker w(*this, worker == 0 ? &keep_going : nullptr, stop);
                for (std::uint64_t item; !stop && (item = next++) < groups * ranges;)
                    w.sum_item(item, x, y, out, partial_sums ? &partial : nullptr);
            } catch (...) {
                std::lock_guard<std::mutex> guard(error_lock);
                if (!error) error = std::current_exception();
                stop = true;
            }
        };
        const std::uint64_t items = groups * ranges;
        ThreadPool::shared().run(static_cast<unsigned>(workers < items ? workers : items), task,
                                 keep_going);
        if (error) std::rethrow_exception(error);
        if (stop) return false;
        if (partial_sums) merge(partial, out);
        return true;
    }

private:
    struct Rows {
        double* xx;
        double* yy;
        double* xy;
    };

    // One thread's scratch: the gathered segment, the transform's input (zero past
    // nperseg, written once) and the spectra of x and y.
    class Worker {
    public:
        Worker(const WelchSums& owner, const std::function<void()>* poll,
               const std::atomic<bool>& stop)
            : o(owner), poll(poll), stop(stop) {
            const std::uint64_t width = o.s.complex_input ? 2 : 1;
            gathered.reset(detail::fftw_alloc_values<T>(o.s.nperseg * width));
            input.reset(detail::fftw_alloc_values<T>(o.s.nfft * width));
            spec_x.reset(detail::fftw_alloc_values<T>(2 * o.s.bins()));
            spec_y.reset(detail::fftw_alloc_values<T>(2 * o.s.bins()));
            std::memset(input.get(), 0, static_cast<std::size_t>(o.s.nfft * width) * sizeof(T));
            last_poll = std::chrono::steady_clock::now();
        }

        // The segments of one item: a stretch of segments of a group of channels,
        // channel by channel within each segment, so that a strided signal's rows are
        // read once for the whole group.
        void sum_item(std::uint64_t item, const StridedSignal<T>& x, const StridedSignal<T>* y,
                      const WelchOutputs& out, std::vector<double>* partial) {
            const std::uint64_t g = item / o.ranges, range = item % o.ranges;
            const std::uint64_t first = range * o.s.segments / o.ranges;
            const std::uint64_t last = (range + 1) * o.s.segments / o.ranges;
            const std::uint64_t c0 = g * o.group;
            const std::uint64_t c1 = std::min(c0 + o.group, o.s.channels);
            const std::uint64_t F = o.s.bins();
            for (std::uint64_t j = first; j < last && !stop.load(std::memory_order_relaxed); ++j) {
                maybe_poll(j);
                for (std::uint64_t c = c0; c < c1; ++c) {
                    transform(x, c, j, spec_x.get());
                    if (y != nullptr) transform(*y, c, j, spec_y.get());
                    const Rows r = partial != nullptr
                                       ? o.slot(*partial, item, c - c0, out)
                                       : o.rows(out, c, o.s.per_segment ? j : 0);
                    const T* X = spec_x.get();
                    const T* Y = y != nullptr ? spec_y.get() : X;
                    if (r.xx != nullptr && r.yy != nullptr && r.xy != nullptr) {
                        // conj(X)·Y is Y·conj(X): the loop's second operand is conjugated.
                        detail::accumulate_cross(r.yy, r.xx, r.xy, Y, X, 1.0, F);
                        continue;
                    }
                    if (r.xx != nullptr) detail::accumulate_power(r.xx, X, 1.0, F);
                    if (r.yy != nullptr) detail::accumulate_power(r.yy, Y, 1.0, F);
                    if (r.xy != nullptr) detail::accumulate_product(r.xy, Y, X, F);
                }
            }
        }

    private:
        struct FftwFree {
            void operator()(T* p) const noexcept { fftw_free(p); }
        };
        using Buffer = std::unique_ptr<T, FftwFree>;

        // Segment j of a channel, detrended, windowed, zero-padded and transformed.
        void transform(const StridedSignal<T>& sig, std::uint64_t channel, std::uint64_t j,
                       T* spec) {
            const WelchSetup& s = o.s;
            const unsigned width = s.complex_input ? 2 : 1;
            const std::uint64_t start = j * s.hop;
            const std::uint64_t available =
                sig.length > start ? std::min(sig.length - start, s.nperseg) : 0;
            const T* p = available > 0 ? sig.data + sig.channel_offsets[channel] +
                                             static_cast<std::ptrdiff_t>(start) * sig.stride
                                       : nullptr;
            const bool in_place =
                sig.stride == static_cast<std::ptrdiff_t>(width) && available == s.nperseg;
            if (in_place) {
                // The samples the next segment adds travel to the cache during this one.
                if (j + 1 < s.segments && start + s.hop + s.nperseg <= sig.length)
                    detail::prefetch_range(p + std::max(s.nperseg, s.hop) * width,
                                           p + (s.hop + s.nperseg) * width);
            } else {
                detail::gather_segment(gathered.get(), p, sig.stride, available, s.nperseg, width);
                p = gathered.get();
            }
            const std::uint64_t n = s.nperseg;
            if (s.detrend == Detrend::none) {
                if (width == 1)
                    detail::window_segment(input.get(), p, o.window, n);
                else
                    detail::window_complex_segment(input.get(), p, o.window, n);
            } else {
                const bool slope = s.detrend == Detrend::linear;
                const detail::Line re = detail::fit_line(p, n, width, 0, slope);
                if (width == 1) {
                    detail::window_minus_line(input.get(), p, o.window, n, re);
                } else {
                    const detail::Line im = detail::fit_line(p, n, width, 1, slope);
                    detail::window_complex_minus_lines(input.get(), p, o.window, n, re, im);
                }
            }
            if (width == 1)
                Api::execute_r2c(o.plan, input.get(), spec);
            else
                Api::execute_c2c(o.plan, input.get(), spec);
        }

        void maybe_poll(std::uint64_t j) {
            if (poll == nullptr || (j & 15) != 0) return;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_poll < ThreadPool::poll_interval) return;
            last_poll = now;
            (*poll)();
        }

        const WelchSums& o;
        const std::function<void()>* poll;  // the calling thread's only
        const std::atomic<bool>& stop;
        Buffer gathered, input, spec_x, spec_y;
        std::chrono::steady_clock::time_point last_poll;
    };

    // Work items are stretches of segments of groups of channels, fixed by the sizes
    // alone so that the result does not depend on how many workers run. A signal whose
    // samples lie apart in memory (time along a strided axis) is read channel group by
    // channel group, so that each row of samples comes from memory once. Enough
    // stretches keep many threads busy when there are few groups; none is shorter
    // than 16 segments.
    void plan_items(const StridedSignal<T>& x, const StridedSignal<T>* y) {
        const auto width = static_cast<std::ptrdiff_t>(s.complex_input ? 2 : 1);
        const bool strided = x.stride != width || (y != nullptr && y->stride != width);
        group = strided ? std::min<std::uint64_t>(s.channels, 64) : 1;
        groups = (s.channels + group - 1) / group;
        const std::uint64_t wanted = (64 + groups - 1) / groups;
        const std::uint64_t most = s.segments / 16 > 0 ? s.segments / 16 : 1;
        ranges = wanted < most ? wanted : most;
    }

    std::uint64_t sum_values(const WelchOutputs& out) const {
        const std::uint64_t F = s.bins();
        return (out.xx ? F : 0) + (out.yy ? F : 0) + (out.xy ? 2 * F : 0);
    }

    // A channel's output row; with per_segment, the row of one of its segments.
    Rows rows(const WelchOutputs& out, std::uint64_t channel, std::uint64_t segment) const {
        const std::uint64_t F = s.bins();
        const std::uint64_t row = channel * (s.per_segment ? s.segments : 1) + segment;
        return {out.xx ? out.xx + row * F : nullptr, out.yy ? out.yy + row * F : nullptr,
                out.xy ? out.xy + 2 * row * F : nullptr};
    }

    // An item's own sums for one channel of its group, laid out xx, yy, xy.
    Rows slot(std::vector<double>& partial, std::uint64_t item, std::uint64_t member,
              const WelchOutputs& out) const {
        const std::uint64_t F = s.bins();
        double* p = partial.data() + (item * group + member) * sum_values(out);
        Rows r{nullptr, nullptr, nullptr};
        if (out.xx) { r.xx = p; p += F; }
        if (out.yy) { r.yy = p; p += F; }
        if (out.xy) r.xy = p;
        return r;
    }

    // Adds each channel's partial sums into its output row, stretch by stretch in order.
    void merge(std::vector<double>& partial, const WelchOutputs& out) const {
        const std::uint64_t F = s.bins();
        for (std::uint64_t item = 0; item < groups * ranges; ++item) {
            const std::uint64_t c0 = (item / ranges) * group;
            for (std::uint64_t c = c0; c < std::min(c0 + group, s.channels); ++c) {
                const Rows from = slot(partial, item, c - c0, out);
                const Rows to = rows(out, c, 0);
                if (from.xx) detail::add_weighted(to.xx, from.xx, 1.0, F);
                if (from.yy) detail::add_weighted(to.yy, from.yy, 1.0, F);
                if (from.xy) detail::add_weighted(to.xy, from.xy, 1.0, 2 * F);
            }
        }
    }

    WelchSetup s;
    const T* window;
    typename Api::plan_type plan;
    std::uint64_t group = 1;   // channels per work item
    std::uint64_t groups = 1;  // channel groups
    std::uint64_t ranges = 1;  // stretches of segments per group
};

}  // namespace pelmora
