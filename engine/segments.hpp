// How many segments a signal holds, and how they are shared among threads.
#pragma once

#include <cstdint>
#include <vector>

namespace pelmora {

namespace detail {

// Whole segments of Nft samples, Nstep apart, in len samples. Zero where none fits,
// and for sizes the engine cannot use (Nft or Nstep of 0), so nothing divides by zero.
inline std::uint64_t segment_count(std::uint64_t len, std::uint64_t Nft, std::uint64_t Nstep) {
    if (Nft == 0 || Nstep == 0 || len < Nft) return 0;
    return (len - Nft) / Nstep + 1;
}

// How many stretches to cut each of `groups` groups' `segments` segments into, from the
// sizes alone (so that the result does not depend on how many workers run): enough for
// 64 work items in all, none shorter than 16 segments, at least one.
inline std::uint64_t segment_stretches(std::uint64_t groups, std::uint64_t segments) {
    const std::uint64_t wanted = (64 + groups - 1) / groups;
    const std::uint64_t most = segments / 16 > 0 ? segments / 16 : 1;
    return wanted < most ? wanted : most;
}

}  // namespace detail

// Where thread i's segments lie: count c(i), first segment s(i). Thread 0 takes the
// remainder. Counts are 64-bit, so a signal of more than 2^31 segments divides right.
struct SegmentShare {
    std::uint64_t count;
    std::uint64_t first;
};

inline std::vector<SegmentShare> divide_segments(std::uint64_t Navg, std::int32_t Nthreads) {
    std::vector<SegmentShare> shares;
    if (Nthreads <= 0) return shares;
    const auto n = static_cast<std::uint64_t>(Nthreads);
    const std::uint64_t q = Navg / n;
    shares.reserve(n);
    std::uint64_t first = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t count = i == 0 ? Navg - q * (n - 1) : q;
        shares.push_back({count, first});
        first += count;
    }
    return shares;
}

}  // namespace pelmora
