// The transform lengths FFTW runs fastest: products of small primes only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pelmora {

namespace detail {

// The smallest fast FFT length (2^a·3^b·5^c·7^d) of at least n points.
inline std::uint64_t fast_length(std::uint64_t n) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t p7 = 1; p7 < best; p7 *= 7)
        for (std::uint64_t p5 = p7; p5 < best; p5 *= 5)
            for (std::uint64_t p3 = p5; p3 < best; p3 *= 3) {
                std::uint64_t v = p3;
                while (v < n) v *= 2;
                best = std::min(best, v);
                if (p3 >= n) break;
            }
    return best;
}

}  // namespace detail

}  // namespace pelmora
