"""SciPy-compatible Welch estimates on the native engine.

``welch``, ``csd`` and ``coherence`` take the arguments of the installed SciPy's
functions of the same names and return the same numbers (to rounding), computed in one
native pass over the input: segments are gathered from any axis in place, detrended,
windowed, zero-padded and transformed with FFTW, and their spectra summed; scaling,
one-sided doubling and averaging are applied once to the sums. The one extra argument,
``workers``, spreads the work over threads as ``scipy.fft`` does.

Transforms of up to 16384 points are planned by measuring (once per length and
process), so results can differ from run to run, and from ``pelmora.cdensor``, in the
last bits of rounding, never by more.
"""

from __future__ import annotations

import inspect

import numpy as np
import scipy.signal

from . import dask as _chunked
from .welch_plan import WelchPlan, thread_count

__all__ = ["welch", "csd", "coherence"]

# SciPy names its default window "hann_periodic" from 1.17 on; both give the same weights.
_DEFAULT_WINDOW = inspect.signature(scipy.signal.welch).parameters["window"].default

_AVERAGES = ("mean", "median")


def welch(x, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
          detrend="constant", return_onesided=True, scaling="density", axis=-1,
          average="mean", *, workers=None, dim=None):
    """Power spectral density by Welch's method, as ``scipy.signal.welch``.

    Same arguments, defaults, results and errors as the installed SciPy's ``welch``;
    ``workers`` (keyword only) is the number of threads, with ``scipy.fft``'s
    convention: None is 1, a negative count counts back from the number of CPUs.

    A dask array gives a lazy P (f stays a NumPy array); an xarray DataArray, with
    ``dim`` naming its time dimension, gives a DataArray with a ``frequency``
    coordinate (see :mod:`pelmora.dask`).

    For white noise of variance s² sampled at fs, ``scaling='density'`` gives s²/(fs/2)
    per one-sided bin, and the density integrates over f to the variance.
    """
    if dim is not None or _chunked.is_chunked(x):
        return _chunked.estimate("welch", locals())
    return _estimate(x, x, True, fs, window, nperseg, noverlap, nfft, detrend,
                     return_onesided, scaling, axis, average, workers)


def csd(x, y, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
        detrend="constant", return_onesided=True, scaling="density", axis=-1,
        average="mean", *, workers=None, dim=None):
    """Cross spectral density conj(X)·Y by Welch's method, as ``scipy.signal.csd``.

    ``x`` and ``y`` broadcast against each other outside ``axis``; the shorter is
    zero-padded along ``axis``. ``workers``, dask arrays and ``dim`` as in :func:`welch`.
    """
    if dim is not None or _chunked.is_chunked(x) or _chunked.is_chunked(y):
        return _chunked.estimate("csd", locals())
    return _estimate(x, y, y is x, fs, window, nperseg, noverlap, nfft, detrend,
                     return_onesided, scaling, axis, average, workers)


def coherence(x, y, fs=1.0, window=_DEFAULT_WINDOW, nperseg=None, noverlap=None, nfft=None,
              detrend="constant", axis=-1, *, workers=None, dim=None):
    """Magnitude-squared coherence |Pxy|²/(Pxx·Pyy), as ``scipy.signal.coherence``.

    Signals of one shape and kind take a single pass that forms all three spectra
    together. ``workers``, dask arrays and ``dim`` as in :func:`welch`.
    """
    if dim is not None or _chunked.is_chunked(x) or _chunked.is_chunked(y):
        return _chunked.estimate("coherence", locals())
    kwargs = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                  detrend=detrend, axis=axis, workers=workers)
    xa, ya = np.asarray(x), np.asarray(y)
    if xa.shape == ya.shape and xa.dtype == ya.dtype and xa.size > 0:
        freqs, pxx, pyy, pxy = _estimate(xa, ya, False, fs, window, nperseg, noverlap, nfft,
                                         detrend, True, "density", axis, "mean", workers,
                                         all_three=True)
    else:
        # Different lengths or shapes: each density over its own signal, as SciPy has it.
        freqs, pxx = welch(xa, **kwargs)
        _, pyy = welch(ya, **kwargs)
        _, pxy = csd(xa, ya, **kwargs)
    return freqs, np.abs(pxy) ** 2 / pxx / pyy


def _estimate(x, y, same_data, fs, window, nperseg, noverlap, nfft, detrend,
              return_onesided, scaling, axis, average, workers, all_three=False):
    axis = int(axis)
    x = np.asarray(x)
    if not same_data:
        y = np.asarray(y)
        x_outer, y_outer = list(x.shape), list(y.shape)
        x_outer.pop(axis)
        y_outer.pop(axis)
        try:
            outer = np.broadcast_shapes(tuple(x_outer), tuple(y_outer))
        except ValueError as e:
            raise ValueError(f"x and y cannot be broadcast together outside axis {axis}: "
                             f"shapes {x.shape} and {y.shape}") from e
        if x.size == 0 or y.size == 0:
            empty = np.moveaxis(np.empty(outer + (min(x.shape[axis], y.shape[axis]),)),
                                -1, axis)
            return (empty, empty, empty, empty) if all_three else (empty, empty)
        out_dtype = np.result_type(x, y, np.complex64)
        _numeric(x, "x")
        _numeric(y, "y")
        n = max(x.shape[axis], y.shape[axis])
    else:
        if x.size == 0:
            return np.empty(x.shape), np.empty(x.shape)
        out_dtype = np.result_type(x, np.complex64)
        _numeric(x, "x")
        n = x.shape[axis]
    threads = thread_count(workers)
    plan = WelchPlan.from_arguments(
        n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
        complex_x=np.iscomplexobj(x), complex_y=not same_data and np.iscomplexobj(y),
        single=out_dtype == np.complex64, stacklevel=4)
    if n < plan.nperseg:
        raise ValueError(f"the signal's {n} samples along axis {axis} are fewer than "
                         f"nperseg={plan.nperseg}: give a shorter window")
    if np.iscomplexobj(plan.win):
        # A complex window is rare enough to leave to SciPy itself.
        return _scipy_fallback(x, y, same_data, plan, axis, average, all_three)

    segments = plan.segments(n)
    if segments > 1 and average not in _AVERAGES:
        raise ValueError(f"average={average!r} must be 'mean' or 'median'")
    xm = plan.as_signal(x, axis)
    ym = None
    if not same_data:
        ym = plan.as_signal(y, axis)
        xm = np.broadcast_to(xm, outer + xm.shape[-1:])
        ym = np.broadcast_to(ym, outer + ym.shape[-1:])
    want = ("xx",) if same_data else ("xx", "yy", "xy") if all_three else ("xy",)
    combine = "per_segment" if average == "median" and segments > 1 else "sum"
    sums = plan.sums(xm, ym, want=want, combine=combine, segments=segments, threads=threads)
    if plan.detrend == "linear":
        _refuse_nonfinite_under_linear_trend(sums, xm, ym)

    def finish(values, dtype):
        return plan.finish(values, segments, average, axis, threads).astype(dtype, copy=False)

    freqs = plan.frequencies()
    real_out = np.empty(0, out_dtype).real.dtype
    if same_data:
        return freqs, finish(sums.xx, real_out)
    pxy = finish(sums.xy, out_dtype)
    if not all_three:
        return freqs, pxy
    return freqs, finish(sums.xx, real_out), finish(sums.yy, real_out), pxy


def _refuse_nonfinite_under_linear_trend(sums, xm, ym):
    # No line fits through an infinite or NaN sample; SciPy refuses such input. Looked
    # for only when the result shows it, so finite input costs no extra pass.
    first = sums.xx if sums.xx is not None else sums.xy
    if np.all(np.isfinite(first)):
        return
    if not all(np.all(np.isfinite(a)) for a in (xm, ym) if a is not None):
        raise ValueError("detrend='linear' cannot fit a line through infinite or NaN "
                         "samples: remove them, or use detrend='constant' or False")


def _numeric(a, name):
    if a.dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers (integers, floats or complex), "
                        f"not {a.dtype}")


def _scipy_fallback(x, y, same_data, plan, axis, average, all_three):
    kwargs = dict(fs=plan.fs, window=plan.win, nperseg=plan.nperseg, noverlap=plan.noverlap,
                  nfft=plan.nfft, detrend=False if plan.detrend is None else plan.detrend,
                  return_onesided=plan.onesided, scaling=plan.scaling, axis=axis,
                  average=average)
    if same_data:
        return scipy.signal.csd(x, x, **kwargs)
    freqs, pxy = scipy.signal.csd(x, y, **kwargs)
    if not all_three:
        return freqs, pxy
    _, pxx = scipy.signal.welch(x, **kwargs)
    _, pyy = scipy.signal.welch(y, **kwargs)
    return freqs, pxx, pyy, pxy
