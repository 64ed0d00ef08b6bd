"""Averages over segments other than the mean: which ones need every segment's spectrum,
and the median's bias."""

from __future__ import annotations

import numpy as np

# Averages that need every segment's spectrum, not only their sum.
PER_SEGMENT_AVERAGES = ("median", "median-mean")
# Averages that keep the largest or smallest of each bin over the segments (of a power
# spectrum only).
HOLDS = ("max", "min")


def contiguous_in_blocks(a, block=1 << 20):
    """a as a C-contiguous array, copied about `block` values at a time where it is a
    strided view (the even or odd segments of median-mean): Ctrl-C is noticed between
    blocks, where one copy of a large view would hold it for seconds."""
    if a.flags.c_contiguous:
        return a
    out = np.empty(a.shape, a.dtype)
    step = max(1, block // max(1, a.shape[-1]))
    for lead in np.ndindex(a.shape[:-2]):
        for start in range(0, a.shape[-2], step):
            rows = lead + (slice(start, start + step),)
            out[rows] = a[rows]
    return out


def median_bias(n):
    """Bias of the median of n periodograms relative to their mean (chi-squared, 2 dof)."""
    k = 2 * np.arange(1.0, (n - 1) // 2 + 1)
    return 1 + np.sum(1.0 / (k + 1) - 1.0 / k)
