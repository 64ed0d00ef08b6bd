"""The native engine's integer codes for string options, and its thread cap.

Written here once, in the order of the engine's enums; every Python module that hands an
option to the engine looks its code up here.
"""

from __future__ import annotations

# Detrend of each segment (None: none).
DETREND_CODES = {None: 0, "constant": 1, "linear": 2}
# How segment spectra are combined: summed, kept one row per segment, or held.
COMBINE_CODES = {"sum": 0, "per_segment": 1, "max": 2, "min": 3}
# What a short-time transform returns of each bin.
FORM_CODES = {"power": 0, "complex": 1, "magnitude": 2, "angle": 3}
# How a multitaper estimate weighs its tapers' spectra.
TAPER_COMBINE_CODES = {"fixed": 0, "adaptive": 1, "tapered": 2}
# The Lomb-Scargle periodogram's normalizations.
NORMALIZATION_CODES = {"power": 0, "normalize": 1, "amplitude": 2}

# The most threads any entry point starts for one call, the estimator objects included;
# a larger request is served with this many.
MAX_WORKERS = 4096
