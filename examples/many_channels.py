"""
Every pair of four channels, a transfer function and a confidence interval
==========================================================================

Four channels of a million samples, channel 1 hearing channel 0 through a two-tap
average: :func:`pelmora.csd_matrix` and :func:`pelmora.coherence_matrix` give every
pair at once, :func:`pelmora.transfer_function` the filter's response, and
:func:`pelmora.welch` an interval per bin and a max hold.
"""

import numpy as np
import scipy.signal

import pelmora

fs = 1000.0
rng = np.random.default_rng(0)
x = rng.standard_normal((4, 1_000_000))             # 4 channels along axis 0
x[1] += scipy.signal.lfilter([0.5, 0.5], 1.0, x[0])  # channel 1 hears channel 0

f, S = pelmora.csd_matrix(x, fs=fs, nperseg=512, workers=2)   # S: (4, 4, 257), Hermitian
_, C = pelmora.coherence_matrix(x, fs=fs, nperseg=512)
print(f"coherence of 0 and 1 at {f[20]:g} Hz: {C[0, 1, 20]:.2f}; of 2 and 3: {C[2, 3, 20]:.2f}")

# The response of the filter between channels 0 and 1 (noise at the output: H1).
_, H = pelmora.transfer_function(x[0], x[1], fs=fs, nperseg=512, estimator="H1")
print(f"|H| at {f[50]:g} Hz: {abs(H[50]):.3f} (the filter's gain: "
      f"{abs(np.cos(np.pi * f[50] / fs)):.3f})")

# A 95 % interval per bin, and the max hold over segments.
f, p, (lower, upper) = pelmora.welch(x[2], fs=fs, nperseg=512, confidence=0.95)
_, peak_hold = pelmora.welch(x[2], fs=fs, nperseg=512, average="max")
print(f"at {f[100]:g} Hz: {p[100]:.2e} in [{lower[100]:.2e}, {upper[100]:.2e}], "
      f"max hold {peak_hold[100]:.2e}")
