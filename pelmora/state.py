"""The mergeable partial estimate: raw segment sums and how many segments they hold.

Welch's estimate with mean averaging is a sum over segments, scaled once at the end, so
the sums of disjoint groups of segments merge exactly by adding them. Threads, blocks of
a long file, a stream fed piece by piece and the blocks of a chunked array all produce
these and add them up; :meth:`pelmora.welch_plan.WelchPlan.finish` scales the total.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np


@dataclass
class WelchSums:
    """Σ|X|² (xx), Σ|Y|² (yy) and Σ conj(X)·Y (xy) over `segments` segments, unscaled,
    float64 and complex128, shaped (channels..., bins); None where not computed."""

    segments: int
    xx: Optional[np.ndarray] = None
    yy: Optional[np.ndarray] = None
    xy: Optional[np.ndarray] = None

    def __add__(self, other: "WelchSums") -> "WelchSums":
        return WelchSums(self.segments + other.segments, _add(self.xx, other.xx),
                         _add(self.yy, other.yy), _add(self.xy, other.xy))


def _add(a, b):
    if a is None or b is None:
        if a is not None or b is not None:
            raise ValueError("cannot merge sums of different spectra")
        return None
    return a + b
