"""The frequency response from an input to an output signal, from one Welch pass."""

from __future__ import annotations

import numpy as np

from pelmora.spectral.arguments import WELCH_WINDOW
from pelmora.spectral.welch import _estimate

__all__ = ["transfer_function"]

ESTIMATORS = ("H1", "H2")


def transfer_function(x, y, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None,
                      nfft=None, detrend="constant", return_onesided=True, axis=-1,
                      estimator="H1", *, workers=None):
    """Frequency response from input ``x`` to output ``y``: ``(f, H)``.

    ``estimator='H1'`` is csd(x, y)/welch(x): unbiased when noise enters at the output
    only (the usual case). ``'H2'`` is welch(y)/csd(y, x): unbiased when noise enters at
    the input only. Where both carry noise the true response lies between them in
    magnitude (|H1| ≤ |H| ≤ |H2|). Both come from one pass forming the three densities
    together. x and y broadcast against each other outside ``axis`` and must have the
    same number of samples along it; the other arguments are those of
    ``scipy.signal.csd`` (the scaling cancels, the average is the mean). ``workers`` as
    in :func:`pelmora.welch`.
    """
    if estimator not in ESTIMATORS:
        raise ValueError(f"estimator={estimator!r} must be 'H1' or 'H2'")
    xa, ya = np.asarray(x), np.asarray(y)
    axis = int(axis)
    if xa.ndim == 0 or ya.ndim == 0 or xa.shape[axis] != ya.shape[axis]:
        raise ValueError(f"x and y must have the same number of samples along axis "
                         f"{axis}: shapes {xa.shape} and {ya.shape}")
    freqs, pxx, pyy, pxy = _estimate(xa, ya, False, fs, window, nperseg, noverlap, nfft,
                                     detrend, return_onesided, "density", axis, "mean",
                                     workers, all_three=True)
    if estimator == "H1":
        return freqs, pxy / pxx
    return freqs, pyy / np.conj(pxy)
