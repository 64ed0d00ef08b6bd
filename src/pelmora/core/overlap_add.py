"""The nonzero-overlap-add (NOLA) check of an inverse short-time transform."""

from __future__ import annotations

import numpy as np

from pelmora.core.caller_warnings import warn_at_caller

# Below this, a sample's summed squared windows are taken as zero: the sample cannot be
# recovered from the segments that cover it (SciPy's threshold).
NOLA_TOLERANCE = 1e-10


def warn_unless_nola(norm, boundary):
    """SciPy's warning when some sample of an overlap-add is covered by no window weight
    above NOLA_TOLERANCE (`norm`: the summed squared windows of each output sample);
    without a boundary extension the ends are the likely cause, and the warning says
    so."""
    if not np.all(norm > NOLA_TOLERANCE):
        warn_at_caller("NOLA condition failed, STFT may not be invertible."
                       + ("" if boundary else " Possibly due to missing boundary"))
