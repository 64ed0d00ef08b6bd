// The median over segments of per-segment spectra, bin by bin: the robust average that
// SciPy's average='median' takes (before its bias correction).
#pragma once

#include "densor.hpp"
#include "kernels.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

namespace pelmora {

namespace detail {

// Doubles as unsigned keys in the same order (negative values below positive ones), so
// that a rank can be found by counting bit patterns instead of comparing values.
inline std::uint64_t order_key(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

inline double key_value(std::uint64_t key) {
    const std::uint64_t u = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The key of the given rank (0-based, ascending) among keys[0 … n): a radix selection,
// 11 bits at a time from the top, each pass counting the keys that are left and keeping
// only those in the bucket that holds the rank. Reorders keys.
inline std::uint64_t select_rank(std::uint64_t* keys, std::uint64_t n, std::uint64_t rank) {
    constexpr unsigned digit = 11;
    constexpr std::uint64_t buckets = std::uint64_t{1} << digit;
    std::uint64_t count[buckets];
    for (int shift = 64 - static_cast<int>(digit); n > 32; shift -= static_cast<int>(digit)) {
        const unsigned s = shift > 0 ? static_cast<unsigned>(shift) : 0;
        const std::uint64_t mask = shift > 0 ? buckets - 1 : (std::uint64_t{1} << (digit + shift)) - 1;
        std::fill(count, count + buckets, 0);
        for (std::uint64_t i = 0; i < n; ++i) ++count[(keys[i] >> s) & mask];
        std::uint64_t b = 0;
        while (rank >= count[b]) rank -= count[b++];
        std::uint64_t kept = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            if (((keys[i] >> s) & mask) == b) keys[kept++] = keys[i];
        n = kept;
        if (s == 0) return keys[0];  // every bit decided: all that is left is equal
    }
    std::nth_element(keys, keys + rank, keys + n);
    return keys[rank];
}

// The two middle keys of a set (the same key twice for an odd count).
struct MiddleKeys {
    std::uint64_t lower, upper;
};

// The keys of ranks n/2 − 1 and n/2 (equal for odd n: both n/2). Pivots from a sorted
// sample bracket the middle ranks with high probability, so one branch-free pass keeps
// only the few keys between them for an exact selection; when the bracket misses, a
// radix selection over all keys decides.
inline MiddleKeys middle_keys(const std::uint64_t* keys, std::uint64_t n, std::uint64_t* scratch) {
    const std::uint64_t hi_rank = n / 2, lo_rank = n % 2 == 1 ? n / 2 : n / 2 - 1;
    constexpr std::uint64_t sample_size = 1024, margin = 64;  // margin ≈ 4 standard deviations
    if (n > 4 * sample_size) {
        std::uint64_t* sample = scratch;
        for (std::uint64_t i = 0; i < sample_size; ++i) sample[i] = keys[i * (n / sample_size)];
        std::sort(sample, sample + sample_size);
        const std::uint64_t at = sample_size / 2;
        const std::uint64_t lo = sample[at - margin], hi = sample[at + margin];
        std::uint64_t below = 0, kept = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = keys[i];
            below += k < lo;
            scratch[kept] = k;
            kept += (k >= lo) & (k <= hi);
        }
        if (below <= lo_rank && hi_rank < below + kept) {
            std::nth_element(scratch, scratch + (hi_rank - below), scratch + kept);
            const std::uint64_t upper = scratch[hi_rank - below];
            if (lo_rank == hi_rank) return {upper, upper};
            const std::uint64_t lower =
                hi_rank - below > 0
                    ? *std::max_element(scratch, scratch + (hi_rank - below))
                    : upper;
            return {lower, upper};
        }
    }
    std::copy(keys, keys + n, scratch);
    const std::uint64_t upper = select_rank(scratch, n, hi_rank);
    if (lo_rank == hi_rank) return {upper, upper};
    std::copy(keys, keys + n, scratch);
    return {select_rank(scratch, n, lo_rank), upper};
}

// The keys of the infinities: every key outside [lowest_key, highest_key] is a NaN's.
constexpr std::uint64_t highest_key = 0xFFF0000000000000u;  // order_key(+inf)
constexpr std::uint64_t lowest_key = ~highest_key;          // order_key(-inf)

// The median of n values given as their keys (order_key), reordering the keys (scratch:
// n more): the middle value, or the mean of the two middle ones for an even n (as
// numpy.median); NaN if any value is NaN. Keys rather than the values themselves, so
// that the selection reads integers from integer storage.
inline double median_of(std::uint64_t* keys, std::uint64_t n, std::uint64_t* scratch) {
    for (std::uint64_t i = 0; i < n; ++i)
        if (keys[i] < lowest_key || keys[i] > highest_key)
            return std::numeric_limits<double>::quiet_NaN();
    const MiddleKeys middle = middle_keys(keys, n, scratch);
    if (n % 2 == 1) return key_value(middle.upper);
    return (key_value(middle.lower) + key_value(middle.upper)) / 2;
}

}  // namespace detail

// values holds channels × segments × columns doubles (a complex spectrum counts as two
// columns per bin: real and imaginary parts take their medians apart). Writes the
// median of each (channel, column) over the segments to out (channels × columns): the
// middle value, or the mean of the two middle ones for an even count; NaN where any
// value is NaN. poll as in run_items, between columns and between tiles of the
// transposition (a column of millions of segments takes milliseconds); returns false
// if it stopped the work, with some columns not written.
inline bool segment_median(const double* values, std::uint64_t channels, std::uint64_t segments,
                           std::uint64_t columns, double* out, unsigned workers,
                           const std::function<bool()>& poll) {
    // Columns gathered together: a cache line of each row, and few enough that their
    // runs (block × segments values) stay in the core's cache for the selection.
    constexpr std::uint64_t block = 8;
    const std::uint64_t blocks = (columns + block - 1) / block;
    if (segments == 0) return true;
    // Left unwritten until the transposition fills them: zeroing them first would take
    // the pages (a hundred MiB for a long signal) from the system where nothing polls.
    struct Scratch {
        std::unique_ptr<std::uint64_t[]> keys;  // a run of `segments` keys per column of the block
        std::unique_ptr<std::uint64_t[]> scratch;
    };
    auto make_scratch = [&] {
        PELMORA_FAULT_POINT(allocation);
        Scratch w;
        w.keys.reset(new std::uint64_t[block * segments]);
        w.scratch.reset(new std::uint64_t[segments]);
        return w;
    };
    auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control, unsigned worker) {
        const std::uint64_t c = item / blocks;
        const std::uint64_t k0 = (item % blocks) * block;
        const std::uint64_t width = std::min(block, columns - k0);
        const double* rows = values + c * segments * columns + k0;
        // Transposed into keys in tiles of 16 rows: each column's run is written whole.
        // Rows lie too far apart for the processor to foresee the next, so the tile 64
        // rows on is asked for meanwhile.
        constexpr std::uint64_t ahead = 64;
        for (std::uint64_t s0 = 0; s0 < segments; s0 += 16) {
            if (!control.keep_going(worker)) return;
            const std::uint64_t s1 = std::min(segments, s0 + 16);
            for (std::uint64_t s = s0 + ahead; s < std::min(segments, s1 + ahead); ++s)
                detail::prefetch_range(rows + s * columns, rows + s * columns + width);
            for (std::uint64_t b = 0; b < width; ++b)
                for (std::uint64_t s = s0; s < s1; ++s)
                    w.keys[b * segments + s] = detail::order_key(rows[s * columns + b]);
        }
        for (std::uint64_t b = 0; b < width; ++b) {
            if (!control.keep_going(worker, WorkControl::long_step)) return;
            out[c * columns + k0 + b] =
                detail::median_of(w.keys.get() + b * segments, segments, w.scratch.get());
        }
    };
    return run_items(channels * blocks, workers, poll, make_scratch, body);
}

}  // namespace pelmora
