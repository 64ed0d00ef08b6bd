"""Welch estimates of power and cross spectral densities on FFTW.

The estimators live in :mod:`pelmora.cdensor` (``CDensor`` for float64 signals,
``CDensor32`` for float32 signals).
"""

__version__ = "0.1.0"
