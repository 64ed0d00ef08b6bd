"""welch's confidence intervals: their coverage over many noise records, the equivalent
degrees of freedom in closed form, and misuse refused by name."""

import numpy as np
import pytest
import scipy.signal
import scipy.stats

from pelmora import welch
from pelmora.spectral.confidence import equivalent_dof
from spectral.cases import make_signal

RECORDS = 2000
SEGMENTS = 8


@pytest.mark.parametrize("window, noverlap", [("hann", 64), ("boxcar", 0)],
                         ids=["hann-half-overlap", "box-no-overlap"])
@pytest.mark.parametrize("ar", [0.0, 0.9], ids=["white", "ar1"])
def test_95_percent_interval_holds_the_true_density_95_percent_of_the_time(window, noverlap,
                                                                            ar):
    nperseg = 128
    n = (SEGMENTS - 1) * (nperseg - noverlap) + nperseg
    rng = np.random.default_rng(17)
    burn_in = 200  # 0.9**200: the start-up transient is gone
    noise = rng.standard_normal((RECORDS, n + burn_in))
    x = scipy.signal.lfilter([1.0], [1.0, -ar], noise, axis=-1)[:, burn_in:]
    # No detrend: it would remove what bin 0 and its neighbours measure.
    f, _, (lower, upper) = welch(x, window=window, nperseg=nperseg, noverlap=noverlap,
                                 detrend=False, confidence=0.95)
    true = 2.0 / (1.0 + ar * ar - 2.0 * ar * np.cos(2 * np.pi * f))
    true[[0, -1]] /= 2  # SciPy doubles neither bin 0 nor Nyquist
    inside = (lower <= true) & (true <= upper)
    assert 0.93 <= inside.mean() <= 0.97


@pytest.mark.parametrize("window, nperseg, hop, segments, expected", [
    # Disjoint segments are independent: two degrees of freedom each.
    ("boxcar", 64, 64, 10, 20.0),
    # A periodic Hann window shares 1/6 of its energy with itself half a window away.
    ("hann", 64, 32, 10, 20.0 / (1.0 + 2.0 * 0.9 / 36.0)),
    # A single segment has two, whatever the window.
    ("hann", 64, 16, 1, 2.0),
])
def test_equivalent_dof_in_closed_form(window, nperseg, hop, segments, expected):
    w = scipy.signal.get_window(window, nperseg)
    assert equivalent_dof(w, hop, segments) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("shape, axis, dtype, kwargs", [
    pytest.param((1000,), -1, np.float64, dict(window="boxcar", nperseg=100, noverlap=0),
                 id="1d-box"),
    pytest.param((300, 2), 0, np.float32, dict(nperseg=64, nfft=101), id="axis0-float32"),
    pytest.param((2, 700), -1, np.complex128, dict(nperseg=64), id="complex"),
])
def test_interval_brackets_the_estimate_scipys_spectrum_unchanged(shape, axis, dtype, kwargs):
    x = make_signal(shape, dtype, axis=axis)
    f, pxx, (lower, upper) = welch(x, axis=axis, confidence=0.9, **kwargs)
    expected_f, expected = scipy.signal.welch(x, axis=axis, **kwargs)
    np.testing.assert_array_equal(f, expected_f)
    np.testing.assert_allclose(pxx, expected, rtol=1e-5, atol=1e-6 * expected.max())
    assert lower.shape == upper.shape == pxx.shape
    assert lower.dtype == upper.dtype == pxx.dtype
    assert np.all((lower <= pxx) & (pxx <= upper))


def test_disjoint_box_segments_give_the_chi_squared_interval_of_2k_dof():
    x = make_signal((1000,))
    _, pxx, (lower, upper) = welch(x, window="boxcar", nperseg=100, noverlap=0,
                                   confidence=0.8)
    dof = np.full(pxx.shape, 20.0)
    dof[[0, -1]] = 10.0  # real at bin 0 and Nyquist: one degree per segment
    np.testing.assert_allclose(lower, pxx * dof / scipy.stats.chi2.ppf(0.9, dof), rtol=1e-13)
    np.testing.assert_allclose(upper, pxx * dof / scipy.stats.chi2.ppf(0.1, dof), rtol=1e-13)


@pytest.mark.parametrize("kwargs", [
    dict(confidence=0), dict(confidence=1), dict(confidence=1.5), dict(confidence=-0.1),
    dict(confidence=float("nan")),
    dict(confidence=0.95, average="median"), dict(confidence=0.95, average="max"),
])
def test_misuse_is_refused_naming_confidence(kwargs):
    with pytest.raises(ValueError, match="confidence"):
        welch(np.ones(1000), **kwargs)


@pytest.mark.parametrize("level", ["high", "0.95", [0.95]])
def test_a_level_that_is_not_a_number_is_a_type_error(level):
    with pytest.raises(TypeError, match="confidence"):
        welch(np.ones(1000), confidence=level)
