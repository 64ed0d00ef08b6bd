"""SciPy-compatible spectrograms, short-time transforms and periodograms.

``spectrogram``, ``stft`` and ``periodogram`` take the arguments of the installed SciPy's
functions of the same names and return the same numbers (to rounding). Every segment is
gathered from its axis in place, detrended, windowed and transformed in one native pass
that writes each scaled value straight into the result, already in SciPy's axis order;
``stft``'s boundary extension is built only for the few segments that reach past the
signal's ends. ``workers`` (keyword only) spreads the work over threads as in
``scipy.fft``.
"""

from __future__ import annotations


import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.core.axes import checked_axis
from pelmora.core.caller_warnings import warn_at_caller
from pelmora.core.detrending import detrend_choice, detrended
from pelmora.core.native_codes import DETREND_CODES, FORM_CODES
from pelmora.core.scaling import frequencies, scale_factor
from pelmora.core.segments import checked_nfft, overlap
from pelmora.core.signals import is_single, numeric, output_type, positive_rate, sampling_rate
from pelmora.core.windows import (SPECTROGRAM_WINDOW, STFT_WINDOW, hands_over_to_scipy,
                                  positive_nperseg, window_and_nperseg)
from pelmora.core.workers import thread_count

__all__ = ["spectrogram", "stft", "periodogram"]

_MODES = ("psd", "complex", "magnitude", "angle", "phase")
_BOUNDARIES = ("even", "odd", "constant", "zeros", None)


def spectrogram(x, fs=1.0, window=SPECTROGRAM_WINDOW, nperseg=None, noverlap=None,
                nfft=None, detrend="constant", return_onesided=True, scaling="density",
                axis=-1, mode="psd", *, workers=None):
    """Spectrogram by consecutive Fourier transforms, as ``scipy.signal.spectrogram``.

    Same arguments, defaults, results and errors as the installed SciPy's
    ``spectrogram``, in one native pass that writes each value straight into the
    result.

    Parameters
    ----------
    x : array_like
        The signal, time along ``axis``.
    fs : float, default: 1.0
        Sampling frequency.
    window : str, tuple or array_like, default: SciPy's Tukey window (0.25)
        A window as ``scipy.signal.get_window`` takes it, or its values.
    nperseg, noverlap, nfft : int, optional
        Samples per segment (SciPy's default), shared by neighbouring segments
        (default ``nperseg // 8``), and the transform length.
    detrend, return_onesided, scaling, axis
        As in :func:`welch`.
    mode : {'psd', 'complex', 'magnitude', 'angle', 'phase'}, default: 'psd'
        'psd' is ``abs(X)**2`` scaled as a density or spectrum; 'phase' is the angle
        unwrapped along frequency, as SciPy does.
    workers : int, optional
        Threads, as in ``scipy.fft``.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    t : ndarray
        Segment times.
    Sxx : ndarray
        x's shape with ``axis`` replaced by the frequency axis and a new last axis of
        segment times.

    See Also
    --------
    stft, welch

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.signal
    >>> import pelmora
    >>> fs = 8000.0
    >>> x = np.sin(2 * np.pi * 1000 * np.arange(16_000) / fs)  # 2 s of 1 kHz
    >>> f, t, sxx = pelmora.spectrogram(x, fs, nperseg=256)
    >>> sxx.shape  # frequencies by segments
    (129, 71)
    >>> float(f[np.argmax(sxx[:, 0])])
    1000.0
    >>> bool(np.allclose(sxx, scipy.signal.spectrogram(x, fs, nperseg=256)[2]))
    True
    """
    if mode not in _MODES:
        raise ValueError(f"unknown value for mode {mode!r}, must be one of {list(_MODES)}")
    x = np.asarray(x)
    axis = checked_axis(axis, x)
    n = x.shape[axis]
    _, nperseg = window_and_nperseg(window, nperseg, n, short_time=True)
    if noverlap is None:
        noverlap = nperseg // 8  # less overlap than welch: more independent segments
    form = "power" if mode == "psd" else "angle" if mode in ("angle", "phase") else \
        "complex" if mode == "complex" else "magnitude"
    f, t, s = _short_time(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                          scaling, axis, form, None, False, workers)
    if mode == "phase" and s.size:
        s = np.unwrap(s, axis=axis - 1 if axis < 0 else axis)
    return f, t, s


def stft(x, fs=1.0, window=STFT_WINDOW, nperseg=256, noverlap=None, nfft=None,
         detrend=False, return_onesided=True, boundary="zeros", padded=True, axis=-1,
         scaling="spectrum", *, workers=None):
    """Short-time Fourier transform, as ``scipy.signal.stft``.

    Same arguments, defaults, results and errors as the installed SciPy's ``stft``;
    the boundary extension is built only for the segments at the ends.

    Parameters
    ----------
    x : array_like
        The signal, time along ``axis``.
    fs, window, noverlap, nfft, return_onesided, axis
        As in ``scipy.signal.stft``.
    nperseg : int, default: 256
        Samples per segment.
    detrend : str, function or False, default: False
        As in :func:`welch`.
    boundary : {'zeros', 'even', 'odd', 'constant', None}, default: 'zeros'
        Extends the signal by nperseg//2 samples at both ends.
    padded : bool, default: True
        Appends zeros up to a whole number of segments.
    scaling : {'spectrum', 'psd'}, default: 'spectrum'
        As in SciPy.
    workers : int, optional
        Threads, as in ``scipy.fft``.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    t : ndarray
        Segment times.
    Zxx : ndarray
        The transform, frequencies along ``axis`` and segment times last.

    See Also
    --------
    spectrogram

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.signal
    >>> import pelmora
    >>> fs = 8000.0
    >>> x = np.sin(2 * np.pi * 1000 * np.arange(16_000) / fs)
    >>> f, t, zxx = pelmora.stft(x, fs, nperseg=256)
    >>> zxx.shape, zxx.dtype
    ((129, 126), dtype('complex128'))
    >>> bool(np.allclose(zxx, scipy.signal.stft(x, fs, nperseg=256)[2]))
    True
    """
    if scaling == "psd":
        scaling = "density"
    elif scaling != "spectrum":
        raise ValueError(f"scaling={scaling!r} must be 'spectrum' or 'psd'")
    return _short_time(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                       scaling, axis, "complex", boundary, padded, workers)


def periodogram(x, fs=1.0, window="boxcar", nfft=None, detrend="constant",
                return_onesided=True, scaling="density", axis=-1, *, workers=None):
    """Power spectral density from one transform of the whole signal, as
    ``scipy.signal.periodogram``.

    Same arguments, defaults, results and errors as the installed SciPy's
    ``periodogram``. Any length is transformed directly (no power-of-two rounding), so
    the result is SciPy's.

    Parameters
    ----------
    x : array_like
        The signal, time along ``axis``.
    fs : float, default: 1.0
        Sampling frequency.
    window : str, tuple or array_like, default: 'boxcar'
        A window as ``scipy.signal.get_window`` takes it, or its values.
    nfft : int, optional
        Shorter than the signal keeps its first nfft samples; longer zero-pads.
    detrend, return_onesided, scaling, axis
        As in :func:`welch`.
    workers : int, optional
        Threads, as in ``scipy.fft`` (one thread per channel at most).

    Returns
    -------
    f : ndarray
        Sample frequencies.
    Pxx : ndarray
        Power spectral density (or power spectrum) of x.

    See Also
    --------
    welch

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs = 8000.0
    >>> x = np.sin(2 * np.pi * 1000 * np.arange(20_000) / fs)
    >>> f, pxx = pelmora.periodogram(x, fs)
    >>> pxx.shape, float(f[np.argmax(pxx)])
    ((10001,), 1000.0)
    >>> round(float(pxx.sum() * (f[1] - f[0])), 3)  # a unit sine's variance
    0.5
    """
    x = np.asarray(x)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape)
    axis = checked_axis(axis, x)
    n = x.shape[axis]
    window = "boxcar" if window is None else window
    if nfft is None or nfft >= n:
        nperseg = n
    else:
        # A shorter nfft keeps the first nfft samples (none, for nfft 0: empty results).
        nperseg, nfft = nfft, None
        first = [slice(None)] * x.ndim
        first[axis] = slice(None, nperseg)
        x = x[tuple(first)]
        if x.size == 0:
            return np.empty(x.shape), np.empty(x.shape)
        nperseg = positive_nperseg(nperseg)
    if hasattr(window, "size") and window.size != nperseg:
        raise ValueError(f"the window has {window.size} values but the periodogram takes "
                         f"{nperseg} samples along axis {axis}: give a window of that "
                         "length")
    positive_rate(fs)
    f, _, p = _short_time(x, fs, window, nperseg, 0, nfft, detrend, return_onesided,
                          scaling, axis, "power", None, False, workers, warn_complex=False)
    return f, p[..., 0]


def _short_time(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                axis, form, boundary, padded, workers, warn_complex=True):
    """SciPy's _spectral_helper for one signal: (f, t, values) with the frequency axis at
    `axis` and segments last. As there, a 1-d signal is read along its only axis
    whatever `axis` says; `axis` then only places the frequency axis of the result."""
    if boundary not in _BOUNDARIES:
        raise ValueError(f"unknown boundary option {boundary!r}, must be one of "
                         f"{list(_BOUNDARIES)}")
    x = np.asarray(x)
    # A 1-d signal takes any axis that can place the frequency axis (SciPy's rule).
    axis = checked_axis(axis, *([x] if x.ndim > 1 else []))
    sampling_rate(fs)
    out_dtype = output_type(x)  # SciPy's, also for object arrays
    x = numeric(x, "x")
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), np.empty(x.shape)
    xm = np.moveaxis(x, axis, -1) if x.ndim > 1 else x
    n = xm.shape[-1]
    win, nperseg = window_and_nperseg(window, nperseg, n, short_time=True)
    nfft = checked_nfft(nfft, nperseg)
    noverlap = overlap(noverlap, nperseg)
    hop = nperseg - noverlap
    pad = nperseg // 2 if boundary is not None else 0
    if boundary in ("even", "odd") and pad > n - 1:
        raise ValueError(f"boundary={boundary!r} mirrors nperseg//2 = {pad} samples at each "
                         f"end, more than the signal's {n} samples allow: use a shorter "
                         "nperseg, or boundary='zeros' or None")
    length = n + 2 * pad
    if padded:
        length += (-(length - nperseg) % hop) % nperseg
    detrend = detrend_choice(detrend, lenient=True)
    if hands_over_to_scipy(win):
        return _scipy_fallback(x, fs, win, nperseg, noverlap, nfft, detrend,
                               return_onesided, scaling, axis, form, boundary, padded)
    scale = scale_factor(win, nperseg, fs, scaling)
    complex_input = np.iscomplexobj(xm)
    if return_onesided and complex_input:
        if warn_complex:
            warn_at_caller("Input data is complex, switching to return_onesided=False")
        return_onesided = False
    freqs = frequencies(nfft, fs, return_onesided)
    time = np.arange(nperseg / 2, length - nperseg / 2 + 1, hop) / float(fs)
    if boundary is not None:
        time -= (nperseg / 2) / fs
    segments = len(time)

    single = is_single(out_dtype)
    real_type = np.dtype(np.float32 if single else np.float64)
    complex_type = np.dtype(np.complex64 if single else np.complex128)
    work_type = complex_type if complex_input else real_type
    if xm.dtype != work_type or not xm.flags.aligned:
        xm = xm.astype(work_type)
    if detrend == "linear" and not np.all(np.isfinite(xm)):
        raise ValueError("detrend='linear' cannot fit a line through infinite or NaN "
                         "samples: remove them, or use detrend='constant' or False")

    bins = len(freqs)
    out_type = complex_type if form == "complex" else real_type
    # SciPy's layout: the channel axes, the frequency axis moved to `axis`, time last.
    axis_out = axis - 1 if axis < 0 else axis
    lead = xm.shape[:-1]
    order = np.moveaxis(np.empty(lead + (segments, bins), dtype=np.uint8), -1, axis_out)
    result = np.empty(order.shape, out_type)
    view = np.moveaxis(result, axis_out, -1)  # lead + (segments, bins)
    view = np.swapaxes(view, -1, -2)  # lead + (bins, segments)

    weight = float(scale) if form == "power" else float(np.sqrt(scale))
    run = ShortTimeRunner(None if win is None else win.astype(real_type, copy=False), weight,
                          nperseg, hop, nfft, form,
                          fold=form == "power" and return_onesided,
                          two_sided=not return_onesided and not complex_input,
                          threads=thread_count(workers))
    if callable(detrend):
        run(_detrended_stack(xm, detrend, axis, pad, boundary, length, nperseg, hop,
                             segments), view, 0, segments, hop=nperseg)
    else:
        run.code = DETREND_CODES[detrend]
        run_extended(run, xm, view, pad, boundary, n, length, nperseg, hop, segments)
    scipy_type = np.dtype(out_dtype) if form == "complex" else np.empty(0, out_dtype).real.dtype
    return freqs, time, result.astype(scipy_type, copy=False)


class ShortTimeRunner:
    """One configuration of the native pass, run on pieces of a signal."""

    def __init__(self, win, weight, nperseg, hop, nfft, form, fold, two_sided, threads):
        self.win = None if win is None else np.ascontiguousarray(win)
        self.weight, self.fold = weight, fold
        self.nperseg, self.hop, self.nfft = nperseg, hop, nfft
        self.form = FORM_CODES[form]
        self.two_sided = two_sided
        self.threads = threads
        self.code = 0

    def __call__(self, signal, view, first, count, hop=None):
        """Segments first … first+count−1 of the output from `signal`, whose segment 0 is
        the output's segment `first`."""
        if count <= 0:
            return
        _engine.segment_spectra(x=signal, window=self.win, out=view[..., first:first + count],
                                weight=self.weight, fold_one_sided=self.fold,
                                nperseg=self.nperseg, hop=hop or self.hop, nfft=self.nfft,
                                detrend=self.code, form=self.form, two_sided=self.two_sided,
                                segments=count, workers=self.threads)


def run_extended(run, xm, view, pad, boundary, n, length, nperseg, hop, segments,
                  extend=None):
    """All segments of the signal extended by `pad` samples at each end and zero-padded
    to `length`: those wholly inside the signal are read in place, the few that reach
    into an extension from small arrays built for them. extend(a, b), if given, builds
    samples a … b−1 of the extended signal in place of _extended (another extension
    rule, or a right end that differs from the left)."""
    if extend is None:
        if pad == 0:
            run(xm, view, 0, segments)  # the engine reads zeros past the end
            return

        def extend(a, b):
            return _extended(xm, pad, boundary, a, b)
    inner_first = -(-pad // hop)
    inner_last = min((pad + n - nperseg) // hop, segments - 1) if pad + n >= nperseg else -1
    if inner_first > inner_last:
        run(extend(0, length), view, 0, segments)
        return
    if inner_first > 0:
        run(extend(0, (inner_first - 1) * hop + nperseg), view, 0, inner_first)
    start = inner_first * hop - pad
    run(xm[..., start:], view, inner_first, inner_last + 1 - inner_first)
    if inner_last + 1 < segments:
        tail_start = (inner_last + 1) * hop
        run(extend(tail_start, length), view, inner_last + 1, segments - inner_last - 1)


def _extended(xm, pad, boundary, a, b):
    """Samples a … b−1 of xm (time last) extended at both ends as SciPy's even_ext,
    odd_ext, const_ext or zero_ext do, then zero-padded: a new, small array."""
    n = xm.shape[-1]
    at = np.arange(a, b) - pad  # positions in xm
    inside = (at >= 0) & (at < n)
    left = at < 0
    right = (at >= n) & (at < n + pad)
    out = np.zeros(xm.shape[:-1] + (b - a,), xm.dtype)
    out[..., inside] = xm[..., at[inside]]
    if boundary in ("even", "odd"):
        mirrored_left = xm[..., -at[left]]
        mirrored_right = xm[..., 2 * n - 2 - at[right]]
        if boundary == "odd":
            mirrored_left = 2 * xm[..., :1] - mirrored_left
            mirrored_right = 2 * xm[..., n - 1:n] - mirrored_right
        out[..., left] = mirrored_left
        out[..., right] = mirrored_right
    elif boundary == "constant":
        out[..., left] = xm[..., :1]
        out[..., right] = xm[..., n - 1:n]
    return out


def _detrended_stack(xm, detrend, axis, pad, boundary, length, nperseg, hop, segments):
    """The segments after a detrend function, back to back along the last axis. SciPy
    hands the function every segment at once, shaped (..., segments, nperseg), with the
    time axis where the caller's `axis` put it."""
    full = _extended(xm, pad, boundary, 0, length) if length != xm.shape[-1] or pad else xm
    stack = np.lib.stride_tricks.sliding_window_view(full, nperseg, axis=-1)[..., ::hop, :]
    if axis != -1:
        stack = np.moveaxis(detrended(detrend, np.moveaxis(stack, -1, axis), xm.dtype,
                                      refuse_complex=False), axis, -1)
    else:
        stack = detrended(detrend, stack, xm.dtype, refuse_complex=False)
    stack = stack[..., :segments, :]
    return np.ascontiguousarray(stack, dtype=xm.dtype).reshape(
        xm.shape[:-1] + (segments * nperseg,))


def _scipy_fallback(x, fs, win, nperseg, noverlap, nfft, detrend, return_onesided,
                    scaling, axis, form, boundary, padded):
    detrend = False if detrend is None else detrend
    if boundary is None and not padded:
        return scipy.signal.spectrogram(x, fs, win, nperseg, noverlap, nfft, detrend,
                                        return_onesided, scaling, axis,
                                        mode="psd" if form == "power" else form)
    return scipy.signal.stft(x, fs, win, nperseg, noverlap, nfft, detrend, return_onesided,
                             boundary, padded, axis,
                             scaling="psd" if scaling == "density" else scaling)
