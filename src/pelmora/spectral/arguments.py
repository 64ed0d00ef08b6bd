"""A Welch configuration checked once, and the two steps every estimate takes with it.

``SpectralSetup.from_arguments`` reads SciPy's arguments (``window``, ``nperseg``,
``noverlap``, ``nfft``, ``detrend``, ``scaling``, ``return_onesided``) with SciPy's
defaults, warnings and exceptions. ``setup.sums`` runs the native pass over signals whose
time axis is last and returns the raw segment sums (:class:`pelmora.sums.partial.WelchSums`);
``setup.finish`` turns such sums into SciPy's densities. Everything built on the engine
(the SciPy-compatible functions, streams, chunked arrays, the command line) takes
these two steps, so they all give the same numbers.
"""

from __future__ import annotations

import functools
import operator
import os
import sys
import warnings

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.sums.partial import WelchSums

_DETREND_CODES = {None: 0, "constant": 1, "linear": 2}
_COMBINE_CODES = {"sum": 0, "per_segment": 1, "max": 2, "min": 3}
SCALINGS = ("density", "spectrum")
_LONGEST_TRANSFORM = 2**31 - 1  # FFTW takes lengths as a C int


# The most threads any entry point starts for one call, the estimator objects included;
# a larger request is served with this many.
MAX_WORKERS = 4096


def thread_count(workers):
    """Threads for `workers`, with scipy.fft's convention: None is 1, a negative count
    counts back from the number of CPUs (-1: all of them); an integer, or TypeError as
    scipy.fft gives. At most MAX_WORKERS."""
    if workers is None:
        return 1
    workers = operator.index(workers)
    if workers == 0:
        raise ValueError("workers must not be zero")
    if workers < 0:
        cpus = os.cpu_count() or 1
        if workers < -cpus:
            raise ValueError(f"workers={workers} is out of range: with {cpus} CPUs it must "
                             f"not be less than {-cpus}")
        workers += cpus + 1
    return min(workers, MAX_WORKERS)


def segment_count(n, nperseg, noverlap):
    """Whole segments of nperseg samples, their starts nperseg - noverlap apart, in n
    samples (a negative noverlap leaves gaps between them)."""
    return max((n - noverlap) // (nperseg - noverlap), 0)


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def warn_at_caller(message):
    """A UserWarning attributed to the line that called into pelmora, however deep in the
    package it is found."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, UserWarning, stacklevel=level)


def frequencies(n, fs, onesided):
    """scipy.fft.rfftfreq(n, 1 / fs) (or fftfreq), the same values computed the same way,
    but in one array of float64 rather than an array of integers and then one of their
    products: for a periodogram of 1e7 samples that is 40 MB less to write."""
    val = 1.0 / (n * (1 / fs))
    if onesided:
        f = np.arange(n // 2 + 1, dtype=np.float64)
    else:
        f = np.empty(n)
        half = (n - 1) // 2 + 1
        f[:half] = np.arange(half)
        f[half:] = np.arange(-(n // 2), 0)
    f *= val
    return f


def numeric(a, name):
    """TypeError unless the array `name` holds numbers, as SciPy's estimates need."""
    if a.dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                        f"not {a.dtype}")


class SpectralSetup:
    """Segments, window, transform and scaling of one kind of estimate."""

    def __init__(self, *, fs, win, nperseg, noverlap, nfft, detrend, scaling, onesided,
                 complex_input, single):
        self.fs = fs
        self.win = win
        self.nperseg = nperseg
        self.noverlap = noverlap
        self.hop = nperseg - noverlap
        self.nfft = nfft
        self.detrend = detrend  # None, 'constant', 'linear' or a function of a segment
        self.scaling = scaling
        self.onesided = onesided
        self.complex_input = complex_input
        self.single = single
        self.real_type = np.dtype(np.float32 if single else np.float64)
        if complex_input:
            self.work_type = np.dtype(np.complex64 if single else np.complex128)
        else:
            self.work_type = self.real_type
        self.bins = nfft if complex_input else nfft // 2 + 1
        if scaling == "density":
            self.scale = 1.0 / (fs * np.sum(win * win))
        else:
            self.scale = 1.0 / np.sum(win) ** 2
        self._native_window = np.ascontiguousarray(win, dtype=self.real_type)

    @classmethod
    def from_arguments(cls, n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                       scaling, complex_x, complex_y, single):
        """The setup for signals of n samples, or the error SciPy gives for the same
        arguments. complex_x turns one-sided output off, as in SciPy; a complex y with
        one-sided output is refused."""
        win, nperseg = _window_and_nperseg(window, nperseg, n)
        nfft = int(nfft) if nfft is not None else nperseg
        if nfft < nperseg:
            raise ValueError(f"nfft={nfft} must be greater than or equal to "
                             f"nperseg={nperseg}")
        if nfft > _LONGEST_TRANSFORM:
            raise ValueError(f"nfft={nfft} is longer than the longest transform FFTW plans "
                             f"({_LONGEST_TRANSFORM} points)")
        noverlap = int(noverlap) if noverlap is not None else nperseg // 2
        if noverlap >= nperseg:
            raise ValueError(f"noverlap={noverlap} must be less than nperseg={nperseg}")
        if complex_x and return_onesided:
            return_onesided = False
        if scaling not in SCALINGS:
            raise ValueError(f"scaling={scaling!r} must be 'density' or 'spectrum'")
        if not fs > 0:
            raise ValueError(f"sampling frequency fs={fs} must be positive")
        detrend = None if detrend is False else detrend
        if isinstance(detrend, str) and detrend not in _DETREND_CODES:
            raise ValueError(f"detrend={detrend!r}: the trend type must be 'linear' or "
                             "'constant' (or False, or a function)")
        if not (detrend is None or isinstance(detrend, str) or callable(detrend)):
            raise ValueError(f"detrend={detrend!r} is not a str, function or False")
        if complex_y and return_onesided:
            raise ValueError("a complex y has no one-sided spectrum: pass "
                             "return_onesided=False (a complex x does this by itself)")
        return cls(fs=fs, win=win, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                   detrend=detrend, scaling=scaling, onesided=return_onesided,
                   complex_input=complex_x or complex_y, single=single)

    def segments(self, n):
        """Whole segments in n samples."""
        return segment_count(n, self.nperseg, self.noverlap)

    def frequencies(self):
        return frequencies(self.nfft, self.fs, self.onesided)

    def as_signal(self, a, axis=-1):
        """a with `axis` last, in the engine's type: a view where type and alignment allow."""
        moved = np.moveaxis(np.asarray(a), axis, -1)
        if moved.dtype != self.work_type or not moved.flags.aligned:
            moved = moved.astype(self.work_type)
        return moved

    def sums(self, x, y=None, *, want=("xx",), combine="sum", segments=None, threads=1):
        """The raw sums of the segments of x (and y) along their last axis, which must be
        in the setup's work type (see as_signal) and have the same leading shape.

        want names the spectra: 'xx' (|X|²), 'yy' (|Y|²), 'xy' (conj(X)·Y). combine:
        'sum', 'per_segment' (a row per segment, for a median), 'max' or 'min' (holds of
        xx and yy). segments: how many segments to read from the start (default: all
        that fit in the longer signal; those past a signal's end read zeros)."""
        n = x.shape[-1] if y is None else max(x.shape[-1], y.shape[-1])
        count = self.segments(n) if segments is None else segments
        hop = self.hop
        if callable(self.detrend):
            # Detrended in Python, segment by segment, as SciPy hands them to the
            # function; the engine then reads the segments back to back.
            x = _detrended_segments(x, self.detrend, self.nperseg, hop, count, self.work_type)
            if y is not None:
                y = _detrended_segments(y, self.detrend, self.nperseg, hop, count,
                                        self.work_type)
            hop = self.nperseg
            detrend_code = 0
        else:
            detrend_code = _DETREND_CODES[self.detrend]
        shape = x.shape[:-1]
        channels = int(np.prod(shape, dtype=np.int64))
        rows = (channels, count, self.bins) if combine == "per_segment" else (channels, self.bins)
        start = {"max": -np.inf, "min": np.inf}.get(combine, 0.0)
        out = {}
        for name in ("xx", "yy", "xy"):
            if name in want:
                dtype = np.complex128 if name == "xy" else np.float64
                out[name] = np.zeros(rows, dtype) if start == 0.0 else np.full(rows, start)
        _engine.segment_sums(x, y, self._native_window, out.get("xx"), out.get("yy"),
                               out.get("xy"), self.nperseg, hop, self.nfft, detrend_code,
                               _COMBINE_CODES[combine], count, threads)
        shaped = {k: v.reshape(shape + v.shape[1:]) for k, v in out.items()}
        return WelchSums(segments=count, **shaped)

    def finish(self, values, segments, average="mean", axis=-1, threads=1):
        """SciPy's density from raw values of one spectrum (leading axes, then a segment
        axis for 'median', then bins): averaged, scaled, doubled where one-sided, a real
        input's half spectrum mirrored where two-sided, the bin axis moved to `axis`."""
        if average == "median" and segments > 1:
            p = self._median(values, segments, threads)
        elif average in ("max", "min"):
            p = values * self.scale
        else:
            p = values * (self.scale / segments) if segments > 0 else values * 0.0
        if not self.complex_input:
            if self.onesided:
                p[..., 1:-1 if self.nfft % 2 == 0 else None] *= 2
            else:
                p = self._two_sided(p)
        return np.moveaxis(p, -1, axis) if p.ndim > 1 else p

    def spectra(self, sums, average="mean", axis=-1, threads=1, real_dtype=None):
        """Each spectrum the sums hold, in the order xx, yy, xy, finished (see finish):
        xx and yy as real_dtype (default: the setup's precision), xy as its complex type."""
        real = np.dtype(self.real_type if real_dtype is None else real_dtype)
        complex_type = np.result_type(real, np.complex64)
        return tuple(self.finish(values, sums.segments, average, axis, threads)
                     .astype(complex_type if name == "xy" else real, copy=False)
                     for name, values in (("xx", sums.xx), ("yy", sums.yy), ("xy", sums.xy))
                     if values is not None)

    def _median(self, per_segment, segments, threads):
        # SciPy takes the median of the real and imaginary parts apart, then divides by
        # the median's bias for this many segments relative to the mean.
        shape = per_segment.shape[:-2]
        values = np.ascontiguousarray(per_segment).view(np.float64)
        values = values.reshape(-1, segments, values.shape[-1])
        mid = np.empty((values.shape[0], values.shape[-1]))
        _engine.segment_median(values, mid, threads)
        if np.iscomplexobj(per_segment):
            mid = mid.view(np.complex128)
        mid = mid.reshape(shape + mid.shape[-1:])
        return mid * (self.scale / _median_bias(segments))

    def _two_sided(self, half):
        # A real signal's spectrum is conjugate-symmetric: bin nfft − k is bin k mirrored.
        mirrored = half[..., 1:(self.nfft + 1) // 2][..., ::-1]
        if np.iscomplexobj(half):
            mirrored = mirrored.conj()
        return np.concatenate((half, mirrored), axis=-1)


def _window_and_nperseg(window, nperseg, n):
    """The window array and nperseg, with SciPy's defaults and its warning."""
    if isinstance(window, (str, tuple)):
        nperseg = int(nperseg) if nperseg is not None else 256
        if nperseg < 1:
            raise ValueError(f"nperseg={nperseg} must be a positive integer")
        if n < nperseg:
            warn_at_caller(f"nperseg={nperseg} is greater than signal length max(len(x), "
                           f"len(y)) = {n}, using nperseg = {n}")
            nperseg = n
        win = named_window(window, nperseg)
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


_LONGEST_KEPT_WINDOW = 65536  # samples; longer windows are made anew each call


def named_window(window, nperseg):
    """scipy.signal.get_window's array. Short ones are made once per (window, nperseg)
    and kept: repeated short calls would otherwise spend most of their time making the
    same window, while keeping a long one (a whole recording's) would hold its memory."""
    if nperseg <= _LONGEST_KEPT_WINDOW:
        try:
            return _window_cache(window, nperseg)
        except TypeError:  # a tuple holding something unhashable
            pass
    return scipy.signal.get_window(window, nperseg)


@functools.lru_cache(maxsize=64)
def _window_cache(window, nperseg):
    win = scipy.signal.get_window(window, nperseg)
    win.flags.writeable = False
    return win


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


def _median_bias(n):
    """Bias of the median of n periodograms relative to their mean (chi-squared, 2 dof)."""
    k = 2 * np.arange(1.0, (n - 1) // 2 + 1)
    return 1 + np.sum(1.0 / (k + 1) - 1.0 / k)
