"""
The two conventions side by side
================================

:func:`pelmora.welch` follows SciPy: the density is divided by fs·Σw². The estimator
object :class:`pelmora.cdensor.CDensor` scales its window to a mean of 1 and divides
by Nft·rate instead, and does not halve the last bin of an even Nft. With the same
segments and no detrending the two differ by Σw²/(Nft·mean(w)²), 1.5 for a Hann
window, and twice that at the last bin.
"""

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import pelmora
from pelmora.cdensor import CDensor

rate, nft = 1000.0, 256
x = np.random.default_rng(1).standard_normal(100_000)

estimator = CDensor(Nft=nft, rate=rate)  # Hann window, hop Nft/2
p_objects = estimator.psd(x)
f, p_scipy = pelmora.welch(x, fs=rate, nperseg=nft, noverlap=nft - estimator.Nstep,
                           detrend=False)

w = scipy.signal.get_window("hann", nft)
factor = np.sum(w**2) / (nft * np.mean(w) ** 2)
ratio = p_objects / p_scipy
print(f"Σw²/(Nft·mean(w)²) = {factor:.4f}")
print(f"ratio below Nyquist: {ratio[:-1].min():.4f} … {ratio[:-1].max():.4f}; "
      f"at Nyquist: {ratio[-1]:.4f}")

fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 5), sharex=True, layout="constrained")
top.plot(f, 10 * np.log10(p_scipy), lw=1, label="pelmora.welch (SciPy's convention)")
top.plot(estimator.f, 10 * np.log10(p_objects), lw=1, label="CDensor.psd")
top.set(ylabel="dB re 1 unit²/Hz", title="White noise of variance 1")
top.legend(loc="lower left")
bottom.plot(f, ratio, lw=1)
bottom.set(xlabel="frequency (Hz)", ylabel="CDensor / welch", ylim=(0, 3.5))
plt.show()
