"""Welch estimates of power and cross spectral densities on FFTW.

The estimators live in :mod:`pelmora.cdensor` (``CDensor`` for float64 signals,
``CDensor32`` for float32 signals). ``welch``, ``csd`` and ``coherence`` take
``scipy.signal``'s arguments and give its results, on N-d arrays, in the same engine;
``csd_matrix``, ``coherence_matrix`` and ``transfer_function`` extend them to every
pair of many channels and to input-output systems; ``periodogram``, ``spectrogram``,
``stft`` and ``istft`` follow SciPy's too, and ``ShortTimeFFT`` is SciPy's class with
its transforms in the same engine.
``welch``, ``csd`` and ``coherence`` take dask arrays too (:mod:`pelmora.sums.chunked`), and
``WelchStream`` estimates a signal that arrives in pieces.
"""

__version__ = "0.1.0"

import importlib
from typing import TYPE_CHECKING, Any, List

# Each public name and the module that defines it, imported when the name is first used:
# ``import pelmora`` stays quick, and the command line, which imports its own needs
# where it can catch a Ctrl-C, never starts inside the package's imports.
_HOMES = {
    "welch": "pelmora.spectral.welch",
    "csd": "pelmora.spectral.welch",
    "coherence": "pelmora.spectral.welch",
    "csd_matrix": "pelmora.spectral.matrix",
    "coherence_matrix": "pelmora.spectral.matrix",
    "transfer_function": "pelmora.spectral.transfer",
    "periodogram": "pelmora.spectral.short_time",
    "spectrogram": "pelmora.spectral.short_time",
    "stft": "pelmora.spectral.short_time",
    "istft": "pelmora.spectral.inverse",
    "check_COLA": "pelmora.spectral.inverse",
    "check_NOLA": "pelmora.spectral.inverse",
    "ShortTimeFFT": "pelmora.spectral.short_time_fft",
    "WelchStream": "pelmora.sums.stream",
}

__all__ = list(_HOMES)

if TYPE_CHECKING:  # what type checkers and editors see
    from pelmora.spectral.inverse import check_COLA, check_NOLA, istft
    from pelmora.spectral.matrix import coherence_matrix, csd_matrix
    from pelmora.spectral.short_time import periodogram, spectrogram, stft
    from pelmora.spectral.short_time_fft import ShortTimeFFT
    from pelmora.spectral.transfer import transfer_function
    from pelmora.spectral.welch import coherence, csd, welch
    from pelmora.sums.stream import WelchStream


def __getattr__(name: str) -> Any:
    try:
        home = _HOMES[name]
    except KeyError:
        raise AttributeError(f"module 'pelmora' has no attribute {name!r}") from None
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
