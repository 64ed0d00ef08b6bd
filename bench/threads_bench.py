#!/usr/bin/env python3
"""Python threads calling pelmora at once: how many calls two threads get through against
one, and how long another thread is held up while new lengths are planned.

    make bench
    python bench/threads_bench.py [--quick] [--md docs/threads-benchmarks.md]

Scaling: N threads each call welch, csd and multitaper_psd on 8192 samples (one worker
each) for a fixed time; the figure is the calls per second of two threads over one. With
the interpreter lock, the Python half of each call runs one thread at a time, so two
threads gain only on the native half; on a free-threaded build the goal is 1.8.

Stall: one thread counts how late a 1 ms sleep wakes up while another runs welch at ten
lengths it has not planned before (each measured by FFTW's planner); the figure is the
longest delay. Planning holds no interpreter lock, so it should stay near a time slice.
"""

import argparse
import sys
import sysconfig
import threading
import time
from pathlib import Path

import numpy as np
import scipy

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GOAL_FREE_THREADED = 1.8


def gil_enabled():
    check = getattr(sys, "_is_gil_enabled", None)
    return True if check is None else check()


def calls_per_second(threads, seconds):
    rng = np.random.default_rng(5)
    signals = [rng.standard_normal(8192) for _ in range(threads)]
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(k):
        x = signals[k]
        start.wait()
        while not stop.is_set():
            pelmora.welch(x, nperseg=256)
            pelmora.csd(x, x[::-1], nperseg=256)
            pelmora.multitaper_psd(x, NW=4)
            counts[k] += 3

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    return sum(counts) / (time.perf_counter() - t0)


def longest_stall(first_length):
    x = np.random.default_rng(6).standard_normal(100_000)
    done = threading.Event()
    delays = []

    def tick():
        while not done.is_set():
            t0 = time.perf_counter()
            time.sleep(0.001)
            delays.append(time.perf_counter() - t0 - 0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    for n in range(first_length, first_length + 10):
        pelmora.welch(x, nperseg=n)
    done.set()
    ticker.join()
    return max(delays)


def markdown(one, two, stall, load_before, load_after):
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "with the GIL"
    lines = report.report_head("Benchmarks: Python threads", "threads_bench.py", load_before,
                               load_after)
    ratio = two / one
    goal = (f"≥ {GOAL_FREE_THREADED} {report.met(ratio >= GOAL_FREE_THREADED)}"
            if not gil_enabled() else "- (the interpreter lock serialises the Python half)")
    lines += [f"Python {sys.version.split()[0]} {build} (GIL enabled: {gil_enabled()}).", "",
              "| measure | value | goal |", "|---|---|---|",
              f"| calls per second, one thread (welch, csd, multitaper_psd of 8192) "
              f"| {one:.0f} | |",
              f"| calls per second, two threads | {two:.0f} | |",
              f"| two threads over one | {ratio:.2f} | {goal} |",
              f"| longest delay of another thread while welch plans 10 new lengths "
              f"| {report.fmt_time(stall)} | |",
              "", f"NumPy {np.__version__}, SciPy {scipy.__version__}, pelmora "
              f"{pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="shorter runs")
    parser.add_argument("--md", default=str(ROOT / "docs/threads-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    seconds = 1.0 if args.quick else 4.0
    before = report.load()
    calls_per_second(1, 0.2)  # plans and imports out of the way
    one = calls_per_second(1, seconds)
    two = calls_per_second(2, seconds)
    stall = longest_stall(7001)
    print(f"one thread {one:.0f} calls/s, two {two:.0f} calls/s ({two / one:.2f}x); "
          f"longest stall while planning {report.fmt_time(stall)}")
    Path(args.md).write_text(markdown(one, two, stall, before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
