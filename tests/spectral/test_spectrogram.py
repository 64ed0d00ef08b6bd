"""spectrogram: SciPy's vectors and values in every mode, its warnings and errors."""

import warnings

import numpy as np
import pytest

import pelmora
from spectral.cases import EMPTY, MISUSE, NOT_SIGNALS, make_signal, median_detrend, ramp_window
from spectral.oracle import assert_signature_like_scipy
from spectral.short_time_oracle import assert_short_time_matches

MODES = ["psd", "complex", "magnitude", "angle", "phase"]

# (id, shape, dtype, axis, layout, arguments): each row varies several dimensions.
CASES = [
    ("defaults", (3000,), np.float64, -1, "contiguous", {}),
    # the window of ones is applied by leaving the samples as they are
    ("boxcar-alias-float32-spectrum", (2, 1000), np.float32, -1, "contiguous",
     dict(window="rect", nperseg=100, scaling="spectrum")),
    ("hann-nfft-linear-spectrum", (2, 2000), np.float64, -1, "contiguous",
     dict(window="hann", nperseg=200, nfft=301, detrend="linear", scaling="spectrum")),
    ("odd-nperseg-no-overlap-fs", (2500,), np.float64, -1, "every-other",
     dict(nperseg=127, noverlap=0, fs=48000.0)),
    ("hop-longer-than-segment", (2000,), np.float64, -1, "contiguous",
     dict(nperseg=64, noverlap=-30)),
    ("window-array-twosided", (3, 1500), np.float64, -1, "reversed",
     dict(window=ramp_window(100), return_onesided=False)),
    ("axis0-fortran-float32", (1500, 3), np.float32, 0, "fortran",
     dict(nperseg=128, noverlap=100)),
    ("3d-middle-axis-callable-detrend", (2, 900, 3), np.float64, 1, "contiguous",
     dict(nperseg=100, detrend=median_detrend)),
    ("3d-negative-middle-axis-float32-linear", (2, 900, 3), np.float32, -2, "contiguous",
     dict(nperseg=90, detrend="linear", nfft=128)),
    ("complex128-onesided-requested", (2, 1200), np.complex128, -1, "contiguous",
     dict(nperseg=100)),
    ("complex64-axis0-no-detrend", (1200, 2), np.complex64, 0, "reversed",
     dict(nperseg=64, detrend=False, return_onesided=False)),
    ("int16", (2000,), np.int16, -1, "contiguous", dict(nperseg=256)),
    ("nperseg-longer-than-signal", (200,), np.float64, -1, "contiguous", dict(nperseg=256)),
]


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("spectrogram")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name, shape, dtype, axis, layout, kwargs", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_scipy(name, shape, dtype, axis, layout, kwargs, mode):
    if mode in ("angle", "phase") and kwargs.get("detrend") != False:  # noqa: E712
        # The detrended DC bin is rounding noise: its angle is arbitrary.
        kwargs = dict(kwargs, detrend=False)
    x = make_signal(shape, dtype, axis, layout)
    two_sided_real = not kwargs.get("return_onesided", True) and np.dtype(dtype).kind != "c"
    assert_short_time_matches("spectrogram", x, mode=mode, axis=axis,
                              modulo_2pi=mode in ("angle", "phase") and two_sided_real,
                              **kwargs)


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_any_worker_count_gives_scipys_spectrogram(workers):
    assert_short_time_matches("spectrogram", make_signal((3, 20000)), nperseg=256,
                              workers=workers)


@pytest.mark.parametrize("kwargs", MISUSE + [
    pytest.param(dict(mode="power"), id="unknown-mode"),
    pytest.param(dict(scaling="psd"), id="stft-scaling-name")])
def test_misuse_raises_as_scipy_does(kwargs):
    kwargs = {k: v for k, v in kwargs.items() if k != "average"}
    if kwargs:
        assert_short_time_matches("spectrogram", make_signal((1000,)), **kwargs)


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_short_time_matches("spectrogram", x, nperseg=100)


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_gives_scipys_empty_arrays(shape, dtype, axis):
    assert_short_time_matches("spectrogram", np.zeros(shape, dtype), nperseg=8, axis=axis)


def test_nonfinite_samples_under_a_linear_trend_are_refused_as_scipy_does():
    x = make_signal((2, 1000))
    x[1, 400] = np.nan
    assert_short_time_matches("spectrogram", x, nperseg=100, detrend="linear")
    # Without a line to fit, a NaN reaches only the segments that hold it.
    assert_short_time_matches("spectrogram", x, nperseg=100, detrend=False)


def test_a_sine_peaks_at_its_frequency_with_its_power():
    fs, f0, amplitude = 1000.0, 125.0, 3.0
    t = np.arange(20000) / fs
    f, times, sxx = pelmora.spectrogram(amplitude * np.sin(2 * np.pi * f0 * t), fs,
                                        window="boxcar", nperseg=400, scaling="spectrum")
    assert np.all(f[np.argmax(sxx, axis=0)] == f0)
    np.testing.assert_allclose(sxx.max(axis=0), amplitude ** 2 / 2, rtol=1e-9)


_TOO_SHORT = {
    "spectrogram": lambda x: pelmora.spectrogram(x[0], nperseg=100),
    "stft": lambda x: pelmora.stft(x[0], nperseg=100),
    "welch": lambda x: pelmora.welch(x[0], nperseg=100),
    "csd": lambda x: pelmora.csd(x[0], x[1], nperseg=100),
    "coherence": lambda x: pelmora.coherence(x[0], x[1], nperseg=100),
    "csd_matrix": lambda x: pelmora.csd_matrix(x, nperseg=100),
}


@pytest.mark.parametrize("name", list(_TOO_SHORT))
def test_a_segment_longer_than_the_signal_is_warned_at_the_callers_line(name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _TOO_SHORT[name](make_signal((2, 50)))
    assert caught
    call = _TOO_SHORT[name].__code__
    for w in caught:
        assert (w.filename, w.lineno) == (call.co_filename, call.co_firstlineno), \
            (name, w.filename, w.lineno, str(w.message))
