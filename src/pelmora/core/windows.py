"""Windows and nperseg: SciPy's default windows, named windows made (and kept) as
scipy.signal.get_window makes them, and the rules that tie a window to nperseg."""

from __future__ import annotations

import functools
import inspect

import numpy as np
import scipy.signal

from pelmora.core.caller_warnings import warn_at_caller

# SciPy's default windows; it renames them from 1.17 on ("hann_periodic"), with the same
# weights.
WELCH_WINDOW = inspect.signature(scipy.signal.welch).parameters["window"].default


SPECTROGRAM_WINDOW = inspect.signature(scipy.signal.spectrogram).parameters["window"].default


STFT_WINDOW = inspect.signature(scipy.signal.stft).parameters["window"].default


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


def hands_over_to_scipy(win, nan_policy="propagate"):
    """Whether an estimate with window `win` is left to SciPy itself: the engine takes
    real windows, and a complex one is rare enough not to need it. SciPy knows no
    nan_policy: ValueError for a complex window with one that leaves segments out."""
    if not np.iscomplexobj(win):
        return False
    if nan_policy != "propagate":
        raise ValueError(f"nan_policy={nan_policy!r} needs a real window")
    return True


def refuse_complex_window(win, where):
    """ValueError for a complex window where SciPy cannot take over (`where`: 'for
    chunked arrays', 'by WelchStream')."""
    if np.iscomplexobj(win):
        raise ValueError(f"a complex window is not supported {where}")
