"""Welch estimates of power and cross spectral densities on FFTW.

The estimators live in :mod:`pelmora.cdensor` (``CDensor`` for float64 signals,
``CDensor32`` for float32 signals). ``welch``, ``csd`` and ``coherence`` take
``scipy.signal``'s arguments and give its results, on N-d arrays, in the same engine;
they take dask arrays too (:mod:`pelmora.dask`). ``WelchStream`` estimates a signal
that arrives in pieces.
"""

__version__ = "0.1.0"

from .spectral import coherence, csd, welch
from .stream import WelchStream

__all__ = ["welch", "csd", "coherence", "WelchStream"]
