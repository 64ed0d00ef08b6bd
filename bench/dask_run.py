#!/usr/bin/env python3
"""Benchmarks welch of a float32 signal in a zarr store on a dask.distributed cluster.

    make bench                                   # runs this after bench/run.py
    python bench/dask_run.py [--samples 2e7 | --full] [--chunk 2e6] [--nperseg 1024]
                             [--repeats 3] [--store DIR] [--md PATH] [--json PATH]

In the same run it measures, on the same store:
  - one in-memory call of pelmora.welch on the whole signal (read into memory first),
  - pelmora.welch of the dask array on a LocalCluster of two worker processes (one
    thread each) and of one, and what two independent one-worker processes doing half
    the signal each get at the same moment (the machine's own scaling, as a reference
    for workers 2 vs 1),
  - the per-chunk SciPy estimate a dask user writes today (map_blocks of
    scipy.signal.welch, averaged over chunks), its time and its error at the chunk edges,
  - each worker's memory against its chunk size: its resident size after a warm-up run
    (libraries imported, plans made), the rise of its peak during the timed runs, the
    peak of the arrays alive at once (tracemalloc), and the same peak for reading the
    store alone (the sum of the array), which is what dask and zarr need to read a chunk.
Results go to stdout and docs/benchmarks-dask.md. The default size is modest for a
shared machine; --full runs the 2e8-sample signal.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.signal

import pelmora

ROOT = Path(__file__).resolve().parent.parent
FULL_SAMPLES = 2 * 10**8
RATE = 1000.0


def write_store(path, n, chunk):
    """A float32 sine in white noise, written chunk by chunk (never whole in memory)."""
    import zarr

    z = zarr.create_array(str(path), shape=(n,), chunks=(chunk,), dtype="float32",
                          overwrite=True)
    rng = np.random.default_rng(12)
    for start in range(0, n, chunk):
        stop = min(start + chunk, n)
        t = np.arange(start, stop) / RATE
        z[start:stop] = (np.sin(2 * np.pi * 125.0 * t)
                         + rng.standard_normal(stop - start)).astype(np.float32)
    z.attrs["rate"] = RATE


def median_time(fn, repeats):
    fn()  # warm-up: plans, imports, the page cache
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def exact_lazy(path, nperseg, start=0, stop=None):
    import dask.array as da

    x = da.from_zarr(str(path))[start:stop]
    return pelmora.welch(x, fs=RATE, nperseg=nperseg)[1]


def naive_lazy(path, nperseg):
    """What a dask user writes today: SciPy per chunk, then the mean of the chunks'
    densities. Segments that cross a chunk edge are lost, and each chunk starts its own
    segment grid."""
    import dask.array as da

    x = da.from_zarr(str(path))
    bins = nperseg // 2 + 1

    def per_chunk(block):
        return scipy.signal.welch(block, fs=RATE, nperseg=nperseg)[1][np.newaxis]

    densities = x.map_blocks(per_chunk, chunks=((1,) * x.numblocks[0], (bins,)),
                             new_axis=1, dtype=np.float32)
    return densities.mean(axis=0)


def peak_rss_bytes():
    """This process's peak resident size since the last reset_peak_rss(). (getrusage's
    peak would do, but it carries over the parent's from before the exec.)"""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def current_rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def on_cluster(workers, fn):
    """fn(client) on a fresh LocalCluster of `workers` one-thread worker processes."""
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0", worker_dashboard_address=None) as cluster, \
            Client(cluster) as client:
        return fn(client)


def independent_half(args):
    """Child process: one worker on half of the store, timed from a shared start."""
    def job(client):
        half = exact_lazy(args.store, args.nperseg, *args.half)
        client.compute(half).result()  # warm-up
        Path(args.ready).touch()
        while not Path(args.go).exists():
            time.sleep(0.005)
        times = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            client.compute(half).result()
            times.append(time.perf_counter() - t0)
        print(json.dumps(times))

    on_cluster(1, job)


def independent_pair(args, n):
    """Wall time of two independent one-worker processes, each on half the signal,
    started together: per repeat the later of the two to finish."""
    tmp = Path(tempfile.mkdtemp(prefix="pelmora-bench-"))
    go = tmp / "go"
    procs, ready = [], []
    for k, (start, stop) in enumerate(((0, n // 2), (n // 2, n))):
        ready.append(tmp / f"ready{k}")
        procs.append(subprocess.Popen(
            [sys.executable, __file__, "--child", "--store", str(args.store),
             "--nperseg", str(args.nperseg), "--repeats", str(args.repeats),
             "--half", str(start), str(stop), "--ready", str(ready[-1]), "--go", str(go)],
            stdout=subprocess.PIPE, text=True))
    while not all(r.exists() for r in ready):
        if any(p.poll() not in (None, 0) for p in procs):
            raise RuntimeError("an independent process failed")
        time.sleep(0.01)
    go.touch()
    times = [json.loads(p.communicate()[0].strip().splitlines()[-1]) for p in procs]
    shutil.rmtree(tmp, ignore_errors=True)
    return statistics.median(max(a, b) for a, b in zip(*times))


def in_memory(store, args):
    """(seconds per call, the estimate in float64, signal bytes, seconds to read it)."""
    import zarr

    x = zarr.open_array(str(store), mode="r")[:]
    seconds = median_time(lambda: pelmora.welch(x, fs=RATE, nperseg=args.nperseg),
                          args.repeats)
    exact = pelmora.welch(x, fs=RATE, nperseg=args.nperseg)[1].astype(np.float64)
    read = median_time(lambda: zarr.open_array(str(store), mode="r")[:], 1)
    return seconds, exact, x.nbytes, read


def measure(args):
    n = args.samples
    chunk = args.chunk or max(n // 50, 4 * args.nperseg)
    store = Path(args.store)
    t0 = time.perf_counter()
    write_store(store, n, chunk)
    print(f"store: {n:.3g} float32 samples in chunks of {chunk:.3g} "
          f"({chunk * 4 / 2**20:.1f} MiB), written in {time.perf_counter() - t0:.1f} s",
          flush=True)
    memory, exact, rss_signal, read = in_memory(store, args)
    print(f"in memory: {memory:.3f} s per call (+ {read:.2f} s to read the store)",
          flush=True)

    def run_exact(client):
        import dask.array as da

        lazy = exact_lazy(store, args.nperseg)
        client.compute(lazy).result()  # imports and plans, once per worker
        client.run(_reset_peak_marker)
        seconds = median_time(lambda: client.compute(lazy).result(), args.repeats)
        rss = client.run(_worker_memory)
        result = _traced(client, lambda: client.compute(lazy).result())
        for address, live in client.run(_traced_peak).items():
            rss[address]["live"] = live
        _traced(client, lambda: client.compute(da.from_zarr(str(store)).sum()).result())
        for address, live in client.run(_traced_peak).items():
            rss[address]["read_alone"] = live
        naive_seconds, naive = None, None
        if client.nthreads() and len(client.nthreads()) == 2:
            lazy_naive = naive_lazy(store, args.nperseg)
            naive_seconds = median_time(lambda: client.compute(lazy_naive).result(),
                                        args.repeats)
            naive = client.compute(lazy_naive).result()
        return seconds, result, rss, naive_seconds, naive

    two, result2, rss2, naive_seconds, naive = on_cluster(2, run_exact)
    error2 = float(np.max(np.abs(result2 - exact)) / np.max(exact))
    print(f"2 workers: {two:.3f} s, error {error2:.2g} of the peak", flush=True)
    one, result1, rss1, _, _ = on_cluster(1, run_exact)
    print(f"1 worker: {one:.3f} s", flush=True)
    pair = independent_pair(args, n)
    print(f"2 independent processes, half each: {pair:.3f} s", flush=True)
    naive_error = float(np.max(np.abs(naive - exact)) / np.max(exact))
    print(f"map_blocks of SciPy: {naive_seconds:.3f} s, error {naive_error:.2g} of the peak",
          flush=True)
    return dict(samples=n, chunk=chunk, nperseg=args.nperseg, repeats=args.repeats,
                memory_s=memory, read_s=read, two_s=two, one_s=one, pair_s=pair,
                naive_s=naive_seconds, error_two=error2,
                error_one=float(np.max(np.abs(result1 - exact)) / np.max(exact)),
                naive_error=naive_error, signal_bytes=rss_signal,
                workers_two=rss2, workers_one=rss1, cpus=os.cpu_count(),
                load=os.getloadavg())


def _reset_peak_marker(dask_worker):
    reset_peak_rss()
    dask_worker.pelmora_rss_before = current_rss_bytes()


def _traced(client, fn):
    """fn() with tracemalloc following every worker's allocations."""
    client.run(_start_tracing)
    try:
        return fn()
    finally:
        client.run(_stop_tracing)


def _start_tracing(dask_worker):
    import tracemalloc

    tracemalloc.start()
    tracemalloc.reset_peak()


def _stop_tracing(dask_worker):
    import tracemalloc

    dask_worker.pelmora_traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()


def _traced_peak(dask_worker):
    return getattr(dask_worker, "pelmora_traced_peak", 0)


def _worker_memory(dask_worker):
    return dict(before=getattr(dask_worker, "pelmora_rss_before", 0), peak=peak_rss_bytes(),
                now=current_rss_bytes())


def markdown(r):
    mib = 2**20
    chunk_mib = r["chunk"] * 4 / mib
    speedup = r["one_s"] / r["two_s"]
    machine = r["one_s"] / r["pair_s"]
    lines = [
        "# pelmora on a dask.distributed cluster",
        "",
        f"Signal: {r['samples']:.3g} float32 samples (sine in white noise) in a zarr store "
        f"on disk, chunks of {r['chunk']:.3g} samples ({chunk_mib:.1f} MiB); "
        f"`pelmora.welch(..., nperseg={r['nperseg']})` (Hann, half overlap). Median of "
        f"{r['repeats']} runs after a warm-up; LocalCluster worker processes with one "
        f"thread each; {r['cpus']} CPUs, shared (load average {r['load'][0]:.2f} after).",
        "",
        "| run | time | vs in memory | largest error / peak |",
        "|---|---|---|---|",
        f"| one in-memory call (signal already read) | {r['memory_s']:.3f} s | 1 | — |",
        f"| reading the store into memory | {r['read_s']:.3f} s | | |",
        f"| dask, 2 worker processes | {r['two_s']:.3f} s | "
        f"{r['two_s'] / r['memory_s']:.2f} | {r['error_two']:.2g} |",
        f"| dask, 1 worker process | {r['one_s']:.3f} s | "
        f"{r['one_s'] / r['memory_s']:.2f} | {r['error_one']:.2g} |",
        f"| 2 independent 1-worker processes, half each | {r['pair_s']:.3f} s | "
        f"{r['pair_s'] / r['memory_s']:.2f} | |",
        f"| map_blocks of scipy.signal.welch, 2 workers | {r['naive_s']:.3f} s | "
        f"{r['naive_s'] / r['memory_s']:.2f} | {r['naive_error']:.2g} |",
        "",
        f"Workers 2 vs 1: {speedup:.2f}× faster; two independent processes get "
        f"{machine:.2f}× at the same moment, so the cluster reaches "
        f"{speedup / machine:.2f} of what this machine gives two processes.",
        "",
        "The dask times include reading the store (the in-memory call's do not). The "
        "per-chunk SciPy estimate loses the segments that cross chunk edges and starts "
        "a new segment grid in each chunk: its error is not rounding.",
        "",
        "Memory of each worker process. Resident after the warm-up: the interpreter, dask, "
        "NumPy, SciPy and the FFT plans, paid once. Peak rise: how far its resident size "
        "rose above that during the timed runs (freed memory the allocator keeps counts "
        "too). Live arrays: the most that tracemalloc saw allocated at once during one "
        "more run. Reading alone: the same for the sum of the store's array, which reads "
        "every chunk and does nothing else.",
        "",
        "| worker | resident after warm-up | peak rise | live arrays at peak | reading alone "
        "| chunk |",
        "|---|---|---|---|---|---|",
    ]
    for label, workers in (("2", r["workers_two"]), ("1", r["workers_one"])):
        for address, m in sorted(workers.items()):
            lines.append(f"| {label} workers: {address.rsplit(':', 1)[-1]} | "
                         f"{m['before'] / mib:.0f} MiB | {(m['peak'] - m['before']) / mib:.0f} "
                         f"MiB | {m['live'] / mib:.0f} MiB | {m['read_alone'] / mib:.0f} MiB "
                         f"| {chunk_mib:.1f} MiB |")
    lines += ["", f"The whole signal is {r['signal_bytes'] / mib:.0f} MiB.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=lambda s: int(float(s)), default=2 * 10**7,
                        help="signal length (default: %(default)s)")
    parser.add_argument("--full", action="store_true", help="2e8 samples")
    parser.add_argument("--chunk", type=lambda s: int(float(s)), default=None,
                        help="samples per chunk (default: a fiftieth of the signal)")
    parser.add_argument("--nperseg", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--store", default=None, help="zarr store to write (default: a "
                                                      "temporary folder)")
    parser.add_argument("--md", default=str(ROOT / "docs/benchmarks-dask.md"))
    parser.add_argument("--json", default=None)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--half", type=int, nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--ready", help=argparse.SUPPRESS)
    parser.add_argument("--go", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        independent_half(args)
        return
    if args.full:
        args.samples = FULL_SAMPLES
    own_store = args.store is None
    if own_store:
        args.store = tempfile.mkdtemp(prefix="pelmora-bench-") + "/signal.zarr"
    try:
        r = measure(args)
    finally:
        if own_store:
            shutil.rmtree(Path(args.store).parent, ignore_errors=True)
    text = markdown(r)
    print()
    print(text)
    Path(args.md).parent.mkdir(parents=True, exist_ok=True)
    Path(args.md).write_text(text)
    if args.json:
        Path(args.json).write_text(json.dumps(r, indent=1))
    print(f"wrote {args.md}")


if __name__ == "__main__":
    main()
