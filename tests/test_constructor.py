"""Construction of CDensor and CDensor32: arguments, defaults, checks, window, object model."""

import copy
import fractions
import math
import pickle
import re
import weakref

import numpy as np
import pytest
import scipy.signal

import pelmora.cdensor as cdensor
from pelmora.cdensor import CDensor, CDensor32

NAN = float("nan")


def exactly(message):
    return "^" + re.escape(message) + "$"


def interpreter_error(operation):
    """The exception type and text the interpreter itself gives for ``operation``."""
    try:
        operation()
    except Exception as exc:  # noqa: BLE001 - any error is the point
        return type(exc), str(exc)
    raise AssertionError("operation did not fail")


# --- sizes, rate and their derivation ---------------------------------------------------

SIZE_CASES = [
    # kwargs, Nft, Nstep, rate
    (dict(Nft=256), 256, 128, 1.0),
    (dict(Nft=256, rate=1000), 256, 128, 1000.0),
    (dict(Nft=1001), 1001, 500, 1.0),
    (dict(Nft=1024, step=1), 1024, 1024, 1.0),
    (dict(Nft=8, step=2), 8, 16, 1.0),
    (dict(Nft=1024, step=0.25), 1024, 256, 1.0),
    (dict(Nft=100, step=0.29), 100, 28, 1.0),  # 100 * 0.29 == 28.999999999999996
    (dict(Nft=1024.9), 1024, 512, 1.0),
    (dict(Nft=np.int64(64), rate=np.float32(2.5)), 64, 32, 2.5),
    (dict(Nft="64"), 64, 32, 1.0),
    (dict(rbw=10, rate=1000), 100, 50, 1000.0),
    (dict(rbw=3, rate=1000), 333, 166, 1000.0),
    (dict(rbw=0.3, rate=1000.0), 3333, 1666, 1000.0),
    (dict(rbw=1.5, rate=48000), 32000, 16000, 48000.0),
    (dict(rbw=3, rate=fractions.Fraction(1000)), 333, 166, 1000.0),
    (dict(Nft=1000, rbw=3, rate=1000), 1000, 500, 1000.0),
    (dict(Nft=1000, rbw=0, rate=1000), 1000, 500, 1000.0),  # rbw unused when Nft is given
    (dict(Nft=1, step=1), 1, 1, 1.0),
    (dict(Nft=8, rate=0), 8, 4, 0.0),
    (dict(Nft=8, rate=-2.5), 8, 4, -2.5),
    (dict(Nft=8, window="box", step=0.75, rate=7), 8, 6, 7.0),
]


@pytest.mark.parametrize("kwargs, Nft, Nstep, rate", SIZE_CASES,
                         ids=[repr(c[0]) for c in SIZE_CASES])
def test_sizes_and_rate(kind, kwargs, Nft, Nstep, rate):
    d = kind.cls(**kwargs)
    assert (d.Nft, d.Nout, d.Nstep, d.rate) == (Nft, Nft // 2 + 1, Nstep, rate)
    assert type(d.Nft) is int and type(d.Nstep) is int and type(d.rate) is float


def test_arguments_bind_by_position_in_documented_order():
    d = CDensor(64, None, 100.0, "box", 0.25, 1, np.float64)
    assert (d.Nft, d.Nstep, d.rate) == (64, 16, 100.0)
    d = CDensor32(None, 25, 100, "hann", 1, 1.0, "float32")
    assert (d.Nft, d.Nstep, d.rate) == (4, 4, 100.0)


@pytest.mark.parametrize("threads", [1, 1.0, True, np.int32(1), 2, 2.7, 1.7, np.int64(3), 4096])
def test_accepted_thread_counts(kind, threads, reference_psd, hann, rng,
                                assert_spectrum_close):
    d = kind.cls(Nft=16, rate=2.0, threads=threads)
    assert (d.Nft, d.Nstep, d.rate) == (16, 8, 2.0)
    x = rng.standard_normal(200).astype(kind.dtype)
    assert_spectrum_close(d.psd(x), reference_psd(x, 16, 8, 2.0, hann(16)))


@pytest.mark.parametrize("cls, dtype", [
    (CDensor, np.float64), (CDensor, np.dtype(np.float64)), (CDensor, "float64"),
    (CDensor, "f8"), (CDensor, "d"), (CDensor, float), (CDensor, None),
    (CDensor32, np.float32), (CDensor32, np.dtype("float32")), (CDensor32, "float32"),
    (CDensor32, "f4"), (CDensor32, "f"),
])
def test_accepted_dtypes(cls, dtype):
    assert cls(Nft=8, dtype=dtype).Nft == 8


# --- refusals ------------------------------------------------------------------------------

class NoIntAboveOne:
    """Compares above 1 but has no integer form."""

    def __eq__(self, other):
        return False

    def __gt__(self, other):
        return True

    __hash__ = object.__hash__


class IntBelowOne(NoIntAboveOne):
    """Compares above 1 yet converts to 0."""

    def __int__(self):
        return 0

    def __format__(self, format_spec):
        return "odd"


def _interp(operation):
    return interpreter_error(operation)


ERROR_CASES = [
    # id, class, kwargs, exception, message (None: type only)
    ("no-size", CDensor, {}, *_interp(lambda: 1 / None)),
    ("rbw-None", CDensor, dict(rate=1000.0), *_interp(lambda: 1000.0 / None)),
    ("rbw-zero", CDensor, dict(rbw=0, rate=1000), *_interp(lambda: 1000 / 0)),
    ("rbw-zero-float", CDensor32, dict(rbw=0.0, rate=1000), *_interp(lambda: 1000 / 0.0)),
    ("threads-0", CDensor, dict(Nft=8, threads=0), RuntimeError, "Invalid number of threads (0)"),
    ("threads--2", CDensor32, dict(Nft=8, threads=-2), RuntimeError,
     "Invalid number of threads (-2)"),
    ("threads-0.5", CDensor, dict(Nft=8, threads=0.5), RuntimeError,
     "Invalid number of threads (0.5)"),
    ("threads-nan", CDensor, dict(Nft=8, threads=NAN), RuntimeError,
     "Invalid number of threads (nan)"),
    ("threads-False", CDensor, dict(Nft=8, threads=False), RuntimeError,
     "Invalid number of threads (False)"),
    ("threads-4097", CDensor, dict(Nft=8, threads=4097), RuntimeError,
     "Invalid number of threads (4097)"),
    ("threads-10**4", CDensor32, dict(Nft=8, threads=10**4), RuntimeError,
     "Invalid number of threads (10000)"),
    ("threads-int32-max", CDensor, dict(Nft=8, threads=2**31 - 1), RuntimeError,
     "Invalid number of threads (2147483647)"),
    ("threads-int-to-0", CDensor, dict(Nft=8, threads=IntBelowOne()), RuntimeError,
     "Invalid number of threads (odd)"),
    ("threads-2**31", CDensor, dict(Nft=8, threads=2**31), OverflowError, None),
    ("threads-2.0**40", CDensor32, dict(Nft=8, threads=2.0**40), OverflowError, None),
    ("threads-10**30", CDensor, dict(Nft=8, threads=10**30), OverflowError, None),
    ("threads-str", CDensor, dict(Nft=8, threads="2"), *_interp(lambda: "2" > 1)),
    ("threads-no-int", CDensor, dict(Nft=8, threads=NoIntAboveOne()), TypeError,
     "an integer is required"),
    ("dtype-32-for-64", CDensor, dict(Nft=8, dtype=np.float32), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("dtype-name-32-for-64", CDensor, dict(Nft=8, dtype="float32"), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("dtype-complex", CDensor, dict(Nft=8, dtype=np.complex128), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("dtype-int", CDensor, dict(Nft=8, dtype=int), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("dtype-64-for-32", CDensor32, dict(Nft=8, dtype=np.float64), RuntimeError,
     "This Densor only supports 32 bit floats"),
    ("dtype-None-for-32", CDensor32, dict(Nft=8, dtype=None), RuntimeError,
     "This Densor only supports 32 bit floats"),
    ("dtype-unknown", CDensor, dict(Nft=8, dtype="nonsense"),
     *_interp(lambda: np.dtype("nonsense"))),
    ("rate-str", CDensor, dict(Nft=8, rate="1000"), TypeError, None),
    ("rate-None", CDensor32, dict(Nft=8, rate=None), TypeError, None),
    ("rate-huge-int", CDensor, dict(Nft=8, rate=10**400), *_interp(lambda: float(10**400))),
    ("Nft-text", CDensor, dict(Nft="abc"), *_interp(lambda: int("abc"))),
    ("Nft-list", CDensor, dict(Nft=[8]), *_interp(lambda: int([8]))),
    ("Nft-nan", CDensor, dict(Nft=NAN), *_interp(lambda: int(NAN))),
    ("Nft-inf", CDensor, dict(Nft=math.inf), *_interp(lambda: int(math.inf))),
    ("step-None", CDensor, dict(Nft=8, step=None), *_interp(lambda: 8 * None)),
    ("step-text", CDensor, dict(Nft=8, step="x"), *_interp(lambda: int(8 * "x"))),
    ("Nft-negative", CDensor, dict(Nft=-8), OverflowError,
     "can't convert negative value to uint64_t"),
    ("rbw-negative", CDensor32, dict(rbw=-10, rate=1000), OverflowError,
     "can't convert negative value to uint64_t"),
    ("step-negative", CDensor, dict(Nft=8, step=-0.5), OverflowError,
     "can't convert negative value to uint64_t"),
    ("Nft-2**64", CDensor, dict(Nft=2**64), OverflowError, None),
    ("Nft-0", CDensor, dict(Nft=0), RuntimeError, "Nft must be at least 1"),
    ("Nft-0.9", CDensor32, dict(Nft=0.9), RuntimeError, "Nft must be at least 1"),
    ("rbw-above-rate", CDensor, dict(rbw=2, rate=1), RuntimeError, "Nft must be at least 1"),
    ("Nft-2**31", CDensor, dict(Nft=2**31), OverflowError, "Nft must be at most 2147483647"),
    ("Nft-2**64-1", CDensor32, dict(Nft=2**64 - 1), OverflowError,
     "Nft must be at most 2147483647"),
    ("Nft-1-default-step", CDensor, dict(Nft=1), RuntimeError,
     "step gives a hop of 0 samples; Nstep must be at least 1"),
    ("step-0", CDensor32, dict(Nft=8, step=0), RuntimeError,
     "step gives a hop of 0 samples; Nstep must be at least 1"),
    ("step-below-one-sample", CDensor, dict(Nft=8, step=0.1), RuntimeError,
     "step gives a hop of 0 samples; Nstep must be at least 1"),
    ("step-small-negative", CDensor, dict(Nft=8, step=-0.1), RuntimeError,
     "step gives a hop of 0 samples; Nstep must be at least 1"),
    ("window-capital", CDensor, dict(Nft=8, window="Box"),
     *_interp(lambda: scipy.signal.get_window("Box", 8))),
    ("window-unknown", CDensor32, dict(Nft=8, window="nowindow"),
     *_interp(lambda: scipy.signal.get_window("nowindow", 8))),
    ("window-missing-parameter", CDensor, dict(Nft=8, window="kaiser"),
     *_interp(lambda: scipy.signal.get_window("kaiser", 8))),
]


@pytest.mark.parametrize("cls, kwargs, exc, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_constructor_refusals(cls, kwargs, exc, message):
    with pytest.raises(exc) as info:
        cls(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


ORDER_CASES = [
    # the first failing step wins; id names the two competing problems
    ("threads-before-dtype", dict(Nft=8, threads=0, dtype=np.float32), RuntimeError,
     "Invalid number of threads (0)"),
    ("threads-compare-before-dtype", dict(Nft=8, threads="x", dtype="nonsense"),
     *_interp(lambda: "x" > 1)),
    ("threads-before-sizes", dict(Nft=-8, threads=0), RuntimeError,
     "Invalid number of threads (0)"),
    ("dtype-before-rate", dict(Nft=8, dtype=np.float32, rate="x"), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("unknown-dtype-before-rate", dict(Nft=8, dtype="nonsense", rate="x"),
     *_interp(lambda: np.dtype("nonsense"))),
    ("dtype-before-sizes", dict(Nft=0, dtype=np.float32), RuntimeError,
     "This Densor only supports 64 bit floats"),
    ("rate-before-Nft", dict(Nft="abc", rate="x"), TypeError, None),
    ("rate-before-rbw", dict(rate="x", rbw=0), TypeError, None),
    ("Nft-before-step", dict(Nft="abc", step=None), *_interp(lambda: int("abc"))),
    ("Nft-zero-before-hop", dict(Nft=0, step=0), RuntimeError, "Nft must be at least 1"),
    ("Nft-limit-before-hop", dict(Nft=2**31, step=0), OverflowError,
     "Nft must be at most 2147483647"),
    ("negative-before-limit", dict(Nft=2**31, step=-1), OverflowError,
     "can't convert negative value to uint64_t"),
    ("sizes-before-window", dict(Nft=-8, window="Box"), OverflowError,
     "can't convert negative value to uint64_t"),
    ("Nft-zero-before-window", dict(Nft=0, window="Box"), RuntimeError,
     "Nft must be at least 1"),
    ("hop-before-window", dict(Nft=8, step=0, window="Box"), RuntimeError,
     "step gives a hop of 0 samples; Nstep must be at least 1"),
    ("limit-before-window", dict(Nft=2**31, window="Box", threads=2), OverflowError,
     "Nft must be at most 2147483647"),
]


@pytest.mark.parametrize("kwargs, exc, message", [c[1:] for c in ORDER_CASES],
                         ids=[c[0] for c in ORDER_CASES])
def test_order_of_checks(kwargs, exc, message):
    with pytest.raises(exc) as info:
        CDensor(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("args, kwargs, name", [
    ((1, 2, 3, 4, 5, 6, 7, 8), {}, None),
    ((), dict(Nft=8, nft=8), "nft"),
    ((8,), dict(Nft=8), "Nft"),
    ((8, None, 1), dict(rate=2), "rate"),
    ((), {1: 2}, None),
    ((), dict(Nft=8, threads=0, bogus=1), "bogus"),  # binding is checked before anything else
])
def test_binding_errors_are_type_errors(kind, args, kwargs, name):
    with pytest.raises(TypeError) as info:
        kind.cls(*args, **kwargs)
    if name is not None:
        assert repr(name) in str(info.value)


# --- window ----------------------------------------------------------------------------------

@pytest.mark.parametrize("window", [
    "box", "hann", "hamming", "blackman", "flattop", ("kaiser", 8.0), ("tukey", 0.25),
    ("gaussian", 2.0), 8.0,
])
@pytest.mark.parametrize("Nft", [16, 15])
def test_window_is_scaled_to_mean_one(kind, window, Nft):
    # Whatever the window, a constant c gives bin 0 = c**2 * Nft / rate when its weights
    # sum to Nft.
    c, rate = 1.5, 4.0
    d = kind.cls(Nft=Nft, rate=rate, window=window)
    p = d.psd(np.full(5 * Nft, c, dtype=kind.dtype))
    assert p[0] == pytest.approx(c**2 * Nft / rate, rel=1e-5 if kind.dtype == np.float32 else 1e-13)


@pytest.mark.parametrize("window", ["box", "hann", ("kaiser", 8.0), ("tukey", 0.25), 8.0])
def test_window_weights(kind, window, rng, reference_psd, assert_spectrum_close):
    Nft, rate = 64, 3.0
    x = rng.standard_normal(1000).astype(kind.dtype)
    if window == "box":
        weights = None
    else:
        w = scipy.signal.get_window(window, Nft)
        weights = w / np.mean(w)
    p = kind.cls(Nft=Nft, rate=rate, window=window, step=0.75).psd(x)
    assert_spectrum_close(p, reference_psd(x, Nft, 48, rate, weights))


def test_box_means_unweighted_and_differs_from_hann(rng, reference_psd):
    x = rng.standard_normal(512)
    box = CDensor(Nft=32, window="box").psd(x)
    np.testing.assert_allclose(box, reference_psd(x, 32, 16), rtol=1e-12)
    assert not np.allclose(box, CDensor(Nft=32).psd(x), rtol=1e-3)


class FakeSignal:
    """Stands in for scipy.signal and records what the constructor asks of it."""

    def __init__(self, weights):
        self.weights = weights
        self.calls = []

    def get_window(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.weights


def test_window_comes_from_get_window_and_is_divided_by_its_mean(
        kind, monkeypatch, rng, reference_psd, assert_spectrum_close):
    Nft = 16
    ramp = np.arange(1.0, Nft + 1) ** 2  # not symmetric, mean far from 1
    fake = FakeSignal(ramp.copy())
    monkeypatch.setattr(cdensor, "signal", fake)
    window = ("anything", 3)
    d = kind.cls(Nft=Nft, window=window, rate=2.0)
    [(args, kwargs)] = fake.calls
    assert kwargs == {} and len(args) == 2
    assert args[0] is window
    assert type(args[1]) is int and args[1] == Nft
    np.testing.assert_array_equal(fake.weights, ramp)  # the caller's array is left alone
    x = rng.standard_normal(200).astype(kind.dtype)
    assert_spectrum_close(d.psd(x), reference_psd(x, Nft, 8, 2.0, ramp / ramp.mean()))


class EqualToBox:
    def __ne__(self, other):
        return other != "box"


@pytest.mark.parametrize("window", ["box", np.str_("box"), EqualToBox()],
                         ids=["str", "numpy-str", "object-equal-to-box"])
def test_box_never_asks_for_a_window(monkeypatch, window):
    fake = FakeSignal(np.ones(8))
    monkeypatch.setattr(cdensor, "signal", fake)
    CDensor(Nft=8, window=window)
    assert fake.calls == []


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the mean of no weights
def test_empty_window_is_refused(kind, monkeypatch):
    monkeypatch.setattr(cdensor, "signal", FakeSignal(np.ones(0)))
    with pytest.raises(IndexError, match=exactly("Out of bounds on buffer access (axis 0)")):
        kind.cls(Nft=8)


# --- pickling and copying ----------------------------------------------------------------------

REDUCE_MESSAGE = "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("operation", [
    lambda d: pickle.dumps(d),
    lambda d: pickle.dumps(d, protocol=0),
    lambda d: pickle.dumps(d, protocol=pickle.HIGHEST_PROTOCOL),
    lambda d: copy.copy(d),
    lambda d: copy.deepcopy(d),
    lambda d: d.__reduce__(),
    lambda d: d.__reduce_ex__(2),
    lambda d: d.__setstate__({}),
    lambda d: d.__setstate__(None),
], ids=["pickle", "pickle-0", "pickle-highest", "copy", "deepcopy", "reduce", "reduce_ex",
        "setstate-dict", "setstate-None"])
def test_pickling_and_copying_are_refused(kind, operation):
    d = kind.cls(Nft=8)
    with pytest.raises(TypeError, match=exactly(REDUCE_MESSAGE)):
        operation(d)
    assert d.Nft == 8


# --- object model ------------------------------------------------------------------------------

def test_instances_have_no_dict_and_no_weakrefs(kind):
    d = kind.cls(Nft=8)
    assert not hasattr(d, "__dict__")
    with pytest.raises(AttributeError):
        d.label = "x"
    with pytest.raises(TypeError):
        weakref.ref(d)


def test_classes_are_distinct_and_derive_from_object():
    assert CDensor is not CDensor32
    assert CDensor.__bases__ == (object,) and CDensor32.__bases__ == (object,)
    assert not issubclass(CDensor32, CDensor) and not issubclass(CDensor, CDensor32)
    assert not isinstance(CDensor32(Nft=8), CDensor)


@pytest.mark.parametrize("cls, name", [(CDensor, "CDensor"), (CDensor32, "CDensor32")])
def test_type_names(cls, name):
    assert cls.__module__ == "pelmora.cdensor"
    assert cls.__name__ == cls.__qualname__ == name
    assert f"{cls.__module__}.{cls.__qualname__}" == f"pelmora.cdensor.{name}"
    assert getattr(cdensor, name) is cls


def test_module_binds_numpy_and_scipy_signal():
    assert cdensor.numpy is np
    assert cdensor.signal is scipy.signal


MEMBERS = ["psd", "cross", "__reduce__", "__setstate__",
           "Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"]


def test_no_docstrings(kind):
    assert cdensor.__doc__ is None
    assert kind.cls.__doc__ is None
    for name in MEMBERS:
        assert vars(kind.cls)[name].__doc__ is None, name


def test_subclass_uses_the_same_constructor(kind, rng):
    class Sub(kind.cls):
        pass

    s = Sub(Nft=16, rate=4.0, step=0.25)
    assert isinstance(s, kind.cls)
    assert (s.Nft, s.Nstep, s.rate) == (16, 4, 4.0)
    x = rng.standard_normal(100).astype(kind.dtype)
    np.testing.assert_array_equal(s.psd(x), kind.cls(Nft=16, rate=4.0, step=0.25).psd(x))
    with pytest.raises(RuntimeError, match=exactly("Nft must be at least 1")):
        Sub(Nft=0)
    with pytest.raises(TypeError, match="label"):
        Sub(Nft=16, label="x")  # the subclass call's own arguments reach the constructor
