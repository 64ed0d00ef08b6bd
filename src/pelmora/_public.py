"""The public names of :mod:`pelmora`, imported whole: NumPy, SciPy and the native modules
with them, and the plan mode that ``PELMORA_PLANS`` asks for. ``import pelmora`` imports
this module at once; the ``pelmora`` command only when a command runs (see
:func:`pelmora._import_library`)."""

from pelmora.spectral.lombscargle import lombscargle
from pelmora.spectral.matrix import coherence_matrix, csd_matrix
from pelmora.spectral.multitaper import (harmonic_ftest, multitaper_coherence, multitaper_csd,
                                         multitaper_psd, multitaper_spectrogram)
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
