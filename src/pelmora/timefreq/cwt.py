"""``cwt``: PyWavelets' continuous wavelet transform, its arguments and its numbers, by
FFT.

PyWavelets samples the integral of the mother wavelet, ∫ψ, once on 2**precision points;
at scale s it picks of those samples the ones at the steps of a grid 1/s as fine, and
the coefficient is −√s times the first difference of the convolution of the signal
with that sampled integral, the middle n samples kept. The difference of a convolution
is the convolution with the difference of its kernel, so here each scale's kernel is
that difference (the sampled wavelet, in effect), and the middle samples are found by
where the kernel's origin is put. The convolutions are FFT overlap-save in blocks about
eight kernels long (:func:`.bank.convolve_kernels`): a small scale costs transforms of
its own length, not of the signal's. Both ``method='conv'`` and ``method='fft'`` take
this path; their results agree with PyWavelets' within a few units in the 14th digit of
the largest coefficient.
"""

from __future__ import annotations

import math
import operator
from typing import Any, List, Optional, Tuple

import numpy as np

from pelmora.timefreq import chunked
from pelmora.timefreq.bank import convolve_kernels
from pelmora.timefreq.families import ContinuousWavelet, continuous_wavelet

try:
    from numpy.exceptions import AxisError
except ImportError:  # pragma: no cover - NumPy before 1.25
    from numpy import AxisError  # type: ignore[attr-defined,no-redef]

METHODS = ("conv", "fft")


def cwt(data: Any, scales: Any, wavelet: Any, sampling_period: float = 1.0,
        method: str = "conv", axis: int = -1, *, precision: int = 12,
        workers: Optional[int] = None, chunk_size: Optional[int] = None
        ) -> Tuple[Any, np.ndarray]:
    """Continuous wavelet transform, as ``pywt.cwt``.

    Parameters
    ----------
    data : array_like
        The signal(s); float16, float32 and complex64 data are transformed in single
        precision, anything else in double.
    scales : array_like
        The scales, positive; scale s stretches the mother wavelet s times (in samples).
    wavelet : str or ContinuousWavelet
        A continuous wavelet of PyWavelets' families by name (``'morl'``, ``'mexh'``,
        ``'gausN'``, ``'cgauN'``, ``'cmorB-C'``, ``'shanB-C'``, ``'fbspM-B-C'``), a
        ``pywt.ContinuousWavelet`` or a
        ``pelmora.timefreq.families.ContinuousWavelet``; an object's bounds and
        parameters are used as it holds them.
    sampling_period : float, optional
        Sampling period of the data: the frequencies are divided by it.
    method : {'conv', 'fft'}, optional
        Accepted for PyWavelets' sake; both compute by FFT, with the same result.
    axis : int, optional
        Axis of ``data`` to transform.
    precision : int, optional
        The integral of the wavelet is sampled on ``2**precision`` points.
    workers : int, optional
        Threads of the native engine (as ``scipy.fft``'s ``workers``: None is 1, -1
        every CPU); the coefficients do not depend on it.
    chunk_size : int, optional
        Transform ``chunk_size`` samples along ``axis`` at a time, each chunk with the
        longest kernel's reach of its neighbours: the same numbers, with transforms of
        the chunks' length. None: the whole signal at once, unless its transforms
        would take more than 512 MiB; then the longest chunks that fit. A dask array
        keeps its own chunks.

    Returns
    -------
    coefs : ndarray or dask.array.Array
        Shape ``(len(scales),) + data.shape``: real for a real wavelet and real data,
        complex otherwise. Of a dask array, a dask array chunked along ``axis`` as
        ``data``.
    frequencies : ndarray
        The centre frequency of each scale, in cycles per unit of ``sampling_period``
        (Hz for a period in seconds).

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> t = np.arange(1000) / 1000.0
    >>> x = np.sin(2 * np.pi * 50 * t)
    >>> coefs, freqs = pelmora.cwt(x, [8, 16, 32], 'morl', sampling_period=1e-3)
    >>> coefs.shape
    (3, 1000)
    >>> np.round(freqs, 2)
    array([101.56,  50.78,  25.39])
    >>> int(np.argmax(np.abs(coefs[:, 500])))  # the 50 Hz scale answers most
    1
    """
    dtype = _working_dtype(data)
    lazy = chunked.is_dask_array(data)
    data = data.astype(dtype) if lazy else np.asarray(data, dtype=dtype)
    wav = continuous_wavelet(wavelet)
    scales = np.atleast_1d(scales)
    if np.any(scales <= 0):
        raise ValueError("`scales` must only include positive values")
    if not np.isscalar(axis):
        raise AxisError("axis must be a scalar.")
    if method not in METHODS:
        raise ValueError("method must be 'conv' or 'fft'")
    if data.ndim == 0:
        raise ValueError("data must have at least one dimension")
    axis = _normalise_axis(axis, data.ndim)
    n = data.shape[axis]
    if n == 0:
        raise ValueError("data must not be empty along the transformed axis")

    psi, x = wav.wavefun(precision)
    kernels = _kernels(wav, psi, x, x.astype(data.real.dtype), scales)
    out_dtype = np.result_type(dtype, np.complex64) if wav.complex_cwt else dtype
    kernel_dtype = out_dtype if wav.complex_cwt else data.real.dtype
    kernels = [(kernel.astype(kernel_dtype), origin) for kernel, origin in kernels]
    # samples before and after an output that its sum reaches
    reach = (max(k.size - 1 - origin for k, origin in kernels),
             max(origin for _, origin in kernels))
    frequencies = central_frequency(psi, x) / scales
    frequencies = frequencies / sampling_period
    if lazy:
        return chunked.on_time_chunks(
            lambda block: cwt(block, scales, wav, axis=axis, precision=precision,
                              workers=workers)[0],
            data, axis, reach, scales.size, out_dtype), frequencies
    rows = np.moveaxis(data, axis, -1).reshape(-1, n)
    # the blocks' spectra and one product, of every row: about twice its length
    work = 4 * rows.shape[0] * np.result_type(out_dtype, np.complex64).itemsize
    size = chunked.chunk_length(chunk_size, n, max(reach), work)
    out = chunked.in_chunks(lambda lo, hi, kept: _convolved(rows[:, lo:hi], kernels, out_dtype,
                                                            workers)[..., kept],
                            n, slice(None), reach, size)
    moved = np.moveaxis(data, axis, -1).shape
    return np.moveaxis(out.reshape((scales.size,) + moved), -1, axis + 1), frequencies


def _convolved(rows: np.ndarray, kernels: List[Tuple[np.ndarray, int]], out_dtype: np.dtype,
               workers: Optional[int]) -> np.ndarray:
    out = np.empty((len(kernels),) + rows.shape, dtype=out_dtype)
    return convolve_kernels(rows, kernels, out, hermitian=out_dtype.kind == "f",
                            workers=workers)


def central_frequency(psi: np.ndarray, x: np.ndarray) -> float:
    """The frequency, in cycles per unit of x, of the DFT bin of ψ's largest modulus
    (DC left out, a bin of the upper half read as its mirror), as PyWavelets' own
    ``central_frequency`` finds it."""
    size = psi.size
    domain = float(x[-1] - x[0])
    k = int(np.argmax(np.abs(np.fft.fft(psi)[1:]))) + 1
    if k + 1 > size / 2:
        k = size - k
    return 1.0 / (domain / k)


def _kernels(wav: ContinuousWavelet, psi: np.ndarray, x: np.ndarray, grid: np.ndarray,
             scales: np.ndarray) -> List[Tuple[np.ndarray, int]]:
    """Per scale the kernel (float64, or complex128) and the index of its sample at
    time 0: the first difference of the scale's samples of ∫ψ (conjugated for a complex
    wavelet), reversed, times −√s. ψ is sampled at x; the samples of each scale are
    chosen on ``grid``, x in the precision of the data, as PyWavelets chooses them."""
    integral = np.cumsum(psi) * (x[1] - x[0])
    if wav.complex_cwt:
        integral = np.conj(integral)
    step = grid[1] - grid[0]
    extent = grid[-1] - grid[0]
    kernels = []
    for scale in scales:
        # the same floating-point steps as PyWavelets', so that the same samples are taken
        picks = (np.arange(scale * extent + 1) / (scale * step)).astype(int)
        picks = picks[picks < integral.size]
        taken = integral[picks][::-1]
        if taken.size < 2:
            raise ValueError(f"Selected scale of {scale} too small.")
        kernel = np.empty(taken.size + 1, dtype=taken.dtype)
        kernel[0] = taken[0]
        np.subtract(taken[1:], taken[:-1], out=kernel[1:-1])
        kernel[-1] = -taken[-1]
        kernel *= -math.sqrt(scale)
        kernels.append((kernel, taken.size // 2))
    return kernels


def _working_dtype(data: Any) -> np.dtype:
    """float32 and complex64 stay in single precision (float16 goes to it), every
    other number goes to double (float64 or complex128), as in PyWavelets."""
    dtype = data.dtype if chunked.is_dask_array(data) else np.asarray(data).dtype
    if dtype in (np.float32, np.complex64, np.float64, np.complex128):
        return dtype
    if dtype == np.float16:
        return np.dtype(np.float32)
    if dtype.kind == "c":
        return np.dtype(np.complex128)
    if dtype.kind in "biuf":
        return np.dtype(np.float64)
    raise TypeError(f"data must be numbers, not {dtype}")


def _normalise_axis(axis: Any, ndim: int) -> int:
    axis = operator.index(axis)
    if not -ndim <= axis < ndim:
        raise AxisError(f"axis {axis} is out of bounds for array of dimension {ndim}")
    return axis % ndim
