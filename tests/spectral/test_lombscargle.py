"""lombscargle: SciPy's periodogram (each normalisation, weights, floating mean, even and
uneven frequency grids, sample times of every scale), astropy's standard normalisation,
an irregular real-world-like series, and SciPy's errors."""

import importlib.util
import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.oracle import _outcome, assert_raised_like, assert_spectra_equal


def _series(n=800, span=100.0, seed=0, drop=0.0):
    """An uneven series: a sine and an offset in noise, a share of samples dropped."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0, span, n))
    keep = rng.uniform(size=n) >= drop
    t = t[keep]
    y = np.sin(2 * np.pi * 0.37 * t) + 0.8 * rng.standard_normal(t.size) + 2.0
    return t, y


@pytest.mark.parametrize("normalize", [False, True, "amplitude"])
@pytest.mark.parametrize("floating_mean", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("grid", ["even", "uneven"])
def test_matches_scipy(normalize, floating_mean, weighted, grid):
    t, y = _series()
    rng = np.random.default_rng(1)
    weights = rng.uniform(0.2, 2.0, t.size) if weighted else None
    freqs = (np.linspace(0.01, 6.0, 700) if grid == "even"
             else np.sort(rng.uniform(0.01, 6.0, 700)))
    kwargs = dict(normalize=normalize, floating_mean=floating_mean, weights=weights)
    expected = scipy.signal.lombscargle(t, y, freqs, **kwargs)
    actual = pelmora.lombscargle(t, y, freqs, workers=2, **kwargs)
    assert_spectra_equal(actual, expected, 1e-10)


@pytest.mark.parametrize("scale", [1e-3, 1e4])
def test_long_and_short_time_scales_match_scipy(scale):
    # Phases of 1e6 radians and more: each frequency's cosines follow from the last
    # one's on an even grid, and must stay as accurate as evaluating them.
    t, y = _series(n=1500, span=100.0 * scale)
    freqs = np.linspace(0.01, 20.0, 3000) / scale
    assert_spectra_equal(pelmora.lombscargle(t, y, freqs),
                         scipy.signal.lombscargle(t, y, freqs), 1e-10)


def test_standard_normalisation_is_astropys():
    astropy_ls = pytest.importorskip("astropy.timeseries").LombScargle
    t, y = _series(drop=0.3)
    dy = np.random.default_rng(2).uniform(0.5, 1.5, t.size)
    f = np.linspace(0.02, 2.0, 500)
    expected = astropy_ls(t, y, dy, fit_mean=True, center_data=True).power(
        f, normalization="standard", method="slow")
    w = dy ** -2.0
    actual = pelmora.lombscargle(t, y - np.average(y, weights=w), 2 * np.pi * f,
                                 normalize=True, floating_mean=True, weights=w)
    np.testing.assert_allclose(actual, expected, atol=1e-12)


def test_irregular_heartbeat_series_finds_its_rate():
    # An ECG-like pulse train at 1.2 Hz sampled at 250 Hz, 30 % of samples lost at random.
    fs, rate = 250.0, 1.2
    t = np.arange(int(20 * fs)) / fs
    phase = (t * rate) % 1.0
    ecg = np.exp(-((phase - 0.3) / 0.02) ** 2) - 0.2 * np.exp(-((phase - 0.6) / 0.08) ** 2)
    keep = np.random.default_rng(3).uniform(size=t.size) >= 0.3
    t, ecg = t[keep], ecg[keep] + 0.05 * np.random.default_rng(4).standard_normal(keep.sum())
    f = np.linspace(0.2, 5.0, 2000)
    p = pelmora.lombscargle(t, ecg, 2 * np.pi * f, normalize=True, floating_mean=True)
    peak = f[np.argmax(p)]  # a sharp pulse: the strongest line may be a harmonic
    assert abs(peak / rate - round(peak / rate)) < 0.01
    below = f < 1.8
    assert abs(f[below][np.argmax(p[below])] - rate) < 0.01
    assert_spectra_equal(p, scipy.signal.lombscargle(t, ecg, 2 * np.pi * f, normalize=True,
                                                     floating_mean=True), 1e-10)


def test_precenter_is_deprecated_as_in_scipy():
    t, y = _series()
    f = np.linspace(0.1, 3.0, 50)
    with pytest.warns(DeprecationWarning):
        centred = pelmora.lombscargle(t, y, f, precenter=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        expected = scipy.signal.lombscargle(t, y, f, precenter=True)
    assert_spectra_equal(centred, expected, 1e-10)


def _deprecations(func, args, kwargs):
    """(result, messages of the DeprecationWarnings) of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func(*args, **kwargs)
    return result, [str(w.message) for w in caught if w.category is DeprecationWarning]


@pytest.mark.parametrize("extra, kwargs", [
    pytest.param((), dict(normalize=True, floating_mean=True), id="keywords"),
    pytest.param((), dict(precenter=True), id="precenter-keyword"),
    pytest.param((False,), {}, id="precenter-by-position"),
    pytest.param((False, True), dict(floating_mean=True), id="normalize-by-position"),
    pytest.param((True, "amplitude", np.linspace(1, 2, 800), True), {},
                 id="all-by-position"),
])
def test_arguments_after_freqs_warn_as_in_scipy(extra, kwargs):
    t, y = _series()
    args = (t, y, np.linspace(0.1, 3.0, 50)) + extra
    result, warned = _deprecations(pelmora.lombscargle, args, kwargs)
    expected, scipy_warned = _deprecations(scipy.signal.lombscargle, args, kwargs)
    assert len(warned) == len(scipy_warned)
    for phrase in ("use keyword arguments", "leave 'precenter' unspecified"):
        assert sum(phrase in m for m in warned) == sum(phrase in m for m in scipy_warned)
    assert_spectra_equal(result, expected, 1e-10)


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((np.arange(5.0), np.ones(4), [1.0]), {}, id="lengths-differ"),
    pytest.param((np.empty(0), np.empty(0), [1.0]), {}, id="no-samples"),
    pytest.param((np.arange(5.0), np.ones(5), []), {}, id="no-frequencies"),
    pytest.param((np.ones((2, 2)), np.ones((2, 2)), [1.0]), {}, id="2-d"),
    pytest.param((np.arange(5.0), np.ones(5), [1.0]), dict(weights=-np.ones(5)),
                 id="negative-weights"),
    pytest.param((np.arange(5.0), np.ones(5), [1.0]), dict(normalize="psd"),
                 id="unknown-normalize"),
])
def test_misuse_raises_as_scipy_does(args, kwargs):
    expected = _outcome(scipy.signal.lombscargle, args, kwargs)[1]
    actual = _outcome(pelmora.lombscargle, args, kwargs)[1]
    assert expected is not None
    assert_raised_like(actual, expected)


@pytest.mark.parametrize("normalize", [False, True, "amplitude"])
@pytest.mark.parametrize("method", ["exact", "fast"])
def test_one_frequency_gives_scipys_shape(normalize, method):
    if method == "fast":
        pytest.importorskip("finufft")
    t, y = _series(n=100)
    expected = scipy.signal.lombscargle(t, y, [1.3], normalize=normalize)
    actual = pelmora.lombscargle(t, y, [1.3], normalize=normalize, method=method)
    assert np.shape(actual) == np.shape(expected) == ()
    assert_spectra_equal(np.asarray(actual), np.asarray(expected), 1e-6)


def test_workers_give_the_same_bits():
    t, y = _series(n=3000)
    f = np.linspace(0.01, 5.0, 5000)
    np.testing.assert_array_equal(pelmora.lombscargle(t, y, f, workers=3),
                                  pelmora.lombscargle(t, y, f, workers=1))


@pytest.mark.parametrize("normalize", [False, True, "amplitude"])
@pytest.mark.parametrize("floating_mean", [False, True])
def test_fast_method_is_within_its_tolerance_of_exact(normalize, floating_mean):
    pytest.importorskip("finufft")
    t, y = _series(n=3000, span=500.0)
    freqs = np.sort(np.random.default_rng(5).uniform(0.01, 8.0, 4000))  # any grid
    weights = np.random.default_rng(6).uniform(0.5, 1.5, t.size)
    kwargs = dict(normalize=normalize, floating_mean=floating_mean, weights=weights)
    exact = pelmora.lombscargle(t, y, freqs, **kwargs)
    for tolerance in (1e-6, 1e-9):
        fast = pelmora.lombscargle(t, y, freqs, method="fast", tolerance=tolerance, **kwargs)
        assert np.max(np.abs(fast - exact)) <= tolerance * np.max(np.abs(exact))


def test_fast_method_without_finufft_says_what_to_install(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "finufft", None)
    with pytest.raises(ImportError, match="pip install finufft"):
        pelmora.lombscargle(np.arange(10.0), np.ones(10), [1.0], method="fast")


def _spoiled(a, at, value):
    a = np.array(a, dtype=np.float64)
    a[at] = value
    return a


_T, _Y = _series(n=60, span=20.0)
_F = np.linspace(0.1, 4.0, 9)
# (times, values, frequencies, weights): one non-finite entry each, where FINUFFT would
# crash the process ('double free or corruption', SIGSEGV) if handed it.
NON_FINITE = {
    "time nan": (_spoiled(_T, 7, np.nan), _Y, _F, None),
    "time inf": (_spoiled(_T, 7, np.inf), _Y, _F, None),
    "time -inf": (_spoiled(_T, 0, -np.inf), _Y, _F, None),
    "value nan": (_T, _spoiled(_Y, 7, np.nan), _F, None),
    "value inf": (_T, _spoiled(_Y, 7, np.inf), _F, None),
    "frequency nan": (_T, _Y, _spoiled(_F, 4, np.nan), None),
    "frequency inf": (_T, _Y, _spoiled(_F, 4, np.inf), None),
    "frequency -inf": (_T, _Y, _spoiled(_F, 0, -np.inf), None),
    "every frequency inf": (_T, _Y, np.full(3, np.inf), None),
    "one frequency, nan": (_T, _Y, [np.nan], None),
    "a frequency whose double overflows": (_T, _Y, _spoiled(_F, 4, 1.7e308), None),
    "weight inf": (_T, _Y, _F, _spoiled(np.ones(_T.size), 7, np.inf)),
    "weight nan": (_T, _Y, _F, _spoiled(np.ones(_T.size), 7, np.nan)),
}
NORMALIZATIONS = [(False, False), (True, True), ("amplitude", True), ("amplitude", False)]

# Run in a child process, so that a crash fails these tests rather than killing pytest.
_CHILD = """
import pickle, sys, warnings
import pelmora
warnings.simplefilter("ignore")
results = {}
for key, (args, kwargs) in pickle.load(sys.stdin.buffer).items():
    try:
        results[key] = pelmora.lombscargle(*args, **kwargs)
    except Exception as exc:
        results[key] = exc
pickle.dump(results, sys.stdout.buffer)
"""


def _calls(method):
    return {(name, normalize, floating_mean, method):
            ((t, y, f), dict(weights=w, normalize=normalize, floating_mean=floating_mean,
                             method=method))
            for name, (t, y, f, w) in NON_FINITE.items()
            for normalize, floating_mean in NORMALIZATIONS}


@pytest.fixture(scope="module")
def non_finite_results():
    import pickle
    import subprocess
    import sys
    calls = _calls("exact")
    if importlib.util.find_spec("finufft") is not None:
        calls.update(_calls("fast"))
    child = subprocess.run([sys.executable, "-c", _CHILD], input=pickle.dumps(calls),
                           capture_output=True, timeout=300)
    assert child.returncode == 0, (f"the process ended with {child.returncode}: "
                                   f"{child.stderr.decode(errors='replace')[-2000:]}")
    return calls, pickle.loads(child.stdout)


@pytest.mark.parametrize("method", ["exact", "fast"])
@pytest.mark.parametrize("normalize, floating_mean", NORMALIZATIONS)
@pytest.mark.parametrize("name", NON_FINITE)
def test_non_finite_input_gives_scipys_answer(non_finite_results, name, normalize,
                                              floating_mean, method):
    calls, results = non_finite_results
    key = (name, normalize, floating_mean, method)
    if key not in calls:
        pytest.skip("method='fast' needs finufft")
    args, kwargs = calls[key]
    kwargs = {k: v for k, v in kwargs.items() if k != "method"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected, expected_error, _ = _outcome(scipy.signal.lombscargle, args, kwargs)
    actual = results[key]
    if expected_error is not None:
        assert_raised_like(actual if isinstance(actual, Exception) else None, expected_error)
        return
    assert not isinstance(actual, Exception), actual
    # 'fast' is within its default tolerance, 1e-6 of the peak, of the exact sums
    assert_spectra_equal(actual, np.asarray(expected), 1e-10 if method == "exact" else 1e-6)
