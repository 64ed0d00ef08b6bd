// Time-frequency by a bank of complex kernels (Morlet wavelets, tapered oscillations):
// every signal (real or complex) convolved with every kernel, centred as a 'same'-mode convolution,
// kept at an arithmetic progression of samples, and reduced as asked.
//
// Each signal is transformed once (r2c, nfft points); each kernel once (c2c, circularly
// centred, so that sample i of the inverse transform is output sample i); then per
// signal and kernel one product and one inverse transform. nfft is the smallest fast
// length of at least n + reach, reach the farthest any kernel extends from its centre:
// the circular convolution then equals the linear one on every kept sample.
//
// Signals are laid out (epochs, channels, samples) and kernels (tapers, frequencies).
// The work runs a channel at a time: its epochs' spectra first (one item an epoch), then
// one item per frequency, which walks tapers then epochs in order and adds into its own
// rows of the output. So every value is summed in one fixed order whatever the number of
// workers, and the reducing outputs hold no coefficients beyond one transform per worker.
#pragma once

#include "densor.hpp"
#include "fast_length.hpp"
#include "kernels.hpp"
#include "parallel.hpp"
#include "plan_cache.hpp"
#include "segment_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace pelmora {

// What is kept of each coefficient c (its kernel's weight w, E epochs, K tapers):
// complex: c; phase: arg c; power: Σ_tapers |w c|² per epoch, times 2 / Σ_tapers w²
// when K > 1; avg_power: that averaged over epochs; itc: Σ_tapers |Σ_epochs c/|c|| / E;
// avg_power_itc: the average power as the real part, the itc divided by K as the
// imaginary part.
enum class WaveletOutput : int { complex = 0, phase, power, avg_power, itc, avg_power_itc };

struct WaveletBankSetup {
    std::uint64_t epochs = 0, channels = 0, length = 0;
    bool complex_input = false;  // complex samples (interleaved), else real
    std::uint64_t tapers = 1, freqs = 0;
    // Output samples first + j·step, j < count (step may be negative).
    std::int64_t first = 0, step = 1;
    std::uint64_t count = 0;
    WaveletOutput output = WaveletOutput::complex;

    std::uint64_t kernels() const { return tapers * freqs; }
    bool per_epoch() const {
        return output == WaveletOutput::complex || output == WaveletOutput::phase ||
               output == WaveletOutput::power;
    }
    bool complex_values() const {
        return output == WaveletOutput::complex || output == WaveletOutput::avg_power_itc;
    }
    bool keeps_tapers() const {
        return output == WaveletOutput::complex || output == WaveletOutput::phase;
    }
    // Output values (complex ones counted once): (epochs, channels, tapers, freqs,
    // count), with tapers only where kept and epochs only per epoch.
    std::uint64_t output_values() const {
        return (per_epoch() ? epochs : 1) * channels * (keeps_tapers() ? tapers : 1) * freqs *
               count;
    }
};

// The kernels, complex (interleaved) and concatenated: kernel k (taper-major) has
// lengths[k] values from offsets[k]; its centre is value (lengths[k] − 1) / 2, as in a
// 'same'-mode convolution. weights: one per kernel (null: all 1).
template <typename T>
struct KernelSet {
    const T* values = nullptr;
    const std::uint64_t* offsets = nullptr;
    const std::uint64_t* lengths = nullptr;
    const T* weights = nullptr;

    // How far kernel k reaches from its centre, on its longer side.
    std::uint64_t reach(std::uint64_t k) const {
        const std::uint64_t centre = (lengths[k] - 1) / 2;
        return std::max(centre, lengths[k] - 1 - centre);
    }
};

template <typename T>
class WaveletBank {
    using Api = detail::Fftw<T>;

public:
    // The transform length for n samples and kernels reaching `reach` samples.
    static std::uint64_t transform_length(std::uint64_t n, std::uint64_t reach) {
        return detail::fast_length(n + reach);
    }

    // The transform length of a setup's signals and kernels.
    static std::uint64_t transform_length(const WaveletBankSetup& s, const KernelSet<T>& k) {
        std::uint64_t reach = 0;
        for (std::uint64_t i = 0; i < s.kernels(); ++i) reach = std::max(reach, k.reach(i));
        return transform_length(s.length, reach);
    }

    // keep_kernel_spectra: transform every kernel once and keep the spectra (kernels ·
    // nfft complex values), or transform each again for every channel (one transform in
    // `epochs` more) where keeping them would cost more memory than that is worth.
    // Plans on the calling thread; throws std::bad_alloc, std::length_error or
    // std::runtime_error.
    WaveletBank(const WaveletBankSetup& setup, const KernelSet<T>& kernels,
                bool keep_kernel_spectra)
        : s(setup), k(kernels), nfft(transform_length(setup, kernels)),
          keep(keep_kernel_spectra),
          forward(setup.complex_input ? nullptr : PlanCache<T>::get(false, nfft)),
          complex_forward(PlanCache<T>::get(true, nfft)),
          inverse(PlanCache<T>::get(true, nfft, false, Direction::inverse)) {}

    // The output of every signal into out (contiguous, setup.output_values() values,
    // complex ones interleaved), on up to `workers` threads; poll as in run_items.
    bool run(const StridedSignal<T>& x, T* out, unsigned workers,
             const std::function<bool()>& poll) {
        if (s.epochs == 0 || s.channels == 0 || s.freqs == 0 || s.tapers == 0) return true;
        if (keep) {
            bank.reset(detail::fftw_alloc_values<T>(s.kernels() * spectrum_pitch()));
            auto make = [&] { return complex_buffer(); };
            auto body = [&](detail::FftwBuffer<T>& placed, std::uint64_t kernel, WorkControl&,
                            unsigned) {
                kernel_spectrum(kernel, placed.get(), bank.get() + kernel * spectrum_pitch());
            };
            if (!run_items(s.kernels(), workers, poll, make, body)) return false;
        }
        signal_spectra.reset(detail::fftw_alloc_values<T>(s.epochs * spectrum_pitch()));
        for (std::uint64_t channel = 0; channel < s.channels; ++channel)
            if (!transform_channel(x, channel, workers, poll) ||
                !convolve_channel(channel, out, workers, poll))
                return false;
        return true;
    }

private:
    std::uint64_t spectrum_pitch() const { return detail::whole_cache_lines<T>(2 * nfft); }

    detail::FftwBuffer<T> complex_buffer() const {
        return detail::FftwBuffer<T>(detail::fftw_alloc_values<T>(2 * nfft));
    }

    // Kernel `kernel` placed (in p, nfft complex values) with its centre at sample 0 (its
    // earlier values wrapped to the end), transformed and divided by nfft, which the
    // inverse transform leaves out.
    void kernel_spectrum(std::uint64_t kernel, T* p, T* spectrum) const {
        std::memset(p, 0, 2 * nfft * sizeof(T));
        const std::uint64_t n = k.lengths[kernel];
        const std::uint64_t centre = (n - 1) / 2;
        const T* v = k.values + 2 * k.offsets[kernel];
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t at = i >= centre ? i - centre : nfft - (centre - i);
            p[2 * at] = v[2 * i];
            p[2 * at + 1] = v[2 * i + 1];
        }
        Api::execute_c2c(complex_forward->get(), p, spectrum);
        const T scale = T(1) / static_cast<T>(nfft);
        for (std::uint64_t i = 0; i < 2 * nfft; ++i) spectrum[i] *= scale;
    }

    // Every epoch of one channel into signal_spectra, each whole: a complex signal's
    // c2c transform, or a real one's r2c bins followed by their conjugates, so that the
    // product is one plain loop.
    bool transform_channel(const StridedSignal<T>& x, std::uint64_t channel, unsigned workers,
                           const std::function<bool()>& poll) {
        const unsigned width = s.complex_input ? 2 : 1;
        auto make = [&] {
            detail::FftwBuffer<T> input(detail::fftw_alloc_values<T>(width * nfft));
            std::memset(input.get() + width * s.length, 0,
                        width * (nfft - s.length) * sizeof(T));
            return input;
        };
        auto body = [&](detail::FftwBuffer<T>& input, std::uint64_t epoch, WorkControl&,
                        unsigned) {
            const T* from = x.data + x.channel_offsets[epoch * s.channels + channel];
            T* to = input.get();
            T* spectrum = signal_spectra.get() + epoch * spectrum_pitch();
            if (s.complex_input) {
                for (std::uint64_t i = 0; i < s.length; ++i) {
                    const T* v = from + static_cast<std::ptrdiff_t>(i) * x.stride;
                    to[2 * i] = v[0];
                    to[2 * i + 1] = v[1];
                }
                Api::execute_c2c(complex_forward->get(), to, spectrum);
                return;
            }
            for (std::uint64_t i = 0; i < s.length; ++i)
                to[i] = from[static_cast<std::ptrdiff_t>(i) * x.stride];
            Api::execute_r2c(forward->get(), to, spectrum);
            for (std::uint64_t i = nfft / 2 + 1; i < nfft; ++i) {
                spectrum[2 * i] = spectrum[2 * (nfft - i)];
                spectrum[2 * i + 1] = -spectrum[2 * (nfft - i) + 1];
            }
        };
        return run_items(s.epochs, workers, poll, make, body);
    }

    struct Scratch {
        detail::FftwBuffer<T> product, coefficients, kernel, phases;
    };

    Scratch make_scratch() const {
        Scratch w;
        w.product = complex_buffer();
        w.coefficients = complex_buffer();
        if (!keep) w.kernel = complex_buffer();
        if (s.output == WaveletOutput::itc || s.output == WaveletOutput::avg_power_itc)
            w.phases.reset(detail::fftw_alloc_values<T>(2 * s.count));
        return w;
    }

    // Every frequency of one channel, one item a frequency.
    bool convolve_channel(std::uint64_t channel, T* out, unsigned workers,
                          const std::function<bool()>& poll) const {
        auto make = [&] { return make_scratch(); };
        auto body = [&](Scratch& w, std::uint64_t freq, WorkControl& control, unsigned worker) {
            convolve_frequency(w, channel, freq, out, control, worker);
        };
        return run_items(s.freqs, workers, poll, make, body);
    }

    // The product of a signal's spectrum and a kernel's, transformed back: the
    // coefficients of every sample.
    void coefficients_of(const T* signal, const T* kernel, Scratch& w) const {
        detail::multiply_spectra(w.product.get(), signal, kernel, nfft);
        Api::execute_c2c(inverse->get(), w.product.get(), w.coefficients.get());
    }

    void convolve_frequency(Scratch& w, std::uint64_t channel, std::uint64_t freq, T* out,
                            WorkControl& control, unsigned worker) const {
        const std::uint64_t E = s.epochs, C = s.channels, F = s.freqs, K = s.tapers;
        const std::uint64_t count = s.count;
        // Rows this item owns, zeroed before anything is added to them.
        if (!s.keeps_tapers()) {
            const std::uint64_t width = s.complex_values() ? 2 : 1;
            for (std::uint64_t e = 0; e < (s.per_epoch() ? E : 1); ++e)
                std::memset(out + ((e * C + channel) * F + freq) * count * width, 0,
                            count * width * sizeof(T));
        }
        for (std::uint64_t taper = 0; taper < K; ++taper) {
            const std::uint64_t kernel = taper * F + freq;
            const T* spectrum = bank.get() + kernel * spectrum_pitch();
            if (!keep) {
                // The product buffer is free until the first epoch's product.
                kernel_spectrum(kernel, w.product.get(), w.kernel.get());
                spectrum = w.kernel.get();
            }
            const T w_kernel = weight(kernel);
            T* phases = w.phases.get();
            if (phases != nullptr) std::memset(phases, 0, 2 * count * sizeof(T));
            for (std::uint64_t e = 0; e < E; ++e) {
                if (!control.keep_going(worker, WorkControl::long_step)) return;
                coefficients_of(signal_spectra.get() + e * spectrum_pitch(), spectrum, w);
                keep_samples(w.coefficients.get(), w_kernel, e, channel, taper, freq, out, phases);
            }
            if (phases != nullptr) add_phase_locking(phases, channel, freq, out);
        }
        finish_rows(channel, freq, out);
    }

    // The kept samples of one signal's coefficients for one kernel, into out.
    void keep_samples(const T* c, T w, std::uint64_t e, std::uint64_t channel,
                      std::uint64_t taper, std::uint64_t freq, T* out, T* phases) const {
        const std::uint64_t C = s.channels, F = s.freqs, K = s.tapers, count = s.count;
        // Kept sample j, by its index: a pointer stepped past a negative step's last
        // sample would point before the buffer.
        const auto sample = [&](std::uint64_t j) {
            return c + 2 * (s.first + static_cast<std::int64_t>(j) * s.step);
        };
        switch (s.output) {
        case WaveletOutput::complex: {
            T* o = out + 2 * (((e * C + channel) * K + taper) * F + freq) * count;
            for (std::uint64_t j = 0; j < count; ++j) {
                const T* at = sample(j);
                o[2 * j] = at[0];
                o[2 * j + 1] = at[1];
            }
            break;
        }
        case WaveletOutput::phase: {
            T* o = out + (((e * C + channel) * K + taper) * F + freq) * count;
            for (std::uint64_t j = 0; j < count; ++j) o[j] = std::atan2(sample(j)[1], sample(j)[0]);
            break;
        }
        case WaveletOutput::power:
        case WaveletOutput::avg_power: {
            const std::uint64_t row = s.output == WaveletOutput::power ? e * C + channel : channel;
            T* o = out + (row * F + freq) * count;
            for (std::uint64_t j = 0; j < count; ++j) {
                const T* at = sample(j);
                const T re = w * at[0], im = w * at[1];
                o[j] += re * re + im * im;
            }
            break;
        }
        case WaveletOutput::itc:
        case WaveletOutput::avg_power_itc: {
            const bool power = s.output == WaveletOutput::avg_power_itc;
            T* o = out + (channel * F + freq) * count * (power ? 2 : 1);
            for (std::uint64_t j = 0; j < count; ++j) {
                const T* at = sample(j);
                const T re = w * at[0], im = w * at[1];
                const T magnitude = std::hypot(re, im);
                phases[2 * j] += re / magnitude;
                phases[2 * j + 1] += im / magnitude;
                if (power) o[2 * j] += magnitude * magnitude;
            }
            break;
        }
        }
    }

    // One taper's phase locking, |Σ c/|c||, added to the itc.
    void add_phase_locking(const T* phases, std::uint64_t channel, std::uint64_t freq,
                           T* out) const {
        const bool power = s.output == WaveletOutput::avg_power_itc;
        const unsigned width = power ? 2 : 1;
        T* o = out + (channel * s.freqs + freq) * s.count * width + (power ? 1 : 0);
        for (std::uint64_t j = 0; j < s.count; ++j)
            o[j * width] += std::hypot(phases[2 * j], phases[2 * j + 1]);
    }

    // The averages over epochs; then, with several tapers, the power scaled by
    // 2 / Σ w² over the tapers of this frequency and the itc of avg_power_itc (not
    // that of itc) divided by their number.
    void finish_rows(std::uint64_t channel, std::uint64_t freq, T* out) const {
        if (s.keeps_tapers()) return;
        const bool both = s.output == WaveletOutput::avg_power_itc;
        const std::uint64_t width = both ? 2 : 1;
        const std::uint64_t rows = s.per_epoch() ? s.epochs : 1;
        const T epochs = static_cast<T>(s.epochs), tapers = static_cast<T>(s.tapers);
        T energy = 0;
        for (std::uint64_t taper = 0; taper < s.tapers; ++taper) {
            const T w = weight(taper * s.freqs + freq);
            energy += w * w;
        }
        const T factor = T(2) / energy;
        const bool scale_power = s.tapers > 1 && s.output != WaveletOutput::itc;
        for (std::uint64_t e = 0; e < rows; ++e) {
            T* o = out + ((e * s.channels + channel) * s.freqs + freq) * s.count * width;
            if (!s.per_epoch())
                for (std::uint64_t j = 0; j < s.count * width; ++j) o[j] /= epochs;
            if (!scale_power) continue;
            for (std::uint64_t j = 0; j < s.count; ++j) o[j * width] *= factor;
            if (both)
                for (std::uint64_t j = 0; j < s.count; ++j) o[2 * j + 1] /= tapers;
        }
    }

    T weight(std::uint64_t kernel) const {
        return k.weights != nullptr ? k.weights[kernel] : T(1);
    }

    WaveletBankSetup s;
    KernelSet<T> k;
    std::uint64_t nfft;
    bool keep;
    typename PlanCache<T>::Handle forward, complex_forward, inverse;
    detail::FftwBuffer<T> bank, signal_spectra;
};

}  // namespace pelmora
