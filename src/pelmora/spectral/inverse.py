"""The inverse short-time Fourier transform, as SciPy's ``istft``.

``istft`` takes the arguments of the installed SciPy's function of the same name and
returns the same signal (to rounding). The engine transforms each segment back and adds
it into the output, which it lays out in rows a hop long: a segment spans
ceil(nperseg / hop) rows, and a row is divided by its summed squared windows as soon as
its last segment is in. Those sums are the same for every row away from the ends, so
only the end rows get their own, computed here.
"""

from __future__ import annotations

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.core.axes import transform_axes
from pelmora.core.overlap_add import NOLA_TOLERANCE, warn_unless_nola
from pelmora.core.scaling import inverse_scale
from pelmora.core.segments import checked_nfft, overlap
from pelmora.core.signals import is_single, numeric
from pelmora.core.windows import STFT_WINDOW, positive_nperseg, window_and_nperseg
from pelmora.core.workers import thread_count

__all__ = ["istft", "check_COLA", "check_NOLA"]


def istft(Zxx, fs=1.0, window=STFT_WINDOW, nperseg=None, noverlap=None, nfft=None,
          input_onesided=True, boundary=True, time_axis=-1, freq_axis=-2,
          scaling="spectrum", *, workers=None):
    """Inverse short-time Fourier transform, as ``scipy.signal.istft``.

    Same arguments, defaults, results, warnings and errors as the installed SciPy's
    ``istft``: each segment is inverse-transformed, windowed and added to its place in
    the output, which is then divided by the summed squared windows. Where that sum is
    (nearly) zero the signal cannot be recovered, and SciPy's warning says that the
    nonzero overlap-add (NOLA) condition failed.

    Parameters
    ----------
    Zxx : array_like
        The short-time transform, at least two axes: frequencies along ``freq_axis``,
        segment times along ``time_axis``.
    fs : float, default: 1.0
        Sampling frequency.
    window : str, tuple or array_like, default: SciPy's Hann window
        The window the transform was made with, as ``scipy.signal.get_window`` takes it,
        or its ``nperseg`` values.
    nperseg : int, optional
        Samples per segment; by default the even length that the one-sided (or
        two-sided) frequency count implies.
    noverlap : int, optional
        Samples shared by neighbouring segments (default ``nperseg // 2``).
    nfft : int, optional
        Transform length, at least ``nperseg`` (default: from the frequency count, or
        ``nperseg`` for an odd ``nperseg`` one more than the even length).
    input_onesided : bool, default: True
        Whether Zxx holds a real signal's one-sided spectrum; False inverts two-sided
        spectra into a complex signal.
    boundary : bool, default: True
        Whether the transform extended the signal by ``nperseg // 2`` samples at each
        end (``stft``'s ``boundary`` not None); these are cut off.
    time_axis, freq_axis : int, default: -1, -2
        The axes of Zxx holding segment times and frequencies.
    scaling : {'spectrum', 'psd'}, default: 'spectrum'
        The scaling the transform was made with.
    workers : int, optional
        Threads, as in ``scipy.fft``.

    Returns
    -------
    t : ndarray
        Sample times: ``arange(n) / fs`` for the output's first axis, as SciPy gives them.
    x : ndarray
        The signal, Zxx's other axes in their order and time where ``time_axis`` was;
        real for one-sided input.

    See Also
    --------
    stft

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs = 8000.0
    >>> x = np.random.default_rng(0).standard_normal(16_000)
    >>> f, t, zxx = pelmora.stft(x, fs, nperseg=256)
    >>> t_out, x_out = pelmora.istft(zxx, fs, nperseg=256)
    >>> x_out.shape
    (16000,)
    >>> bool(np.allclose(x_out, x))
    True
    """
    z = numeric(Zxx, "Zxx")
    freq_axis, time_axis = transform_axes(z.ndim, freq_axis, time_axis)
    bins, segments = z.shape[freq_axis], z.shape[time_axis]
    implied = 2 * (bins - 1) if input_onesided else bins
    nperseg = positive_nperseg(implied if nperseg is None else nperseg)
    if nfft is None:
        # A one-sided spectrum of bins frequencies comes from an even 2·(bins−1) or an
        # odd 2·bins−1 transform; the segment length tells which.
        nfft = nperseg if input_onesided and nperseg == implied + 1 else implied
    nfft = checked_nfft(nfft, nperseg)
    noverlap = overlap(noverlap, nperseg)
    hop = nperseg - noverlap
    win, nperseg = window_and_nperseg(window, nperseg, nperseg)
    length = nperseg + (segments - 1) * hop
    if length < 0:
        raise ValueError(f"no segments spaced {hop} samples apart make no signal: Zxx has "
                         f"{segments} segment times along time_axis")

    complex_type = np.result_type(z.dtype, 0j)  # SciPy's Zxx + 0j
    real_type = np.empty(0, complex_type).real.dtype
    # Wider types than float64 (longdouble) are computed in float64, as the forward
    # transforms compute them.
    engine_type = np.dtype(np.complex64 if is_single(complex_type) else np.complex128)
    engine_real = np.empty(0, engine_type).real.dtype
    win = np.asarray(win, real_type)
    gain = inverse_scale(win, fs, scaling)
    weights = np.ascontiguousarray(win * gain / nfft, engine_real)  # FFTW's inverse is ×nfft

    if boundary:
        cut = nperseg // 2
        kept = (cut, length - cut if cut else 0)  # SciPy's [cut:-cut]: none for nperseg 1
    else:
        kept = (0, length)
    parts = -(-nperseg // hop)
    rows = segments + parts - 1
    divisors, head, tail = _window_sums(np.asarray(win * win, engine_real), hop, segments,
                                        rows, kept, boundary)

    # Segments as rows, each spectrum along the last axis (any strides: the engine
    # gathers them).
    z = np.moveaxis(z, (time_axis, freq_axis), (-2, -1)).astype(engine_type, copy=False)
    out_type = real_type if input_onesided else complex_type
    x = np.empty(z.shape[:-2] + (rows, hop), engine_real if input_onesided else engine_type)
    _engine.overlap_add(z=z, weights=weights, divisors=divisors, out=x, nfft=nfft, hop=hop,
                        rotation=0, head=head, tail=tail, workers=thread_count(workers))
    x = x.reshape(x.shape[:-2] + (rows * hop,))[..., kept[0]:max(kept)]
    x = x.astype(out_type, copy=False)

    if x.ndim > 1:
        x = np.moveaxis(x, -1, time_axis - (freq_axis < time_axis))
    t = np.arange(x.shape[0], dtype=np.float64)  # SciPy's, for the first axis
    if float(fs) != 1.0:  # dividing by 1 changes no bit: a pass over t saved
        t /= float(fs)
    return t, x


def check_COLA(window, nperseg, noverlap, tol=1e-10):
    """Whether windows `noverlap` samples apart add up to a constant (COLA), by SciPy's
    own ``scipy.signal.check_COLA``.

    This is SciPy's function, called as it is: same arguments, result and errors. A
    COLA window and overlap make :func:`istft` of an unmodified :func:`stft` return the
    signal; the weaker NOLA condition (:func:`check_NOLA`) is all that istft needs.

    Parameters
    ----------
    window : str, tuple or array_like
        A window as ``scipy.signal.get_window`` takes it, or its ``nperseg`` values.
    nperseg : int
        Samples per segment.
    noverlap : int
        Samples shared by neighbouring segments.
    tol : float, default: 1e-10
        Largest deviation of the summed windows from their median.

    Returns
    -------
    verdict : bool
        True if the summed windows are constant within ``tol``.

    See Also
    --------
    check_NOLA, istft

    Examples
    --------
    >>> import pelmora
    >>> bool(pelmora.check_COLA("hann", 256, 128))
    True
    >>> bool(pelmora.check_COLA("hann", 256, 100))
    False
    """
    return scipy.signal.check_COLA(window, nperseg, noverlap, tol)


def check_NOLA(window, nperseg, noverlap, tol=1e-10):
    """Whether windows `noverlap` samples apart leave no sample unweighted (NOLA), by
    SciPy's own ``scipy.signal.check_NOLA``.

    This is SciPy's function, called as it is: same arguments, result and errors.
    :func:`istft` can recover every sample of a signal whose windows meet this
    condition, and warns where they do not.

    Parameters
    ----------
    window : str, tuple or array_like
        A window as ``scipy.signal.get_window`` takes it, or its ``nperseg`` values.
    nperseg : int
        Samples per segment.
    noverlap : int
        Samples shared by neighbouring segments.
    tol : float, default: 1e-10
        Least summed squared window weight that counts as nonzero.

    Returns
    -------
    verdict : bool
        True if every sample's summed squared weights exceed ``tol``.

    See Also
    --------
    check_COLA, istft

    Examples
    --------
    >>> import pelmora
    >>> bool(pelmora.check_NOLA("hann", 64, 32))
    True
    >>> bool(pelmora.check_NOLA("hann", 64, 0))  # the window is zero at its first sample
    False
    """
    return scipy.signal.check_NOLA(window, nperseg, noverlap, tol)


def _window_sums(squares, hop, segments, rows, kept, boundary):
    """The summed squared windows (`squares`: the window's squares) of each output
    sample, as rows of hop values, after SciPy's NOLA warning for the samples in kept
    (start, stop): (divisors, head, tail), with rows j < head of the output at row j of
    divisors, rows head ≤ j < tail sharing row head, and rows j ≥ tail at row
    head + 1 + j − tail; sums that are ~0 replaced by 1 (those samples are left as they
    are). Time and memory grow with the window's length, not with its square nor with
    the signal's."""
    parts = rows - segments + 1
    by_part = np.zeros((parts, hop), squares.dtype)  # part k: the squares k·hop onwards
    by_part.reshape(-1)[:len(squares)] = squares
    head = min(parts - 1, rows)
    tail = max(head, segments)
    end_rows = _end_row_sums(by_part, segments)
    regions = [(0, head, end_rows(np.arange(0, head))), (head, tail, by_part.sum(axis=0)),
               (tail, rows, end_rows(np.arange(tail, rows)))]
    start, stop = kept
    checked = []
    for first, last, norm in regions:
        a, b = max(start, first * hop), min(stop, last * hop)
        if a >= b:
            continue
        if norm.ndim == 1:  # the shared row
            checked.append(norm if b - a >= hop else norm[np.arange(a, b) % hop])
        else:
            checked.append(norm.reshape(-1)[a - first * hop:b - first * hop])
    warn_unless_nola(np.concatenate(checked) if checked else squares[:0], boundary)
    table = np.concatenate([regions[0][2], regions[1][2][None, :], regions[2][2]])
    return np.where(table > NOLA_TOLERANCE, table, 1.0).astype(squares.dtype), head, tail


def _end_row_sums(by_part, segments):
    """A function of output rows j giving their summed squared windows: row j holds part
    k of segment j − k, so its sum runs over the parts k from max(0, j − segments + 1)
    to min(j, parts − 1), a window of at most `segments` consecutive parts.

    Every such window is the sum of at most two precomputed runs (van Herk's blocks):
    the parts are cut into blocks of L = min(segments, parts), and a window of L or
    fewer parts is the tail of one block (a running sum from the block's end back) plus
    the head of the next (a running sum from its start), or one of the two alone. No
    subtraction: a sum of squares that is zero stays exactly zero, and the shared row's
    running sum from part 0 on is the one that by_part.sum(axis=0) gives."""
    parts, hop = by_part.shape
    if segments == 0:
        return lambda j: np.zeros((len(j), hop), by_part.dtype)
    block = min(segments, parts)
    blocks = -(-parts // block)
    padded = np.zeros((blocks * block, hop), by_part.dtype)  # fewer than 2·parts rows
    padded[:parts] = by_part
    runs = padded.reshape(blocks, block, hop)
    from_start = np.cumsum(runs, axis=1).reshape(-1, hop)
    from_end = np.cumsum(runs[:, ::-1], axis=1)[:, ::-1].reshape(-1, hop)

    def sums(j):
        lo = np.maximum(j - segments + 1, 0)
        hi = np.minimum(j, parts - 1)
        whole_head = (lo % block == 0)[:, None]  # the window starts a block
        one_block = (lo // block == hi // block)[:, None]  # it ends at the last part
        both = from_end[lo] + from_start[hi]
        return np.where(whole_head, from_start[hi], np.where(one_block, from_end[lo], both))
    return sums
