"""The frequency response from an input to an output signal, from one Welch pass."""

from __future__ import annotations

import numpy as np

from pelmora.core.axes import checked_axis
from pelmora.core.windows import WELCH_WINDOW
from pelmora.spectral.welch import estimate

__all__ = ["transfer_function"]

ESTIMATORS = ("H1", "H2")


def transfer_function(x, y, fs=1.0, window=WELCH_WINDOW, nperseg=None, noverlap=None,
                      nfft=None, detrend="constant", return_onesided=True, axis=-1,
                      estimator="H1", *, workers=None, nan_policy="propagate"):
    """Frequency response from input ``x`` to output ``y``: ``(f, H)``.

    Both estimators come from one pass forming the three densities together.

    Parameters
    ----------
    x, y : array_like
        Input and output. They broadcast against each other outside ``axis`` and must
        have the same number of samples along it.
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, axis
        Those of ``scipy.signal.csd`` (the scaling cancels, the average is the mean).
    estimator : {'H1', 'H2'}, default: 'H1'
        ``'H1'`` is csd(x, y)/welch(x): unbiased when noise enters at the output only
        (the usual case). ``'H2'`` is welch(y)/csd(y, x): unbiased when noise enters at
        the input only.
    workers : int, optional
        Threads, as in :func:`pelmora.welch`.
    nan_policy : {'propagate', 'omit', 'raise'}, default: 'propagate'
        As in :func:`pelmora.csd`: with ``'omit'``, a segment where x or y has a
        non-finite sample is left out of all three densities.

    Returns
    -------
    f : ndarray
        Sample frequencies.
    H : ndarray
        The complex frequency response.

    Raises
    ------
    ValueError
        An unknown estimator, or x and y of different lengths along ``axis``.

    See Also
    --------
    csd, coherence

    Notes
    -----
    Where both input and output carry noise, the true response lies between the two
    estimators in magnitude: ``abs(H1) <= abs(H) <= abs(H2)``.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.signal
    >>> import pelmora
    >>> rng = np.random.default_rng(3)
    >>> x = rng.standard_normal(100_000)
    >>> y = scipy.signal.lfilter([0.5, 0.5], 1.0, x) + 0.1 * rng.standard_normal(x.size)
    >>> f, H = pelmora.transfer_function(x, y, fs=1000.0, nperseg=256)
    >>> gain = np.cos(np.pi * f / 1000.0)  # the two-tap average's own response
    >>> float(f[32]), bool(abs(abs(H[32]) - gain[32]) < 0.01)
    (125.0, True)
    """
    if estimator not in ESTIMATORS:
        raise ValueError(f"estimator={estimator!r} must be 'H1' or 'H2'")
    xa, ya = np.asarray(x), np.asarray(y)
    axis = checked_axis(axis, xa, ya)
    if xa.ndim == 0 or ya.ndim == 0 or xa.shape[axis] != ya.shape[axis]:
        raise ValueError(f"x and y must have the same number of samples along axis "
                         f"{axis}: shapes {xa.shape} and {ya.shape}")
    freqs, pxx, pyy, pxy = estimate(xa, ya, False, fs, window, nperseg, noverlap, nfft,
                                    detrend, return_onesided, "density", axis, "mean",
                                    workers, all_three=True, nan_policy=nan_policy)
    if estimator == "H1":
        return freqs, pxy / pxx
    return freqs, pyy / np.conj(pxy)
