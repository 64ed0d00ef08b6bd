"""SciPy-compatible Welch estimates on the native engine.

``welch``, ``csd`` and ``coherence`` take the arguments of the installed SciPy's
functions of the same names and return the same numbers (to rounding), computed in one
native pass over the input: segments are gathered from any axis in place, detrended,
windowed, zero-padded and transformed with FFTW, and their spectra summed; scaling,
one-sided doubling and averaging are applied once to the sums. The one extra argument,
``workers``, spreads the work over threads as ``scipy.fft`` does.

Transforms of up to 16384 points are planned by measuring (once per length and
process), so results can differ from run to run, and from ``pelmora.cdensor``, in the
last bits of rounding, never by more.
"""

from __future__ import annotations

import inspect
import operator
import os
import warnings

import numpy as np
import scipy.fft
import scipy.signal

from . import _spectral

__all__ = ["welch", "csd", "coherence"]

# SciPy names its default window "hann_periodic" from 1.17 on; both give the same weights.
_DEFAULT_WINDOW = inspect.signature(scipy.signal.welch).parameters["window"].default

_DETREND_CODES = {False: 0, "constant": 1, "linear": 2}
_SCALINGS = ("density", "spectrum")
_AVERAGES = ("mean", "median")


def welch(x, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
          detrend="constant", return_onesided=True, scaling="density", axis=-1,
          average="mean", *, workers=None):
    """Power spectral density by Welch's method, as ``scipy.signal.welch``.

    Same arguments, defaults, results and errors as the installed SciPy's ``welch``;
    ``workers`` (keyword only) is the number of threads, with ``scipy.fft``'s
    convention: None is 1, a negative count counts back from the number of CPUs.

    For white noise of variance s² sampled at fs, ``scaling='density'`` gives s²/(fs/2)
    per one-sided bin, and the density integrates over f to the variance.
    """
    return _estimate(x, x, True, fs, window, nperseg, noverlap, nfft, detrend,
                     return_onesided, scaling, axis, average, workers)


def csd(x, y, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
        detrend="constant", return_onesided=True, scaling="density", axis=-1,
        average="mean", *, workers=None):
    """Cross spectral density conj(X)·Y by Welch's method, as ``scipy.signal.csd``.

    ``x`` and ``y`` broadcast against each other outside ``axis``; the shorter is
    zero-padded along ``axis``. ``workers`` as in :func:`welch`.
    """
    return _estimate(x, y, y is x, fs, window, nperseg, noverlap, nfft, detrend,
                     return_onesided, scaling, axis, average, workers)


def coherence(x, y, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
              detrend="constant", axis=-1, *, workers=None):
    """Magnitude-squared coherence |Pxy|²/(Pxx·Pyy), as ``scipy.signal.coherence``.

    Signals of one shape and kind take a single pass that forms all three spectra
    together. ``workers`` as in :func:`welch`.
    """
    kwargs = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=detrend, axis=axis, workers=workers)
    xa, ya = np.asarray(x), np.asarray(y)
    if xa.shape == ya.shape and xa.dtype == ya.dtype and xa.size > 0:
        freqs, pxx, pyy, pxy = _estimate(xa, ya, False, fs, window, nperseg, noverlap, nfft,
                                         detrend, True, "density", axis, "mean", workers,
                                         all_three=True)
    else:
        # Different lengths or shapes: each density over its own signal, as SciPy has it.
        freqs, pxx = welch(xa, **kwargs)
        _, pyy = welch(ya, **kwargs)
        _, pxy = csd(xa, ya, **kwargs)
    return freqs, np.abs(pxy) ** 2 / pxx / pyy


def _workers(workers):
    """Thread count from scipy.fft's convention."""
    if workers is None:
        return 1
    workers = operator.index(workers)
    if workers == 0:
        raise ValueError("workers must not be zero")
    if workers < 0:
        cpus = os.cpu_count() or 1
        if workers < -cpus:
            raise ValueError(f"workers value out of range; got {workers}, must not be "
                             f"less than {-cpus}")
        workers += cpus + 1
    return min(workers, 1024)


def _window_and_nperseg(window, nperseg, n):
    """The window array and nperseg, with SciPy's defaults and its warning."""
    if isinstance(window, (str, tuple)):
        nperseg = int(nperseg) if nperseg is not None else 256
        if nperseg < 1:
            raise ValueError(f"nperseg={nperseg} must be a positive integer")
        if n < nperseg:
            warnings.warn(f"nperseg={nperseg} is greater than signal length max(len(x), "
                          f"len(y)) = {n}, using nperseg = {n}", UserWarning, stacklevel=4)
            nperseg = n
        win = scipy.signal.get_window(window, nperseg)
    else:
        win = np.asarray(window)
        if nperseg is None:
            nperseg = len(win)
    if nperseg != len(win):
        raise ValueError(f"nperseg={nperseg} does not equal the window's length "
                         f"{len(win)}: give a window of nperseg samples, or leave nperseg "
                         "out")
    if win.ndim != 1:
        raise ValueError(f"the window must be one-dimensional, not of shape {win.shape}")
    if not np.all(np.isfinite(win)):
        raise ValueError("the window has entries that are not finite")
    return win, int(nperseg)


def _estimate(x, y, same_data, fs, window, nperseg, noverlap, nfft, detrend,
              return_onesided, scaling, axis, average, workers, all_three=False):
    axis = int(axis)
    x = np.asarray(x)
    if not same_data:
        y = np.asarray(y)
        x_outer, y_outer = list(x.shape), list(y.shape)
        x_outer.pop(axis)
        y_outer.pop(axis)
        try:
            outer = np.broadcast_shapes(tuple(x_outer), tuple(y_outer))
        except ValueError as e:
            raise ValueError(f"x and y cannot be broadcast together outside axis {axis}: "
                             f"shapes {x.shape} and {y.shape}") from e
        if x.size == 0 or y.size == 0:
            empty = np.moveaxis(np.empty(outer + (min(x.shape[axis], y.shape[axis]),)),
                                -1, axis)
            return (empty, empty, empty, empty) if all_three else (empty, empty)
        out_dtype = np.result_type(x, y, np.complex64)
        n = max(x.shape[axis], y.shape[axis])
    else:
        if x.size == 0:
            return np.empty(x.shape), np.empty(x.shape)
        out_dtype = np.result_type(x, np.complex64)
        n = x.shape[axis]
    threads = _workers(workers)

    win, nperseg = _window_and_nperseg(window, nperseg, n)
    nfft = int(nfft) if nfft is not None else nperseg
    if nfft < nperseg:
        raise ValueError(f"nfft={nfft} must be greater than or equal to nperseg={nperseg}")
    noverlap = int(noverlap) if noverlap is not None else nperseg // 2
    if noverlap >= nperseg:
        raise ValueError(f"noverlap={noverlap} must be less than nperseg={nperseg}")
    if np.iscomplexobj(x) and return_onesided:
        return_onesided = False
    if scaling not in _SCALINGS:
        raise ValueError(f"scaling={scaling!r} must be 'density' or 'spectrum'")
    if not fs > 0:
        raise ValueError(f"sampling frequency fs={fs} must be positive")
    detrend = None if detrend is False else detrend
    if isinstance(detrend, str) and detrend not in _DETREND_CODES:
        raise ValueError(f"detrend={detrend!r}: the trend type must be 'linear' or "
                         "'constant' (or False, or a function)")
    if not (detrend is None or isinstance(detrend, str) or callable(detrend)):
        raise ValueError(f"detrend={detrend!r} is not a str, function or False")
    complex_input = np.iscomplexobj(x) or (not same_data and np.iscomplexobj(y))
    if complex_input and return_onesided:
        raise ValueError("a complex y has no one-sided spectrum: pass "
                         "return_onesided=False (a complex x does this by itself)")
    if n < nperseg:
        raise ValueError(f"the signal's {n} samples along axis {axis} are fewer than "
                         f"nperseg={nperseg}: give a shorter window")
    if np.iscomplexobj(win):
        # A complex window is rare enough to leave to SciPy itself.
        return _scipy_fallback(x, y, same_data, fs, win, nperseg, noverlap, nfft,
                               detrend, return_onesided, scaling, axis, average, all_three)

    hop = nperseg - noverlap
    segments = (n - noverlap) // hop
    if segments > 1 and average not in _AVERAGES:
        raise ValueError(f"average={average!r} must be 'mean' or 'median'")
    median = segments > 1 and average == "median"
    single = out_dtype == np.complex64
    real_type = np.float32 if single else np.float64
    work_type = (np.complex64 if single else np.complex128) if complex_input else real_type

    xm = _time_last(x, axis, work_type)
    ym = None
    if not same_data:
        ym = _time_last(y, axis, work_type)
        shape = outer
        xm = np.broadcast_to(xm, shape + xm.shape[-1:])
        ym = np.broadcast_to(ym, shape + ym.shape[-1:])
    else:
        shape = xm.shape[:-1]

    detrend_code = 0
    if callable(detrend):
        # Detrended in Python, segment by segment, as SciPy hands them to the function;
        # the engine then reads the segments back to back.
        xm = _detrended_segments(xm, detrend, nperseg, hop, segments, work_type)
        if ym is not None:
            ym = _detrended_segments(ym, detrend, nperseg, hop, segments, work_type)
        hop = nperseg
    elif detrend is not None:
        detrend_code = _DETREND_CODES[detrend]

    channels = int(np.prod(shape, dtype=np.int64))
    bins = nfft if complex_input else nfft // 2 + 1
    rows = (channels, segments, bins) if median else (channels, bins)
    want_xx = same_data or all_three
    want_yy = all_three
    want_xy = not same_data
    sxx = np.zeros(rows) if want_xx else None
    syy = np.zeros(rows) if want_yy else None
    sxy = np.zeros(rows, np.complex128) if want_xy else None
    _spectral.segment_sums(xm, ym, np.ascontiguousarray(win, dtype=real_type), sxx, syy, sxy,
                           nperseg, hop, nfft, detrend_code, median, segments, threads)

    if scaling == "density":
        scale = 1.0 / (fs * np.sum(win * win))
    else:
        scale = 1.0 / np.sum(win) ** 2
    finish = _Finisher(segments, scale, median, complex_input, return_onesided, nfft,
                       shape, axis, threads)
    freqs = finish.frequencies(fs)
    real_out = np.empty(0, out_dtype).real.dtype
    if same_data:
        return freqs, finish(sxx).astype(real_out, copy=False)
    pxy = finish(sxy).astype(out_dtype, copy=False)
    if not all_three:
        return freqs, pxy
    return (freqs, finish(sxx).astype(real_out, copy=False),
            finish(syy).astype(real_out, copy=False), pxy)


def _time_last(a, axis, work_type):
    """a with `axis` last, as a view where the type and alignment allow."""
    moved = np.moveaxis(a, axis, -1)
    if moved.dtype != work_type or not moved.flags.aligned:
        moved = moved.astype(work_type)
    return moved


def _detrended_segments(a, detrend, nperseg, hop, segments, work_type):
    """The signal's segments after `detrend`, back to back along the last axis."""
    need = (segments - 1) * hop + nperseg
    if a.shape[-1] < need:
        pad = np.zeros(a.shape[:-1] + (need - a.shape[-1],), a.dtype)
        a = np.concatenate((a, pad), axis=-1)
    out = np.empty(a.shape[:-1] + (segments, nperseg), work_type)
    for p in range(segments):
        out[..., p, :] = detrend(a[..., p * hop:p * hop + nperseg])
    return out.reshape(a.shape[:-1] + (segments * nperseg,))


class _Finisher:
    """Turns raw sums into SciPy's densities: scale, one-sided doubling, average,
    two-sided expansion of a real input's half spectrum, frequency axis in place."""

    def __init__(self, segments, scale, median, complex_input, onesided, nfft, shape, axis,
                 threads):
        self.segments = segments
        self.scale = scale
        self.median = median
        self.complex_input = complex_input
        self.onesided = onesided
        self.nfft = nfft
        self.shape = shape
        self.axis = axis
        self.threads = threads

    def frequencies(self, fs):
        if self.onesided:
            return scipy.fft.rfftfreq(self.nfft, 1 / fs)
        return scipy.fft.fftfreq(self.nfft, 1 / fs)

    def __call__(self, sums):
        if self.median:
            p = self._median(sums)
        else:
            p = sums * (self.scale / self.segments) if self.segments > 0 else sums
        if not self.complex_input:
            if self.onesided:
                p[:, 1:-1 if self.nfft % 2 == 0 else None] *= 2
            else:
                p = self._two_sided(p)
        p = p.reshape(self.shape + p.shape[-1:])
        return np.moveaxis(p, -1, self.axis) if p.ndim > 1 else p

    def _median(self, per_segment):
        # SciPy takes the median of the real and imaginary parts apart, then divides
        # by the median's bias for this many segments relative to the mean.
        channels, segments, bins = per_segment.shape
        values = per_segment.view(np.float64).reshape(channels, segments, -1)
        mid = np.empty((channels, values.shape[-1]))
        _spectral.segment_median(values, mid, self.threads)
        if np.iscomplexobj(per_segment):
            mid = mid.view(np.complex128)
        return mid * (self.scale / _median_bias(segments))

    def _two_sided(self, half):
        # A real signal's spectrum is conjugate-symmetric: bin nfft − k is bin k mirrored.
        mirrored = half[:, 1:(self.nfft + 1) // 2][:, ::-1]
        if np.iscomplexobj(half):
            mirrored = mirrored.conj()
        return np.concatenate((half, mirrored), axis=1)


def _median_bias(n):
    """Bias of the median of n periodograms relative to their mean (chi-squared, 2 dof)."""
    k = 2 * np.arange(1.0, (n - 1) // 2 + 1)
    return 1 + np.sum(1.0 / (k + 1) - 1.0 / k)


def _scipy_fallback(x, y, same_data, fs, win, nperseg, noverlap, nfft, detrend,
                    return_onesided, scaling, axis, average, all_three):
    kwargs = dict(fs=fs, window=win, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=False if detrend is None else detrend,
                  return_onesided=return_onesided, scaling=scaling, axis=axis,
                  average=average)
    if same_data:
        freqs, p = scipy.signal.csd(x, x, **kwargs)
        return freqs, p
    freqs, pxy = scipy.signal.csd(x, y, **kwargs)
    if not all_three:
        return freqs, pxy
    _, pxx = scipy.signal.welch(x, **kwargs)
    _, pyy = scipy.signal.welch(y, **kwargs)
    return freqs, pxx, pyy, pxy
