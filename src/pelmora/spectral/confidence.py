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
    """ν of the mean of `segments` periodograms with this window, `hop` samples apart
    (for bins where one periodogram has two degrees of freedom)."""
    w = np.asarray(window, dtype=np.float64)
    energy = np.dot(w, w)
    total = 0.0
    for m in range(1, segments):
        shift = m * hop
        if shift >= len(w):
            break
        rho = np.dot(w[:-shift], w[shift:]) / energy
        total += (1.0 - m / segments) * rho * rho
    return 2.0 * segments / (1.0 + 2.0 * total)


def interval(density, dof, level):
    """(lower, upper): the interval ν·P/χ²_ν(1 − α/2) … ν·P/χ²_ν(α/2), α = 1 − level;
    dof broadcasts against density's last axis."""
    alpha = 1.0 - level
    dof = np.asarray(dof, dtype=np.float64)
    lower = density * (dof / scipy.stats.chi2.ppf(1.0 - alpha / 2.0, dof))
    upper = density * (dof / scipy.stats.chi2.ppf(alpha / 2.0, dof))
    return lower.astype(density.dtype, copy=False), upper.astype(density.dtype, copy=False)
