"""Welch estimates of long signals, block by block, merged exactly.

A long signal is cut into blocks of whole segments: block b holds segments
``b*S`` to ``(b+1)*S - 1`` of the whole signal (S segments per block, the last block
fewer), so consecutive blocks overlap by ``nperseg - hop`` samples and every segment of
the one-call estimate is computed exactly once. Each block gives the raw sums of its
segments (:class:`pelmora.core.partial.WelchSums`), which add up to the one-call sums; the
segment counts come with the sums, never from shared state. Only one block at a time is
read and converted, so a memory-mapped file larger than memory can be processed.
"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from pelmora.core.partial import WelchSums
from pelmora.core.setup import SpectralSetup

Progress = Callable[[int, int], None]


def block_layout(n: int, setup: SpectralSetup, block_size: int) -> List[Tuple[int, int]]:
    """(first segment, segment count) of each block of a signal of n samples.

    ``block_size`` (samples) is rounded down to whole segments, and up to one segment
    if it is shorter than ``nperseg``. Raises ValueError when no segment fits."""
    total = setup.segments(n)
    if total == 0:
        raise ValueError(f"signal of {n} samples is shorter than one segment of "
                         f"nperseg={setup.nperseg} samples")
    per_block = max(1, setup.segments(int(block_size)))
    return [(first, min(per_block, total - first)) for first in range(0, total, per_block)]


def sums_by_blocks(setup: SpectralSetup, signals: Sequence[Any], want: Sequence[str],
                   block_size: int, combine: str = "sum", threads: int = 1,
                   progress: Optional[Progress] = None, omit: bool = False) -> WelchSums:
    """The sums of one signal (want ``xx``) or two (``xx``, ``yy``, ``xy``) of equal
    length, as ``setup.sums`` gives them for the whole signal, computed block by block.

    ``signals`` are anything with a length whose slices convert to arrays (NumPy arrays,
    memory-mapped or not, or :class:`pelmora.readers.Channel`). With
    ``combine='per_segment'`` the blocks' rows are joined in order instead of added;
    the holds (``'max'``, ``'min'``) keep the largest or smallest of the blocks'.
    ``progress(done, total)`` is called before the first block and after each. With
    ``omit`` each segment holding a non-finite sample is left out, and the sums' kept
    marks, block after block, say which were summed."""
    n = len(signals[0])
    blocks = block_layout(n, setup, block_size)
    if progress is not None:
        progress(0, len(blocks))
    parts = []
    for b, (first, count) in enumerate(blocks):
        start = first * setup.hop
        stop = start + (count - 1) * setup.hop + setup.nperseg
        data = [setup.as_signal(np.asarray(s[start:stop])) for s in signals]
        part = setup.sums(data[0], data[1] if len(data) > 1 else None, want=want,
                         combine=combine, segments=count, threads=threads, omit=omit)
        parts.append(part)
        if combine != "per_segment" and len(parts) == 2:
            parts = [parts[0].merged(parts[1], combine)]
        if progress is not None:
            progress(b + 1, len(blocks))
    if combine == "per_segment":
        return _joined(parts)
    return parts[0]


def _joined(parts: List[WelchSums]) -> WelchSums:
    """Per-segment rows (and kept marks) of consecutive blocks, in order."""
    def join(name: str, axis: int = -2) -> Optional[np.ndarray]:
        rows = [getattr(p, name) for p in parts]
        return None if rows[0] is None else np.concatenate(rows, axis=axis)

    return WelchSums(sum(p.segments for p in parts), join("xx"), join("yy"), join("xy"),
                     join("kept", -1))
