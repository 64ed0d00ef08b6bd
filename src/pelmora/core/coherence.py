"""Coherence from densities: the one formula every estimate (and the command line's
reports) uses."""

from __future__ import annotations

import warnings

import numpy as np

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
