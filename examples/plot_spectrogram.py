"""
A chirp and a frequency-modulated tone
======================================

:func:`pelmora.spectrogram` takes ``scipy.signal.spectrogram``'s arguments and gives
its numbers. Here a linear chirp from 200 Hz to 3.2 kHz and a tone swinging around
1.5 kHz, in white noise, drawn on a dB colour scale.
"""

import matplotlib.pyplot as plt
import numpy as np

import pelmora

fs = 8000.0
t = np.arange(int(20 * fs)) / fs
rng = np.random.default_rng(3)
chirp = np.sin(2 * np.pi * (200 * t + 75 * t**2))
tone = 0.5 * np.sin(2 * np.pi * 1500 * t + 60 * np.sin(2 * np.pi * 0.25 * t))
x = chirp + tone + 0.05 * rng.standard_normal(t.size)

f, times, sxx = pelmora.spectrogram(x, fs, nperseg=512, noverlap=384, workers=2)
print(f"{sxx.shape[0]} bins of {f[1] - f[0]:g} Hz, {sxx.shape[1]} segments "
      f"{times[1] - times[0]:g} s apart")

fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
mesh = ax.pcolormesh(times, f, 10 * np.log10(sxx), shading="nearest", vmin=-90,
                     cmap="magma")
fig.colorbar(mesh, ax=ax, label="dB re 1 unit²/Hz")
ax.set(xlabel="time (s)", ylabel="frequency (Hz)", title="pelmora.spectrogram")
plt.show()
