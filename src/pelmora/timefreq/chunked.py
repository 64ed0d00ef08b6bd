"""Wavelet transforms of long recordings: in chunks along time, and of dask arrays.

Every coefficient of ``scalogram``, ``cwt`` and ``tfr_array_morlet`` is a sum over the
signal's samples within a kernel's reach of it: ``before`` samples earlier and ``after``
samples later (the longest kernel's, for a bank of them), zeros beyond the signal's
ends. So the output samples [start, stop) are those of the transform of the signal's
samples [start − before, stop + after) (cut at the ends, where the one-call transform
sees zeros too), with the margins dropped: the chunks overlap by the reach and give the
one-call numbers, to the rounding of transforms of other lengths.

A dask array chunked along time gives a dask array with the same chunks along time, one
task per chunk that reads its chunk and the reach of its neighbours.

dask is optional; nothing here imports it until a dask array comes in.
"""

from __future__ import annotations

import math
import operator
from typing import Any, Callable, Optional, Tuple

import numpy as np

from pelmora._extras import loaded

# Working memory, beyond the output, that chunk_size=None lets one call take (the
# transforms of every signal at once) before it cuts the signal into chunks.
WORKING_BYTES = 1 << 29
# A chunk chosen for the budget holds at least this many reaches: shorter chunks
# spend most of their transforms on the overlaps.
SHORTEST_CHUNK_REACHES = 4


def is_dask_array(a: Any) -> bool:
    """A dask array; dask is not imported to find out."""
    dask_array = loaded("dask.array")
    return dask_array is not None and isinstance(a, dask_array.Array)


def chunk_length(chunk_size: Optional[int], n: int, reach: int,
                 bytes_per_sample: int) -> int:
    """The chunk length for a signal of n samples: ``chunk_size`` (n if larger), or for
    None n if a transform of the whole, ``bytes_per_sample`` of work per sample of the
    reach-padded signal (all signals together), fits :data:`WORKING_BYTES`, else the
    longest chunk that fits it, but at least :data:`SHORTEST_CHUNK_REACHES` reaches."""
    if chunk_size is not None:
        try:
            size = operator.index(chunk_size)
        except TypeError:
            raise TypeError(f"chunk_size must be an integer or None, not "
                            f"{type(chunk_size).__name__}") from None
        if size < 1:
            raise ValueError(f"chunk_size must be at least 1, not {size}")
        return min(size, n)
    if bytes_per_sample * (n + 2 * reach) <= WORKING_BYTES:
        return n
    fitting = WORKING_BYTES // max(bytes_per_sample, 1) - 2 * reach
    return min(n, max(fitting, SHORTEST_CHUNK_REACHES * reach, 1))


def in_chunks(transform: Callable[[int, int, slice], np.ndarray], n: int, kept: slice,
              reach: Tuple[int, int], size: int) -> np.ndarray:
    """The output samples ``range(n)[kept]`` (last axis) of a transform of n samples,
    computed ``size`` input samples at a time. ``transform(lo, hi, sub)`` transforms
    the samples [lo, hi) and keeps its output samples ``range(hi - lo)[sub]``;
    ``reach = (before, after)``. Chunks that would each read about the whole signal
    (their reach as long as it) are one call."""
    selected = range(n)[kept]
    before, after = reach
    if size + before + after >= n or len(selected) < 2:
        return transform(0, n, kept)
    step = selected.step
    per_chunk = (size - 1) // abs(step) + 1
    out = None
    for i in range(0, len(selected), per_chunk):
        part = selected[i:i + per_chunk]
        first, last = min(part[0], part[-1]), max(part[0], part[-1])
        lo, hi = max(0, first - before), min(n, last + 1 + after)
        # one past the part's last sample, in the direction of the steps
        end = part[-1] - lo + (1 if step > 0 else -1)
        piece = transform(lo, hi, slice(part[0] - lo, end if end >= 0 else None, step))
        if out is None:
            out = np.empty(piece.shape[:-1] + (len(selected),), dtype=piece.dtype)
        out[..., i:i + len(part)] = piece
    return out


def on_time_chunks(transform: Callable[[np.ndarray], np.ndarray], x: Any, axis: int,
                   reach: Tuple[int, int], leading: int, dtype: Any) -> Any:
    """``transform`` (a NumPy array → ``(leading,) + its shape``, transforming along
    ``axis``) of the dask array x, lazily: one dask array of shape ``(leading,) +
    x.shape`` with x's chunks, each output chunk the transform of its input chunk and
    ``reach = (before, after)`` samples of its neighbours, the margins dropped."""
    import dask.array as da

    if any(math.isnan(c) for chunks in x.chunks for c in chunks):
        raise ValueError("x has chunks of unknown size (as after boolean indexing): call "
                         "x.compute_chunk_sizes() first")
    n = x.shape[axis]
    before, after = reach
    pieces = []
    start = 0
    for length in x.chunks[axis]:
        stop = start + length
        lo, hi = max(0, start - before), min(n, stop + after)
        window = [slice(None)] * x.ndim
        window[axis] = slice(lo, hi)
        piece = x[tuple(window)].rechunk({axis: -1})
        kept = [slice(None)] * (x.ndim + 1)
        kept[axis + 1] = slice(start - lo, stop - lo)

        def block(values: np.ndarray, kept: tuple = tuple(kept)) -> np.ndarray:
            return transform(values)[kept]

        chunks = ((leading,),) + tuple((length,) if d == axis else c
                                       for d, c in enumerate(piece.chunks))
        pieces.append(piece.map_blocks(block, new_axis=0, chunks=chunks, dtype=dtype,
                                       meta=np.empty((0,) * (x.ndim + 1), dtype=dtype)))
        start = stop
    return da.concatenate(pieces, axis=axis + 1)
