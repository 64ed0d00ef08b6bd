"""Every pair of many channels at once: the cross-spectral matrix and the coherences.

SciPy gives the matrix of C channels as C·(C+1)/2 ``csd`` calls, each transforming both
of its signals again. Here each channel is transformed once per segment, the products
conj(X_i)·X_j are summed for the pairs i ≤ j in one pass, and the other triangle is the
first one conjugated.
"""

from __future__ import annotations

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.sums import chunked as _chunked
from pelmora.spectral.welch import (_DEFAULT_WINDOW, coherence_of,
                                    refuse_nonfinite_under_linear_trend)
from pelmora.spectral.arguments import (_DETREND_CODES, SpectralSetup, _detrended_segments, numeric,
                         thread_count)

__all__ = ["csd_matrix", "coherence_matrix"]

_SUMS, _SPECTRA = 0, 1


def csd_matrix(x, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
               detrend="constant", return_onesided=True, scaling="density", axis=-1,
               average="mean", *, channel_axis=0, workers=None):
    """Cross spectral densities of every pair of channels: ``(f, S)``.

    ``x`` holds C ≥ 2 channels along ``channel_axis`` and time along ``axis``; its other
    axes lead the result, in their order, so S has shape ``(..., C, C, len(f))``, with
    ``S[i, j]`` equal to ``scipy.signal.csd(x[i], x[j], ...)[1]`` (conj(X_i)·X_j): the
    matrix is Hermitian, its diagonal the channels' densities (real-valued). The other
    arguments are those of ``scipy.signal.csd``; ``average='median'`` keeps every
    channel's segment spectra (memory of about twice the input's, in complex128) and
    takes the medians pair by pair. ``workers`` as in :func:`pelmora.welch`.

    A dask array gives a lazy S, computed chunk by chunk along time as
    :func:`pelmora.welch` computes one (mean averaging only); its channels are put in
    one chunk.
    """
    if _chunked.is_chunked(x):
        return _chunked.matrix_estimate(dict(
            x=x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
            detrend=detrend, return_onesided=return_onesided, scaling=scaling, axis=axis,
            average=average, channel_axis=channel_axis, workers=workers))
    x = np.asarray(x)
    numeric(x, "x")
    channel_axis, axis = _matrix_axes(x, channel_axis, axis)
    channels, n = x.shape[channel_axis], x.shape[axis]
    if average not in ("mean", "median"):
        raise ValueError(f"average={average!r} must be 'mean' or 'median'")
    out_dtype = np.result_type(x, np.complex64)
    moved = np.moveaxis(x, (channel_axis, axis), (-2, -1))
    other = moved.shape[:-2]
    if n == 0:
        return np.empty(0), np.empty(other + (channels, channels, 0), out_dtype)
    threads = thread_count(workers)
    setup = SpectralSetup.from_arguments(
        n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        complex_x=np.iscomplexobj(x), complex_y=False, single=out_dtype == np.complex64)
    if n < setup.nperseg:
        raise ValueError(f"the signal's {n} samples along axis {axis} are fewer than "
                         f"nperseg={setup.nperseg}: give a shorter window")
    freqs = setup.frequencies()
    if np.iscomplexobj(setup.win):
        # A complex window is rare enough to leave to SciPy, pair by pair.
        return freqs, _scipy_pairs(moved, setup, average).astype(out_dtype, copy=False)

    segments = setup.segments(n)
    signal = setup.as_signal(moved)
    if average == "median" and segments > 1:
        spectra = _native(setup, signal, _SPECTRA, segments, threads)
        shape = other + (channels, channels, len(freqs))
        s = np.empty(shape, np.complex128)
        for i in range(channels):
            spectrum = spectra[..., i, :, :]
            power = spectrum.real ** 2 + spectrum.imag ** 2  # the diagonal is real
            s[..., i, i, :] = setup.finish(power, segments, "median", -1, threads)
            for j in range(i + 1, channels):
                products = np.conj(spectrum) * spectra[..., j, :, :]
                s[..., i, j, :] = setup.finish(products, segments, "median", -1, threads)
                s[..., j, i, :] = np.conj(s[..., i, j, :])
        del spectra
    else:
        s = setup.finish(matrix_sums(setup, signal, segments, threads), segments, "mean", -1,
                        threads)
    if setup.detrend == "linear":
        refuse_nonfinite_under_linear_trend(s, signal)
    return freqs, s.astype(out_dtype, copy=False)


def coherence_matrix(x, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None,
                     nfft=None, detrend="constant", axis=-1, *, channel_axis=0,
                     workers=None):
    """Magnitude-squared coherence of every pair of channels: ``(f, Cxy)``.

    ``Cxy[..., i, j, :]`` is ``scipy.signal.coherence(x[i], x[j], ...)[1]``, computed
    from one :func:`csd_matrix` pass as |S_ij|²/(S_ii·S_jj); real, symmetric, 1 on the
    diagonal (to rounding). Arguments as :func:`csd_matrix`.
    """
    freqs, s = csd_matrix(x, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
                          nfft=nfft, detrend=detrend, axis=axis, channel_axis=channel_axis,
                          workers=workers)
    power = np.real(np.diagonal(s, axis1=-3, axis2=-2))  # (..., F, C)
    power = np.moveaxis(power, -1, -2)                   # (..., C, F)
    return freqs, coherence_of(power[..., :, None, :], power[..., None, :, :], s)


def _matrix_axes(x, channel_axis, axis):
    """The two axes as non-negative indices, refused in the arguments' names."""
    if x.ndim < 2:
        raise ValueError(f"x of shape {x.shape} has no channel axis: csd_matrix needs at "
                         "least two channels along channel_axis and time along axis")
    picked = []
    for name, value in (("channel_axis", channel_axis), ("axis", axis)):
        index = int(value)
        if not -x.ndim <= index < x.ndim:
            raise ValueError(f"{name}={value} is out of range for x of {x.ndim} axes")
        picked.append(index % x.ndim)
    if picked[0] == picked[1]:
        raise ValueError(f"channel_axis={channel_axis} and axis={axis} name the same axis "
                         "of x: channels and time must lie along different axes")
    if x.shape[picked[0]] < 2:
        raise ValueError(f"channel_axis={channel_axis} of x holds {x.shape[picked[0]]} "
                         "channel(s): a cross-spectral matrix needs at least two")
    return picked[0], picked[1]


def matrix_sums(setup, signal, segments, threads):
    """Σ conj(X_i)·X_j over `segments` segments of signal (..., C, time): (..., C, C, bins)."""
    return _native(setup, signal, _SUMS, segments, threads)


def _native(setup, signal, mode, segments, threads):
    """Raw sums (..., C, C, bins) or segment spectra (..., C, segments, bins)."""
    channels = signal.shape[-2]
    hop, detrend_code = setup.hop, None
    if callable(setup.detrend):
        # Detrended in Python, as in SpectralSetup.sums: the segments then lie back to back.
        signal = _detrended_segments(signal, setup.detrend, setup.nperseg, setup.hop, segments,
                                     setup.work_type)
        hop, detrend_code = setup.nperseg, 0
    else:
        detrend_code = _DETREND_CODES[setup.detrend]
    rows = channels if mode == _SUMS else segments
    out = np.zeros(signal.shape[:-1] + (rows, setup.bins), np.complex128)
    if out.size:
        _engine.matrix_sums(signal, setup._native_window, out, setup.nperseg, hop, setup.nfft,
                              detrend_code, mode, segments, channels, threads)
    return out


def _scipy_pairs(moved, setup, average):
    kwargs = dict(fs=setup.fs, window=setup.win, nperseg=setup.nperseg, noverlap=setup.noverlap,
                  nfft=setup.nfft, detrend=False if setup.detrend is None else setup.detrend,
                  return_onesided=setup.onesided, scaling=setup.scaling, average=average)
    channels = moved.shape[-2]
    rows = [[scipy.signal.csd(moved[..., i, :], moved[..., j, :], **kwargs)[1]
             for j in range(channels)] for i in range(channels)]
    return np.stack([np.stack(row, axis=-2) for row in rows], axis=-3)
