"""Estimators computing on several threads: agreement with one thread, the thread-count
limits, concurrent first cross calls from many Python threads, the interpreter lock
being free while the engine computes, and daemon threads still computing at exit."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from pelmora.cdensor import CDensor, CDensor32

# (class, element dtype, tolerance relative to the spectrum's peak)
KINDS = [
    pytest.param((CDensor, np.float64, 1e-12), id="CDensor"),
    pytest.param((CDensor32, np.float32, 1e-5), id="CDensor32"),
]


@pytest.fixture(params=KINDS)
def variant(request):
    return request.param


def signals(n, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    y = 0.6 * np.roll(x, 5) + 0.8 * rng.standard_normal(n)
    return x.astype(dtype), y.astype(dtype)


def spectra(d, method, x, y):
    return (d.psd(x),) if method == "psd" else d.cross(x, y)


def navg(n, Nft, Nstep):
    return (n - Nft) // Nstep + 1


def assert_close(actual, expected, rtol):
    atol = rtol * np.max(np.abs(expected))
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)


METHODS = pytest.mark.parametrize("method", ["psd", "cross"])


@METHODS
@pytest.mark.parametrize("threads", [2, 3, 4, 5])
@pytest.mark.parametrize("n", [128 * 24 + 70, 128 * 3 + 64 * 8 + 1])  # Navg 47 and 10
def test_threads_agree_with_one_thread(variant, method, threads, n):
    cls, dtype, rtol = variant
    x, y = signals(n, dtype)
    one = cls(Nft=128, rate=40.0, window="hann", threads=1)
    many = cls(Nft=128, rate=40.0, window="hann", threads=threads)
    expected = spectra(one, method, x, y)
    got = spectra(many, method, x, y)
    assert many.Navg == one.Navg == navg(n, 128, 64)
    for a, e in zip(got, expected):
        assert a.dtype == e.dtype and a.shape == e.shape
        assert_close(a, e, rtol)


# (threads, Nft, signal length): only thread 0 gets segments, so its weight is exactly 1.
ONE_ACTIVE = [
    pytest.param(4, 64, 64 + 2 * 32, id="Navg3-threads4"),
    pytest.param(3, 64, 64, id="len-equals-Nft"),
    pytest.param(2, 100, 100, id="len-equals-Nft-threads2"),
    pytest.param(5, 64, 64 + 3 * 32 + 31, id="Navg4-threads5"),
    pytest.param(64, 64, 64 * 10, id="Navg19-threads64"),
    pytest.param(1.7, 64, 5000, id="threads1.7-one-worker"),
]


@METHODS
@pytest.mark.parametrize("threads, Nft, n", ONE_ACTIVE)
def test_one_active_thread_is_bit_for_bit(variant, method, threads, Nft, n):
    cls, dtype, _ = variant
    x, y = signals(n, dtype, seed=n)
    one = cls(Nft=Nft, rate=3.0, window="hamming")
    many = cls(Nft=Nft, rate=3.0, window="hamming", threads=threads)
    expected = spectra(one, method, x, y)
    got = spectra(many, method, x, y)
    for a, e in zip(got, expected):
        np.testing.assert_array_equal(a, e)
    assert many.Navg == navg(n, Nft, Nft // 2)


@METHODS
def test_fractional_thread_count_truncates(variant, method):
    cls, dtype, _ = variant
    x, y = signals(3000, dtype)
    two = spectra(cls(Nft=100, threads=2), method, x, y)
    d = cls(Nft=100, threads=2.7)
    got = spectra(d, method, x, y)
    for a, e in zip(got, two):
        np.testing.assert_array_equal(a, e)
    assert d.Navg == navg(3000, 100, 50)


@METHODS
def test_many_threads_few_segments_each(variant, method):
    # 64 workers, 100 segments: thread 0 takes 37, every other thread one.
    cls, dtype, rtol = variant
    n = 32 + 99 * 16
    x, y = signals(n, dtype)
    expected = spectra(cls(Nft=32, rate=2.0), method, x, y)
    d = cls(Nft=32, rate=2.0, threads=64)
    got = spectra(d, method, x, y)
    assert d.Navg == 100
    for a, e in zip(got, expected):
        assert_close(a, e, rtol)


@pytest.mark.parametrize("threads", [1, 2, 3, 4, 5])
def test_constant_signals(variant, threads):
    # No window: all power of a constant a lies in bin 0, Nft * a**2 / rate; the cross
    # density of constants a and b is Nft * a * b / rate there.
    cls, dtype, rtol = variant
    Nft, rate, a, b = 64, 4.0, 1.5, -0.75
    x = np.full(64 * 13 + 7, a, dtype)
    y = np.full(64 * 13 + 7, b, dtype)
    d = cls(Nft=Nft, rate=rate, window="box", threads=threads)
    expected = np.zeros(Nft // 2 + 1)
    expected[0] = Nft * a * a / rate
    assert_close(d.psd(x), expected, rtol)
    pxx, pyy, pxy = d.cross(x, y)
    assert_close(pxx, expected, rtol)
    assert_close(pyy, expected * (b / a) ** 2, rtol)
    assert_close(pxy, expected * (b / a), rtol)


@pytest.mark.parametrize(
    "threads, exc, message",
    [
        (5000, RuntimeError, "Invalid number of threads (5000)"),
        (4097, RuntimeError, "Invalid number of threads (4097)"),
        (5000.0, RuntimeError, "Invalid number of threads (5000.0)"),
        (10**9, RuntimeError, "Invalid number of threads (1000000000)"),
        (2**31, OverflowError, None),
    ],
)
@pytest.mark.parametrize("cls", [CDensor, CDensor32])
def test_thread_count_limit(cls, threads, exc, message):
    with pytest.raises(exc) as info:
        cls(Nft=8, threads=threads)
    if message is not None:
        assert info.value.args == (message,)


@pytest.mark.parametrize("cls, dtype", [(CDensor, np.float64), (CDensor32, np.float32)])
def test_largest_thread_count_computes(cls, dtype):
    d = cls(Nft=8, rate=2.0, window="box", threads=4096)
    x = np.full(8 + 4 * 5, 2.0, dtype)  # Navg 6
    out = d.psd(x)
    assert d.Navg == 6
    np.testing.assert_allclose(out, [8 * 4.0 / 2.0, 0, 0, 0, 0], atol=1e-5)


# ---------------------------------------------------------------------------------------
# First cross calls of many estimators at the same moment
# ---------------------------------------------------------------------------------------

# One estimator configuration per Python thread: both classes, one and two engine
# threads, FFT lengths of different factorisations so the planner does varied work.
STRESS_CONFIGS = [
    (CDensor, 1, 256),
    (CDensor32, 1, 384),
    (CDensor, 2, 500),
    (CDensor32, 2, 1024),
    (CDensor, 1, 729),
    (CDensor32, 1, 2048),
    (CDensor, 2, 1000),
    (CDensor32, 2, 4096),
]
STRESS_ROUNDS = 40


def test_concurrent_first_cross():
    inputs, references = [], []
    for i, (cls, threads, Nft) in enumerate(STRESS_CONFIGS):
        dtype = np.float64 if cls is CDensor else np.float32
        x, y = signals(3 * Nft + 17, dtype, seed=i)
        inputs.append((x, y))
        references.append(cls(Nft=Nft, rate=5.0, threads=threads).cross(x, y))

    n = len(STRESS_CONFIGS)
    for _ in range(STRESS_ROUNDS):
        barrier = threading.Barrier(n, timeout=60)
        results = [None] * n
        errors = []

        def run(i):
            try:
                cls, threads, Nft = STRESS_CONFIGS[i]
                d = cls(Nft=Nft, rate=5.0, threads=threads)
                x, y = inputs[i]
                barrier.wait()
                results[i] = d.cross(x, y)
            except BaseException as e:  # reported from the main thread below
                errors.append((i, e))
                barrier.abort()

        workers = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in workers:
            t.start()
        for t in workers:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in workers)
        assert not errors, errors
        for got, expected in zip(results, references):
            for a, e in zip(got, expected):
                np.testing.assert_array_equal(a, e)


# ---------------------------------------------------------------------------------------
# The interpreter lock while the engine computes
# ---------------------------------------------------------------------------------------


@METHODS
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("cls, dtype", [(CDensor, np.float64), (CDensor32, np.float32)])
def test_other_python_threads_run_during_a_call(cls, dtype, threads, method):
    """A counting thread gives the interpreter lock back after every increment, and the
    switch interval is raised so that the main thread never has to give it up on its own:
    the count can then only move while the main thread is inside a call that releases
    the lock."""
    d = cls(Nft=8, threads=threads)
    x, y = signals(2_000_000, dtype)
    count = [0]
    stop = threading.Event()
    started = threading.Event()

    def counter():
        started.set()
        while not stop.is_set():
            count[0] += 1
            time.sleep(1e-4)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=counter)
    t.start()
    try:
        started.wait()
        advanced = 0
        for _ in range(5):  # a call can end before the counter is scheduled; retry a few
            before = count[0]
            spectra(d, method, x, y)
            advanced = count[0] - before
            if advanced:
                break
    finally:
        stop.set()
        sys.setswitchinterval(old_interval)
        t.join()
    assert advanced > 0


# ---------------------------------------------------------------------------------------
# Daemon threads inside the module when the main thread exits
# ---------------------------------------------------------------------------------------

# Two threads compute on one estimator (one of them waits for the other's call) and a
# third reads Navg, which waits for the same call; the main thread exits meanwhile. The
# interpreter ends each of them as it asks for the interpreter lock back.
EXIT_WHILE_COMPUTING = """
import threading, time
import numpy as np
from pelmora.cdensor import CDensor

est = CDensor(Nft=1024, threads={threads})
x = np.random.default_rng(0).standard_normal(1 << 21)
inside = threading.Event()

def forever(call):
    while True:
        inside.set()
        call()

for call in (lambda: est.psd(x), lambda: est.cross(x, x), lambda: est.Navg):
    threading.Thread(target=forever, args=(call,), daemon=True).start()
inside.wait()
time.sleep(0.05)
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_daemon_threads_computing_at_exit(threads, tmp_path):
    script = textwrap.dedent(EXIT_WHILE_COMPUTING.format(threads=threads))
    for run in range(3):  # where each thread is at exit varies from run to run
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), f"run {run}"
