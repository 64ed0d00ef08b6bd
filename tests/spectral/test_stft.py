"""stft: SciPy's vectors and values for every boundary extension and padding, its
warnings and errors; extension pieces built for the edge segments only."""

import numpy as np
import pytest

import pelmora
from spectral.cases import EMPTY, MISUSE, NOT_SIGNALS, make_signal, median_detrend, ramp_window
from spectral.oracle import assert_signature_like_scipy
from spectral.short_time_oracle import assert_short_time_matches

BOUNDARIES = ["zeros", "even", "odd", "constant", None]

# (id, shape, dtype, axis, layout, arguments)
CASES = [
    ("defaults", (3000,), np.float64, -1, "contiguous", {}),
    ("boxcar-tuple-complex-linear", (2, 1000), np.complex128, -1, "contiguous",
     dict(window=("boxcar",), nperseg=100, detrend="linear")),
    ("odd-nperseg-overlap-nfft", (2, 1500), np.float64, -1, "every-other",
     dict(nperseg=101, noverlap=30, nfft=160)),
    ("hop-longer-than-segment-linear", (1500,), np.float64, -1, "contiguous",
     dict(nperseg=64, noverlap=-20, detrend="linear")),
    ("psd-scaling-window-array", (2, 1000), np.float64, -1, "reversed",
     dict(window=ramp_window(90), scaling="psd", fs=8000.0)),
    ("axis0-float32-constant-detrend", (1000, 3), np.float32, 0, "fortran",
     dict(nperseg=128, detrend="constant")),
    ("3d-middle-axis-callable-detrend", (2, 700, 3), np.float64, 1, "contiguous",
     dict(nperseg=80, detrend=median_detrend)),
    ("complex128-twosided", (2, 900), np.complex128, -1, "contiguous", dict(nperseg=64)),
    ("complex64-axis0", (900, 2), np.complex64, 0, "reversed", dict(nperseg=50)),
    ("real-twosided", (900,), np.float64, -1, "contiguous",
     dict(nperseg=60, return_onesided=False)),
    ("short-signal-one-segment", (40,), np.float64, -1, "contiguous", dict(nperseg=32)),
    ("nperseg-longer-than-signal", (200,), np.float64, -1, "contiguous", {}),
    ("nperseg-one", (50,), np.float64, -1, "contiguous", dict(nperseg=1, noverlap=0)),
]


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("stft")


@pytest.mark.parametrize("padded", [True, False])
@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("name, shape, dtype, axis, layout, kwargs", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_scipy(name, shape, dtype, axis, layout, kwargs, boundary, padded):
    x = make_signal(shape, dtype, axis, layout)
    assert_short_time_matches("stft", x, boundary=boundary, padded=padded, axis=axis,
                              **kwargs)


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_any_worker_count_gives_scipys_transform(workers):
    assert_short_time_matches("stft", make_signal((3, 20000)), nperseg=100, workers=workers)


@pytest.mark.parametrize("kwargs", MISUSE + [
    pytest.param(dict(boundary="periodic"), id="unknown-boundary"),
    pytest.param(dict(scaling="density"), id="welch-scaling-name"),
    pytest.param(dict(boundary="even", nperseg=64), id="mirror-longer-than-signal"),
])
def test_misuse_raises_as_scipy_does(kwargs):
    kwargs = {k: v for k, v in kwargs.items() if k != "average"}
    if kwargs:
        assert_short_time_matches("stft", make_signal((1000 if "boundary" not in kwargs
                                                       or "nperseg" not in kwargs else 20,)),
                                  **kwargs)


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_short_time_matches("stft", x, nperseg=100)


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_gives_scipys_empty_arrays(shape, dtype, axis):
    assert_short_time_matches("stft", np.zeros(shape, dtype), nperseg=8, axis=axis)


def test_inverse_transform_recovers_the_signal():
    x = make_signal((4000,))
    _, _, z = pelmora.stft(x, nperseg=128)
    _, back = __import__("scipy.signal").signal.istft(z, nperseg=128)
    np.testing.assert_allclose(back[:len(x)], x, atol=1e-12)
