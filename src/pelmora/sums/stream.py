"""Welch's estimate of a signal that arrives in pieces (live audio, a recording still
being written): fed chunk by chunk, readable at any time, equal to one call on
everything fed so far."""

from __future__ import annotations

import math
import threading

import numpy as np

from pelmora.core.nonfinite import omits_nonfinite
from pelmora.core.partial import RunningSums
from pelmora.core.pipeline import WelchPipeline
from pelmora.core.setup import SpectralSetup
from pelmora.core.signals import numeric
from pelmora.core.windows import WELCH_WINDOW, refuse_complex_window

__all__ = ["WelchStream"]


class WelchStream:
    """A running ``welch`` (or, with ``cross=True``, ``welch`` of both signals and their
    ``csd``) with mean averaging.

    ``update(chunk)`` takes a 1-D piece of any length, empty or shorter than a segment
    included; the samples after the last whole segment wait for the next piece.
    ``result()`` returns ``(f, Pxx)`` (cross: ``(f, Pxx, Pyy, Pxy)``) equal to
    ``pelmora.welch`` of all samples fed so far with the same arguments. The stream
    keeps the raw sums of its finished segments and fewer than a segment of samples,
    so its memory does not grow.

    Parameters
    ----------
    fs, window, noverlap, nfft, detrend, scaling
        As in :func:`welch`.
    nperseg : int, default: 256
        Samples per segment.
    dtype : data-type, default: numpy.float64
        float32, float64, complex64 or complex128: the precision of the estimate
        (float32 and complex64 compute in single precision, as ``welch`` does for such
        input; a complex dtype gives two-sided spectra).
    cross : bool, default: False
        Take two signals, ``update(x, y)``, and estimate both densities and their
        cross density.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        What a non-finite sample (NaN, ±inf) does, as in :func:`welch`: ``'omit'``
        leaves out each segment holding one (in x or y) as the pieces arrive, and
        ``result()`` averages the rest; ``'raise'`` refuses the piece that holds one,
        before it changes anything (see ``update``).

    Raises
    ------
    TypeError
        Another dtype.
    ValueError
        Arguments ``welch`` refuses, or a complex window.

    See Also
    --------
    welch, csd

    Notes
    -----
    Streams pickle, so a long one can be saved and resumed; loading a state that does
    not add up (counts, pending samples or sums that no stream with its arguments
    could have: negative power sums, a cross sum larger than the power sums allow,
    sums without segments, NaN or inf where non-finite segments are left out) raises
    ValueError.

    A stream may be fed and read from several threads: each stream has a lock of its
    own, which ``update`` holds while it sums a piece, so pieces fed at the same time
    are each taken whole, one after the other (in an order the threads decide).
    ``result()`` reads the sums of the pieces taken before it.

    With ``nan_policy='omit'`` the stream also keeps one mark per segment (which were
    summed), a byte each; ``result()`` equals ``pelmora.welch(..., nan_policy='omit')``
    of all samples fed so far, with its RuntimeWarning and NaN when no segment is left.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> x = np.random.default_rng(0).standard_normal(10_000)
    >>> stream = pelmora.WelchStream(fs=100.0, nperseg=256)
    >>> for piece in np.array_split(x, 37):  # pieces of about 270 samples
    ...     _ = stream.update(piece)
    >>> stream.n_samples, stream.n_segments
    (10000, 77)
    >>> f, pxx = stream.result()
    >>> _, whole = pelmora.welch(x, fs=100.0, nperseg=256)
    >>> bool(np.allclose(pxx, whole, rtol=1e-12))
    True

    Saved and resumed:

    >>> import pickle
    >>> pickle.loads(pickle.dumps(stream)).n_segments
    77
    """

    def __init__(self, fs=1.0, window=WELCH_WINDOW, nperseg=256, noverlap=None, nfft=None,
                 detrend="constant", scaling="density", dtype=np.float64, *, cross=False,
                 nan_policy="propagate"):
        dtype = np.dtype(dtype)
        # Not pickled: a stream read back makes its own (__setstate__ runs __init__).
        self._lock = threading.Lock()
        # Kept for pickling: a stream read back is rebuilt from these, with the checks of
        # a new one, rather than trusting a stored setup.
        self._arguments = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
                               nfft=nfft, detrend=detrend, scaling=scaling, dtype=dtype,
                               cross=cross)
        if nan_policy != "propagate":
            # Left out otherwise, so that states saved before the policy existed load.
            self._arguments["nan_policy"] = nan_policy
        omit = omits_nonfinite(nan_policy)
        if dtype.kind not in "fc" or dtype.itemsize not in (4, 8, 16):
            raise TypeError(f"dtype={dtype} must be float32, float64, complex64 or "
                            "complex128")
        complex_input = dtype.kind == "c"
        # The length is open: no signal is too short for the segment, only not long
        # enough yet.
        self._setup = SpectralSetup.from_arguments(
            math.inf, fs, window, nperseg, noverlap, nfft, detrend, not complex_input,
            scaling, complex_x=complex_input, complex_y=False,
            single=dtype in (np.float32, np.complex64))
        refuse_complex_window(self._setup.win, "by WelchStream")
        self.dtype = dtype
        self.cross = bool(cross)
        self.nan_policy = nan_policy
        # 'raise' refuses whole pieces up front, so its sums never leave anything out.
        self._running = RunningSums.start(self._setup, cross=self.cross,
                                          omit=omit and nan_policy == "omit")

    @property
    def nperseg(self):
        """Samples per segment."""
        return self._setup.nperseg

    @property
    def noverlap(self):
        """Samples shared by neighbouring segments."""
        return self._setup.noverlap

    @property
    def n_segments(self):
        """Whole segments summed so far (with nan_policy='omit', those kept)."""
        return int(self._running.sums.counts())

    @property
    def n_omitted(self):
        """Whole segments left out so far for a non-finite sample (nan_policy='omit')."""
        sums = self._running.sums  # one state, though another thread may update
        return sums.segments - int(sums.counts())

    @property
    def n_samples(self):
        """Samples fed so far (per signal)."""
        return self._running.samples

    def update(self, x, y=None):
        """Feed the next samples: ``update(chunk)``, or ``update(x, y)`` for a cross
        stream.

        Parameters
        ----------
        x : array_like
            The next 1-D piece of the signal, of any length.
        y : array_like, optional
            For a cross stream, the piece of the second signal, as long as x.

        Returns
        -------
        WelchStream
            The stream itself.

        Raises
        ------
        TypeError
            y given to a stream that is not a cross stream, or missing from one;
            complex samples for a real dtype.
        ValueError
            A piece that is not 1-D, or x and y of different lengths; with
            ``nan_policy='raise'``, a piece holding a non-finite sample, named by its
            index counted from the start of the stream. The piece is then not taken
            (the stream is as before the call), so a cleaned piece may follow.

        Notes
        -----
        Safe to call from several threads at once: the stream's lock makes each call
        take its piece whole before the next call starts.
        """
        if self.cross != (y is not None):
            raise TypeError("a cross stream takes update(x, y)" if self.cross else
                            "update(x, y) needs WelchStream(..., cross=True)")
        xs = self._piece(x, "x")
        ys = None if y is None else self._piece(y, "y")
        if ys is not None and ys.shape != xs.shape:
            raise ValueError(f"x and y pieces must be equally long, not {xs.shape[0]} and "
                             f"{ys.shape[0]} samples")
        with self._lock:
            # Read, extended and replaced under the lock: two calls extending the same
            # sums would each drop the other's piece.
            if self.nan_policy == "raise":
                self._refuse_nonfinite(xs, ys)
            self._running = self._running.extend(self._setup, xs, ys)
        return self

    def result(self):
        """The estimate from the segments summed so far.

        Returns
        -------
        tuple of ndarray
            ``(f, Pxx)``, or ``(f, Pxx, Pyy, Pxy)`` for a cross stream.

        Raises
        ------
        ValueError
            Before the first whole segment.
        """
        running = self._running  # one state, though another thread may update
        sums = running.sums
        if sums.segments == 0:
            raise ValueError(f"no whole segment yet: {running.samples} samples fed, a "
                             f"segment takes nperseg={self.nperseg}")
        # A stream that leaves segments out settles them as 'omit' does: 'raise' has
        # refused each piece with a non-finite sample as it came.
        pipeline = WelchPipeline(self._setup, nan_policy="omit" if running.omits
                                 else "propagate")
        pipeline.settle(sums)
        return (self._setup.frequencies(), *pipeline.spectra(sums))

    def _refuse_nonfinite(self, xs, ys):
        # Checked before the piece is taken: a sample that waits for the next piece to
        # complete its segment would otherwise be found only then, in a piece already
        # accepted. So a sample that no whole segment reads yet is refused too.
        for name, piece in (("x", xs), ("y", ys)):
            if piece is not None and not np.all(np.isfinite(piece)):
                at = int(np.argmin(np.isfinite(piece)))
                raise ValueError(f"{name} holds {piece[at]} at sample {self.n_samples + at} "
                                 "of the stream (nan_policy='raise'); the piece was not "
                                 "taken")

    def _piece(self, chunk, name):
        a = np.asarray(chunk)
        if a.ndim != 1:
            raise ValueError(f"{name} must be a 1-D piece of the signal, not of shape "
                             f"{a.shape}")
        a = numeric(a, name)
        if a.dtype.kind == "c" and self.dtype.kind != "c":
            raise TypeError(f"{name} is complex: make the stream with a complex dtype")
        return self._setup.as_signal(a.astype(self.dtype, copy=False))

    def __getstate__(self):
        return {"arguments": self._arguments, "running": self._running}

    def __setstate__(self, state):
        # A stream saved to disk may come back altered (by hand, by other code or by
        # damage); wrong counts or arrays would give wrong spectra without an error.
        def inconsistent(why):
            return ValueError(f"this WelchStream state is inconsistent: {why}")

        if not (isinstance(state, dict) and set(state) == {"arguments", "running"}
                and isinstance(state["arguments"], dict)):
            raise inconsistent("it is not the arguments and running sums of a stream")
        try:
            WelchStream.__init__(self, **state["arguments"])
        except (TypeError, ValueError) as exc:
            raise inconsistent(f"its arguments make no stream: {exc}") from None
        running = state["running"]
        if not isinstance(running, RunningSums):
            raise inconsistent(f"its running sums are a {type(running).__name__}")
        try:
            running.check(self._setup, cross=self.cross, omit=self.nan_policy == "omit")
        except ValueError as exc:
            raise inconsistent(exc) from None
        self._running = running

    def __repr__(self):
        kind = "cross " if self.cross else ""
        return (f"<WelchStream {kind}nperseg={self.nperseg} noverlap={self.noverlap} "
                f"{self.dtype}: {self.n_samples} samples, {self.n_segments} segments>")
