"""``tfr_array_morlet`` and ``tfr_array_multitaper``: MNE-Python's time-frequency
transforms of epoched arrays, with its arguments, numbers and errors, in the native
engine.

Every signal (epoch and channel) is convolved, 'same' mode, with every kernel of
``tfr_kernels``; the coefficients are kept at the samples the decimation selects and,
for the reducing outputs, summed as they come: ``avg_power``, ``itc`` and
``avg_power_itc`` hold no array of every epoch's coefficients, only the output and one
transform per worker. The convolution runs through FFTW (one transform per signal and
kernel, one inverse per pair), so ``use_fft=False`` gives the same numbers as the direct
convolution MNE-Python runs then, to rounding.
"""

from __future__ import annotations

import warnings

import numpy as np

from pelmora import _engine
from pelmora.core.native_codes import WAVELET_OUTPUT_CODES
from pelmora.core.workers import thread_count
from pelmora.timefreq import chunked, tfr_kernels

OUTPUTS = ("complex", "phase", "power", "avg_power", "itc", "avg_power_itc")
_CHECKED_ORDER = ["complex", "power", "phase", "avg_power_itc", "avg_power", "itc"]


def _checked_data(data):
    data = np.asarray(data)
    if data.ndim != 3:
        raise ValueError("epoch_data must be of shape (n_epochs, n_chans, n_times), got "
                         f"{data.shape}")
    return data


def _checked_parameters(freqs, sfreq, n_cycles, use_fft, decim, output, zero_mean):
    """MNE-Python's rules, in its order: (freqs, sfreq, n_cycles, decim as a slice)."""
    if not isinstance(freqs, (list, np.ndarray)):
        raise ValueError(f"freqs must be an array-like, got {type(freqs)} instead.")
    freqs = np.asarray(freqs, dtype=float)
    if freqs.ndim != 1:
        raise ValueError(f"freqs must be of shape (n_freqs,), got {np.array(freqs.shape)} "
                         "instead.")
    if not isinstance(sfreq, (float, int)):
        raise ValueError(f"sfreq must be a float or an int, got {type(sfreq)} instead.")
    sfreq = float(sfreq)
    if not isinstance(zero_mean, bool):
        raise ValueError(f"zero_mean should be of type bool, got {type(zero_mean)}. instead")
    if isinstance(n_cycles, (int, float)):
        n_cycles = float(n_cycles)
    elif isinstance(n_cycles, (list, np.ndarray)):
        n_cycles = np.array(n_cycles)
        if len(n_cycles) != len(freqs):
            raise ValueError("n_cycles must be a float or an array of length "
                             f"{len(freqs)} frequencies, got {len(n_cycles)} cycles instead.")
    else:
        raise ValueError(f"n_cycles must be a float or an array, got {type(n_cycles)} instead.")
    if not isinstance(use_fft, bool):
        raise ValueError(f"use_fft must be a boolean, got {type(use_fft)} instead.")
    if isinstance(decim, int):
        decim = slice(None, None, decim)
    if not isinstance(decim, slice):
        raise ValueError(f"decim must be an integer or a slice, got {type(decim)} instead.")
    if output not in OUTPUTS:
        allowed = ", ".join(repr(o) for o in _CHECKED_ORDER[:-1])
        allowed += f", and {_CHECKED_ORDER[-1]!r}"
        raise ValueError(f"Invalid value for the 'output' parameter. Allowed values are "
                         f"{allowed}, but got {output!r} instead.")
    if (freqs > sfreq / 2.0).any():
        raise ValueError("Cannot compute freq above Nyquist freq of the data "
                         f"({sfreq / 2.0:0.1f} Hz), got {freqs.max():0.1f} Hz")
    return freqs, sfreq, n_cycles, decim


def _precision(dtype):
    dtype = np.dtype(dtype)
    if dtype not in (np.complex128, np.complex64):
        raise ValueError(f"dtype must be complex128 or complex64, got {dtype}")
    return np.float64 if dtype == np.complex128 else np.float32


def _check_lengths(kernels, n_times, use_fft):
    """MNE-Python's rule: the first kernel no longer than the signal; any other longer one
    is a warning with the FFT and an error without it."""
    if len(kernels[0]) > n_times:
        raise ValueError(f"At least one of the wavelets is longer than the signal "
                         f"({len(kernels[0])} > {n_times} samples). Use a longer signal or "
                         "shorter wavelets.")
    longest = max(len(k) for k in kernels)
    if longest > n_times:
        message = (f"At least one of the wavelets ({longest}) is longer than the signal "
                   f"({n_times}). Consider using a longer signal or shorter wavelets.")
        if not use_fft:
            raise ValueError(message)
        warnings.warn(message, UserWarning, stacklevel=4)


def _transform(data, kernels, weights, tapers, decim, output, dtype, workers):
    """The engine's output for kernels (tapers x freqs, taper-major), shaped as
    MNE-Python shapes it."""
    real = _precision(dtype)
    epochs, channels, n_times = data.shape
    freqs = len(kernels) // tapers
    selected = range(n_times)[decim]
    count = len(selected)
    first, step = (selected.start, selected.step) if count else (0, 1)
    complex_values = output in ("complex", "avg_power_itc")
    if output in ("complex", "phase"):
        shape = (epochs, channels, tapers, freqs, count)
    elif output == "power":
        shape = (epochs, channels, freqs, count)
    else:
        shape = (channels, freqs, count)
    out = np.empty(shape, dtype=np.dtype(dtype) if complex_values else real)
    lengths = np.array([len(k) for k in kernels], dtype=np.int64)
    values = np.concatenate(kernels).astype(np.dtype(dtype))
    weights = None if weights is None else np.ascontiguousarray(weights, dtype=real).ravel()
    x = data.astype(np.dtype(dtype) if np.iscomplexobj(data) else real, copy=False)
    if any(stride % x.itemsize for stride in x.strides):
        x = np.ascontiguousarray(x)
    _engine.wavelet_bank(x=x, kernels=values, lengths=lengths, weights=weights, out=out,
                         tapers=tapers, first=first, step=step, count=count,
                         output=WAVELET_OUTPUT_CODES[output], workers=thread_count(workers))
    if output in ("complex", "phase") and tapers == 1:
        out = out.reshape(epochs, channels, freqs, count)
    return out


def _threads(workers, n_jobs):
    return workers if workers is not None else n_jobs


def tfr_array_morlet(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, use_fft=True, decim=1,
                     output="complex", n_jobs=None, *, verbose=None, dtype=np.complex128,
                     workers=None, chunk_size=None):
    """Time-frequency transform of epoched data by Morlet wavelets, as MNE-Python's.

    Parameters
    ----------
    data : array_like, shape (n_epochs, n_chans, n_times)
        Real or complex signals.
    sfreq : float | int
        Sampling frequency in Hz.
    freqs : array_like of float, shape (n_freqs,)
        Frequencies in Hz, each above 0 and at most sfreq / 2.
    n_cycles : float | array_like of float, shape (n_freqs,)
        Cycles of each wavelet: its Gaussian's standard deviation is
        n_cycles / (2π f) seconds.
    zero_mean : bool
        Subtract the wavelet's offset so that it has (nearly) no mean.
    use_fft : bool
        MNE-Python's choice between FFT and direct convolution. Both give the same
        numbers here (the convolution always runs through FFTW); False only makes a
        wavelet longer than the signal an error rather than a warning.
    decim : int | slice
        The samples kept: ``tfr[..., ::decim]`` for an int, ``tfr[..., decim]`` for a
        slice. Decimation follows the transform, so it may alias.
    output : {'complex', 'power', 'phase', 'avg_power', 'itc', 'avg_power_itc'}
        Coefficients, their power or phase per epoch, the power averaged over epochs,
        the inter-trial coherence ``|Σ c/|c|| / n_epochs``, or average power + 1j · itc.
    n_jobs : int | None
        Threads when `workers` is None (None: one; -1: every CPU).
    verbose : bool | str | int | None
        Accepted for compatibility; nothing is logged.
    dtype : {numpy.complex128, numpy.complex64}
        Precision of the computation and the output (real outputs float64 or float32).
    workers : int | None
        Threads; the results are the same bits for any count.
    chunk_size : int | None
        Transform ``chunk_size`` samples at a time, each chunk with the longest
        wavelet's half-length of its neighbours: the same numbers, to rounding, for
        every output (each is per time sample). None: all samples at once.

    Returns
    -------
    out : ndarray
        (n_epochs, n_chans, n_freqs, n_times') for 'complex', 'power' and 'phase';
        (n_chans, n_freqs, n_times') otherwise.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> sfreq = 250.0
    >>> t = np.arange(500) / sfreq
    >>> data = np.sin(2 * np.pi * 10 * t)[None, None, :]
    >>> power = pelmora.tfr_array_morlet(data, sfreq, [5.0, 10.0, 20.0], n_cycles=5.0,
    ...                                  output='avg_power', decim=5)
    >>> power.shape, int(power[0, :, 50].argmax())
    ((1, 3, 100), 1)
    """
    data = _checked_data(data)
    freqs, sfreq, n_cycles, decim = _checked_parameters(freqs, sfreq, n_cycles, use_fft,
                                                        decim, output, zero_mean)
    if np.any(freqs <= 0):
        raise ValueError("all frequencies in 'freqs' must be greater than 0.")
    kernels = tfr_kernels.morlet_kernels(sfreq, freqs, n_cycles, zero_mean)
    n_times = data.shape[2]
    _check_lengths(kernels, n_times, use_fft)
    reach = max(len(k) for k in kernels) // 2
    size = n_times if chunk_size is None else chunked.chunk_length(chunk_size, n_times, reach, 0)
    return chunked.in_chunks(
        lambda lo, hi, kept: _transform(data[..., lo:hi], kernels, None, 1, kept, output,
                                        dtype, _threads(workers, n_jobs)),
        n_times, decim, (reach, reach), size)


def tfr_array_multitaper(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, time_bandwidth=4.0,
                         use_fft=True, decim=1, output="complex", n_jobs=None, *,
                         return_weights=False, verbose=None, dtype=np.complex128,
                         workers=None):
    """Time-frequency transform of epoched data by DPSS-tapered oscillations, as
    MNE-Python's.

    Parameters
    ----------
    data : array_like, shape (n_epochs, n_chans, n_times)
        Real or complex signals.
    sfreq : float | int
        Sampling frequency in Hz.
    freqs : array_like of float, shape (n_freqs,)
        Frequencies in Hz, each above 0 and at most sfreq / 2.
    n_cycles : float | array_like of float, shape (n_freqs,)
        Cycles of each kernel: it lasts n_cycles / f seconds.
    zero_mean : bool
        Subtract each kernel's mean.
    time_bandwidth : float
        Time x (full) bandwidth product, at least 2; floor(time_bandwidth - 1) tapers.
    use_fft : bool
        As in `tfr_array_morlet`: the same numbers either way.
    decim : int | slice
        The samples kept, as in `tfr_array_morlet`.
    output : {'complex', 'power', 'phase', 'avg_power', 'itc', 'avg_power_itc'}
        As in `tfr_array_morlet`; power is ``Σ_k |w_k c_k|² · 2 / Σ_k w_k²``, w_k the square
        root of taper k's concentration; itc sums the tapers' coherences (divided by
        the tapers' number in 'avg_power_itc').
    n_jobs : int | None
        Threads when `workers` is None.
    return_weights : bool
        Also return the taper weights, for 'complex' and 'phase'.
    verbose : bool | str | int | None
        Accepted for compatibility; nothing is logged.
    dtype : {numpy.complex128, numpy.complex64}
        Precision of the computation and the output.
    workers : int | None
        Threads; the results are the same bits for any count.

    Returns
    -------
    out : ndarray
        (n_epochs, n_chans, n_tapers, n_freqs, n_times') for 'complex' and 'phase',
        (n_epochs, n_chans, n_freqs, n_times') for 'power', else
        (n_chans, n_freqs, n_times').
    weights : ndarray, shape (n_tapers, n_freqs)
        The taper weights, with `return_weights` for 'complex' and 'phase'.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> data = np.random.default_rng(0).standard_normal((4, 2, 1000))
    >>> out, weights = pelmora.tfr_array_multitaper(data, 250.0, [10.0, 20.0],
    ...                                             return_weights=True)
    >>> out.shape, weights.shape
    ((4, 2, 3, 2, 1000), (3, 2))
    """
    data = _checked_data(data)
    freqs, sfreq, n_cycles, decim = _checked_parameters(freqs, sfreq, n_cycles, use_fft,
                                                        decim, output, zero_mean)
    return_weights = return_weights and output in ("complex", "phase")
    if np.any(freqs <= 0):
        raise ValueError("all frequencies in 'freqs' must be greater than 0.")
    time_bandwidth = 4.0 if time_bandwidth is None else float(time_bandwidth)
    kernels, weights = tfr_kernels.taper_kernels(sfreq, freqs, n_cycles, zero_mean,
                                                 time_bandwidth)
    flat = [k for per_taper in kernels for k in per_taper]
    _check_lengths(flat, data.shape[2], use_fft)
    out = _transform(data, flat, weights, len(kernels), decim, output, dtype,
                     _threads(workers, n_jobs))
    return (out, weights) if return_weights else out


__all__ = ["tfr_array_morlet", "tfr_array_multitaper"]
