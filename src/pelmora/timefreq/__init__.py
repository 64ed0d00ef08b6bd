"""Time-frequency analysis by wavelets: PyWavelets' ``cwt`` (:mod:`.cwt`, its wavelet
families in :mod:`.families`) and pelmora's analytic scalogram (:mod:`.analytic`)."""

from pelmora.timefreq.analytic import scalogram
from pelmora.timefreq.cwt import cwt

__all__ = ["cwt", "scalogram"]
