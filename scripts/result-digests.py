#!/usr/bin/env python3
"""Prints one line per estimate: its name and a digest of its result's bytes.

    python scripts/result-digests.py > gcc.txt
    PYTHONPATH=build/clang/stage python scripts/result-digests.py > clang.txt
    diff gcc.txt clang.txt

The estimates are defined to the last bit (every rounding in a fixed order, no fused
multiply-adds), so every build of the package, by any compiler and on any processor
(whether it runs the loops' AVX2 copies or not), must print the same lines. The calls
cover every per-segment loop: each detrend, real, complex and float32 input, windows and
none, lengths that leave vector tails, channels side by side, medians, threads.
"""

import hashlib

import numpy as np

import pelmora
from pelmora.cdensor import CDensor, CDensor32


def digest(result):
    parts = result if isinstance(result, tuple) else (result,)
    h = hashlib.sha256()
    for a in parts:
        a = np.ascontiguousarray(a)
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def calls():
    rng = np.random.default_rng(7)
    n = 400_003  # no multiple of a vector's width: every loop has a tail
    x, y = rng.standard_normal(n), rng.standard_normal(n)
    x32, y32 = x.astype(np.float32), y.astype(np.float32)
    xc = x + 1j * y
    side = rng.standard_normal((n // 7, 7))  # seven channels side by side along axis 0
    rows = rng.standard_normal((3, n // 3))
    # The SciPy-compatible functions measure the plans of transforms up to 16384 long, and
    # a measured plan may round differently from one process to the next: these segments
    # are longer, so that their plans are estimated and every digest is reproducible.
    seg, odd = 16_500, 16_501
    est = CDensor(Nft=1000, rate=3.0, window="hann", step=0.5)
    est2 = CDensor(Nft=1000, rate=3.0, window="hann", step=0.5, threads=2)
    est32 = CDensor32(Nft=999, rate=3.0, window=("kaiser", 8.0), step=0.25)
    return {
        "welch": lambda: pelmora.welch(x, nperseg=seg),
        "welch linear": lambda: pelmora.welch(x, nperseg=odd, detrend="linear"),
        "welch no detrend, boxcar": lambda: pelmora.welch(x, window="boxcar", nperseg=odd,
                                                          detrend=False),
        "welch float32 linear": lambda: pelmora.welch(x32, nperseg=seg, detrend="linear"),
        "welch complex": lambda: pelmora.welch(xc, nperseg=seg),
        "welch complex linear": lambda: pelmora.welch(xc, nperseg=odd, detrend="linear"),
        "welch median": lambda: pelmora.welch(x, nperseg=seg, average="median"),
        "welch spectrum two-sided": lambda: pelmora.welch(x, nperseg=seg, scaling="spectrum",
                                                          return_onesided=False),
        "welch side by side": lambda: pelmora.welch(side, nperseg=seg, axis=0),
        "welch side by side linear": lambda: pelmora.welch(side, nperseg=odd, axis=0,
                                                           detrend="linear"),
        "welch rows, 2 workers": lambda: pelmora.welch(rows, nperseg=seg, workers=2),
        "csd": lambda: pelmora.csd(x, y, nperseg=seg),
        "csd float32 linear": lambda: pelmora.csd(x32, y32, nperseg=odd, detrend="linear"),
        "coherence, 2 workers": lambda: pelmora.coherence(x, y, nperseg=seg, workers=2),
        "csd_matrix": lambda: pelmora.csd_matrix(rows, nperseg=seg),
        "csd_matrix side by side": lambda: pelmora.csd_matrix(side, nperseg=odd, axis=0,
                                                              channel_axis=1),
        "spectrogram": lambda: pelmora.spectrogram(x, nperseg=odd),
        "spectrogram complex": lambda: pelmora.spectrogram(xc, nperseg=seg, mode="complex",
                                                           return_onesided=False),
        "stft float32": lambda: pelmora.stft(x32, nperseg=seg),
        "periodogram": lambda: pelmora.periodogram(x, window="hann"),
        "CDensor psd": lambda: est.psd(x),
        "CDensor cross": lambda: est.cross(x, y),
        "CDensor psd, 2 threads": lambda: est2.psd(x),
        "CDensor cross, 2 threads": lambda: est2.cross(x, y),
        "CDensor32 psd": lambda: est32.psd(x32),
        "CDensor32 cross": lambda: est32.cross(x32, y32),
    }


def main():
    for name, call in calls().items():
        print(f"{digest(call())}  {name}")


if __name__ == "__main__":
    main()
