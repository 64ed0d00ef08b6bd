"""
Denoising speech by spectral subtraction
========================================

A real voice (three short phrases from the voice prompts in Debian's ``alsa-utils``)
is buried in white noise at 5 dB SNR, then cleaned up with :func:`pelmora.stft`, a gain
on every time-frequency cell, and :func:`pelmora.istft`.

Spectral subtraction rests on the noise being steady and unrelated to the speech: in
each cell of the short-time transform the noisy power ``P = |Y|²`` is then, on average,
the speech power plus the noise power N(f) of that frequency. N(f) is measured where
nobody speaks: here, as the mean power of the tenth of the frames with the least energy,
which needs no knowledge of where the pauses are. Each cell keeps max(P − αN, βN) of its
power. With α = 4 it loses more than the mean noise, because the noise in a single cell
often rises well above its mean; the floor βN (β = 0.02) keeps cells from dropping to
zero here and there at random, which would leave scattered short tones, the "musical
noise" of this method. The cell is scaled by the square root of what it keeps over P,
and its noisy phase is left as it is. Running the inverse on the untouched transform
gives the input back, which the example checks first; the signal-to-noise ratios are
measured against the clean recording.

The recordings are not part of the repository: ``scripts/fetch-speech-sample.sh``
(which ``make docs`` runs) extracts them from Debian's package into
``build/docs/data/``; set ``PELMORA_SPEECH_WAV`` to the path of a WAV file to denoise
another recording instead.
"""

import os
import sys
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

import pelmora


def read_wav(path):
    rate, data = wavfile.read(path)
    # Integer samples count steps of full scale; 8-bit ones are unsigned around 128.
    if data.dtype == np.uint8:
        data = (data - 128.0) / 128
    elif np.issubdtype(data.dtype, np.integer):
        data = data / -float(np.iinfo(data.dtype).min)
    if data.ndim > 1:
        data = data.mean(axis=1)
    return rate, data.astype(np.float64)


# The data is found from this file's place in the repository, whatever the working
# directory; the gallery defines no __file__ but, like python itself, puts the example's
# path in sys.argv[0].
data_dir = Path(sys.argv[0]).resolve().parent.parent / "build" / "docs" / "data"
if os.environ.get("PELMORA_SPEECH_WAV"):
    paths = [Path(os.environ["PELMORA_SPEECH_WAV"])]
else:
    paths = [data_dir / name for name in ("Front_Left.wav", "Front_Center.wav",
                                          "Front_Right.wav")]
for path in paths:
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: run scripts/fetch-speech-sample.sh "
                                "or set PELMORA_SPEECH_WAV to a WAV file")

# Speech carries little above 8 kHz, so 16 kHz sampling keeps the voice and saves two
# thirds of the work; a quarter second between phrases gives natural pauses.
fs = 16000
pieces = []
for path in paths:
    rate, data = read_wav(path)
    pieces += [resample_poly(data, fs, rate), np.zeros(fs // 4)]
clean = np.concatenate(pieces)

snr_in = 5.0
rng = np.random.default_rng(2024)
noise = rng.standard_normal(clean.size)
noise *= np.sqrt(np.mean(clean**2) / np.mean(noise**2) / 10 ** (snr_in / 10))
noisy = clean + noise


def snr_db(reference, estimate):
    return 10 * np.log10(np.sum(reference**2) / np.sum((reference - estimate) ** 2))


# 32 ms frames are short enough for speech to be nearly steady within one; at 75 %
# overlap every sample lies under four Hann windows, so the inverse can undo the windowing.
stft_args = dict(fs=fs, nperseg=512, noverlap=384)
f, t, zxx = pelmora.stft(noisy, **stft_args, workers=2)
_, back = pelmora.istft(zxx, **stft_args, workers=2)
print(f"round trip without a mask: largest difference "
      f"{np.max(np.abs(back[:noisy.size] - noisy)):.1e}")

power = np.abs(zxx) ** 2
frame_energy = power.sum(axis=0)
quiet = frame_energy <= np.quantile(frame_energy, 0.1)
noise_power = power[:, quiet].mean(axis=1, keepdims=True)
print(f"noise estimated from {quiet.sum()} of {t.size} frames")

alpha, beta = 4.0, 0.02
kept = np.maximum(power - alpha * noise_power, beta * noise_power)
gain = np.sqrt(kept / power)
_, denoised = pelmora.istft(gain * zxx, **stft_args, workers=2)
denoised = denoised[:clean.size]

print(f"{clean.size / fs:.1f} s of speech at {fs} Hz; SNR against the clean recording: "
      f"{snr_db(clean, noisy):.1f} dB noisy, {snr_db(clean, denoised):.1f} dB denoised")

# One colour scale for the three panels, so that darker really means less power; the
# clean recording's digital silence would be minus infinity in dB without the offset.
panels = [("clean", clean), (f"noisy, {snr_in:g} dB SNR", noisy),
          (f"spectral subtraction (α = {alpha:g}, β = {beta:g})", denoised)]
levels = [10 * np.log10(np.abs(pelmora.stft(x, **stft_args, workers=2)[2]) ** 2 + 1e-12)
          for _, x in panels]
vmax = max(level.max() for level in levels)
vmin = vmax - 80

fig, axes = plt.subplots(3, 1, figsize=(8, 8), sharex=True, sharey=True,
                         layout="constrained")
for ax, (title, _), level in zip(axes, panels, levels):
    mesh = ax.pcolormesh(t, f / 1000, level, shading="nearest", vmin=vmin, vmax=vmax,
                         cmap="magma")
    ax.set(ylabel="frequency (kHz)", title=title)
axes[-1].set_xlabel("time (s)")
fig.colorbar(mesh, ax=axes, label="dB re (full scale)²")

fig, ax = plt.subplots(figsize=(8, 3), layout="constrained")
time = np.arange(clean.size) / fs
ax.plot(time, noisy, lw=0.5, color="0.7", label="noisy")
ax.plot(time, denoised, lw=0.5, color="C0", label="denoised")
ax.set(xlabel="time (s)", ylabel="amplitude", xlim=(0, time[-1]))
ax.legend(loc="upper right")
plt.show()
