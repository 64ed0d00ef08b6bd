"""welch: SciPy's spectra, warnings and errors; closed forms of the density; Ctrl-C and
memory on long inputs."""

import _thread
import contextlib
import functools
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest
import scipy.signal

from pelmora import _engine, stft, welch
from spectral.cases import (CASES, EMPTY, MISUSE, NONFINITE, NOT_SIGNALS, make_signal,
                            with_nonfinite)
from spectral.oracle import (assert_matches_scipy, assert_signature_like_scipy,
                             assert_spectra_equal)


def test_signature_is_scipys_plus_workers_and_confidence():
    assert_signature_like_scipy("welch", "confidence", "dim", ("nan_policy", "propagate"),
                                ("return_segments", False))


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.id)
def test_matches_scipy(case):
    (x,) = case.signals(1)
    assert_matches_scipy("welch", x, **case.arguments("welch"))


@pytest.mark.parametrize("workers", [None, 1, 2, -1])
@pytest.mark.parametrize("shape, kwargs", [
    pytest.param((8, 3000), {}, id="channels"),
    pytest.param((40000,), dict(nperseg=64, average="median"), id="segments-median"),
])
def test_any_worker_count_gives_scipys_spectrum(workers, shape, kwargs):
    assert_matches_scipy("welch", make_signal(shape), workers=workers, **kwargs)


@pytest.mark.parametrize("kwargs", MISUSE)
def test_misuse_raises_as_scipy_does(kwargs):
    assert_matches_scipy("welch", make_signal((1000,)), **kwargs)


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_matches_scipy("welch", x)


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_as_scipy(shape, dtype, axis):
    assert_matches_scipy("welch", np.zeros(shape, dtype), axis=axis)


@pytest.mark.parametrize("kwargs, inf", NONFINITE)
def test_nan_and_inf_reach_the_bins_they_reach_in_scipy(kwargs, inf):
    assert_matches_scipy("welch", with_nonfinite(inf=inf), nperseg=128, **kwargs)


@pytest.mark.parametrize("onesided", [True, False], ids=["onesided", "twosided"])
def test_white_noise_density_integrates_to_its_variance(onesided):
    sigma, fs, nperseg = 3.0, 500.0, 256
    x = np.random.default_rng(5).normal(0.0, sigma, 2**16)
    _, pxx = welch(x, fs=fs, nperseg=nperseg, return_onesided=onesided)
    assert np.sum(pxx) * fs / nperseg == pytest.approx(sigma**2, rel=0.05)
    # Away from DC (which the detrending empties) the level is flat.
    level = sigma**2 / (fs / 2 if onesided else fs)
    inner = pxx[1:-1] if onesided else pxx[1:]
    assert np.mean(inner) == pytest.approx(level, rel=0.05)


@pytest.mark.parametrize("dtype, rel", [(np.float64, 1e-12), (np.float32, 2e-5)])
def test_sine_on_a_bin_peaks_at_half_its_squared_amplitude(dtype, rel):
    amplitude, nperseg, k = 3.0, 256, 20
    n = np.arange(16 * nperseg)
    x = (amplitude * np.sin(2 * np.pi * k * n / nperseg + 0.3)).astype(dtype)
    f, pxx = welch(x, fs=nperseg, nperseg=nperseg, scaling="spectrum", detrend=False)
    assert f[k] == k and np.argmax(pxx) == k
    assert pxx[k] == pytest.approx(amplitude**2 / 2, rel=rel)


@contextlib.contextmanager
def ctrl_c_after(delay, stage=None, output=None, handler_work=None):
    """Presses Ctrl-C once, ``delay`` seconds in, or ``delay`` seconds after the engine's
    function named ``stage`` is first called; yields the dict that records when, and
    whether that stage left its output (its argument number ``output``, filled with NaN
    before the call) unfinished: a stage that does not poll runs to its end, and the
    interrupt comes from the Python code after it, late. handler_work, if given, is
    called by the SIGINT handler before it raises, as a handler of a program might.

    A handler of our own raises KeyboardInterrupt only while the block runs, so a press
    that comes late cannot stop the test session.
    """
    state = {"armed": True, "pressed": None, "unfinished": None}

    def on_sigint(signum, frame):
        if state["armed"]:
            state["armed"] = False
            if handler_work is not None:
                state["handler_work"] = handler_work()
            raise KeyboardInterrupt

    def press():
        state["pressed"] = time.perf_counter()
        _thread.interrupt_main()

    timer = threading.Timer(delay, press)
    original = getattr(_engine, stage) if stage else None

    def watched(*args, **kwargs):
        if not timer.is_alive() and state["pressed"] is None:
            timer.start()
        if output is not None:
            args[output][...] = np.nan
        try:
            return original(*args, **kwargs)
        finally:
            if output is not None:
                state["unfinished"] = bool(np.isnan(args[output]).any())

    previous = signal.signal(signal.SIGINT, on_sigint)
    if stage:
        setattr(_engine, stage, watched)
    else:
        timer.start()
    try:
        yield state
    finally:
        state["armed"] = False
        if stage:
            setattr(_engine, stage, original)
        timer.cancel()
        if timer.ident is not None:
            timer.join()
        # Installing a handler runs the pending ones first: a late press lands in ours.
        signal.signal(signal.SIGINT, previous)


def long_float32_signal(kwargs, seconds=10.0):
    """A 1-D float32 signal that keeps welch(x, **kwargs) busy for about ``seconds``, and
    that estimate: from the time four times the samples add, free of a call's fixed cost."""
    def duration(x):
        best = np.inf
        for _ in range(2):  # the first call may plan the transforms
            start = time.perf_counter()
            welch(x, **kwargs)
            best = min(best, time.perf_counter() - start)
        return best

    block = make_signal((2**14,), np.float32)
    while True:
        longer = np.tile(block, 4)
        added = duration(longer) - duration(block)
        if added > 0.05 or longer.size >= 2**22:
            break
        block = longer
    per_sample = max(added, 1e-12) / (longer.size - block.size)
    size = int(min(seconds / per_sample, 2**26))
    return np.resize(block, size), per_sample * size


def long_welch(**kwargs):
    """welch(x, **kwargs) of a float32 signal sized for about 10 s of work: (the call,
    the work it makes)."""
    x, work = long_float32_signal(kwargs)
    return functools.partial(welch, x, **kwargs), work


def long_median():
    # 2**24 samples: 131 071 segments per bin, a selection of milliseconds per bin.
    x = make_signal((2**24,), np.float32)
    return functools.partial(welch, x, nperseg=256, average="median"), None


def long_stft():
    # Time fastest in the output: each bin's run of segments lies in pages of its own.
    x = make_signal((4, 2**18))
    return functools.partial(stft, x, nperseg=512, noverlap=500), None


# (id, the call and its work, the engine stage in which Ctrl-C is pressed, when, and
# which of the stage's arguments is its output, to be found unfinished)
CTRL_C_CASES = [
    # Long zero-padded transforms at every sample: much work on a signal of a few MiB.
    pytest.param(lambda: long_welch(nperseg=64, noverlap=63, nfft=1024), None, 0.5, None,
                 id="welch-sums"),
    pytest.param(lambda: long_welch(nperseg=64, noverlap=63, nfft=1024, workers=2), None,
                 0.5, None, id="welch-sums-2-workers"),
    pytest.param(long_median, "segment_median", 0.02, 1, id="welch-median-selection"),
    # The first stores of each channel take the output's pages from the system.
    pytest.param(long_stft, "segment_spectra", 0.001, None, id="stft-first-stores"),
]


@pytest.mark.parametrize("make_call, stage, delay, output", CTRL_C_CASES)
def test_ctrl_c_stops_a_long_call_and_the_next_call_is_right(make_call, stage, delay,
                                                             output):
    call, work = make_call()
    if work is not None:
        # A call that ignores Ctrl-C must still be running when the answer is due.
        assert work > 5.0, f"only {work:.1f} s of work: too short to judge"
    with ctrl_c_after(delay, stage, output) as ctrl_c:
        try:
            call()
            stopped = None
        except KeyboardInterrupt:
            stopped = time.perf_counter()
    assert ctrl_c["pressed"] is not None, "the call ended before Ctrl-C"
    assert stopped is not None, "Ctrl-C did not raise KeyboardInterrupt"
    if output is not None:
        assert ctrl_c["unfinished"], f"{stage} ran on to its end after Ctrl-C"
    assert stopped - ctrl_c["pressed"] < 2.0, (
        f"KeyboardInterrupt came {stopped - ctrl_c['pressed']:.1f} s after Ctrl-C")
    assert_matches_scipy("welch", make_signal((2, 1000), np.float32), workers=2)


def test_signal_handler_that_calls_welch_from_the_poll_gets_its_answer():
    # The poll runs the handler on the thread that holds the thread pool (two workers):
    # its own welch must run, not lock the pool a second time.
    small = make_signal((2, 1000))
    call, _ = long_welch(nperseg=64, noverlap=63, nfft=1024, workers=2)
    with ctrl_c_after(0.5, handler_work=lambda: welch(small, nperseg=100, workers=2)) as ctrl_c:
        with pytest.raises(KeyboardInterrupt):
            call()
    _, expected = scipy.signal.welch(small, nperseg=100)
    assert_spectra_equal(ctrl_c["handler_work"][1], expected, 1e-12)


def test_strided_axis_is_read_in_place():
    x = np.random.default_rng(9).standard_normal((2**20, 16))
    tracemalloc.start()
    try:
        _, pxx = welch(x, axis=0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Less than one channel: no transposed copy, nor a contiguous copy of a channel.
    assert peak < x.nbytes / x.shape[1], (
        f"{peak / 2**20:.1f} MiB allocated for a {x.nbytes / 2**20:.0f} MiB input")
    _, expected = scipy.signal.welch(x[:, 5])
    assert_spectra_equal(pxx[:, 5], expected, 1e-12)


def test_measured_plans_leave_the_estimator_objects_bits_alone(tmp_path):
    # welch measures its plans; what FFTW learns there must not steer the plans of the
    # estimator objects made afterwards in the same process, whose bits are fixed.
    script = tmp_path / "order.py"
    script.write_text(textwrap.dedent("""
        import numpy as np
        import pelmora
        from pelmora.cdensor import CDensor, CDensor32

        x = np.random.default_rng(4).standard_normal(1 << 15)
        for nft in (256, 1000, 1024, 4096):
            before = CDensor(Nft=nft).psd(x), CDensor32(Nft=nft).psd(x.astype(np.float32))
            pelmora.welch(x, nperseg=nft)
            pelmora.welch(x.astype(np.float32), nperseg=nft)
            after = CDensor(Nft=nft).psd(x), CDensor32(Nft=nft).psd(x.astype(np.float32))
            for b, a in zip(before, after):
                assert np.array_equal(b, a), nft
        print("same")
    """))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "same", done.stderr
