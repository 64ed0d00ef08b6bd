"""The Lomb-Scargle periodogram of unevenly sampled data, as SciPy's ``lombscargle``.

``lombscargle`` takes the installed SciPy's arguments (angular frequencies, its
normalisations, weights and floating mean) and returns its values, computed natively:
each frequency's fit comes from six weighted sums over the samples, formed in one pass
(the phase τ of the fit is applied to the sums afterwards, by the angle-difference
formulas, where SciPy evaluates every cosine and sine a second time), frequencies spread
over ``workers`` threads. On an evenly spaced frequency grid the cosines and sines of
neighbouring frequencies follow from each other by one complex product per term.

``method='fast'`` forms the same six sums for any frequency grid by non-uniform FFTs of
type 3 (FINUFFT, the optional ``finufft`` package): Σ w·e^{iωt} and Σ w·y·e^{iωt} at the
frequencies and Σ w·e^{2iωt} at their doubles (cos² and cos·sin are half-angle forms of
it), in O(N log N + F log F) rather than O(N·F). A native extirpolation onto a uniform
grid (Press & Rybicki 1989) would serve only evenly spaced frequencies, which the exact
method's recurrence already computes quickly; the transforms of type 3 serve every grid.
"""

from __future__ import annotations

import functools
import inspect
import warnings

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora._extras import install_hint
from pelmora.core.native_codes import NORMALIZATION_CODES
from pelmora.core.workers import thread_count

__all__ = ["lombscargle"]

_UNSET = object()
# SciPy 1.17 made every argument after freqs keyword-only, taking them by position still
# but with a DeprecationWarning, and deprecated precenter (its default no longer False;
# 1.19 removes it): pelmora warns where the installed SciPy warns, read from its
# signature.
_SCIPY_PARAMETERS = inspect.signature(scipy.signal.lombscargle).parameters
_SCIPY_WARNS_BY_POSITION = (_SCIPY_PARAMETERS["normalize"].kind
                            is inspect.Parameter.KEYWORD_ONLY)
_SCIPY_WARNS_PRECENTER = getattr(_SCIPY_PARAMETERS.get("precenter"), "default",
                                 None) is not False
# The keyword-only arguments that SciPy takes by position, in its order.
_BY_POSITION = ("precenter", "normalize", "weights", "floating_mean")


def _taking_scipy_arguments_by_position(function):
    """function(x, y, freqs, *, ...) that takes its arguments _BY_POSITION by position
    too, as SciPy's lombscargle does, with SciPy's DeprecationWarning if it gives one."""
    @functools.wraps(function)
    def call(x, y, freqs, *args, **kwargs):
        if len(args) > len(_BY_POSITION):
            raise TypeError(f"lombscargle() takes from 3 to {3 + len(_BY_POSITION)} "
                            f"positional arguments but {3 + len(args)} were given")
        named = _BY_POSITION[:len(args)]
        twice = [name for name in named if name in kwargs]
        if twice:
            raise TypeError(f"lombscargle() got multiple values for argument {twice[0]!r}")
        if args and _SCIPY_WARNS_BY_POSITION:
            warnings.warn(f"{', '.join(named)} given by position to lombscargle: use "
                          "keyword arguments, as SciPy 1.19 will take only those",
                          DeprecationWarning, stacklevel=2)
        return function(x, y, freqs, **dict(zip(named, args)), **kwargs)
    return call


@_taking_scipy_arguments_by_position
def lombscargle(x, y, freqs, *, precenter=_UNSET, normalize=False, weights=None,
                floating_mean=False, method="exact", tolerance=1e-6, workers=None):
    """Lomb-Scargle periodogram, as ``scipy.signal.lombscargle``.

    Parameters
    ----------
    x : array_like
        Sample times (1-D).
    y : array_like
        Sample values, as many as times.
    freqs : array_like
        Angular frequencies (rad per unit of x), 1-D.
    precenter : bool, optional
        Deprecated in SciPy 1.17 (a DeprecationWarning, as there): True subtracts y's
        mean first; leave it unspecified and pass ``y - y.mean()`` instead, or
        ``floating_mean=True``.
    normalize : {False, True, 'power', 'normalize', 'amplitude'}, default: False
        ``'power'`` (False): the fit's power in units of y² times N/4, SciPy's legacy
        scale; ``'normalize'`` (True): the power over the data's weighted variance,
        in [0, 1]; ``'amplitude'``: the complex amplitude a + ib of the fitted sinusoid,
        its phase referred to x = 0.
    weights : array_like, optional
        Non-negative weight of each sample (default: equal); scaled to sum to 1.
    floating_mean : bool, default: False
        Fit an offset together with each sinusoid (the generalised periodogram).
    method : {'exact', 'fast'}, default: 'exact'
        'exact': SciPy's sums, to rounding. 'fast': the sums by non-uniform FFTs, for
        long series on many frequencies; needs the ``finufft`` package
        (the ``fast`` extra).
    tolerance : float, default: 1e-6
        'fast' only: the largest difference from 'exact' wanted, relative to the
        periodogram's peak (the transforms are asked for a thousandth of it).
    workers : int, optional
        Threads, as in ``scipy.fft``.

    Returns
    -------
    pgram : ndarray
        float64 per frequency, complex128 for ``'amplitude'``; of shape () for a single
        frequency, as SciPy's.

    Notes
    -----
    The arguments after `freqs` up to `floating_mean` may be given by position too, as
    SciPy takes them, with SciPy's DeprecationWarning where the installed SciPy (1.17
    on) warns of it.

    Non-finite input gives SciPy's answer, with either method: NaN at a NaN or infinite
    frequency, and SciPy's own result (NaN, or inf where its arithmetic makes inf) when
    a time, a value or a weight is NaN or infinite. Neither reaches FINUFFT, which
    would crash on them.

    Examples
    --------
    >>> import numpy as np
    >>> import pelmora
    >>> rng = np.random.default_rng(0)
    >>> t = np.sort(rng.uniform(0, 100, 500))       # uneven sample times
    >>> y = np.sin(1.3 * t) + 0.5 * rng.standard_normal(500)
    >>> w = np.linspace(0.1, 3, 3000)               # angular frequencies
    >>> p = pelmora.lombscargle(t, y, w, normalize=True)
    >>> round(float(w[np.argmax(p)]), 2)
    1.3
    """
    given_weights = weights
    weights = (np.ones_like(y, dtype=np.float64) if weights is None
               else np.asarray(weights, dtype=np.float64))
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    freqs = np.asarray(freqs, dtype=np.float64)
    if not (x.ndim == 1 and x.size > 0 and x.shape == y.shape == weights.shape):
        raise ValueError("x, y and weights must be 1-D arrays of the same, nonzero length: "
                         f"shapes {x.shape}, {y.shape} and {weights.shape}")
    if not (freqs.ndim == 1 and freqs.size > 0):
        raise ValueError(f"freqs must be a 1-D array of nonzero length, not of shape "
                         f"{freqs.shape}")
    if not (np.all(weights >= 0) and np.sum(weights) > 0):
        raise ValueError("weights must be non-negative, with a positive sum")
    if isinstance(normalize, bool):
        normalize = "normalize" if normalize else "power"
    if not isinstance(normalize, str) or normalize not in NORMALIZATION_CODES:
        raise ValueError(f"normalize={normalize!r} must be False (or 'power'), True (or "
                         "'normalize') or 'amplitude'")
    if method not in ("exact", "fast"):
        raise ValueError(f"method={method!r} must be 'exact' or 'fast'")
    if precenter is not _UNSET:
        if _SCIPY_WARNS_PRECENTER:
            warnings.warn("precenter is deprecated since SciPy 1.17 and goes in 1.19: "
                          "leave 'precenter' unspecified, and pass y - y.mean() for "
                          "precenter=True, or consider floating_mean=True",
                          DeprecationWarning, stacklevel=3)
        if precenter:
            y = y - y.mean()
    threads = thread_count(workers)
    if method == "fast":
        _fast_method_arguments(tolerance)

    amplitude = normalize == "amplitude"
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(y))
            and np.all(np.isfinite(weights))):
        # Which frequencies come out NaN and which inf is up to the arithmetic: such
        # input gets SciPy's own answer.
        out = np.asarray(scipy.signal.lombscargle(
            x, y, freqs, normalize=normalize, weights=given_weights,
            floating_mean=floating_mean))
    else:
        out = np.full(freqs.size, np.nan, np.complex128 if amplitude else np.float64)
        finite = np.isfinite(freqs)  # a non-finite frequency's cosines are NaN in SciPy
        if finite.all():
            _periodogram(x, y, weights * (1.0 / weights.sum()), freqs, out, floating_mean,
                         normalize, method, tolerance, threads)
        elif finite.any():
            part = np.empty(np.count_nonzero(finite), out.dtype)
            _periodogram(x, y, weights * (1.0 / weights.sum()), freqs[finite], part,
                         floating_mean, normalize, method, tolerance, threads)
            out[finite] = part
    return out.reshape(()) if freqs.size == 1 else out


def _periodogram(x, y, weights, freqs, out, floating_mean, normalize, method, tolerance,
                 threads):
    """The periodogram of finite samples (weights summing to 1) at finite frequencies,
    into out."""
    even, step = _even_grid(freqs)
    # The transforms double each frequency: one whose double overflows goes the exact
    # way, with all the others (such frequencies resolve nothing a sample can hold).
    fast = method == "fast" and np.all(np.isfinite(2.0 * freqs))
    sums = _transformed_sums(x, y, weights, freqs, tolerance, threads) if fast else None
    _engine.lomb_scargle(t=np.ascontiguousarray(x), y=np.ascontiguousarray(y),
                         weights=np.ascontiguousarray(weights),
                         freqs=np.ascontiguousarray(freqs), out=out, even_grid=even, step=step,
                         floating_mean=bool(floating_mean),
                         normalization=NORMALIZATION_CODES[normalize], workers=threads,
                         sums=sums)


def _fast_method_arguments(tolerance):
    """ImportError without finufft, ValueError for a tolerance outside (0, 1)."""
    try:
        import finufft  # noqa: F401
    except ImportError:
        raise ImportError(f"method='fast' needs the finufft package: "
                          f"{install_hint('fast')}; method='exact' needs nothing more")\
            from None
    tolerance = float(tolerance)
    if not 0 < tolerance < 1:
        raise ValueError(f"tolerance={tolerance!r} must lie between 0 and 1, such as 1e-6")


def _transformed_sums(t, y, w, freqs, tolerance, threads):
    """The six sums of every frequency (see the module's notes), flat, row by row, by
    two non-uniform transforms of type 3. Times and frequencies (and their doubles) must
    be finite: FINUFFT crashes the process on NaN and inf."""
    import finufft

    eps = max(float(tolerance) * 1e-3, 1e-14)
    # Both strengths at the frequencies and at their doubles: one plan, two vectors.
    strengths = np.stack([w, w * y]).astype(np.complex128)
    targets = np.concatenate([freqs, 2.0 * freqs])
    out = finufft.nufft1d3(t, strengths, targets, eps=eps, isign=1, nthreads=threads)
    f = freqs.size
    single, double, weighted = out[0, :f], out[0, f:], out[1, :f]
    return np.concatenate([single.real, single.imag, 0.5 * (1.0 + double.real),
                           0.5 * double.imag, weighted.real, weighted.imag])


def _even_grid(freqs):
    """(whether freqs are evenly spaced to rounding, their spacing): then each
    frequency's cosines follow from the last one's."""
    if freqs.size < 3:
        return False, 0.0
    step = (freqs[-1] - freqs[0]) / (freqs.size - 1)
    ideal = freqs[0] + np.arange(freqs.size) * step
    scale = float(np.max(np.abs(freqs)))
    even = bool(np.max(np.abs(freqs - ideal)) <= 8 * np.finfo(np.float64).eps * scale)
    return even, float(step)
