// The inverse short-time transform: every segment's spectrum transformed back,
// weighted, and added hop samples apart into the signal, each sample then divided by
// the summed squared window weights that reach it.
//
// The output of a channel is laid out in rows of hop samples. Segment s spans `parts`
// rows (ceil(nperseg / hop)), its piece k landing in row s + k, so row j is complete once
// segment j has been added. Work is split by rows, not by segments: an item owns a run
// of rows and transforms every segment that reaches into it (the few reaching in from
// before its first row are transformed twice, by two items). So no two threads add into
// the same sample, and each sample is the sum of its segments' pieces in segment order
// whatever the split: the result does not depend on the number of workers.
#pragma once

#include "densor.hpp"
#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_spectra.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace pelmora {

struct OverlapAddSetup {
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;  // per channel
    std::uint64_t bins = 0;      // complex values per input spectrum
    std::uint64_t nfft = 0;      // inverse transform length; spectra are cut or zero-padded to it
    std::uint64_t nperseg = 0;   // samples kept of each inverse transform
    std::uint64_t hop = 0;
    bool complex_output = false;  // two-sided spectra of complex signals
    // The samples of a segment start at sample `rotation` of its inverse transform and
    // wrap around its end (a circular shift, undoing a phase ramp across the bins).
    std::uint64_t rotation = 0;
    // Rows j < head divide by divisor row j, rows head ≤ j < tail by the shared row
    // `head`, rows j ≥ tail by row head + 1 + (j − tail): a signal's rows away from its
    // ends all have the same sums.
    std::uint64_t head = 0, tail = 0;

    std::uint64_t parts() const { return (nperseg + hop - 1) / hop; }
    std::uint64_t rows() const { return segments + parts() - 1; }
    // Spectrum values the inverse transform takes: half of them for a real signal.
    std::uint64_t transform_bins() const { return complex_output ? nfft : nfft / 2 + 1; }
    unsigned width() const { return complex_output ? 2 : 1; }
};

// The spectra an inverse transform reads.
template <typename T>
using StridedSpectra = SpectraLayout<const T*>;

template <typename T>
class OverlapAdd {
    using Api = detail::Fftw<T>;

public:
    // Spectra gathered together: enough that a frequency-major input is read in runs of
    // adjacent segments.
    static constexpr std::uint64_t tile = 16;
    // Rows an item owns at least, in parts: bounds the segments transformed twice.
    static constexpr std::uint64_t least_parts_per_item = 8;

    // weights: the nperseg values each inverse transform is multiplied by (window,
    // scale and 1/nfft); divisors: (head + 1 + rows − tail) rows of hop values, each
    // already nonzero. Plans on the calling thread, which holds the interpreter lock;
    // throws std::bad_alloc, std::length_error or std::runtime_error.
    OverlapAdd(const OverlapAddSetup& setup, const T* weights, const T* divisors)
        : s(setup), weights(weights), divisors(divisors),
          plan(PlanCache<T>::get(setup.complex_output, setup.nfft, false, Direction::inverse)) {}

    // The signal of every channel into out (channels × rows × hop values, complex ones
    // interleaved), on up to `workers` threads; poll as in run_items.
    bool run(const StridedSpectra<T>& z, T* out, unsigned workers,
             const std::function<bool()>& poll) const {
        const std::uint64_t rows = s.rows();
        if (s.channels == 0 || rows == 0) return true;
        // One worker: a channel an item, nothing transformed twice. More: a few items a
        // worker, so that they finish together.
        std::uint64_t blocks = 1;
        if (workers > 1) {
            const std::uint64_t wanted = (4 * std::uint64_t{workers} + s.channels - 1) / s.channels;
            const std::uint64_t most = std::max<std::uint64_t>(1, rows / (least_parts_per_item * s.parts()));
            blocks = std::min(wanted, most);
        }
        const std::uint64_t block_rows = (rows + blocks - 1) / blocks;
        blocks = (rows + block_rows - 1) / block_rows;
        struct Scratch {
            detail::FftwBuffer<T> spectra, samples;
        };
        auto make_scratch = [&] {
            return Scratch{detail::FftwBuffer<T>(detail::fftw_alloc_values<T>(tile * spectrum_values())),
                           detail::FftwBuffer<T>(detail::fftw_alloc_values<T>(s.nfft * s.width()))};
        };
        auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control, unsigned worker) {
            const std::uint64_t channel = item / blocks;
            const std::uint64_t first = (item % blocks) * block_rows;
            const std::uint64_t last = std::min(rows, first + block_rows);
            T* signal = out + channel * rows * s.hop * s.width();
            add_rows(z, channel, first, last, signal, w.spectra.get(), w.samples.get(), control,
                     worker);
        };
        return run_items(s.channels * blocks, workers, poll, make_scratch, body);
    }

private:
    // A gathered spectrum's values, padded so that every one starts on a cache line.
    std::uint64_t spectrum_values() const {
        return detail::whole_cache_lines<T>(2 * s.transform_bins());
    }

    // Rows first … last−1 of one channel's signal, each zeroed just before its first
    // segment is added and divided just after its last.
    void add_rows(const StridedSpectra<T>& z, std::uint64_t channel, std::uint64_t first,
                  std::uint64_t last, T* signal, T* spectra, T* samples, WorkControl& control,
                  unsigned worker) const {
        const std::uint64_t parts = s.parts();
        const std::uint64_t row_values = s.hop * s.width();
        const std::uint64_t from = first + 1 > parts ? first + 1 - parts : 0;
        const std::uint64_t to = std::min(s.segments, last);
        std::uint64_t zeroed = first;
        for (std::uint64_t t = from; t < to; t += tile) {
            const std::uint64_t count = std::min(tile, to - t);
            gather(z, channel, t, count, spectra);
            for (std::uint64_t j = 0; j < count; ++j) {
                if (!control.keep_going(worker)) return;
                const std::uint64_t seg = t + j;
                for (const std::uint64_t reach = std::min(last, seg + parts); zeroed < reach; ++zeroed)
                    std::memset(signal + zeroed * row_values, 0, row_values * sizeof(T));
                T* spectrum = spectra + j * spectrum_values();
                if (s.complex_output)
                    Api::execute_c2c(plan->get(), spectrum, samples);
                else
                    Api::execute_c2r(plan->get(), spectrum, samples);
                if (s.rotation != 0)
                    std::rotate(samples, samples + s.rotation * s.width(), samples + s.nfft * s.width());
                add_segment(samples, seg, first, last, signal);
                if (seg >= first) divide_row(signal, seg);
            }
        }
        for (; zeroed < last; ++zeroed)
            std::memset(signal + zeroed * row_values, 0, row_values * sizeof(T));
        for (std::uint64_t row = std::max(first, to); row < last; ++row) divide_row(signal, row);
    }

    // Spectra of segments t … t+count−1 into consecutive rows of `spectra`, cut or
    // padded with zeros to the transform's bins; frequency-major inputs read bin by bin,
    // so that neighbouring segments are read together.
    void gather(const StridedSpectra<T>& z, std::uint64_t channel, std::uint64_t t,
                std::uint64_t count, T* spectra) const {
        const std::uint64_t kept = std::min(s.bins, s.transform_bins());
        const std::uint64_t row = spectrum_values();
        const T* base = z.data + z.channel_offsets[channel] +
                        static_cast<std::ptrdiff_t>(t) * z.segment_stride;
        const auto at = [&](std::uint64_t j, std::uint64_t k) {
            return base + static_cast<std::ptrdiff_t>(j) * z.segment_stride +
                   static_cast<std::ptrdiff_t>(k) * z.bin_stride;
        };
        if (std::abs(z.segment_stride) < std::abs(z.bin_stride)) {
            for (std::uint64_t k = 0; k < kept; ++k)
                for (std::uint64_t j = 0; j < count; ++j) {
                    const T* v = at(j, k);
                    spectra[j * row + 2 * k] = v[0];
                    spectra[j * row + 2 * k + 1] = v[1];
                }
        } else {
            for (std::uint64_t j = 0; j < count; ++j)
                for (std::uint64_t k = 0; k < kept; ++k) {
                    const T* v = at(j, k);
                    spectra[j * row + 2 * k] = v[0];
                    spectra[j * row + 2 * k + 1] = v[1];
                }
        }
        for (std::uint64_t j = 0; j < count; ++j)
            std::fill(spectra + j * row + 2 * kept, spectra + j * row + 2 * s.transform_bins(), T(0));
    }

    // The weighted samples of segment `seg` added to the rows first … last−1 it reaches.
    void add_segment(const T* samples, std::uint64_t seg, std::uint64_t first,
                     std::uint64_t last, T* signal) const {
        const unsigned width = s.width();
        for (std::uint64_t k = 0; k < s.parts(); ++k) {
            const std::uint64_t row = seg + k;
            if (row < first) continue;
            if (row >= last) break;
            const std::uint64_t start = k * s.hop;
            const std::uint64_t n = std::min(s.hop, s.nperseg - start);
            T* to = signal + row * s.hop * width;
            const T* v = samples + start * width;
            if (width == 1) {
                for (std::uint64_t i = 0; i < n; ++i) to[i] += v[i] * weights[start + i];
            } else {
                for (std::uint64_t i = 0; i < n; ++i) {
                    to[2 * i] += v[2 * i] * weights[start + i];
                    to[2 * i + 1] += v[2 * i + 1] * weights[start + i];
                }
            }
        }
    }

    void divide_row(T* signal, std::uint64_t row) const {
        const std::uint64_t d = row < s.head ? row : row < s.tail ? s.head : s.head + 1 + (row - s.tail);
        const T* by = divisors + d * s.hop;
        T* v = signal + row * s.hop * s.width();
        if (s.complex_output) {
            for (std::uint64_t i = 0; i < s.hop; ++i) {
                v[2 * i] /= by[i];
                v[2 * i + 1] /= by[i];
            }
        } else {
            for (std::uint64_t i = 0; i < s.hop; ++i) v[i] /= by[i];
        }
    }

    OverlapAddSetup s;
    const T* weights;
    const T* divisors;
    typename PlanCache<T>::Handle plan;
};

}  // namespace pelmora
