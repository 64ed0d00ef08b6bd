"""
Which channels hear each other
==============================

Four channels of noise; channel 1 also hears channel 0 through a two-tap average, and
channel 3 hears channel 2 through a delay. :func:`pelmora.coherence_matrix` gives
every pair's coherence from one pass, and :func:`pelmora.transfer_function` the
response from channel 0 to channel 1, which the plot sets against the filter's own.
"""

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import pelmora

fs = 1000.0
rng = np.random.default_rng(0)
x = rng.standard_normal((4, 200_000))
x[1] += scipy.signal.lfilter([0.5, 0.5], 1.0, x[0])
x[3] += np.roll(x[2], 5)

f, C = pelmora.coherence_matrix(x, fs=fs, nperseg=512)
_, H = pelmora.transfer_function(x[0], x[1], fs=fs, nperseg=512, estimator="H1")
band = (f > 10) & (f < 100)
mean = C[..., band].mean(axis=-1)
print("mean coherence from 10 to 100 Hz:")
print(np.array2string(mean, precision=2, suppress_small=True))

_, true = scipy.signal.freqz([0.5, 0.5], 1.0, worN=f, fs=fs)

fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.8), layout="constrained")
image = left.imshow(mean, vmin=0, vmax=1, cmap="viridis")
left.set(xticks=range(4), yticks=range(4), xlabel="channel j", ylabel="channel i",
         title="coherence, 10–100 Hz")
fig.colorbar(image, ax=left)
right.plot(f, np.abs(H), lw=1, label="|H1| from channels 0 → 1")
right.plot(f, np.abs(true), "k--", lw=1, label="the filter's |H|")
right.set(xlabel="frequency (Hz)", ylabel="gain", xlim=(0, fs / 2),
          title="transfer_function")
right.legend(loc="upper right")
plt.show()
