#!/usr/bin/env python3
"""Plans measured once per machine: what the first call of a new length pays, whether
fresh processes run as fast as each other, and how long the command takes to start.

    make bench
    python bench/plans_bench.py [--quick] [--md docs/plans-benchmarks.md]

Measuring: welch of a short signal at a length the machine has not measured (an empty
cache directory), against the same call once the length is kept. Processes: welch of 1e7
samples at nperseg 1000 in five fresh processes sharing one cache (the first measures,
the others read the file); the spread is their slowest over their fastest, and SciPy's
welch is timed beside. Start-up, the best of a few runs: ``pelmora --help``,
``pelmora --version`` and ``pelmora psd --help``, which import no SciPy, against
``python -c "import numpy"``; ``pelmora psd small.wav`` (one second at 8 kHz), which does,
against ``import scipy.signal``.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import scipy
import scipy.io.wavfile

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
LENGTHS = (256, 1000, 4096, 16384)
GOAL_SPREAD, GOAL_SPEEDUP = 1.15, 15.0
# Start-up over its reference: parsing alone, over importing NumPy; a whole small run,
# over importing scipy.signal.
GOAL_PARSE, GOAL_RUN = 2.0, 1.3

FIRST_CALL = textwrap.dedent("""
    import sys, time
    import numpy as np
    import pelmora
    n = int(sys.argv[1])
    x = np.random.default_rng(0).standard_normal(4 * n)
    t0 = time.perf_counter(); pelmora.welch(x, nperseg=n); first = time.perf_counter() - t0
    t0 = time.perf_counter(); pelmora.welch(x, nperseg=n); again = time.perf_counter() - t0
    print(first, again)
""")

LONG_CALL = textwrap.dedent("""
    import statistics, sys, time
    import numpy as np
    import pelmora, scipy.signal
    x = np.random.default_rng(0).standard_normal(10**7)
    pelmora.welch(x, nperseg=1000)
    ours = statistics.median(
        (lambda t0: (pelmora.welch(x, nperseg=1000), time.perf_counter() - t0)[1])(
            time.perf_counter()) for _ in range(5))
    t0 = time.perf_counter(); scipy.signal.welch(x, nperseg=1000)
    print(ours, time.perf_counter() - t0)
""")


def run(code, *args, cache=None, mode="machine"):
    env = dict(os.environ, PELMORA_PLANS=mode)
    if cache is not None:
        env["PELMORA_CACHE_DIR"] = str(cache)
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def wall(argv, repeats, cwd=None):
    """The best wall time of ``repeats`` runs: start-up is a floor that a busy machine
    only raises."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        subprocess.run(argv, check=True, capture_output=True, cwd=cwd)
        times.append(time.perf_counter() - t0)
    return min(times)


def start_up(repeats):
    """{(command, reference, goal): best wall time}; the reference's own goal is None."""
    command = str(Path(sys.executable).with_name("pelmora"))
    numpy_, scipy_ = "python -c 'import numpy'", "python -c 'import scipy.signal'"
    with tempfile.TemporaryDirectory() as folder:
        rate = 8000
        tone = np.sin(2 * np.pi * 440 * np.arange(rate) / rate)
        scipy.io.wavfile.write(Path(folder) / "small.wav", rate,
                               (tone * 16000).astype(np.int16))
        runs = {(numpy_, None, None): [sys.executable, "-c", "import numpy"],
                (scipy_, None, None): [sys.executable, "-c", "import scipy.signal"],
                ("pelmora --version", numpy_, GOAL_PARSE): [command, "--version"],
                ("pelmora --help", numpy_, GOAL_PARSE): [command, "--help"],
                ("pelmora psd --help", numpy_, GOAL_PARSE): [command, "psd", "--help"],
                ("pelmora psd small.wav", scipy_, GOAL_RUN): [command, "psd", "small.wav"]}
        return {key: wall(argv, repeats, folder) for key, argv in runs.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--md", default=str(ROOT / "docs/plans-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    before = report.load()
    with tempfile.TemporaryDirectory() as cache:
        measuring = {n: run(FIRST_CALL, n, cache=cache) for n in LENGTHS}
    for n, (first, again) in measuring.items():
        print(f"nperseg {n}: first call {report.fmt_time(first)}, "
              f"kept {report.fmt_time(again)}", flush=True)
    with tempfile.TemporaryDirectory() as cache:
        processes = [run(LONG_CALL, cache=cache) for _ in range(5)]
    ours = [p[0] for p in processes]
    speedups = [p[1] / p[0] for p in processes]
    spread = max(ours) / min(ours)
    print(f"welch 1e7 at 1000 in 5 processes: {report.fmt_time(min(ours))} to "
          f"{report.fmt_time(max(ours))} (spread {spread:.2f}), median "
          f"{statistics.median(speedups):.1f}x SciPy", flush=True)
    starts = start_up(3 if args.quick else 7)
    best = {what: t for (what, _, _), t in starts.items()}
    rows = []
    for (what, reference, goal), t in starts.items():
        ratio = t / best[reference] if reference else None
        rows.append(f"| `{what}` | {report.fmt_time(t)} | "
                    + (f"{ratio:.2f}× | ≤ {goal:g}× {report.met(ratio <= goal)} |"
                       if ratio else "| |"))
        print(f"{what}: {report.fmt_time(t)}"
              + (f", {ratio:.2f}x {reference}" if ratio else ""), flush=True)

    lines = report.report_head("Benchmarks: plans kept per machine", "plans_bench.py",
                               before, report.load())
    lines += ["The first call of a length the machine has not measured, and the same call "
              "once its plan is kept (an empty cache directory, a fresh process each).", "",
              "| nperseg | first call (measures) | once kept |", "|---|---|---|"]
    lines += [f"| {n} | {report.fmt_time(a)} | {report.fmt_time(b)} |"
              for n, (a, b) in measuring.items()]
    lines += ["", "`welch` of 1e7 samples at nperseg 1000 in five fresh processes sharing a "
              "cache directory (median of five calls each).", "",
              "| measure | value | goal |", "|---|---|---|",
              f"| fastest process | {report.fmt_time(min(ours))} | |",
              f"| slowest process | {report.fmt_time(max(ours))} | |",
              f"| slowest / fastest | {spread:.2f} | ≤ {GOAL_SPREAD} "
              f"{report.met(spread <= GOAL_SPREAD)} |",
              f"| median speed-up over SciPy | {statistics.median(speedups):.1f}× "
              f"| ≥ {GOAL_SPEEDUP:g}× {report.met(statistics.median(speedups) >= GOAL_SPEEDUP)} |",
              "", "Start-up, best wall time of a whole command; the ratio is to `import numpy` "
              "for a command that only parses (it imports no SciPy), to `import "
              "scipy.signal` for a whole run.",
              "", "| command | time | ratio | goal |", "|---|---|---|---|"]
    lines += rows
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, pelmora "
              f"{pelmora.__version__}.", ""]
    Path(args.md).write_text("\n".join(lines))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
