#!/usr/bin/env python3
"""Benchmarks pelmora's multitaper_psd against MNE-Python's psd_array_multitaper, in one
run, and against the bare FFT floor of the same transforms.

    make bench                      # builds fft_floor first
    python bench/multitaper_bench.py --floor build/bench/bench/fft_floor [--md FILE]

Epochs of EEG-like shape (channels × epochs × samples at 500 Hz, NW 4: 7 tapers after
the low-bias selection), fixed and adaptive weights, one worker and two. Each round
times one MNE call and, beside it, three of pelmora's; the speed-up is the median of the
rounds' ratios. The floor is FFTW executing the same number of real transforms of the
same length, nothing else. Needs MNE-Python (the test extra installs it).

A memory section measures the peak resident memory one call adds for long records
(N = 2e6, 7 tapers, a record for each worker), fixed and adaptive weights, one worker and
two, in a child process: the engine's scratch is C++ memory, which tracemalloc does not
see.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import pelmora
from pelmora.spectral import tapers as native_tapers
from pelmora.spectral.multitaper import _taper_set

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
FS, NW = 500.0, 4.0
# (channels, epochs, samples), adaptive, goal as a speed-up over MNE
ROWS = [((16, 50, 1000), False, 20.0), ((16, 50, 1000), True, 50.0)]
# The memory rows: one record of MEMORY_N samples; the goal bounds the fixed weights'
# extra memory per worker, in records.
MEMORY_N, MEMORY_GOAL = 2_000_000, 5.0
MEMORY_ROWS = [(False, 1), (False, 2), (True, 1), (True, 2)]  # adaptive, workers
# The tapers of a long continuous record: (N, NW, K), against scipy.signal.windows.dpss.
TAPER_ROWS = [(100_000, 50.0, 100)]


def mne_call(x, adaptive):
    from mne.time_frequency import psd_array_multitaper
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return psd_array_multitaper(x, FS, bandwidth=2 * NW * FS / x.shape[-1],
                                    adaptive=adaptive, normalization="full", n_jobs=1,
                                    verbose="error")[0]


def measure_rows(floor, rounds, threads):
    rows = []
    for shape, adaptive, goal in ROWS:
        x = np.random.default_rng(2024).standard_normal(shape)
        theirs = mne_call(x, adaptive)
        ours = pelmora.multitaper_psd(x, FS, NW=NW, adaptive=adaptive)[1]
        deviation = float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))
        tapers = len(_taper_set(shape[-1], NW, int(2 * NW), True)[1])
        transforms = int(np.prod(shape[:-1])) * tapers
        for t in threads:
            pl, mn, ratio = measure.interleaved_times(
                lambda: pelmora.multitaper_psd(x, FS, NW=NW, adaptive=adaptive, workers=t),
                lambda: mne_call(x, adaptive), rounds)
            fl = floor.seconds(shape[-1], transforms, "double", 5, t)
            row = dict(shape="×".join(map(str, shape)), adaptive=adaptive, threads=t,
                       tapers=tapers, pelmora_s=pl, mne_s=mn, ratio=ratio, goal=goal,
                       floor_s=fl, deviation=deviation)
            rows.append(row)
            print(f"{row['shape']} adaptive={adaptive!s:5s} t={t} pelmora "
                  f"{report.fmt_time(pl):>9s}  MNE {report.fmt_time(mn):>9s}  "
                  f"x{ratio:5.1f} (goal {goal:g}x)  floor {report.fmt_time(fl)} "
                  f"({pl / fl:.2f}x of it)", flush=True)
    return rows


def memory_child():
    """In a fresh process: for each memory row, one call to plan and make the tapers (kept
    for the next), then the peak resident memory a second call adds above what the
    process held before it, as JSON on stdout. The peak is VmHWM after clear_refs."""
    from dask_run import current_rss_bytes, peak_rss_bytes, reset_peak_rss
    extra = []
    for adaptive, workers in MEMORY_ROWS:
        # A record for each worker, so that every worker holds its scratch.
        x = np.random.default_rng(7).standard_normal((workers, MEMORY_N))

        def call():
            return pelmora.multitaper_psd(x, NW=NW, adaptive=adaptive, workers=workers)
        call()
        gc.collect()
        reset_peak_rss()
        before = current_rss_bytes()
        result = call()
        extra.append(peak_rss_bytes() - before)
        del result, x
    print(json.dumps(extra))


def measure_memory():
    # A fixed mmap threshold: glibc then maps every large buffer afresh and gives it
    # back when freed, so that the first call's freed buffers are not still resident,
    # hiding the second call's use of the same memory.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    out = subprocess.run([sys.executable, __file__, "--memory-child"], check=True,
                         capture_output=True, text=True, env=env).stdout
    record = MEMORY_N * 8
    rows = []
    for (adaptive, workers), extra in zip(MEMORY_ROWS, json.loads(out.splitlines()[-1])):
        row = dict(adaptive=adaptive, workers=workers, extra=extra,
                   per_worker=extra / workers / record)
        rows.append(row)
        goal = f"(goal ≤ {MEMORY_GOAL:g}×)" if not adaptive else ""
        print(f"N={MEMORY_N:g} adaptive={adaptive!s:5s} workers={workers} extra "
              f"{report.fmt_bytes(extra):>9s}  {row['per_worker']:.2f}× the record per "
              f"worker {goal}", flush=True)
    return rows



def measure_taper_rows(calls):
    """pelmora's native tapers against SciPy's dpss (which MNE-Python calls), one thread:
    the taper set a long record's estimate starts with. SciPy's takes minutes here, so it
    is timed once; pelmora's is the median of `calls`."""
    import scipy.signal
    rows = []
    for n, nw, k in TAPER_ROWS:
        start = time.perf_counter()
        theirs = scipy.signal.windows.dpss(n, nw, k, sym=False, return_ratios=True)[0]
        sc = time.perf_counter() - start
        pl = measure.per_call_times(lambda: native_tapers.dpss(n, nw, k, sym=False), calls)[1]
        deviation = float(np.max(np.abs(native_tapers.dpss(n, nw, k, sym=False)[0] - theirs)))
        rows.append(dict(n=n, nw=nw, k=k, pelmora_s=pl, scipy_s=sc, ratio=sc / pl,
                         deviation=deviation))
        print(f"tapers N={n} NW={nw:g} K={k}: pelmora {report.fmt_time(pl):>9s}  SciPy "
              f"{report.fmt_time(sc):>9s}  x{sc / pl:5.1f}  deviation {deviation:.1e}",
              flush=True)
    return rows


def markdown(rows, memory_rows, taper_rows, load_before, load_after):
    import mne
    import scipy
    lines = report.report_head("Benchmarks: multitaper spectra against MNE-Python",
                               "multitaper_bench.py", load_before, load_after)
    lines += [f"float64 noise, {FS:g} Hz, NW {NW:g}, `multitaper_psd` against "
              "`mne.time_frequency.psd_array_multitaper(..., normalization='full', "
              "n_jobs=1)` in the same run; times are medians, the speed-up the median of "
              "the rounds' ratios. Floor: FFTW executing the same real transforms "
              "(records × tapers) of the same length and nothing else; pelmora's time "
              "over it is what gathering, detrending, tapering, summing and (adaptive) "
              "iterating add.", "",
              "| records | weights | tapers | threads | pelmora | MNE | speed-up | goal "
              "| FFT floor | pelmora / floor | largest deviation / peak |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['shape']} | {'adaptive' if r['adaptive'] else 'fixed'} "
                     f"| {r['tapers']} | {r['threads']} | {report.fmt_time(r['pelmora_s'])} "
                     f"| {report.fmt_time(r['mne_s'])} | {report.fmt_ratio(r['ratio'])} "
                     f"| ≥ {r['goal']:g}× | {report.fmt_time(r['floor_s'])} "
                     f"| {r['pelmora_s'] / r['floor_s']:.2f}× | {r['deviation']:.1e} |")
    lines += ["", "## Memory", "",
              f"The peak resident memory one `multitaper_psd` call adds, for a float64 "
              f"record of N = {MEMORY_N:_} samples ({report.fmt_bytes(MEMORY_N * 8)}) for "
              f"each worker, NW "
              f"{NW:g} (7 tapers), measured in a child process (VmHWM, reset before the "
              "call) after a first call has planned the transform and made the tapers, "
              "which are kept: the engine's scratch, the output and NumPy's temporaries "
              "of the scaling. Per worker: that over the workers, in records.", "",
              "| weights | workers | extra memory | per worker / record | goal |",
              "|---|---|---|---|---|"]
    for r in memory_rows:
        goal = f"≤ {MEMORY_GOAL:g}×" if not r["adaptive"] else "-"
        lines.append(f"| {'adaptive' if r['adaptive'] else 'fixed'} | {r['workers']} "
                     f"| {report.fmt_bytes(r['extra'])} | {r['per_worker']:.2f}× | {goal} |")
    lines += ["", "Tapers of a long record: `pelmora.spectral.tapers.dpss(N, NW, K, sym=False)` "
              "against `scipy.signal.windows.dpss(..., return_ratios=True)`, one thread.", "",
              "| N | NW | K | pelmora | SciPy | speed-up | largest deviation |",
              "|---|---|---|---|---|---|---|"]
    for r in taper_rows:
        lines.append(f"| {r['n']} | {r['nw']:g} | {r['k']} | {report.fmt_time(r['pelmora_s'])} "
                     f"| {report.fmt_time(r['scipy_s'])} | {report.fmt_ratio(r['ratio'])} "
                     f"| {r['deviation']:.1e} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, MNE {mne.__version__}, "
              f"pelmora {pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--floor", help="the fft_floor executable (needed but with "
                        "--memory-only)")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--memory-only", action="store_true",
                        help="only the memory rows, printed, no report written")
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--md", default=str(ROOT / "docs/multitaper-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.memory_child:
        memory_child()
        return
    if args.memory_only:
        measure_memory()
        return
    if args.floor is None:
        parser.error("--floor is required")
    before = report.load()
    rows = measure_rows(measure.Floor(args.floor), 3 if args.quick else 7, threads=(1, 2))
    memory_rows = measure_memory()
    taper_rows = measure_taper_rows(1 if args.quick else 3)
    Path(args.md).write_text(markdown(rows, memory_rows, taper_rows, before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
