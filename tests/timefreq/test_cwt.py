"""cwt: PyWavelets' coefficients and frequencies for every continuous family, both
methods, N-d data, wavelet objects, and its errors."""

import inspect
import warnings

import numpy as np
import pytest

import pelmora
from pelmora.timefreq import families

pywt = pytest.importorskip("pywt")

# Every name PyWavelets lists (the bare cmor, shan and fbsp are deprecated names of
# cmor1.0-0.5, shan0.5-1.0 and fbsp2-1.0-0.5), and parameters off those defaults.
NAMES = pywt.wavelist(kind="continuous") + ["cmor1.5-1.3", "shan0.7-2.1", "fbsp3-1.3-0.7",
                                              "fbsp1-2-1"]
# The smallest scale at which the sampled kernels keep two samples or more, scales
# between grid steps, and one long enough to reach past the signal.
SCALES = [0.6, 1.0, 2.5, 7.3, 40.0]
TOL = 1e-10


def assert_close(got, want, tol=TOL):
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.abs(want).max())


def pair(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pelmora.cwt(*args, **kwargs), pywt.cwt(*args, **kwargs)


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(35)
    return {n: rng.standard_normal(n) for n in (63, 64)}


@pytest.mark.parametrize("n", [63, 64])
@pytest.mark.parametrize("method", ["conv", "fft"])
@pytest.mark.parametrize("name", NAMES)
def test_coefficients_and_frequencies_are_pywavelets(signals, name, method, n):
    (coefs, freqs), (want, want_f) = pair(signals[n], SCALES, name, 0.01, method)
    assert_close(coefs, want)
    np.testing.assert_allclose(freqs, want_f, rtol=1e-14)


@pytest.mark.parametrize("name", ["morl", "cgau3", "fbsp2-1-1.5"])
def test_long_signals_convolved_in_many_blocks_of_several_lengths(name):
    # small scales are convolved in blocks far shorter than the signal, several scales
    # share a block length, the largest takes one block: each edge of those blocks
    x = np.random.default_rng(7).standard_normal((2, 5001))
    (coefs, _), (want, _) = pair(x, [0.7, 0.8, 2.0, 5.5, 30.0, 300.0], name, method="fft")
    assert_close(coefs, want)


@pytest.mark.parametrize("name", ["mexh", "cmor1.5-1.0"])
def test_nd_data_along_any_axis(name):
    x = np.random.default_rng(1).standard_normal((3, 50, 4))
    for axis in (0, 1, -1):
        (coefs, _), (want, _) = pair(x, [1, 3.3, 10], name, axis=axis)
        assert_close(coefs, want)


@pytest.mark.parametrize("dtype, tol", [(np.float32, 2e-6), (np.complex64, 2e-6),
                                        (np.complex128, TOL), (np.int16, TOL),
                                        (np.float16, 2e-6)])
@pytest.mark.parametrize("name", ["gaus3", "cgau2"])
def test_data_types_keep_pywavelets_precision(name, dtype, tol):
    x = 100 * np.random.default_rng(2).standard_normal(80)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * x[::-1]
    (coefs, _), (want, _) = pair(x.astype(dtype), [1, 4, 17], name)
    assert_close(coefs, want, tol)


def test_a_pywavelets_object_with_its_own_bounds_and_parameters():
    wavelet = pywt.ContinuousWavelet("cmor1.5-1.0")
    wavelet.lower_bound, wavelet.upper_bound = -3.3, 7.1
    wavelet.center_frequency = 1.3
    x = np.random.default_rng(3).standard_normal(70)
    (coefs, freqs), (want, want_f) = pair(x, [1, 5, 12], wavelet, precision=10)
    assert_close(coefs, want)
    np.testing.assert_allclose(freqs, want_f, rtol=1e-14)


def test_sampled_wavelets_are_pywavelets():
    for name in NAMES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            psi, x = families.continuous_wavelet(name).wavefun(10)
            want, want_x = pywt.ContinuousWavelet(name).wavefun(10)
        np.testing.assert_array_equal(x, want_x)
        assert_close(psi, want, 1e-14)
    assert families.wavelist() == pywt.wavelist(kind="continuous")


def test_signature_is_pywavelets_plus_workers_and_chunk_size():
    ours = inspect.signature(pelmora.cwt).parameters
    theirs = inspect.signature(pywt.cwt).parameters
    assert [(p.name, p.default, p.kind) for p in theirs.values()] == \
        [(p.name, p.default, p.kind) for p in ours.values()][:-2]
    assert [(name, p.default, p.kind) for name, p in list(ours.items())[-2:]] == \
        [(name, None, inspect.Parameter.KEYWORD_ONLY) for name in ("workers", "chunk_size")]


@pytest.mark.parametrize("wavelet, dtype", [("cmor1-1", np.float64), ("morl", np.float64),
                                            ("morl", np.complex128), ("cmor1-1", np.float32),
                                            ("mexh", np.float32)])
def test_workers_do_not_change_the_bits(wavelet, dtype):
    """Real and complex wavelets, data and precisions: one worker or three, scales of
    several block lengths (one of them the whole signal)."""
    rng = np.random.default_rng(4)
    x = rng.standard_normal((4, 300)) + (1j * rng.standard_normal((4, 300))
                                         if np.dtype(dtype).kind == "c" else 0)
    x = x.astype(dtype)
    one, _ = pelmora.cwt(x, [2, 9, 30, 90], wavelet, workers=1)
    three, _ = pelmora.cwt(x, [2, 9, 30, 90], wavelet, workers=3)
    np.testing.assert_array_equal(one, three)


@pytest.mark.parametrize("name", ["cmor", "shan", "fbsp"])
def test_bare_names_warn_as_pywavelets_does(name):
    with pytest.warns(FutureWarning, match="deprecated"):
        pelmora.cwt(np.ones(16), [2], name)


# Errors worded as PyWavelets words them.
SAME_ERRORS = [
    (dict(wavelet="gaus9"), "Unknown wavelet name 'gaus9'"),
    (dict(wavelet="foo"), "Unknown wavelet name 'foo'"),
    (dict(wavelet="cmor1.5"), "the name should take the form cmorB-C"),
    (dict(wavelet="shan1-x"), "the name should take the form shanB-C"),
    (dict(wavelet="fbsp2-1"), "the name should take the form fbspM-B-C"),
    (dict(wavelet="fbsp0-1-1"), "spline order must be an integer >= 1"),
    (dict(scales=[0.01]), "Selected scale of 0.01 too small"),
    (dict(scales=[1, 0]), "must only include positive values"),
    (dict(method="auto"), "method must be 'conv' or 'fft'"),
]


@pytest.mark.parametrize("change, message", SAME_ERRORS, ids=[m for _, m in SAME_ERRORS])
def test_errors_are_pywavelets(change, message):
    args = dict(data=np.ones(32), scales=[1, 2], wavelet="morl") | change
    for function in (pelmora.cwt, pywt.cwt):
        with pytest.raises(ValueError, match=message):
            function(**args)


def test_a_discrete_wavelet_is_refused_by_name_and_kind():
    with pytest.raises(ValueError, match="'db4' is a discrete wavelet"):
        pelmora.cwt(np.ones(32), [1], pywt.Wavelet("db4"))
    with pytest.raises(ValueError, match="'db4' is a discrete wavelet"):
        pelmora.cwt(np.ones(32), [1], "db4")
