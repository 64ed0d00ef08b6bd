// The raw sums behind the SciPy-compatible estimates: for every channel, Σ|X|², Σ|Y|²
// and Σ conj(X)·Y over the segments, unscaled, in double. Scaling, one-sided doubling
// and averaging happen once, afterwards, on these sums; sums of disjoint groups of
// segments merge by adding.
#pragma once

#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_transform.hpp"
#include "segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace pelmora {

// How a channel's segment spectra are combined.
enum class Combine : int {
    sum = 0,          // Σ over segments (a mean once scaled)
    per_segment = 1,  // every segment's values kept, a row each (for a median)
    max = 2,          // the largest |X|² per bin over segments (max hold)
    min = 3,          // the smallest (min hold)
};

struct SegmentSumsSetup {
    SegmentGeometry geometry;
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;  // per channel; segments past a signal's end read zeros
    Combine combine = Combine::sum;
};

// Where the results go; null for those not wanted. xx and yy hold channels × bins
// values, xy channels × bins complex values (real part first); with per_segment, each
// has a row per segment: channels × segments × bins. Zero-filled by the caller (for
// max and min, filled with −inf and +inf). Holds apply to xx and yy only.
struct SegmentSumsOutputs {
    double* xx = nullptr;
    double* yy = nullptr;
    double* xy = nullptr;
    // Given (channels × segments), a segment with a non-finite sample (in x or y) is
    // left out of every result, and its entry set to 0; the others are set to 1. A
    // segment's spectrum at 0 Hz sums every windowed sample, so it is non-finite exactly
    // when one of them is (or when finite samples overflow): no second look at the data.
    std::uint8_t* kept = nullptr;
};

template <typename T>
class SegmentSums {
    using Api = detail::Fftw<T>;

public:
    // Plans on the calling thread, which holds the interpreter lock (the only planning
    // a call does): the transform, and for sums of real segments the complex one that
    // takes them two at a time. Throws std::bad_alloc or std::runtime_error.
    SegmentSums(const SegmentSumsSetup& setup, const T* window)
        : s(setup), window(window),
          plan(PlanCache<T>::get(setup.geometry.complex_input, setup.geometry.nfft)),
          pair_plan(setup.combine == Combine::sum && !setup.geometry.complex_input
                        ? PlanCache<T>::get(true, setup.geometry.nfft)
                        : nullptr) {}

    // Adds the segments of x (and y, if given) into out, on up to `workers` threads.
    // poll runs on the calling thread about every 50 ms; it returns false to stop the
    // work early, and then run returns false with out partly filled. An exception from
    // any worker is rethrown here once every worker has finished.
    bool run(const StridedSignal<T>& x, const StridedSignal<T>* y, const SegmentSumsOutputs& out,
             unsigned workers, const std::function<bool()>& poll) {
        if (s.channels == 0 || s.segments == 0) return true;
        divide_work(x, y);
        // A power spectrum of real samples alone, summed: two segments a transform.
        const bool paired = pair_plan != nullptr && y == nullptr && out.yy == nullptr &&
                            out.xy == nullptr;
        const bool partial_sums = s.combine != Combine::per_segment && ranges > 1;
        std::vector<double> partial;
        if (partial_sums) {
            PELMORA_FAULT_POINT(allocation);
            partial.assign(groups * ranges * group * sum_values(out), start_value());
        }
        const SegmentGeometry& g = s.geometry;
        auto make_scratch = [&] {
            return Scratch(g, window, plan->get(), group, batch, y != nullptr, paired);
        };
        auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control, unsigned worker) {
            sum_item(w, item, x, y, out, partial_sums ? &partial : nullptr, control, worker);
        };
        if (!run_items(groups * ranges, workers, poll, make_scratch, body)) return false;
        if (partial_sums) merge(partial, out);
        return true;
    }

private:
    // One thread's scratch: its transformer, two spectra and, for strided signals, the
    // gathered segments of a channel group.
    struct Scratch {
        Scratch(const SegmentGeometry& g, const T* window, typename Api::plan_type plan,
                std::uint64_t group, std::uint64_t batch, bool two, bool paired)
            : paired(paired), transformer(g, window, plan),
              spec_x(SegmentTransformer<T>::spectrum(g)), spec_y(SegmentTransformer<T>::spectrum(g)) {
            if (paired) {
                transformer.prepare_pairs();
                pair_spec.reset(detail::fftw_alloc_values<T>(2 * g.nfft));
                squares.reset(detail::fftw_alloc_values<double>(group * 2 * g.nfft));
                first = transformer.sample_buffer();
                second = transformer.sample_buffer();
            }
            if (group > 1) {
                // Room for gather_rows' runs at their pitch (at most a cache line more).
                const std::uint64_t values =
                    group * (batch_rows(g, batch) * g.width() + 64 / sizeof(T));
                block_x.reset(detail::fftw_alloc_values<T>(values));
                if (two) block_y.reset(detail::fftw_alloc_values<T>(values));
            }
        }
        const bool paired;  // real segments two a transform, this call
        SegmentTransformer<T> transformer;
        decltype(SegmentTransformer<T>::spectrum(SegmentGeometry())) spec_x, spec_y;
        std::unique_ptr<T, void (*)(void*)> block_x{nullptr, fftw_free}, block_y{nullptr, fftw_free};
        // Paired transforms: the spectrum, the group's sums of its squared parts, and
        // the two segments' samples.
        std::unique_ptr<T, void (*)(void*)> pair_spec{nullptr, fftw_free};
        std::unique_ptr<double, void (*)(void*)> squares{nullptr, fftw_free};
        std::unique_ptr<T, void (*)(void*)> first{nullptr, fftw_free}, second{nullptr, fftw_free};
    };

    struct Rows {
        double* xx;
        double* yy;
        double* xy;
    };

    // The rows of a strided signal's next batch, asked into the cache a slice at a time
    // while the segments of the current one are transformed, so that reading memory
    // overlaps the work instead of stalling the next transposition.
    struct RowsAhead {
        const SegmentTransformer<T>& t;
        const StridedSignal<T>& x;
        const StridedSignal<T>* y;
        std::uint64_t c0, c1, next, end, slice;

        void step() {
            if (next >= end) return;
            const std::uint64_t rows = std::min(slice, end - next);
            t.prefetch_rows(x, c0, c1, next, rows);
            if (y != nullptr) t.prefetch_rows(*y, c0, c1, next, rows);
            next += rows;
        }
    };

    // The segments of one item: a stretch of segments of a group of channels, channel
    // by channel within each segment, so that a strided signal's rows are read once
    // for the whole group.
    void sum_item(Scratch& w, std::uint64_t item, const StridedSignal<T>& x,
                  const StridedSignal<T>* y, const SegmentSumsOutputs& out,
                  std::vector<double>* partial, WorkControl& control, unsigned worker) const {
        SegmentTransformer<T>& t = w.transformer;
        T* X = w.spec_x.get();
        T* Y_buf = w.spec_y.get();
        const std::uint64_t g = item / ranges, range = item % ranges;
        const std::uint64_t first = range * s.segments / ranges;
        const std::uint64_t last = (range + 1) * s.segments / ranges;
        const std::uint64_t c0 = g * group;
        const std::uint64_t c1 = std::min(c0 + group, s.channels);
        const std::uint64_t F = s.geometry.bins();
        const bool per_segment = s.combine == Combine::per_segment;
        const SegmentGeometry& geo = s.geometry;
        const std::uint64_t pair_values = 2 * geo.nfft;
        if (w.paired)
            std::fill_n(w.squares.get(), (c1 - c0) * pair_values, 0.0);
        for (std::uint64_t j0 = first; j0 < last; j0 += batch) {
            // A strided signal: the rows of a batch of segments, transposed once.
            const std::uint64_t j1 = std::min(last, j0 + batch);
            const std::uint64_t span = batch_rows(geo, j1 - j0);
            const std::uint64_t pitch = t.block_pitch(span);
            RowsAhead ahead{t, x, y, c0, c1, 0, 0, 0};
            if (group > 1) {
                t.gather_rows(x, c0, c1, j0 * geo.hop, span, w.block_x.get());
                if (y != nullptr) t.gather_rows(*y, c0, c1, j0 * geo.hop, span, w.block_y.get());
                if (j1 < last) {
                    ahead.next = j0 * geo.hop + span;
                    ahead.end = j1 * geo.hop + batch_rows(geo, std::min(last, j1 + batch) - j1);
                    ahead.slice = (ahead.end - ahead.next + (j1 - j0) - 1) / (j1 - j0);
                }
            }
            if (w.paired) {
                if (!sum_pairs(w, item, x, j0, j1, pitch, c0, c1, out, partial, ahead, control,
                               worker))
                    return;
                continue;
            }
            for (std::uint64_t j = j0; j < j1; ++j) {
                if (!control.keep_going(worker)) return;
                ahead.step();
                for (std::uint64_t c = c0; c < c1; ++c) {
                    if (group > 1) {
                        const std::uint64_t at = (c - c0) * pitch + (j - j0) * geo.hop * geo.width();
                        t.transform_samples(w.block_x.get() + at, X);
                        if (y != nullptr) t.transform_samples(w.block_y.get() + at, Y_buf);
                    } else {
                        t.transform(x, c, j, s.segments, X);
                        if (y != nullptr) t.transform(*y, c, j, s.segments, Y_buf);
                    }
                    if (out.kept != nullptr &&
                        !keep(out, c, j, finite_at_zero(X) && (y == nullptr || finite_at_zero(Y_buf))))
                        continue;
                    const Rows r = partial != nullptr ? slot(*partial, item, c - c0, out)
                                                      : rows(out, c, per_segment ? j : 0);
                    combine_segment(r, X, y != nullptr ? Y_buf : X, F);
                }
            }
        }
        if (w.paired)
            for (std::uint64_t c = c0; c < c1; ++c)
                detail::add_folded_squares(sums_row(item, c - c0, c, out, partial),
                                           w.squares.get() + (c - c0) * pair_values, geo.nfft);
    }

    // Where the power sums of channel c (member `member` of an item's group) go.
    double* sums_row(std::uint64_t item, std::uint64_t member, std::uint64_t c,
                     const SegmentSumsOutputs& out, std::vector<double>* partial) const {
        return partial != nullptr ? slot(*partial, item, member, out).xx : rows(out, c, 0).xx;
    }

    // Segments [j0, j1) of channels [c0, c1) into their power sums, two segments of a
    // channel a transform (an odd one left over alone). False when told to stop.
    bool sum_pairs(Scratch& w, std::uint64_t item, const StridedSignal<T>& x, std::uint64_t j0,
                   std::uint64_t j1, std::uint64_t pitch, std::uint64_t c0, std::uint64_t c1,
                   const SegmentSumsOutputs& out, std::vector<double>* partial, RowsAhead& ahead,
                   WorkControl& control, unsigned worker) const {
        SegmentTransformer<T>& t = w.transformer;
        const SegmentGeometry& geo = s.geometry;
        for (std::uint64_t j = j0; j < j1; j += 2) {
            if (!control.keep_going(worker)) return false;
            ahead.step();
            ahead.step();
            for (std::uint64_t c = c0; c < c1; ++c) {
                const T* a;
                const T* b = nullptr;
                if (group > 1) {
                    a = w.block_x.get() + (c - c0) * pitch + (j - j0) * geo.hop;
                    if (j + 1 < j1) b = a + geo.hop;
                } else {
                    a = t.samples(x, c, j, s.segments, w.first.get(), 2);
                    if (j + 1 < j1) b = t.samples(x, c, j + 1, s.segments, w.second.get(), 2);
                }
                double* sums = sums_row(item, c - c0, c, out, partial);
                if (b == nullptr) {
                    add_alone(t, a, w.spec_x.get(), sums, out, c, j);
                    continue;
                }
                t.transform_pair(a, b, pair_plan->get(), w.pair_spec.get());
                if (out.kept != nullptr && !finite_at_zero(w.pair_spec.get())) {
                    // One of the two has a non-finite sample, and the pair's transform
                    // mixes them: each alone, the finite one added.
                    add_alone(t, a, w.spec_x.get(), sums, out, c, j);
                    add_alone(t, b, w.spec_x.get(), sums, out, c, j + 1);
                    continue;
                }
                if (out.kept != nullptr) {
                    keep(out, c, j, true);
                    keep(out, c, j + 1, true);
                }
                detail::accumulate_squares(w.squares.get() + (c - c0) * 2 * geo.nfft,
                                           w.pair_spec.get(), 2 * geo.nfft);
            }
        }
        return true;
    }

    // One real segment transformed alone and its power added to sums, unless it is
    // to be left out.
    void add_alone(SegmentTransformer<T>& t, const T* samples, T* spec, double* sums,
                   const SegmentSumsOutputs& out, std::uint64_t c, std::uint64_t j) const {
        t.transform_samples(samples, spec);
        if (out.kept != nullptr && !keep(out, c, j, finite_at_zero(spec))) return;
        detail::accumulate_power(sums, spec, 1.0, s.geometry.bins());
    }

    static bool finite_at_zero(const T* spec) {
        return std::isfinite(spec[0]) && std::isfinite(spec[1]);
    }

    // Records whether segment j of channel c is kept; returns that.
    bool keep(const SegmentSumsOutputs& out, std::uint64_t c, std::uint64_t j, bool finite) const {
        out.kept[c * s.segments + j] = finite ? 1 : 0;
        return finite;
    }

    // One segment's spectra of a channel into its results.
    void combine_segment(const Rows& r, const T* X, const T* Y, std::uint64_t F) const {
        if (s.combine == Combine::max || s.combine == Combine::min) {
            const bool larger = s.combine == Combine::max;
            if (r.xx != nullptr) detail::hold_power(r.xx, X, F, larger);
            if (r.yy != nullptr) detail::hold_power(r.yy, Y, F, larger);
            return;
        }
        if (r.xx != nullptr && r.yy != nullptr && r.xy != nullptr) {
            // conj(X)·Y is Y·conj(X): the loop's second operand is conjugated.
            detail::accumulate_cross(r.yy, r.xx, r.xy, Y, X, 1.0, F);
            return;
        }
        if (r.xx != nullptr) detail::accumulate_power(r.xx, X, 1.0, F);
        if (r.yy != nullptr) detail::accumulate_power(r.yy, Y, 1.0, F);
        if (r.xy != nullptr) detail::accumulate_product(r.xy, Y, X, F);
    }

    // Samples that `count` consecutive segments span.
    static std::uint64_t batch_rows(const SegmentGeometry& g, std::uint64_t count) {
        return (count - 1) * g.hop + g.nperseg;
    }

    // Work items are stretches of segments of groups of channels, fixed by the sizes
    // alone so that the result does not depend on how many workers run. A signal whose
    // samples lie apart in memory (time along a strided axis) is read channel group by
    // channel group, so that each row of samples comes from memory once. Enough
    // stretches keep many threads busy when there are few groups; none is shorter
    // than 16 segments.
    void divide_work(const StridedSignal<T>& x, const StridedSignal<T>* y) {
        const bool complex_input = s.geometry.complex_input;
        const bool strided =
            !x.contiguous(complex_input) || (y != nullptr && !y->contiguous(complex_input));
        // Up to 64 channels a group, and as many segments a batch as keep the group's
        // transposed rows within about 512 KiB, so that they stay in the core's cache
        // beside the next batch's rows on their way in (at least one segment, at most 64).
        const SegmentGeometry& g = s.geometry;
        const std::uint64_t value_bytes = g.width() * sizeof(T);
        const std::uint64_t budget = std::uint64_t{1} << 19;
        const std::uint64_t fit = std::max<std::uint64_t>(1, budget / (g.nperseg * value_bytes));
        group = strided ? std::min<std::uint64_t>({s.channels, 64, fit}) : 1;
        const std::uint64_t room = budget / (group * value_bytes);
        batch = strided && room > g.nperseg ? std::min<std::uint64_t>(64, (room - g.nperseg) / g.hop + 1)
                                            : (strided ? 1 : 64);
        groups = (s.channels + group - 1) / group;
        ranges = detail::segment_stretches(groups, s.segments);
    }

    double start_value() const {
        if (s.combine == Combine::max) return -std::numeric_limits<double>::infinity();
        if (s.combine == Combine::min) return std::numeric_limits<double>::infinity();
        return 0.0;
    }

    std::uint64_t sum_values(const SegmentSumsOutputs& out) const {
        const std::uint64_t F = s.geometry.bins();
        return (out.xx ? F : 0) + (out.yy ? F : 0) + (out.xy ? 2 * F : 0);
    }

    // A channel's output row; with per_segment, the row of one of its segments.
    Rows rows(const SegmentSumsOutputs& out, std::uint64_t channel, std::uint64_t segment) const {
        const std::uint64_t F = s.geometry.bins();
        const bool per_segment = s.combine == Combine::per_segment;
        const std::uint64_t row = channel * (per_segment ? s.segments : 1) + segment;
        return {out.xx ? out.xx + row * F : nullptr, out.yy ? out.yy + row * F : nullptr,
                out.xy ? out.xy + 2 * row * F : nullptr};
    }

    // An item's own results for one channel of its group, laid out xx, yy, xy.
    Rows slot(std::vector<double>& partial, std::uint64_t item, std::uint64_t member,
              const SegmentSumsOutputs& out) const {
        const std::uint64_t F = s.geometry.bins();
        double* p = partial.data() + (item * group + member) * sum_values(out);
        Rows r{nullptr, nullptr, nullptr};
        if (out.xx) { r.xx = p; p += F; }
        if (out.yy) { r.yy = p; p += F; }
        if (out.xy) r.xy = p;
        return r;
    }

    // Folds each channel's partial results into its output row, stretch by stretch in
    // order: added for sums, the larger or smaller kept for holds.
    void merge(std::vector<double>& partial, const SegmentSumsOutputs& out) const {
        const std::uint64_t F = s.geometry.bins();
        for (std::uint64_t item = 0; item < groups * ranges; ++item) {
            const std::uint64_t c0 = (item / ranges) * group;
            for (std::uint64_t c = c0; c < std::min(c0 + group, s.channels); ++c) {
                const Rows from = slot(partial, item, c - c0, out);
                const Rows to = rows(out, c, 0);
                fold(to.xx, from.xx, F);
                fold(to.yy, from.yy, F);
                fold(to.xy, from.xy, 2 * F);
            }
        }
    }

    void fold(double* to, const double* from, std::uint64_t n) const {
        if (from == nullptr) return;
        if (s.combine == Combine::max || s.combine == Combine::min) {
            const bool larger = s.combine == Combine::max;
            for (std::uint64_t k = 0; k < n; ++k) to[k] = detail::held(to[k], from[k], larger);
        } else {
            detail::add_weighted(to, from, 1.0, n);
        }
    }

    SegmentSumsSetup s;
    const T* window;
    typename PlanCache<T>::Handle plan;
    typename PlanCache<T>::Handle pair_plan;  // complex, for paired real segments
    std::uint64_t group = 1;   // channels per work item
    std::uint64_t batch = 1;   // segments transposed together (strided signals)
    std::uint64_t groups = 1;  // channel groups
    std::uint64_t ranges = 1;  // stretches of segments per group
};

}  // namespace pelmora
