"""References and memory: every success and error path of the constructor, psd, cross and
the properties, repeated many times, keeps no reference to its arguments, no memory, and
no buffer export; a returned array belongs to the caller alone."""

import array
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import pelmora.cdensor as cdensor

# Under AddressSanitizer freed addresses are held back from reuse, and NumPy leaves some
# freed buffers traced until their address is reused: traced memory grows there without a
# leak. Only the reference counts are checked there, on fewer calls.
MEASURE_TRACED = not os.environ.get("PELMORA_ASAN")
WARMUP, ROUNDS = (100, 300) if MEASURE_TRACED else (10, 30)
NFT = 16


def fresh(value):
    """An object equal to value but of its own: not one that the interpreter shares
    (small ints, interned strings), whose count other code moves."""
    return type(value)(str(value)) if not isinstance(value, str) else "".join(list(value))


def other(dtype):
    return np.float32 if dtype == np.float64 else np.float64


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


class IntLike:
    """Compares and converts like the int it holds."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __eq__(self, other):
        return self.value == other

    def __gt__(self, other):
        return self.value > other

    __hash__ = object.__hash__


class AboveOneWithoutInt:
    def __eq__(self, other):
        return False

    def __gt__(self, other):
        return True

    __hash__ = object.__hash__


class Overstating:
    """Says it has more samples than its array holds."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return 10**6

    def __array__(self, dtype=None, copy=None):
        return self.data


def signal(kind, n=4 * NFT, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(kind.dtype)


# Each builder takes the element kind and returns (call, objects whose references are
# counted), with the exception the call must raise (None: it succeeds).

def constructor_cases():
    def case(exc, name, *args, **kwargs):
        """kwargs: each a value, or a function of the kind that makes one."""
        def make(kind):
            values = {k: v(kind) if callable(v) else v for k, v in kwargs.items()}
            made = [v for k, v in values.items() if callable(kwargs[k])]
            return (lambda: kind.cls(*args, **values)), made
        return pytest.param(make, exc, id=name)

    own = lambda k: k.dtype  # noqa: E731
    wrong = lambda k: other(k.dtype)  # noqa: E731
    return [
        case(None, "all-arguments", Nft=lambda k: np.int64(NFT), rate=lambda k: fresh(1000.5),
             window=lambda k: ("kaiser", fresh(6.5)), step=lambda k: fresh(0.25),
             threads=lambda k: fresh(2.5), dtype=own),
        case(None, "rbw", rbw=lambda k: fresh(62.5), rate=lambda k: fresh(1000.0)),
        case(None, "box", Nft=NFT, window=lambda k: fresh("box")),
        case(None, "window-name-dtype-name", Nft=NFT, window=lambda k: fresh("hamming"),
             dtype=lambda k: fresh(np.dtype(k.dtype).name)),
        # (A dtype instance is a NumPy singleton that NumPy's own window arithmetic
        # references and, in some NumPy releases, leaks: not a probe for this module.)
        case(None, "threads-int-like", Nft=NFT, threads=lambda k: IntLike(3)),
        case(RuntimeError, "threads-zero", Nft=NFT, threads=lambda k: fresh(0.0)),
        case(TypeError, "threads-string", Nft=NFT, threads=lambda k: fresh("two")),
        case(TypeError, "threads-without-int", Nft=NFT, threads=lambda k: AboveOneWithoutInt()),
        case(OverflowError, "threads-overflow", Nft=NFT, threads=lambda k: 2**40 + 1),
        case(RuntimeError, "threads-beyond-limit", Nft=NFT, threads=lambda k: fresh(5000.0)),
        case(RuntimeError, "dtype-other-float", Nft=NFT, dtype=wrong),
        case(TypeError, "dtype-unknown", Nft=NFT, dtype=lambda k: fresh("no such type")),
        case(TypeError, "rate-string", Nft=NFT, rate=lambda k: fresh("fast")),
        case(TypeError, "no-Nft-no-rbw", rate=lambda k: fresh(8.5)),
        case(ZeroDivisionError, "rbw-zero", rbw=lambda k: fresh(0.0)),
        case(OverflowError, "Nft-negative", Nft=lambda k: -(2**40)),
        case(OverflowError, "Nft-too-large", Nft=lambda k: 2**40),
        case(ValueError, "Nft-text", Nft=lambda k: fresh("sixteen")),
        case(RuntimeError, "hop-zero", Nft=NFT, step=lambda k: fresh(0.01)),
        case(ValueError, "window-unknown", Nft=NFT, window=lambda k: fresh("no such window")),
        # SciPy releases differ in which of the two they raise.
        case((ValueError, TypeError), "window-missing-parameter", Nft=NFT,
             window=lambda k: ("kaiser",)),
        case(TypeError, "too-many-arguments", NFT, None, 1, "hann", 0.5, 1, None, 7),
        case(TypeError, "unknown-keyword", Nft=NFT, size=lambda k: fresh(3.5)),
    ]


def method_cases():
    def psd(make_x, threads=1):
        def make(kind):
            d, x = kind.cls(Nft=NFT, threads=threads), make_x(kind)
            return (lambda: d.psd(x)), [d, x]
        return make

    def cross(make_xy, threads=1, keywords=False):
        def make(kind):
            d, (x, y) = kind.cls(Nft=NFT, threads=threads), make_xy(kind)
            if keywords:
                return (lambda: d.cross(X=x, Y=y)), [d, x, y]
            return (lambda: d.cross(x, y)), [d, x, y]
        return make

    def pair(make_x, make_y=None):
        return lambda k: (make_x(k), (make_y or make_x)(k))

    good = signal
    return [
        pytest.param(psd(good), None, id="psd"),
        pytest.param(psd(good, threads=3), None, id="psd-threads"),
        # NumPy makes a float64 array of a list of floats: refused by the 32-bit class.
        pytest.param(psd(lambda k: [float(v) for v in signal(k)]),
                     {np.float64: None, np.float32: ValueError}, id="psd-list"),
        pytest.param(psd(lambda k: signal(k, 8 * NFT)[::2]), None, id="psd-strided"),
        pytest.param(psd(lambda k: Overstating(signal(k))), None, id="psd-overstated-length"),
        pytest.param(psd(lambda k: signal(k, NFT - 1)), RuntimeError, id="psd-short"),
        pytest.param(psd(lambda k: signal(k).astype(other(k.dtype))), ValueError,
                     id="psd-other-float"),
        pytest.param(psd(lambda k: signal(k).reshape(-1, 2)), ValueError, id="psd-2d"),
        pytest.param(psd(lambda k: read_only(signal(k))), ValueError, id="psd-read-only"),
        pytest.param(psd(lambda k: signal(k).astype(np.dtype(k.dtype).newbyteorder(">"))),
                     ValueError, id="psd-big-endian"),
        pytest.param(psd(lambda k: signal(k).astype(np.float16)), ValueError, id="psd-half"),
        pytest.param(psd(lambda k: fresh(2.5)), TypeError, id="psd-no-length"),
        pytest.param(cross(pair(good, lambda k: signal(k, seed=1))), None, id="cross"),
        pytest.param(cross(pair(good, lambda k: signal(k, seed=1)), keywords=True), None,
                     id="cross-keywords"),
        pytest.param(cross(pair(good, lambda k: signal(k, seed=1)), threads=3), None,
                     id="cross-threads"),
        pytest.param(cross(pair(lambda k: signal(k, 8 * NFT)[::2],
                                lambda k: signal(k, 8 * NFT)[1::2])), None,
                     id="cross-strided"),
        pytest.param(cross(pair(good, lambda k: signal(k, 4 * NFT + 1))), RuntimeError,
                     id="cross-lengths-differ"),
        pytest.param(cross(pair(good, lambda k: signal(k).astype(other(k.dtype)))),
                     RuntimeError, id="cross-dtypes-differ"),
        pytest.param(cross(pair(lambda k: signal(k, NFT - 1))), RuntimeError,
                     id="cross-short"),
        pytest.param(cross(pair(lambda k: signal(k).astype(other(k.dtype))), threads=2),
                     ValueError, id="cross-other-float"),
        pytest.param(cross(pair(lambda k: signal(k).reshape(-1, 2))), ValueError,
                     id="cross-2d"),
        pytest.param(cross(pair(good, lambda k: read_only(signal(k)))), ValueError,
                     id="cross-Y-read-only"),
        pytest.param(cross(pair(lambda k: [0.5] * (4 * NFT))), AttributeError,
                     id="cross-lists"),
        pytest.param(cross(pair(lambda k: fresh(2.5), good)), TypeError,
                     id="cross-no-length"),
        pytest.param(lambda kind: ((lambda: kind.cls(Nft=NFT).cross(signal(kind))), []),
                     TypeError, id="cross-one-argument"),
    ]


def property_cases():
    def read(name, **kwargs):
        def make(kind):
            d = kind.cls(Nft=NFT, **kwargs)
            d.psd(signal(kind))
            return (lambda: getattr(d, name)), [d]
        return make

    names = ["Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"]
    return [pytest.param(read(n, rate=fresh(250.5)), None, id=n) for n in names] + [
        pytest.param(read("f", rate=0), ZeroDivisionError, id="f-rate-zero"),
    ]


ALL_CASES = constructor_cases() + method_cases() + property_cases()


def repeat(call, expected, count):
    """Makes the call count times; each must raise expected, or succeed when it is None."""
    for _ in range(count):
        if expected is None:
            call()
            continue
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"expected {expected.__name__}")


@pytest.mark.parametrize("build, expected", ALL_CASES)
def test_repeated_calls_keep_nothing(kind, build, expected):
    call, watched = build(kind)
    if isinstance(expected, dict):
        expected = expected[kind.dtype]
    gc.collect()  # empties the free lists: before the warm-up, so that it refills them
    tracemalloc.start()
    try:
        repeat(call, expected, WARMUP)  # the libraries' first-use caches fill here too
        counts = [sys.getrefcount(o) for o in watched]
        growths = []
        # Any object kept per call (the smallest takes 32 bytes) shows in every round; what
        # else grows now and then (the interpreter's and NumPy's free lists filling up, on a
        # busy machine more than on a quiet one) shows in one round, not in three.
        for _ in range(3):
            before = tracemalloc.get_traced_memory()[0]
            repeat(call, expected, ROUNDS)
            growths.append(tracemalloc.get_traced_memory()[0] - before)
            if growths[-1] < 8 * ROUNDS:
                break
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    if MEASURE_TRACED:
        assert min(growths) < 8 * ROUNDS, growths


@pytest.mark.parametrize("threads", [1, 3])
def test_returned_arrays_belong_to_the_caller(kind, threads):
    # Counted outside the assert statements, whose rewriting keeps references of its own.
    d = kind.cls(Nft=NFT, threads=threads)
    x, y = signal(kind), signal(kind, seed=1)
    p = d.psd(x)
    psd_refs = sys.getrefcount(p)  # the name p, and getrefcount's argument
    result = d.cross(x, y)
    tuple_refs = sys.getrefcount(result)
    element_refs = [sys.getrefcount(result[i]) for i in range(3)]  # the tuple, the argument
    pxx, pyy, pxy = result
    del result
    unpacked_refs = [sys.getrefcount(pxx), sys.getrefcount(pyy), sys.getrefcount(pxy)]
    f = d.f
    f_refs = sys.getrefcount(f)
    assert (psd_refs, tuple_refs, f_refs) == (2, 2, 2)
    assert element_refs == unpacked_refs == [2, 2, 2]
    for a in (p, pxx, pyy, pxy, f):
        assert a.base is None


# ---------------------------------------------------------------------------------------
# Buffer exports given back on every path
# ---------------------------------------------------------------------------------------


class TypedArray(array.array):
    """An array.array with a NumPy dtype, as cross asks of its signals."""

    @property
    def dtype(self):
        return np.dtype(self.typecode)


def typed(typecode, n):
    return TypedArray(typecode, [0.25 * i for i in range(n)])


def assert_resizable(a):
    n = len(a)
    a.append(1.0)  # BufferError while any export of a is still held
    a.extend([2.0] * 64)
    assert len(a) == n + 65


def _float(kind):
    return "d" if kind.dtype == np.float64 else "f"


def _other(kind):
    return "f" if kind.dtype == np.float64 else "d"


# Each case: (kind) -> (the arrays the test holds, the call), the exception or None.
CROSS_BUFFER_CASES = [
    pytest.param(lambda k: ((typed(_float(k), 64), typed(_float(k), 64)),), None,
                 id="accepted"),
    pytest.param(lambda k: ((typed(_other(k), 64), typed(_other(k), 64)),), ValueError,
                 id="other-float"),
    pytest.param(lambda k: ((typed(_float(k), 8), typed(_float(k), 8)),), RuntimeError,
                 id="short"),
    pytest.param(lambda k: ((typed(_float(k), 64), np.zeros((64, 2), k.dtype)),), ValueError,
                 id="Y-2d"),
    pytest.param(lambda k: ((typed(_float(k), 64), read_only(np.zeros(64, k.dtype))),),
                 ValueError, id="Y-read-only"),
    pytest.param(lambda k: ((read_only(np.zeros(64, k.dtype)), typed(_float(k), 64)),),
                 ValueError, id="X-read-only"),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("make, expected", CROSS_BUFFER_CASES)
def test_cross_gives_back_every_buffer(kind, make, expected, threads):
    ((x, y),) = make(kind)
    d = kind.cls(Nft=NFT, threads=threads)
    if expected is None:
        d.cross(x, y)
    else:
        with pytest.raises(expected):
            d.cross(x, y)
    for a in (x, y):
        if isinstance(a, array.array):
            assert_resizable(a)


@pytest.mark.parametrize("shape", [(32, 2), (8, 2, 2)])
def test_refused_two_dimensional_view_is_given_back(kind, shape):
    # A 2-D memoryview over an array.array: the refusal must drop every export of it, or
    # the view could not be released and the array not resized.
    a = array.array(_float(kind), [0.5] * int(np.prod(shape)))
    view = memoryview(a).cast("B").cast(_float(kind), shape)
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        kind.cls(Nft=8).psd(view)
    view.release()  # BufferError while an export of the view is held
    assert_resizable(a)


class HeldWeights(array.array):
    """Window weights the test keeps: the constructor takes its view of this object."""

    def astype(self, dtype):
        return self


class FakeSignal:
    """Stands in for scipy.signal: get_window gives an object whose division by its mean
    is the held array itself."""

    def __init__(self, held):
        self.held = held

    def get_window(self, window, n):
        held = self.held

        class Weights:
            def mean(self, axis=None, dtype=None, out=None, **kwargs):
                return 1.0

            def __truediv__(self, other):
                return held

        return Weights()


@pytest.mark.parametrize("case", ["accepted", "other-float", "short"])
def test_constructor_gives_back_the_window_buffer(kind, monkeypatch, case):
    typecode = _other(kind) if case == "other-float" else _float(kind)
    held = HeldWeights(typecode, [1.0] * (NFT - 1 if case == "short" else NFT))
    monkeypatch.setattr(cdensor, "signal", FakeSignal(held))
    if case == "accepted":
        d = kind.cls(Nft=NFT, window="anything")
        held[0] = 1000.0  # the engine copied the weights: this changes nothing
        x = signal(kind)
        expected = kind.cls(Nft=NFT, window="box").psd(x)
        monkeypatch.undo()
        np.testing.assert_array_equal(d.psd(x), expected)
    else:
        with pytest.raises(ValueError if case == "other-float" else IndexError):
            kind.cls(Nft=NFT, window="anything")
    assert_resizable(held)
