"""coherence: SciPy's numbers, broadcasting and zero-padding, warnings and errors; a
signal is fully coherent with itself."""

import numpy as np
import pytest
import scipy.signal

import pelmora

from pelmora import coherence
from spectral.cases import (CASES, EMPTY, MISUSE, NONFINITE, NOT_SIGNALS, PAIRS, make_signal,
                            takes, with_nonfinite)
from spectral.oracle import assert_matches_scipy, assert_signature_like_scipy, tolerance


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("coherence", "dim", ("nan_policy", "propagate"),
                                ("return_segments", False))


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.id)
def test_matches_scipy(case):
    x, y = case.signals(2)
    assert_matches_scipy("coherence", x, y, **case.arguments("coherence"))


@pytest.mark.parametrize("x_shape, y_shape, axis", PAIRS)
def test_broadcasts_and_zero_pads_as_scipy(x_shape, y_shape, axis):
    x = make_signal(x_shape, axis=axis, seed=1)
    y = make_signal(y_shape, axis=axis, seed=2)
    assert_matches_scipy("coherence", x, y, axis=axis, nperseg=64)


@pytest.mark.parametrize("workers", [None, 1, 2, -1])
@pytest.mark.parametrize("shape, nperseg", [
    pytest.param((8, 3000), None, id="channels"),
    pytest.param((40000,), 64, id="segments"),
])
def test_any_worker_count_gives_scipys_coherence(workers, shape, nperseg):
    x, y = make_signal(shape, seed=1), make_signal(shape, seed=2)
    assert_matches_scipy("coherence", x, y, workers=workers, nperseg=nperseg)


@pytest.mark.parametrize("kwargs", [p for p in MISUSE if takes("coherence", p.values[0])])
def test_misuse_raises_as_scipy_does(kwargs):
    assert_matches_scipy("coherence", make_signal((1000,), seed=1),
                         make_signal((1000,), seed=2), **kwargs)


def test_shapes_that_do_not_broadcast_raise_as_scipy_does():
    assert_matches_scipy("coherence", np.ones((3, 100)), np.ones((4, 100)))


@pytest.mark.parametrize("x", NOT_SIGNALS)
def test_non_numeric_input_raises_as_scipy_does(x):
    assert_matches_scipy("coherence", make_signal((1000,)), x)


@pytest.mark.parametrize("shape, dtype, axis", EMPTY)
def test_empty_input_as_scipy(shape, dtype, axis):
    assert_matches_scipy("coherence", np.zeros(shape, dtype), np.zeros(shape, dtype), axis=axis)


@pytest.mark.parametrize("kwargs, inf", NONFINITE)
def test_nan_and_inf_reach_the_bins_they_reach_in_scipy(kwargs, inf):
    x, y = with_nonfinite(inf=inf), make_signal((3, 1000), seed=1)
    kwargs = {k: v for k, v in kwargs.items() if takes("coherence", [k])}
    assert_matches_scipy("coherence", x, y, nperseg=128, **kwargs)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_a_signal_is_coherent_with_itself_and_any_pair_lies_in_0_1(dtype):
    x, y = make_signal((2, 1000), dtype, seed=1), make_signal((2, 1000), dtype, seed=2)
    tol = tolerance(dtype)
    _, cxx = coherence(x, x.copy(), nperseg=100)
    np.testing.assert_allclose(cxx, 1.0, rtol=0, atol=tol)
    _, cxy = coherence(x, y, nperseg=100)
    assert np.all((cxy >= 0) & (cxy <= 1 + tol))


def test_coherence_where_a_power_is_exactly_zero_is_nan_with_a_warning():
    # A square wave of period 4 has no power at some bins (SciPy's rounding leaves 1e-30
    # there, and a coherence of rounding noise over rounding noise): NaN, counted.
    t = np.arange(8192)
    square = np.where((t // 2) % 2 == 0, 1.0, -1.0)
    sine = np.sin(2 * np.pi * t / 4 + 0.3)
    with pytest.warns(RuntimeWarning, match=r"coherence is NaN at (\d+) of 129 values") as got:
        _, cxy = pelmora.coherence(square, sine, nperseg=256)
    _, pxx = pelmora.welch(square, nperseg=256)
    silent = pxx == 0
    assert silent.any() and np.array_equal(np.isnan(cxy), silent)
    assert f"NaN at {silent.sum()} of" in str(got[0].message)
    _, reference = scipy.signal.coherence(square, sine, nperseg=256)
    assert np.isfinite(reference[silent]).any()  # rounding noise over rounding noise
