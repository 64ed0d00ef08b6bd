"""The complex kernels of the time-frequency transforms, in MNE-Python's conventions.

Morlet (``morlet_kernels``): at frequency f with c cycles, σ = c / (2π f) seconds; the
kernel is sampled at t = k / sfreq for |t| < 5σ (so it has a sample at t = 0 and an odd
length), W(t) = (e^{2πift} − κ) e^{−t²/(2σ²)} with κ = e^{−2(πfσ)²} when zero_mean
(else 0), scaled to a norm of √2 (its real part then has unit norm).

Tapered oscillations (``taper_kernels``): at frequency f, the window lasts c / f
seconds, N = ceil(sfreq c / f) samples from t = 0; each of the K = floor(tb − 1)
periodic DPSS tapers of N samples and half-bandwidth tb/2 multiplies e^{2πif(t − c/(2f))};
with zero_mean the kernel's mean is subtracted; each kernel is scaled to a norm of √2
and weighted by the square root of its taper's concentration. Only the tapers whose
concentration exceeds 0.9 are used, as MNE-Python's ``dpss_windows(low_bias=True)``.
"""

from __future__ import annotations

import warnings

import numpy as np

from pelmora.spectral import tapers as _tapers

_ROOT_HALF = np.sqrt(0.5)


def _cycles_per_frequency(freqs, n_cycles):
    cycles = np.array(n_cycles, float).ravel()
    return np.broadcast_to(cycles, freqs.shape) if cycles.size == 1 else cycles


def _to_norm_of_root_two(kernel):
    kernel /= _ROOT_HALF * np.linalg.norm(kernel)
    return kernel


def morlet_kernels(sfreq, freqs, n_cycles, zero_mean):
    """[one complex128 kernel per frequency], odd lengths, centre in the middle."""
    kernels = []
    for f, cycles in zip(freqs, _cycles_per_frequency(freqs, n_cycles)):
        sigma = cycles / (2.0 * np.pi * f)
        right = np.arange(0.0, 5.0 * sigma, 1.0 / sfreq)
        t = np.concatenate((-right[::-1], right[1:]))
        wave = np.exp(2.0 * 1j * np.pi * f * t)
        if zero_mean:
            wave -= np.exp(-2 * (np.pi * f * sigma) ** 2)
        wave *= np.exp(-(t ** 2) / (2.0 * sigma ** 2))
        kernels.append(_to_norm_of_root_two(wave))
    return kernels


def _low_bias_tapers(n, half_bandwidth, count):
    """The periodic DPSS tapers of n samples whose concentration exceeds 0.9 (the most
    concentrated one, with a warning, when none does), and their concentrations."""
    tapers, ratios = _tapers.dpss(n, half_bandwidth, count, sym=False)
    kept = ratios > 0.9
    if not kept.any():
        warnings.warn("Could not properly use low_bias, keeping lowest-bias taper",
                      RuntimeWarning, stacklevel=4)
        kept = np.argmax(ratios)[None]
    return tapers[kept], ratios[kept]


def taper_kernels(sfreq, freqs, n_cycles, zero_mean, time_bandwidth):
    """([tapers][freqs] complex128 kernels, weights (tapers, freqs))."""
    if time_bandwidth < 2.0:
        raise ValueError("time_bandwidth should be >= 2.0 for good tapers")
    count = int(np.floor(time_bandwidth - 1))
    kernels = [[] for _ in range(count)]
    weights = np.empty((count, len(freqs)))
    for j, (f, cycles) in enumerate(zip(freqs, _cycles_per_frequency(freqs, n_cycles))):
        span = cycles / float(f)
        t = np.arange(0.0, span, 1.0 / sfreq)
        oscillation = np.exp(2.0 * 1j * np.pi * f * (t - span / 2.0))
        tapers, ratios = _low_bias_tapers(t.shape[0], time_bandwidth / 2.0, count)
        if len(tapers) < count:
            raise IndexError(f"only {len(tapers)} of the {count} tapers of {t.shape[0]} "
                             f"samples at {f} Hz are concentrated enough (above 0.9): "
                             "use more cycles or a smaller time_bandwidth")
        for m in range(count):
            kernel = oscillation * tapers[m]
            if zero_mean:
                kernel -= kernel.mean()
            kernels[m].append(_to_norm_of_root_two(kernel))
            weights[m, j] = np.sqrt(ratios[m])
    return kernels, weights
