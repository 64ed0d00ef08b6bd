"""nan_policy: 'omit' leaves out every segment with a non-finite sample (the mean of the
rest equals SciPy's spectrogram columns averaged), 'raise' names the first such sample,
'propagate' is SciPy's."""

import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.oracle import assert_spectra_equal

KW = dict(fs=50.0, window="hann", nperseg=64, noverlap=32)


def _with_gaps(shape, seed=0):
    x = np.random.default_rng(seed).standard_normal(shape)
    x[0, :3] = np.nan                 # at the start
    x[0, 700:760] = np.nan            # a run
    x[1, 333] = np.inf                # one sample, infinite
    x[1, -1] = np.nan                 # the last sample
    x[2, 64] = -np.inf                # the first sample of an odd-numbered segment
    return x


def _columns_mean(x, y=None):
    """The mean over each channel's finite segments of SciPy's per-segment spectra."""
    if y is None:
        _, _, cols = scipy.signal.spectrogram(x, **KW)
    else:
        opts = dict(KW, detrend=False, boundary=None, padded=False, scaling="psd")
        zx, zy = (scipy.signal.stft(v, **opts)[2] for v in (x, y))
        cols = np.conj(zx) * zy
        cols[..., 1:-1, :] *= 2
    good = np.isfinite(cols).all(axis=-2)
    return np.stack([cols[c][:, good[c]].mean(axis=-1) for c in range(cols.shape[0])])


def test_omit_averages_the_finite_segments_of_each_channel():
    x = _with_gaps((4, 1200))
    _, p = pelmora.welch(x, nan_policy="omit", **KW)
    assert_spectra_equal(p, _columns_mean(x), 1e-12)


def test_omit_cross_density_with_gaps_in_y_only():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((2, 1000))
    y = _with_gaps((3, 1000), seed=2)[1:]
    _, pxy = pelmora.csd(x, y, nan_policy="omit", detrend=False, **KW)
    assert_spectra_equal(pxy, _columns_mean(x, y), 1e-12)
    _, cxy = pelmora.coherence(x, y, nan_policy="omit", **KW)
    assert np.all((cxy >= 0) & (cxy <= 1 + 1e-12))


def test_without_gaps_omit_gives_the_same_bits_as_propagate():
    x = np.random.default_rng(3).standard_normal((3, 20_000))
    for kwargs in (dict(nperseg=256), dict(nperseg=255, noverlap=100, detrend="linear")):
        np.testing.assert_array_equal(pelmora.welch(x, nan_policy="omit", **kwargs)[1],
                                      pelmora.welch(x, **kwargs)[1])


def test_a_channel_without_finite_segments_is_nan_with_a_warning():
    x = np.random.default_rng(4).standard_normal((3, 500))
    x[1, ::50] = np.nan
    with pytest.warns(RuntimeWarning, match="1 channel"):
        _, p = pelmora.welch(x, nan_policy="omit", **KW)
    assert np.isnan(p[1]).all() and np.isfinite(p[[0, 2]]).all()


def test_raise_names_the_first_non_finite_sample_and_its_channel():
    x = _with_gaps((4, 1200))
    with pytest.raises(ValueError, match=r"nan at index 0 along axis -1 of channel \(0,\)"):
        pelmora.welch(x, nan_policy="raise", **KW)
    clean = np.random.default_rng(5).standard_normal(1000)
    np.testing.assert_array_equal(pelmora.welch(clean, nan_policy="raise", **KW)[1],
                                  pelmora.welch(clean, **KW)[1])


def test_propagate_is_scipys():
    x = _with_gaps((4, 1200))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = scipy.signal.welch(x, **KW)[1]
    assert_spectra_equal(pelmora.welch(x, **KW)[1], expected, 1e-12)


@pytest.mark.parametrize("kwargs, match", [
    (dict(nan_policy="skip"), "nan_policy"),
    (dict(nan_policy="omit", average="median"), "average='mean'"),
    (dict(nan_policy="omit", confidence=0.95), "confidence"),
])
def test_misuse(kwargs, match):
    with pytest.raises(ValueError, match=match):
        pelmora.welch(np.ones(500), nperseg=64, **kwargs)
