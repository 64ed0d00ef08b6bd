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
    """Welch estimator of densities of float64 signals."""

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
    def Nft(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Navg(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def f(self) -> NDArray[np.float64]: ...
    @property
    def is_complex(self) -> bool: ...
    def psd(self, X: Union[NDArray[np.float64], Sequence[float]], /) -> NDArray[np.float64]: ...
    def cross(
        self, X: NDArray[np.float64], Y: NDArray[np.float64]
    ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.complex128]]: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: Any, /) -> NoReturn: ...

class CDensor32:
    """Welch estimator of densities of float32 signals."""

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
    def Nft(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Navg(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def f(self) -> NDArray[np.float64]: ...
    @property
    def is_complex(self) -> bool: ...
    def psd(self, X: NDArray[np.float32], /) -> NDArray[np.float32]: ...
    def cross(
        self, X: NDArray[np.float32], Y: NDArray[np.float32]
    ) -> Tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.complex64]]: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: Any, /) -> NoReturn: ...
