"""What the functions accept as signals and sampling rates, and the precision they
compute and answer in."""

from __future__ import annotations

import numbers

import numpy as np

def numeric(a, name):
    """a as an array of numbers, as SciPy's estimates need: an object array of numbers
    becomes one of floats (or complex values); anything else (None, strings, even
    numeric ones) is a TypeError, as SciPy's arithmetic on them gives."""
    a = np.asarray(a)
    if a.dtype.kind == "O":
        for value in a.flat:
            if not isinstance(value, numbers.Number):
                raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                                f"not {type(value).__name__} values such as {value!r}")
        for kind in (np.float64, np.complex128):
            try:
                return a.astype(kind)
            except (TypeError, ValueError):
                continue
    require_numeric_type(a.dtype, name)
    return a


def require_numeric_type(dtype, name):
    """TypeError unless `dtype` holds numbers (for arrays that are not to be read, such
    as dask arrays)."""
    if dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                        f"not {dtype}")


def output_type(*arrays):
    """SciPy's complex result type for these inputs (complex64 for float32 and smaller,
    clongdouble for longdouble, object for object arrays)."""
    return np.result_type(*arrays, np.complex64)


def is_single(out_type):
    """Whether the engine computes in float32: only for float32 results. Wider types
    (longdouble) are computed in float64 and returned in their own type, as SciPy's
    are."""
    return np.dtype(out_type) == np.complex64


def positive_rate(fs):
    """fs as SciPy's Welch estimates and periodogram take it: ValueError unless positive
    (their rule), and also unless finite (SciPy's frequencies then divide by zero);
    see sampling_rate for the rest."""
    sampling_rate(fs)
    if not fs > 0:
        raise ValueError(f"sampling frequency fs={fs} must be positive")
    return fs


def sampling_rate(fs):
    """fs as every function takes it: one real number (a bool counts, as in SciPy),
    TypeError for anything else that is not an array, ValueError for an array of
    several (SciPy's classes) or an infinite or zero rate (which leave no sample
    spacing; SciPy divides by zero). The short-time transforms, like SciPy's, take a
    negative or NaN rate."""
    if np.ndim(fs) != 0:
        raise ValueError(f"sampling frequency fs must be a single number, not an array of "
                         f"shape {np.shape(fs)}")
    if np.asarray(fs).dtype.kind not in "biuf":
        raise TypeError(f"sampling frequency fs={fs!r} must be a real number")
    if fs == 0 or np.isinf(fs):
        raise ValueError(f"sampling frequency fs={fs} must be finite and not zero: it "
                         "sets the spacing of the samples")
    return fs
