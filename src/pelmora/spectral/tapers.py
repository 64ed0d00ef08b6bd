"""Discrete prolate spheroidal sequences (Slepian tapers), computed natively.

``dpss(n, NW, K, sym)`` gives what ``scipy.signal.windows.dpss(n, NW, K, sym=sym,
return_ratios=True)`` gives, to about 1e-12: the K tapers as eigenvectors of the
problem's tridiagonal matrix, found by bisection and inverse iteration in O(n) per taper
(engine/dpss.hpp), with the interpreter lock released and Ctrl-C honoured, and the
concentrations from each taper's autocorrelation. ``reserve_taper_set`` refuses a set
the memory cannot hold before anything is computed.
"""

from __future__ import annotations

import numpy as np

from pelmora import _engine

_DOUBLE = np.dtype(np.float64).itemsize


def reserve_taper_set(n, kmax, extra_bytes_per_value=0):
    """MemoryError unless kmax tapers of n float64 samples (and `extra_bytes_per_value`
    more bytes for each of their values, for copies the estimate makes) can be
    allocated now: the rule that refuses an oversized transform, applied before any
    work."""
    values = int(n) * int(kmax)
    _engine.reserve_memory(values * (_DOUBLE + int(extra_bytes_per_value)))


def dpss(n, NW, Kmax, sym=True, *, workers=1):
    """The first `Kmax` discrete prolate spheroidal sequences of `n` samples.

    Parameters
    ----------
    n : int
        Samples per taper.
    NW : float
        Time-halfbandwidth product, 0 < NW < n/2.
    Kmax : int
        Tapers, 1 <= Kmax <= n.
    sym : bool, default: True
        Symmetric tapers; False gives the periodic ones (those of n + 1 samples less
        the last), as ``scipy.signal.windows.dpss`` does.
    workers : int, default: 1
        Threads; the results are the same bits for any count.

    Returns
    -------
    tapers : ndarray
        (Kmax, n) float64, each of unit energy over its n (periodic: n + 1) samples.
    ratios : ndarray
        (Kmax,) their concentrations in the band ±NW/n (periodic: ±NW/(n + 1)).

    Examples
    --------
    >>> from pelmora.spectral.tapers import dpss
    >>> tapers, ratios = dpss(512, 2.5, 4)
    >>> tapers.shape, bool(ratios[0] > 0.9999)
    ((4, 512), True)
    """
    n, kmax, nw = int(n), int(Kmax), float(NW)
    if n <= 1:
        return np.ones((1, n)), np.ones(1)
    if not 0 < kmax <= n:
        raise ValueError(f"Kmax={Kmax} must be at least 1 and at most n={n}")
    if not 0 < nw < n / 2:
        raise ValueError(f"NW={NW} must be positive and less than n/2 = {n / 2}")
    points = n if sym else n + 1
    reserve_taper_set(n, kmax)
    tapers = np.empty((kmax, n))
    ratios = np.empty(kmax)
    _engine.dpss(tapers=tapers, ratios=ratios, points=points, nw=nw, workers=int(workers))
    return tapers, ratios
