"""Detrend choices and what a detrend function makes of segments."""

from __future__ import annotations

import numpy as np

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
