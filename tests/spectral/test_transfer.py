"""transfer_function: H1 and H2 are SciPy's density ratios, and recover a known FIR
filter from noisy measurements."""

import numpy as np
import pytest
import scipy.signal

from pelmora import transfer_function
from spectral.cases import make_signal
from spectral.oracle import DOUBLE_TOL, assert_spectra_equal

FILTER = scipy.signal.firwin(31, 0.3) * 2.5  # delayed 15 samples, gain 8 dB


@pytest.mark.parametrize("estimator, noisy", [("H1", "output"), ("H2", "input")])
def test_recovers_a_fir_filter_from_noisy_measurements(estimator, noisy):
    rng = np.random.default_rng(11)
    x = rng.standard_normal(10**6)
    y = scipy.signal.lfilter(FILTER, 1.0, x)
    # The estimator is unbiased when the noise sits where it expects it.
    if noisy == "output":
        y = y + 0.05 * rng.standard_normal(x.size)
    else:
        x = x + 0.05 * rng.standard_normal(x.size)
    # No detrend: removing each segment's mean would take bin 0 away from both signals.
    f, h = transfer_function(x, y, fs=2.0, nperseg=512, detrend=False, estimator=estimator,
                             workers=2)
    _, true = scipy.signal.freqz(FILTER, worN=f, fs=2.0)
    db = 20 * np.log10(np.abs(true))
    near_peak = db >= db.max() - 40
    assert near_peak.sum() > 100
    error_db = 20 * np.log10(np.abs(h[near_peak]) / np.abs(true[near_peak]))
    error_deg = np.degrees(np.angle(h[near_peak] / true[near_peak]))
    assert np.max(np.abs(error_db)) < 1.0
    assert np.max(np.abs(error_deg)) < 5.0


@pytest.mark.parametrize("x_shape, y_shape, kwargs", [
    pytest.param((3000,), (3000,), dict(nperseg=128), id="1d"),
    pytest.param((2, 1, 1500), (1, 3, 1500), dict(detrend="linear", nfft=300), id="broadcast"),
    pytest.param((1500, 2), (1500, 2), dict(axis=0, window="hamming", nperseg=100),
                 id="axis0"),
])
@pytest.mark.parametrize("estimator", ["H1", "H2"])
def test_is_the_ratio_of_scipys_densities(x_shape, y_shape, kwargs, estimator):
    x = make_signal(x_shape, axis=kwargs.get("axis", -1), seed=1)
    y = make_signal(y_shape, axis=kwargs.get("axis", -1), seed=2) + 0.7 * x
    f, h = transfer_function(x, y, estimator=estimator, **kwargs)
    _, pxx = scipy.signal.welch(x, **kwargs)
    _, pyy = scipy.signal.welch(y, **kwargs)
    _, pxy = scipy.signal.csd(x, y, **kwargs)
    _, pyx = scipy.signal.csd(y, x, **kwargs)
    expected = pxy / pxx if estimator == "H1" else pyy / pyx
    assert_spectra_equal(h, expected, 100 * DOUBLE_TOL)


@pytest.mark.parametrize("x, y, kwargs, named", [
    pytest.param(np.ones(500), np.ones(500), dict(estimator="H3"), "estimator",
                 id="unknown-estimator"),
    pytest.param(np.ones(500), np.ones(400), {}, "samples along axis", id="lengths"),
    pytest.param(np.ones(500), np.ones(500), dict(nperseg=0), "nperseg", id="scipy-misuse"),
])
def test_misuse_is_refused_naming_the_argument(x, y, kwargs, named):
    with pytest.raises(ValueError, match=named):
        transfer_function(x, y, **kwargs)
