"""Welch's estimate from its segment sums to its densities, whoever feeds it the signal.

A call on an array in memory, a file read block by block (the command line), a stream's
pieces and a dask array's chunks each compute :class:`pelmora.core.partial.WelchSums` in
their own way; from there they take the same steps, written here once: how the native
pass combines the segments for the average, what non-finite samples come to under
``nan_policy`` and a linear trend, and the finished densities.
"""

from __future__ import annotations

from pelmora.core.averages import HOLDS, PER_SEGMENT_AVERAGES
from pelmora.core.nonfinite import (omits_nonfinite, refuse_nonfinite_under_linear_trend,
                                    settle_omitted)


class WelchPipeline:
    """The steps of one Welch estimate after its setup (a
    :class:`pelmora.core.setup.SpectralSetup`): ``combine`` and ``sums`` before the native
    pass, ``settle`` and ``spectra`` after it."""

    def __init__(self, setup, average="mean", nan_policy="propagate", threads=1):
        self.setup = setup
        self.average = average
        self.nan_policy = nan_policy
        self.omit = omits_nonfinite(nan_policy)
        self.threads = threads

    def combine(self, segments):
        """What the native pass keeps of `segments` segments for the average: their sum,
        each segment's spectrum (a median needs them all) or a hold. One segment is its
        own average, whatever the average."""
        if segments > 1 and self.average in PER_SEGMENT_AVERAGES:
            return "per_segment"
        if segments > 1 and self.average in HOLDS:
            return self.average
        return "sum"

    def sums(self, x, y=None, *, want=("xx",), segments=None):
        """The sums of the segments of x (and y) in one native pass (see
        SpectralSetup.sums), combined for the average."""
        if segments is None:
            n = x.shape[-1] if y is None else max(x.shape[-1], y.shape[-1])
            segments = self.setup.segments(n)
        return self.setup.sums(x, y, want=want, combine=self.combine(segments),
                               segments=segments, threads=self.threads, omit=self.omit)

    def settle(self, sums, signals=None, axis=-1):
        """What the non-finite samples come to once the sums are in: with segments left
        out, nan_policy's error or warning (settle_omitted; `signals`, time last, name
        the sample 'raise' refuses); otherwise, under a linear trend, the refusal of
        such input, looked for in `signals` (None: they are gone, as a file's blocks and
        a stream's pieces are, and were checked as they came)."""
        if self.omit and sums.kept is not None:
            settle_omitted(sums, self.nan_policy, () if signals is None else signals, axis)
        elif not self.omit and signals is not None and self.setup.detrend == "linear":
            refuse_nonfinite_under_linear_trend(sums, *signals)

    def spectra(self, sums, axis=-1, real_dtype=None):
        """The finished densities, xx, yy, xy in that order (see SpectralSetup.spectra)."""
        return self.setup.spectra(sums, self.average, axis, self.threads, real_dtype)
