"""Scale factors of densities and spectra (and their inverse), and the frequencies of
their bins."""

from __future__ import annotations

import numpy as np

SCALINGS = ("density", "spectrum")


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
