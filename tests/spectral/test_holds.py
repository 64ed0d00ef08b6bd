"""welch's max and min holds: per bin, the extreme of the segment periodograms that
scipy.signal.spectrogram lists, scaled as the mean is."""

import numpy as np
import pytest
import scipy.signal

from pelmora import csd, welch
from spectral.cases import make_signal, median_detrend
from spectral.oracle import assert_spectra_equal, tolerance


@pytest.mark.parametrize("shape, axis, dtype, kwargs", [
    pytest.param((5000,), -1, np.float64, {}, id="defaults"),
    pytest.param((2000, 3), 0, np.float32, dict(nperseg=128, nfft=201, detrend="linear"),
                 id="axis0-float32-nfft"),
    pytest.param((2, 1500), -1, np.complex128,
                 dict(nperseg=100, scaling="spectrum", return_onesided=False),
                 id="complex-spectrum"),
    pytest.param((3, 1000), -1, np.float64,
                 dict(window="hamming", nperseg=64, detrend=median_detrend,
                      return_onesided=False), id="callable-detrend-twosided"),
    # Enough segments to split them into stretches whose holds merge.
    pytest.param((50000,), -1, np.float64, dict(nperseg=64), id="many-segments"),
])
@pytest.mark.parametrize("hold", ["max", "min"])
def test_hold_is_the_extreme_segment_periodogram(shape, axis, dtype, kwargs, hold):
    x = make_signal(shape, dtype, axis=axis, seed=7)
    f, held = welch(x, axis=axis, average=hold, workers=2, **kwargs)
    # spectrogram's own defaults differ from welch's: give welch's.
    window = kwargs.pop("window", scipy.signal.welch.__defaults__[1])
    nperseg = kwargs.setdefault("nperseg", 256)
    expected_f, _, per_segment = scipy.signal.spectrogram(
        np.moveaxis(x, axis, -1), window=window, noverlap=nperseg // 2, mode="psd", **kwargs)
    extreme = getattr(np, hold)(per_segment, axis=-1)
    expected = np.moveaxis(extreme, -1, axis) if extreme.ndim > 1 else extreme
    np.testing.assert_array_equal(f, expected_f)
    assert_spectra_equal(held, expected, tolerance(dtype))


def test_one_segment_holds_its_periodogram():
    x = make_signal((256,))
    np.testing.assert_array_equal(welch(x, average="max")[1], welch(x, average="mean")[1])


def test_csd_refuses_a_hold_naming_average():
    with pytest.raises(ValueError, match="average"):
        csd(np.ones(1000), np.zeros(1000), average="max")
