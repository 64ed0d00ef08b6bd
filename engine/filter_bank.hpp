// A bank of linear filters applied to many signals by FFT overlap-save: the engine of
// cwt (kernels given by their samples, in blocks a few kernel lengths long) and of the
// scalogram (filters given by their spectra, one block that holds the whole signal).
//
// Filters are gathered in groups of one block length L. A group's blocks cover each
// signal hop samples apart; block b holds the padded samples [b·hop, b·hop + L) of the
// signal shifted `before` samples right (zeros outside it). Each block is transformed
// once per group; each filter's spectrum (given, or its samples transformed once) is
// multiplied into every block and transformed back, and output sample b·hop + i is
// sample before + origin + i of that block's circular convolution, divided by L.
// With before ≥ length − 1 − origin and before + origin + hop ≤ L for every filter of a
// group, that is the linear convolution out[k] = Σ_m x[m] h[k + origin − m].
//
// Real signals and real kernels (hermitian) take r2c and c2r transforms of L/2 + 1
// bins and give real outputs; otherwise the blocks' spectra are whole (a real signal's
// r2c bins followed by their conjugates) and the outputs complex.
//
// Work items: a group's blocks (one item per signal and block), its kernels' spectra
// (one per kernel), then one item per filter and signal that writes only that output
// row. Each value comes of one fixed sequence of operations, whatever the workers.
#pragma once

#include "densor.hpp"
#include "kernels.hpp"
#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace pelmora {

// One block length and the filters applied in it (their indices, in order).
struct FilterGroup {
    std::uint64_t length = 0, hop = 0, before = 0;
    std::vector<std::uint64_t> members;

    std::uint64_t blocks(std::uint64_t n) const { return (n + hop - 1) / hop; }
};

struct FilterBankSetup {
    std::uint64_t signals = 0, length = 0, filters = 0;
    bool complex_input = false;
    bool hermitian = false;  // real signals and real kernels: real outputs
};

// The filters: either samples (values: complex interleaved, or real when hermitian;
// filter k has lengths[k] values from offsets[k], its sample origins[k] at time 0), or,
// with spectra set, filter k's DFT at its group's length L: L complex values from
// spectra + 2·k·L, at time origin 0.
template <typename T>
struct FilterSet {
    const T* values = nullptr;
    const std::uint64_t* offsets = nullptr;
    const std::uint64_t* lengths = nullptr;
    const std::uint64_t* origins = nullptr;
    const T* spectra = nullptr;

    std::uint64_t origin(std::uint64_t k) const { return spectra != nullptr ? 0 : origins[k]; }
};

template <typename T>
class FilterBank {
    using Api = detail::Fftw<T>;

public:
    // The groups must satisfy before + origin + hop ≤ length for their filters (checked
    // by the caller). Throws std::bad_alloc, std::length_error or std::runtime_error.
    FilterBank(const FilterBankSetup& setup, const FilterSet<T>& filters,
               std::vector<FilterGroup> groups)
        : s(setup), f(filters), g(std::move(groups)) {}

    // out: filters × signals × length values (complex interleaved unless hermitian),
    // filter-major; poll as in run_items.
    bool run(const StridedSignal<T>& x, T* out, unsigned workers,
             const std::function<bool()>& poll) {
        for (const FilterGroup& group : g) {
            if (group.members.empty() || s.signals == 0) continue;
            Pass pass(*this, group);
            if (!pass.run(x, out, workers, poll)) return false;
        }
        return true;
    }

private:
    // One group's transforms.
    class Pass {
    public:
        Pass(const FilterBank& bank, const FilterGroup& group)
            : b(bank), grp(group), L(group.length),
              bins(bank.s.hermitian ? group.length / 2 + 1 : group.length),
              pitch(detail::whole_cache_lines<T>(2 * bins)), nblocks(group.blocks(bank.s.length)),
              real_forward(bank.s.complex_input ? nullptr : PlanCache<T>::get(false, L)),
              complex_forward(bank.s.complex_input || !bank.s.hermitian
                                  ? PlanCache<T>::get(true, L)
                                  : nullptr),
              inverse(PlanCache<T>::get(!bank.s.hermitian, L, false, Direction::inverse)) {}

        bool run(const StridedSignal<T>& x, T* out, unsigned workers,
                 const std::function<bool()>& poll) {
            block_spectra.reset(detail::fftw_alloc_values<T>(b.s.signals * nblocks * pitch));
            if (!transform_blocks(x, workers, poll)) return false;
            if (b.f.spectra == nullptr) {
                kernel_spectra.reset(detail::fftw_alloc_values<T>(grp.members.size() * pitch));
                if (!transform_kernels(workers, poll)) return false;
            }
            return filter_all(out, workers, poll);
        }

    private:
        unsigned width() const { return b.s.complex_input ? 2 : 1; }

        detail::FftwBuffer<T> buffer(std::uint64_t values) const {
            return detail::FftwBuffer<T>(detail::fftw_alloc_values<T>(values));
        }

        // r2c bins into spectrum; outside the hermitian path, followed by their
        // conjugates, so that the product is one plain loop.
        void real_transform(T* samples, T* spectrum) const {
            Api::execute_r2c(real_forward->get(), samples, spectrum);
            if (b.s.hermitian) return;
            for (std::uint64_t i = L / 2 + 1; i < L; ++i) {
                spectrum[2 * i] = spectrum[2 * (L - i)];
                spectrum[2 * i + 1] = -spectrum[2 * (L - i) + 1];
            }
        }

        bool transform_blocks(const StridedSignal<T>& x, unsigned workers,
                              const std::function<bool()>& poll) {
            const std::uint64_t n = b.s.length, w = width();
            auto make = [&] { return buffer(w * L); };
            auto body = [&](detail::FftwBuffer<T>& samples, std::uint64_t item, WorkControl&,
                            unsigned) {
                const std::uint64_t signal = item / nblocks, block = item % nblocks;
                const T* from = x.data + x.channel_offsets[signal];
                T* to = samples.get();
                // Block sample i is signal sample block·hop + i − before, if there is one.
                const std::int64_t start = static_cast<std::int64_t>(block * grp.hop) -
                                           static_cast<std::int64_t>(grp.before);
                for (std::uint64_t i = 0; i < L; ++i) {
                    const std::int64_t at = start + static_cast<std::int64_t>(i);
                    const bool inside = at >= 0 && static_cast<std::uint64_t>(at) < n;
                    for (std::uint64_t c = 0; c < w; ++c)
                        to[w * i + c] = inside ? from[at * x.stride + static_cast<std::int64_t>(c)]
                                               : T(0);
                }
                T* spectrum = block_spectra.get() + item * pitch;
                if (b.s.complex_input)
                    Api::execute_c2c(complex_forward->get(), to, spectrum);
                else
                    real_transform(to, spectrum);
            };
            return run_items(b.s.signals * nblocks, workers, poll, make, body);
        }

        // Each kernel's samples from sample 0 on, zero-padded to L, transformed.
        bool transform_kernels(unsigned workers, const std::function<bool()>& poll) {
            const unsigned w = b.s.hermitian ? 1 : 2;
            auto make = [&] { return buffer(w * L); };
            auto body = [&](detail::FftwBuffer<T>& samples, std::uint64_t m, WorkControl&,
                            unsigned) {
                const std::uint64_t k = grp.members[m];
                T* to = samples.get();
                std::memset(to, 0, w * L * sizeof(T));
                std::memcpy(to, b.f.values + w * b.f.offsets[k], w * b.f.lengths[k] * sizeof(T));
                T* spectrum = kernel_spectra.get() + m * pitch;
                if (b.s.hermitian)
                    Api::execute_r2c(real_forward->get(), to, spectrum);
                else
                    Api::execute_c2c(complex_forward->get(), to, spectrum);
            };
            return run_items(grp.members.size(), workers, poll, make, body);
        }

        struct Scratch {
            detail::FftwBuffer<T> product, result;
        };

        bool filter_all(T* out, unsigned workers, const std::function<bool()>& poll) const {
            const std::uint64_t S = b.s.signals, n = b.s.length;
            const unsigned ow = b.s.hermitian ? 1 : 2;
            const T scale = T(1) / static_cast<T>(L);
            auto make = [&] { return Scratch{buffer(2 * bins), buffer(2 * L)}; };
            auto body = [&](Scratch& w, std::uint64_t item, WorkControl& control,
                            unsigned worker) {
                const std::uint64_t m = item / S, signal = item % S, k = grp.members[m];
                const T* kernel = b.f.spectra != nullptr ? b.f.spectra + 2 * k * L
                                                         : kernel_spectra.get() + m * pitch;
                T* row = out + ow * (k * S + signal) * n;
                const std::uint64_t skip = grp.before + b.f.origin(k);
                for (std::uint64_t block = 0; block < nblocks; ++block) {
                    if (!control.keep_going(worker, WorkControl::long_step)) return;
                    const T* spectrum = block_spectra.get() + (signal * nblocks + block) * pitch;
                    detail::multiply_spectra(w.product.get(), spectrum, kernel, bins);
                    if (b.s.hermitian)
                        Api::execute_c2r(inverse->get(), w.product.get(), w.result.get());
                    else
                        Api::execute_c2c(inverse->get(), w.product.get(), w.result.get());
                    const std::uint64_t first = block * grp.hop;
                    const std::uint64_t count = std::min(grp.hop, n - first);
                    const T* from = w.result.get() + ow * skip;
                    T* to = row + ow * first;
                    for (std::uint64_t i = 0; i < ow * count; ++i) to[i] = from[i] * scale;
                }
            };
            return run_items(grp.members.size() * S, workers, poll, make, body);
        }

        const FilterBank& b;
        const FilterGroup& grp;
        std::uint64_t L, bins, pitch, nblocks;
        typename PlanCache<T>::Handle real_forward, complex_forward, inverse;
        detail::FftwBuffer<T> block_spectra, kernel_spectra;
    };

    FilterBankSetup s;
    FilterSet<T> f;
    std::vector<FilterGroup> g;
};

}  // namespace pelmora
