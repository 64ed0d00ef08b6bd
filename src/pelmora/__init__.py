"""Spectral analysis on FFTW: SciPy's spectral functions, and what lies beyond them.

``welch``, ``csd``, ``coherence``, ``periodogram``, ``spectrogram``, ``stft``, ``istft``,
``lombscargle`` and the class ``ShortTimeFFT`` take ``scipy.signal``'s arguments and give
its results, on N-d arrays, in one native engine. Beyond SciPy: Thomson's multitaper
spectra (``multitaper_psd``, ``multitaper_csd``, ``multitaper_coherence``,
``multitaper_spectrogram``, ``harmonic_ftest``), every pair of many channels
(``csd_matrix``, ``coherence_matrix``), input-output systems (``transfer_function``),
confidence intervals, recordings with gaps (``nan_policy``), dask arrays
(:mod:`pelmora.sums.chunked`), ``WelchStream`` for a signal that arrives in pieces, and
MNE-Python's time-frequency transforms (``tfr_array_morlet``, ``tfr_array_multitaper``).
The estimator objects with a fixed floating-point order live in :mod:`pelmora.cdensor`
(``CDensor`` for float64 signals, ``CDensor32`` for float32 signals).
"""

__version__ = "0.1.0"

import os
import sys

__all__ = ["welch", "csd", "coherence", "csd_matrix", "coherence_matrix", "transfer_function",
           "periodogram", "spectrogram", "stft", "istft", "check_COLA", "check_NOLA",
           "ShortTimeFFT", "WelchStream", "multitaper_psd", "multitaper_csd",
           "multitaper_coherence", "multitaper_spectrogram", "harmonic_ftest", "lombscargle",
           "tfr_array_morlet", "tfr_array_multitaper", "cwt", "scalogram",
           "plan_mode", "set_plan_mode"]


def _run_by_the_command() -> bool:
    """Whether the program is the ``pelmora`` command or ``python -m pelmora``."""
    program = (getattr(sys, "argv", None) or [""])[0]  # an embedded Python may have none
    command = os.path.splitext(os.path.basename(program))[0] == "pelmora"
    module = " ".join(getattr(sys, "orig_argv", [])[1:3]) == "-m pelmora"
    return command or module


def _import_library() -> None:
    """Imports the library whole, once, and binds its public names here."""
    from pelmora import _public
    globals().update((name, getattr(_public, name)) for name in __all__)


def __getattr__(name: str):
    # Reached only by the command, before it has imported the library: a public name
    # imports it then.
    if name in __all__:
        _import_library()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# The library imports NumPy, SciPy and its native modules, which takes about a second. The
# command parses its arguments first, so that --help, --version and a mistyped option answer
# at once, and imports the library after that, on its main thread
# (pelmora.cli.options.exit_status). Every other program imports it whole here: a name
# imported on first use, by a thread that races a fork, could leave the child waiting on
# the import lock for ever.
if not _run_by_the_command():
    from pelmora._public import (ShortTimeFFT, WelchStream, check_COLA, check_NOLA, coherence,
                                 coherence_matrix, csd, csd_matrix, cwt, harmonic_ftest, istft,
                                 lombscargle, multitaper_coherence, multitaper_csd,
                                 multitaper_psd, multitaper_spectrogram, periodogram,
                                 plan_mode, scalogram, set_plan_mode, spectrogram, stft,
                                 tfr_array_morlet, tfr_array_multitaper, transfer_function,
                                 welch)
