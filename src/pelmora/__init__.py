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

# The package imports NumPy, SciPy and its native modules, which takes a moment. When the
# ``pelmora`` command is what imports it, a Ctrl-C meanwhile ends the command in one line,
# as it does later; for any other program it stays a KeyboardInterrupt.
try:
    from pelmora.spectral.lombscargle import lombscargle
    from pelmora.spectral.matrix import coherence_matrix, csd_matrix
    from pelmora.spectral.multitaper import (harmonic_ftest, multitaper_coherence,
                                             multitaper_csd, multitaper_psd,
                                             multitaper_spectrogram)
    from pelmora.spectral.short_time import periodogram, spectrogram, stft
    from pelmora.spectral.short_time_fft import ShortTimeFFT
    from pelmora.spectral.inverse import check_COLA, check_NOLA, istft
    from pelmora.spectral.welch import coherence, csd, welch
    from pelmora.sums.stream import WelchStream
    from pelmora.spectral.transfer import transfer_function
    from pelmora.timefreq.tfr import tfr_array_morlet, tfr_array_multitaper
    from pelmora.timefreq.analytic import scalogram
    from pelmora.timefreq.cwt import cwt
    from pelmora import plans as _plans
    from pelmora.plans import plan_mode, set_plan_mode
    _plans._from_environment()
except KeyboardInterrupt:  # pragma: no cover - tested in a subprocess
    _command = os.path.splitext(os.path.basename(sys.argv[0]))[0] == "pelmora"
    _module = " ".join(getattr(sys, "orig_argv", [])[1:3]) == "-m pelmora"
    if not (_command or _module):
        raise
    print("\npelmora: interrupted", file=sys.stderr)
    raise SystemExit(130) from None

__all__ = ["welch", "csd", "coherence", "csd_matrix", "coherence_matrix", "transfer_function",
           "periodogram", "spectrogram", "stft", "istft", "check_COLA", "check_NOLA",
           "ShortTimeFFT", "WelchStream", "multitaper_psd", "multitaper_csd",
           "multitaper_coherence", "multitaper_spectrogram", "harmonic_ftest", "lombscargle",
           "tfr_array_morlet", "tfr_array_multitaper", "cwt", "scalogram",
           "plan_mode", "set_plan_mode"]
