"""nan_policy: 'omit' leaves out every segment with a non-finite sample (the average of
the rest equals SciPy's spectrogram columns averaged), 'raise' names the first such
sample, 'propagate' is SciPy's."""

import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from pelmora.core.averages import median_bias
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


def _columns(x, y=None):
    """SciPy's per-segment spectra (channels, bins, segments) and which are finite."""
    if y is None:
        _, _, cols = scipy.signal.spectrogram(x, **KW)
    else:
        opts = dict(KW, detrend=False, boundary=None, padded=False, scaling="psd")
        zx, zy = (scipy.signal.stft(v, **opts)[2] for v in (x, y))
        cols = np.conj(zx) * zy
        cols[..., 1:-1, :] *= 2
    return cols, np.isfinite(cols).all(axis=-2)


def _biased_median(cols):
    # SciPy's median: real and imaginary parts apart, over its bias for this count.
    middle = np.median(cols.real, axis=-1)
    if np.iscomplexobj(cols):
        middle = middle + 1j * np.median(cols.imag, axis=-1)
    return middle / median_bias(cols.shape[-1])


def _median_mean(cols, good):
    index = np.arange(cols.shape[-1])
    halves = [cols[:, good & (index % 2 == parity)] for parity in (0, 1)]
    return 0.5 * (_biased_median(halves[0]) + _biased_median(halves[1]))


AVERAGES = {
    "mean": lambda cols, good: cols[:, good].mean(axis=-1),
    "median": lambda cols, good: _biased_median(cols[:, good]),
    "median-mean": _median_mean,
    "max": lambda cols, good: cols[:, good].max(axis=-1),
    "min": lambda cols, good: cols[:, good].min(axis=-1),
}


def _columns_average(x, y=None, average="mean"):
    """The average over each channel's finite segments of SciPy's per-segment spectra."""
    cols, good = _columns(x, y)
    return np.stack([AVERAGES[average](cols[c], good[c]) for c in range(cols.shape[0])])


@pytest.mark.parametrize("average", list(AVERAGES))
def test_omit_averages_the_finite_segments_of_each_channel(average):
    x = _with_gaps((4, 1200))
    _, p, counts = pelmora.welch(x, nan_policy="omit", average=average,
                                 return_segments=True, **KW)
    assert_spectra_equal(p, _columns_average(x, average=average), 1e-12)
    np.testing.assert_array_equal(counts, _columns(x)[1].sum(axis=-1))


@pytest.mark.parametrize("average", ["mean", "median", "median-mean"])
def test_omit_in_the_cross_matrix_pairs_the_segments_both_channels_kept(average):
    x = _with_gaps((4, 1200))
    x[3, 900:] = np.nan               # a gap the other channels do not share
    _, s = pelmora.csd_matrix(x, nan_policy="omit", average=average, workers=2, **KW)
    _, c = pelmora.coherence_matrix(x, nan_policy="omit", **KW)
    for i in range(4):
        for j in range(4):
            want = pelmora.csd(x[i], x[j], nan_policy="omit", average=average, **KW)[1]
            assert_spectra_equal(s[i, j], want, 1e-12)
            want = pelmora.coherence(x[i], x[j], nan_policy="omit", **KW)[1]
            np.testing.assert_allclose(c[i, j], want, rtol=1e-9, atol=1e-12)


def test_omit_counts_only_kept_segments_in_the_confidence_interval():
    # NaNs that end inside segment 9 leave segments 10 on, as if the signal began there.
    x = np.random.default_rng(6).standard_normal(3000)
    x[:9 * 32 + 10] = np.nan
    f, p, bounds, counts = pelmora.welch(x, nan_policy="omit", confidence=0.9,
                                         return_segments=True, **KW)
    _, q, expected = pelmora.welch(x[10 * 32:], confidence=0.9, **KW)
    np.testing.assert_allclose(p, q, rtol=1e-12)
    np.testing.assert_allclose(bounds, expected, rtol=1e-12)
    assert counts == pelmora.welch(x[10 * 32:], return_segments=True, **KW)[2]


def test_transfer_function_omits_the_segments_of_either_signal():
    rng = np.random.default_rng(7)
    x = rng.standard_normal(4000)
    y = np.convolve(x, [0.5, 0.5], "same") + 0.1 * rng.standard_normal(x.size)
    x[100], y[2500] = np.nan, np.inf
    _, h = pelmora.transfer_function(x, y, nan_policy="omit", **KW)
    _, pxy = pelmora.csd(x, y, nan_policy="omit", **KW)
    cols, good = _columns(x[None])
    kept = good[0] & _columns(y[None])[1][0]
    np.testing.assert_allclose(h, pxy / cols[0][:, kept].mean(axis=-1), rtol=1e-10)


def test_omit_cross_density_with_gaps_in_y_only():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((2, 1000))
    y = _with_gaps((3, 1000), seed=2)[1:]
    _, pxy = pelmora.csd(x, y, nan_policy="omit", detrend=False, **KW)
    assert_spectra_equal(pxy, _columns_average(x, y), 1e-12)
    _, cxy = pelmora.coherence(x, y, nan_policy="omit", **KW)
    assert np.all((cxy >= 0) & (cxy <= 1 + 1e-12))


def test_without_gaps_omit_gives_the_same_bits_as_propagate():
    x = np.random.default_rng(3).standard_normal((3, 20_000))
    for kwargs in (dict(nperseg=256), dict(nperseg=255, noverlap=100, detrend="linear")):
        np.testing.assert_array_equal(pelmora.welch(x, nan_policy="omit", **kwargs)[1],
                                      pelmora.welch(x, **kwargs)[1])


@pytest.mark.parametrize("average", ["mean", "median", "max"])
def test_a_channel_without_finite_segments_is_nan_with_a_warning(average):
    x = np.random.default_rng(4).standard_normal((3, 500))
    x[1, ::50] = np.nan
    with pytest.warns(RuntimeWarning, match="1 channel"):
        _, p = pelmora.welch(x, nan_policy="omit", average=average, **KW)
    assert np.isnan(p[1]).all() and np.isfinite(p[[0, 2]]).all()
    with pytest.warns(RuntimeWarning, match="1 channel"):  # one signal alone
        _, p = pelmora.welch(x[1], nan_policy="omit", average=average, **KW)
    assert np.isnan(p).all()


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


@pytest.mark.parametrize("function, kwargs, match", [
    (pelmora.welch, dict(nan_policy="skip"), "nan_policy"),
    (pelmora.welch, dict(nan_policy=None), "nan_policy"),
    (pelmora.csd_matrix, dict(nan_policy="omit", method="multitaper", nperseg=64),
     "nan_policy belong"),
])
def test_misuse(function, kwargs, match):
    kwargs.setdefault("nperseg", 64)
    with pytest.raises(ValueError, match=match):
        function(np.ones((2, 500)), **kwargs)
