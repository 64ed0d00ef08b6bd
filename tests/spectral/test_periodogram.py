"""periodogram: SciPy's spectra for any transform length, its warnings and errors."""

import numpy as np
import pytest

import pelmora
from spectral.cases import EMPTY, NOT_SIGNALS, make_signal, ramp_window
from spectral.oracle import assert_signature_like_scipy
from spectral.short_time_oracle import assert_short_time_matches

# (id, shape, dtype, axis, layout, arguments)
CASES = [
    ("defaults", (1000,), np.float64, -1, "contiguous", {}),
    ("prime-length-hann-linear", (2, 1009), np.float64, -1, "every-other",
     dict(window="hann", detrend="linear")),
    ("nfft-longer-spectrum-fs", (999,), np.float64, -1, "contiguous",
     dict(nfft=1500, scaling="spectrum", fs=44100.0)),
    ("nfft-shorter-keeps-the-start", (3, 1000), np.float64, -1, "reversed",
     dict(nfft=777, window="hamming")),
    ("nfft-equal", (1000,), np.float64, -1, "contiguous", dict(nfft=1000, detrend=False)),
    ("window-array", (2, 500), np.float64, -1, "contiguous", dict(window=ramp_window(500))),
    ("window-none-twosided", (700,), np.float64, -1, "contiguous",
     dict(window=None, return_onesided=False)),
    ("axis0-fortran-float32", (800, 3), np.float32, 0, "fortran", dict(detrend="linear")),
    ("3d-middle-axis", (2, 600, 3), np.float64, 1, "contiguous", dict(nfft=1024)),
    ("complex128", (2, 600), np.complex128, -1, "contiguous", {}),
    ("complex64-axis0-twosided", (600, 2), np.complex64, 0, "contiguous",
     dict(return_onesided=False)),
    ("int32", (1000,), np.int32, -1, "contiguous", {}),
    ("long-prime-length", (100003,), np.float64, -1, "contiguous", dict(window="hann")),
    ("long-float32-nfft-shorter", (70001,), np.float32, -1, "contiguous", dict(nfft=65537)),
    # Transforms this long run in place: each channel's padding must be zeros again.
    ("long-two-channels-nfft-longer", (2, 20000), np.float64, -1, "contiguous",
     dict(nfft=33333)),
    ("long-complex-nfft-longer", (2, 20000), np.complex128, -1, "every-other",
     dict(nfft=30011)),
]


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("periodogram")


@pytest.mark.parametrize("name, shape, dtype, axis, layout, kwargs", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_scipy(name, shape, dtype, axis, layout, kwargs):
    x = make_signal(shape, dtype, axis, layout)
    assert_short_time_matches("periodogram", x, axis=axis, **kwargs)


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_any_worker_count_gives_scipys_spectrum(workers):
    assert_short_time_matches("periodogram", make_signal((5, 4000)), workers=workers)


@pytest.mark.parametrize("kwargs", [
    pytest.param(dict(window=np.ones(999)), id="window-array-wrong-length"),
    pytest.param(dict(window=np.ones((10, 100))), id="window-array-2d"),
    pytest.param(dict(window="no-such-window"), id="unknown-window"),
    pytest.param(dict(detrend="quadratic"), id="unknown-detrend"),
    pytest.param(dict(scaling="psd"), id="unknown-scaling"),
    pytest.param(dict(axis=2), id="axis-out-of-range"),
    pytest.param(dict(fs=0.0), id="zero-rate"),
])
def test_misuse_raises_as_scipy_does(kwargs):
    assert_short_time_matches("periodogram", make_signal((1000,)), **kwargs)


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_short_time_matches("periodogram", x)


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_gives_scipys_empty_arrays(shape, dtype, axis):
    assert_short_time_matches("periodogram", np.zeros(shape, dtype), axis=axis)


def test_parseval_white_noise_density_integrates_to_the_variance():
    x = np.random.default_rng(3).standard_normal(100001)
    f, p = pelmora.periodogram(x, fs=10.0, detrend=False)
    np.testing.assert_allclose(np.sum(p) * (f[1] - f[0]), np.mean(x * x), rtol=1e-9)


def test_repeated_lengths_reuse_and_replace_the_long_plan():
    # Long transforms share one kept plan: alternating lengths must not mix them up.
    x = make_signal((3, 40000))
    for n in (40000, 39989, 40000):
        assert_short_time_matches("periodogram", x[:, :n])
