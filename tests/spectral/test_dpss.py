"""The native DPSS tapers: against scipy.signal.windows.dpss (tapers, signs and
concentrations; symmetric and periodic; odd and even lengths), the tapers beyond 2NW
(whose sign SciPy's rule leaves to rounding), a long record's orthonormality, the same
bits for any worker count, Ctrl-C, and the sizes refused."""

import time

import numpy as np
import pytest
import scipy.signal
from spectral.test_welch import ctrl_c_after

from pelmora.spectral.tapers import dpss


def _scipy(n, nw, k, sym):
    tapers, ratios = scipy.signal.windows.dpss(n, nw, k, sym=sym, return_ratios=True)
    return np.atleast_2d(tapers), np.atleast_1d(ratios)


@pytest.mark.parametrize("sym", [True, False], ids=["symmetric", "periodic"])
@pytest.mark.parametrize("n, nw, k", [
    (1, 0.25, 1),
    (3, 1.0, 2),
    (8, 1.5, 3),
    (17, 2.0, 1),
    (64, 2.5, 5),
    (101, 4.0, 8),
    (256, 1.0, 2),
    (512, 7.5, 15),
    (1000, 4.0, 8),
    (1001, 20.0, 40),
    (2048, 2.5, 6),
    (3001, 4.0, 9),
])
def test_equals_scipy(n, nw, k, sym):
    ours, ratios = dpss(n, nw, k, sym)
    theirs, their_ratios = _scipy(n, nw, k, sym)
    assert ours.shape == theirs.shape and ratios.shape == their_ratios.shape
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12)
    np.testing.assert_allclose(ratios, their_ratios, rtol=0, atol=1e-12)


@pytest.mark.parametrize("n, nw", [(64, 2.5), (101, 4.0), (17, 0.6)])
def test_every_taper_equals_scipy_up_to_a_sign_and_has_its_parity(n, nw):
    # Beyond 2NW a symmetric taper's sum is a rounding error, so SciPy's sign rule (a
    # positive sum) is settled by rounding: only the magnitudes are compared there.
    ours, ratios = dpss(n, nw, n)
    theirs, their_ratios = _scipy(n, nw, n, True)
    distance = np.minimum(np.abs(ours - theirs).max(axis=1), np.abs(ours + theirs).max(axis=1))
    assert distance.max() < 1e-12
    np.testing.assert_allclose(ratios, their_ratios, rtol=0, atol=1e-12)
    parity = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)[:, None]
    np.testing.assert_array_equal(ours[:, ::-1], parity * ours)


def test_a_long_record_gives_orthonormal_tapers():
    n, nw, k = 100_000, 25.0, 50
    tapers, ratios = dpss(n, nw, k, workers=2)
    gram = tapers @ tapers.T
    np.testing.assert_allclose(gram, np.eye(k), rtol=0, atol=1e-12)
    assert np.all(np.diff(ratios) < 1e-12) and ratios[0] > 1 - 1e-12 and ratios[-1] > 0.5
    # Each taper solves the tridiagonal eigenproblem, to rounding of the matrix's norm.
    m = np.arange(n, dtype=np.float64)
    diag = ((n - 1 - 2 * m) / 2) ** 2 * np.cos(2 * np.pi * nw / n)
    off = m[1:] * (n - m[1:]) / 2
    product = diag * tapers
    product[:, :-1] += off * tapers[:, 1:]
    product[:, 1:] += off * tapers[:, :-1]
    eigenvalues = np.einsum("kn,kn->k", product, tapers)
    residual = np.abs(product - eigenvalues[:, None] * tapers).max()
    assert residual < 1e-13 * np.abs(diag).max()
    assert np.all(np.diff(eigenvalues) < 0)


def test_the_worker_count_does_not_change_the_bits():
    one = dpss(1500, 6.0, 20, False, workers=1)
    for workers in (2, 3, 7):
        many = dpss(1500, 6.0, 20, False, workers=workers)
        for a, b in zip(one, many):
            np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("n, nw, k", [(100, 4.0, 0), (100, 4.0, 101), (100, 0.0, 3),
                                      (100, 50.0, 3)])
def test_arguments_outside_the_problem_are_value_errors(n, nw, k):
    with pytest.raises(ValueError):
        dpss(n, nw, k)


def test_a_set_too_large_for_memory_is_refused_before_any_work():
    # 200000 tapers of 200000 samples: 320 GB.
    with pytest.raises(MemoryError):
        dpss(200_000, 50.0, 200_000)


def test_ctrl_c_stops_a_long_taper_set_and_the_next_one_is_right():
    # A hundred tapers of a million samples: tens of seconds of bisection.
    with ctrl_c_after(0.5) as ctrl_c:
        try:
            dpss(1_000_000, 50.0, 100)
            stopped = None
        except KeyboardInterrupt:
            stopped = time.perf_counter()
    assert ctrl_c["pressed"] is not None, "the taper set was done before Ctrl-C"
    assert stopped is not None, "Ctrl-C did not raise KeyboardInterrupt"
    assert stopped - ctrl_c["pressed"] < 2.0
    test_equals_scipy(101, 4.0, 8, False)
