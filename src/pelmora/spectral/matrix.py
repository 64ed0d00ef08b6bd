"""Every pair of many channels at once: the cross-spectral matrix and the coherences.

SciPy gives the matrix of C channels as C·(C+1)/2 ``csd`` calls, each transforming both
of its signals again. Here each channel is transformed once per segment, the products
conj(X_i)·X_j are summed for the pairs i ≤ j in one pass, and the other triangle is the
first one conjugated.
"""

from __future__ import annotations

import warnings

import numpy as np
import scipy.signal

from pelmora.core.averages import PER_SEGMENT_AVERAGES
from pelmora.core.axes import matrix_axes
from pelmora.core.coherence import coherence_of
from pelmora.core.methods import MULTITAPER, WELCH, dispatch
from pelmora.core.nonfinite import (omits_nonfinite, refuse_nonfinite_under_linear_trend,
                                    settle_omitted)
from pelmora.core.partial import WelchSums
from pelmora.core.segments import require_one_segment
from pelmora.core.setup import SpectralSetup
from pelmora.core.signals import is_single, numeric, output_type
from pelmora.core.windows import WELCH_WINDOW, hands_over_to_scipy
from pelmora.core.workers import thread_count
from pelmora.spectral.multitaper import multitaper_matrix
from pelmora.spectral.welch import coherence
from pelmora.sums import chunked as _chunked

__all__ = ["csd_matrix", "coherence_matrix"]

def csd_matrix(x, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None, nfft=None,
               detrend="constant", return_onesided=True, scaling="density", axis=-1,
               average="mean", *, channel_axis=0, workers=None, method="welch", NW=4.0,
               Kmax=None, low_bias=True, nan_policy="propagate"):
    """Cross spectral densities of every pair of channels: ``(f, S)``.

    One pass over the input: each channel is transformed once per segment and the
    products of one triangle of pairs are summed; SciPy needs a ``csd`` call per pair,
    each transforming both signals again.

    Parameters
    ----------
    x : array_like
        C ≥ 2 channels along ``channel_axis`` and time along ``axis``; its other axes
        lead the result, in their order. A dask array gives a lazy S (see Notes).
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis
        Those of ``scipy.signal.csd``.
    average : {'mean', 'median', 'median-mean'}, default: 'mean'
        ``'median'`` and ``'median-mean'`` (see :func:`pelmora.welch`) keep every
        channel's segment spectra (memory of about twice the input's, in complex128) and
        take the medians pair by pair, real and imaginary parts apart.
    channel_axis : int, default: 0
        The axis of the channels.
    workers : int, optional
        Threads, as in :func:`pelmora.welch`.
    method : {'welch', 'multitaper'}, default: 'welch'
        ``'multitaper'``: each channel's whole record by Thomson's method, ``S[i, j]``
        equal to ``pelmora.multitaper_csd(x[i], x[j], ...)``; then ``window``,
        ``nperseg``, ``noverlap`` and ``average`` do not apply (a ValueError if given).
    NW, Kmax, low_bias
        The tapers of ``method='multitaper'``, as in :func:`pelmora.multitaper_psd`.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        As in :func:`pelmora.csd`, pair by pair: with ``'omit'``, ``S[i, j]`` averages
        the segments where neither channel i nor channel j has a non-finite sample, so
        it equals ``pelmora.csd(x[i], x[j], nan_policy='omit')``; a pair with no such
        segment is NaN. Welch's method, in-memory arrays only.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    S : ndarray
        Shape ``(..., C, C, len(f))``, with ``S[i, j]`` equal to
        ``scipy.signal.csd(x[i], x[j], ...)[1]`` (conj(X_i)·X_j): the matrix is
        Hermitian, its diagonal the channels' densities (real-valued).

    Raises
    ------
    ValueError
        Fewer than two channels, ``channel_axis`` and ``axis`` naming the same axis,
        or an axis out of range; and where ``scipy.signal.csd`` raises it.

    See Also
    --------
    coherence_matrix, csd

    Notes
    -----
    A dask array gives a lazy S, computed chunk by chunk along time as
    :func:`pelmora.welch` computes one (mean averaging only); its channels are put in
    one chunk.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.signal
    >>> import pelmora
    >>> x = np.random.default_rng(0).standard_normal((3, 20_000))  # 3 channels
    >>> f, S = pelmora.csd_matrix(x, fs=100.0, nperseg=128)
    >>> S.shape
    (3, 3, 65)
    >>> bool(np.allclose(S, np.conj(np.swapaxes(S, 0, 1))))  # Hermitian
    True
    >>> _, p12 = scipy.signal.csd(x[1], x[2], fs=100.0, nperseg=128)
    >>> bool(np.allclose(S[1, 2], p12))
    True
    """
    omit = omits_nonfinite(nan_policy)
    if _chunked.is_chunked(x):
        if omit:
            raise ValueError(f"nan_policy={nan_policy!r} needs an in-memory array: pass "
                             "x.compute()")
        dispatch(method, "csd_matrix")  # an unknown method is refused as in memory
        if method != "welch":
            raise ValueError(f"method={method!r} needs every channel's whole record at "
                             "once, which a chunked array is not: pass x.compute(), or "
                             "method='welch'")
        return _chunked.matrix_estimate(csd_matrix, dict(
            x=x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
            detrend=detrend, return_onesided=return_onesided, scaling=scaling, axis=axis,
            average=average, channel_axis=channel_axis, workers=workers))
    freqs, s, _ = _in_memory(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                             scaling, axis, average, channel_axis, workers, method, NW, Kmax,
                             low_bias, nan_policy)
    return freqs, s


def _in_memory(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
               axis, average, channel_axis, workers, method, NW, Kmax, low_bias, nan_policy):
    """csd_matrix of an in-memory x: (f, S, kept), kept the marks (..., C, segments) of
    the segments each channel kept where nan_policy looked for them, else None."""
    omits_nonfinite(nan_policy)
    x = np.asarray(x)
    out_dtype = output_type(x)  # SciPy's, also for object arrays
    x = numeric(x, "x")
    channel_axis, axis = matrix_axes(x, channel_axis, axis)
    by_method = dispatch(method, "csd_matrix")
    return by_method(np.moveaxis(x, (channel_axis, axis), (-2, -1)), out_dtype, fs=fs,
                     window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                     detrend=detrend, return_onesided=return_onesided, scaling=scaling,
                     average=average, workers=workers, NW=NW, Kmax=Kmax, low_bias=low_bias,
                     nan_policy=nan_policy, axis=axis)


@MULTITAPER.does("csd_matrix")
def _multitaper_matrix(moved, out_dtype, *, fs, nfft, detrend, return_onesided, scaling,
                       workers, NW, Kmax, low_bias, **welch_only):
    """Thomson's matrix of `moved` (..., channels, time), each channel's whole record
    one estimate; Welch's own arguments are refused unless left at their defaults."""
    welch_only.pop("axis")
    _refuse_welch_arguments(**welch_only)
    freqs, s = multitaper_matrix(moved, fs, NW, Kmax, low_bias, nfft, detrend,
                                 return_onesided, scaling, workers)
    return freqs, s.astype(out_dtype, copy=False), None


@WELCH.does("csd_matrix")
def _welch_matrix(moved, out_dtype, *, fs, window, nperseg, noverlap, nfft, detrend,
                  return_onesided, scaling, average, workers, nan_policy, axis, **tapers):
    """Welch's matrix of `moved` (..., channels, time): (f, S, kept) as _in_memory."""
    omit = omits_nonfinite(nan_policy)
    if average not in ("mean",) + PER_SEGMENT_AVERAGES:
        raise ValueError(f"average={average!r} must be 'mean', 'median' or 'median-mean'")
    channels, n = moved.shape[-2:]
    other = moved.shape[:-2]
    if n == 0:
        return np.empty(0), np.empty(other + (channels, channels, 0), out_dtype), None
    threads = thread_count(workers)
    setup = SpectralSetup.from_arguments(
        n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        complex_x=np.iscomplexobj(moved), complex_y=False, single=is_single(out_dtype))
    require_one_segment(n, setup.nperseg, axis)
    freqs = setup.frequencies()
    if hands_over_to_scipy(setup.win, nan_policy):  # pair by pair
        return freqs, _scipy_pairs(moved, setup, average).astype(out_dtype, copy=False), None

    segments = setup.segments(n)
    signal = setup.as_signal(moved)
    if average in PER_SEGMENT_AVERAGES and segments > 1:
        spectra = setup.matrix_sums(signal, segments, threads, per_segment=True)
        # A segment with a non-finite sample has a non-finite spectrum at 0 Hz.
        kept = np.isfinite(spectra[..., 0]) if omit else None
        if omit:
            settle_omitted(WelchSums(segments, kept=kept), nan_policy, (signal,), axis)
        s = np.empty(other + (channels, channels, len(freqs)), np.complex128)
        for i in range(channels):
            spectrum = spectra[..., i, :, :]
            power = spectrum.real ** 2 + spectrum.imag ** 2  # the diagonal is real
            s[..., i, i, :] = _finished(setup, power, segments, average, threads, kept, i, i)
            for j in range(i + 1, channels):
                products = np.conj(spectrum) * spectra[..., j, :, :]
                s[..., i, j, :] = _finished(setup, products, segments, average, threads,
                                            kept, i, j)
                s[..., j, i, :] = np.conj(s[..., i, j, :])
        del spectra
    elif omit:
        marks = np.zeros(other + (channels, segments), np.uint8)
        sums = setup.matrix_sums(signal, segments, threads, kept=marks)
        kept = marks.astype(bool)
        settle_omitted(WelchSums(segments, kept=kept), nan_policy, (signal,), axis)
        # Each pair averages the segments both of its channels kept (counted in
        # floating point, exact below 2^53, as a matrix product BLAS does at once).
        counted = marks.astype(np.float64)
        pairs = np.matmul(counted, np.swapaxes(counted, -1, -2))
        s = setup.finish(sums, pairs, "mean", -1, threads)
    else:
        kept = None
        s = setup.finish(setup.matrix_sums(signal, segments, threads), segments, "mean", -1,
                        threads)
    if setup.detrend == "linear" and not omit:
        refuse_nonfinite_under_linear_trend(s, signal)
    return freqs, s.astype(out_dtype, copy=False), kept


def _finished(setup, values, segments, average, threads, kept, i, j):
    """Pair (i, j)'s median-type average from its segment values; with kept marks, over
    the segments both channels kept."""
    if kept is None:
        return setup.finish(values, segments, average, -1, threads)
    both = kept[..., i, :] & kept[..., j, :]
    return setup.finish(values, both.sum(axis=-1), average, -1, threads, both)


def coherence_matrix(x, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None,
                     nfft=None, detrend="constant", axis=-1, *, channel_axis=0,
                     workers=None, method="welch", NW=4.0, Kmax=None, low_bias=True,
                     nan_policy="propagate"):
    """Magnitude-squared coherence of every pair of channels: ``(f, Cxy)``.

    Computed from one :func:`csd_matrix` pass as ``|S_ij|**2 / (S_ii * S_jj)``.

    Parameters
    ----------
    x : array_like
        C ≥ 2 channels along ``channel_axis`` and time along ``axis``.
    fs, window, nperseg, noverlap, nfft, detrend, axis, channel_axis, workers
        As in :func:`csd_matrix`.
    method, NW, Kmax, low_bias
        As in :func:`csd_matrix`: ``method='multitaper'`` gives the coherences of
        Thomson's spectra.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        As in :func:`csd_matrix`: each pair's densities over the segments both of its
        channels kept, so that ``Cxy[i, j]`` equals
        ``pelmora.coherence(x[i], x[j], nan_policy='omit')``.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Cxy : ndarray
        Shape ``(..., C, C, len(f))``; ``Cxy[..., i, j, :]`` is
        ``scipy.signal.coherence(x[i], x[j], ...)[1]``: real, symmetric, 1 on the
        diagonal (to rounding).

    See Also
    --------
    csd_matrix, coherence

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> x = np.random.default_rng(0).standard_normal((3, 50_000))
    >>> x[1] += x[0]  # channel 1 hears channel 0
    >>> f, C = pelmora.coherence_matrix(x, nperseg=128)
    >>> print(np.round(C.mean(axis=-1), 1))
    [[1.  0.5 0. ]
     [0.5 1.  0. ]
     [0.  0.  1. ]]
    """
    if not omits_nonfinite(nan_policy) or _chunked.is_chunked(x):
        freqs, s = csd_matrix(x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
                              nfft=nfft, detrend=detrend, axis=axis,
                              channel_axis=channel_axis, workers=workers, method=method,
                              NW=NW, Kmax=Kmax, low_bias=low_bias, nan_policy=nan_policy)
        kept = None
    else:
        freqs, s, kept = _in_memory(x, fs, window, nperseg, noverlap, nfft, detrend, True,
                                    "density", axis, "mean", channel_axis, workers, method,
                                    NW, Kmax, low_bias, nan_policy)
    power = np.real(np.diagonal(s, axis1=-3, axis2=-2))  # (..., F, C)
    power = np.moveaxis(power, -1, -2)                   # (..., C, F)
    cxy = coherence_of(power[..., :, None, :], power[..., None, :, :], s)
    if kept is not None:
        _mend_unlike_pairs(cxy, x, kept, channel_axis, axis, dict(
            fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
            detrend=detrend, workers=workers, nan_policy=nan_policy))
    return freqs, cxy


def _mend_unlike_pairs(cxy, x, kept, channel_axis, axis, kwargs):
    """Where two channels left out different segments, their coherence needs each one's
    density over the segments both kept, not the diagonal's: such pairs are computed
    by pelmora.coherence (gaps common to all channels, the usual case, need none)."""
    moved = np.moveaxis(np.asarray(x), (channel_axis, axis), (-2, -1))
    channels = moved.shape[-2]
    for i in range(channels):
        for j in range(i + 1, channels):
            unlike = np.any(kept[..., i, :] != kept[..., j, :], axis=-1)
            if not np.any(unlike):
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # warned for the matrix
                _, c = coherence(moved[..., i, :][unlike], moved[..., j, :][unlike], **kwargs)
            cxy[..., i, j, :][unlike] = c
            cxy[..., j, i, :][unlike] = c


def _refuse_welch_arguments(**welch_only):
    """ValueError for Welch's own arguments given with method='multitaper'."""
    defaults = dict(window=WELCH_WINDOW, nperseg=None, noverlap=None, average="mean",
                    nan_policy="propagate")
    given = [name for name, value in welch_only.items()
             if not (value is defaults[name] or
                     isinstance(value, str) and value == defaults[name])]
    if given:
        raise ValueError(f"{', '.join(given)} belong to Welch's method: method='multitaper' "
                         "estimates each channel's whole record (NW, Kmax and low_bias set "
                         "its tapers)")


def _scipy_pairs(moved, setup, average):
    kwargs = dict(fs=setup.fs, window=setup.win, nperseg=setup.nperseg, noverlap=setup.noverlap,
                  nfft=setup.nfft, detrend=False if setup.detrend is None else setup.detrend,
                  return_onesided=setup.onesided, scaling=setup.scaling, average=average)
    channels = moved.shape[-2]
    rows = [[scipy.signal.csd(moved[..., i, :], moved[..., j, :], **kwargs)[1]
             for j in range(channels)] for i in range(channels)]
    return np.stack([np.stack(row, axis=-2) for row in rows], axis=-3)
