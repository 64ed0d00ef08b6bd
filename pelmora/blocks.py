"""Welch estimates of long signals, block by block.

A long signal is cut into blocks of whole segments: block b holds segments
``b*S`` to ``(b+1)*S - 1`` of the whole signal (S segments per block, the last
block fewer), so consecutive blocks overlap by ``Nft - Nstep`` samples and every
segment of the single-call estimate is computed exactly once.  Each block's
density is an average over its own segments, so the block results are combined
weighted by their segment counts::

    result = sum(Navg_b * p_b) / sum(Navg_b)

which is the single-call result up to rounding (bin 0 included: every block
halves it already).  ``Navg_b`` comes from the block's length, never from the
estimator's ``Navg``: a call on another thread sharing the estimator may have
changed that by the time it is read.  Only one block at a time is converted to
the estimator's float type, so a memory-mapped file larger than memory can be
processed.
"""

from __future__ import annotations

import sys
from typing import Any, Callable, List, Optional, TextIO, Tuple

import numpy as np

from pelmora.cdensor import CDensor32

Progress = Callable[[int, int], None]


def segment_count(n: int, Nft: int, Nstep: int) -> int:
    """Number of segments of ``Nft`` samples, ``Nstep`` apart, in ``n`` samples."""
    return 0 if n < Nft else (n - Nft) // Nstep + 1


def plan_blocks(n: int, Nft: int, Nstep: int, block_size: int) -> List[Tuple[int, int]]:
    """Sample ranges ``(start, stop)`` of the blocks of a signal of ``n`` samples.

    ``block_size`` (samples) is rounded down to whole segments, and up to one
    segment if it is shorter than ``Nft``.  Raises ValueError when the signal is
    shorter than one segment.
    """
    total = segment_count(n, Nft, Nstep)
    if total == 0:
        raise ValueError(f"signal of {n} samples is shorter than one segment "
                         f"of Nft={Nft} samples")
    per_block = max(1, segment_count(int(block_size), Nft, Nstep))
    ranges = []
    for first in range(0, total, per_block):
        count = min(per_block, total - first)
        start = first * Nstep
        ranges.append((start, start + (count - 1) * Nstep + Nft))
    return ranges


def _sample_dtype(estimator: Any) -> np.dtype:
    return np.dtype(np.float32 if isinstance(estimator, CDensor32) else np.float64)


def _block(x: Any, start: int, stop: int, dtype: np.dtype) -> np.ndarray:
    """Samples ``start:stop`` of ``x`` as a contiguous, writable array of ``dtype``.

    The estimator takes writable buffers only; a read-only block (of a read-only
    memory map, say) is copied, one block at a time.
    """
    block = np.ascontiguousarray(x[start:stop], dtype=dtype)
    return block if block.flags.writeable else block.copy()


def welch_blocks(estimator: Any, x: Any, block_size: int,
                 progress: Optional[Progress] = None) -> np.ndarray:
    """``estimator.psd(x)`` computed in blocks of about ``block_size`` samples.

    ``x`` is anything with a length whose slices convert to arrays: a NumPy array
    (memory-mapped or not, read-only or not, any real dtype) or a
    :class:`pelmora.readers.Channel`.
    ``progress(done, total)`` is called before the first block and after each.
    The result has the estimator's float dtype.
    """
    Nft, Nstep = estimator.Nft, estimator.Nstep
    ranges = plan_blocks(len(x), Nft, Nstep, block_size)
    dtype = _sample_dtype(estimator)
    if progress is not None:
        progress(0, len(ranges))
    acc = None
    weight = 0
    for b, (start, stop) in enumerate(ranges):
        p = estimator.psd(_block(x, start, stop, dtype))
        if len(ranges) == 1:
            acc = p
            weight = 1
        else:
            n = segment_count(stop - start, Nft, Nstep)
            acc = n * p.astype(np.float64) if acc is None else acc + n * p
            weight += n
        if progress is not None:
            progress(b + 1, len(ranges))
    assert acc is not None
    return acc if len(ranges) == 1 else (acc / weight).astype(dtype)


def cross_blocks(estimator: Any, x: Any, y: Any, block_size: int,
                 progress: Optional[Progress] = None
                 ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """``estimator.cross(x, y)`` computed in blocks, as :func:`welch_blocks` does."""
    if len(x) != len(y):
        raise ValueError(f"signals differ in length ({len(x)} and {len(y)} samples)")
    Nft, Nstep = estimator.Nft, estimator.Nstep
    ranges = plan_blocks(len(x), Nft, Nstep, block_size)
    dtype = _sample_dtype(estimator)
    if progress is not None:
        progress(0, len(ranges))
    single = None
    acc: Optional[List[np.ndarray]] = None
    weight = 0
    for b, (start, stop) in enumerate(ranges):
        parts = estimator.cross(_block(x, start, stop, dtype), _block(y, start, stop, dtype))
        if len(ranges) == 1:
            single = parts
        else:
            n = segment_count(stop - start, Nft, Nstep)
            if acc is None:
                acc = [n * parts[0].astype(np.float64), n * parts[1].astype(np.float64),
                       n * parts[2].astype(np.complex128)]
            else:
                for a, p in zip(acc, parts):
                    a += n * p
            weight += n
        if progress is not None:
            progress(b + 1, len(ranges))
    if single is not None:
        return single
    assert acc is not None
    complex_dtype = np.result_type(dtype, np.complex64)
    return ((acc[0] / weight).astype(dtype), (acc[1] / weight).astype(dtype),
            (acc[2] / weight).astype(complex_dtype))


class TextProgress:
    """A one-line progress bar: ``progress(done, total)`` redraws it on ``stream``."""

    def __init__(self, stream: Optional[TextIO] = None, width: int = 30,
                 label: str = "pelmora") -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.label = label

    def __call__(self, done: int, total: int) -> None:
        filled = self.width * done // total if total else self.width
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r{self.label}: [{bar}] {done}/{total} blocks")
        if done >= total:
            self.stream.write("\n")
        self.stream.flush()
