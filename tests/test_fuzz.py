"""Generated arguments: odd numbers, odd objects, odd arrays. Every call either gives a
result of the right shape, type and value, or raises one of the exceptions the interface
documents (or one that the argument itself raised); nothing else, and never a crash.

FFT lengths stay at most 1024 and thread counts at most 8, so that no example allocates
much. The number of examples comes from a profile: PELMORA_ASAN=1 (set by the sanitizer
run) picks a smaller one, and PELMORA_FUZZ_EXAMPLES overrides both.
"""

import math
import os

import numpy as np
import pytest
import scipy.signal
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from pelmora.cdensor import CDensor, CDensor32
from reference import welch_cross

settings.register_profile(
    "pelmora", max_examples=250, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
settings.register_profile("pelmora-asan", settings.get_profile("pelmora"), max_examples=40)
PROFILE = settings(
    settings.get_profile("pelmora-asan" if os.environ.get("PELMORA_ASAN") else "pelmora"),
    **({"max_examples": int(os.environ["PELMORA_FUZZ_EXAMPLES"])}
       if os.environ.get("PELMORA_FUZZ_EXAMPLES") else {}))

MAX_NFT, MAX_THREADS, THREAD_LIMIT, INT_MAX = 1024, 8, 4096, 2**31 - 1


class Raised(Exception):
    """Raised by the odd argument objects themselves: it must come out unchanged."""


# TypeError includes NumPy's UFuncTypeError; whatever get_window refuses it refuses with
# ValueError, TypeError or IndexError.
DOCUMENTED = (TypeError, ValueError, OverflowError, RuntimeError, ZeroDivisionError,
              MemoryError, IndexError, AttributeError, Raised)

RAISE = object()  # as a behaviour: the method raises Raised


class BadBool:
    """A comparison result whose truth cannot be taken."""

    def __bool__(self):
        raise Raised("__bool__")


class Odd:
    """An argument object whose conversions and comparisons return what it was built with:
    odd types, odd values, or a raised exception."""

    def __init__(self, **behaviour):
        self.behaviour = behaviour

    def _answer(self, name, *fallback):
        if name not in self.behaviour:
            return fallback[0] if fallback else NotImplemented
        value = self.behaviour[name]
        if value is RAISE:
            raise Raised(name)
        return value

    def __int__(self):
        return self._answer("int")

    def __float__(self):
        return self._answer("float")

    def __eq__(self, other):
        return self._answer("eq")

    def __ne__(self, other):
        return self._answer("ne")

    def __gt__(self, other):
        return self._answer("gt")

    def __truediv__(self, other):
        return self._answer("div")

    __rtruediv__ = __truediv__

    def __mul__(self, other):
        return self._answer("mul")

    __rmul__ = __mul__

    def __format__(self, pattern):
        return self._answer("format", "Odd")

    def __repr__(self):
        return f"Odd({self.behaviour})"

    __hash__ = object.__hash__


class LyingLength:
    """An array behind a len() of its own: longer, shorter, invalid, or raising."""

    def __init__(self, data, length):
        self.data, self.length = data, length

    def __len__(self):
        if self.length is RAISE:
            raise Raised("__len__")
        return self.length

    def __array__(self, dtype=None, copy=None):
        return self.data

    @property
    def dtype(self):
        return self.data.dtype

    def __repr__(self):
        return f"LyingLength({self.data!r}, {self.length!r})"


# --- strategies -------------------------------------------------------------------------

# Sizes that either fit in 1024 or are refused before anything is allocated.
small_sizes = st.integers(-3, MAX_NFT)
refused_sizes = st.one_of(st.integers(-(2**80), -1), st.integers(INT_MAX + 1, 2**80))
sizes = st.one_of(small_sizes, refused_sizes)
special_floats = st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1e308,
                                  0.5, 1.0, 2.5, 1.7, -2.5])
size_floats = st.one_of(special_floats, st.floats(-1e3, MAX_NFT + 0.99),
                        st.floats(INT_MAX + 1.0, 1e300))
numbers = st.one_of(special_floats, st.floats(-1e6, 1e6), st.integers(-10, 10),
                    st.booleans())
odd_results = st.one_of(sizes, special_floats, st.booleans(), st.none(),
                        st.text(max_size=3), st.just(RAISE), st.builds(BadBool))
thread_counts = st.one_of(st.integers(-3, MAX_THREADS), st.integers(THREAD_LIMIT + 1, 2**80),
                          st.integers(-(2**80), -1))


def odd_objects(results=odd_results):
    names = ["int", "float", "eq", "ne", "gt", "div", "mul", "format"]
    return st.builds(lambda b: Odd(**b),
                     st.dictionaries(st.sampled_from(names), results, max_size=4))


texts = st.one_of(st.sampled_from(["", "8", "-3", "1e3", "0x10", " 7 ", "nan", "inf",
                                   "hann", "box"]),
                  st.text(alphabet="abcxyz_ .", max_size=4))
WINDOWS = ["hann", "box", "Box", "boxcar", "hamming", "blackman", "", "no such window",
           ("kaiser", 8.0), ("kaiser",), ("tukey", 0.25), ("gaussian", 3.0),
           ("gaussian", math.nan), ("general_gaussian", 1.5, 7), ("dpss", 3), 4.0, math.nan,
           -1.0, 0, True, None, (), ("hann", 1), ("kaiser", "x"), b"hann", ["hann"]]
DTYPES = [None, np.float64, np.float32, "float64", "float32", "f8", "f4", "<f8", ">f8",
          "=f4", ">f4", np.dtype("f8"), np.float16, "int32", np.complex128, np.longdouble,
          "no such type", object, 3, "d", "f"]


OWN_DTYPES = {CDensor: [np.float64, "float64", "f8", "d", "<f8", "=f8", np.dtype("f8"), None],
              CDensor32: [np.float32, "float32", "f4", "f", "<f4", np.dtype("f4")]}
NAMES = ["Nft", "rbw", "rate", "window", "step", "threads", "dtype"]


@st.composite
def constructor_arguments(draw, cls):
    """Arguments by position or keyword: a valid set in which a few are replaced by odd
    values, and a few others left out."""
    rate = draw(st.one_of(st.floats(1e-3, 1e5), st.integers(1, 10**5)))
    if draw(st.booleans()):
        Nft, rbw = draw(st.one_of(st.integers(1, MAX_NFT), st.floats(1.0, MAX_NFT + 0.99),
                                  st.sampled_from(["8", "1024", np.int64(100)]))), None
    else:
        Nft, rbw = None, rate / draw(st.floats(1.0, MAX_NFT))
    values = {
        "Nft": Nft, "rbw": rbw, "rate": rate,
        "window": draw(st.sampled_from(["hann", "box", "hamming", ("kaiser", 8.0),
                                        ("tukey", 0.25), 4.0, ("dpss", 3), 0])),
        "step": draw(st.one_of(st.sampled_from([0.5, 0.25, 1, 2, 0.75]),
                               st.floats(0.01, 4.0))),
        "threads": draw(st.one_of(st.integers(1, MAX_THREADS),
                                  st.sampled_from([1.0, 2.5, True, np.int64(3)]))),
        "dtype": draw(st.sampled_from(OWN_DTYPES[cls])),
    }
    odd = {
        "Nft": st.one_of(st.none(), sizes, size_floats, texts, odd_objects()),
        "rbw": st.one_of(st.none(), numbers, texts, odd_objects()),
        "rate": st.one_of(numbers, st.integers(-(2**70), 2**70), texts, st.none(),
                          odd_objects()),
        "window": st.one_of(st.sampled_from(WINDOWS), odd_objects()),
        "step": st.one_of(numbers, st.integers(-3, 3), st.integers(2**62, 2**70), texts,
                          st.none(), odd_objects()),
        "threads": st.one_of(thread_counts, numbers, texts, st.none(),
                             odd_objects(st.one_of(thread_counts, odd_results))),
        "dtype": st.one_of(st.sampled_from(DTYPES), odd_objects()),
    }
    for name in draw(st.sets(st.sampled_from(NAMES), max_size=3)):
        values[name] = draw(odd[name], label=name)
    positional = draw(st.integers(0, len(NAMES)))
    args = [values[name] for name in NAMES[:positional]]
    left_out = draw(st.sets(st.sampled_from(NAMES[positional:]), max_size=1)
                    if positional < len(NAMES) else st.just(set()))
    kwargs = {name: values[name] for name in NAMES[positional:] if name not in left_out}
    return args, kwargs


def what_python_makes(operation):
    try:
        return operation()
    except Exception:  # noqa: BLE001 - the estimator raises it too; only values matter
        return None


def bound(args, kwargs):
    given_ = dict(zip(NAMES, args), **kwargs)
    defaults = {"Nft": None, "rbw": None, "rate": 1, "window": "hann", "step": 0.5,
                "threads": 1}
    return {**defaults, **given_}


def keep_small(a):
    """Drops the examples that would build a large engine: an FFT length between 1025 and
    2**31 - 1, or between 9 and 4096 workers. The estimator computes both with the same
    operations of the interpreter as here."""
    if a["Nft"] is None:
        Nft = what_python_makes(lambda: int(a["rate"] / a["rbw"]))
    else:
        Nft = what_python_makes(lambda: int(a["Nft"]))
    assume(not (isinstance(Nft, int) and MAX_NFT < Nft <= INT_MAX))
    threads = a["threads"]
    one = what_python_makes(lambda: bool(threads == 1))
    above = what_python_makes(lambda: bool(threads > 1))
    if not one and above:
        count = what_python_makes(lambda: threads if isinstance(threads, int) else
                                  threads.__int__())
        assume(not (isinstance(count, int) and MAX_THREADS < count <= THREAD_LIMIT))


def finite_number(value, low=1e-6, high=1e6):
    return (type(value) in (int, float) and not isinstance(value, bool)
            and math.isfinite(value) and low <= abs(value) <= high)


def reference_window(window, Nft):
    """The weights the estimator should use, or None for an argument whose treatment
    depends on an odd object's answers."""
    if isinstance(window, str) and window == "box":
        return np.ones(Nft)
    if isinstance(window, Odd):
        return None
    w = scipy.signal.get_window(window, Nft)
    return w / np.mean(w)


def reference_spectra(x, y, Nft, Nstep, rate, w):
    return list(welch_cross(x, y, Nft, Nstep, rate, w))


def assert_spectra(got, expected, dtype):
    rtol = 1e-4 if dtype == np.float32 else 1e-10
    for a, e in zip(got, expected):
        np.testing.assert_allclose(a, e, rtol=rtol, atol=rtol * np.max(np.abs(e)))


def complex_of(dtype):
    return np.complex64 if dtype == np.float32 else np.complex128


# --- the constructor ----------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
@PROFILE
@given(cls=st.sampled_from([CDensor, CDensor32]), data=st.data())
def test_constructor_arguments(cls, data):
    args, kwargs = data.draw(constructor_arguments(cls), label="arguments")
    a = bound(args, kwargs)
    keep_small(a)
    try:
        d = cls(*args, **kwargs)
    except DOCUMENTED:
        return
    dtype = np.float64 if cls is CDensor else np.float32
    Nft, Nstep, rate = d.Nft, d.Nstep, d.rate
    assert 1 <= Nft <= MAX_NFT and Nstep >= 1
    assert d.Nout == Nft // 2 + 1 and d.Navg == 0 and d.is_complex is False
    assert type(rate) is float
    try:
        f = d.f
    except ZeroDivisionError:
        # A rate of 0 is refused by f itself; an infinite one gives a spacing of 0,
        # which NumPy's rfftfreq refuses.
        assert rate == 0.0 or math.isinf(rate)
    else:
        assert f.dtype == np.float64 and f.shape == (d.Nout,)

    rng = np.random.default_rng(Nft)
    n = Nft + 2 * min(Nstep, MAX_NFT) + 1
    x = rng.standard_normal(n).astype(dtype)
    y = rng.standard_normal(n).astype(dtype)
    p = d.psd(x)
    assert p.shape == (d.Nout,) and p.dtype == dtype
    assert d.Navg == (n - Nft) // Nstep + 1
    pxx, pyy, pxy = d.cross(x, y)
    assert pxx.dtype == pyy.dtype == dtype and pxy.dtype == complex_of(dtype)
    assert pxx.shape == pyy.shape == pxy.shape == (d.Nout,)
    np.testing.assert_array_equal(pxx, p)

    # Values: where the arguments are plain enough for an independent computation.
    w = what_python_makes(lambda: reference_window(a["window"], Nft))
    if w is None or not finite_number(rate) or not np.all(np.isfinite(w)):
        return
    if dtype == np.float32:
        w = w.astype(np.float32).astype(np.float64)
    expected = reference_spectra(x, y, Nft, Nstep, rate, w)
    if all(np.all(np.isfinite(e)) for e in expected):
        assert all(np.all(np.isfinite(g)) for g in (p, pxx, pyy, pxy))
        assert_spectra([pxx, pyy, pxy], expected, dtype)


# --- array arguments ----------------------------------------------------------------------

SIGNAL_DTYPES = ["f8", "f4", "f2", "c16", "c8", "i8", "i4", "i2", "u1", "?", "g", "O", "U3",
                 "S3", "V8", [("a", "f8")]]


@st.composite
def signals(draw, Nft, seed, own, form=None):
    """An argument for psd or cross: arrays of many kinds around Nft samples, lists,
    scalars, None."""
    form = form or draw(st.sampled_from(["array"] * 6 + ["list", "none", "scalar", "odd",
                                                         "lying"]))
    if form == "lying":
        data = draw(signals(Nft, seed, own, form="array"))
        n = len(data) if data.ndim else 1
        length = draw(st.sampled_from([n, 3 * n + 5, n // 2, Nft, 2**62, 2**63, -1, RAISE]))
        return LyingLength(data, length)
    if form == "none":
        return None
    if form == "scalar":
        return draw(st.one_of(numbers, st.just(np.float64(1.5))))
    if draw(st.sampled_from(["long enough"] * 4 + ["around Nft"])) == "long enough":
        n = Nft + draw(st.integers(0, 3 * Nft + 8))
    else:
        n = max(Nft + draw(st.integers(-3, 1)), 0)
    rng = np.random.default_rng(seed)
    if form == "list":
        return draw(st.sampled_from([
            [float(v) for v in rng.standard_normal(n)], [int(v) for v in range(n)],
            ["a"] * n, [1.0] * (n - 1) + ["a"], [[1.0, 2.0]] * n, [True] * n]))
    if form == "odd":
        return draw(st.sampled_from([np.arange(n).tolist().__iter__(), object(), {1: 2.0},
                                     "x" * n, b"\x00" * n, range(n)]))
    dtype = draw(st.one_of(st.just(own), st.just(own), st.sampled_from(SIGNAL_DTYPES)))
    dtype = np.dtype(dtype if not isinstance(dtype, list) else dtype)
    if dtype.kind in "fciu" and dtype.itemsize > 1:
        dtype = dtype.newbyteorder(draw(st.sampled_from(["=", "=", "<", ">"])))
    shape = draw(st.sampled_from([(n,)] * 6 + [(n, 2), (n, 1), (), (n, 1, 1)]))
    layout = draw(st.sampled_from(["contiguous"] * 3 + ["every-second", "reversed",
                                                        "fortran", "read-only"]))
    values = rng.standard_normal(int(np.prod(shape)) * 2).reshape(tuple(shape) + (2,))
    if dtype.kind in "US":
        a = values.astype(str).astype(dtype)
    elif dtype.kind == "V" or dtype.names:
        a = np.zeros(values.shape, dtype)
    else:
        a = values.astype(dtype)
    if layout == "every-second" or a.ndim == 0:
        a = a[..., 0] if a.ndim else a
    else:
        a = np.ascontiguousarray(a[..., 0])
    if layout == "reversed" and a.ndim:
        a = a[::-1]
    if layout == "fortran" and a.ndim > 1:
        a = np.asfortranarray(a)
    if layout == "read-only":
        a.flags.writeable = False
    return a


def usable(X, dtype):
    """NumPy's contiguous array of X when the estimator can read it (one-dimensional,
    writable, of the class's type in native byte order), else None."""
    try:
        a = np.ascontiguousarray(X)
    except Exception:  # noqa: BLE001 - the estimator refuses X as well
        return None
    if (a.ndim == 1 and a.dtype == np.dtype(dtype) and a.dtype.isnative
            and a.flags.writeable):
        return a
    return None


def length(X):
    try:
        return len(X)
    except Exception:  # noqa: BLE001 - the estimator refuses X as well
        return None


def psd_samples(X, dtype, Nft):
    """The samples psd should use, or None where it should refuse X: its len() at least
    Nft, its array usable, and no more samples than either of them holds."""
    n, a = length(X), usable(X, dtype)
    if n is None or n < Nft or a is None or len(a) < Nft:
        return None
    return a[:min(n, len(a))]


def cross_samples(X, Y, dtype, Nft):
    n, m = length(X), length(Y)
    if n is None or m is None or n != m:
        return None
    try:
        if X.dtype != Y.dtype:
            return None
    except Exception:  # noqa: BLE001 - no dtype, or dtypes that cannot be compared
        return None
    a, b = usable(X, dtype), usable(Y, dtype)
    if a is None or b is None:
        return None
    used = min(len(a), len(b))
    return (a[:used], b[:used]) if used >= Nft else None


ESTIMATORS = st.tuples(st.sampled_from([CDensor, CDensor32]), st.sampled_from([1, 2, 3]),
                       st.sampled_from([(1, 1), (2, 0.5), (7, 0.5), (16, 0.25), (33, 1),
                                        (64, 0.5)]))


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
@PROFILE
@given(estimator=ESTIMATORS, data=st.data())
def test_psd_arguments(estimator, data):
    cls, threads, (Nft, step) = estimator
    dtype = np.float64 if cls is CDensor else np.float32
    d = cls(Nft=Nft, step=step, threads=threads, rate=3.0)
    X = data.draw(signals(Nft, seed=1, own=dtype), label="X")
    samples = psd_samples(X, dtype, Nft)
    try:
        p = d.psd(X)
    except DOCUMENTED as e:
        assert samples is None, f"refused a valid signal: {e!r}"
        assert d.Navg == 0
        return
    assert samples is not None, "accepted a signal that should be refused"
    assert p.shape == (d.Nout,) and p.dtype == dtype
    assert d.Navg == (len(samples) - Nft) // d.Nstep + 1
    w = scipy.signal.get_window("hann", Nft)
    w = (w / w.mean()).astype(dtype).astype(np.float64)
    assert np.all(np.isfinite(p))
    assert_spectra([p], reference_spectra(samples, samples, Nft, d.Nstep, 3.0, w)[:1], dtype)


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
@PROFILE
@given(estimator=ESTIMATORS, data=st.data())
def test_cross_arguments(estimator, data):
    cls, threads, (Nft, step) = estimator
    dtype = np.float64 if cls is CDensor else np.float32
    d = cls(Nft=Nft, step=step, threads=threads, rate=3.0)
    X = data.draw(signals(Nft, seed=1, own=dtype), label="X")
    # Y: another argument, or X's twin with other values
    twin = (X[::-1].copy() if isinstance(X, np.ndarray) and X.ndim else X)
    Y = data.draw(st.one_of(signals(Nft, seed=2, own=dtype), st.just(twin)), label="Y")
    samples = cross_samples(X, Y, dtype, Nft)
    try:
        pxx, pyy, pxy = d.cross(X, Y)
    except DOCUMENTED as e:
        assert samples is None, f"refused valid signals: {e!r}"
        assert d.Navg == 0
        return
    assert samples is not None, "accepted signals that should be refused"
    x, y = samples
    assert pxx.dtype == pyy.dtype == dtype and pxy.dtype == complex_of(dtype)
    assert pxx.shape == pyy.shape == pxy.shape == (d.Nout,)
    assert d.Navg == (len(x) - Nft) // d.Nstep + 1
    w = scipy.signal.get_window("hann", Nft)
    w = (w / w.mean()).astype(dtype).astype(np.float64)
    assert all(np.all(np.isfinite(a)) for a in (pxx, pyy, pxy))
    assert_spectra([pxx, pyy, pxy], reference_spectra(x, y, Nft, d.Nstep, 3.0, w), dtype)
