// Every segment's spectrum kept, none averaged: the short-time transform, the
// spectrogram and (one segment of the whole signal) the periodogram. Each value is
// scaled as it is stored, so the output is written once and never revisited.
#pragma once

#include "plan_cache.hpp"
#include "parallel.hpp"
#include "segment_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace pelmora {

// What is stored per bin, X being the segment's transform and w the bin's weight
// (SpectraSetup::weight, doubled where a one-sided power spectrum folds two bins in one).
enum class SpectrumForm : int {
    power = 0,      // |X|²·w
    complex = 1,    // X·w
    magnitude = 2,  // |X|·w
    angle = 3,      // arg X (w unused)
};

struct SpectraSetup {
    SegmentGeometry geometry;
    std::uint64_t channels = 0;
    std::uint64_t segments = 0;  // per channel; segments past the signal's end read zeros
    SpectrumForm form = SpectrumForm::power;
    // A real signal's spectrum with all nfft bins: the upper half is the lower one
    // mirrored and conjugated. (Complex input has all nfft bins anyway.)
    bool two_sided = false;
    double weight = 1.0;
    // Weight 2·weight on every bin but 0 and (for even nfft) nfft/2: a real signal's
    // power at ±f in one bin.
    bool fold_one_sided = false;

    // Values per segment in the output.
    std::uint64_t bins() const {
        return two_sided || geometry.complex_input ? geometry.nfft : geometry.bins();
    }
};

// Where bin k of segment s of channel c lies: data + channel_offsets[c] + k·bin_stride
// + s·segment_stride, counted in values (a complex value is two of them, real part
// first). Any strides, so that a caller's axis order is read or written directly.
template <typename Pointer>
struct SpectraLayout {
    Pointer data = nullptr;
    const std::ptrdiff_t* channel_offsets = nullptr;
    std::ptrdiff_t bin_stride = 0;
    std::ptrdiff_t segment_stride = 0;
};

// The spectra a short-time transform writes.
template <typename T>
using SpectraOutput = SpectraLayout<T*>;

template <typename T>
class SegmentSpectra {
    using Api = detail::Fftw<T>;

public:
    // Segments transformed together before their values are stored: enough that the
    // store writes runs of consecutive segments when time is the output's fast axis,
    // few enough that their spectra stay in cache.
    static constexpr std::uint64_t max_tile = 64;
    static constexpr std::size_t tile_bytes = 1024 * 1024;

    // Plans on the calling thread, which holds the interpreter lock; throws
    // std::bad_alloc, std::length_error or std::runtime_error.
    SegmentSpectra(const SpectraSetup& setup, const T* window)
        : s(setup), window(window),
          plan(PlanCache<T>::get(setup.geometry.complex_input, setup.geometry.nfft, true)) {
        const std::uint64_t row_bytes = row_values() * sizeof(T);
        const std::uint64_t fit = std::max<std::uint64_t>(1, tile_bytes / row_bytes);
        tile = std::min({max_tile, fit, std::max<std::uint64_t>(1, s.segments)});
    }

    // Transforms and stores every segment of every channel of x, on up to `workers`
    // threads. poll runs on the calling thread about every 50 ms; when it returns false
    // the work stops and run returns false with the output partly written. An
    // exception from any worker is rethrown here once every worker has finished.
    bool run(const StridedSignal<T>& x, const SpectraOutput<T>& out, unsigned workers,
             const std::function<bool()>& poll) {
        if (s.channels == 0 || s.segments == 0) return true;
        const std::uint64_t tiles = (s.segments + tile - 1) / tile;
        const SegmentGeometry& g = s.geometry;
        struct Scratch {
            SegmentTransformer<T> transformer;
            detail::FftwBuffer<T> rows;
        };
        auto make_scratch = [&] {
            Scratch w{SegmentTransformer<T>(g, window, plan->get(), plan->in_place),
                      detail::FftwBuffer<T>(detail::fftw_alloc_values<T>(tile * row_values()))};
            return w;
        };
        auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control, unsigned worker) {
            const std::uint64_t channel = item / tiles;
            const std::uint64_t first = (item % tiles) * tile;
            const std::uint64_t count = std::min(tile, s.segments - first);
            for (std::uint64_t j = 0; j < count; ++j) {
                if (!control.keep_going(worker)) return;
                w.transformer.transform(x, channel, first + j, s.segments,
                                        w.rows.get() + j * row_values());
            }
            store(w.rows.get(), count, channel, first, out, control, worker);
        };
        return run_items(s.channels * tiles, workers, poll, make_scratch, body);
    }

private:
    // A transform's values, padded so that every row of the tile starts on a cache
    // line.
    std::uint64_t row_values() const { return detail::whole_cache_lines<T>(2 * s.geometry.bins()); }

    // The tile's `count` transforms into the output, in the order that writes
    // consecutive addresses: bin by bin when segments are adjacent in the output,
    // segment by segment otherwise. Bin by bin, each bin's run of the output lies in
    // pages of its own, which the first tile of a channel takes from the system: for a
    // long signal that is hundreds of MiB zeroed (huge pages, perhaps compacted first),
    // seconds under memory pressure, so the poll is asked between bins.
    void store(const T* rows, std::uint64_t count, std::uint64_t channel, std::uint64_t first,
               const SpectraOutput<T>& out, WorkControl& control, unsigned worker) const {
        switch (s.form) {
            case SpectrumForm::power:
                return store_as<SpectrumForm::power>(rows, count, channel, first, out, control,
                                                     worker);
            case SpectrumForm::complex:
                return store_as<SpectrumForm::complex>(rows, count, channel, first, out, control,
                                                       worker);
            case SpectrumForm::magnitude:
                return store_as<SpectrumForm::magnitude>(rows, count, channel, first, out, control,
                                                         worker);
            case SpectrumForm::angle:
                return store_as<SpectrumForm::angle>(rows, count, channel, first, out, control,
                                                     worker);
        }
    }

    // Where output bin k is read, and its weight: past the half spectrum of a real
    // signal, the mirror image of bin nfft − k, conjugated.
    struct Source {
        std::uint64_t offset;  // of the real part in a row
        double conj;           // +1, or −1 to conjugate
        double weight;
    };
    Source source(std::uint64_t k) const {
        const std::uint64_t nfft = s.geometry.nfft;
        const bool folded = s.fold_one_sided && k > 0 && !(nfft % 2 == 0 && 2 * k == nfft);
        const double w = folded ? 2.0 * s.weight : s.weight;
        if (k < s.geometry.bins()) return {2 * k, 1.0, w};
        return {2 * (nfft - k), -1.0, w};
    }

    template <SpectrumForm form>
    void store_as(const T* rows, std::uint64_t count, std::uint64_t channel,
                  std::uint64_t first, const SpectraOutput<T>& out, WorkControl& control,
                  unsigned worker) const {
        const std::uint64_t F = s.bins();
        const std::uint64_t stride = row_values();
        T* base = out.data + out.channel_offsets[channel] +
                  static_cast<std::ptrdiff_t>(first) * out.segment_stride;
        if (std::abs(out.segment_stride) < std::abs(out.bin_stride)) {
            constexpr std::ptrdiff_t width = form == SpectrumForm::complex ? 2 : 1;
            for (std::uint64_t k = 0; k < F && control.keep_going(worker); ++k) {
                const Source from = source(k);
                T* to = base + static_cast<std::ptrdiff_t>(k) * out.bin_stride;
                if (out.segment_stride == width) {
                    store_run<form>(to, rows + from.offset, count, from);
                    continue;
                }
                for (std::uint64_t j = 0; j < count; ++j) {
                    const T* v = rows + j * stride + from.offset;
                    put<form>(to + static_cast<std::ptrdiff_t>(j) * out.segment_stride, v[0],
                              from.conj * v[1], from.weight);
                }
            }
            detail::stream_done();
            return;
        }
        for (std::uint64_t j = 0; j < count; ++j) {
            T* to = base + static_cast<std::ptrdiff_t>(j) * out.segment_stride;
            const T* row = rows + j * stride;
            for (std::uint64_t k = 0; k < F; ++k) {
                const Source from = source(k);
                const T* v = row + from.offset;
                put<form>(to + static_cast<std::ptrdiff_t>(k) * out.bin_stride, v[0],
                          from.conj * v[1], from.weight);
            }
        }
    }

    // One bin of `count` consecutive segments into a run of the output, 16 bytes at a
    // time past the caches: a spectrogram's output is far larger than they are, and
    // each of its lines is written whole here, so reading it in first would only
    // double the memory traffic. Plain stores where the run is not 16-byte aligned.
    template <SpectrumForm form>
    void store_run(T* to, const T* v, std::uint64_t count, const Source& from) const {
        constexpr std::uint64_t width = form == SpectrumForm::complex ? 2 : 1;
        constexpr std::uint64_t per = 16 / (sizeof(T) * width);  // segments a store
        const std::uint64_t stride = row_values();
        const auto value = [&](T* at, std::uint64_t j) {
            put<form>(at, v[j * stride], from.conj * v[j * stride + 1], from.weight);
        };
        std::uint64_t j = 0;
        for (; j < count && reinterpret_cast<std::uintptr_t>(to + j * width) % 16 != 0; ++j)
            value(to + j * width, j);
        for (; j + per <= count; j += per) {
            alignas(16) T group[4];
            for (std::uint64_t i = 0; i < per; ++i) value(group + i * width, j + i);
            detail::stream_16(to + j * width, group);
        }
        for (; j < count; ++j) value(to + j * width, j);
    }

    // Rounded to T once, from double: |X|² is formed in double as the sums are.
    template <SpectrumForm form>
    static void put(T* to, double re, double im, double w) {
        if constexpr (form == SpectrumForm::power) {
            *to = static_cast<T>((re * re + im * im) * w);
        } else if constexpr (form == SpectrumForm::complex) {
            to[0] = static_cast<T>(re * w);
            to[1] = static_cast<T>(im * w);
        } else if constexpr (form == SpectrumForm::magnitude) {
            *to = static_cast<T>(std::sqrt(re * re + im * im) * w);
        } else {
            *to = static_cast<T>(std::atan2(im, re));
        }
    }

    SpectraSetup s;
    const T* window;
    typename PlanCache<T>::Handle plan;
    std::uint64_t tile = 1;
};

}  // namespace pelmora
