"""SciPy as the oracle for periodogram, spectrogram and stft: every output compared.

These return (f, Pxx) or (f, t, Sxx); the frequency and time vectors must be equal, the
values within the tolerance of their largest magnitude, as for the Welch functions.
"""

import numpy as np
import scipy.signal

import pelmora
from spectral.oracle import _outcome, assert_raised_like, assert_spectra_equal, tolerance


def assert_short_time_matches(name, *arrays, workers=None, modulo_2pi=False, **kwargs):
    """pelmora.<name> returns SciPy's vectors and values, or raises an instance of
    SciPy's exception class with a message; the warning classes match.

    modulo_2pi compares angles on the circle: where the true spectrum is real and
    negative (a real signal's DC and Nyquist bins), a two-sided transform leaves an
    imaginary part of rounding noise, and its sign picks +π or −π."""
    expected, expected_error, expected_warnings = _outcome(
        getattr(scipy.signal, name), arrays, kwargs)
    actual, actual_error, actual_warnings = _outcome(
        getattr(pelmora, name), arrays, dict(kwargs, workers=workers))
    if expected_error is not None:
        # NumPy's internal TypeErrors (a ufunc without a loop, a failed promotion) reach
        # SciPy's callers by accident; a plain TypeError that names the problem is the
        # same contract.
        assert_raised_like(actual_error, expected_error,
                           TypeError if isinstance(expected_error, TypeError) else None)
    else:
        if actual_error is not None:
            raise actual_error
        assert len(actual) == len(expected)
        *vectors, values = actual
        *expected_vectors, expected_values = expected
        for got, want in zip(vectors, expected_vectors):
            assert isinstance(got, np.ndarray) and got.dtype == want.dtype
            np.testing.assert_array_equal(got, want)
        dtypes = [np.asarray(a).dtype for a in arrays] + [expected_values.dtype]
        if modulo_2pi:
            turned = np.angle(np.exp(1j * (values.astype(np.float64) - expected_values)))
            values = (expected_values + turned).astype(values.dtype)
        assert_spectra_equal(values, expected_values, tolerance(*dtypes))
    assert actual_warnings == expected_warnings, "warning classes differ from SciPy's"
    return actual
