"""Banks of filters applied to many signals by FFT, in the native engine
(``_engine.filter_bank``): filters given by their frequency response
(:func:`convolve_bank`: one forward transform per signal, then per filter one product
and one inverse transform), and short kernels given by their samples
(:func:`convolve_kernels`: overlap-save in blocks sized to each kernel).

This is the one place the wavelet transforms call for FFT work. The engine's result
does not depend on ``workers``: each output value comes of one fixed sequence of
operations.
"""

from __future__ import annotations

from typing import Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from scipy.fft import next_fast_len

from pelmora import _engine
from pelmora.core.workers import thread_count

# The responses of one engine call take at most this many bytes (or one response): the
# signals' transforms are made again for each call, the responses need not all be held.
RESPONSE_BYTES = 64 << 20


def convolve_bank(rows: np.ndarray, responses: Iterable[np.ndarray], out: np.ndarray, *,
                  nfft: int, workers: Optional[int] = None) -> np.ndarray:
    """``out[s, b, :]`` = the first ``out.shape[-1]`` samples of the circular convolution
    of ``rows[b]``, zero-padded to ``nfft``, with filter s, given by its DFT
    ``responses[s]`` at all ``nfft`` frequencies (complex products, of ``out``'s type).
    The responses are gathered :data:`RESPONSE_BYTES` at a time, so that they need not
    all be held at once."""
    rows = _aligned(rows)
    per_call = max(1, RESPONSE_BYTES // (nfft * out.itemsize))
    blocks = np.array([nfft, out.shape[-1], 0], dtype=np.int64)
    taken: List[np.ndarray] = []
    done = 0

    def flush() -> None:
        nonlocal done
        spectra = np.array(taken, dtype=out.dtype)
        _engine.filter_bank(x=rows, kernels=spectra, lengths=None, origins=None,
                            blocks=blocks, groups=None, out=out[done:done + len(taken)],
                            workers=thread_count(workers))
        done += len(taken)
        taken.clear()

    for response in responses:
        taken.append(response)
        if len(taken) == per_call:
            flush()
    if taken:
        flush()
    return out


# Overlap-save blocks hold at least this many kernel lengths: fewer wastes the
# transforms on the overlap, more makes each transform longer than it need be.
BLOCK_KERNELS = 8
SHORTEST_BLOCK = 64


class Blocks(NamedTuple):
    """Overlap-save blocks of one length: the kernels (their indices) applied in them,
    the samples a block holds before its ``hop`` outputs, and the ``number`` of blocks
    that cover the signal."""

    length: int
    hop: int
    number: int
    before: int
    members: List[int]


def block_plan(kernels: Sequence[Tuple[np.ndarray, int]], n: int,
               hermitian: bool) -> List[Blocks]:
    """The blocks :func:`convolve_kernels` applies ``kernels`` to a signal of n samples
    in: for each kernel a power of two about :data:`BLOCK_KERNELS` times its length, or
    one fast length that holds the whole signal beside it if that is shorter."""
    whole = next_fast_len(n + 2 * max(k.size for k, _ in kernels), real=hermitian)
    groups: Dict[int, List[int]] = {}
    for s, (kernel, _) in enumerate(kernels):
        wanted = max(SHORTEST_BLOCK, 1 << (BLOCK_KERNELS * kernel.size - 1).bit_length())
        groups.setdefault(min(wanted, whole), []).append(s)
    plan = []
    for length, members in groups.items():
        before = max(kernels[s][0].size - 1 - kernels[s][1] for s in members)
        after = max(kernels[s][1] for s in members)
        # at least 1: every kernel of the group, before and after, fits in the length
        hop = min(length - before - after, n)
        plan.append(Blocks(length, hop, -(-n // hop), before, members))
    return plan


def convolve_kernels(rows: np.ndarray, kernels: Sequence[Tuple[np.ndarray, int]],
                     out: np.ndarray, *, hermitian: bool,
                     workers: Optional[int] = None) -> np.ndarray:
    """``out[s, b, k] = Σ_m rows[b, m] kernel_s[k + origin_s − m]`` for k < n, with
    ``kernels[s] = (kernel_s, origin_s)`` and rows zero outside [0, n): overlap-save.

    Each kernel is applied in blocks a few times its length (:func:`block_plan`), so
    that a short kernel costs transforms of its own scale rather than of the signal's;
    kernels whose blocks have one length share the blocks' forward transforms, and each
    kernel costs one transform of its own and one inverse transform of the blocks.
    ``hermitian``: real rows and kernels, real products (``out`` real); otherwise
    ``out`` is complex and the kernels are taken as complex.
    """
    n = rows.shape[-1]
    plan = block_plan(kernels, n, hermitian)
    groups = np.empty(len(kernels), dtype=np.int64)
    for g, blocks in enumerate(plan):
        groups[blocks.members] = g
    kernel_dtype = rows.dtype if hermitian else out.dtype
    _engine.filter_bank(
        x=_aligned(rows), kernels=np.concatenate([k for k, _ in kernels]).astype(kernel_dtype),
        lengths=np.array([k.size for k, _ in kernels], dtype=np.int64),
        origins=np.array([origin for _, origin in kernels], dtype=np.int64),
        blocks=np.array([(b.length, b.hop, b.before) for b in plan], dtype=np.int64),
        groups=groups, out=out, workers=thread_count(workers))
    return out


def _aligned(rows: np.ndarray) -> np.ndarray:
    """rows, or a contiguous copy where a stride is no whole number of values."""
    if any(stride % rows.itemsize for stride in rows.strides):
        return np.ascontiguousarray(rows)
    return rows
