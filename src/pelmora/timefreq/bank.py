"""A bank of filters applied to many signals by FFT: one forward transform per signal,
then per filter one product and one inverse transform.

This is the one place the wavelet transforms do their FFT work (with scipy.fft, whose
``workers`` it passes on), so that it can be routed to the native engine as a whole.
"""

from __future__ import annotations

from typing import Iterable, Optional

import numpy as np
import scipy.fft


def convolve_bank(rows: np.ndarray, responses: Iterable[np.ndarray], out: np.ndarray, *,
                  nfft: int, hermitian: bool, workers: Optional[int] = None) -> np.ndarray:
    """``out[s, b, :]`` = the first ``out.shape[-1]`` samples of the circular convolution
    of ``rows[b]``, zero-padded to ``nfft``, with filter s, given by its DFT
    ``responses[s]``.

    ``hermitian``: the filters and rows are real; ``responses[s]`` holds the
    ``nfft // 2 + 1`` non-negative frequencies and the products are real. Otherwise the
    responses cover all ``nfft`` frequencies and the products are complex. The responses
    are consumed one at a time, so that they need not all be held at once.
    """
    n_out = out.shape[-1]
    if hermitian:
        spectra = scipy.fft.rfft(rows, nfft, axis=-1, workers=workers)
    else:
        spectra = scipy.fft.fft(rows, nfft, axis=-1, workers=workers)
    for s, response in enumerate(responses):
        product = spectra * response
        if hermitian:
            out[s] = scipy.fft.irfft(product, nfft, axis=-1, overwrite_x=True,
                                     workers=workers)[..., :n_out]
        else:
            out[s] = scipy.fft.ifft(product, nfft, axis=-1, overwrite_x=True,
                                    workers=workers)[..., :n_out]
    return out


def kernel_response(kernel: np.ndarray, origin: int, nfft: int, *, hermitian: bool,
                    workers: Optional[int] = None) -> np.ndarray:
    """The DFT of length ``nfft`` of ``kernel`` with its sample ``origin`` at time 0
    (the samples before it wrap to the end): the response :func:`convolve_bank` takes
    for the convolution ``y[k] = Σ x[m] kernel[k + origin − m]``."""
    placed = np.zeros(nfft, dtype=kernel.dtype)
    placed[:kernel.size - origin] = kernel[origin:]
    if origin:
        placed[nfft - origin:] = kernel[:origin]
    if hermitian:
        return scipy.fft.rfft(placed, workers=workers)
    return scipy.fft.fft(placed, workers=workers)
