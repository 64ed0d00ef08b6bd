"""The built-in demo signal: a few sines of known frequency and amplitude in white noise."""

from __future__ import annotations

from typing import Tuple

import numpy as np

RATE = 1000.0
SECONDS = 60.0
NFT = 1000  # 1 Hz bins: every tone falls on a bin
NOISE_RMS = 0.5
# (frequency in Hz, amplitude)
TONES = ((50.0, 1.0), (120.0, 0.5), (333.0, 0.2))
# The second signal of the cross demo: the same tones 2.5 ms later, other noise.
DELAY = 0.0025
SEED = 20240501


def signals(rate: float = RATE, seconds: float = SECONDS,
            seed: int = SEED) -> Tuple[np.ndarray, np.ndarray]:
    """Two float64 signals: the tones in noise, and the delayed tones in other noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(round(rate * seconds))) / rate
    x = NOISE_RMS * rng.standard_normal(t.size)
    y = NOISE_RMS * rng.standard_normal(t.size)
    for freq, amp in TONES:
        x += amp * np.sin(2 * np.pi * freq * t)
        y += amp * np.sin(2 * np.pi * freq * (t - DELAY))
    return x, y


def description() -> str:
    freqs = ", ".join(f"{f:g}" for f, _ in TONES)
    amps = ", ".join(f"{a:g}" for _, a in TONES)
    return (f"demo signal: {SECONDS:g} s at {RATE:g} Hz; sines at {freqs} Hz of amplitude "
            f"{amps} in white noise (rms {NOISE_RMS:g})")
