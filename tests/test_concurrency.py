"""Many Python threads at once: on one estimator, on one estimator each, and beside
another user of FFTW in the same process whose planner calls run without the interpreter
lock. Every result must be right, and every thread must finish."""

import ctypes
import ctypes.util
import threading

import numpy as np
import pytest

from pelmora.cdensor import CDensor, CDensor32  # makes FFTW's planners thread-safe
from reference import hann, welch_cross

WORKERS, ROUNDS = 8, 100
NFT, RATE = 64, 8.0
JOIN_TIMEOUT = 120

def welch(x, y, Nft, Nstep, rate):
    """pxx, pyy and pxy from their definition, periodic Hann window of mean 1."""
    return welch_cross(x, y, Nft, Nstep, rate, hann(Nft))


def assert_close(got, expected):
    for a, e in zip(got, expected):
        rtol = 2e-5 if a.dtype in (np.float32, np.complex64) else 1e-12
        np.testing.assert_allclose(a, e, rtol=rtol, atol=rtol * np.max(np.abs(e)))


def inputs(count, dtype):
    """count signal pairs of different lengths and contents: a result computed from the
    wrong pair, or from a mix of two, cannot pass for the right one."""
    rng = np.random.default_rng(7)
    pairs = []
    for i in range(count):
        # Long enough that one call's engine work outlasts another's checks: calls on a
        # shared estimator then really overlap.
        n = NFT * (40 + 7 * i) + i
        x = rng.standard_normal(n) * (1 + i)
        y = 0.5 * np.roll(x, i + 1) + rng.standard_normal(n)
        pairs.append((x.astype(dtype), y.astype(dtype)))
    return pairs


def call(d, method, x, y):
    return (d.psd(x),) if method == "psd" else d.cross(x, y)


def run_threads(target, count, timeout=JOIN_TIMEOUT):
    """Runs target(i) on count threads; returns the errors raised, and fails if any
    thread is still running after the timeout."""
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported by the caller
            errors.append((i, e))

    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads still running after {timeout} s: {stuck}"
    return errors


# ---------------------------------------------------------------------------------------
# 8 threads x 100 rounds, a barrier before every call
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("shared", [True, False], ids=["one-estimator", "own-estimators"])
@pytest.mark.parametrize("threads", [1, 2])
def test_barrier_rounds(kind, threads, shared):
    cls, dtype = kind
    pairs = inputs(2 * WORKERS, dtype)
    estimators = [cls(Nft=NFT, rate=RATE, threads=threads) for _ in range(WORKERS)]
    if shared:
        estimators = [estimators[0]] * WORKERS
    # Expected values first, each call's result checked against the formula once.
    expected = {}
    for k, (x, y) in enumerate(pairs):
        for method in ("psd", "cross"):
            expected[k, method] = call(estimators[0], method, x, y)
        reference = welch(x, y, NFT, NFT // 2, RATE)
        assert_close(expected[k, "cross"], reference)
        np.testing.assert_array_equal(expected[k, "psd"][0], expected[k, "cross"][0])

    barrier = threading.Barrier(WORKERS, timeout=JOIN_TIMEOUT)
    wrong = []
    # Navg is read while other threads' calls on the estimator write it: the count
    # of one whole call, whichever.
    counts = {(len(x) - NFT) // (NFT // 2) + 1 for x, _ in pairs}

    def work(i):
        d = estimators[i]
        try:
            for r in range(ROUNDS):
                k = (i + r) % len(pairs)  # every call of a round on a different pair
                method = "psd" if (i + r) % 2 else "cross"
                barrier.wait()
                got = call(d, method, *pairs[k])
                if not all(np.array_equal(a, e) for a, e in zip(got, expected[k, method])):
                    wrong.append((i, r, k, method))
                if d.Navg not in counts:
                    wrong.append((i, r, "Navg"))
        except BaseException:
            barrier.abort()  # the others stop waiting for this thread
            raise

    errors = run_threads(work, WORKERS)
    assert errors == []
    assert wrong == []


# ---------------------------------------------------------------------------------------
# First cross calls while another FFTW user plans on other threads
# ---------------------------------------------------------------------------------------

FFTW_ESTIMATE = 1 << 6


def loaded_library(stem):
    """The FFTW library this process already has loaded, the one the module uses."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "/" + stem + ".so" in path:
                return path
    return ctypes.util.find_library(stem[3:])


class FftwThroughCtypes:
    """FFTW's basic real-to-complex interface, for one precision, driven from Python. The
    planner runs inside foreign calls, which release the interpreter lock."""

    def __init__(self, stem, prefix, real):
        path = loaded_library(stem)
        if path is None:
            pytest.skip(f"{stem} not found")
        lib = ctypes.CDLL(path)
        self.real = real
        self.malloc = getattr(lib, prefix + "malloc")
        self.malloc.restype, self.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
        self.free = getattr(lib, prefix + "free")
        self.free.restype, self.free.argtypes = None, [ctypes.c_void_p]
        self.plan = getattr(lib, prefix + "plan_dft_r2c_1d")
        self.plan.restype = ctypes.c_void_p
        self.plan.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
        self.execute = getattr(lib, prefix + "execute")
        self.execute.restype, self.execute.argtypes = None, [ctypes.c_void_p]
        self.destroy = getattr(lib, prefix + "destroy_plan")
        self.destroy.restype, self.destroy.argtypes = None, [ctypes.c_void_p]

    def rfft(self, x):
        """Plans, executes and destroys one transform of x; the spectrum as complex128."""
        x = np.ascontiguousarray(x, self.real)  # held until copied into src
        n, itemsize = len(x), x.itemsize
        src = self.malloc(n * itemsize)
        dst = self.malloc((n // 2 + 1) * 2 * itemsize)
        try:
            plan = self.plan(n, src, dst, FFTW_ESTIMATE)
            assert plan, "FFTW could not plan"
            try:
                ctypes.memmove(src, x.ctypes.data, n * itemsize)
                self.execute(plan)
            finally:
                self.destroy(plan)
            out = np.empty((n // 2 + 1) * 2, self.real)
            ctypes.memmove(out.ctypes.data, dst, out.nbytes)
            return out[0::2] + 1j * out[1::2]
        finally:
            self.free(src)
            self.free(dst)


# FFT lengths of different factorisations: the planners do varied work.
PLANNER_SIZES = [96, 250, 343, 512, 1000, 1155, 1536, 2187]
ESTIMATOR_SIZES = [128, 200, 384, 625, 729, 1024]
STRESS_ROUNDS = 25


def test_first_cross_beside_another_fftw_user():
    users = [FftwThroughCtypes("libfftw3", "fftw_", np.float64),
             FftwThroughCtypes("libfftw3f", "fftwf_", np.float32)]
    rng = np.random.default_rng(3)
    probes = {n: rng.standard_normal(n) for n in PLANNER_SIZES}
    spectra = {n: np.fft.rfft(x) for n, x in probes.items()}

    configs = [(cls, threads, Nft) for cls in (CDensor, CDensor32) for threads in (1, 2)
               for Nft in ESTIMATOR_SIZES[:2]] + [(CDensor, 1, n) for n in ESTIMATOR_SIZES[2:]]
    signals, expected = [], []
    for i, (cls, threads, Nft) in enumerate(configs):
        dtype = np.float64 if cls is CDensor else np.float32
        x = rng.standard_normal(3 * Nft + i).astype(dtype)
        y = (0.3 * x + rng.standard_normal(len(x))).astype(dtype)
        signals.append((x, y))
        result = cls(Nft=Nft, rate=RATE, threads=threads).cross(x, y)
        assert_close(result, welch(x, y, Nft, Nft // 2, RATE))
        expected.append(result)

    stop = threading.Event()
    other_user_wrong = []
    transforms = [0]

    def other_user(i):
        user = users[i % len(users)]
        tolerance = 1e-12 if user.real == np.float64 else 1e-4
        j = i
        while not stop.is_set():
            n = PLANNER_SIZES[j % len(PLANNER_SIZES)]
            j += 1
            got = user.rfft(probes[n])
            scale = np.max(np.abs(spectra[n]))
            if not np.allclose(got, spectra[n], rtol=0, atol=tolerance * scale):
                other_user_wrong.append(n)
            transforms[0] += 1

    wrong = []

    def first_crosses(i):
        cls, threads, Nft = configs[i]
        x, y = signals[i]
        for r in range(STRESS_ROUNDS):
            got = cls(Nft=Nft, rate=RATE, threads=threads).cross(x, y)
            if not all(np.array_equal(a, e) for a, e in zip(got, expected[i])):
                wrong.append((i, r))

    planner_errors = []

    def guarded_other_user(i):
        try:
            other_user(i)
        except BaseException as e:  # reported below
            planner_errors.append(e)
            stop.set()

    planners = [threading.Thread(target=guarded_other_user, args=(i,), daemon=True)
                for i in range(3)]
    for t in planners:
        t.start()
    try:
        errors = run_threads(first_crosses, len(configs))
    finally:
        stop.set()
        for t in planners:
            t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in planners)
    assert planner_errors == []
    assert errors == []
    assert wrong == []
    assert other_user_wrong == []
    assert transforms[0] > 0
