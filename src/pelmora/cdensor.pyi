"""Welch estimators of power and cross spectral densities, on FFTW.

``CDensor`` computes in 64-bit floats, ``CDensor32`` in 32-bit floats.
"""

from typing import Any, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import DTypeLike, NDArray

# A name as scipy.signal.get_window takes it ("hann"), a name with its
# parameters (("kaiser", 8.0)), a number (a Gaussian's standard deviation), or
# "box" for no window.
_Window = Union[str, float, Tuple[Any, ...]]

class CDensor:
    """Welch estimator of densities of float64 signals.

    Built once and called on as many signals as you like: :meth:`psd` gives the power
    spectral density of one signal, :meth:`cross` both densities and the cross density
    of two, in one pass. Every floating-point step is fixed (the order of operations,
    one rounding per operation), so the same signal gives the same bits.

    Parameters
    ----------
    Nft : int or None, default: None
        FFT length in samples, which is also the segment length; when None,
        ``int(rate / rbw)``.
    rbw : float or None, default: None
        Resolution bandwidth in Hz, used when ``Nft`` is None.
    rate : float, default: 1.0
        Sample rate in Hz.
    window : str, float or tuple, default: "hann"
        Anything ``scipy.signal.get_window(window, Nft)`` accepts (its periodic form),
        or ``"box"`` for none. The window is scaled to a mean of 1.
    step : float, default: 0.5
        Hop between segment starts as a fraction of ``Nft``:
        ``Nstep = int(Nft * step)``.
    threads : int, default: 1
        Operating-system threads over which each call spreads its segments, 1 to 4096.
    dtype : data-type, default: numpy.float64
        The signals' type; CDensor takes only float64 (CDensor32 for the other type).

    Raises
    ------
    RuntimeError
        ``Nft`` of 0; a hop of 0 samples (``Nft=1``, or ``step=0``); ``threads``
        outside 1 to 4096; another ``dtype``.
    OverflowError
        ``Nft`` above 2147483647: FFTW plans lengths as a C ``int``.
    MemoryError
        Buffers that cannot be allocated.

    See Also
    --------
    pelmora.welch : SciPy's convention, on N-d arrays.

    Notes
    -----
    The densities are not SciPy's. With the window w scaled to a mean of 1 and FFTW's
    unnormalised transform X_j of segment j (not detrended), ``psd[k] = 2 / (Navg ·
    Nft · rate) · Σ_j |X_j[k]|²`` for k ≥ 1 and half that at k = 0; the last bin of an
    even ``Nft`` is not halved. Against ``scipy.signal.welch(x, fs=rate, window=w,
    nperseg=Nft, noverlap=Nft - Nstep, detrend=False)``, which divides by
    ``rate · Σw²``, that is ``welch · Σw² / (Nft · mean(w)²)``, twice that at
    k = Nft/2 of an even ``Nft``: 1.5 and 3 times for a Hann window.

    Calls on one estimator from several Python threads are serialised; distinct
    estimators compute in parallel, with the interpreter lock released for the whole
    computation. A failure inside a computation leaves the estimator usable.
    Estimators cannot be pickled or copied: build a new one with the same arguments.

    Examples
    --------
    >>> import numpy as np
    >>> from pelmora.cdensor import CDensor
    >>> est = CDensor(Nft=1000, rate=1000.0)
    >>> t = np.arange(60_000) / 1000.0
    >>> x = np.sin(2 * np.pi * 50 * t).astype(np.float64)
    >>> pxx = est.psd(x)
    >>> est.Nout, est.Nstep, est.Navg
    (501, 500, 119)
    >>> float(est.f[np.argmax(pxx)])
    50.0

    Against ``pelmora.welch`` with the same segments, for a Hann window:

    >>> import pelmora
    >>> noise = np.random.default_rng(0).standard_normal(10_000).astype(np.float64)
    >>> _, p = pelmora.welch(noise, fs=1000.0, nperseg=1000, detrend=False)
    >>> print(np.round(est.psd(noise) / p, 5)[[0, 1, 250, 500]])
    [1.5 1.5 1.5 3. ]
    """

    def __init__(
        self,
        Nft: Optional[int] = ...,
        rbw: Optional[float] = ...,
        rate: float = ...,
        window: _Window = ...,
        step: float = ...,
        threads: int = ...,
        dtype: DTypeLike = ...,
    ) -> None: ...
    @property
    def Nft(self) -> int:
        """FFT length in samples (the segment length)."""
    @property
    def Nout(self) -> int:
        """Bins of each result: ``Nft // 2 + 1``."""
    @property
    def Nstep(self) -> int:
        """Hop between segment starts in samples: ``int(Nft * step)``."""
    @property
    def Navg(self) -> int:
        """Segments averaged by the latest call (0 before the first)."""
    @property
    def rate(self) -> float:
        """Sample rate in Hz."""
    @property
    def f(self) -> NDArray[np.float64]:
        """Bin frequencies in Hz, ``Nout`` of them (float64)."""
    @property
    def is_complex(self) -> bool:
        """Whether the estimator takes complex signals: False."""
    def psd(self, X: Union[NDArray[np.float64], Sequence[float]], /) -> NDArray[np.float64]:
        """Power spectral density of one signal.

        Parameters
        ----------
        X : array_like of float64
            The signal, one-dimensional, float64, writable and at least ``Nft``
            samples long. A C-contiguous array is read in place; anything else (a
            strided view, a list) goes through ``numpy.ascontiguousarray`` first. A
            read-only array is refused: open a memory map copy-on-write
            (``mmap_mode="c"``) rather than read-only.

        Returns
        -------
        ndarray of float64
            ``Nout`` densities per Hz, a new array (see the class's Notes for the
            scaling).

        Raises
        ------
        RuntimeError
            A signal shorter than one segment.
        ValueError
            A signal of another type, or read-only.

        Examples
        --------
        >>> import numpy as np
        >>> from pelmora.cdensor import CDensor
        >>> est = CDensor(Nft=256, rate=100.0, window="box", step=1.0)
        >>> pxx = est.psd(np.ones(1024, dtype=np.float64))
        >>> round(float(pxx[0]), 5), float(pxx[1:].max()), est.Navg
        (2.56, 0.0, 4)
        """
    def cross(
        self, X: NDArray[np.float64], Y: NDArray[np.float64]
    ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.complex128]]:
        """Both power spectral densities of two signals and their cross density.

        Parameters
        ----------
        X, Y : array_like of float64
            Two signals, as :meth:`psd` takes them; segments are read from both at
            the same offsets.

        Returns
        -------
        pxx, pyy : ndarray of float64
            The densities of X and Y; ``pxx`` equals ``psd(X)``.
        pxy : ndarray of complex128
            The average of X·conj(Y), scaled as the densities are: the complex
            conjugate of ``scipy.signal.csd``'s conj(X)·Y.

        Examples
        --------
        >>> import numpy as np
        >>> from pelmora.cdensor import CDensor
        >>> est = CDensor(Nft=64, rate=64.0)
        >>> x = np.random.default_rng(1).standard_normal(6400).astype(np.float64)
        >>> pxx, pyy, pxy = est.cross(x, -x)
        >>> bool(np.allclose(pxy, -pxx)), pxy.dtype
        (True, dtype('complex128'))
        """
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: Any, /) -> NoReturn: ...

class CDensor32:
    """Welch estimator of densities of float32 signals.

    Built once and called on as many signals as you like: :meth:`psd` gives the power
    spectral density of one signal, :meth:`cross` both densities and the cross density
    of two, in one pass. Every floating-point step is fixed (the order of operations,
    one rounding per operation, in single precision throughout), so the same signal
    gives the same bits.

    Parameters
    ----------
    Nft : int or None, default: None
        FFT length in samples, which is also the segment length; when None,
        ``int(rate / rbw)``.
    rbw : float or None, default: None
        Resolution bandwidth in Hz, used when ``Nft`` is None.
    rate : float, default: 1.0
        Sample rate in Hz.
    window : str, float or tuple, default: "hann"
        Anything ``scipy.signal.get_window(window, Nft)`` accepts (its periodic form),
        or ``"box"`` for none. The window is scaled to a mean of 1.
    step : float, default: 0.5
        Hop between segment starts as a fraction of ``Nft``:
        ``Nstep = int(Nft * step)``.
    threads : int, default: 1
        Operating-system threads over which each call spreads its segments, 1 to 4096.
    dtype : data-type, default: numpy.float32
        The signals' type; CDensor32 takes only float32 (CDensor for the other type).

    Raises
    ------
    RuntimeError
        ``Nft`` of 0; a hop of 0 samples (``Nft=1``, or ``step=0``); ``threads``
        outside 1 to 4096; another ``dtype``.
    OverflowError
        ``Nft`` above 2147483647: FFTW plans lengths as a C ``int``.
    MemoryError
        Buffers that cannot be allocated.

    See Also
    --------
    pelmora.welch : SciPy's convention, on N-d arrays.

    Notes
    -----
    The densities are not SciPy's. With the window w scaled to a mean of 1 and FFTW's
    unnormalised transform X_j of segment j (not detrended), ``psd[k] = 2 / (Navg ·
    Nft · rate) · Σ_j |X_j[k]|²`` for k ≥ 1 and half that at k = 0; the last bin of an
    even ``Nft`` is not halved. Against ``scipy.signal.welch(x, fs=rate, window=w,
    nperseg=Nft, noverlap=Nft - Nstep, detrend=False)``, which divides by
    ``rate · Σw²``, that is ``welch · Σw² / (Nft · mean(w)²)``, twice that at
    k = Nft/2 of an even ``Nft``: 1.5 and 3 times for a Hann window.

    Calls on one estimator from several Python threads are serialised; distinct
    estimators compute in parallel, with the interpreter lock released for the whole
    computation. A failure inside a computation leaves the estimator usable.
    Estimators cannot be pickled or copied: build a new one with the same arguments.

    Examples
    --------
    >>> import numpy as np
    >>> from pelmora.cdensor import CDensor32
    >>> est = CDensor32(Nft=1000, rate=1000.0)
    >>> t = np.arange(60_000) / 1000.0
    >>> x = np.sin(2 * np.pi * 50 * t).astype(np.float32)
    >>> pxx = est.psd(x)
    >>> est.Nout, est.Nstep, est.Navg
    (501, 500, 119)
    >>> float(est.f[np.argmax(pxx)])
    50.0

    Against ``pelmora.welch`` with the same segments, for a Hann window:

    >>> import pelmora
    >>> noise = np.random.default_rng(0).standard_normal(10_000).astype(np.float32)
    >>> _, p = pelmora.welch(noise, fs=1000.0, nperseg=1000, detrend=False)
    >>> print(np.round(est.psd(noise) / p, 3)[[0, 1, 250, 500]])
    [1.5 1.5 1.5 3. ]
    """

    def __init__(
        self,
        Nft: Optional[int] = ...,
        rbw: Optional[float] = ...,
        rate: float = ...,
        window: _Window = ...,
        step: float = ...,
        threads: int = ...,
        dtype: DTypeLike = ...,
    ) -> None: ...
    @property
    def Nft(self) -> int:
        """FFT length in samples (the segment length)."""
    @property
    def Nout(self) -> int:
        """Bins of each result: ``Nft // 2 + 1``."""
    @property
    def Nstep(self) -> int:
        """Hop between segment starts in samples: ``int(Nft * step)``."""
    @property
    def Navg(self) -> int:
        """Segments averaged by the latest call (0 before the first)."""
    @property
    def rate(self) -> float:
        """Sample rate in Hz."""
    @property
    def f(self) -> NDArray[np.float64]:
        """Bin frequencies in Hz, ``Nout`` of them (float64)."""
    @property
    def is_complex(self) -> bool:
        """Whether the estimator takes complex signals: False."""
    def psd(self, X: NDArray[np.float32], /) -> NDArray[np.float32]:
        """Power spectral density of one signal.

        Parameters
        ----------
        X : array_like of float32
            The signal, one-dimensional, float32, writable and at least ``Nft``
            samples long. A C-contiguous array is read in place; anything else (a
            strided view, a list) goes through ``numpy.ascontiguousarray`` first. A
            read-only array is refused: open a memory map copy-on-write
            (``mmap_mode="c"``) rather than read-only.

        Returns
        -------
        ndarray of float32
            ``Nout`` densities per Hz, a new array (see the class's Notes for the
            scaling).

        Raises
        ------
        RuntimeError
            A signal shorter than one segment.
        ValueError
            A signal of another type, or read-only.

        Examples
        --------
        >>> import numpy as np
        >>> from pelmora.cdensor import CDensor32
        >>> est = CDensor32(Nft=256, rate=100.0, window="box", step=1.0)
        >>> pxx = est.psd(np.ones(1024, dtype=np.float32))
        >>> round(float(pxx[0]), 5), float(pxx[1:].max()), est.Navg
        (2.56, 0.0, 4)
        """
    def cross(
        self, X: NDArray[np.float32], Y: NDArray[np.float32]
    ) -> Tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.complex64]]:
        """Both power spectral densities of two signals and their cross density.

        Parameters
        ----------
        X, Y : array_like of float32
            Two signals, as :meth:`psd` takes them; segments are read from both at
            the same offsets.

        Returns
        -------
        pxx, pyy : ndarray of float32
            The densities of X and Y; ``pxx`` equals ``psd(X)``.
        pxy : ndarray of complex64
            The average of X·conj(Y), scaled as the densities are: the complex
            conjugate of ``scipy.signal.csd``'s conj(X)·Y.

        Examples
        --------
        >>> import numpy as np
        >>> from pelmora.cdensor import CDensor32
        >>> est = CDensor32(Nft=64, rate=64.0)
        >>> x = np.random.default_rng(1).standard_normal(6400).astype(np.float32)
        >>> pxx, pyy, pxy = est.cross(x, -x)
        >>> bool(np.allclose(pxy, -pxx)), pxy.dtype
        (True, dtype('complex64'))
        """
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: Any, /) -> NoReturn: ...
