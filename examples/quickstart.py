"""
Two sines in noise, with an estimator object
============================================

The power spectral density of two sines in noise from
:class:`pelmora.cdensor.CDensor`, and the strongest peaks it shows. Run it with
``python examples/quickstart.py`` once pelmora is installed.
"""

import numpy as np

from pelmora.cdensor import CDensor

rate = 1000.0  # samples per second
t = np.arange(int(60 * rate)) / rate
rng = np.random.default_rng(2026)
x = 1.0 * np.sin(2 * np.pi * 50.0 * t) + 0.5 * np.sin(2 * np.pi * 120.0 * t)
x += 0.2 * rng.standard_normal(t.size)

# 1 Hz resolution: Nft = rate / rbw = 1000 samples, Hann window, half-overlapping segments.
estimator = CDensor(rbw=1.0, rate=rate)
density = estimator.psd(x)
f = estimator.f

print(f"{estimator.Navg} segments of {estimator.Nft} samples, {estimator.Nout} bins")
is_peak = (density[1:-1] > density[:-2]) & (density[1:-1] > density[2:])
peaks = np.flatnonzero(is_peak) + 1
strongest = peaks[np.argsort(density[peaks])[::-1][:2]]
for k in sorted(strongest):
    print(f"peak at {f[k]:7.2f} Hz: {density[k]:.4g} per Hz")
