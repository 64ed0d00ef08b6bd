"""WelchStream: any cut of a signal into pieces gives the one-call estimate."""

import copy
import pickle
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import pelmora
from pelmora import WelchStream
from spectral.oracle import SINGLE_TOL, assert_spectra_equal

TOL = 1e-12


def pieces(signal, cuts):
    bounds = [0] + sorted(cuts) + [len(signal)]
    return [signal[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


@st.composite
def streams(draw):
    """Segment settings (overlapping, back to back, or a negative noverlap: gaps between
    them), a signal long enough for a segment, and cuts into pieces that may be empty,
    one sample long, shorter than a segment or end inside a gap."""
    nperseg = draw(st.integers(1, 48))
    noverlap = draw(st.one_of(st.integers(0, nperseg - 1), st.integers(-2 * nperseg, -1)))
    nfft = nperseg + draw(st.sampled_from([0, 0, 3]))
    n = draw(st.integers(nperseg, 400))
    cuts = draw(st.lists(st.integers(0, n), max_size=40))
    detrend = draw(st.sampled_from(["constant", "linear", False]))
    dtype = draw(st.sampled_from([np.float64, np.complex128]))
    seed = draw(st.integers(0, 2**32 - 1))
    return dict(nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                dtype=dtype), n, cuts, seed


def signal(n, dtype, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) + 3.0  # an offset, so that detrending matters
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(n)
    return x.astype(dtype)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(streams())
# The first piece ends in the gap after the second segment.
@example((dict(nperseg=256, noverlap=-100, nfft=256, detrend="constant", dtype=np.float64),
          3000, [700], 0))
def test_any_pieces_give_the_one_call_welch(case):
    kwargs, n, cuts, seed = case
    x = signal(n, kwargs["dtype"], seed)
    stream = WelchStream(fs=3.0, **kwargs)
    for piece in pieces(x, cuts):
        stream.update(piece)
    common = {k: v for k, v in kwargs.items() if k != "dtype"}
    f0, p0 = pelmora.welch(x, fs=3.0, return_onesided=x.dtype.kind != "c", **common)
    f, p = stream.result()
    np.testing.assert_array_equal(f, f0)
    assert_spectra_equal(p, p0, TOL)
    assert stream.n_segments == (n - kwargs["noverlap"]) // (kwargs["nperseg"] -
                                                             kwargs["noverlap"])
    assert stream.n_samples == n


@settings(max_examples=60, deadline=None)
@given(streams())
def test_any_pieces_give_the_one_call_cross_spectra(case):
    kwargs, n, cuts, seed = case
    x, y = signal(n, kwargs["dtype"], seed), signal(n, kwargs["dtype"], seed + 1)
    stream = WelchStream(cross=True, **kwargs)
    for px, py in zip(pieces(x, cuts), pieces(y, cuts)):
        stream.update(px, py)
    common = {k: v for k, v in kwargs.items() if k != "dtype"}
    common["return_onesided"] = x.dtype.kind != "c"
    f, pxx, pyy, pxy = stream.result()
    assert_spectra_equal(pxx, pelmora.welch(x, **common)[1], TOL)
    assert_spectra_equal(pyy, pelmora.welch(y, **common)[1], TOL)
    assert_spectra_equal(pxy, pelmora.csd(x, y, **common)[1], TOL)


def test_single_precision_stream_gives_the_float32_call():
    x = signal(5000, np.float32, 3)
    stream = WelchStream(nperseg=100, noverlap=30, dtype=np.float32, window=("kaiser", 6))
    for piece in pieces(x, [1, 2, 99, 100, 101, 2500, 2501]):
        stream.update(piece)
    _, p = stream.result()
    expected = pelmora.welch(x, nperseg=100, noverlap=30, window=("kaiser", 6))[1]
    assert_spectra_equal(p, expected, SINGLE_TOL)


def test_integer_pieces_and_a_function_as_detrend():
    x = (signal(3000, np.float64, 4) * 1000).astype(np.int16)
    demean = lambda seg: seg - np.median(seg)  # noqa: E731
    stream = WelchStream(nperseg=64, detrend=demean, scaling="spectrum", window="hamming")
    for piece in pieces(x, list(range(0, 3000, 7))):
        stream.update(piece)
    # The stream computes in its own dtype (float64); welch of int16 would use float32.
    expected = pelmora.welch(x.astype(np.float64), nperseg=64, detrend=demean,
                             scaling="spectrum", window="hamming")[1]
    assert_spectra_equal(stream.result()[1], expected, TOL)


def test_result_is_readable_at_any_time_and_a_stream_resumes_from_a_pickle():
    x = signal(2000, np.float64, 5)
    stream = WelchStream(nperseg=128)
    with pytest.raises(ValueError, match="no whole segment yet: 127 samples fed"):
        stream.update(x[:127]).result()
    stream.update(x[127:128]).update(x[128:128])
    assert stream.n_segments == 1
    assert_spectra_equal(stream.result()[1], pelmora.welch(x[:128], nperseg=128)[1], TOL)
    stream.update(x[128:1001])
    resumed = pickle.loads(pickle.dumps(stream))
    resumed.update(x[1001:])
    assert_spectra_equal(resumed.result()[1], pelmora.welch(x, nperseg=128)[1], TOL)
    # the original carries on by itself
    assert stream.n_samples == 1001


@pytest.mark.parametrize("make, call, error, match", [
    (dict(), lambda s: s.update(np.zeros((2, 10))), ValueError, "1-D piece"),
    (dict(), lambda s: s.update(np.zeros(10), np.zeros(10)), TypeError, "cross=True"),
    (dict(cross=True), lambda s: s.update(np.zeros(10)), TypeError, r"update\(x, y\)"),
    (dict(cross=True), lambda s: s.update(np.zeros(10), np.zeros(9)), ValueError,
     "equally long"),
    (dict(), lambda s: s.update(np.ones(10, complex)), TypeError, "complex dtype"),
    (dict(), lambda s: s.update(np.array(["a"])), TypeError, "numbers"),
    (dict(dtype=np.int16), None, TypeError, "float32, float64"),
    (dict(noverlap=256), None, ValueError, "noverlap"),
    (dict(nperseg=0), None, ValueError, "nperseg"),
    (dict(scaling="power"), None, ValueError, "scaling"),
])
def test_misuse_is_refused(make, call, error, match):
    with pytest.raises(error, match=match):
        stream = WelchStream(**make)
        call(stream)


def saved(cross, fed):
    """A stream (segments of 16 with gaps of 4) fed the first `fed` samples of x (and
    y), with the whole x and y."""
    stream = WelchStream(nperseg=16, noverlap=-4, cross=cross)
    x, y = signal(200, np.float64, 6), signal(200, np.float64, 7)
    stream.update(x[:fed], y[:fed] if cross else None)
    return stream, x, y


@pytest.mark.parametrize("cross", [False, True])
@pytest.mark.parametrize("fed", [0, 18, 25], ids=["nothing", "in-a-gap", "pending"])
def test_a_pickled_stream_resumes_from_any_state(cross, fed):
    stream, x, y = saved(cross, fed)
    resumed = pickle.loads(pickle.dumps(stream))
    resumed.update(x[fed:], y[fed:] if cross else None)
    args = dict(nperseg=16, noverlap=-4)
    assert_spectra_equal(resumed.result()[1], pelmora.welch(x, **args)[1], TOL)
    if cross:
        assert_spectra_equal(resumed.result()[3], pelmora.csd(x, y, **args)[1], TOL)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex128])
@pytest.mark.parametrize("factor", [1.0, -2.5, 1e-30])
def test_a_cross_stream_of_one_signal_and_its_multiple_resumes(dtype, factor):
    # |xy|² = xx·yy but for rounding: the check of a loaded state must allow for it.
    x = signal(5000, dtype, 8) * 1e10
    stream = WelchStream(nperseg=100, cross=True, dtype=dtype).update(x, factor * x)
    resumed = pickle.loads(pickle.dumps(stream))
    np.testing.assert_array_equal(resumed.result()[3], stream.result()[3])


def _running(field, value):
    return lambda state: setattr(state["running"], field, value)


def _sums(field, value):
    return lambda state: setattr(state["running"].sums, field, value(state["running"].sums))


def _pending(x, y):
    def change(state):
        old_x, old_y = state["running"].pending
        state["running"].pending = (x(old_x), y(old_y))
    return change


def _arguments(**changes):
    return lambda state: state["arguments"].update(changes)


def _same(a):
    return a


# Streams (cross, fed) to tamper with: after 25 samples one segment is summed and 5
# samples are pending; after 18 the next segment is 2 samples away; after 10 none is.
X, XY, GAP, NONE = (False, 25), (True, 25), (False, 18), (False, 10)


def _beyond_cauchy_schwarz(sums):
    return (np.sqrt(sums.xx * sums.yy) * (1 + 1e-6)).astype(np.complex128)


# Each changes one thing in a state.
@pytest.mark.parametrize("base, change, match", [
    (X, lambda state: state.pop("running"), "not the arguments and running sums"),
    (X, lambda state: state.update(running={}), "running sums are a dict"),
    (X, _arguments(nperseg=0), "make no stream: .*nperseg=0"),
    (X, _arguments(dtype=np.int16), "make no stream: dtype=int16"),
    (X, _arguments(nperseg=32), r"sums xx have shape \(9,\), not \(17,\)"),
    (X, _arguments(dtype=np.float32), "pending samples of x are an array of float64"),
    (X, _arguments(cross=True), "it sums"),
    (X, _running("want", ("xx", "yy", "xy")), "it sums"),
    (X, _sums("xx", lambda s: s.xx.astype(np.float32)), "sums xx are an array of float32"),
    (X, _sums("xx", lambda s: s.xx[:-1]), r"sums xx have shape \(8,\)"),
    (X, _sums("yy", lambda s: s.xx), "sums yy that this stream does not make"),
    (XY, _sums("xy", lambda s: s.xy.real), "sums xy are an array of float64"),
    (XY, _sums("yy", lambda s: None), "sums yy are None"),
    (X, _running("pending", [np.zeros(5), None]), "not a pair"),
    (X, _pending(lambda x: x[:-1], _same), "5 samples pending .* not 4"),
    (X, _pending(lambda x: np.zeros(16), _same), "16 samples are pending, a whole segment"),
    (X, _pending(lambda x: x[None], _same), r"shape \(1, 5\)"),
    (X, _pending(_same, lambda y: np.zeros(5)), "pending samples have a y"),
    (XY, _pending(_same, lambda y: None), "pending samples have no y"),
    (XY, _pending(_same, lambda y: y[:-1]), "5 samples of x are pending but 4 of y"),
    (X, _sums("segments", lambda s: 2), "segments=2, but 25 samples hold 1"),
    (X, _sums("segments", lambda s: True), "segments=True is not a count"),
    (X, _running("samples", -1), "samples=-1 is not a count"),
    (X, _running("samples", 26), "6 samples pending .* not 5"),
    (X, _running("skip", 1), "skip=0 are expected, not 5 and skip=1"),
    (GAP, _running("skip", 3), "skip=2 are expected, not 0 and skip=3"),
    (GAP, _running("samples", 17), "skip=3 are expected"),
    (X, _sums("xx", lambda s: -s.xx), "sums xx have negative values"),
    (XY, _sums("yy", lambda s: s.yy - 2 * s.yy[3]), "sums yy have negative values"),
    (NONE, _sums("xx", lambda s: s.xx + 1.0), "not zero where no segment was summed"),
    (XY, _sums("xy", _beyond_cauchy_schwarz), r"\|xy\|² > xx·yy"),
])
def test_a_tampered_pickle_is_refused(base, change, match):
    stream, _, _ = saved(*base)
    state = copy.deepcopy(stream.__getstate__())
    change(state)
    restored = WelchStream.__new__(WelchStream)
    with pytest.raises(ValueError, match="this WelchStream state is inconsistent: .*" + match):
        restored.__setstate__(state)


def test_updates_from_several_threads_are_all_taken():
    # Each update replaces the running sums with the old ones extended: without the
    # stream's lock, two threads extending the same sums lose one piece.
    stream = WelchStream(nperseg=64)
    piece = signal(1000, np.float64, 9)
    barrier = threading.Barrier(4)

    def feed():
        barrier.wait()
        for _ in range(100):
            stream.update(piece)

    threads = [threading.Thread(target=feed) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert stream.n_samples == 400_000
    assert stream.n_segments == 400_000 // 32 - 1
    # every piece is the same, so any order gives the one-call estimate
    assert_spectra_equal(stream.result()[1],
                         pelmora.welch(np.tile(piece, 400), nperseg=64)[1], TOL)
