#!/usr/bin/env python3
"""Benchmarks pelmora's lombscargle against SciPy's, in one run.

    make bench
    python bench/lombscargle_bench.py [--n 1e4] [--md docs/lombscargle-benchmarks.md]

Uneven sample times (uniformly random), as many angular frequencies as samples, evenly
spaced and random; 'exact' and 'fast' with one worker and two. SciPy's function forms
N × F arrays (several of them, 0.8 GB each at 1e4 × 1e4), so the default size is 1e4;
2e4 × 2e4 would need about 20 GB for SciPy alone. Each round times one SciPy call and,
beside it, three of pelmora's; the speed-up is the median of the rounds' ratios.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy
import scipy.signal

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GOALS = {"exact": 5.0, "fast": 50.0}


def measure_rows(n, rounds, threads):
    rng = np.random.default_rng(2024)
    t = np.sort(rng.uniform(0, 1000, n))
    y = np.sin(1.7 * t) + rng.standard_normal(n)
    grids = {"even": np.linspace(0.01, 10.0, n), "random": np.sort(rng.uniform(0.01, 10.0, n))}
    rows = []
    for grid, freqs in grids.items():
        theirs = scipy.signal.lombscargle(t, y, freqs)
        for method in ("exact", "fast"):
            ours = pelmora.lombscargle(t, y, freqs, method=method)
            dev = float(np.max(np.abs(ours - theirs)) / np.max(theirs))
            for w in threads:
                pl, sp, ratio = measure.interleaved_times(
                    lambda: pelmora.lombscargle(t, y, freqs, method=method, workers=w),
                    lambda: scipy.signal.lombscargle(t, y, freqs), rounds)
                rows.append(dict(grid=grid, method=method, threads=w, pelmora_s=pl,
                                 scipy_s=sp, ratio=ratio, goal=GOALS[method], deviation=dev))
                print(f"{grid:6s} {method:5s} t={w} pelmora {report.fmt_time(pl):>9s}  SciPy "
                      f"{report.fmt_time(sp):>9s}  x{ratio:6.1f} (goal {GOALS[method]:g}x) "
                      f"deviation {dev:.1e}", flush=True)
    return rows


def markdown(rows, n, load_before, load_after):
    import finufft
    lines = report.report_head("Benchmarks: lombscargle", "lombscargle_bench.py",
                               load_before, load_after)
    lines += [f"{report.fmt_n(n)} uneven samples, {report.fmt_n(n)} angular frequencies "
              "(evenly spaced, or random), `normalize=False`; SciPy's `lombscargle` in the "
              "same run; times are medians, the speed-up the median of the rounds' ratios. "
              "Deviation: largest difference from SciPy over its peak.", "",
              "| frequencies | method | threads | pelmora | SciPy | speed-up | goal "
              "| largest deviation / peak |", "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['grid']} | {r['method']} | {r['threads']} "
                     f"| {report.fmt_time(r['pelmora_s'])} | {report.fmt_time(r['scipy_s'])} "
                     f"| {report.fmt_ratio(r['ratio'])} | ≥ {r['goal']:g}× "
                     f"| {r['deviation']:.1e} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, finufft "
              f"{getattr(finufft, '__version__', '?')}, pelmora {pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=lambda s: int(float(s)), default=10**4,
                        help="samples and frequencies (default: 1e4)")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--md", default=str(ROOT / "docs/lombscargle-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    before = report.load()
    rows = measure_rows(args.n, 2 if args.quick else 3, threads=(1, 2))
    Path(args.md).write_text(markdown(rows, args.n, before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
