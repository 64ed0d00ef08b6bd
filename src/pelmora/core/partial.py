"""The mergeable partial estimate: raw segment sums and how many segments they hold.

Welch's estimate with mean averaging is a sum over segments, scaled once at the end, so
the sums of disjoint groups of segments merge exactly by adding them. Threads, blocks of
a long file, a stream fed piece by piece and the blocks of a chunked array all produce
these and add them up; :meth:`pelmora.core.setup.SpectralSetup.finish` scales the total.

A signal that goes on (a stream) also has an unfinished segment: :class:`RunningSums`
keeps the samples from where the next segment starts, the only ones a later piece still
needs. Everything here is plain arrays and numbers, so it pickles (to a worker process,
or to disk to pick up a stream later).
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass, field
from typing import Optional, Sequence, Tuple

import numpy as np


@dataclass
class WelchSums:
    """Σ|X|² (xx), Σ|Y|² (yy) and Σ conj(X)·Y (xy) over `segments` segments, unscaled,
    float64 and complex128, shaped (channels..., bins); None where not computed."""

    segments: int
    xx: Optional[np.ndarray] = None
    yy: Optional[np.ndarray] = None
    xy: Optional[np.ndarray] = None
    # With non-finite segments left out: (channels..., segments), True where a segment
    # was summed, in the order of the segments. None when every segment was.
    kept: Optional[np.ndarray] = None

    def counts(self):
        """Segments summed in each channel: `segments`, or an array (channels...)."""
        return self.segments if self.kept is None else self.kept.sum(axis=-1, dtype=np.int64)

    @classmethod
    def zeros(cls, shape: Tuple[int, ...], bins: int, want: Sequence[str],
              omit: bool = False) -> "WelchSums":
        """The sums of no segments: the start of a running total (one that leaves
        non-finite segments out, with omit)."""
        return cls(0, **{name: np.zeros(shape + (bins,), np.complex128 if name == "xy"
                                        else np.float64) for name in want},
                   kept=np.zeros(shape + (0,), bool) if omit else None)

    def __add__(self, other: "WelchSums") -> "WelchSums":
        """The sums of self's segments followed by other's."""
        return self.merged(other)

    def merged(self, other: "WelchSums", combine: str = "sum") -> "WelchSums":
        """Self's segments followed by other's: their sums added, or, for the holds
        ('max', 'min'), the larger or smaller of each bin (NaN where either is NaN, as
        the engine holds)."""
        merge = _MERGES[combine]
        if (self.kept is None) != (other.kept is None):
            raise ValueError("sums that left segments out merge only with such sums")
        kept = None
        if self.kept is not None:
            # The marks stay in segment order, so the merged sums still say which
            # segments overlap (for the degrees of freedom of an interval).
            kept = np.concatenate((self.kept, other.kept), axis=-1)
        return WelchSums(self.segments + other.segments, _merge(merge, self.xx, other.xx),
                         _merge(merge, self.yy, other.yy), _merge(merge, self.xy, other.xy),
                         kept)


# How the values of two groups of segments merge, by the combine of SpectralSetup.sums.
# np.maximum and np.minimum propagate NaN, as the engine's holds do.
_MERGES = {"sum": np.add, "max": np.maximum, "min": np.minimum}


def _merge(merge, a, b):
    if a is None or b is None:
        if a is not None or b is not None:
            raise ValueError("cannot merge sums of different spectra")
        return None
    return merge(a, b)


def sums_over_parts(setup, parts, start, count, want, summed=None, omit=False):
    """The sums of `count` segments, a hop apart, the first at sample `start` of the
    signal that `parts` make when laid end to end along their last axis.

    parts is a sequence of (x, y) pairs (y None for one signal) in the setup's work type.
    Segments that lie inside one part are read where they are; only those that cross
    from one part into the next are copied, into a buffer shorter than two segments, so
    a long part next to short ones (a chunk and the heads of the chunks after it, or the
    samples left over and a new piece of a stream) is never copied whole.

    ``summed(x, y, segments)`` sums the segments of one stretch (by default
    ``setup.sums`` of the spectra in `want`, leaving non-finite segments out with omit);
    its results must add up with ``+``."""
    if summed is None:
        def summed(x, y, segments):
            return setup.sums(x, y, want=want, segments=segments, omit=omit)
    lengths = [p[0].shape[-1] for p in parts]
    ends = np.cumsum(lengths)
    hop, nperseg = setup.hop, setup.nperseg
    total = None
    done = 0
    while done < count:
        first = start + done * hop
        index = int(np.searchsorted(ends, first, side="right"))
        part_start = int(ends[index] - lengths[index])
        part_end = int(ends[index])
        inside = min(max((part_end - first - nperseg) // hop + 1, 0), count - done)
        if inside > 0:
            x, y = parts[index]
            at = first - part_start
            step = summed(x[..., at:], None if y is None else y[..., at:], inside)
        else:
            # These segments start in this part and end in a later one.
            inside = min(-(-(part_end - first) // hop), count - done)
            stop = first + (inside - 1) * hop + nperseg
            x = gather(parts, lengths, 0, first, stop)
            y = None if parts[0][1] is None else gather(parts, lengths, 1, first, stop)
            step = summed(x, y, inside)
        total = step if total is None else total + step
        done += inside
    return total


def gather(parts, lengths, which, start, stop):
    """Samples start:stop of the parts' signal `which` (0: x, 1: y), copied."""
    pieces = []
    offset = 0
    for part, n in zip(parts, lengths):
        lo, hi = max(start - offset, 0), min(stop - offset, n)
        if lo < hi:
            pieces.append(part[which][..., lo:hi])
        offset += n
    return np.concatenate(pieces, axis=-1)


@dataclass
class RunningSums:
    """The estimate of a signal that is still arriving: the sums of its finished segments
    and `pending`, its samples from the start of the next segment on (fewer than one
    segment: x, and y for a cross estimate, time along the last axis).

    With a negative noverlap the segments have gaps between them, and the next segment
    may start past the samples received so far: `pending` is then empty and `skip` says
    how many of the samples still to come fall in the gap."""

    sums: WelchSums
    pending: Tuple[np.ndarray, Optional[np.ndarray]]
    samples: int = 0  # samples received so far
    want: Tuple[str, ...] = field(default=("xx",))
    skip: int = 0

    @classmethod
    def start(cls, setup, shape: Tuple[int, ...] = (), cross: bool = False,
              omit: bool = False) -> "RunningSums":
        """No samples yet; with omit, segments with a non-finite sample will be left out
        (the sums' kept marks then grow by one per segment)."""
        want = _wanted(cross)
        empty = np.empty(shape + (0,), setup.work_type)
        return cls(WelchSums.zeros(shape, setup.bins, want, omit),
                   (empty, empty.copy() if cross else None), 0, want)

    @property
    def omits(self) -> bool:
        """Whether segments with a non-finite sample are left out."""
        return self.sums.kept is not None

    def extend(self, setup, x: np.ndarray, y: Optional[np.ndarray] = None) -> "RunningSums":
        """This estimate with x (and y) appended: the segments they complete are summed,
        the samples after the last segment start are kept for the next piece."""
        received = x.shape[-1]
        skipped = min(self.skip, received)
        if skipped:
            x = x[..., skipped:]
            y = None if y is None else y[..., skipped:]
        old_x, old_y = self.pending
        waiting = old_x.shape[-1]
        n = waiting + x.shape[-1]
        first = setup.segments(n)
        sums = self.sums
        if first > 0:
            sums = sums + sums_over_parts(setup, [(old_x, old_y), (x, y)], 0, first,
                                          self.want, omit=self.omits)
        # The next segment starts here, which may lie in a gap beyond the samples at hand.
        keep = first * setup.hop
        pending_x = _tail(old_x, x, min(keep, n))
        pending_y = None if y is None else _tail(old_y, y, min(keep, n))
        skip = self.skip - skipped + max(keep - n, 0)
        return RunningSums(sums, (pending_x, pending_y), self.samples + received,
                           self.want, skip)

    def check(self, setup, shape: Tuple[int, ...] = (), cross: bool = False,
              omit: bool = False) -> None:
        """ValueError, naming the first fault, unless this is a state that
        ``start(setup, shape, cross, omit)`` and calls of ``extend`` could have made (a
        state read back from disk may have been altered or made by other code)."""
        sums = self.sums
        if not isinstance(sums, WelchSums):
            raise ValueError(f"its sums are a {type(sums).__name__}, not WelchSums")
        if self.omits != omit:
            raise ValueError("it leaves non-finite segments out where this stream does not"
                             if self.omits else "it has no marks of the segments it kept, "
                             "which this stream leaves out when non-finite")
        want = _wanted(cross)
        if not (isinstance(self.want, tuple) and self.want == want):
            raise ValueError(f"it sums {self.want!r} where this stream sums {want!r}")
        for name in ("xx", "yy", "xy"):
            values = getattr(sums, name)
            if name not in want:
                if values is not None:
                    raise ValueError(f"it holds sums {name} that this stream does not make")
                continue
            dtype = np.dtype(np.complex128 if name == "xy" else np.float64)
            if not isinstance(values, np.ndarray) or values.dtype != dtype:
                raise ValueError(f"the sums {name} are {_described(values)}, not an array "
                                 f"of {dtype}")
            if values.shape != shape + (setup.bins,):
                raise ValueError(f"the sums {name} have shape {values.shape}, not "
                                 f"{shape + (setup.bins,)} ({setup.bins} frequency bins)")
        pending = self.pending
        if not isinstance(pending, tuple) or len(pending) != 2:
            raise ValueError(f"its pending samples are {_described(pending)}, not a pair "
                             "(x, y)")
        if (pending[1] is not None) != cross:
            raise ValueError("its pending samples have a y" if pending[1] is not None else
                             "its pending samples have no y")
        for name, part in zip("xy", pending):
            if part is None:
                continue
            if not isinstance(part, np.ndarray) or part.dtype != setup.work_type:
                raise ValueError(f"the pending samples of {name} are {_described(part)}, "
                                 f"not an array of {setup.work_type}")
            if part.shape[:-1] != shape or part.ndim != len(shape) + 1:
                raise ValueError(f"the pending samples of {name} have shape {part.shape}, "
                                 f"not {shape} and the time axis")
        waiting = pending[0].shape[-1]
        if cross and pending[1].shape[-1] != waiting:
            raise ValueError(f"{waiting} samples of x are pending but "
                             f"{pending[1].shape[-1]} of y")
        if waiting >= setup.nperseg:
            raise ValueError(f"{waiting} samples are pending, a whole segment "
                             f"(nperseg={setup.nperseg}) or more")
        for name, count in (("segments", sums.segments), ("samples", self.samples),
                            ("skip", self.skip)):
            if not isinstance(count, numbers.Integral) or isinstance(count, bool) or count < 0:
                raise ValueError(f"{name}={count!r} is not a count (an integer, 0 or more)")
        # The segments summed are those whole in the samples received, the next one
        # starts a hop after the last one's start, and pending holds the samples from
        # there on, or skip the distance to it.
        if omit and not (isinstance(sums.kept, np.ndarray) and sums.kept.dtype == bool
                         and sums.kept.shape == shape + (sums.segments,)):
            # A mark per segment: a count off by one would scale every bin wrongly.
            raise ValueError(f"its marks of kept segments are {_described(sums.kept)} of "
                             f"shape {getattr(sums.kept, 'shape', None)}, not of bool and "
                             f"shape {shape + (sums.segments,)}")
        if sums.segments != setup.segments(self.samples):
            raise ValueError(f"segments={sums.segments}, but {self.samples} samples hold "
                             f"{setup.segments(self.samples)} whole segments")
        ahead = sums.segments * setup.hop - self.samples
        if waiting != max(-ahead, 0) or self.skip != max(ahead, 0):
            raise ValueError(f"after {self.samples} samples and {sums.segments} segments, "
                             f"{max(-ahead, 0)} samples pending and skip={max(ahead, 0)} "
                             f"are expected, not {waiting} and skip={self.skip}")
        _check_sum_values(sums, omit)


# How far |Σ conj(X)·Y| may exceed √(Σ|X|²·Σ|Y|²) before sums are taken for altered:
# the products are formed in float64 from float32 or float64 spectra, so rounding
# leaves a few units of float64's last place, even over very many segments.
_CAUCHY_SCHWARZ_SLACK = 1e-8


def _check_sum_values(sums, omit):
    """ValueError unless the values of `sums` are ones segments can add up to: |X|² sums
    not negative; a channel with no segment summed at zero; |xy|² at most xx·yy
    (Cauchy-Schwarz), to rounding; and, where non-finite segments are left out, every
    value finite. (NaN and inf are what propagating a non-finite sample gives.)"""
    present = [(name, getattr(sums, name)) for name in ("xx", "yy", "xy")
               if getattr(sums, name) is not None]
    empty = np.asarray(sums.counts()) == 0  # per channel (0-d for one channel)
    for name, values in present:
        if name != "xy" and np.any(values < 0):
            raise ValueError(f"the sums {name} have negative values, which sums of |X|² "
                             "cannot have")
        if omit and not np.all(np.isfinite(values)):
            raise ValueError(f"the sums {name} hold NaN or inf, which a stream that leaves "
                             "non-finite segments out cannot sum")
        if np.any(values[empty] != 0):
            raise ValueError(f"the sums {name} are not zero where no segment was summed")
    if sums.xy is not None:
        with np.errstate(invalid="ignore", over="ignore"):
            bound = np.sqrt(sums.xx) * np.sqrt(sums.yy) * (1 + _CAUCHY_SCHWARZ_SLACK)
            if np.any(np.abs(sums.xy) > bound):
                raise ValueError("the sums xy exceed what the sums xx and yy allow: "
                                 "|xy|² > xx·yy")


def _wanted(cross):
    return ("xx", "yy", "xy") if cross else ("xx",)


def _described(value):
    if isinstance(value, np.ndarray):
        return f"an array of {value.dtype}"
    return "None" if value is None else f"a {type(value).__name__}"


def _tail(old, new, start):
    """Samples from `start` on of old followed by new, copied (they are fewer than a
    segment, and the caller's piece may be reused)."""
    if start >= old.shape[-1]:
        return new[..., start - old.shape[-1]:].copy()
    return np.concatenate((old[..., start:], new), axis=-1)
