"""Shared fixtures for the pelmora test suite."""

from collections import namedtuple

import numpy as np
import pytest

from pelmora.cdensor import CDensor, CDensor32

Kind = namedtuple("Kind", "cls dtype")

KINDS = [Kind(CDensor, np.float64), Kind(CDensor32, np.float32)]


@pytest.fixture(params=KINDS, ids=lambda k: k.cls.__name__)
def kind(request):
    """Each estimator class with the NumPy element type it works on."""
    return request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def _segments(x, Nft, Nstep):
    x = np.asarray(x, dtype=np.float64)
    Navg = (len(x) - Nft) // Nstep + 1
    starts = np.arange(Navg) * Nstep
    return x[starts[:, None] + np.arange(Nft)]


def _hann(Nft):
    """Periodic Hann window scaled to mean 1."""
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(Nft) / Nft)
    return w / w.mean()


@pytest.fixture
def hann():
    return _hann


@pytest.fixture
def reference_psd():
    """One-sided Welch density computed in float64 with NumPy's FFT.

    bin k = 2 / (Navg * Nft * rate) * sum over segments of |rfft(window * segment)[k]|^2,
    with bin 0 halved and every other bin (the last one included) kept whole.
    ``window`` is used as given (None means unweighted).
    """

    def psd(x, Nft, Nstep, rate=1.0, window=None):
        segs = _segments(x, Nft, Nstep)
        if window is not None:
            segs = segs * np.asarray(window, dtype=np.float64)
        spectra = np.fft.rfft(segs, axis=1)
        p = (spectra.real**2 + spectra.imag**2).sum(axis=0) * (2.0 / (len(segs) * Nft * rate))
        p[0] *= 0.5
        return p

    return psd


@pytest.fixture
def assert_spectrum_close():
    """Compare an estimate with a float64 reference at the precision of its dtype."""

    def check(actual, expected):
        expected = np.asarray(expected)
        assert actual.shape == expected.shape
        if actual.dtype == np.float32:
            np.testing.assert_allclose(actual, expected, rtol=0,
                                       atol=1e-4 * np.max(np.abs(expected)))
        else:
            np.testing.assert_allclose(actual, expected, rtol=1e-12,
                                       atol=1e-14 * np.max(np.abs(expected)))

    return check
