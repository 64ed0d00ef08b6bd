#!/usr/bin/env python3
"""Benchmarks pelmora's tfr_array_morlet against MNE-Python's, one worker, beside the FFT
floor of the same transforms.

    make bench                      # builds fft_floor first
    python bench/wavelets_bench.py --floor build/bench/bench/fft_floor [--quick] [--md FILE]

The case is MNE-Python's EEG one: 20 epochs x 64 channels x 2000 samples at 1000 Hz,
40 log-spaced frequencies from 4 to 40 Hz with n_cycles = f / 2, output 'avg_power'.
Each round times one MNE call beside one of pelmora's (after a warm-up call that plans);
the speed-up is the median of the rounds' ratios. The floor is FFTW executing what the
wavelet bank cannot avoid: one r2c transform per signal and one complex inverse
transform per signal and frequency, of pelmora's transform length, on estimated plans,
nothing else. Results go to stdout and docs/wavelets-benchmarks.md.
"""

import argparse
import sys
import warnings
from pathlib import Path

import numpy as np

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SFREQ = 1000.0
SHAPE = (20, 64, 2000)
FREQS = np.logspace(np.log10(4.0), np.log10(40.0), 40)
GOAL = 3.0


def transform_length(n_times, longest_kernel):
    """pelmora's transform length: the smallest 2^a 3^b 5^c 7^d of at least n + reach."""
    target = n_times + (longest_kernel - 1) // 2
    best = None
    for p7 in (7 ** k for k in range(12)):
        for p5 in (5 ** k for k in range(16)):
            for p3 in (3 ** k for k in range(24)):
                v = p7 * p5 * p3
                while v < target:
                    v *= 2
                best = v if best is None else min(best, v)
    return best


def mne_call(x):
    from mne.time_frequency import tfr_array_morlet
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tfr_array_morlet(x, SFREQ, FREQS, n_cycles=FREQS / 2, output="avg_power",
                                n_jobs=1, verbose="error")


def ours_call(x):
    return pelmora.tfr_array_morlet(x, SFREQ, FREQS, n_cycles=FREQS / 2, output="avg_power",
                                    workers=1)


def run(floor, rounds, quick):
    shape = (4, 16, SHAPE[2]) if quick else SHAPE
    x = np.random.default_rng(2024).standard_normal(shape)
    theirs = mne_call(x)
    ours = ours_call(x)
    deviation = float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))
    from pelmora.timefreq.tfr_kernels import morlet_kernels
    longest = max(len(k) for k in morlet_kernels(SFREQ, FREQS, FREQS / 2, True))
    nfft = transform_length(shape[2], longest)
    signals = shape[0] * shape[1]
    floor_s = (floor.seconds(nfft, signals * len(FREQS), "double", 3, 1, "c2c-inverse")
               + floor.seconds(nfft, signals, "double", 3, 1))
    pl, mn, ratio = measure.interleaved_times(lambda: ours_call(x), lambda: mne_call(x),
                                              rounds)
    row = dict(shape="×".join(map(str, shape)), freqs=len(FREQS), nfft=nfft, pelmora_s=pl,
               mne_s=mn, ratio=ratio, floor_s=floor_s, deviation=deviation)
    print(f"{row['shape']} x {row['freqs']} freqs (nfft {nfft}): pelmora "
          f"{report.fmt_time(pl)}  MNE {report.fmt_time(mn)}  x{ratio:.1f} (goal {GOAL:g}x)  "
          f"floor {report.fmt_time(floor_s)} ({pl / floor_s:.2f}x of it)  deviation "
          f"{deviation:.1e}", flush=True)
    return row


def write_markdown(path, row, floor):
    lines = [
        "# Wavelet time-frequency benchmarks",
        "",
        "Written by `bench/wavelets_bench.py`: `pelmora.tfr_array_morlet` against",
        "MNE-Python's `tfr_array_morlet`, output `'avg_power'`, one worker, 1000 Hz,",
        "40 log-spaced frequencies 4–40 Hz, n_cycles = f / 2. The FFT floor is FFTW "
        f"({floor.fftw_version.get('double', '?')}) alone running one r2c transform per "
        "signal and one complex inverse per signal and frequency at pelmora's length, "
        "estimated plans.",
        "",
        "| epochs × channels × samples | freqs | nfft | pelmora | MNE-Python | speed-up "
        "| goal | FFT floor | pelmora / floor | largest deviation / peak |",
        "|---|---|---|---|---|---|---|---|---|---|",
        f"| {row['shape']} | {row['freqs']} | {row['nfft']} | {report.fmt_time(row['pelmora_s'])} "
        f"| {report.fmt_time(row['mne_s'])} | {row['ratio']:.1f}× | ≥ {GOAL:g}× "
        f"| {report.fmt_time(row['floor_s'])} | {row['pelmora_s'] / row['floor_s']:.2f}× "
        f"| {row['deviation']:.1e} |",
        "",
        "MNE-Python pads each signal to `next_fast_len(n + L − 1)` points (L the longest",
        "wavelet); pelmora centres each kernel circularly and needs only n + (L − 1)/2, so",
        "its transforms are shorter, and it sums the power as it goes instead of holding",
        "every epoch's coefficients. Timings on a shared machine vary from run to run.",
        "",
    ]
    Path(path).write_text("\n".join(lines), encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor", required=True, help="the fft_floor executable")
    parser.add_argument("--quick", action="store_true", help="a smaller case, fewer rounds")
    parser.add_argument("--md", default=str(ROOT / "docs" / "wavelets-benchmarks.md"))
    args = parser.parse_args()
    floor = measure.Floor(args.floor)
    row = run(floor, 1 if args.quick else 2, args.quick)
    if not args.quick:
        write_markdown(args.md, row, floor)


if __name__ == "__main__":
    main()
