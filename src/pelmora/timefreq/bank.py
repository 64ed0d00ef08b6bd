"""Banks of filters applied to many signals by FFT: filters given by their frequency
response (:func:`convolve_bank`: one forward transform per signal, then per filter one
product and one inverse transform), and short kernels given by their samples
(:func:`convolve_kernels`: overlap-save in blocks sized to each kernel).

This is the one place the wavelet transforms do their FFT work (with scipy.fft, whose
``workers`` it passes on), so that it can be routed to the native engine as a whole.
"""

from __future__ import annotations

from typing import Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import scipy.fft


def convolve_bank(rows: np.ndarray, responses: Iterable[np.ndarray], out: np.ndarray, *,
                  nfft: int, workers: Optional[int] = None) -> np.ndarray:
    """``out[s, b, :]`` = the first ``out.shape[-1]`` samples of the circular convolution
    of ``rows[b]``, zero-padded to ``nfft``, with filter s, given by its DFT
    ``responses[s]`` at all ``nfft`` frequencies (complex products). The responses are
    consumed one at a time, so that they need not all be held at once."""
    n_out = out.shape[-1]
    spectra = scipy.fft.fft(rows, nfft, axis=-1, workers=workers)
    product = np.empty_like(spectra)  # reused: a new array each time would fault in
    for s, response in enumerate(responses):
        np.multiply(spectra, response, out=product)
        out[s] = scipy.fft.ifft(product, axis=-1, overwrite_x=True,
                                workers=workers)[..., :n_out]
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
    whole = scipy.fft.next_fast_len(n + 2 * max(k.size for k, _ in kernels), real=hermitian)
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
    ``hermitian``: real rows and kernels, real products (``out`` real).
    """
    n = rows.shape[-1]
    forward = scipy.fft.rfft if hermitian else scipy.fft.fft
    for length, hop, count, before, members in block_plan(kernels, n, hermitian):
        padded = np.zeros(rows.shape[:-1] + ((count - 1) * hop + length,), dtype=rows.dtype)
        padded[..., before:before + n] = rows
        blocks = np.lib.stride_tricks.sliding_window_view(padded, length, axis=-1)[..., ::hop, :]
        spectra = forward(blocks[..., :count, :], axis=-1, workers=workers)
        product = np.empty_like(spectra)  # reused: a new array each time would fault in
        full, rest = divmod(n, hop)
        for s in members:
            kernel, origin = kernels[s]
            np.multiply(spectra, forward(kernel, length, workers=workers), out=product)
            if hermitian:
                result = scipy.fft.irfft(product, length, axis=-1, overwrite_x=True,
                                         workers=workers)
            else:
                result = scipy.fft.ifft(product, axis=-1, overwrite_x=True, workers=workers)
            kept = result[..., before + origin:before + origin + hop]
            target = out[s]
            target[..., :full * hop].reshape(target.shape[:-1] + (full, hop))[...] = \
                kept[..., :full, :]
            if rest:
                target[..., full * hop:] = kept[..., full, :rest]
    return out
