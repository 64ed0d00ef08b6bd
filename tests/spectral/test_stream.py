"""WelchStream: any cut of a signal into pieces gives the one-call estimate."""

import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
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
    """Segment settings, a signal long enough for a segment, and cuts into pieces that
    may be empty, one sample long or shorter than a segment."""
    nperseg = draw(st.integers(1, 48))
    noverlap = draw(st.integers(0, nperseg - 1))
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
