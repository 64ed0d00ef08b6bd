"""
A chirp and a burst: scalogram beside spectrogram
=================================================

:func:`pelmora.scalogram` (an analytic Morse wavelet, frequencies in Hz) and
:func:`pelmora.spectrogram` of a chirp from 20 to 100 Hz and a short 120 Hz burst in
noise. The wavelets keep the burst short in time at high frequencies and the chirp
sharp at low ones; the hatched cone of influence is where the edges of the recording
reach the wavelets.
"""

import matplotlib.pyplot as plt
import numpy as np

import pelmora

fs = 1000.0
t = np.arange(int(4 * fs)) / fs
rng = np.random.default_rng(7)
chirp = np.sin(2 * np.pi * (20 * t + 10 * t**2))
burst = 2 * np.exp(-((t - 2.5) / 0.05) ** 2) * np.cos(2 * np.pi * 120 * t)
x = chirp + burst + 0.1 * rng.standard_normal(t.size)

freqs = np.geomspace(5, 250, 100)
W, coi = pelmora.scalogram(x, fs, freqs, "morse", gamma=3, beta=20, workers=2)
f, times, sxx = pelmora.spectrogram(x, fs, nperseg=256, noverlap=224)
print(f"scalogram {W.shape}, |W| of the chirp at 1 s: "
      f"{np.abs(W[np.argmin(np.abs(freqs - 40)), 1000]):.2f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained", sharey=True)
mesh = left.pcolormesh(t, freqs, 10 * np.log10(np.abs(W) ** 2), shading="nearest",
                       vmin=-40, cmap="magma", rasterized=True)
left.fill_between(t, freqs[0], np.clip(coi, freqs[0], freqs[-1]), color="white",
                  alpha=0.35, hatch="//", linewidth=0)
left.set(yscale="log", ylim=(freqs[0], freqs[-1]), xlabel="time (s)",
         ylabel="frequency (Hz)", title="pelmora.scalogram (Morse 3, 20)")
fig.colorbar(mesh, ax=left, label="|W|² (dB)")
band = (f >= 5) & (f <= 250)
mesh = right.pcolormesh(times, f[band], 10 * np.log10(sxx[band]), shading="nearest",
                        cmap="magma", rasterized=True)
right.set(xlabel="time (s)", title="pelmora.spectrogram (256 samples)")
fig.colorbar(mesh, ax=right, label="dB re 1 unit²/Hz")
plt.show()
