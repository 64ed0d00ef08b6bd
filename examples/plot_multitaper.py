"""
Multitaper, Welch and the periodogram of a short record
=======================================================

Two seconds of an EEG-like signal at 250 Hz: a background whose power falls with
frequency, an alpha rhythm around 10 Hz, a weak 40 Hz line and a strong slow wave at
1.3 Hz. Three estimates of its density from the same 500 samples:

- :func:`pelmora.periodogram` with a boxcar window: one transform of the whole record.
  Its bins scatter by a factor of ten and more, and the boxcar's sidelobes carry the
  slow wave's power far up the spectrum.
- :func:`pelmora.welch` on halves of the record (Hann, half overlap): three segments,
  half the periodogram's scatter in dB, but each bin now averages over a main lobe
  4 Hz wide.
- :func:`pelmora.multitaper_psd` with NW = 2: three Slepian tapers over the whole
  record, Welch's scatter within a band of 2·NW·fs/N = 2 Hz, half Welch's width around
  the slow wave and the line. The third taper keeps only 96 % of its energy inside that
  band, so a little of the slow wave still shows above 20 Hz (under 1 dB here, against
  about 4 dB for the boxcar).

The upper panel shows one record, with the multitaper estimate's 95 % interval and the
density of the background and the alpha rhythm the records are drawn from; the lower
one the scatter of each estimator over 200 such records, as the standard deviation of
its value in dB: where a sinusoid dominates, the scatter drops, over a band as wide as
the estimator's resolution.
"""

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import pelmora

fs, n, nw = 250.0, 500, 2.0
records = 200
rng = np.random.default_rng(7)

# The background and the alpha rhythm are white noise through two filters, so their
# true density is known; the filters run for a second before each record starts, which
# leaves no start-up transient in it.
background = ([0.15], [1.0, -0.95])
b, a = scipy.signal.butter(2, [8.5, 11.5], btype="bandpass", fs=fs)
alpha = (2.5 * b, a)
lead = int(fs)
noise = rng.standard_normal((2, records, lead + n))
x = (scipy.signal.lfilter(*background, noise[0])
     + scipy.signal.lfilter(*alpha, noise[1]))[:, lead:]
x += 0.01 * rng.standard_normal(x.shape)  # an amplifier's white floor
t = np.arange(n) / fs
phases = rng.uniform(0, 2 * np.pi, (2, records, 1))
x += 0.1 * np.sin(2 * np.pi * 40.0 * t + phases[0])
x += 3.0 * np.sin(2 * np.pi * 1.3 * t + phases[1])

f_true = np.linspace(0, fs / 2, 1001)
true = 2 / fs * (0.01**2
                 + np.abs(scipy.signal.freqz(*background, f_true, fs=fs)[1]) ** 2
                 + np.abs(scipy.signal.freqz(*alpha, f_true, fs=fs)[1]) ** 2)

f_p, p_p = pelmora.periodogram(x, fs, window="boxcar")
f_w, p_w = pelmora.welch(x, fs, nperseg=n // 2)
f_m, p_m, (low, high) = pelmora.multitaper_psd(x, fs, NW=nw, confidence=0.95)

ratios = scipy.signal.windows.dpss(n, nw, int(2 * nw), sym=False, return_ratios=True)[1]
print(f"NW={nw:g}: {np.sum(ratios > 0.9)} of {int(2 * nw)} tapers kept, band "
      f"2*NW*fs/N = {2 * nw * fs / n:g} Hz, bins of {f_m[1]:g} Hz (Welch's: {f_w[1]:g} Hz)")


def spread(p):
    """Standard deviation over the records of each bin's value in dB; 0 Hz and the last
    bin are left out, as they have half the degrees of freedom of the others."""
    return np.std(10 * np.log10(p[:, 1:-1]), axis=0)


estimates = [("periodogram", "periodogram (boxcar)", f_p, p_p, "0.6"),
             ("welch", f"welch, nperseg={n // 2} (Hann)", f_w, p_w, "tab:blue"),
             ("multitaper", f"multitaper_psd, NW={nw:g}", f_m, p_m, "tab:red")]
# Summaries over 20-120 Hz, away from the slow wave, the alpha rhythm and the line.
summary = []
for short, _, f, p, _ in estimates:
    keep = (f > 20) & (f < 120) & (np.abs(f - 40) > 4)
    excess = 10 * np.log10(p.mean(axis=0)[keep] / np.interp(f[keep], f_true, true))
    summary.append(f"{short} {np.median(spread(p)[keep[1:-1]]):.1f} dB "
                   f"({excess.mean():+.1f} dB)")
print("scatter over 20-120 Hz (mean level against the true density): "
      + ", ".join(summary))

fig, (ax_one, ax_spread) = plt.subplots(2, 1, figsize=(8, 7), layout="constrained",
                                        sharex=True)
for short, label, f, p, colour in estimates:
    ax_one.plot(f, 10 * np.log10(p[0]), color=colour, lw=1.6 if short == "multitaper" else 1,
                label=label)
    ax_spread.plot(f[1:-1], spread(p), color=colour, label=label)
ax_one.fill_between(f_m, 10 * np.log10(low[0]), 10 * np.log10(high[0]), color="tab:red",
                    alpha=0.2, lw=0, label="multitaper 95 % interval")
ax_one.plot(f_true, 10 * np.log10(true), "k--", lw=1, label="true background + alpha")
ax_one.set(ylabel="dB re 1 unit²/Hz", title="one record of 2 s", ylim=(-60, 20))
ax_one.legend(fontsize="small", loc="upper right")
ax_spread.set(xlabel="frequency (Hz)", ylabel="std over records (dB)",
              title=f"scatter over {records} records", xlim=(0, 60), ylim=(0, 8))
plt.show()
