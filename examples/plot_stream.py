"""
An estimate that grows as pieces arrive
=======================================

:class:`pelmora.WelchStream` takes a signal in pieces of any length and can give its
estimate at any time; that estimate equals :func:`pelmora.welch` of everything fed so
far. The picture shows the estimate after a tenth, a third and all of a recording.
"""

import matplotlib.pyplot as plt
import numpy as np

import pelmora

fs = 48_000.0
rng = np.random.default_rng(5)
t = np.arange(int(10 * fs)) / fs
x = 0.01 * np.sin(2 * np.pi * 3000 * t) + 0.1 * rng.standard_normal(t.size)

stream = pelmora.WelchStream(fs=fs, nperseg=2048)
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
fed = 0
for fraction in (0.1, 1 / 3, 1.0):
    stop = int(fraction * x.size)
    while fed < stop:  # pieces of uneven length, as a sound card delivers them
        piece = x[fed:min(stop, fed + int(rng.integers(100, 5000)))]
        stream.update(piece)
        fed += piece.size
    f, p = stream.result()
    ax.plot(f, 10 * np.log10(p), lw=1, label=f"{stream.n_segments} segments")

_, whole = pelmora.welch(x, fs=fs, nperseg=2048)
print(f"{stream.n_samples} samples in pieces; the stream equals one welch call to "
      f"{np.max(np.abs(p - whole)) / whole.max():.0e} of the peak")

ax.set(xlabel="frequency (Hz)", ylabel="dB re 1 unit²/Hz", xlim=(0, fs / 2),
       title="A 3 kHz tone in noise, fed to WelchStream")
ax.legend(loc="upper right")
plt.show()
