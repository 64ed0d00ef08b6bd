#!/usr/bin/env python3
"""What looking for gaps costs: nan_policy='omit' against 'propagate', in one run.

    make bench
    python bench/gaps_bench.py [--quick] [--md docs/gaps-benchmarks.md]

1e7 samples without a NaN (one channel, and 8 channels of 1.25e6), welch and csd at
nperseg 1024, csd_matrix of the 8 channels at nperseg 256: the engine marks the bad
segments as it transforms them, so 'omit' should cost at most 10 % more. Then, for
information, the same with 1 % of the samples NaN in runs of 100 (segments holding one
are left out, and pairs of real segments with one are transformed again one by one).
Each round times 'propagate' once and 'omit' three times beside it; the ratio is the
median of the rounds' ratios.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.10  # 'omit' over 'propagate' without gaps, at most


def signals():
    rng = np.random.default_rng(11)
    one = rng.standard_normal(10**7)
    eight = one.reshape(8, -1)
    holed = one.copy()
    starts = rng.choice(holed.size // 100, size=holed.size // 10**4, replace=False) * 100
    for s in starts:
        holed[s:s + 100] = np.nan
    return {"no gap": (one, eight), "1 % NaN": (holed, holed.reshape(8, -1))}


CALLS = [
    ("welch", "1 × 1e7, nperseg 1024",
     lambda one, eight, **kw: pelmora.welch(one, nperseg=1024, **kw)),
    ("welch", "8 × 1.25e6, nperseg 1024",
     lambda one, eight, **kw: pelmora.welch(eight, nperseg=1024, **kw)),
    ("csd", "1 × 1e7 against itself shifted, nperseg 1024",
     lambda one, eight, **kw: pelmora.csd(one[:-1], one[1:], nperseg=1024, **kw)),
    ("csd_matrix", "8 × 1.25e6, nperseg 256",
     lambda one, eight, **kw: pelmora.csd_matrix(eight, nperseg=256, **kw)),
]


def measure_rows(rounds):
    rows = []
    for data, (one, eight) in signals().items():
        for name, shape, call in CALLS:
            omit, propagate, ratio = measure.interleaved_times(
                lambda: call(one, eight, nan_policy="omit"),
                lambda: call(one, eight), rounds)
            rows.append(dict(data=data, name=name, shape=shape, omit=omit,
                             propagate=propagate, cost=1.0 / ratio))
            print(f"{data:8s} {name:10s} {shape:45s} propagate {report.fmt_time(propagate):>9s}"
                  f"  omit {report.fmt_time(omit):>9s}  omit/propagate {1.0 / ratio:5.3f}",
                  flush=True)
    return rows


def markdown(rows, load_before, load_after):
    lines = report.report_head("Benchmarks: nan_policy", "gaps_bench.py", load_before,
                               load_after)
    lines += ["Time of `nan_policy='omit'` over that of `'propagate'` (the default), one "
              "worker, in the same run; times are medians, the ratio the median of the "
              f"rounds' ratios. Goal without gaps: at most {GOAL:.2f}. With gaps, "
              "'propagate' gives NaN where 'omit' gives the spectrum; the row is for "
              "information.", "",
              "| data | function | input | 'propagate' | 'omit' | omit / propagate | goal |",
              "|---|---|---|---|---|---|---|"]
    for r in rows:
        goal = f"≤ {GOAL:.2f} {report.met(r['cost'] <= GOAL)}" if r["data"] == "no gap" else "-"
        lines.append(f"| {r['data']} | {r['name']} | {r['shape']} "
                     f"| {report.fmt_time(r['propagate'])} | {report.fmt_time(r['omit'])} "
                     f"| {r['cost']:.3f} | {goal} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, pelmora "
              f"{pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--md", default=str(ROOT / "docs/gaps-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    before = report.load()
    rows = measure_rows(3 if args.quick else 7)
    Path(args.md).write_text(markdown(rows, before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
