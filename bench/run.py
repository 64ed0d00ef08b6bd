#!/usr/bin/env python3
"""Benchmarks pelmora's estimators against SciPy and against the bare FFT executes.

    make bench                                   # builds fft_floor, then runs this
    python bench/run.py --floor build/bench/bench/fft_floor [--quick]
                        [--sizes 1e5,1e6] [--nft 256,1024] [--md PATH] [--png PATH]

For every shape (N, Nft), element type, kind (psd or cross) and thread count it takes
the median wall time of several calls after a warm-up, for pelmora and for SciPy doing
the same work, and the median time of the same number of FFT executes in fft_floor. It
also traces the peak extra memory of one call and times the Python-side overhead of a
call on a short signal. Results go to stdout, docs/benchmarks.md and docs/benchmarks.png.
"""

import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np
import scipy
import scipy.signal

import pelmora
from pelmora.cdensor import CDensor, CDensor32

sys.path.insert(0, str(Path(__file__).resolve().parent))
import matrix_bench  # noqa: E402
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

FULL_SIZES = [10**5, 10**6, 10**7]
QUICK_SIZES = [10**5]
NFTS = [256, 1024, 4096, 65536]
DTYPES = [("float64", CDensor, "double"), ("float32", CDensor32, "float")]
KINDS = ["psd", "cross"]
THREADS = [1, 2]


def repeats_for(n, quick):
    """(pelmora repeats, SciPy repeats, floor repeats) for a signal of n samples."""
    if quick:
        return 21, 3, 21
    if n >= 10**7:
        return 5, 3, 5
    if n >= 10**6:
        return 9, 5, 9
    return 21, 7, 21


def parse_list(text):
    return [int(float(v)) for v in text.split(",") if v.strip()]


def load_average():
    try:
        return os.getloadavg()
    except OSError:
        return (float("nan"),) * 3


def environment(floor):
    cpu = "unknown CPU"
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and cpu == "unknown CPU":
                    cpu = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    simd = [f for f in ("sse4_2", "avx", "avx2", "fma", "avx512f") if f in flags]
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    caches = []
    base = Path("/sys/devices/system/cpu/cpu0/cache")
    for index in sorted(base.glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            size = (index / "size").read_text().strip()
        except OSError:
            continue
        if kind != "Instruction":
            caches.append(f"L{level}{'d' if kind == 'Data' else ''} {size}")
    blas_vars = {k: v for k, v in os.environ.items() if "BLAS" in k.upper()}
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "simd": " ".join(simd) or "none reported",
        "caches": ", ".join(caches) or "unknown",
        "python": platform.python_version(),
        "platform": platform.platform(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "pelmora": getattr(pelmora, "__version__", "?"),
        "fftw_double": floor.fftw_version.get("double", "?"),
        "fftw_float": floor.fftw_version.get("float", "?"),
        "blas_vars": blas_vars,
    }


def run_shapes(args, floor, signals):
    rows = []
    for n in args.sizes:
        rp, rs, rf = repeats_for(n, args.quick)
        for nft in args.nft:
            if n < nft:
                continue
            for dtype, cls, precision in DTYPES:
                x = signals[dtype][0][:n]
                y = signals[dtype][1][:n]
                assert x.flags.c_contiguous and y.flags.c_contiguous
                for kind in KINDS:
                    ests = {t: cls(Nft=nft, rate=1.0, window="hann", step=0.5, threads=t)
                            for t in THREADS}
                    nstep = ests[1].Nstep
                    navg = (n - nft) // nstep + 1
                    executes = navg if kind == "psd" else 2 * navg

                    # SciPy: the traced call is the warm-up; its result checks pelmora's.
                    sp = measure.scipy_calls(kind, x, y, nft, nstep)
                    sp_mem, sp_result = measure.traced_peak(sp)
                    sp_time = measure.median_time(sp, rs, warmups=0)

                    for t in THREADS:
                        est = ests[t]
                        call = (lambda e=est: e.psd(x)) if kind == "psd" else \
                            (lambda e=est: e.cross(x, y))
                        call()  # first call: the cross scratch is made here
                        mem, ours = measure.traced_peak(call)
                        assert est.Navg == navg, (est.Navg, navg)
                        dev = measure.deviation_from_scipy(kind, ours, sp_result, nft)
                        del ours
                        pl_time = measure.median_time(call, rp, warmups=1)
                        fl_time = floor.seconds(nft, executes, precision, rf, t)
                        itemsize = np.dtype(dtype).itemsize
                        row = dict(
                            kind=kind, dtype=dtype, threads=t, N=n, Nft=nft, Navg=navg,
                            executes=executes, pelmora_s=pl_time, scipy_s=sp_time,
                            floor_s=fl_time, traced_bytes=mem,
                            engine_call_bytes=measure.engine_call_values(kind, nft, t) * itemsize,
                            scratch_bytes=measure.engine_scratch_values(kind, nft, t) * itemsize,
                            output_bytes=measure.output_values(kind, nft) * itemsize,
                            budget_bytes=measure.budget_values(kind, nft, t) * itemsize,
                            scipy_traced_bytes=sp_mem, deviation=dev,
                        )
                        rows.append(row)
                        print(report.progress_line(row), flush=True)
                    del sp_result
    return rows


def run_overhead(args, floor):
    """Time per call of psd and cross on N = Nft = 256 (one segment) and the floor
    of one FFT execute, to show what the Python side adds to a call."""
    nft = 256
    calls = 2000 if args.quick else 20000
    scipy_calls = 300 if args.quick else 2000
    rng = np.random.default_rng(7)
    rows = []
    for dtype, cls, precision in DTYPES:
        x = rng.standard_normal(nft).astype(dtype)
        y = rng.standard_normal(nft).astype(dtype)
        per_exec = floor.seconds(nft, 100000, precision, 5) / 100000
        for kind in KINDS:
            sp = measure.scipy_calls(kind, x, y, nft, nft // 2)
            sp_min, _ = measure.per_call_times(sp, scipy_calls)
            for t in THREADS:
                est = cls(Nft=nft, rate=1.0, window="hann", step=0.5, threads=t)
                call = (lambda: est.psd(x)) if kind == "psd" else (lambda: est.cross(x, y))
                best, med = measure.per_call_times(call, calls)
                executes = 1 if kind == "psd" else 2
                rows.append(dict(kind=kind, dtype=dtype, threads=t, min_s=best, median_s=med,
                                 floor_s=per_exec * executes,
                                 overhead_s=best - per_exec * executes, scipy_min_s=sp_min))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--floor", default=str(ROOT / "build/bench/bench/fft_floor"),
                        help="path of the fft_floor executable (default: %(default)s)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: N = 1e5 only, few repetitions")
    parser.add_argument("--sizes", type=parse_list, default=None,
                        help="comma-separated signal lengths, e.g. 1e5,1e6")
    parser.add_argument("--nft", type=parse_list, default=None,
                        help="comma-separated FFT lengths, e.g. 256,4096")
    parser.add_argument("--md", default=str(ROOT / "docs/benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    parser.add_argument("--png", default=str(ROOT / "docs/benchmarks.png"),
                        help="figure to write (default: %(default)s)")
    parser.add_argument("--no-overhead", action="store_true",
                        help="skip the short-signal overhead measurement")
    parser.add_argument("--json", default=None,
                        help="also save the raw results to this JSON file")
    parser.add_argument("--from-json", default=None, metavar="PATH",
                        help="measure nothing: write the report and figure from raw results "
                             "saved earlier with --json")
    args = parser.parse_args(argv)
    if args.from_json:
        saved = json.loads(Path(args.from_json).read_text())
        write_outputs(args, saved["rows"], saved["overhead"], saved["env"], saved["run"],
                      saved.get("matrix", []))
        return
    if args.sizes is None:
        args.sizes = QUICK_SIZES if args.quick else FULL_SIZES
    if args.nft is None:
        args.nft = NFTS
    if not Path(args.floor).is_file():
        parser.error(f"fft_floor not found at {args.floor}; build it with 'make bench' "
                     "or cmake -DPELMORA_BUILD_BENCH=ON")

    started = time.perf_counter()
    load_before = load_average()
    floor = measure.Floor(args.floor)

    nmax = max(args.sizes)
    rng = np.random.default_rng(2024)
    x64 = rng.standard_normal(nmax)
    y64 = rng.standard_normal(nmax)
    signals = {"float64": (x64, y64), "float32": (x64.astype(np.float32), y64.astype(np.float32))}

    rows = run_shapes(args, floor, signals)
    overhead = [] if args.no_overhead else run_overhead(args, floor)
    matrix = matrix_bench.run(args.quick)
    # Make sure both FFTW versions are known even for a narrow run.
    for precision in ("double", "float"):
        if precision not in floor.fftw_version:
            floor.seconds(16, 1, precision, 1)

    run = dict(
        quick=args.quick, sizes=args.sizes, nfts=args.nft,
        load_before=load_before, load_after=load_average(),
        wall_s=time.perf_counter() - started,
        repeats_text="; ".join(
            f"N = {report.fmt_n(n)}: pelmora {repeats_for(n, args.quick)[0]}, "
            f"SciPy {repeats_for(n, args.quick)[1]}" for n in sorted(args.sizes)),
        command=" ".join(["python bench/run.py"] + [a for a in (argv or sys.argv[1:])]),
    )
    env = environment(floor)

    if args.json:
        Path(args.json).parent.mkdir(parents=True, exist_ok=True)
        Path(args.json).write_text(json.dumps(
            dict(rows=rows, overhead=overhead, env=env, run=run, matrix=matrix), indent=1))
    write_outputs(args, rows, overhead, env, run, matrix)


def write_outputs(args, rows, overhead, env, run, matrix=()):
    text = report.markdown(rows, overhead, env, run) + matrix_bench.markdown(matrix)
    print()
    print(report.table(rows))
    if overhead:
        print()
        print(report.overhead_table(overhead))
    if matrix:
        print()
        print(matrix_bench.table(matrix))
    Path(args.md).parent.mkdir(parents=True, exist_ok=True)
    Path(args.md).write_text(text)
    report.figure(rows, env, args.png)
    print(f"\nwrote {args.md} and {args.png}; measured in {run['wall_s']:.0f} s "
          f"(load average before {run['load_before'][0]:.2f}, "
          f"after {run['load_after'][0]:.2f})")


if __name__ == "__main__":
    main()
