"""
pelmora in place of scipy.signal
================================

The same call, the same numbers, less waiting: ``welch`` of 16 channels of a million
samples from SciPy and from pelmora, their largest difference, and the density's
integral against the signal's variance.
"""

import time

import numpy as np
import scipy.signal

import pelmora

fs = 48_000.0
rng = np.random.default_rng(0)
t = np.arange(1_000_000) / fs
# 16 channels: white noise of variance 1, channel c with a 1 kHz tone of amplitude c / 10
x = rng.standard_normal((16, t.size)) + np.arange(16)[:, None] / 10 * np.sin(2e3 * np.pi * t)

for name, module in (("scipy.signal", scipy.signal), ("pelmora", pelmora)):
    start = time.perf_counter()
    f, pxx = module.welch(x, fs=fs, nperseg=4096)
    print(f"{name:13s} welch of {x.shape}: {time.perf_counter() - start:6.3f} s")

_, want = scipy.signal.welch(x, fs=fs, nperseg=4096)
print(f"largest difference relative to the largest value: "
      f"{np.max(np.abs(pxx - want)) / want.max():.1e}")

# The density integrates to the variance: noise (1) plus the tone's A²/2.
df = f[1] - f[0]
variance = pxx.sum(axis=-1) * df
print(f"channel 10: variance from the density {variance[10]:.3f}, expected {1 + 1.0**2 / 2:.3f}")
k = np.argmax(pxx[10])
print(f"channel 10: strongest bin at {f[k]:.1f} Hz")
