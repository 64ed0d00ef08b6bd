"""Welch densities straight from their definition, in float64 with NumPy's FFT.

For segments j of ``Nft`` samples, ``Nstep`` apart, weighted by ``window`` (None: no
window) and transformed with ``numpy.fft.rfft``:

    pxx[k] = 2 / (Navg * Nft * rate) * sum_j |X_j[k]|^2     (bin 0 halved)
    pxy[k] = 2 / (Navg * Nft * rate) * sum_j X_j[k] * conj(Y_j[k])

Every other bin, the last one of an even ``Nft`` included, is kept whole.
"""

import numpy as np


def hann(Nft):
    """Periodic Hann window scaled to mean 1."""
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(Nft) / Nft)
    return w / w.mean()


def spectra(x, Nft, Nstep, window=None):
    """rfft of every whole segment of x, one row per segment."""
    x = np.asarray(x, dtype=np.float64)
    Navg = (len(x) - Nft) // Nstep + 1
    # Segment starts as Python ints: a hop beyond int64 still leaves one segment at 0.
    starts = np.array([j * Nstep for j in range(Navg)], dtype=np.int64)
    segments = x[starts[:, None] + np.arange(Nft)]
    if window is not None:
        segments = segments * np.asarray(window, dtype=np.float64)
    return np.fft.rfft(segments, axis=1)


def _one_sided(total, Navg, Nft, rate):
    p = total * (2.0 / (Navg * Nft * rate))
    p[0] *= 0.5
    return p


def welch_psd(x, Nft, Nstep, rate=1.0, window=None):
    X = spectra(x, Nft, Nstep, window)
    return _one_sided((X.real**2 + X.imag**2).sum(axis=0), len(X), Nft, rate)


def welch_cross(x, y, Nft, Nstep, rate=1.0, window=None):
    """(pxx, pyy, pxy) of x and y."""
    X = spectra(x, Nft, Nstep, window)
    Y = spectra(y, Nft, Nstep, window)
    Navg = len(X)
    return (_one_sided((np.abs(X) ** 2).sum(axis=0), Navg, Nft, rate),
            _one_sided((np.abs(Y) ** 2).sum(axis=0), Navg, Nft, rate),
            _one_sided((X * np.conj(Y)).sum(axis=0), Navg, Nft, rate))
