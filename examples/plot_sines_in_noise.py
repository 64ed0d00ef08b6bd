"""
Two sines in noise, with a 95 % interval
========================================

:func:`pelmora.welch` with ``confidence=0.95`` returns, beside the density, a
chi-squared interval per bin from the equivalent degrees of freedom of the
overlapping segments. The density follows SciPy's convention: white noise of variance
σ² sits at σ²/(fs/2) per Hz, and a sine of amplitude A puts A²/2 into its peak's area.
"""

import matplotlib.pyplot as plt
import numpy as np

import pelmora

fs = 1000.0
t = np.arange(int(30 * fs)) / fs
rng = np.random.default_rng(7)
noise_sd = 0.5
x = np.sin(2 * np.pi * 50 * t) + 0.1 * np.sin(2 * np.pi * 120 * t)
x += noise_sd * rng.standard_normal(t.size)

f, p, (lower, upper) = pelmora.welch(x, fs=fs, nperseg=1024, confidence=0.95)

floor = noise_sd**2 / (fs / 2)
print(f"noise floor expected {floor:.2e} per Hz, median of the estimate {np.median(p):.2e}")
print(f"variance from the density: {np.sum(p) * (f[1] - f[0]):.3f}, "
      f"expected {noise_sd**2 + 0.5 + 0.1**2 / 2:.3f}")

fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
ax.fill_between(f, 10 * np.log10(lower), 10 * np.log10(upper), color="C0", alpha=0.3,
                label="95 % interval")
ax.plot(f, 10 * np.log10(p), color="C0", lw=1, label="welch, nperseg 1024")
ax.axhline(10 * np.log10(floor), color="k", ls="--", lw=1, label="σ²/(fs/2)")
ax.set(xlabel="frequency (Hz)", ylabel="density (dB re 1 unit²/Hz)", xlim=(0, fs / 2),
       title="Sines of amplitude 1 and 0.1 in white noise")
ax.legend(loc="upper right")
plt.show()
