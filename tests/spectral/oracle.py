"""The installed SciPy, run in the same test, as the oracle for the drop-in functions.

A spectrum is compared as a whole, relative to its largest magnitude: bins far below the
peak hold only rounding noise, so an element-by-element relative test would fail on
correct code.
"""

import inspect
import warnings

import numpy as np
import scipy.signal

import pelmora

DOUBLE_TOL = 1e-12
SINGLE_TOL = 2e-5

# SciPy transforms these in single precision, also when the other operand of csd is
# double, so the least precise input bounds the agreement.
SINGLE_PRECISION = {np.dtype(t) for t in (np.float16, np.float32, np.complex64)}


def tolerance(*dtypes):
    return SINGLE_TOL if SINGLE_PRECISION.intersection(map(np.dtype, dtypes)) else DOUBLE_TOL


def assert_spectra_equal(actual, expected, tol):
    """Same shape, dtype, NaN and inf positions; the rest equal within tol of the peak."""
    assert isinstance(actual, np.ndarray), type(actual)
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected), "NaN positions")
    np.testing.assert_array_equal(np.isinf(actual), np.isinf(expected), "inf positions")
    finite = np.isfinite(expected)
    if not finite.any():
        return
    peak = np.max(np.abs(expected[finite]))
    error = np.max(np.abs(actual[finite] - expected[finite]))
    assert error <= tol * peak, f"largest error {error:.3g} is {error / peak:.3g} of the peak"


def _outcome(func, args, kwargs):
    """(result, exception, warning classes) of one call.

    NumPy's RuntimeWarnings about invalid values are left out: SciPy emits them from
    its array arithmetic, a native loop has no reason to.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = func(*args, **kwargs), None
        except Exception as exc:
            result, error = None, exc
    classes = {w.category for w in caught if not issubclass(w.category, RuntimeWarning)}
    return result, error, classes


def assert_raised_like(actual_error, expected_error, expected_class=None):
    """pelmora raised where SciPy raised expected_error: an instance of expected_class
    (by default SciPy's own exception class), with a message."""
    assert actual_error is not None, (
        f"SciPy raises {type(expected_error).__name__}({expected_error}), pelmora returns")
    assert isinstance(actual_error, expected_class or type(expected_error)), (
        f"SciPy raises {type(expected_error).__name__}({expected_error}), "
        f"pelmora {type(actual_error).__name__}({actual_error})")
    assert str(actual_error).strip(), "the exception has no message"


def assert_matches_scipy(name, *arrays, oracle_arrays=None, workers=None, **kwargs):
    """pelmora.<name> behaves as scipy.signal.<name> on the same arguments.

    Either both return, with equal frequencies and equal spectra, or both raise, pelmora
    an instance of SciPy's exception class with a message; the warning classes match.
    ``oracle_arrays`` replaces the arrays for SciPy where SciPy itself cannot take them.
    ``workers`` goes to pelmora only.
    """
    expected, expected_error, expected_warnings = _outcome(
        getattr(scipy.signal, name), oracle_arrays or arrays, kwargs)
    actual, actual_error, actual_warnings = _outcome(
        getattr(pelmora, name), arrays, dict(kwargs, workers=workers))
    if expected_error is not None:
        assert_raised_like(actual_error, expected_error)
    else:
        if actual_error is not None:
            raise actual_error
        (f, spectrum), (expected_f, expected_spectrum) = actual, expected
        assert isinstance(f, np.ndarray) and f.dtype == expected_f.dtype
        np.testing.assert_array_equal(f, expected_f, "frequencies")
        dtypes = [np.asarray(a).dtype for a in arrays] + [expected_spectrum.dtype]
        assert_spectra_equal(spectrum, expected_spectrum, tolerance(*dtypes))
    assert actual_warnings == expected_warnings, "warning classes differ from SciPy's"


def assert_signature_like_scipy(name, *extra):
    """SciPy's parameters, in order, with its defaults, then keyword-only ``workers=None``
    and the keyword-only ``extra`` names (each defaulting to None, or a (name, default)
    pair)."""
    def described(func):
        # Annotations are free to differ: the stubs may type what SciPy leaves untyped.
        return [(p.name, p.kind, p.default) for p in inspect.signature(func).parameters.values()]

    workers = ("workers", inspect.Parameter.KEYWORD_ONLY, None)
    extras = [(e, None) if isinstance(e, str) else e for e in extra]
    extras = [(e, inspect.Parameter.KEYWORD_ONLY, default) for e, default in extras]
    assert described(getattr(pelmora, name)) == \
        described(getattr(scipy.signal, name)) + [workers] + extras
