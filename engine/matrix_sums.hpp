// The cross-spectral matrix of many channels in one pass: each channel is transformed
// once per segment and conj(X_i)·X_j summed for the pairs i ≤ j only; the lower
// triangle is the upper one conjugated. With C channels that is C transforms a segment
// where pairwise estimates need C·(C+1).
#pragma once

#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_transform.hpp"
#include "segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace pelmora {

enum class MatrixMode : int {
    sums = 0,     // S[i][j] = Σ conj(X_i)·X_j over segments, every pair, Hermitian
    spectra = 1,  // every channel's segment spectra, kept (a median needs them all)
};

struct MatrixSetup {
    SegmentGeometry geometry;
    std::uint64_t groups = 0;    // independent matrices (the other axes of the input)
    std::uint64_t channels = 0;  // per group
    std::uint64_t segments = 0;  // per channel; segments past the signal's end read zeros
    MatrixMode mode = MatrixMode::sums;
};

template <typename T>
class MatrixSums {
public:
    // Plans on the calling thread, which holds the interpreter lock; throws
    // std::bad_alloc or std::runtime_error.
    MatrixSums(const MatrixSetup& setup, const T* window)
        : s(setup), window(window),
          plan(PlanCache<T>::get(setup.geometry.complex_input, setup.geometry.nfft)) {
        for (std::uint64_t i = 0; i < s.channels; ++i)
            for (std::uint64_t j = i; j < s.channels; ++j) pairs.emplace_back(i, j);
    }

    // Channel g·channels + i of sig is channel i of group g. out holds complex values
    // (real part first), zero-filled by the caller: for sums, groups × channels ×
    // channels × bins, unscaled; for spectra, groups × channels × segments × bins, each
    // segment's transform widened to double. Runs on up to `workers` threads; poll as in
    // SegmentSums::run (false: stopped early, out partly filled). The work is split by the
    // sizes alone, so every number of workers gives the same bits.
    //
    // With kept (sums only; one mark per channel of sig and segment), a channel's
    // segment whose spectrum is not finite at 0 Hz (it holds a NaN or an infinity) is
    // marked 0 and counts as zeros in every pair; the others are marked 1. A pair's
    // average is then over the segments both of its channels kept.
    bool run(const StridedSignal<T>& sig, double* out, unsigned workers,
             const std::function<bool()>& poll, std::uint8_t* kept = nullptr) {
        if (s.groups == 0 || s.channels == 0 || s.segments == 0) return true;
        divide_work();
        const bool partial_sums = s.mode == MatrixMode::sums && ranges > 1;
        std::vector<double> partial;
        if (partial_sums) {
            PELMORA_FAULT_POINT(allocation);
            partial.assign(s.groups * ranges * pairs.size() * 2 * s.geometry.bins(), 0.0);
        }
        const SegmentGeometry& g = s.geometry;
        using Spectrum = decltype(SegmentTransformer<T>::spectrum(g));
        struct Scratch {
            SegmentTransformer<T> transformer;
            std::vector<Spectrum> spectra;  // one per channel of a group
        };
        auto make_scratch = [&] {
            Scratch w{SegmentTransformer<T>(g, window, plan->get()), {}};
            w.spectra.reserve(s.channels);
            for (std::uint64_t c = 0; c < s.channels; ++c)
                w.spectra.push_back(SegmentTransformer<T>::spectrum(g));
            return w;
        };
        auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control, unsigned worker) {
            if (s.mode == MatrixMode::spectra)
                keep_item(w.transformer, w.spectra[0].get(), item, sig, out, control, worker);
            else
                sum_item(w.transformer, w.spectra, item, sig,
                         partial_sums ? partial.data() : out, partial_sums, kept, control,
                         worker);
        };
        if (!run_items(s.groups * ranges * blocks, workers, poll, make_scratch, body))
            return false;
        if (s.mode == MatrixMode::sums) {
            if (partial_sums) merge(partial, out);
            mirror(out);
        }
        return true;
    }

private:
    struct Item {
        std::uint64_t group, first, last, block;
    };

    Item item_of(std::uint64_t item) const {
        const std::uint64_t block = item % blocks;
        const std::uint64_t range = (item / blocks) % ranges;
        const std::uint64_t group = item / (blocks * ranges);
        return {group, range * s.segments / ranges, (range + 1) * s.segments / ranges, block};
    }

    // Pairs [first, last) of the triangle, in row order, belong to a block.
    std::pair<std::uint64_t, std::uint64_t> block_pairs(std::uint64_t block) const {
        const std::uint64_t P = pairs.size();
        return {block * P / blocks, (block + 1) * P / blocks};
    }

    // The products of one block of pairs over a stretch of segments: every channel the
    // block touches transformed once per segment, then each pair's product added.
    // Sums go to the output itself when one stretch covers all segments, otherwise to
    // the item's own slot of partial sums.
    template <class Spectra>
    void sum_item(SegmentTransformer<T>& t, Spectra& spectra, std::uint64_t index,
                  const StridedSignal<T>& sig, double* to, bool partial_sums,
                  std::uint8_t* kept, WorkControl& control, unsigned worker) const {
        const Item it = item_of(index);
        const std::uint64_t F = s.geometry.bins();
        const auto [p0, p1] = block_pairs(it.block);
        const std::vector<char>& needed = block_channels[it.block];
        for (std::uint64_t j = it.first; j < it.last && control.keep_going(worker); ++j) {
            for (std::uint64_t c = 0; c < s.channels; ++c) {
                if (!needed[c]) continue;
                const std::uint64_t channel = it.group * s.channels + c;
                T* spectrum = spectra[c].get();
                t.transform(sig, channel, j, s.segments, spectrum);
                if (kept == nullptr) continue;
                const bool finite = std::isfinite(spectrum[0]) && std::isfinite(spectrum[1]);
                if (!finite) std::fill(spectrum, spectrum + 2 * F, T(0));
                // Blocks of pairs may share a channel: the first block that needs it
                // writes its marks, so no two threads write one mark.
                if (owner[c] == it.block) kept[channel * s.segments + j] = finite ? 1 : 0;
            }
            for (std::uint64_t p = p0; p < p1; ++p) {
                const auto [a, b] = pairs[p];
                double* dst = to + (partial_sums ? slot(index, p) : cell(it.group, a, b)) * 2 * F;
                // X_b·conj(X_a) is conj(X_a)·X_b: the loop conjugates its second operand.
                detail::accumulate_product(dst, spectra[b].get(), spectra[a].get(), F);
            }
        }
    }

    // Each channel's segment spectra of a stretch, widened to double.
    void keep_item(SegmentTransformer<T>& t, T* buffer, std::uint64_t index,
                   const StridedSignal<T>& sig, double* out, WorkControl& control,
                   unsigned worker) const {
        const Item it = item_of(index);
        const std::uint64_t F = s.geometry.bins();
        for (std::uint64_t j = it.first; j < it.last && control.keep_going(worker); ++j) {
            for (std::uint64_t c = 0; c < s.channels; ++c) {
                t.transform(sig, it.group * s.channels + c, j, s.segments, buffer);
                double* dst = out + ((it.group * s.channels + c) * s.segments + j) * 2 * F;
                std::copy(buffer, buffer + 2 * F, dst);
            }
        }
    }

    // Items: stretches of segments of each group, and, when those are too few to keep
    // several threads busy, blocks of the triangle's pairs (each block transforms only
    // the channels it needs). Partial sums of a group's stretches are kept within a
    // memory budget; past it the stretches get longer. None shorter than 16 segments.
    void divide_work() {
        const std::uint64_t F = s.geometry.bins();
        ranges = detail::segment_stretches(s.groups, s.segments);
        if (s.mode == MatrixMode::sums && ranges > 1) {
            constexpr std::uint64_t budget = std::uint64_t{256} << 20;  // bytes
            const std::uint64_t per_range = s.groups * pairs.size() * F * 2 * sizeof(double);
            ranges = std::max<std::uint64_t>(1, std::min(ranges, budget / per_range));
        }
        blocks = 1;
        if (s.mode == MatrixMode::sums && s.groups * ranges < 8)
            blocks = std::min<std::uint64_t>(pairs.size(), (8 + s.groups * ranges - 1) /
                                                                (s.groups * ranges));
        block_channels.assign(blocks, std::vector<char>(s.channels, 0));
        owner.assign(s.channels, blocks);
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const auto [p0, p1] = block_pairs(b);
            for (std::uint64_t p = p0; p < p1; ++p) {
                block_channels[b][pairs[p].first] = 1;
                block_channels[b][pairs[p].second] = 1;
            }
            for (std::uint64_t c = 0; c < s.channels; ++c)
                if (block_channels[b][c] && owner[c] == blocks) owner[c] = b;
        }
    }

    // Where pair (a, b) of a group lies in the output, counted in complex rows of bins.
    std::uint64_t cell(std::uint64_t group, std::uint64_t a, std::uint64_t b) const {
        return (group * s.channels + a) * s.channels + b;
    }

    // An item's partial sums of pair p, in complex rows of bins: items of one group and
    // stretch share a row of pair slots, since their blocks' pairs are disjoint.
    std::uint64_t slot(std::uint64_t item, std::uint64_t p) const {
        return (item / blocks) * pairs.size() + p;
    }

    // Adds each group's stretches into the output, stretch by stretch in order.
    void merge(const std::vector<double>& partial, double* out) const {
        const std::uint64_t F = s.geometry.bins();
        for (std::uint64_t g = 0; g < s.groups; ++g)
            for (std::uint64_t r = 0; r < ranges; ++r)
                for (std::uint64_t p = 0; p < pairs.size(); ++p) {
                    const double* from = partial.data() + ((g * ranges + r) * pairs.size() + p) * 2 * F;
                    double* to = out + cell(g, pairs[p].first, pairs[p].second) * 2 * F;
                    detail::add_weighted(to, from, 1.0, 2 * F);
                }
    }

    // S[j][i] = conj(S[i][j]).
    void mirror(double* out) const {
        const std::uint64_t F = s.geometry.bins();
        for (std::uint64_t g = 0; g < s.groups; ++g)
            for (const auto& [a, b] : pairs) {
                if (a == b) continue;
                const double* from = out + cell(g, a, b) * 2 * F;
                double* to = out + cell(g, b, a) * 2 * F;
                for (std::uint64_t k = 0; k < F; ++k) {
                    to[2 * k] = from[2 * k];
                    to[2 * k + 1] = -from[2 * k + 1];
                }
            }
    }

    MatrixSetup s;
    const T* window;
    typename PlanCache<T>::Handle plan;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (i, j), i ≤ j, row order
    std::uint64_t ranges = 1;  // stretches of segments per group
    std::uint64_t blocks = 1;  // blocks of pairs per stretch
    std::vector<std::vector<char>> block_channels;  // the channels each block transforms
    std::vector<std::uint64_t> owner;  // per channel, the first block that transforms it
};

}  // namespace pelmora
