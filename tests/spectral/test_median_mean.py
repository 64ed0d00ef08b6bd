"""average='median-mean': the mean of the bias-corrected medians of the even- and the
odd-numbered segments, against SciPy's spectrogram columns, for welch, csd and
csd_matrix, with odd and even segment counts."""

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.oracle import assert_spectra_equal


def _bias(n):
    k = np.arange(1, (n - 1) // 2 + 1)
    return 1.0 + np.sum(1.0 / (2 * k + 1) - 1.0 / (2 * k))


def _median_mean(columns):
    """From per-segment spectra (..., bins, segments): the median-mean, real and
    imaginary parts apart."""
    def median(part):
        parts = (part.real, part.imag) if np.iscomplexobj(part) else (part,)
        values = [np.median(p, axis=-1) / _bias(p.shape[-1]) for p in parts]
        return values[0] + 1j * values[1] if len(values) == 2 else values[0]
    return 0.5 * (median(columns[..., 0::2]) + median(columns[..., 1::2]))


@pytest.mark.parametrize("n, segments", [(2304, 17), (2432, 18), (512, 3), (256, 1)])
def test_welch_is_the_mean_of_even_and_odd_medians(n, segments):
    x = np.random.default_rng(0).standard_normal((2, n))
    x[:, 300:340] += 50.0  # a glitch: the medians must not follow it
    kwargs = dict(fs=10.0, window="hann", nperseg=256, noverlap=128)
    f, p = pelmora.welch(x, average="median-mean", **kwargs)
    _, _, columns = scipy.signal.spectrogram(x, **kwargs)
    assert columns.shape[-1] == segments
    expected = _median_mean(columns) if segments > 1 else columns[..., 0]  # its own estimate
    assert_spectra_equal(p, expected, 1e-12)


def test_csd_takes_real_and_imaginary_medians_apart():
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal(3000), rng.standard_normal(3000)
    kwargs = dict(nperseg=200, noverlap=100)
    _, pxy = pelmora.csd(x, y, average="median-mean", detrend=False, **kwargs)  # as stft
    _, _, zx = scipy.signal.stft(x, boundary=None, padded=False, scaling="psd", **kwargs)
    _, _, zy = scipy.signal.stft(y, boundary=None, padded=False, scaling="psd", **kwargs)
    products = np.conj(zx) * zy
    products[1:-1] *= 2  # one-sided
    assert_spectra_equal(pxy, _median_mean(products), 1e-12)


def _with(x, at, value):
    """x with `value` at samples `at` of its first channel."""
    x = x.copy()
    x[0, at] = value
    return x


# A NaN reaches every bin of its segments' medians; an inf's segments are outvoted where
# the other segments of their set are the majority. A hop past nperseg / 2 leaves gaps
# between the segments of each set.
@pytest.mark.parametrize("at, value", [(700, np.nan), (700, np.inf), (700, -np.inf),
                                       (2990, np.nan), ([700, 1500], np.inf)],
                         ids=["nan", "inf", "-inf", "nan-last-segment", "two-infs"])
@pytest.mark.parametrize("cross", [False, True], ids=["welch", "csd"])
@pytest.mark.parametrize("noverlap", [100, 30])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # SciPy's
def test_a_non_finite_sample_propagates_through_the_medians(at, value, cross, noverlap):
    # Under nan_policy='propagate': SciPy's per-segment arithmetic (spectrogram columns
    # and stft products, as above), then the medians of each set.
    rng = np.random.default_rng(3)
    x = _with(rng.standard_normal((2, 3000)), at, value)
    y = rng.standard_normal(3000)
    kwargs = dict(window="hann", nperseg=200, noverlap=noverlap)
    if cross:
        _, pxy = pelmora.csd(x, y, average="median-mean", detrend=False, **kwargs)
        _, _, zx = scipy.signal.stft(x, boundary=None, padded=False, scaling="psd", **kwargs)
        _, _, zy = scipy.signal.stft(y, boundary=None, padded=False, scaling="psd", **kwargs)
        columns = np.conj(zx) * zy
        columns[..., 1:-1, :] *= 2  # one-sided
    else:
        _, pxy = pelmora.welch(x, average="median-mean", **kwargs)
        _, _, columns = scipy.signal.spectrogram(x, **kwargs)
    assert_spectra_equal(pxy, _median_mean(columns), 1e-12)


def test_matrix_pairs_are_csds():
    x = np.random.default_rng(2).standard_normal((3, 4000))
    _, s = pelmora.csd_matrix(x, nperseg=256, average="median-mean")
    for i, j in [(0, 0), (0, 2), (2, 1)]:
        assert_spectra_equal(s[i, j], pelmora.csd(x[i], x[j], nperseg=256,
                                                  average="median-mean")[1], 1e-12)


def test_chunked_arrays_refuse_it():
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match="median-mean"):
        pelmora.welch(da.ones((4000,), chunks=1000), nperseg=256, average="median-mean")
