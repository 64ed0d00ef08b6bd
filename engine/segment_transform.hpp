// One segment of one channel, from wherever it lies in memory to its spectrum:
// gathered, detrended, windowed, zero-padded and transformed.
#pragma once

#include "densor.hpp"
#include "fftw_api.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

    // Whether consecutive samples are adjacent in memory.
    bool contiguous(bool complex_input) const { return stride == (complex_input ? 2 : 1); }
};

// How a signal is cut into segments and each segment transformed.
struct SegmentGeometry {
    std::uint64_t nperseg = 0;
    std::uint64_t hop = 0;
    std::uint64_t nfft = 0;  // ≥ nperseg; the segment is zero-padded to it
    Detrend detrend = Detrend::none;
    bool complex_input = false;  // complex samples, full two-sided transform

    // Values per spectrum: nfft/2 + 1 from real input, nfft from complex.
    std::uint64_t bins() const { return complex_input ? nfft : nfft / 2 + 1; }
    unsigned width() const { return complex_input ? 2 : 1; }
};

// Whether a transformer keeps a buffer of its own to gather segments into: transform()
// needs it, a caller that passes its own samples to transform_samples() does not.
enum class GatherBuffer : bool { none = false, kept = true };

// The scratch of one thread: the gathered segment and the transform's input (zero past
// nperseg, written once). The plan and the window are shared, read-only. An in-place
// plan (a long transform's) takes its input in the spectrum buffer instead.
template <typename T>
class SegmentTransformer {
    using Api = detail::Fftw<T>;

public:
    SegmentTransformer(const SegmentGeometry& g, const T* window,
                       typename Api::plan_type plan, bool in_place = false,
                       GatherBuffer gather = GatherBuffer::kept)
        : g(g), window(window), plan(plan), in_place(in_place) {
        if (gather == GatherBuffer::kept)
            gathered.reset(detail::fftw_alloc_values<T>(g.nperseg * g.width()));
        if (!in_place) {
            input.reset(detail::fftw_alloc_values<T>(g.nfft * g.width()));
            // Every transform writes the first nperseg samples; only the padding is
            // zeroed here, so a long segment's buffer is not written twice.
            zero_padding(input.get(), g.width());
        }
        if (g.detrend != Detrend::none) {
            ramp.reset(detail::fftw_alloc_values<double>(g.nperseg));
            detail::centred_ramp(ramp.get(), g.nperseg);
        }
    }

    // A spectrum buffer for this geometry: bins() interleaved complex values.
    static std::unique_ptr<T, void (*)(T*)> spectrum(const SegmentGeometry& g) {
        return {detail::fftw_alloc_values<T>(2 * g.bins()), [](T* p) { fftw_free(p); }};
    }

    // Segment j of a channel (starting at sample j·hop) into spec (bins() complex).
    // `segments` is the number the call reads, for the prefetch of the next one.
    void transform(const StridedSignal<T>& sig, std::uint64_t channel, std::uint64_t j,
                   std::uint64_t segments, T* spec) {
        transform_samples(samples(sig, channel, j, segments, gathered.get()), spec);
    }

    // The nperseg samples of segment j of a channel, contiguous: where they lie, or
    // gathered into buffer (nperseg·width() values) when they are strided or run past
    // the signal's end. The samples that segment j + ahead adds to the one before it are
    // asked into the cache meanwhile.
    const T* samples(const StridedSignal<T>& sig, std::uint64_t channel, std::uint64_t j,
                     std::uint64_t segments, T* buffer, std::uint64_t ahead = 1) const {
        const unsigned width = g.width();
        const std::uint64_t start = j * g.hop;
        const std::uint64_t available =
            sig.length > start ? std::min(sig.length - start, g.nperseg) : 0;
        const T* p = available > 0 ? sig.data + sig.channel_offsets[channel] +
                                         static_cast<std::ptrdiff_t>(start) * sig.stride
                                   : nullptr;
        if (lies_whole(sig, j)) {
            const std::uint64_t end = ahead * g.hop + g.nperseg;
            if (j + ahead < segments && start + end <= sig.length)
                detail::prefetch_range(p + std::max(end - g.hop, ahead * g.hop) * width,
                                       p + end * width);
            return p;
        }
        detail::gather_segment(buffer, p, sig.stride, available, g.nperseg, width);
        return buffer;
    }

    // Whether segment j's samples lie contiguous and whole in sig, so that samples()
    // reads them where they are and needs no buffer.
    bool lies_whole(const StridedSignal<T>& sig, std::uint64_t j) const {
        const std::uint64_t start = j * g.hop;
        return sig.contiguous(g.complex_input) && sig.length >= start &&
               sig.length - start >= g.nperseg;
    }

    // Scratch for samples() beside the transformer's own.
    std::unique_ptr<T, void (*)(void*)> sample_buffer() const {
        return {detail::fftw_alloc_values<T>(g.nperseg * g.width()), fftw_free};
    }

    // The input buffer of transform_pair, made before the work starts.
    void prepare_pairs() {
        pair_input.reset(detail::fftw_alloc_values<T>(2 * g.nfft));
        zero_padding(pair_input.get(), 2);
    }

    // Two segments of real samples, a and b (nperseg each), detrended and windowed as
    // transform_samples does, as the real and imaginary parts of one complex transform
    // of nfft points (pair_plan) into spec (nfft complex values): half the transforms
    // for a sum of powers (see add_folded_squares). Needs prepare_pairs first.
    void transform_pair(const T* a, const T* b, typename Api::plan_type pair_plan, T* spec) {
        const std::uint64_t n = g.nperseg;
        T* dst = pair_input.get();
        if (g.detrend == Detrend::linear) {
            const double* r = ramp.get();
            detail::window_pair_minus_lines(dst, a, b, window, r, n,
                                            detail::fit_line(a, r, n, true),
                                            detail::fit_line(b, r, n, true));
        } else {
            T mean_a = 0, mean_b = 0;
            if (g.detrend == Detrend::constant) {
                mean_a = static_cast<T>(detail::fit_line(a, ramp.get(), n, false).mean);
                mean_b = static_cast<T>(detail::fit_line(b, ramp.get(), n, false).mean);
            }
            detail::window_pair_minus_means(dst, a, b, window, n, mean_a, mean_b);
        }
        Api::execute_c2c(pair_plan, dst, spec);
    }

    // Samples [start, start + rows) of channels [first, last) into block, one channel
    // after another, block_pitch(rows) values apart (zeros past the signal's end): a
    // transposition for time along a strided axis, so that each sample is read from
    // memory once for all the segments that hold it, and every segment then lies
    // contiguous. Tiles of 64 rows keep the source lines in cache while the channels
    // that share them are copied; real channels that lie side by side go four at a time.
    void gather_rows(const StridedSignal<T>& sig, std::uint64_t first, std::uint64_t last,
                     std::uint64_t start, std::uint64_t rows, T* block) const {
        const unsigned width = g.width();
        const std::uint64_t available =
            sig.length > start ? std::min(sig.length - start, rows) : 0;
        const std::uint64_t per_channel = block_pitch(rows);
        constexpr std::uint64_t tile = 64;
        for (std::uint64_t r0 = 0; r0 < available; r0 += tile) {
            const std::uint64_t r1 = std::min(available, r0 + tile);
            // The next tile travels to the cache while this one is copied.
            prefetch_rows(sig, first, last, start + r1, tile);
            for (std::uint64_t c = first; c < last;) {
                const T* from = sig.data + sig.channel_offsets[c] +
                                static_cast<std::ptrdiff_t>(start + r0) * sig.stride;
                T* to = block + (c - first) * per_channel + r0 * width;
                if (width == 1 && side_by_side(sig, c, last)) {
                    detail::transpose_four(to, per_channel, from, sig.stride, r1 - r0);
                    c += 4;
                    continue;
                }
                for (std::uint64_t r = r0; r < r1; ++r, from += sig.stride, to += width)
                    for (unsigned k = 0; k < width; ++k) to[k] = from[k];
                ++c;
            }
        }
        if (available < rows)
            for (std::uint64_t c = first; c < last; ++c)
                std::memset(block + (c - first) * per_channel + available * width, 0,
                            static_cast<std::size_t>((rows - available) * width) * sizeof(T));
    }

    // Values from one channel's run of gather_rows to the next: its rows, and a cache
    // line more where that would be a whole number of pages, since runs a page apart
    // share the same few cache sets and would evict each other while being written.
    std::uint64_t block_pitch(std::uint64_t rows) const {
        const std::uint64_t values = rows * g.width();
        return values * sizeof(T) % 4096 == 0 ? values + 64 / sizeof(T) : values;
    }

    // Asks for samples [start, start + rows) of channels [first, last) ahead of a
    // gather_rows, when the channels share a few cache lines of each row (otherwise the
    // lines are too many to be worth asking for).
    void prefetch_rows(const StridedSignal<T>& sig, std::uint64_t first, std::uint64_t last,
                       std::uint64_t start, std::uint64_t rows) const {
        if (first >= last || start >= sig.length) return;
        rows = std::min(rows, sig.length - start);
        const T* lowest = sig.data + sig.channel_offsets[first];
        const T* highest = lowest;
        for (std::uint64_t c = first; c < last; ++c) {
            lowest = std::min(lowest, sig.data + sig.channel_offsets[c]);
            highest = std::max(highest, sig.data + sig.channel_offsets[c] + g.width());
        }
        if ((highest - lowest) * sizeof(T) > 1024) return;
        for (std::uint64_t r = start; r < start + rows; ++r) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * sig.stride;
            detail::prefetch_range(lowest + at, highest + at);
        }
    }

    // Whether channels c … c + 3 (all before last) lie one value apart.
    static bool side_by_side(const StridedSignal<T>& sig, std::uint64_t c, std::uint64_t last) {
        if (c + 4 > last) return false;
        for (unsigned k = 1; k < 4; ++k)
            if (sig.channel_offsets[c + k] != sig.channel_offsets[c] + k) return false;
        return true;
    }

    // nperseg contiguous samples, detrended, windowed, zero-padded and transformed.
    void transform_samples(const T* p, T* spec) { transform_samples(p, window, spec); }

    // The same with another window of nperseg values (a multitaper estimate's taper k),
    // so that one transformer's buffers serve every taper in turn.
    void transform_samples(const T* p, const T* taper, T* spec) {
        const unsigned width = g.width();
        const std::uint64_t n = g.nperseg;
        T* const to = in_place ? spec : input.get();
        if (in_place) zero_padding(spec, width);
        if (g.detrend == Detrend::none) {
            if (width == 1)
                detail::window_segment(to, p, taper, n);
            else
                detail::window_complex_segment(to, p, taper, n);
        } else {
            const bool slope = g.detrend == Detrend::linear;
            const double* r = ramp.get();
            if (width == 1) {
                const detail::Line line = detail::fit_line(p, r, n, slope);
                if (slope)
                    detail::window_minus_line(to, p, taper, r, n, line);
                else
                    detail::window_minus_mean(to, p, taper, n,
                                              static_cast<T>(line.mean));
            } else {
                detail::Line re, im;
                detail::fit_complex_lines(p, r, n, slope, &re, &im);
                detail::window_complex_minus_lines(to, p, taper, r, n, re, im);
            }
        }
        if (width == 1)
            Api::execute_r2c(plan, to, spec);
        else
            Api::execute_c2c(plan, to, spec);
    }

private:
    // Zeros past the nperseg samples of a transform's input, `width` values a sample.
    void zero_padding(T* buffer, unsigned width) const {
        std::memset(buffer + g.nperseg * width, 0,
                    static_cast<std::size_t>((g.nfft - g.nperseg) * width) * sizeof(T));
    }

    SegmentGeometry g;
    const T* window;
    typename Api::plan_type plan;
    bool in_place;
    detail::FftwBuffer<T> gathered, input, pair_input;
    detail::FftwBuffer<double> ramp;  // i − (nperseg − 1)/2, for the trend
};

}  // namespace pelmora
