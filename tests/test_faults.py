"""Failures inside an engine call: a worker thread that cannot start, a result buffer that
cannot be allocated. The call raises MemoryError or RuntimeError, returns nothing, leaves
no thread running and nothing allocated, and the next call on the same estimator gives
the right result.

Test builds of the module have a private hook, ``_inject_faults(k_thread_start,
k_allocation)``, that makes the k-th thread start or engine allocation from then on fail
and returns how many of each the engine made since its previous call. Release builds do
not have it; the one test that fails ``pthread_create`` itself, through a preloaded
library, runs on both.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import pelmora.cdensor as cdensor
from reference import hann, welch_cross

inject = getattr(cdensor, "_inject_faults", None)
needs_hook = pytest.mark.skipif(inject is None,
                                reason="release build: no fault-injection hook")

THREAD_MESSAGE = "could not start a worker thread: "

NFT, NSTEP, RATE = 32, 16, 4.0
LONG = NFT + 9 * NSTEP  # 10 segments
MARKER = NFT + NSTEP  # 2 segments: Navg before the failing call

@pytest.fixture
def faults():
    """The hook, disarmed before and after the test."""
    inject()
    yield inject
    inject()


def signals(n, dtype, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    y = 0.5 * np.roll(x, 2) + rng.standard_normal(n)
    return x.astype(dtype), y.astype(dtype)


def welch(x, y, Nft, Nstep, rate):
    """pxx, pyy and pxy from their definition, periodic Hann window of mean 1."""
    return welch_cross(x, y, Nft, Nstep, rate, hann(Nft))


def assert_close(got, expected):
    for a, e in zip(got, expected):
        rtol = 2e-5 if a.dtype in (np.float32, np.complex64) else 1e-12
        np.testing.assert_allclose(a, e, rtol=rtol, atol=rtol * np.max(np.abs(e)))


def run(d, method, x, y):
    return (d.psd(x),) if method == "psd" else d.cross(x, y)


def os_threads():
    """Threads of this process, as the kernel lists them (0 where it cannot tell)."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return 0


def threads_beyond(count, limit=10.0):
    """How many more threads this process has than ``count``, once no more than that are
    left or the limit has passed. A joined thread can stay listed for a moment after
    pthread_join returns; a thread of another test's making may end meanwhile."""
    end = time.monotonic() + limit
    while os_threads() > count and time.monotonic() < end:
        time.sleep(0.001)
    return max(os_threads() - count, 0)


def expected_counts(threads, method, Navg):
    """(thread starts, allocations) that one call makes: a threaded engine starts one
    thread per worker with segments and allocates one result buffer per worker for psd,
    three for cross, plus one second spectrum per worker on the first cross; a
    single-threaded engine allocates only its second spectrum, on its first cross."""
    if threads == 1:
        return 0, 1 if method == "first cross" else 0
    started = min(threads, Navg)
    per_worker = {"psd": 1, "cross": 3, "first cross": 4}[method]
    return started, per_worker * threads


# ---------------------------------------------------------------------------------------
# Every fault point of a call, through the hook
# ---------------------------------------------------------------------------------------


@needs_hook
@pytest.mark.parametrize("method", ["psd", "cross", "first cross"])
@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize("n", [LONG, NFT], ids=["Navg10", "Navg1"])
def test_fault_at_every_point(faults, kind, method, threads, n):
    cls, dtype = kind
    x, y = signals(n, dtype)
    marker, _ = signals(MARKER, dtype, seed=4)
    Navg = (n - NFT) // NSTEP + 1
    call = "psd" if method == "psd" else "cross"

    def make():
        return cls(Nft=NFT, rate=RATE, threads=threads)

    d = make()
    if method == "cross":
        d.cross(x, y)  # the second spectra exist from here on
    faults()
    clean = run(d, call, x, y)
    starts, allocations = faults()
    assert (starts, allocations) == expected_counts(threads, method, Navg)
    assert_close(clean, welch(x, y, NFT, NSTEP, RATE)[:len(clean)])

    points = [("thread", k) for k in range(starts)] + [("allocation", k)
                                                       for k in range(allocations)]
    for fault, k in points:
        if method == "first cross":
            d = make()
        d.psd(marker)  # Navg 2 until the failing call changes it
        python_threads, tasks = threading.active_count(), os_threads()
        faults(k if fault == "thread" else -1, k if fault == "allocation" else -1)
        try:
            with pytest.raises((RuntimeError, MemoryError)) as info:
                run(d, call, x, y)
        finally:
            faults()
        where = f"{fault} {k} of {method}, {threads} threads"
        if fault == "thread":
            assert type(info.value) is RuntimeError, where
            assert str(info.value).startswith(THREAD_MESSAGE), where
        else:
            assert type(info.value) is MemoryError, where
        # The second spectra are made before the engine divides the segments: a failure
        # there leaves Navg alone; any later one comes after Navg was set for this call.
        before_division = method == "first cross" and fault == "allocation" and k < threads
        assert d.Navg == (2 if before_division else Navg), where
        assert threading.active_count() == python_threads, where
        assert threads_beyond(tasks) == 0, where

        again = run(d, call, x, y)
        assert d.Navg == Navg
        for a, c in zip(again, clean):
            np.testing.assert_array_equal(a, c, err_msg=where)


# ---------------------------------------------------------------------------------------
# Failed calls, many times over: nothing kept
# ---------------------------------------------------------------------------------------


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def c_heap_in_use():
    """Bytes handed out by glibc's malloc (arena and mmap), or None where unknown."""
    if os.environ.get("PELMORA_ASAN"):
        return None  # the sanitizer's allocator does not report through mallinfo
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = Mallinfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@needs_hook
@pytest.mark.parametrize("method", ["psd", "cross"])
@pytest.mark.parametrize("fault", ["first thread", "last thread", "last allocation"])
def test_failed_calls_leave_nothing_behind(faults, kind, method, fault):
    # Result buffers of 8 KiB or more: a buffer kept per call would add up to megabytes.
    cls, dtype = kind
    Nft, threads, rounds = 2048, 3, 100
    x, y = signals(Nft + 8 * Nft // 2, dtype)
    d = cls(Nft=Nft, threads=threads)
    d.cross(x, y)
    per_call = {"psd": threads, "cross": 3 * threads}[method]
    arm = {"first thread": (0, -1), "last thread": (threads - 1, -1),
           "last allocation": (-1, per_call - 1)}[fault]
    refs = sys.getrefcount(x), sys.getrefcount(y)

    def fail_many(count):
        for _ in range(count):
            faults(*arm)
            try:
                run(d, method, x, y)
            except (RuntimeError, MemoryError):
                pass
            else:
                raise AssertionError("the armed fault did not fire")
        faults()

    tracemalloc.start()
    try:
        fail_many(10)
        traced, heap = tracemalloc.get_traced_memory()[0], c_heap_in_use()
        fail_many(rounds)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        heap_after = c_heap_in_use()
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(x), sys.getrefcount(y)) == refs
    # NumPy reports its buffers to tracemalloc: the dropped outputs would show here.
    # (Not under AddressSanitizer, which delays the reuse of freed addresses, and with it
    # the end of some of NumPy's traces.)
    if not os.environ.get("PELMORA_ASAN"):
        assert traced_growth < 64 * 1024
    if heap is not None:
        assert heap_after - heap < 1024 * 1024
    np.testing.assert_array_equal(run(d, method, x, y)[0], d.psd(x))


# ---------------------------------------------------------------------------------------
# A real pthread_create failure
# ---------------------------------------------------------------------------------------

SHIM_SOURCE = Path(__file__).parent / "native" / "fail_pthread_create.c"

CHILD = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    from pelmora.cdensor import CDensor, CDensor32

    BUDGET = "PELMORA_TEST_PTHREAD_CREATE_BUDGET"
    NFT, NSTEP, RATE, N = {NFT}, {NSTEP}, {RATE}, {LONG}

    def os_threads():
        return len(os.listdir("/proc/self/task"))

    def settle(count):
        end = time.monotonic() + 10
        while os_threads() > count and time.monotonic() < end:
            time.sleep(0.001)
        return max(os_threads(), count)

    cases, arrays = [], {{}}
    for cls, dtype in ((CDensor, np.float64), (CDensor32, np.float32)):
        rng = np.random.default_rng(11)
        x = rng.standard_normal(N).astype(dtype)
        y = rng.standard_normal(N).astype(dtype)
        d = cls(Nft=NFT, rate=RATE, threads=3)
        clean = {{"psd": [d.psd(x)], "cross": list(d.cross(x, y))}}
        arrays.update({{cls.__name__ + "-x": x, cls.__name__ + "-y": y}})
        for method, outputs in clean.items():
            for i, a in enumerate(outputs):
                arrays[f"{{cls.__name__}}-{{method}}-{{i}}"] = a
        tasks = os_threads()
        for method in ("psd", "cross"):
            for budget in range(4):
                d.psd(x[:NFT + NSTEP])
                os.environ[BUDGET] = str(budget)
                try:
                    d.psd(x) if method == "psd" else d.cross(x, y)
                    outcome = None
                except Exception as e:
                    outcome = [type(e).__name__, str(e)]
                finally:
                    del os.environ[BUDGET]
                navg, left = d.Navg, settle(tasks)
                again = [d.psd(x)] if method == "psd" else list(d.cross(x, y))
                same = all(np.array_equal(a, c) for a, c in zip(again, clean[method]))
                cases.append(dict(cls=cls.__name__, method=method, budget=budget,
                                  outcome=outcome, navg=navg, threads_left=left - tasks,
                                  same=same))
    np.savez(sys.argv[1], **arrays)
    print(json.dumps(cases))
""").format(NFT=NFT, NSTEP=NSTEP, RATE=RATE, LONG=LONG)


@pytest.fixture(scope="module")
def pthread_shim(tmp_path_factory):
    if os.environ.get("PELMORA_ASAN"):
        pytest.skip("preloads a library of its own; not under the sanitizer's preload")
    if not sys.platform.startswith("linux"):
        pytest.skip("Linux only")
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    library = tmp_path_factory.mktemp("shim") / "libfail_pthread_create.so"
    command = [compiler, "-shared", "-fPIC", "-o", str(library), str(SHIM_SOURCE)]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:  # C libraries before 2.34 keep dlsym in libdl
        built = subprocess.run(command + ["-ldl"], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return library


def test_real_thread_start_failure(pthread_shim, tmp_path):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [str(pthread_shim), env.get("LD_PRELOAD")]))
    env.pop("PELMORA_TEST_PTHREAD_CREATE_BUDGET", None)
    saved = tmp_path / "spectra.npz"
    # Outside the source tree: its pelmora/ folder would hide the installed module.
    child = subprocess.run([sys.executable, "-c", CHILD, str(saved)], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    cases = json.loads(child.stdout.splitlines()[-1])
    assert len(cases) == 2 * 2 * 4
    for case in cases:
        where = f"{case['cls']} {case['method']}, {case['budget']} thread starts allowed"
        if case["budget"] >= 3:  # all three workers start
            assert case["outcome"] is None, where
        else:
            assert case["outcome"] is not None, where
            kind, message = case["outcome"]
            assert kind == "RuntimeError" and message.startswith(THREAD_MESSAGE), where
        assert case["navg"] == 10, where
        assert case["threads_left"] == 0, where
        assert case["same"], where
    # What the retries reproduced bit for bit is the right estimate.
    with np.load(saved) as spectra:
        for name in ("CDensor", "CDensor32"):
            x, y = spectra[f"{name}-x"], spectra[f"{name}-y"]
            reference = welch(x, y, NFT, NSTEP, RATE)
            assert_close([spectra[f"{name}-psd-0"]], reference[:1])
            assert_close([spectra[f"{name}-cross-{i}"] for i in range(3)], reference)
