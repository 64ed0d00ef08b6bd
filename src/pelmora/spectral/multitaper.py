"""Thomson's multitaper spectra: ``multitaper_psd``, ``multitaper_csd``,
``multitaper_coherence``, ``multitaper_spectrogram`` and ``harmonic_ftest``.

A record of N samples is multiplied by each of K discrete prolate spheroidal sequences
(Slepian tapers, ``scipy.signal.windows.dpss(N, NW, K, sym=False)``: unit energy, their
energy concentrated within ±NW/N cycles per sample) and transformed; the tapered
spectra X_k are combined bin by bin:

- fixed weights: S = Σ λ_k |X_k|² / Σ λ_k, λ_k each taper's concentration;
- adaptive weights (Thomson 1982; Percival & Walden 1993, §7.4): S = Σ d_k² |X_k|² /
  Σ d_k² with d_k = √λ_k·S / (λ_k·S + (1 − λ_k)·σ²), iterated from the first two tapers'
  estimate until the mean square change of the weights is below 1e-10 in every bin (or
  ``max_iter`` rounds), σ² the record's variance from the fixed-weight spectrum; a NaN
  change never settles (a record with a NaN or an infinity, or of zeros, gives NaN and
  a warning, as MNE-Python's does);
- cross spectra: Σ λ_k conj(X_k)·Y_k / Σ λ_k, so that ``multitaper_csd(x, x)`` equals
  ``multitaper_psd(x)``.

Scaling is welch's: 'density' divides by fs (the tapers have unit energy, to a few parts
in 10⁴ for the periodic tapers of short records), 'spectrum' by Σ λ_k (Σ_n w_k[n])² /
Σ λ_k, so that a sinusoid of amplitude A centred on a bin reads A²/2 one-sided; a
one-sided spectrum doubles every bin but 0 Hz and an even nfft's last.
Every record is transformed once per taper in the native engine, with FFTW, channels
spread over ``workers`` threads; adaptive iterations run there too.
"""

from __future__ import annotations

import collections
import operator
import threading

import numpy as np
import scipy.stats

from pelmora import _engine
from pelmora.core.axes import checked_axis
from pelmora.core.caller_warnings import warn_at_caller
from pelmora.core.coherence import coherence_of
from pelmora.core.native_codes import DETREND_CODES, TAPER_COMBINE_CODES
from pelmora.core.scaling import frequencies
from pelmora.core.segments import checked_nfft, overlap, require_one_segment, segment_count
from pelmora.core.setup import SpectralSetup, checked_estimate_arguments
from pelmora.core.signals import is_single, numeric, output_type
from pelmora.core.windows import positive_nperseg
from pelmora.core.workers import thread_count
from pelmora.spectral import confidence as _confidence
from pelmora.spectral import tapers as _tapers

__all__ = ["multitaper_psd", "multitaper_csd", "multitaper_coherence",
           "multitaper_spectrogram", "harmonic_ftest"]

# Taper sets kept for reuse: a few, as each holds K·N values.
_TAPER_SETS = 8
_TAPER_CACHE = collections.OrderedDict()
_TAPER_LOCK = threading.Lock()


def multitaper_psd(x, fs=1.0, NW=4.0, Kmax=None, low_bias=True, adaptive=False, nfft=None,
                   detrend="constant", scaling="density", return_onesided=True, axis=-1,
                   *, max_iter=150, workers=None, confidence=None):
    """Power spectral density by Thomson's multitaper method.

    Parameters
    ----------
    x : array_like
        The records, along `axis`; every other axis is a channel.
    fs : float, default: 1.0
        Sampling frequency.
    NW : float, default: 4.0
        Time-halfbandwidth product: the tapers resolve 2·NW·fs/N Hz.
    Kmax : int, optional
        Tapers to compute (default ``int(2 * NW)``).
    low_bias : bool, default: True
        Keep only the tapers whose concentration exceeds 0.9 (at least the best one).
    adaptive : bool, default: False
        Thomson's adaptive weights in place of the fixed eigenvalue weights (needs 3
        tapers or more; with fewer, fixed weights and a warning).
    nfft : int, optional
        Transform length, at least N (zero-padded); default N.
    detrend : {'constant', 'linear', False}, default: 'constant'
        What each record loses before it is tapered: its mean, its least-squares line,
        or nothing.
    scaling : {'density', 'spectrum'}, default: 'density'
        Units²/Hz, or units² (see the module's notes).
    return_onesided : bool, default: True
        One-sided spectrum of real input; complex input is always two-sided.
    axis : int, default: -1
        The time axis.
    max_iter : int, default: 150
        Rounds of the adaptive iteration at most (an integer, 0 or more); a record still
        unsettled then is reported in a RuntimeWarning. A record whose weights are NaN
        in some bin (one with a NaN or an infinity, or all zeros once detrended) never
        settles, as in MNE-Python: it runs every round and is reported.
    workers : int, optional
        Threads, as in ``scipy.fft``.
    confidence : float, optional
        A level such as 0.95: also return a chi-squared interval, with 2(Σλ_k)²/Σλ_k²
        equivalent degrees of freedom (adaptive: 2(Σd_k²)²/Σd_k⁴ per bin), half that at
        0 Hz and a real signal's Nyquist bin.

    Returns
    -------
    f : ndarray
        Frequencies.
    Pxx : ndarray
        The density, frequencies along `axis`.
    (lower, upper) : tuple of ndarray
        With `confidence` only.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs = 500.0
    >>> x = np.random.default_rng(0).standard_normal((8, 1000))
    >>> f, pxx = pelmora.multitaper_psd(x, fs, NW=4)
    >>> pxx.shape
    (8, 501)
    >>> round(float(pxx.mean() * fs / 2), 1)  # white noise of unit variance
    1.0
    """
    level = None if confidence is None else _confidence.confidence_level(confidence, "mean")
    max_iter = _rounds(max_iter)
    est = _Estimate(x, None, fs, NW, Kmax, low_bias, nfft, detrend, scaling,
                    return_onesided, axis, workers)
    if adaptive and len(est.weights) < 3:
        warn_at_caller(f"adaptive weights need 3 tapers or more, and NW={NW} with "
                       f"low_bias={low_bias} leaves {len(est.weights)}: fixed weights used",
                       RuntimeWarning)
        adaptive = False
    if est.empty:
        return est.empty_result(level)
    threads = thread_count(workers)
    dof = None
    if adaptive:
        values, dof = est.adaptive_sums(max_iter, threads, want_dof=level is not None)
    else:
        values = est.sums(("xx",), threads)["xx"]
    pxx = est.finish(values, adaptive)
    if level is None:
        return est.freqs, pxx
    if dof is None:
        lam = est.weights
        dof = np.full(est.setup.bins, 2.0 * lam.sum() ** 2 / np.dot(lam, lam))
    return est.freqs, pxx, est.interval(pxx, dof, level)


def multitaper_csd(x, y, fs=1.0, NW=4.0, Kmax=None, low_bias=True, adaptive=False, nfft=None,
                   detrend="constant", scaling="density", return_onesided=True, axis=-1,
                   *, workers=None):
    """Cross spectral density conj(X)·Y by Thomson's multitaper method.

    Σ λ_k conj(X_k)·Y_k / Σ λ_k, scaled as :func:`multitaper_psd` scales, so that
    ``multitaper_csd(x, x)`` equals ``multitaper_psd(x)``. x and y must have the same
    length along `axis` and broadcast against each other along the other axes. The
    arguments are :func:`multitaper_psd`'s; adaptive weights are defined for a power
    spectrum only, so ``adaptive=True`` is a ValueError.

    Returns
    -------
    f : ndarray
        Frequencies.
    Pxy : ndarray
        The cross density, complex, frequencies along `axis`.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> rng = np.random.default_rng(1)
    >>> x = rng.standard_normal(2000)
    >>> f, pxy = pelmora.multitaper_csd(x, 2 * x, fs=100.0)
    >>> f, pxx = pelmora.multitaper_psd(x, fs=100.0)
    >>> bool(np.allclose(pxy, 2 * pxx))
    True
    """
    _refuse_adaptive(adaptive)
    est = _Estimate(x, y, fs, NW, Kmax, low_bias, nfft, detrend, scaling, return_onesided,
                    axis, workers)
    if est.empty:
        return est.empty_result(None, complex_values=True)
    values = est.sums(("xy",), thread_count(workers))["xy"]
    return est.freqs, est.finish(values, False)


def multitaper_coherence(x, y, fs=1.0, NW=4.0, Kmax=None, low_bias=True, adaptive=False,
                         nfft=None, detrend="constant", axis=-1, *, workers=None):
    """Magnitude-squared coherence ``|Pxy|² / (Pxx·Pyy)`` of multitaper spectra.

    The three spectra come from one pass over x and y, each record transformed once per
    taper. The arguments are :func:`multitaper_csd`'s.

    Returns
    -------
    f : ndarray
        Frequencies.
    Cxy : ndarray
        Coherence in [0, 1], frequencies along `axis`.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> rng = np.random.default_rng(2)
    >>> x = rng.standard_normal(4000)
    >>> y = x + 0.5 * rng.standard_normal(4000)
    >>> f, cxy = pelmora.multitaper_coherence(x, y, fs=1.0, NW=8)
    >>> round(float(cxy.mean()), 1)
    0.8
    """
    _refuse_adaptive(adaptive)
    est = _Estimate(x, y, fs, NW, Kmax, low_bias, nfft, detrend, "density", True, axis,
                    workers)
    if est.empty:
        return est.empty_result(None)
    sums = est.sums(("xx", "yy", "xy"), thread_count(workers))
    pxx, pyy, pxy = (est.finish(sums[k], False) for k in ("xx", "yy", "xy"))
    return est.freqs, coherence_of(pxx, pyy, pxy)


def multitaper_spectrogram(x, fs=1.0, nperseg=256, noverlap=None, NW=4.0, Kmax=None,
                           low_bias=True, adaptive=False, nfft=None, detrend="constant",
                           scaling="density", return_onesided=True, axis=-1, *,
                           max_iter=150, workers=None):
    """The multitaper estimate of each segment: a spectrogram with less variance and
    leakage than a single window gives.

    Segments of `nperseg` samples overlapping by `noverlap` (default ``nperseg // 8``,
    as ``scipy.signal.spectrogram``; a negative one leaves gaps between them), each
    estimated as :func:`multitaper_psd` estimates a record. The other arguments are :func:`multitaper_psd`'s.

    Returns
    -------
    f : ndarray
        Frequencies.
    t : ndarray
        Segment centres, in s.
    Sxx : ndarray
        Frequencies along `axis` (moved as ``scipy.signal.spectrogram`` moves them),
        segments last.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> x = np.random.default_rng(3).standard_normal(10_000)
    >>> f, t, sxx = pelmora.multitaper_spectrogram(x, 100.0, nperseg=200, NW=3)
    >>> sxx.shape
    (101, 57)
    """
    x = numeric(x, "x")
    axis = checked_axis(axis, x)
    max_iter = _rounds(max_iter)
    # Segments are read as every Welch estimate reads them (a negative noverlap leaves
    # gaps between them), in the same words.
    nperseg = positive_nperseg(nperseg)
    require_one_segment(x.shape[axis], nperseg, axis)
    noverlap = overlap(noverlap, nperseg, default=nperseg // 8)
    hop = nperseg - noverlap
    xm = np.moveaxis(x, axis, -1)
    count = segment_count(xm.shape[-1], nperseg, noverlap)
    strides = xm.strides[:-1] + (xm.strides[-1] * hop, xm.strides[-1])
    segments = np.lib.stride_tricks.as_strided(xm, xm.shape[:-1] + (count, nperseg), strides,
                                               writeable=False)
    f, sxx = multitaper_psd(segments, fs, NW, Kmax, low_bias, adaptive, nfft, detrend,
                            scaling, return_onesided, -1, max_iter=max_iter, workers=workers)
    sxx = np.swapaxes(sxx, -1, -2)  # (..., bins, segments)
    if x.ndim > 1:
        sxx = np.moveaxis(sxx, -2, axis if axis >= 0 else axis - 1)
    t = (np.arange(count) * hop + nperseg / 2) / float(fs)
    return f, t, sxx


def harmonic_ftest(x, fs=1.0, NW=4.0, Kmax=None, nfft=None, axis=-1, *, workers=None):
    """Thomson's harmonic F-test for a sinusoid at each frequency.

    At each bin the tapered spectra X_k are fitted by a line component μ·U_k, U_k =
    Σ_n w_k[n] (the tapers' own transform at 0 Hz): μ = Σ U_k X_k / Σ U_k², and
    ``F = (K − 1)·|μ|²·Σ U_k² / Σ |X_k − μ·U_k|²``,
    which for a record of noise alone follows an F distribution with 2 and 2(K − 1)
    degrees of freedom; p is its upper tail, so a small p marks a line. Every taper is
    kept (no low-bias selection: the test's degrees of freedom count them all); the
    mean is removed from each record first.

    Parameters
    ----------
    x : array_like
        The records, along `axis`.
    fs, NW, Kmax, nfft, axis, workers
        As in :func:`multitaper_psd`; real input gives the one-sided bins, complex input
        all nfft.

    Returns
    -------
    f : ndarray
        Frequencies.
    F : ndarray
        The statistic, frequencies along `axis`.
    p : ndarray
        Its p-value under the F(2, 2K − 2) distribution.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs, n = 100.0, 1000
    >>> t = np.arange(n) / fs
    >>> x = np.sin(2 * np.pi * 12.3 * t) + np.random.default_rng(4).standard_normal(n)
    >>> f, F, p = pelmora.harmonic_ftest(x, fs, NW=4)
    >>> float(f[np.argmax(F)])
    12.3
    """
    est = _Estimate(x, None, fs, NW, Kmax, False, nfft, "constant", "density", True, axis,
                    workers)
    if len(est.weights) < 2:
        raise ValueError(f"the F-test needs 2 tapers or more: Kmax={Kmax} leaves "
                         f"{len(est.weights)}")
    if est.empty:
        f, empty = est.empty_result(None)
        return f, empty, empty.copy()
    tapered = est.sums(("tapered",), thread_count(workers))["tapered"]  # (..., K, bins)
    u = est.tapers.astype(np.float64).sum(axis=1)  # U_k
    mu = np.einsum("k,...kb->...b", u, tapered) / np.dot(u, u)
    residual = tapered - u[:, None] * mu[..., None, :]
    k = len(u)
    noise = np.einsum("...kb,...kb->...b", residual.real, residual.real) + \
        np.einsum("...kb,...kb->...b", residual.imag, residual.imag)
    with np.errstate(divide="ignore", invalid="ignore"):
        F = (k - 1) * (mu.real**2 + mu.imag**2) * np.dot(u, u) / noise
    p = scipy.stats.f.sf(F, 2, 2 * (k - 1))
    real = est.setup.real_type
    return (est.freqs, est.to_axis(F.astype(real, copy=False)),
            est.to_axis(p.astype(real, copy=False)))


def multitaper_matrix(moved, fs, NW, Kmax, low_bias, nfft, detrend, return_onesided,
                      scaling, workers):
    """The multitaper cross-spectral matrix of `moved` (..., C, time): (f, S) with S
    (..., C, C, bins), S[i, j] = multitaper_csd(x_i, x_j). Each channel is transformed
    once per taper; the pairs are formed from the kept tapered spectra."""
    est = _Estimate(moved, None, fs, NW, Kmax, low_bias, nfft, detrend, scaling,
                    return_onesided, -1, workers)
    channels = moved.shape[-2]
    if est.empty:
        return est.freqs, np.empty(moved.shape[:-2] + (channels, channels, len(est.freqs)),
                                   np.complex128)
    tapered = est.sums(("tapered",), thread_count(workers))["tapered"]  # (..., C, K, bins)
    pairs = np.einsum("k,...ikb,...jkb->...ijb", est.weights, tapered.conj(), tapered)
    return est.freqs, est.finish(pairs, False)


# The shared work ---------------------------------------------------------------------------

def _refuse_adaptive(adaptive):
    if adaptive:
        raise ValueError("adaptive weights are defined for a power spectrum: pass "
                         "adaptive=False for cross spectra and coherence")


def _taper_set(n, nw, kmax, low_bias, workers=1):
    """The tapers (K, n) and their concentrations, kept for the next call of the same
    shape (the last _TAPER_SETS shapes); read-only. `workers` does not change them."""
    key = (n, nw, kmax, low_bias)
    with _TAPER_LOCK:
        if key in _TAPER_CACHE:
            _TAPER_CACHE.move_to_end(key)
            return _TAPER_CACHE[key]
    tapers, ratios = _tapers.dpss(n, nw, kmax, sym=False, workers=workers)
    if low_bias:
        keep = ratios > 0.9
        if not keep.any():
            keep = ratios == ratios.max()
        tapers, ratios = tapers[keep], ratios[keep]
    tapers = np.ascontiguousarray(tapers)
    tapers.flags.writeable = False
    ratios.flags.writeable = False
    with _TAPER_LOCK:
        _TAPER_CACHE[key] = tapers, ratios
        _TAPER_CACHE.move_to_end(key)
        while len(_TAPER_CACHE) > _TAPER_SETS:
            _TAPER_CACHE.popitem(last=False)
    return tapers, ratios


def _rounds(max_iter):
    """max_iter as a count of adaptive rounds: an integer (not a bool), 0 or more, that
    the engine's unsigned 64-bit count holds as it is (-1 would wrap to unlimited)."""
    if isinstance(max_iter, (bool, np.bool_)):
        raise TypeError(f"max_iter={max_iter!r} must be an integer, not a bool")
    try:
        rounds = operator.index(max_iter)
    except TypeError:
        raise TypeError(f"max_iter={max_iter!r} must be an integer") from None
    if not 0 <= rounds < 2**63:
        raise ValueError(f"max_iter={max_iter!r} must be 0 or more (and below 2**63)")
    return rounds


def _taper_arguments(n, NW, Kmax):
    """(NW, Kmax) checked against a record of n samples."""
    # A bool or a string is no bandwidth, though float() would take it for one.
    if np.ndim(NW) != 0 or np.asarray(NW).dtype.kind not in "iuf":
        raise TypeError(f"NW={NW!r} must be a real number, such as 4.0")
    nw = float(NW)
    if not nw > 0:
        raise ValueError(f"NW={NW!r} must be positive")
    if not nw < n / 2:
        raise ValueError(f"NW={NW!r} must be less than half the record's length ({n} "
                         "samples): the tapers' band would cover every frequency")
    kmax = int(2 * nw) if Kmax is None else Kmax
    if not isinstance(kmax, (int, np.integer)) or isinstance(kmax, bool):
        raise TypeError(f"Kmax={Kmax!r} must be an integer")
    if kmax < 1:
        raise ValueError(f"Kmax={Kmax!r} must be at least 1 (NW={NW!r} gives "
                         f"int(2 * NW) = {int(2 * nw)} by default)")
    if kmax > n:
        raise ValueError(f"Kmax={Kmax!r} must not exceed the record's length ({n} samples)")
    return nw, int(kmax)


class _Estimate:
    """One multitaper estimate's arguments, tapers and native sums."""

    def __init__(self, x, y, fs, NW, Kmax, low_bias, nfft, detrend, scaling, onesided,
                 axis, workers=None):
        x = numeric(x, "x")
        if y is not None:
            y = numeric(y, "y")
        axis = checked_axis(axis, x, *([] if y is None else [y]))
        if y is not None:
            if x.ndim == 0 or y.ndim == 0 or x.shape[axis] != y.shape[axis]:
                raise ValueError(f"x and y must have the same length along axis {axis}: "
                                 f"shapes {x.shape} and {y.shape}")
        elif x.ndim == 0:
            raise ValueError("x must have at least one axis")
        n = x.shape[axis]
        out_dtype = output_type(x) if y is None else output_type(x, y)
        complex_input = np.iscomplexobj(x) or (y is not None and np.iscomplexobj(y))
        detrend = checked_estimate_arguments(fs, scaling, detrend)
        if callable(detrend):
            raise ValueError("detrend must be 'constant', 'linear' or False for a "
                             "multitaper estimate")
        if n == 0:
            raise ValueError(f"x has no samples along axis {axis}: a record needs one or more")
        self.axis = axis
        nw, kmax = _taper_arguments(n, NW, Kmax)
        single = is_single(out_dtype)
        # A set the memory cannot hold is refused before it is computed: the set, the
        # low-bias subset kept of it and the engine's single-precision copy.
        _tapers.reserve_taper_set(n, kmax, (8 if low_bias else 0) + (4 if single else 0))
        self.tapers, self.weights = _taper_set(n, nw, kmax, bool(low_bias),
                                               thread_count(workers))
        nfft = checked_nfft(n if nfft is None else nfft, n)
        lam = self.weights
        if scaling == "density":
            # The tapers' energy is 1 (to the few parts in 10⁴ that cutting the last of
            # N + 1 samples costs a periodic taper): the density is the mean over fs.
            scale = 1.0 / float(fs)
        else:
            scale = lam.sum() / np.dot(lam, self.tapers.sum(axis=1) ** 2)
        # The whole record is one segment, its first taper the window of the setup's
        # native pass; the tapers' own scale replaces the window's.
        self.setup = SpectralSetup(fs=fs, win=self.tapers[0], nperseg=n, noverlap=0,
                                   nfft=nfft, detrend=detrend, scaling=scaling,
                                   onesided=onesided and not complex_input,
                                   complex_input=complex_input, single=single, scale=scale)
        self.out_real = np.empty(0, out_dtype).real.dtype
        self.freqs = frequencies(nfft, fs, self.setup.onesided)
        setup = self.setup
        self.x = setup.as_signal(x, axis)
        self.y = None if y is None else setup.as_signal(y, axis)
        if self.y is not None:
            try:
                shape = np.broadcast_shapes(self.x.shape, self.y.shape)
            except ValueError as e:
                raise ValueError(f"x and y cannot be broadcast together outside axis "
                                 f"{axis}: shapes {x.shape} and {y.shape}") from e
            self.x = np.broadcast_to(self.x, shape)
            self.y = np.broadcast_to(self.y, shape)
        self.empty = self.x.size == 0
        self.native_tapers = np.ascontiguousarray(self.tapers, setup.real_type)

    def _raw(self, want, combine, threads, max_iter=0, want_dof=False):
        setup = self.setup
        shape = self.x.shape[:-1]
        channels = int(np.prod(shape, dtype=np.int64))
        bins = setup.bins
        out = {}
        if combine == "tapered":
            out["xy"] = np.empty((channels, len(self.weights), bins), np.complex128)
        else:
            for name in want:
                out[name] = np.empty((channels, bins),
                                     np.complex128 if name == "xy" else np.float64)
            if want_dof:
                out["dof"] = np.empty((channels, bins))
        weights = np.ascontiguousarray(self.weights, np.float64)
        unsettled = _engine.taper_sums(
            x=self.x, y=self.y, tapers=self.native_tapers, weights=weights, xx=out.get("xx"),
            yy=out.get("yy"), xy=out.get("xy"), dof=out.get("dof"), nfft=setup.nfft,
            detrend=DETREND_CODES[setup.detrend], combine=TAPER_COMBINE_CODES[combine],
            one_sided=setup.onesided, max_iter=max_iter, workers=threads)
        return {k: v.reshape(shape + v.shape[1:]) for k, v in out.items()}, unsettled

    def sums(self, want, threads):
        """Σ λ_k-weighted sums ('xx', 'yy', 'xy'), or every tapered spectrum
        ('tapered': (..., K, bins))."""
        if want == ("tapered",):
            return {"tapered": self._raw((), "tapered", threads)[0]["xy"]}
        return self._raw(want, "fixed", threads)[0]

    def adaptive_sums(self, max_iter, threads, want_dof):
        out, unsettled = self._raw(("xx",), "adaptive", threads, max_iter, want_dof)
        if unsettled:
            warn_at_caller(f"the adaptive weights of {unsettled} record(s) were still "
                           f"changing, or NaN, after max_iter={max_iter} rounds",
                           RuntimeWarning)
        return out["xx"], out.get("dof")

    def finish(self, values, adaptive):
        """Scaled, one-sided doubled (or a real input's two-sided spectrum mirrored), in
        the output's precision, frequencies along the caller's axis. Fixed-weight sums
        are divided by Σ λ_k here; adaptive ones are already weighted means."""
        if not adaptive:
            values = values / self.weights.sum()
        p = self.setup.finish(values, 1, axis=self.axis)
        real = self.out_real
        return p.astype(np.result_type(real, np.complex64) if np.iscomplexobj(p) else real,
                        copy=False)

    def to_axis(self, values):
        return np.moveaxis(values, -1, self.axis) if values.ndim > 1 else values

    def interval(self, pxx, dof, level):
        dof = np.asarray(dof, dtype=np.float64)
        if not self.setup.complex_input and not self.setup.onesided:
            dof = self.setup.two_sided(dof)
        dof = dof * self.setup.dof_shares()
        moved = np.moveaxis(pxx, self.axis, -1) if pxx.ndim > 1 else pxx
        lower, upper = _confidence.interval(moved, dof, level)
        return self.to_axis(lower), self.to_axis(upper)

    def empty_result(self, level, complex_values=False):
        """The arrays of no channels: their shapes, frequencies along the axis."""
        bins = len(self.freqs)
        p = self.to_axis(np.empty(self.x.shape[:-1] + (bins,),
                                  np.complex128 if complex_values else np.float64))
        if level is None:
            return self.freqs, p
        return self.freqs, p, (p.copy(), p.copy())
