"""The native engine's integer codes for string options, and its thread cap.

The engine's enums are the one source: its module exports each as a read-only mapping
from the option's Python value to its code (``_engine.DETREND``, ...), and ``MAX_WORKERS``.
Every Python module that hands an option to the engine looks its code up here. They are
read from the engine on first use, so that importing this module (as the command line's
parsers do) does not load it.
"""

from __future__ import annotations

# Name here: name in the native module.
_EXPORTED = {
    "DETREND_CODES": "DETREND",  # detrend of each segment (None: none)
    "COMBINE_CODES": "COMBINE",  # segment spectra summed, kept a row each, or held
    "FORM_CODES": "SPECTRUM_FORM",  # what a short-time transform returns of each bin
    "TAPER_COMBINE_CODES": "TAPER_COMBINE",  # how a multitaper estimate weighs its tapers
    "NORMALIZATION_CODES": "LOMB_NORMALIZATION",  # the Lomb-Scargle normalizations
    "WAVELET_OUTPUT_CODES": "WAVELET_OUTPUT",  # what a wavelet transform returns
    # The most threads any entry point starts for one call, the estimator objects
    # included; a larger request is served with this many.
    "MAX_WORKERS": "MAX_WORKERS",
}


def __getattr__(name):
    if name not in _EXPORTED:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from pelmora import _engine
    value = getattr(_engine, _EXPORTED[name])
    globals()[name] = value
    return value
