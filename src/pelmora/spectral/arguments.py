"""The one place where the SciPy-compatible functions read their arguments.

Every function (welch, csd, coherence, the matrices, transfer functions, periodogram,
spectrogram, stft, streams, dask arrays, the command line) decides here, with SciPy's
defaults, warnings and exceptions: the input's type and precision, the window and
``nperseg``, ``noverlap`` and ``nfft``, the detrend, the scale factor, the segment count,
the frequencies and the thread count.

``SpectralSetup.from_arguments`` checks one configuration for signals of a given length.
``setup.sums`` runs the native pass over signals whose time axis is last and returns the
raw segment sums (:class:`pelmora.sums.partial.WelchSums`); ``setup.finish`` turns such
sums into SciPy's densities (averaged, scaled, one-sided doubled or two-sided
mirrored). Everything that sums segments takes these two steps, so it all gives the
same numbers.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import operator
import os
import sys
import warnings

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.sums.partial import WelchSums

# SciPy's default windows; it renames them from 1.17 on ("hann_periodic"), with the same
# weights.
WELCH_WINDOW = inspect.signature(scipy.signal.welch).parameters["window"].default
SPECTROGRAM_WINDOW = inspect.signature(scipy.signal.spectrogram).parameters["window"].default
STFT_WINDOW = inspect.signature(scipy.signal.stft).parameters["window"].default

DETREND_CODES = {None: 0, "constant": 1, "linear": 2}
_COMBINE_CODES = {"sum": 0, "per_segment": 1, "max": 2, "min": 3}
SCALINGS = ("density", "spectrum")
# Averages that need every segment's spectrum, not only their sum.
PER_SEGMENT_AVERAGES = ("median", "median-mean")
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


def require_one_segment(n, nperseg, axis):
    """ValueError unless n samples hold a segment of nperseg."""
    if n < nperseg:
        raise ValueError(f"the signal's {n} samples along axis {axis} are fewer than "
                         f"nperseg={nperseg}: give a shorter window")


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def warn_at_caller(message, category=UserWarning):
    """A warning (UserWarning unless told) attributed to the line that called into
    pelmora, however deep in the package it is found."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)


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


# Signals --------------------------------------------------------------------------------

def numeric(a, name):
    """a as an array of numbers, as SciPy's estimates need: an object array of numbers
    becomes one of floats (or complex values); anything else (None, strings, even
    numeric ones) is a TypeError, as SciPy's arithmetic on them gives."""
    a = np.asarray(a)
    if a.dtype.kind == "O":
        for value in a.flat:
            if not isinstance(value, numbers.Number):
                raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                                f"not {type(value).__name__} values such as {value!r}")
        for kind in (np.float64, np.complex128):
            try:
                return a.astype(kind)
            except (TypeError, ValueError):
                continue
    require_numeric_type(a.dtype, name)
    return a


def require_numeric_type(dtype, name):
    """TypeError unless `dtype` holds numbers (for arrays that are not to be read, such
    as dask arrays)."""
    if dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                        f"not {dtype}")


def output_type(*arrays):
    """SciPy's complex result type for these inputs (complex64 for float32 and smaller,
    clongdouble for longdouble, object for object arrays)."""
    return np.result_type(*arrays, np.complex64)


def is_single(out_type):
    """Whether the engine computes in float32: only for float32 results. Wider types
    (longdouble) are computed in float64 and returned in their own type, as SciPy's
    are."""
    return np.dtype(out_type) == np.complex64


# Windows and segments -------------------------------------------------------------------

# scipy.signal.get_window's names of the window of ones.
_BOXCAR = frozenset({"boxcar", "box", "ones", "rect", "rectangular"})


def positive_nperseg(nperseg):
    """nperseg as an int, refused in SciPy's words unless it is at least 1."""
    nperseg = int(nperseg)
    if nperseg < 1:
        raise ValueError(f"Parameter nperseg={nperseg} is not a positive integer!")
    return nperseg


def window_and_nperseg(window, nperseg, n, *, short_time=False):
    """SciPy's window array and nperseg for signals of n samples. A named window is made
    nperseg long (256 by default, at most n, with SciPy's warning); an array sets
    nperseg. short_time: the rules of SciPy's spectrogram, stft and periodogram (their
    warning's words, and a window longer than the signal refused at once), and the
    boxcar comes back as None, so that the engine leaves the samples as they are (a
    periodogram's window would otherwise be an array of ones as long as the signal)."""
    if nperseg is not None:
        nperseg = positive_nperseg(nperseg)
    if isinstance(window, (str, tuple)):
        nperseg = 256 if nperseg is None else nperseg
        if n < nperseg:
            if short_time:
                warn_at_caller(f"nperseg = {nperseg:d} is greater than input length  = "
                               f"{n:d}, using nperseg = {n:d}")
            else:
                warn_at_caller(f"nperseg={nperseg} is greater than signal length "
                               f"max(len(x), len(y)) = {n}, using nperseg = {n}")
            nperseg = n
        if short_time and is_boxcar(window):
            return None, nperseg
        return named_window(window, nperseg), nperseg
    win = np.asarray(window)
    if win.ndim != 1:
        raise ValueError(f"the window must be one-dimensional, not of shape {win.shape}")
    if short_time and n < win.shape[0]:
        raise ValueError(f"the window's {win.shape[0]} values are more than the signal's "
                         f"{n} samples: give a shorter window")
    if nperseg is None:
        nperseg = win.shape[0]
    if nperseg != win.shape[0]:
        raise ValueError(f"nperseg={nperseg} does not equal the window's length "
                         f"{win.shape[0]}: give a window of nperseg samples, or leave "
                         "nperseg out")
    if not np.all(np.isfinite(win)):
        raise ValueError("the window has entries that are not finite")
    return win, nperseg


def is_boxcar(window):
    """Whether `window` names the window of ones (which then need not be applied)."""
    name = window[0] if isinstance(window, tuple) and len(window) == 1 else window
    return isinstance(name, str) and name in _BOXCAR


def transform_length(nfft, nperseg):
    """nfft (nperseg by default), at least nperseg and no longer than FFTW plans."""
    nfft = nperseg if nfft is None else int(nfft)
    if nfft < nperseg:
        raise ValueError(f"nfft={nfft} must be greater than or equal to nperseg={nperseg}")
    if nfft > _LONGEST_TRANSFORM:
        raise ValueError(f"nfft={nfft} is longer than the longest transform FFTW plans "
                         f"({_LONGEST_TRANSFORM} points)")
    return nfft


def overlap(noverlap, nperseg, default=None):
    """noverlap (nperseg // 2, or `default`, if None), less than nperseg."""
    if noverlap is None:
        noverlap = nperseg // 2 if default is None else default
    noverlap = int(noverlap)
    if noverlap >= nperseg:
        raise ValueError(f"noverlap={noverlap} must be less than nperseg={nperseg}")
    return noverlap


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


# Detrending -----------------------------------------------------------------------------

def detrend_choice(detrend, *, lenient=False):
    """None, 'constant', 'linear' or a function. False (and None) is no detrend;
    lenient: as SciPy's spectrogram, stft and periodogram, anything false is none."""
    if callable(detrend):
        return detrend
    if detrend is None or detrend is False or (lenient and not isinstance(detrend, str)
                                               and not detrend):
        return None
    if isinstance(detrend, str):
        if detrend in ("constant", "linear"):
            return detrend
        if lenient and detrend == "":
            return None
        raise ValueError(f"detrend={detrend!r}: the trend type must be 'linear' or "
                         "'constant' (or False, or a function)")
    raise ValueError(f"detrend={detrend!r} is not a str, function or False")


def detrended(detrend, segments, work_type, *, refuse_complex=True):
    """What a detrend function makes of `segments`, handed a copy of them (so that a
    function that works in place leaves the caller's signal alone), as an array of
    work_type. A function that returns nothing, or (refuse_complex) complex values for
    real segments, is refused as SciPy refuses it."""
    out = detrend(np.array(segments))
    if out is None:
        raise TypeError("the detrend function returned None: it must return the "
                        "detrended segment")
    out = np.asarray(out)
    if refuse_complex and np.iscomplexobj(out) and np.dtype(work_type).kind != "c":
        raise TypeError("the detrend function returned complex values for a real signal: "
                        "x must be a real sequence")
    return out


# Values a finiteness check looks at a time: a millisecond's work or so.
_FINITE_BLOCK = 2**20


def all_finite(a):
    """Whether every value of `a` is finite, looked at a block at a time: per-segment
    spectra of a long signal are hundreds of millions of values, and Ctrl-C is noticed
    between blocks (within one NumPy call it would wait for the end), nor is a mask as
    large as `a` made."""
    a = np.asarray(a)
    if not a.flags.c_contiguous:  # a view (a broadcast signal, say) is looked at whole
        return bool(np.isfinite(a).all())
    flat = a.reshape(-1)
    return all(np.isfinite(flat[i:i + _FINITE_BLOCK]).all()
               for i in range(0, flat.size, _FINITE_BLOCK))


def refuse_nonfinite_under_linear_trend(sums, *signals):
    """No line fits through an infinite or NaN sample; SciPy refuses such input. Looked
    for only when the sums (WelchSums, or an array of results) show it, so finite input
    costs no extra pass."""
    first = sums if isinstance(sums, np.ndarray) else \
        sums.xx if sums.xx is not None else sums.xy
    if all_finite(first):
        return
    if not all(all_finite(a) for a in signals if a is not None):
        raise ValueError("detrend='linear' cannot fit a line through infinite or NaN "
                         "samples: remove them, or use detrend='constant' or False")


# Scaling --------------------------------------------------------------------------------

NAN_POLICIES = ("propagate", "omit", "raise")


def omits_nonfinite(nan_policy):
    """Whether segments with a non-finite sample are to be found, and left out of the
    sums ('omit' and 'raise'; 'raise' then refuses them, see settle_omitted)."""
    if not isinstance(nan_policy, str) or nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy={nan_policy!r} must be 'propagate', 'omit' or 'raise'")
    return nan_policy != "propagate"


def settle_omitted(sums, nan_policy, signals, axis=-1):
    """After sums that left non-finite segments out: for 'raise', the ValueError naming
    the first non-finite sample of `signals` (x, then y; time last); for 'omit', a
    RuntimeWarning when channels are left with no segment."""
    counts = np.asarray(sums.counts())
    if nan_policy == "raise" and np.any(counts < sums.segments):
        raise ValueError(_first_nonfinite(signals, axis))
    empty = int(np.count_nonzero(counts == 0))
    if empty and sums.segments:
        warn_at_caller(f"{empty} channel(s) have no segment free of NaN and inf: their "
                       "spectra are NaN", RuntimeWarning)


def _first_nonfinite(signals, axis):
    for name, signal in zip("xy", signals):
        if signal is None:
            continue
        bad = ~np.isfinite(signal)
        if not bad.any():
            continue
        channel = np.unravel_index(int(np.argmax(bad.any(axis=-1))), signal.shape[:-1])
        index = int(np.argmax(bad[channel]))
        return nonfinite_message(name, signal[channel][index], index, axis,
                                 tuple(int(c) for c in channel))
    return OVERFLOW_MESSAGE


OVERFLOW_MESSAGE = "a segment's spectrum overflowed to infinity (nan_policy='raise')"


def nonfinite_message(name, value, index, axis, channel):
    """nan_policy='raise''s words for sample `index` (along `axis`) of signal `name`, in
    `channel` (a tuple, empty for a single signal)."""
    where = f" of channel {channel}" if channel else ""
    return f"{name} holds {value} at index {index} along axis {axis}{where} (nan_policy='raise')"


def scale_factor(win, nperseg, fs, scaling):
    """1/(fs·Σw²) for a density, 1/(Σw)² for a spectrum; win None is the boxcar, whose
    sums are nperseg as SciPy's sums of ones give them."""
    if scaling == "density":
        return 1.0 / (fs * (nperseg if win is None else np.dot(win, win)))
    if scaling == "spectrum":
        return 1.0 / (nperseg if win is None else np.sum(win)) ** 2
    raise ValueError(f"scaling={scaling!r} must be 'density' or 'spectrum'")


def inverse_scale(win, fs, scaling):
    """What an inverse short-time transform multiplies each segment by to undo stft's
    sqrt(scale_factor): the window's sum for 'spectrum', sqrt(fs·Σw²) for 'psd'. The
    sum keeps its sign, as SciPy's istft keeps it."""
    if scaling == "spectrum":
        return np.sum(win)
    if scaling == "psd":
        return np.sqrt(fs * np.dot(win, win))
    raise ValueError(f"scaling={scaling!r} must be 'spectrum' or 'psd'")


# Below this, a sample's summed squared windows are taken as zero: the sample cannot be
# recovered from the segments that cover it (SciPy's threshold).
NOLA_TOLERANCE = 1e-10


def warn_unless_nola(norm, boundary):
    """SciPy's warning when some sample of an overlap-add is covered by no window weight
    above NOLA_TOLERANCE (`norm`: the summed squared windows of each output sample);
    without a boundary extension the ends are the likely cause, and the warning says
    so."""
    if not np.all(norm > NOLA_TOLERANCE):
        warn_at_caller("NOLA condition failed, STFT may not be invertible."
                       + ("" if boundary else " Possibly due to missing boundary"))


def transform_axes(ndim, freq_axis, time_axis):
    """A short-time transform's frequency and time axes as non-negative indices, for an
    array of ndim axes: ValueError for fewer than two axes or one axis named twice,
    IndexError (as SciPy's) for an axis out of range."""
    if ndim < 2:
        raise ValueError(f"a short-time transform needs at least two axes (frequencies "
                         f"and segment times), not {ndim}")
    picked = []
    for name, value in (("freq_axis", freq_axis), ("time_axis", time_axis)):
        index = int(value)
        if not -ndim <= index < ndim:
            raise IndexError(f"{name}={value} is out of range for an array of {ndim} axes")
        picked.append(index % ndim)
    if picked[0] == picked[1]:
        raise ValueError(f"freq_axis={freq_axis} and time_axis={time_axis} name the same "
                         "axis: frequencies and segment times must lie along different axes")
    return picked[0], picked[1]


def coherence_of(pxx, pyy, pxy, warn=True):
    """|Pxy|²/(Pxx·Pyy) in SciPy's order of operations; NaN where a density is exactly 0
    (the coherence of a silent signal is undefined), with a RuntimeWarning that counts
    those values unless ``warn`` is False. SciPy's value there is rounding noise over
    rounding noise (its density of an exact zero is about 1e-30), not a coherence."""
    with np.errstate(invalid="ignore", divide="ignore"):
        cxy = np.abs(pxy) ** 2 / pxx / pyy
    if warn:
        silent = np.count_nonzero(np.broadcast_to((pxx == 0) | (pyy == 0), np.shape(cxy)))
        if silent:
            warnings.warn(f"coherence is NaN at {silent} of {np.size(cxy)} values, where "
                          "the power of a signal is exactly 0: a silent signal has no "
                          "coherence", RuntimeWarning, stacklevel=3)
    return cxy


def positive_rate(fs):
    """fs as SciPy's Welch estimates and periodogram take it: ValueError unless positive
    (their rule), and also unless finite (SciPy's frequencies then divide by zero);
    see sampling_rate for the rest."""
    sampling_rate(fs)
    if not fs > 0:
        raise ValueError(f"sampling frequency fs={fs} must be positive")
    return fs


def sampling_rate(fs):
    """fs as every function takes it: one real number (a bool counts, as in SciPy),
    TypeError for anything else that is not an array, ValueError for an array of
    several (SciPy's classes) or an infinite or zero rate (which leave no sample
    spacing; SciPy divides by zero). The short-time transforms, like SciPy's, take a
    negative or NaN rate."""
    if np.ndim(fs) != 0:
        raise ValueError(f"sampling frequency fs must be a single number, not an array of "
                         f"shape {np.shape(fs)}")
    if np.asarray(fs).dtype.kind not in "biuf":
        raise TypeError(f"sampling frequency fs={fs!r} must be a real number")
    if fs == 0 or np.isinf(fs):
        raise ValueError(f"sampling frequency fs={fs} must be finite and not zero: it "
                         "sets the spacing of the samples")
    return fs


def checked_axis(axis, *arrays, name="axis"):
    """`axis` as an int, checked against each of `arrays` (counted from the end where
    negative, so arrays of different ranks agree): TypeError unless an integer, NumPy's
    AxisError (a ValueError and an IndexError, the class SciPy's out-of-range axis
    gives) where it is out of range."""
    try:
        index = operator.index(axis)
    except TypeError:
        raise TypeError(f"{name}={axis!r} must be an integer") from None
    for a in arrays:
        ndim = np.ndim(a)
        if not -ndim <= index < ndim:
            raise np.exceptions.AxisError(f"{name}={index} is out of range for an array "
                                          f"of shape {np.shape(a)}")
    return index


def matrix_axes(x, channel_axis, axis):
    """A channel matrix's two axes as non-negative indices, refused in the arguments'
    names."""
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
        self.scale = scale_factor(win, nperseg, fs, scaling)
        self._native_window = np.ascontiguousarray(win, dtype=self.real_type)

    @classmethod
    def from_arguments(cls, n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                       scaling, complex_x, complex_y, single):
        """The setup for signals of n samples, or the error SciPy gives for the same
        arguments. complex_x turns one-sided output off, as in SciPy; a complex y with
        one-sided output is refused."""
        win, nperseg = window_and_nperseg(window, nperseg, n)
        nfft = transform_length(nfft, nperseg)
        noverlap = overlap(noverlap, nperseg)
        if complex_x and return_onesided:
            return_onesided = False
        if scaling not in SCALINGS:
            raise ValueError(f"scaling={scaling!r} must be 'density' or 'spectrum'")
        positive_rate(fs)
        detrend = detrend_choice(detrend)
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

    def sums(self, x, y=None, *, want=("xx",), combine="sum", segments=None, threads=1,
             omit=False):
        """The raw sums of the segments of x (and y) along their last axis, which must be
        in the setup's work type (see as_signal) and have the same leading shape.

        want names the spectra: 'xx' (|X|²), 'yy' (|Y|²), 'xy' (conj(X)·Y). combine:
        'sum', 'per_segment' (a row per segment, for a median), 'max' or 'min' (holds of
        xx and yy). segments: how many segments to read from the start (default: all
        that fit in the longer signal; those past a signal's end read zeros). omit: leave
        out each segment with a non-finite sample (the result's `kept` says which)."""
        n = x.shape[-1] if y is None else max(x.shape[-1], y.shape[-1])
        count = self.segments(n) if segments is None else segments
        hop = self.hop
        if callable(self.detrend):
            # Detrended in Python, segment by segment, as SciPy hands them to the
            # function; the engine then reads the segments back to back.
            x = detrended_segments(x, self.detrend, self.nperseg, hop, count, self.work_type)
            if y is not None:
                y = detrended_segments(y, self.detrend, self.nperseg, hop, count,
                                        self.work_type)
            hop = self.nperseg
            detrend_code = 0
        else:
            detrend_code = DETREND_CODES[self.detrend]
        shape = x.shape[:-1]
        channels = int(np.prod(shape, dtype=np.int64))
        rows = (channels, count, self.bins) if combine == "per_segment" else (channels, self.bins)
        start = {"max": -np.inf, "min": np.inf}.get(combine, 0.0)
        out = {}
        for name in ("xx", "yy", "xy"):
            if name in want:
                dtype = np.complex128 if name == "xy" else np.float64
                out[name] = np.zeros(rows, dtype) if start == 0.0 else np.full(rows, start)
        kept = np.zeros((channels, count), np.uint8) if omit else None
        _engine.segment_sums(x, y, self._native_window, out.get("xx"), out.get("yy"),
                               out.get("xy"), self.nperseg, hop, self.nfft, detrend_code,
                               _COMBINE_CODES[combine], count, threads, kept)
        shaped = {k: v.reshape(shape + v.shape[1:]) for k, v in out.items()}
        if omit:
            shaped["kept"] = kept.reshape(shape + (count,)).astype(bool)
        return WelchSums(segments=count, **shaped)

    def matrix_sums(self, signal, segments, threads=1, per_segment=False, kept=None):
        """Σ conj(X_i)·X_j over `segments` segments of signal (..., C, time), unscaled:
        (..., C, C, bins); per_segment: every segment's spectrum, (..., C, segments,
        bins). kept (sums only), a uint8 array (..., C, segments): filled with 0 where a
        channel's segment holds a non-finite sample, which then adds nothing to any
        pair, and 1 elsewhere."""
        channels = signal.shape[-2]
        hop = self.hop
        if callable(self.detrend):
            # Detrended in Python, as in sums: the segments then lie back to back.
            signal = detrended_segments(signal, self.detrend, self.nperseg, self.hop,
                                        segments, self.work_type)
            hop, detrend_code = self.nperseg, 0
        else:
            detrend_code = DETREND_CODES[self.detrend]
        rows = segments if per_segment else channels
        out = np.zeros(signal.shape[:-1] + (rows, self.bins), np.complex128)
        if out.size:
            _engine.matrix_sums(signal, self._native_window, out, self.nperseg, hop,
                                self.nfft, detrend_code, int(per_segment), segments,
                                channels, threads, kept)
        return out

    def finish(self, values, segments, average="mean", axis=-1, threads=1, kept=None):
        """SciPy's density from raw values of one spectrum (leading axes, then a segment
        axis for the PER_SEGMENT_AVERAGES, then bins): averaged, scaled, doubled where
        one-sided, a real input's half spectrum mirrored where two-sided, the bin axis
        moved to `axis`.

        kept (leading axes, segments), from sums that left segments out: the average of
        each channel is over its kept segments only (segments is then the count of each),
        NaN where it has none."""
        if kept is not None and average in PER_SEGMENT_AVERAGES and kept.shape[-1] > 1:
            p = self._kept_median(values, kept, average == "median-mean", threads)
        elif average == "median" and segments > 1:
            p = self._median(values, segments, threads)
        elif average == "median-mean" and segments > 1:
            # The even-numbered and the odd-numbered segments each give a median, each
            # corrected for its own count's bias; their mean is the estimate.
            even, odd = values[..., 0::2, :], values[..., 1::2, :]
            p = 0.5 * (self._median(even, even.shape[-2], threads) +
                       self._median(odd, odd.shape[-2], threads))
        elif average in ("max", "min"):
            p = values * self.scale
            if kept is not None:
                p[~kept.any(axis=-1)] = np.nan
        elif kept is not None or np.ndim(segments):
            # A count per channel (a 0-d one for a single signal): none gives NaN.
            counts = np.asarray(segments, np.float64)[..., None]
            with np.errstate(divide="ignore", invalid="ignore"):
                p = np.where(counts > 0, values * (self.scale / counts), np.nan)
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
        return tuple(self.finish(values, sums.counts(), average, axis, threads, sums.kept)
                     .astype(complex_type if name == "xy" else real, copy=False)
                     for name, values in (("xx", sums.xx), ("yy", sums.yy), ("xy", sums.xy))
                     if values is not None)

    def _median(self, per_segment, segments, threads):
        # SciPy takes the median of the real and imaginary parts apart, then divides by
        # the median's bias for this many segments relative to the mean.
        shape = per_segment.shape[:-2]
        values = _contiguous_in_blocks(per_segment).view(np.float64)
        values = values.reshape(-1, segments, values.shape[-1])
        mid = np.empty((values.shape[0], values.shape[-1]))
        _engine.segment_median(values, mid, threads)
        if np.iscomplexobj(per_segment):
            mid = mid.view(np.complex128)
        mid = mid.reshape(shape + mid.shape[-1:])
        return mid * (self.scale / _median_bias(segments))

    def _kept_median(self, per_segment, kept, split, threads):
        """The median (split: median-mean) of each channel over its kept segments; NaN
        for a channel with none. Channels with the same count go to the engine
        together."""
        if split:
            # Even and odd by their place in the signal, so that at half overlap the
            # segments within each set still do not overlap.
            even, odd = kept.copy(), kept.copy()
            even[..., 1::2] = False
            odd[..., 0::2] = False
            parts = [self._kept_median(per_segment, half, False, threads)
                     for half in (even, odd)]
            have = [half.any(axis=-1)[..., None] for half in (even, odd)]
            return np.where(have[0] & have[1], 0.5 * (parts[0] + parts[1]),
                            np.where(have[0], parts[0], parts[1]))
        bins = per_segment.shape[-1]
        rows = per_segment.reshape((-1,) + per_segment.shape[-2:])
        marks = kept.reshape(-1, kept.shape[-1])
        counts = marks.sum(axis=-1)
        out = np.full((rows.shape[0], bins), np.nan, per_segment.dtype)
        for count in np.unique(counts[counts > 0]):
            same = np.flatnonzero(counts == count)
            picked = rows[same][marks[same]].reshape(len(same), int(count), bins)
            out[same] = self._median(picked, int(count), threads)
        return out.reshape(per_segment.shape[:-2] + (bins,))

    def _two_sided(self, half):
        # A real signal's spectrum is conjugate-symmetric: bin nfft − k is bin k mirrored.
        mirrored = half[..., 1:(self.nfft + 1) // 2][..., ::-1]
        if np.iscomplexobj(half):
            mirrored = mirrored.conj()
        return np.concatenate((half, mirrored), axis=-1)


def detrended_segments(a, detrend, nperseg, hop, segments, work_type):
    """The signal's segments after `detrend`, back to back along the last axis."""
    need = (segments - 1) * hop + nperseg
    if a.shape[-1] < need:
        pad = np.zeros(a.shape[:-1] + (need - a.shape[-1],), a.dtype)
        a = np.concatenate((a, pad), axis=-1)
    out = np.empty(a.shape[:-1] + (segments, nperseg), work_type)
    for p in range(segments):
        out[..., p, :] = detrended(detrend, a[..., p * hop:p * hop + nperseg], work_type)
    return out.reshape(a.shape[:-1] + (segments * nperseg,))


def _contiguous_in_blocks(a, block=1 << 20):
    """a as a C-contiguous array, copied about `block` values at a time where it is a
    strided view (the even or odd segments of median-mean): Ctrl-C is noticed between
    blocks, where one copy of a large view would hold it for seconds."""
    if a.flags.c_contiguous:
        return a
    out = np.empty(a.shape, a.dtype)
    step = max(1, block // max(1, a.shape[-1]))
    for lead in np.ndindex(a.shape[:-2]):
        for start in range(0, a.shape[-2], step):
            rows = lead + (slice(start, start + step),)
            out[rows] = a[rows]
    return out


def _median_bias(n):
    """Bias of the median of n periodograms relative to their mean (chi-squared, 2 dof)."""
    k = 2 * np.arange(1.0, (n - 1) // 2 + 1)
    return 1 + np.sum(1.0 / (k + 1) - 1.0 / k)
