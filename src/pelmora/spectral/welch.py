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

import numpy as np
import scipy.signal

from pelmora.core.averages import HOLDS, PER_SEGMENT_AVERAGES
from pelmora.core.axes import checked_axis
from pelmora.core.coherence import coherence_of
from pelmora.core.nonfinite import all_finite
from pelmora.core.pipeline import WelchPipeline
from pelmora.core.segments import require_one_segment
from pelmora.core.setup import SpectralSetup
from pelmora.core.signals import is_single, numeric, output_type
from pelmora.core.windows import WELCH_WINDOW, hands_over_to_scipy
from pelmora.core.workers import thread_count
from pelmora.spectral import confidence as _confidence
from pelmora.sums import chunked as _chunked

__all__ = ["welch", "csd", "coherence"]


_AVERAGES = ("mean",) + PER_SEGMENT_AVERAGES


def welch(x, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None, nfft=None,
          detrend="constant", return_onesided=True, scaling="density", axis=-1,
          average="mean", *, workers=None, confidence=None, dim=None,
          nan_policy="propagate", return_segments=False):
    """Power spectral density by Welch's method, as ``scipy.signal.welch``.

    Same arguments, defaults, results and errors as the installed SciPy's ``welch``,
    computed in one native pass; the keyword-only arguments after ``average`` go
    beyond it.

    Parameters
    ----------
    x : array_like
        The signal, time along ``axis``; real or complex. float32 and complex64 are
        computed in single precision. A dask array or an xarray DataArray is
        estimated chunk by chunk (see Notes).
    fs : float, default: 1.0
        Sampling frequency.
    window : str, tuple or array_like, default: SciPy's Hann window
        A window as ``scipy.signal.get_window`` takes it, or its values.
    nperseg : int, optional
        Samples per segment; SciPy's default.
    noverlap : int, optional
        Samples shared by neighbouring segments; default ``nperseg // 2``.
    nfft : int, optional
        Transform length, at least ``nperseg``; each segment is zero-padded to it.
    detrend : str, function or False, default: 'constant'
        ``'constant'``, ``'linear'``, ``False``, or a function of a segment.
    return_onesided : bool, default: True
        One-sided spectrum of a real signal; complex input is always two-sided.
    scaling : {'density', 'spectrum'}, default: 'density'
        Density per unit of ``fs``, or power spectrum.
    axis : int, default: -1
        The time axis.
    average : {'mean', 'median', 'median-mean', 'max', 'min'}, default: 'mean'
        SciPy's mean or bias-corrected median of the segment periodograms, or three
        more: ``'median-mean'``, the mean of the bias-corrected medians of the
        even-numbered and of the odd-numbered segments (see Notes); ``'max'`` and
        ``'min'`` hold, per bin, the largest or smallest segment periodogram (a spectrum
        analyser's max and min hold), scaled as the mean is.
    workers : int, optional
        The number of threads, with ``scipy.fft``'s convention: None is 1, a negative
        count counts back from the number of CPUs. The result does not depend on it.
    confidence : float, optional
        A level such as 0.95: the result becomes ``(f, Pxx, (lower, upper))``, a
        chi-squared interval per bin (see Notes). It needs ``average='mean'`` and an
        in-memory array.
    dim : str, optional
        For an xarray DataArray, the name of its time dimension.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        What a non-finite sample (NaN, ±inf) does: ``'propagate'``, SciPy's behaviour
        (the bins it reaches become NaN); ``'omit'``, each segment holding one is left
        out, channel by channel, and the average (any of them) is over the remaining
        segments (a channel left with none gives NaN and a RuntimeWarning);
        ``'raise'``, a ValueError naming the first such sample. The segments are
        checked as they are transformed, at no extra cost. ``confidence`` then counts
        the kept segments only.
    return_segments : bool, default: False
        Also return how many segments each channel's average holds (see Returns).

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxx : ndarray
        Power spectral density (or power spectrum) of x. Lazy (a dask array) for a
        dask array; a DataArray with a ``frequency`` coordinate for a DataArray.
    (lower, upper) : tuple of ndarray
        With ``confidence`` only: the interval's bounds, shaped as Pxx.
    segments : ndarray of int64
        With ``return_segments`` only, last: the segments averaged for each channel,
        shaped as Pxx without its frequency axis (a scalar for one signal; lazy for
        a dask array, a DataArray for a DataArray). All of them unless
        ``nan_policy='omit'`` left some out.

    Raises
    ------
    ValueError
        Where SciPy raises it; for a confidence level outside (0, 1), with another
        average, or of a chunked array.

    See Also
    --------
    csd, coherence, WelchStream
    pelmora.spectral.confidence.interval : The interval from a density and its degrees
        of freedom.

    Notes
    -----
    For white noise of variance s² sampled at fs, ``scaling='density'`` gives s²/(fs/2)
    per one-sided bin, and the density integrates over f to the variance.

    ``average='median-mean'`` is the robust average of gravitational-wave strain
    analysis (Allen et al., Phys. Rev. D 85, 122006, 2012): segments 0, 2, 4, … and
    1, 3, 5, … each give a per-bin median, divided by SciPy's median bias for its own
    number of segments; the estimate is the mean of the two. An odd number of segments
    leaves one more in the even set; a single segment is its own estimate. Like the
    median it resists a few loud segments (glitches), with less variance than one
    median of all segments whose overlap makes neighbours alike.

    A dask array gives a lazy P (f stays a NumPy array); an xarray DataArray, with
    ``dim`` naming its time dimension, gives a DataArray with a ``frequency``
    coordinate (see ``pelmora.sums.chunked``).

    ``confidence``: per bin, a chi-squared interval with the equivalent degrees of
    freedom of the segments' average, which counts what their overlap and window make
    them share (Welch 1967; Percival & Walden 1993, sec. 6.17). Bins 0 and Nyquist of a
    real signal have half as many. Its meaning: over many records of a stationary
    Gaussian process, the interval holds the expected value of the estimate (the true
    density smoothed by the window's spectral window) in about that fraction of cases.
    It holds the true density itself where that varies little across a window's main
    lobe, and not at bin 0 (nor within a main lobe of it) after a constant or linear
    detrend, which removes what those bins measure. With few segments or much overlap
    the chi-squared law is an approximation.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs = 1000.0
    >>> x = np.random.default_rng(0).standard_normal(100_000)  # white, variance 1
    >>> f, pxx = pelmora.welch(x, fs=fs, nperseg=256)
    >>> f.shape, pxx.shape
    ((129,), (129,))
    >>> round(float(np.mean(pxx[1:-1]) * fs / 2), 1)  # the variance over fs/2, per Hz
    1.0

    SciPy's numbers:

    >>> import scipy.signal
    >>> _, want = scipy.signal.welch(x, fs=fs, nperseg=256)
    >>> float(np.max(np.abs(pxx - want)) / want.max()) < 1e-12
    True

    A 95 % interval per bin:

    >>> f, pxx, (lower, upper) = pelmora.welch(x, fs=fs, nperseg=256, confidence=0.95)
    >>> bool(np.all((lower < pxx) & (pxx < upper)))
    True
    """
    if dim is not None or _chunked.is_chunked(x):
        if confidence is not None:
            raise ValueError("confidence= needs an in-memory array; for a chunked one, "
                             "compute Pxx and pass it to pelmora.spectral.confidence.interval")
        arguments = dict(locals())
        del arguments["confidence"]
        return _chunked.estimate(welch, arguments)
    if confidence is None and not return_segments:
        return estimate(x, x, True, fs, window, nperseg, noverlap, nfft, detrend,
                        return_onesided, scaling, axis, average, workers,
                        nan_policy=nan_policy)
    level = None if confidence is None else _confidence.confidence_level(confidence, average)
    freqs, pxx, setup, segments, kept = estimate(
        x, x, True, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        axis, average, workers, details=True, nan_policy=nan_policy)
    result = (freqs, pxx)
    if level is not None:
        result += (_interval(pxx, setup, segments if kept is None else kept, axis, level),)
    return result + (_segment_counts(segments, kept, pxx, axis),) if return_segments else result


def _interval(pxx, setup, averaged, axis, level):
    """The confidence interval of welch's pxx, from the segments its average holds:
    `averaged`, their count or their kept marks (see confidence.equivalent_dof)."""
    if setup is None:
        return pxx.copy(), pxx.copy()
    dof = np.multiply.outer(_confidence.equivalent_dof(setup.win, setup.hop, averaged),
                            setup.dof_shares())
    moved = np.moveaxis(pxx, int(axis), -1) if pxx.ndim > 1 else pxx
    lower, upper = _confidence.interval(moved, dof, level)
    if pxx.ndim > 1:
        lower, upper = np.moveaxis(lower, -1, int(axis)), np.moveaxis(upper, -1, int(axis))
    return lower, upper


def _segment_counts(segments, kept, spectrum, axis):
    """Segments averaged per channel: from the kept marks, or all `segments` of them."""
    if kept is not None:
        return kept.sum(axis=-1, dtype=np.int64)[()]
    outer = np.delete(spectrum.shape, int(axis) % spectrum.ndim)
    return np.full(tuple(int(n) for n in outer), segments, np.int64)[()]


def csd(x, y, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None, nfft=None,
        detrend="constant", return_onesided=True, scaling="density", axis=-1,
        average="mean", *, workers=None, dim=None, nan_policy="propagate",
        return_segments=False):
    """Cross spectral density conj(X)·Y by Welch's method, as ``scipy.signal.csd``.

    Same arguments, defaults, results and errors as the installed SciPy's ``csd``.
    ``x`` and ``y`` broadcast against each other outside ``axis``; the shorter is
    zero-padded along ``axis``.

    Parameters
    ----------
    x, y : array_like
        The two signals, time along ``axis``; real or complex (a complex ``y`` needs
        ``return_onesided=False``).
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis
        As in :func:`welch`.
    average : {'mean', 'median', 'median-mean'}, default: 'mean'
        SciPy's mean, or the median of the real and imaginary parts with SciPy's bias
        correction, or the median-mean of :func:`welch`, part by part.
    workers : int, optional
        Threads, as in :func:`welch`.
    dim : str, optional
        For xarray DataArrays, the name of the time dimension; dask arrays as in
        :func:`welch`.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        As in :func:`welch`; a segment is left out when x or y has a non-finite sample
        in it.
    return_segments : bool, default: False
        Also return the segments averaged for each channel, as :func:`welch` does.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxy : ndarray
        Cross spectral density, the average of conj(X)·Y: its phase is that of y
        relative to x.
    segments : ndarray of int64
        With ``return_segments`` only.

    See Also
    --------
    welch, coherence, csd_matrix, transfer_function

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> x = np.random.default_rng(1).standard_normal(50_000)
    >>> y = np.roll(x, 2)  # y lags x by two samples
    >>> f, pxy = pelmora.csd(x, y, fs=100.0, nperseg=100)
    >>> pxy.dtype
    dtype('complex128')

    The phase at 10 Hz is that of a lag of 0.02 s, -2π · 10 · 0.02:

    >>> float(f[10]), round(float(np.angle(pxy[10])), 2)
    (10.0, -1.26)
    """
    if dim is not None or _chunked.is_chunked(x) or _chunked.is_chunked(y):
        arguments = dict(locals())
        return _chunked.estimate(csd, arguments)
    if not return_segments:
        return estimate(x, y, y is x, fs, window, nperseg, noverlap, nfft, detrend,
                        return_onesided, scaling, axis, average, workers,
                        nan_policy=nan_policy)
    freqs, pxy, _, segments, kept = estimate(
        x, y, y is x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        axis, average, workers, details=True, nan_policy=nan_policy)
    return freqs, pxy, _segment_counts(segments, kept, pxy, axis)


def coherence(x, y, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None, nfft=None,
              detrend="constant", axis=-1, *, workers=None, dim=None, nan_policy="propagate",
              return_segments=False):
    """Magnitude-squared coherence, as ``scipy.signal.coherence``.

    ``|Pxy|**2 / (Pxx * Pyy)`` from the three densities, in SciPy's order of
    operations. Signals of one shape and kind take a single pass that forms all three
    spectra together.

    Parameters
    ----------
    x, y : array_like
        The two signals, time along ``axis``.
    fs, window, nperseg, noverlap, nfft, detrend, axis
        As in :func:`welch`.
    workers : int, optional
        Threads, as in :func:`welch`.
    dim : str, optional
        For xarray DataArrays, the name of the time dimension; dask arrays as in
        :func:`welch`.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        As in :func:`welch`; a segment is left out when x or y has a non-finite sample
        in it.
    return_segments : bool, default: False
        Also return the segments averaged for each channel, as :func:`welch` does.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Cxy : ndarray
        Coherence of x and y, between 0 and 1; NaN where a density is 0.
    segments : ndarray of int64
        With ``return_segments`` only.

    See Also
    --------
    csd, coherence_matrix

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> rng = np.random.default_rng(2)
    >>> x = rng.standard_normal(100_000)
    >>> y = x + rng.standard_normal(100_000)  # half of y's power comes from x
    >>> f, cxy = pelmora.coherence(x, y, nperseg=128)
    >>> round(float(cxy.mean()), 1)
    0.5
    """
    if dim is not None or _chunked.is_chunked(x) or _chunked.is_chunked(y):
        arguments = dict(locals())
        return _chunked.estimate(coherence, arguments)
    kwargs = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=detrend, axis=axis, workers=workers, nan_policy=nan_policy)
    xa, ya = np.asarray(x), np.asarray(y)
    if xa.shape == ya.shape and xa.dtype == ya.dtype and xa.size > 0:
        freqs, pxx, pyy, pxy, _, segments, kept = estimate(
            xa, ya, False, fs, window, nperseg, noverlap, nfft, detrend, True, "density",
            axis, "mean", workers, all_three=True, details=True, nan_policy=nan_policy)
        counts = _segment_counts(segments, kept, pxy, axis)
    else:
        # Different lengths or shapes: each density over its own signal, as SciPy has it.
        freqs, pxx = welch(xa, **kwargs)
        _, pyy = welch(ya, **kwargs)
        _, pxy, counts = csd(xa, ya, return_segments=True, **kwargs)
    cxy = coherence_of(pxx, pyy, pxy)
    return (freqs, cxy, counts) if return_segments else (freqs, cxy)


def estimate(x, y, same_data, fs, window, nperseg, noverlap, nfft, detrend,
             return_onesided, scaling, axis, average, workers, all_three=False,
             details=False, nan_policy="propagate"):
    """(f, spectra...); with details, also the setup, the count of segments and, where
    segments may have been left out, the kept marks (channels..., segments) saying which
    the averages hold, else None (None, 0 and None for empty input)."""
    x = np.asarray(x)
    y = x if same_data else np.asarray(y)
    axis = checked_axis(axis, x, y)
    if not same_data:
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
            result = (empty, empty, empty, empty) if all_three else (empty, empty)
            return result + (None, 0, None) if details else result
        out_dtype = output_type(x, y)  # SciPy's, also for object arrays
        x, y = numeric(x, "x"), numeric(y, "y")
        n = max(x.shape[axis], y.shape[axis])
    else:
        if x.size == 0:
            empty = (np.empty(x.shape), np.empty(x.shape))
            return empty + (None, 0, None) if details else empty
        out_dtype = output_type(x)
        x = y = numeric(x, "x")
        n = x.shape[axis]
    threads = thread_count(workers)
    setup = SpectralSetup.from_arguments(
        n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        complex_x=np.iscomplexobj(x), complex_y=not same_data and np.iscomplexobj(y),
        single=is_single(out_dtype))
    require_one_segment(n, setup.nperseg, axis)
    pipeline = WelchPipeline(setup, average, nan_policy, threads)
    if hands_over_to_scipy(setup.win, nan_policy):
        result = _scipy_fallback(x, y, same_data, setup, axis, average, all_three)
        return result + (setup, setup.segments(n), None) if details else result

    segments = setup.segments(n)
    if segments > 1 and average not in _AVERAGES + (HOLDS if same_data else ()):
        choices = ("'mean', 'median', 'median-mean', 'max' or 'min'" if same_data
                   else "'mean', 'median' or 'median-mean'")
        raise ValueError(f"average={average!r} must be {choices}")
    xm = setup.as_signal(x, axis)
    ym = None
    if not same_data:
        ym = setup.as_signal(y, axis)
        xm = np.broadcast_to(xm, outer + xm.shape[-1:])
        ym = np.broadcast_to(ym, outer + ym.shape[-1:])
    want = ("xx",) if same_data else ("xx", "yy", "xy") if all_three else ("xy",)
    sums = pipeline.sums(xm, ym, want=want, segments=segments)
    pipeline.settle(sums, (xm, ym), axis)
    if not pipeline.omit and pipeline.combine(segments) != average and \
            not all(all_finite(s) for s in (sums.xx, sums.yy, sums.xy) if s is not None):
        # An infinite or NaN sample: which bins come out infinite and which NaN depends on
        # the transform's arithmetic (and a real signal's segments are transformed two at
        # a time), so such input gets SciPy's own answer. Finite input costs one look at
        # the sums. (The holds are pelmora's own and keep their answer.)
        result = _scipy_fallback(x, y, same_data, setup, axis, average, all_three)
        return result + (setup, segments, None) if details else result

    freqs = setup.frequencies()
    spectra = pipeline.spectra(sums, axis, np.empty(0, out_dtype).real.dtype)
    if details:
        return (freqs, *spectra, setup, segments, sums.kept)
    return (freqs, *spectra)


def _scipy_fallback(x, y, same_data, setup, axis, average, all_three):
    n = x.shape[axis] if same_data else max(x.shape[axis], y.shape[axis])
    if average == "median-mean" and setup.segments(n) > 1:
        return _scipy_median_mean(x, y, same_data, setup, axis, all_three, n)
    return _scipy_estimate(x, y, same_data, setup, setup.noverlap, axis, average, all_three)


def _scipy_median_mean(x, y, same_data, setup, axis, all_three, n):
    """The median-mean by SciPy's arithmetic, which has no such average: its medians of
    the even-numbered segments (those of the signal at twice the hop) and of the
    odd-numbered ones (those of the signal from sample hop on, at twice the hop), each
    corrected for its own count's bias, averaged. A NaN in a set's segments makes the
    bins it reaches NaN, as SciPy's median does."""
    if not same_data:
        # SciPy pads the shorter signal with zeros; padded first, both shift alike.
        x, y = (_zero_padded(a, axis, n) for a in (x, y))
    later = np.arange(setup.hop, n)
    noverlap = setup.nperseg - 2 * setup.hop  # negative where the hop passes nperseg / 2
    even = _scipy_estimate(x, y, same_data, setup, noverlap, axis, "median", all_three)
    odd = _scipy_estimate(np.take(x, later, axis=axis),
                          None if same_data else np.take(y, later, axis=axis),
                          same_data, setup, noverlap, axis, "median", all_three)
    return (even[0],) + tuple(0.5 * (a + b) for a, b in zip(even[1:], odd[1:]))


def _zero_padded(a, axis, n):
    width = [(0, 0)] * a.ndim
    width[axis] = (0, n - a.shape[axis])
    return np.pad(a, width) if n > a.shape[axis] else a


def _scipy_estimate(x, y, same_data, setup, noverlap, axis, average, all_three):
    kwargs = dict(fs=setup.fs, window=setup.win, nperseg=setup.nperseg, noverlap=noverlap,
                  nfft=setup.nfft, detrend=False if setup.detrend is None else setup.detrend,
                  return_onesided=setup.onesided, scaling=setup.scaling, axis=axis,
                  average=average)
    if same_data:
        return scipy.signal.csd(x, x, **kwargs)
    freqs, pxy = scipy.signal.csd(x, y, **kwargs)
    if not all_three:
        return freqs, pxy
    _, pxx = scipy.signal.welch(x, **kwargs)
    _, pyy = scipy.signal.welch(y, **kwargs)
    return freqs, pxx, pyy, pxy
