"""Timing and memory helpers for the benchmarks: medians after a warm-up, traced peaks,
the FFT floor, the engine's own scratch, and a sanity check against SciPy's results."""

import contextlib
import gc
import json
import statistics
import subprocess
import time
import tracemalloc

import numpy as np
import scipy.signal


@contextlib.contextmanager
def _no_gc():
    """The garbage collector held off while calls are timed, as it was afterwards."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def median_time(fn, repeats, warmups=1):
    """Median wall time of `repeats` calls of fn() after `warmups` untimed calls."""
    for _ in range(warmups):
        fn()
    with _no_gc():
        times = [_timed(fn) for _ in range(repeats)]
    return statistics.median(times)


def interleaved_times(ours, theirs, rounds, ours_per_round=3):
    """(median time of ours, median time of theirs, median of the rounds' ratios): each
    round times theirs once and ours `ours_per_round` times (their median) right beside
    it, so that a machine whose speed drifts over a run (a shared VM) weighs on both
    sides of each ratio alike."""
    ours()
    theirs()
    ours_times, theirs_times = [], []
    with _no_gc():
        for _ in range(rounds):
            theirs_times.append(_timed(theirs))
            ours_times.append(statistics.median(_timed(ours) for _ in range(ours_per_round)))
    ratios = [t / o for t, o in zip(theirs_times, ours_times)]
    return (statistics.median(ours_times), statistics.median(theirs_times),
            statistics.median(ratios))


def per_call_times(fn, calls):
    """Minimum and median time per call of fn() over `calls` individually timed calls."""
    for _ in range(min(calls, 100)):
        fn()
    with _no_gc():
        times = [_timed(fn) for _ in range(calls)]
    return min(times), statistics.median(times)


def traced_peak(fn):
    """Run fn() once under tracemalloc; return (peak extra bytes, fn's result).

    NumPy reports its data allocations to tracemalloc, so the peak covers the output
    arrays, any copy of an input and every temporary array; the result is kept alive
    until the peak has been read, so it counts as part of the call's memory.
    """
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return max(peak - base, 0), result


class Floor:
    """Runs the fft_floor executable; results are cached by their arguments."""

    def __init__(self, path):
        self.path = str(path)
        self.cache = {}
        self.fftw_version = {}

    def seconds(self, nft, executes, precision, repeats, threads=1, kind="r2c"):
        """kind: 'r2c' forward transforms, or 'c2c-inverse' complex inverse ones."""
        key = (nft, executes, precision, repeats, threads, kind)
        if key not in self.cache:
            cmd = [self.path, str(nft), str(executes), precision, str(repeats), str(threads),
                   kind]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            record = json.loads(out.strip().splitlines()[-1])
            self.fftw_version[precision] = record.get("fftw", "?")
            self.cache[key] = record["median_s"]
        return self.cache[key]


def engine_scratch_values(kind, nft, threads):
    """Values of T the engine holds for an estimator after one call of `kind`.

    Per worker: the segment buffer (Nft) and the spectrum (2·Nout) for psd, and a
    second spectrum (2·Nout) once cross has run. There is one worker per thread.
    The window (Nft values, set at construction) is not counted.
    """
    nout = nft // 2 + 1
    per_worker = nft + 2 * nout + (2 * nout if kind == "cross" else 0)
    return threads * per_worker


def engine_call_values(kind, nft, threads):
    """Values of T the threaded engine allocates for the length of one call: one
    result buffer set per thread (Nout for psd; Nout + Nout + 2·Nout for cross).
    The single-threaded engine adds straight into the outputs and allocates none."""
    if threads <= 1:
        return 0
    nout = nft // 2 + 1
    return threads * (nout if kind == "psd" else 4 * nout)


def output_values(kind, nft):
    nout = nft // 2 + 1
    return nout if kind == "psd" else 4 * nout


def budget_values(kind, nft, threads):
    """The per-call memory goal: the outputs plus threads·(Nft + 3·Nout) values."""
    nout = nft // 2 + 1
    return output_values(kind, nft) + threads * (nft + 3 * nout)


def scipy_calls(kind, x, y, nft, nstep):
    """The SciPy work equal to one pelmora call of `kind`."""
    opts = dict(window="hann", nperseg=nft, noverlap=nft - nstep, detrend=False)
    if kind == "psd":
        return lambda: scipy.signal.welch(x, **opts)[1]
    return lambda: (scipy.signal.welch(x, **opts)[1], scipy.signal.welch(y, **opts)[1],
                    scipy.signal.csd(x, y, **opts)[1])


def deviation_from_scipy(kind, ours, theirs, nft):
    """Largest difference between pelmora's and SciPy's estimates, relative to the
    largest bin, after mapping SciPy's conventions onto pelmora's.

    pelmora scales by 2/(Navg·Nft·rate) with the window normalised to mean 1, so its
    densities are SciPy's times sum(w²)/Nft; it also doubles the last bin of an even
    Nft, which SciPy leaves single; and its cross density is X·conj(Y) where SciPy's
    csd(x, y) is conj(X)·Y.
    """
    w = scipy.signal.get_window("hann", nft)
    w = w / w.mean()
    k = float(np.sum(w * w)) / nft

    def mapped(a):
        a = np.asarray(a, dtype=np.complex128) * k
        if nft % 2 == 0:
            a[-1] *= 2
        return a

    if kind == "psd":
        pairs = [(ours, mapped(theirs))]
    else:
        pairs = [(ours[0], mapped(theirs[0])), (ours[1], mapped(theirs[1])),
                 (ours[2], np.conj(mapped(theirs[2])))]
    worst = 0.0
    for a, b in pairs:
        scale = float(np.max(np.abs(b))) or 1.0
        worst = max(worst, float(np.max(np.abs(np.asarray(a, dtype=np.complex128) - b))) / scale)
    return worst
