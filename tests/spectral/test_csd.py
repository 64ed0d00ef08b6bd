"""csd: SciPy's cross spectra, broadcasting and zero-padding, warnings and errors; csd of
a signal with itself is its welch."""

import numpy as np
import pytest
import scipy.signal

from pelmora import csd, welch
from spectral.cases import (CASES, EMPTY, MISUSE, NONFINITE, NOT_SIGNALS, PAIRS, make_signal,
                            with_nonfinite)
from spectral.oracle import (DOUBLE_TOL, assert_matches_scipy, assert_signature_like_scipy,
                             assert_spectra_equal, tolerance)


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("csd", "dim", ("nan_policy", "propagate"),
                                ("return_segments", False))


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.id)
def test_matches_scipy(case):
    x, y = case.signals(2)
    assert_matches_scipy("csd", x, y, **case.arguments("csd"))


@pytest.mark.parametrize("x_shape, y_shape, axis", PAIRS)
def test_broadcasts_and_zero_pads_as_scipy(x_shape, y_shape, axis):
    x = make_signal(x_shape, axis=axis, seed=1)
    y = make_signal(y_shape, axis=axis, seed=2)
    assert_matches_scipy("csd", x, y, axis=axis, nperseg=64, detrend="linear")


def test_unequal_lengths_with_broadcasting_are_refused_as_scipy_does_or_right():
    x = make_signal((2, 1, 500), seed=1)
    y = make_signal((1, 3, 420), seed=2)
    # SciPy pads the shorter signal to the other one's outer shape, which fails unless
    # the outer shapes are equal. Refusing likewise is compatible; an answer must be the
    # one for the inputs broadcast by hand.
    try:
        _, pxy = csd(x, y, nperseg=64)
    except ValueError as refused:
        assert str(refused).strip()
        return
    _, expected = scipy.signal.csd(np.broadcast_to(x, (2, 3, 500)),
                                   np.broadcast_to(y, (2, 3, 420)), nperseg=64)
    assert_spectra_equal(pxy, expected, DOUBLE_TOL)


def test_takes_array_like_input():
    x, y = make_signal((1000,), seed=1), make_signal((1000,), seed=2)
    assert_matches_scipy("csd", list(x), y.tolist(), nperseg=100)


@pytest.mark.parametrize("x_dtype, y_dtype, kwargs", [
    pytest.param(np.float32, np.float64, {}, id="float32-float64"),
    pytest.param(np.complex128, np.float64, {}, id="complex-x-onesided-requested"),
    pytest.param(np.float64, np.complex64, dict(return_onesided=False), id="complex64-y"),
    pytest.param(np.int16, np.bool_, {}, id="int16-bool"),
])
def test_mixed_dtypes_as_scipy(x_dtype, y_dtype, kwargs):
    x = make_signal((2, 1000), x_dtype, seed=1)
    y = make_signal((2, 1000), y_dtype, seed=2)
    assert_matches_scipy("csd", x, y, **kwargs)


def test_same_array_as_x_and_y_as_scipy():
    # SciPy returns a real array when y is x.
    x = make_signal((2, 1000))
    assert_matches_scipy("csd", x, x, nperseg=100)


@pytest.mark.parametrize("workers", [None, 1, 2, -1])
@pytest.mark.parametrize("shape, kwargs", [
    pytest.param((8, 3000), {}, id="channels"),
    pytest.param((40000,), dict(nperseg=64, average="median"), id="segments-median"),
])
def test_any_worker_count_gives_scipys_spectrum(workers, shape, kwargs):
    x, y = make_signal(shape, seed=1), make_signal(shape, seed=2)
    assert_matches_scipy("csd", x, y, workers=workers, **kwargs)


@pytest.mark.parametrize("kwargs", MISUSE)
def test_misuse_raises_as_scipy_does(kwargs):
    assert_matches_scipy("csd", make_signal((1000,), seed=1), make_signal((1000,), seed=2),
                         **kwargs)


@pytest.mark.parametrize("x_shape, y_shape", [
    pytest.param((3, 100), (4, 100), id="outer-shapes"),
    pytest.param((3, 0), (4, 0), id="outer-shapes-empty"),
])
def test_shapes_that_do_not_broadcast_raise_as_scipy_does(x_shape, y_shape):
    assert_matches_scipy("csd", np.ones(x_shape), np.ones(y_shape))


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_matches_scipy("csd", x, make_signal((1000,)))


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_as_scipy(shape, dtype, axis):
    assert_matches_scipy("csd", np.zeros(shape, dtype), np.zeros(shape, dtype), axis=axis)


@pytest.mark.parametrize("x_shape, y_shape", [
    pytest.param((3, 0), (3, 10), id="x-empty"),
    pytest.param((3, 1, 0), (4, 0), id="broadcast-empty"),
])
def test_empty_against_other_shapes_as_scipy(x_shape, y_shape):
    assert_matches_scipy("csd", np.zeros(x_shape), np.ones(y_shape))


@pytest.mark.parametrize("kwargs, inf", NONFINITE)
def test_nan_and_inf_reach_the_bins_they_reach_in_scipy(kwargs, inf):
    x, y = with_nonfinite(inf=inf), make_signal((3, 1000), seed=1)
    assert_matches_scipy("csd", x, y, nperseg=128, **kwargs)
    assert_matches_scipy("csd", y, x, nperseg=128, **kwargs)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
@pytest.mark.parametrize("same_array", [True, False], ids=["y-is-x", "y-copy-of-x"])
def test_cross_spectrum_with_itself_is_the_power_spectrum(dtype, same_array):
    x = make_signal((2, 1000), dtype)
    _, pxx = welch(x, nperseg=100)
    _, pxy = csd(x, x if same_array else x.copy(), nperseg=100)
    tol = tolerance(dtype)
    assert_spectra_equal(np.real(pxy), pxx, tol)
    assert np.max(np.abs(np.imag(pxy))) <= tol * np.max(pxx)
