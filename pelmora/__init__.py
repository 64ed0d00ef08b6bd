"""Welch estimates of power and cross spectral densities on FFTW.

The estimators live in :mod:`pelmora.cdensor` (``CDensor`` for float64 signals,
``CDensor32`` for float32 signals). ``welch``, ``csd`` and ``coherence`` take
``scipy.signal``'s arguments and give its results, on N-d arrays, in the same engine;
so do ``periodogram``, ``spectrogram`` and ``stft``.
"""

__version__ = "0.1.0"

from .short_time import periodogram, spectrogram, stft
from .spectral import coherence, csd, welch

__all__ = ["welch", "csd", "coherence", "periodogram", "spectrogram", "stft"]
