"""The argument layer that every SciPy-compatible function reads its arguments through:
the cases found by trying the functions as a user would, each against the installed
SciPy, and the rules that are pelmora's own."""

import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.oracle import assert_raised_like, assert_spectra_equal, tolerance

RNG = np.random.default_rng(7)
SIGNAL = RNG.standard_normal(1000)


def in_place_detrend(segment):
    segment -= segment.mean(axis=-1, keepdims=True)
    return segment


def returns_none(segment):
    return None


def returns_complex(segment):
    return segment + 1j


def with_inf(x):
    x = x.copy()
    x[500] = np.inf
    return x


def outcome(func, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return func(*args, **kwargs), None
        except Exception as exc:
            return None, exc


# (function, signals, keywords): each once through SciPy and once through pelmora.
CASES = [
    ("welch", (SIGNAL.astype(object),), dict(nperseg=64)),
    ("welch", (SIGNAL.astype(np.longdouble),), dict(nperseg=64)),
    ("periodogram", (SIGNAL.astype(np.longdouble),), {}),
    ("spectrogram", (SIGNAL.astype(np.longdouble),), dict(nperseg=64)),
    ("stft", (SIGNAL.astype(np.longdouble),), dict(nperseg=64)),
    ("stft", (SIGNAL.astype(np.clongdouble),), dict(nperseg=64)),
    ("stft", (SIGNAL[:100],), dict(nperseg=7, noverlap=-5, padded=False)),
    ("stft", (SIGNAL[:100],), dict(nperseg=7, noverlap=-5, padded=False, boundary=None)),
    ("periodogram", (SIGNAL,), dict(nfft=0)),
    ("periodogram", (SIGNAL,), dict(nfft=-3)),
    ("welch", (with_inf(SIGNAL),), dict(nperseg=128, detrend=False)),
    ("csd", (with_inf(SIGNAL), SIGNAL), dict(nperseg=128, detrend=False)),
    ("coherence", (with_inf(SIGNAL), SIGNAL), dict(nperseg=128, detrend=False)),
    ("csd", (SIGNAL, SIGNAL[::-1]), dict(nperseg=0)),
    ("csd", (SIGNAL, SIGNAL[::-1]), dict(nperseg=64, average="max")),
    ("welch", (SIGNAL,), dict(nperseg=64, detrend=returns_complex)),
    ("csd", (SIGNAL, SIGNAL[::-1]), dict(nperseg=64, detrend=returns_complex)),
    ("spectrogram", (SIGNAL,), dict(nperseg=64, detrend=returns_complex)),
]


@pytest.mark.parametrize("name, signals, kwargs", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_matches_scipy(name, signals, kwargs):
    expected, expected_error = outcome(getattr(scipy.signal, name), *signals, **kwargs)
    actual, actual_error = outcome(getattr(pelmora, name), *signals, **kwargs)
    if expected_error is not None:
        assert_raised_like(actual_error, expected_error)
        return
    if actual_error is not None:
        raise actual_error
    assert len(actual) == len(expected)
    dtypes = [np.asarray(s).dtype for s in signals]
    for got, want in zip(map(np.asarray, actual), map(np.asarray, expected)):
        if want.dtype == object:  # SciPy keeps an object array's type
            assert got.dtype == object
            got, want = got.astype(complex), want.astype(complex)
        assert_spectra_equal(got, want, tolerance(*dtypes))


@pytest.mark.parametrize("detrend", [returns_none, returns_complex])
def test_a_detrend_function_that_returns_nothing_usable_is_a_type_error(detrend):
    # A real signal's detrended segments must be real; None is no segment at all.
    calls = [lambda: pelmora.welch(SIGNAL, nperseg=64, detrend=detrend),
             lambda: pelmora.coherence(SIGNAL, SIGNAL[::-1], nperseg=64, detrend=detrend)]
    if detrend is returns_none:
        calls += [lambda: pelmora.stft(SIGNAL, nperseg=64, detrend=detrend),
                  lambda: pelmora.periodogram(SIGNAL, detrend=detrend)]
    for call in calls:
        with pytest.raises(TypeError, match="detrend function returned"):
            call()


CALLS = {
    "welch": lambda x, d: pelmora.welch(x, nperseg=64, detrend=d),
    "csd": lambda x, d: pelmora.csd(x, x[::-1], nperseg=64, detrend=d),
    "coherence": lambda x, d: pelmora.coherence(x, x[::-1].copy(), nperseg=64, detrend=d),
    "spectrogram": lambda x, d: pelmora.spectrogram(x, nperseg=64, detrend=d),
    "stft": lambda x, d: pelmora.stft(x, nperseg=64, detrend=d),
    "periodogram": lambda x, d: pelmora.periodogram(x, detrend=d),
    "csd_matrix": lambda x, d: pelmora.csd_matrix(np.stack([x, x[::-1]]), nperseg=64,
                                                  detrend=d),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_an_in_place_detrend_leaves_the_caller_s_signal_alone(name):
    x = SIGNAL.copy()
    got = CALLS[name](x, in_place_detrend)
    np.testing.assert_array_equal(x, SIGNAL)
    want = CALLS[name](SIGNAL.copy(), "constant")
    for a, b in zip(got, want):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-12 * np.max(np.abs(b)))


@pytest.mark.parametrize("kwargs, error", [
    (dict(workers=1.5), TypeError),
    (dict(workers="2"), TypeError),
    (dict(workers=0), ValueError),
    (dict(confidence="0.95"), TypeError),
    (dict(confidence=1.0), ValueError),
])
def test_misused_keywords(kwargs, error):
    with pytest.raises(error):
        pelmora.welch(SIGNAL, nperseg=64, **kwargs)


def test_chunked_cross_spectra_broadcast_a_single_channel_against_many():
    da = pytest.importorskip("dask.array")
    x = RNG.standard_normal((3, 4000))
    for name in ("csd", "coherence"):
        for a, b in ((x[0], x[1:]), (x[1:], x[0])):
            _, want = getattr(scipy.signal, name)(a, b, nperseg=256)
            chunks = (1, 1000)
            _, got = getattr(pelmora, name)(da.from_array(a, chunks=chunks[-a.ndim:]),
                                            da.from_array(b, chunks=chunks[-b.ndim:]),
                                            nperseg=256)
            assert_spectra_equal(got.compute(), want, 1e-12)


SIGNALS = RNG.standard_normal((2, 600))
ESTIMATES = {
    "welch": lambda x, **kw: pelmora.welch(x, nperseg=64, **kw),
    "csd": lambda x, **kw: pelmora.csd(x, SIGNALS, nperseg=64, **kw),
    "coherence": lambda x, **kw: pelmora.coherence(x, SIGNALS, nperseg=64, **kw),
    "transfer_function": lambda x, **kw: pelmora.transfer_function(x, SIGNALS, nperseg=64,
                                                                   **kw),
    "periodogram": lambda x, **kw: pelmora.periodogram(x, **kw),
    "spectrogram": lambda x, **kw: pelmora.spectrogram(x, nperseg=64, **kw),
    "stft": lambda x, **kw: pelmora.stft(x, nperseg=64, **kw),
    "multitaper_psd": lambda x, **kw: pelmora.multitaper_psd(x, **kw),
    "multitaper_csd": lambda x, **kw: pelmora.multitaper_csd(x, SIGNALS, **kw),
    "multitaper_spectrogram": lambda x, **kw: pelmora.multitaper_spectrogram(
        x, nperseg=200, **kw),
}
MULTITAPER = ("multitaper_psd", "multitaper_spectrogram")

# (functions, keywords, exception, its message's words). An AxisError is both a
# ValueError and the IndexError SciPy's tuple index gives.
BAD_ARGUMENTS = [
    (ESTIMATES, dict(fs=np.inf), ValueError, "fs=inf must be finite"),
    (ESTIMATES, dict(fs=0.0), ValueError, "fs=0.0"),
    (ESTIMATES, dict(fs="100"), TypeError, "fs='100' must be a real number"),
    (ESTIMATES, dict(fs=None), TypeError, "fs=None"),
    (ESTIMATES, dict(fs=1j), TypeError, "fs=1j"),
    (ESTIMATES, dict(fs=np.array([1.0, 2.0])), ValueError, "fs must be a single number"),
    (ESTIMATES, dict(axis=2), np.exceptions.AxisError, r"axis=2 is out of range"),
    (ESTIMATES, dict(axis=-3), np.exceptions.AxisError, r"axis=-3 is out of range"),
    (ESTIMATES, dict(axis=1.0), TypeError, "axis=1.0 must be an integer"),
    (ESTIMATES, dict(axis="1"), TypeError, "axis='1' must be an integer"),
    (ESTIMATES, dict(x=np.full((2, 600), None)), TypeError, "x must hold numbers.*None"),
    (ESTIMATES, dict(x=np.full((2, 600), "1.5", object)), TypeError,
     "x must hold numbers.*'1.5'"),
    (("multitaper_psd", "multitaper_csd"), dict(NW=True), TypeError, "NW=True"),
    (("multitaper_psd", "multitaper_csd"), dict(NW="4"), TypeError, "NW='4'"),
    (MULTITAPER, dict(adaptive=True, max_iter=-1), ValueError, "max_iter=-1"),
    (MULTITAPER, dict(adaptive=True, max_iter=1.5), TypeError, "max_iter=1.5"),
    (MULTITAPER, dict(adaptive=True, max_iter=True), TypeError, "max_iter=True"),
    (MULTITAPER, dict(adaptive=True, max_iter=2**64), ValueError, "max_iter="),
]
BAD_CALLS = [pytest.param(name, kwargs, error, match, id=f"{name}-{kwargs}")
             for names, kwargs, error, match in BAD_ARGUMENTS for name in names]


@pytest.mark.parametrize("name, kwargs, error, match", BAD_CALLS)
def test_bad_arguments_are_refused_in_their_names(name, kwargs, error, match):
    kwargs = dict(kwargs)
    x = kwargs.pop("x", SIGNALS)
    with pytest.raises(error, match=match) as caught:
        ESTIMATES[name](x, **kwargs)
    scipy_function = getattr(scipy.signal, name, None)
    if scipy_function is not None:
        # Where SciPy refuses the argument with one of these classes, that class is kept
        # (its ZeroDivisionError for an infinite fs is no rule).
        args = (x, SIGNALS) if name in ("csd", "coherence") else (x,)
        _, expected = outcome(scipy_function, *args, **kwargs)
        if isinstance(expected, (TypeError, ValueError, IndexError)):
            assert_raised_like(caught.value, expected)
