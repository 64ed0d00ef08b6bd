#!/usr/bin/env python3
"""Benchmarks pelmora's cwt against PyWavelets' (method='fft'), one worker and two, in one
run.

    python bench/cwt_bench.py [--n 160000] [--scales 300] [--md docs/cwt-benchmarks.md]

One random signal, scales log-spaced from 2 to 512 samples (the frequencies of a
scalogram from a quarter of the rate down), a real wavelet (morl) and a complex one
(cmor1.5-1.0). Each round times one PyWavelets call beside one of pelmora's (one
worker); the speed-up is the median of the rounds' ratios; with two workers pelmora is
timed alone against PyWavelets' median. The FFT floor is scipy.fft's time, on as many
workers, for the transforms pelmora's path does: overlap-save in blocks sized to each
scale's kernel (per block length the blocks' forward transforms; per scale the
kernel's transform and the inverse transforms of the blocks).
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy
import scipy.fft

import pelmora
from pelmora.timefreq import bank, families

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GOAL = 3.0
WAVELETS = ("morl", "cmor1.5-1.0")


def fft_floor(x, scales, wavelet, rounds, workers):
    """scipy.fft's time for the transforms of pelmora's path alone: per block length
    the forward transform of the blocks, per scale the kernel's transform and the
    inverse transform of the blocks (bank.block_plan's blocks)."""
    cwt_module = sys.modules["pelmora.timefreq.cwt"]
    wav = families.continuous_wavelet(wavelet)
    psi, grid = wav.wavefun(12)
    kernels = cwt_module._kernels(wav, psi, grid, grid, scales)
    real = not wav.complex_cwt
    plan = bank.block_plan(kernels, x.size, real)
    forward, inverse = ((scipy.fft.rfft, scipy.fft.irfft) if real else
                        (scipy.fft.fft, scipy.fft.ifft))
    dtype = float if real else complex
    work = [(np.zeros((b.number, b.length)), [np.zeros(kernels[s][0].size, dtype)
                                             for s in b.members], b.length) for b in plan]

    def transforms():
        for blocks, members, length in work:
            spectra = forward(blocks, axis=-1, workers=workers)
            for kernel in members:
                inverse(spectra * forward(kernel, length, workers=workers), length, axis=-1,
                        workers=workers)

    return measure.median_time(transforms, rounds), sorted({b.length for b in plan})


def measure_rows(n, count, rounds):
    import pywt
    x = np.random.default_rng(2024).standard_normal(n)
    scales = np.geomspace(2, 512, count)
    rows = []
    for wavelet in WAVELETS:
        ours, _ = pelmora.cwt(x, scales, wavelet, method="fft", workers=1)
        theirs, _ = pywt.cwt(x, scales, wavelet, method="fft")
        dev = float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))
        del ours, theirs
        pl, pw, ratio = measure.interleaved_times(
            lambda: pelmora.cwt(x, scales, wavelet, method="fft", workers=1),
            lambda: pywt.cwt(x, scales, wavelet, method="fft"), rounds, ours_per_round=1)
        two = measure.median_time(
            lambda: pelmora.cwt(x, scales, wavelet, method="fft", workers=2), rounds)
        for workers, ours, speedup in ((1, pl, ratio), (2, two, pw / two)):
            floor, lengths = fft_floor(x, scales, wavelet, rounds, workers)
            rows.append(dict(wavelet=wavelet, workers=workers, pelmora_s=ours, pywt_s=pw,
                             ratio=speedup, floor_s=floor,
                             lengths=f"{lengths[0]} to {lengths[-1]}", deviation=dev))
            print(f"{wavelet:12s} workers {workers} pelmora {report.fmt_time(ours):>9s}  "
                  f"PyWavelets {report.fmt_time(pw):>9s}  x{speedup:5.2f} (goal {GOAL:g}x)  "
                  f"floor {report.fmt_time(floor)} ({ours / floor:.2f}x)  deviation {dev:.1e}",
                  flush=True)
    return rows


def markdown(rows, n, count, load_before, load_after):
    import pywt
    lines = report.report_head("Benchmarks: cwt", "cwt_bench.py", load_before, load_after)
    lines += [f"One signal of {report.fmt_n(n)} samples, {count} scales log-spaced from 2 to "
              "512, `method='fft'`, pelmora on one worker and two (PyWavelets has no "
              "workers); PyWavelets' `cwt` in the same run. Times are medians, the "
              "speed-up on one worker the median of the rounds' ratios, on two the ratio "
              "of the medians. FFT floor: scipy.fft's time, on as many workers, for the "
              "transforms pelmora's path does (overlap-save: per "
              "block length the blocks' forward transforms, per scale the kernel's "
              "transform and the blocks' inverse ones). Deviation: largest difference "
              "from PyWavelets over its peak.", "",
              "| wavelet | workers | pelmora | PyWavelets | speed-up | goal | FFT floor | "
              "pelmora / floor | block lengths | largest deviation / peak |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['wavelet']} | {r['workers']} | {report.fmt_time(r['pelmora_s'])} "
                     f"| {report.fmt_time(r['pywt_s'])} | {report.fmt_ratio(r['ratio'])} "
                     f"| ≥ {GOAL:g}× | {report.fmt_time(r['floor_s'])} "
                     f"| {r['pelmora_s'] / r['floor_s']:.2f} | {r['lengths']} "
                     f"| {r['deviation']:.1e} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, PyWavelets "
              f"{pywt.__version__}, pelmora {pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=lambda s: int(float(s)), default=160_000,
                        help="samples (default: 160000)")
    parser.add_argument("--scales", type=int, default=300, help="scales (default: 300)")
    parser.add_argument("--rounds", type=int, default=2, help="rounds (default: 2)")
    parser.add_argument("--md", default=str(ROOT / "docs/cwt-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    before = report.load()
    rows = measure_rows(args.n, args.scales, args.rounds)
    Path(args.md).write_text(markdown(rows, args.n, args.scales, before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
