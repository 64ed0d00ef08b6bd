"""``scalogram``: pelmora's own wavelet transform, with analytic wavelets defined in the
Fourier domain, frequencies in Hz, and the cone of influence.

The wavelet of frequency f is given by its Fourier transform, a function of the ratio
u = f′/f of the frequency f′ it is evaluated at, zero for u ≤ 0 (analytic):

- Morlet: Ψ(u) = 2 exp(−ω₀² (u − 1)² / 2), peak at u = 1;
- generalized Morse (γ, β): Ψ(u) = 2 u^β exp((β/γ)(1 − u^γ)), peak at u = 1, the
  form of Lilly and Olhede, whose peak frequency (β/γ)^(1/γ) is the frequency f.

With ``norm='amplitude'`` (the default) the peak value is 2, so that a sinusoid of
amplitude A at a frequency of the grid has coefficients of modulus A there. With
``norm='energy'`` each wavelet has unit energy in samples: Σ|ψ[n]|² = 1 (Torrence and
Compo's normalisation; a white noise of variance σ² has E|W|² = σ² at every frequency).

Both wavelets have, near their peak, a Gaussian response exp(−P² (u − 1)² / 2) with
P = ω₀ for Morlet and P = √(βγ) for Morse, so in time an envelope exp(−(2πf t)²/(2P²)):
the power of the response to a spike falls by e² after the e-folding time
τ(f) = √2 P / (2πf). The cone of influence is where the edges are nearer than τ.
"""

from __future__ import annotations

import math
from typing import Any, Iterator, Optional, Tuple

import numpy as np
import scipy.fft
from scipy.special import erf, gammaln

from pelmora.timefreq import chunked
from pelmora.timefreq.bank import convolve_bank
from pelmora.timefreq.choices import NORMS, WAVELETS
# The signal is zero-padded by this many e-folding times of the longest wavelet (capped
# at PAD_CAP signal lengths): its envelope exp(−(t/τ)²) is then below 1e-15, so the
# circular convolution of the FFT is a linear one.
PAD_TAUS = 6.0
PAD_CAP = 2


def scalogram(x: Any, fs: float, freqs: Any, wavelet: str = "morlet", *, w0: float = 6.0,
              gamma: float = 3.0, beta: float = 20.0, norm: str = "amplitude",
              axis: int = -1, workers: Optional[int] = None,
              chunk_size: Optional[int] = None) -> Tuple[Any, np.ndarray]:
    """Analytic wavelet transform at the frequencies ``freqs`` (Hz), and its cone of
    influence.

    Parameters
    ----------
    x : array_like
        Signal(s), real or complex; only positive frequencies are analysed.
    fs : float
        Sampling frequency in Hz.
    freqs : array_like
        Frequencies in Hz, each above 0 and at most fs/2: the peak frequency of each
        wavelet.
    wavelet : {'morlet', 'morse'}, optional
        Analytic Morlet (``w0``) or generalized Morse (``gamma``, ``beta``) wavelet.
    w0 : float, optional
        Morlet's central angular frequency in radians per unit scale (default 6).
    gamma, beta : float, optional
        Morse's family (γ = 3: Airy wavelets) and decay (default γ = 3, β = 20).
    norm : {'amplitude', 'energy'}, optional
        Peak value 2 of every wavelet's Fourier transform (a sinusoid of amplitude A
        gives modulus A), or unit energy of every wavelet in samples.
    axis : int, optional
        Axis of x along which to transform.
    workers : int, optional
        Threads of the native engine (as ``scipy.fft``'s ``workers``: None is 1, -1
        every CPU); the coefficients do not depend on it.
    chunk_size : int, optional
        Transform ``chunk_size`` samples along ``axis`` at a time, each chunk with the
        longest wavelet's reach (6 e-folding times) of its neighbours: the same numbers,
        with transforms of the chunks' length. None: the whole signal at once, unless
        its transforms would take more than 512 MiB; then the longest chunks that fit.
        A dask array keeps its own chunks.

    Returns
    -------
    coefs : ndarray or dask.array.Array
        Complex coefficients, shape ``(len(freqs),) + x.shape`` (complex64 for float16,
        float32 or complex64 x, else complex128); the phase advances as exp(2πi f t).
        Of a dask array, a dask array chunked along ``axis`` as x.
    coi : ndarray
        Per sample along ``axis``, the lowest frequency in Hz that the edges leave
        alone: √2 P / (2π d) with d the time to the nearer edge (inf at the edges).
        Coefficients at lower frequencies feel the edges.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> fs = 1000.0
    >>> t = np.arange(2000) / fs
    >>> x = 3.0 * np.cos(2 * np.pi * 40.0 * t)
    >>> W, coi = pelmora.scalogram(x, fs, [10.0, 40.0, 160.0])
    >>> np.round(np.abs(W[:, 1000]), 3)
    array([0., 3., 0.])
    >>> bool(coi[1000] < 10.0)
    True
    """
    x = x if chunked.is_dask_array(x) else np.asarray(x)
    if x.dtype.kind not in "biufc":
        raise TypeError(f"x must be numbers, not {x.dtype}")
    single = x.dtype in (np.float16, np.float32, np.complex64)
    complex_dtype = np.complex64 if single else np.complex128
    if x.ndim == 0:
        raise ValueError("x must have at least one dimension")
    if not -x.ndim <= axis < x.ndim:
        raise ValueError(f"axis {axis} is out of range for x of {x.ndim} dimensions")
    fs = float(fs)
    if not (math.isfinite(fs) and fs > 0):
        raise ValueError(f"fs must be a positive number, not {fs}")
    freqs = np.atleast_1d(np.asarray(freqs, dtype=np.float64))
    if freqs.ndim != 1 or freqs.size == 0:
        raise ValueError("freqs must be a non-empty sequence of frequencies")
    if not np.all((freqs > 0) & (freqs <= fs / 2)):
        raise ValueError(f"freqs must lie in (0, fs/2] = (0, {fs / 2:g}] Hz")
    if norm not in NORMS:
        raise ValueError(f"norm must be one of {NORMS}, not {norm!r}")
    shape = wavelet_shape(wavelet, w0=w0, gamma=gamma, beta=beta)

    n = x.shape[axis]
    if n == 0:
        raise ValueError("x must not be empty along axis")
    reach = int(math.ceil(PAD_TAUS * e_folding_time(freqs.min(), shape.p) * fs))
    options = dict(wavelet=wavelet, w0=w0, gamma=gamma, beta=beta, norm=norm, workers=workers)
    if chunked.is_dask_array(x):
        coefs = chunked.on_time_chunks(
            lambda block: scalogram(block, fs, freqs, axis=axis, **options)[0],
            x, axis % x.ndim, (reach, reach), freqs.size, complex_dtype)
        return coefs, cone_of_influence(n, fs, shape.p)
    rows = np.moveaxis(x, axis, -1).reshape(-1, n)
    if rows.dtype == np.float16:
        rows = rows.astype(np.float32)
    elif rows.dtype.kind not in "fc":
        rows = rows.astype(np.float64)
    # the forward spectra and one product, of every row, at the padded length
    work = 2 * rows.shape[0] * np.dtype(complex_dtype).itemsize
    size = chunked.chunk_length(chunk_size, n, reach, work)
    out = chunked.in_chunks(
        lambda lo, hi, kept: _transform_rows(rows[:, lo:hi], fs, freqs, shape, norm,
                                             complex_dtype, workers)[..., kept],
        n, slice(None), (reach, reach), size)
    moved = np.moveaxis(x, axis, -1).shape
    coefs = np.moveaxis(out.reshape((freqs.size,) + moved), -1, axis % x.ndim + 1)
    return coefs, cone_of_influence(n, fs, shape.p)


def _transform_rows(rows: np.ndarray, fs: float, freqs: np.ndarray, shape: "Shape", norm: str,
                    complex_dtype: Any, workers: Optional[int]) -> np.ndarray:
    """The coefficients ``(len(freqs), len(rows), n)`` of the rows of n samples."""
    n = rows.shape[-1]
    longest = e_folding_time(freqs.min(), shape.p) * fs
    nfft = scipy.fft.next_fast_len(n + min(int(math.ceil(PAD_TAUS * longest)), PAD_CAP * n))
    grid = scipy.fft.fftfreq(nfft, 1 / fs)

    def responses() -> Iterator[np.ndarray]:
        for f in freqs:
            yield fourier_wavelet(grid, f, shape, norm=norm, fs=fs).astype(complex_dtype)

    out = np.empty((freqs.size, rows.shape[0], n), dtype=complex_dtype)
    return convolve_bank(rows, responses(), out, nfft=nfft, workers=workers)


class Shape:
    """One analytic wavelet: its Fourier transform at the frequency ratios u, peak value
    1 at u = 1, its time-bandwidth product P, and ∫₀^∞ Ψ(u)² du."""

    def __init__(self, name: str, p: float, log_response: Any, energy: float) -> None:
        self.name, self.p, self._log, self.energy = name, p, log_response, energy

    def __call__(self, u: np.ndarray) -> np.ndarray:
        u = np.asarray(u, dtype=np.float64)
        out = np.zeros_like(u)
        positive = u > 0
        out[positive] = np.exp(self._log(u[positive]))
        return out


def wavelet_shape(wavelet: str, *, w0: float, gamma: float, beta: float) -> Shape:
    if wavelet == "morlet":
        if not (math.isfinite(w0) and w0 > 0):
            raise ValueError(f"w0 must be a positive number, not {w0}")
        # ∫₀^∞ exp(−ω₀²(u − 1)²) du
        energy = math.sqrt(math.pi) / w0 * (1 + erf(w0)) / 2
        return Shape("morlet", w0, lambda u: -(w0 * (u - 1)) ** 2 / 2, energy)
    if wavelet == "morse":
        if not (math.isfinite(gamma) and gamma > 0 and math.isfinite(beta) and beta > 0):
            raise ValueError(f"gamma and beta must be positive numbers, not {gamma}, {beta}")
        r = beta / gamma
        # ∫₀^∞ u^2β exp(2r(1 − u^γ)) du, by t = 2r u^γ
        log_energy = (2 * r + gammaln((2 * beta + 1) / gamma) - math.log(gamma)
                      - (2 * beta + 1) / gamma * math.log(2 * r))
        return Shape("morse", math.sqrt(beta * gamma),
                     lambda u: beta * np.log(u) + r * (1 - u ** gamma), math.exp(log_energy))
    raise ValueError(f"wavelet must be one of {WAVELETS}, not {wavelet!r}")


def fourier_wavelet(f_axis: np.ndarray, f: float, shape: Shape, *, norm: str,
                    fs: float) -> np.ndarray:
    """The Fourier transform, at the frequencies ``f_axis`` (Hz), of the wavelet of peak
    frequency f: 2·Ψ(f′/f) (amplitude), or scaled to unit energy in samples."""
    values = shape(np.asarray(f_axis) / f)
    if norm == "amplitude":
        return 2 * values
    # Σ|ψ[n]|² = ∫|Ψ(ν fs / f)|² dν over cycles per sample = (f / fs) · energy
    return values / math.sqrt(f / fs * shape.energy)


def e_folding_time(f: Any, p: float) -> Any:
    """τ(f) = √2 P / (2πf) in seconds: the time after which the power of the response
    to a spike has fallen by e²."""
    return math.sqrt(2) * p / (2 * np.pi * np.asarray(f, dtype=np.float64))


def cone_of_influence(n: int, fs: float, p: float) -> np.ndarray:
    """Per sample of n, the frequency whose e-folding time equals the time to the
    nearer edge (inf at the edges)."""
    distance = np.minimum(np.arange(n), np.arange(n)[::-1]) / fs
    with np.errstate(divide="ignore"):
        return math.sqrt(2) * p / (2 * np.pi * distance)
