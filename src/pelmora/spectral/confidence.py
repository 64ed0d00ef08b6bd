"""Chi-squared confidence intervals of Welch densities.

A segment's periodogram of a stationary Gaussian process is, at a bin away from 0 and
Nyquist, its expected value times χ²₂/2. Averaging K segments that overlap does not give
2K degrees of freedom: overlapping segments are correlated. Welch (1967) and Percival &
Walden (1993, sec. 6.17) give the equivalent degrees of freedom of the average,

    ν = 2K / (1 + 2 Σ_{m=1}^{K-1} (1 − m/K) |ρ(m)|²),   ρ(m) = Σ_t w_t w_{t+m·hop} / Σ_t w_t²,

and ν·P̂/E[P̂] is then taken as χ²_ν.
"""

from __future__ import annotations

import numpy as np
import scipy.stats

__all__ = ["equivalent_dof", "interval"]


def equivalent_dof(window, hop, segments):
    """Equivalent degrees of freedom ν of an average of overlapping periodograms.

    Parameters
    ----------
    window : array_like
        The window's values.
    hop : int
        Samples between the starts of neighbouring segments.
    segments : int or array_like of bool
        How many segment periodograms are averaged, all of them in a row; or which of
        a row of segments are averaged (the last axis runs along the segments, any
        axes before it give a ν each).

    Returns
    -------
    float or ndarray
        ν of the mean of those periodograms with this window, ``hop`` samples apart,
        for bins where one periodogram has two degrees of freedom (halve it at 0 Hz
        and Nyquist of a real signal); NaN where no segment is averaged.

    See Also
    --------
    interval

    Notes
    -----
    ``ν = 2K / (1 + 2 Σ_{m=1}^{K-1} (1 − m/K) ρ(m)²)`` for K segments, with
    ``ρ(m) = Σ_t w_t w_{t+m·hop} / Σ_t w_t²`` (Welch 1967; Percival & Walden 1993,
    sec. 6.17). For a subset of the segments (those left after gaps), ``K − m`` becomes
    the number of pairs of averaged segments m hops apart.

    Examples
    --------
    >>> import scipy.signal
    >>> from pelmora.spectral.confidence import equivalent_dof
    >>> w = scipy.signal.get_window("hann", 256)
    >>> round(float(equivalent_dof(w, 128, 100)), 1)  # half overlap: 1.9 a segment
    189.6
    >>> float(equivalent_dof(w, 256, 100))  # disjoint segments: 2 per segment
    200.0
    >>> round(float(equivalent_dof(w, 128, [True, True, False, True])), 2)  # a gap
    5.89
    """
    w = np.asarray(window, dtype=np.float64)
    energy = np.dot(w, w)
    kept = None if np.ndim(segments) == 0 else np.asarray(segments, dtype=bool)
    count = segments if kept is None else kept.sum(axis=-1)
    longest = segments if kept is None else kept.shape[-1]
    total = 0.0
    for m in range(1, longest):
        shift = m * hop
        if shift >= len(w):
            break
        rho = np.dot(w[:-shift], w[shift:]) / energy
        if kept is None:
            share = 1.0 - m / segments
        else:
            with np.errstate(divide="ignore", invalid="ignore"):
                share = (kept[..., :-m] & kept[..., m:]).sum(axis=-1) / count
        total = total + share * rho * rho
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(count > 0, 2.0 * count / (1.0 + 2.0 * total), np.nan)[()] \
            if kept is not None else 2.0 * segments / (1.0 + 2.0 * total)


def interval(density, dof, level):
    """A chi-squared confidence interval of a density: ``(lower, upper)``.

    Parameters
    ----------
    density : ndarray
        The estimated density P, bins along its last axis.
    dof : float or array_like
        The equivalent degrees of freedom ν (see :func:`equivalent_dof`); broadcasts
        against density's last axis.
    level : float
        The confidence level, such as 0.95.

    Returns
    -------
    lower, upper : ndarray
        The interval ν·P/χ²_ν(1 − α/2) … ν·P/χ²_ν(α/2), α = 1 − level, in density's
        dtype.

    See Also
    --------
    pelmora.welch : ``confidence=`` forms this interval for an in-memory signal.

    Examples
    --------
    >>> import numpy as np
    >>> from pelmora.spectral.confidence import interval
    >>> lower, upper = interval(np.array([1.0]), 20.0, 0.95)
    >>> print(np.round(lower, 3), np.round(upper, 3))
    [0.585] [2.085]
    """
    alpha = 1.0 - level
    dof = np.asarray(dof, dtype=np.float64)
    lower = density * (dof / scipy.stats.chi2.ppf(1.0 - alpha / 2.0, dof))
    upper = density * (dof / scipy.stats.chi2.ppf(alpha / 2.0, dof))
    return lower.astype(density.dtype, copy=False), upper.astype(density.dtype, copy=False)


def confidence_level(confidence, average):
    """`confidence` as a float strictly between 0 and 1, for an estimate averaged by
    `average` (only the mean's interval is known): TypeError unless a number, ValueError
    otherwise."""
    if isinstance(confidence, (str, bytes)) or not np.isscalar(confidence) and \
            np.ndim(confidence) != 0:
        raise TypeError(f"confidence={confidence!r} must be a number between 0 and 1, "
                        "such as 0.95")
    try:
        level = float(confidence)
    except (TypeError, ValueError):
        raise TypeError(f"confidence={confidence!r} must be a number between 0 and 1, "
                        "such as 0.95") from None
    if not 0.0 < level < 1.0:
        raise ValueError(f"confidence={confidence!r} must lie strictly between 0 and 1, "
                         "such as 0.95")
    if average != "mean":
        raise ValueError(f"confidence={confidence!r} needs average='mean': the interval "
                         f"does not hold for average={average!r}")
    return level
