#!/usr/bin/env python3
"""Benchmarks the SciPy-compatible functions against the installed SciPy in one run.

    make bench                       # runs this after bench/run.py
    python bench/compat.py [--quick] [--only NAME[,NAME...]] [--md PATH]

Each case times pelmora and SciPy on the same arguments, interleaved after a warm-up:
each round one SciPy call beside three of pelmora's, and the speed-up is the median of the
rounds' ratios (so that a shared machine's drift weighs on both sides alike); it checks
that the results agree, and traces the peak memory NumPy allocates
during one pelmora call (outputs, copies, temporaries; the engine's own scratch is a
few segments per thread and is not traced). Thread scaling is measured beside what two
independent processes get on the same machine at the same time, since a shared second
core scales anywhere between 1x and 2x. Results go to stdout and docs/benchmarks-compat.md.
"""

import argparse
import multiprocessing
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional

import numpy as np
import scipy
import scipy.signal

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
from report import fmt_bytes, fmt_time  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


@dataclass
class Case:
    name: str
    args: Callable[[bool], Dict]  # quick -> {"x": ..., "y": ..., "kwargs": ...}
    ours: Callable
    theirs: Callable
    target: float  # speed-up the case must reach
    repeats: int = 5


def _signal(shape, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def _one(n, **kwargs):
    return lambda quick: dict(a=(_signal(n // 10 if quick else n),), kwargs=kwargs)


def _two(n, **kwargs):
    return lambda quick: dict(a=(_signal(n // 10 if quick else n),
                                 _signal(n // 10 if quick else n, seed=1)), kwargs=kwargs)


def _channels(shape, axis, **kwargs):
    def make(quick):
        s = tuple(d // 10 if d > 1000 and quick else d for d in shape)
        return dict(a=(_signal(s),), kwargs=dict(kwargs, axis=axis))
    return make


def _complex(n, **kwargs):
    return lambda quick: dict(a=(_signal(n // 10 if quick else n, np.complex128),),
                              kwargs=kwargs)


W, S = pelmora, scipy.signal
CASES: List[Case] = [
    Case("welch 1-D 1e7, nperseg 1024", _one(10**7, nperseg=1024), W.welch, S.welch, 15),
    Case("welch 32 x 1e6, last axis", _channels((32, 10**6), -1), W.welch, S.welch, 15, 3),
    Case("welch (1e6, 32), axis 0", _channels((10**6, 32), 0), W.welch, S.welch, 10, 3),
    Case("csd 1e7, nperseg 1024", _two(10**7, nperseg=1024), W.csd, S.csd, 15),
    Case("coherence 1e7, nperseg 1024", _two(10**7, nperseg=1024), W.coherence,
         S.coherence, 25, 3),
    Case("welch median 1e7, nperseg 1024", _one(10**7, nperseg=1024, average="median"),
         W.welch, S.welch, 5, 3),
    Case("welch complex128 1e7, nperseg 1024", _complex(10**7, nperseg=1024), W.welch,
         S.welch, 10, 3),
]


def deviation(ours, theirs):
    """Largest difference of the spectra relative to the largest value."""
    a, b = np.asarray(ours[-1]), np.asarray(theirs[-1])
    scale = np.max(np.abs(b)) or 1.0
    return float(np.max(np.abs(a - b)) / scale)


def run_case(case, quick):
    made = case.args(quick)
    a, kwargs = made["a"], made["kwargs"]
    ours = lambda: case.ours(*a, **kwargs)  # noqa: E731
    theirs = lambda: case.theirs(*a, **kwargs)  # noqa: E731
    reps = 3 if quick else case.repeats
    t_ours, t_theirs, speedup = measure.interleaved_times(ours, theirs, max(3, reps // 2))
    peak, result = measure.traced_peak(ours)
    return dict(name=case.name, ours=t_ours, theirs=t_theirs, speedup=speedup,
                target=case.target, peak=peak, input=sum(x.nbytes for x in a),
                deviation=deviation(result, theirs()))


# --- thread scaling beside two independent processes ------------------------------

def _scaling_work(n, workers):
    x = _signal(n)
    pelmora.welch(x, nperseg=1024, workers=workers)  # plans, warms the pool
    return lambda: pelmora.welch(x, nperseg=1024, workers=workers)


def _timed_in_process(args):
    n, repeats = args
    work = _scaling_work(n, 1)
    return measure.median_time(work, repeats)


def thread_scaling(quick):
    n = 10**6 if quick else 10**7
    repeats = 3 if quick else 7
    one = measure.median_time(_scaling_work(n, 1), repeats)
    two_threads = measure.median_time(_scaling_work(n, 2), repeats)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        pool.map(_timed_in_process, [(4096, 1)] * 2)  # start both before timing
        alone = pool.map(_timed_in_process, [(n, repeats)])[0]
        both = pool.map(_timed_in_process, [(n, repeats)] * 2)
    process_scaling = 2 * alone / max(both)
    thread = one / two_threads
    return dict(one=one, two=two_threads, thread=thread, process=process_scaling,
                relative=thread / process_scaling)


# --- report ------------------------------------------------------------------------

def markdown(rows, scaling, quick, load):
    lines = [
        "# The SciPy-compatible functions against SciPy",
        "",
        f"pelmora {pelmora.__version__}, SciPy {scipy.__version__}, NumPy {np.__version__}, "
        f"Python {sys.version.split()[0]}; {os.cpu_count()} CPUs; load average before "
        f"{load[0]:.2f}, after {load[1]:.2f}" + ("; quick run (signals 10x shorter)"
                                                   if quick else "") + ".",
        "",
        "Defaults unless stated (Hann window, half overlap, detrend 'constant', density); "
        "one worker; medians after a warm-up, SciPy's calls interleaved with pelmora's and "
        "the speed-up the median of the ratios of neighbouring calls. Peak memory: what "
        "NumPy allocates during one "
        "pelmora call, outputs included, against the input's size.",
        "",
        "| case | pelmora | SciPy | speed-up | goal | peak memory (input) | max deviation |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        ok = "met" if r["speedup"] >= r["target"] else "**not met**"
        lines.append(f"| {r['name']} | {fmt_time(r['ours'])} | {fmt_time(r['theirs'])} | "
                     f"{r['speedup']:.1f}x | >= {r['target']:g}x ({ok}) | "
                     f"{fmt_bytes(r['peak'])} ({fmt_bytes(r['input'])}) | "
                     f"{r['deviation']:.1e} |")
    if scaling:
        s = scaling
        lines += [
            "",
            "## Two workers",
            "",
            f"welch of {'1e6' if quick else '1e7'} samples, nperseg 1024: one worker "
            f"{fmt_time(s['one'])}, two workers {fmt_time(s['two'])}: {s['thread']:.2f}x. "
            f"Two independent processes doing the same work at the same moment got "
            f"{s['process']:.2f}x of one alone, so two workers reach "
            f"{s['relative']:.2f} of what this machine gives two processes (goal >= 0.85: "
            f"{'met' if s['relative'] >= 0.85 else 'not met'}).",
        ]
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="signals 10x shorter")
    parser.add_argument("--only", default=None, help="comma-separated substrings of case names")
    parser.add_argument("--no-scaling", action="store_true", help="skip the two-worker run")
    parser.add_argument("--md", default=str(ROOT / "docs/benchmarks-compat.md"))
    args = parser.parse_args(argv)
    load_before = os.getloadavg()
    cases = CASES
    if args.only:
        wanted = [w.strip() for w in args.only.split(",")]
        cases = [c for c in CASES if any(w in c.name for w in wanted)]
    rows = []
    for case in cases:
        row = run_case(case, args.quick)
        rows.append(row)
        print(f"{row['name']:45s} {fmt_time(row['ours']):>10s} {fmt_time(row['theirs']):>10s}"
              f" {row['speedup']:6.1f}x (goal {row['target']:g}x)  peak "
              f"{fmt_bytes(row['peak'])}  deviation {row['deviation']:.1e}", flush=True)
    scaling: Optional[dict] = None if args.no_scaling else thread_scaling(args.quick)
    if scaling:
        print(f"two workers: {scaling['thread']:.2f}x; two processes: "
              f"{scaling['process']:.2f}x; ratio {scaling['relative']:.2f}")
    text = markdown(rows, scaling, args.quick, (load_before[0], os.getloadavg()[0]))
    Path(args.md).parent.mkdir(parents=True, exist_ok=True)
    Path(args.md).write_text(text)
    print(f"wrote {args.md}")


if __name__ == "__main__":
    main()
