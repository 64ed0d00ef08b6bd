"""cross(X, Y): argument checks, the result tuple and the cross-spectral numerics."""

import numpy as np
import pytest
import scipy.signal

from pelmora.cdensor import CDensor, CDensor32
from reference import welch_cross

LENGTH_MSG = "can only do cross correlation on same length arrays"
DTYPE_MSG = "dtypes must be the same"
SHORT_MSG = "array not long enough for 1 fft"

# (class, real dtype, complex dtype, relative tolerance against a float64 reference)
KINDS = [
    pytest.param((CDensor, np.float64, np.complex128, 1e-12), id="CDensor"),
    pytest.param((CDensor32, np.float32, np.complex64, 2e-5), id="CDensor32"),
]


@pytest.fixture(params=KINDS)
def variant(request):
    return request.param


def signals(n, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    # y: part of x delayed, plus noise of its own, so that pxy is neither 0 nor pxx.
    y = 0.7 * np.roll(x, 3) + 0.5 * rng.standard_normal(n)
    return x.astype(dtype), y.astype(dtype)


def welch_reference(x, y, Nft, Nstep, rate, window):
    """The three densities from their definition, window scaled to mean 1, and Navg."""
    w = None if window == "box" else scipy.signal.get_window(window, Nft)
    pxx, pyy, pxy = welch_cross(x, y, Nft, Nstep, rate, None if w is None else w / w.mean())
    return pxx, pyy, pxy, (len(x) - Nft) // Nstep + 1


def assert_close(actual, expected, rtol):
    """Agreement to rounding, measured against the largest magnitude of the spectrum
    (bins far below the peak carry the peak's absolute rounding error)."""
    atol = rtol * np.max(np.abs(expected))
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)


# ---------------------------------------------------------------------------------------
# Checks, in the order the method makes them
# ---------------------------------------------------------------------------------------


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _swapped_byte_order(a):
    return a.astype(a.dtype.newbyteorder())


def _other_float(dtype):
    return np.float32 if dtype == np.float64 else np.float64


# Each case: a function (dtype of the class, Nft) -> (X, Y), the exception, a regex.
CHECK_CASES = [
    pytest.param(
        lambda dt, n: (np.zeros(n + 10, dt), np.zeros(n + 9, _other_float(dt))),
        RuntimeError, LENGTH_MSG, id="lengths-and-dtypes-differ"),
    pytest.param(
        lambda dt, n: (np.zeros(n + 10, dt), np.zeros(n + 9, dt)),
        RuntimeError, LENGTH_MSG, id="lengths-differ"),
    pytest.param(
        lambda dt, n: (np.zeros(n // 2, dt), np.zeros(n // 2, _other_float(dt))),
        RuntimeError, DTYPE_MSG, id="dtypes-differ-both-short"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, _other_float(dt)), np.zeros(2 * n, dt)),
        RuntimeError, DTYPE_MSG, id="dtypes-differ"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, dt), _swapped_byte_order(np.zeros(2 * n, dt))),
        RuntimeError, DTYPE_MSG, id="byte-order-differs"),
    pytest.param(
        lambda dt, n: (np.zeros(n - 1, dt), np.zeros(n - 1, dt)),
        RuntimeError, SHORT_MSG, id="one-short-of-Nft"),
    pytest.param(
        lambda dt, n: ([0.0] * (2 * n), [0.0] * (2 * n)),
        AttributeError, "dtype", id="two-lists"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, dt), [0.0] * (2 * n)),
        AttributeError, "dtype", id="array-and-list"),
    pytest.param(
        lambda dt, n: ([0.0] * (2 * n), [0.0] * (2 * n + 1)),
        RuntimeError, LENGTH_MSG, id="lists-of-different-length"),
    pytest.param(
        lambda dt, n: (1.5, np.zeros(2 * n, dt)),
        TypeError, "len", id="X-without-length"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, dt), 1.5),
        TypeError, "len", id="Y-without-length"),
    pytest.param(
        lambda dt, n: (_read_only(np.zeros(2 * n, dt)), np.zeros(2 * n, dt)),
        ValueError, "read-only", id="X-read-only"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, dt), _read_only(np.zeros(2 * n, dt))),
        ValueError, "read-only", id="Y-read-only"),
    # X is converted before Y: the first refusal names X's fault.
    pytest.param(
        lambda dt, n: (np.zeros((2 * n, 2), dt), _read_only(np.zeros(2 * n, dt))),
        ValueError, r"wrong number of dimensions \(expected 1, got 2\)", id="X-2d-Y-read-only"),
    pytest.param(
        lambda dt, n: (_read_only(np.zeros(2 * n, dt)), np.zeros((2 * n, 2), dt)),
        ValueError, "read-only", id="X-read-only-Y-2d"),
    pytest.param(
        lambda dt, n: (np.zeros(2 * n, dt), np.zeros((2 * n, 2), dt)),
        ValueError, r"wrong number of dimensions \(expected 1, got 2\)", id="Y-2d"),
]


@pytest.mark.parametrize("make, exc, match", CHECK_CASES)
def test_cross_refuses(variant, make, exc, match):
    cls, dtype, _, _ = variant
    Nft = 64
    d = cls(Nft=Nft, rate=10.0)
    d.psd(np.zeros(5 * Nft, dtype))  # Navg 9; a refused call must leave it alone
    X, Y = make(dtype, Nft)
    with pytest.raises(exc, match=match) as info:
        d.cross(X, Y)
    if exc is RuntimeError:
        assert info.value.args == (match,)
    assert d.Navg == 9


@pytest.mark.parametrize(
    "cls, given, message",
    [
        (CDensor, np.float32, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (CDensor32, np.float64, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ],
    ids=["CDensor-float32", "CDensor32-float64"],
)
def test_cross_refuses_the_other_float_type(cls, given, message):
    d = cls(Nft=64)
    a = np.zeros(256, given)
    with pytest.raises(ValueError) as info:
        d.cross(a, a.copy())
    assert str(info.value) == message
    # X is refused before Y is looked at: a read-only Y does not change the message,
    # while a read-only X is refused by NumPy before its element type is examined.
    with pytest.raises(ValueError) as info:
        d.cross(a, _read_only(a))
    assert str(info.value) == message
    with pytest.raises(ValueError, match="read-only"):
        d.cross(_read_only(a), a)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((0,), {}),
        ((0, 0, 0), {}),
        ((0,), {"Z": 0}),
        ((0, 0), {"X": 0}),
        ((0,), {"X": 0}),
        ((), {"X": 0}),
        ((), {"Y": 0}),
    ],
    ids=["none", "one", "three", "unknown-keyword", "X-twice-with-two", "X-twice",
         "only-X", "only-Y"],
)
def test_cross_argument_binding_errors(args, kwargs):
    d = CDensor(Nft=64)
    a = np.zeros(256)
    args = tuple(a for _ in args)
    kwargs = {k: a for k in kwargs}
    with pytest.raises(TypeError):
        d.cross(*args, **kwargs)
    assert d.Navg == 0


def test_keyword_forms_equal_positional(variant):
    cls, dtype, _, _ = variant
    d = cls(Nft=128, rate=3.0)
    x, y = signals(1000, dtype)
    expected = d.cross(x, y)
    for result in (d.cross(X=x, Y=y), d.cross(x, Y=y), d.cross(Y=y, X=x)):
        for a, e in zip(result, expected):
            np.testing.assert_array_equal(a, e)


def test_result_tuple(variant):
    cls, dtype, cdtype, _ = variant
    Nft = 100
    d = cls(Nft=Nft, rate=2.0)
    x, y = signals(777, dtype)
    first = d.cross(x, y)
    second = d.cross(x, y)
    for result in (first, second):
        assert type(result) is tuple and len(result) == 3
        for a, want in zip(result, (dtype, dtype, cdtype)):
            assert type(a) is np.ndarray
            assert a.dtype == want
            assert a.shape == (Nft // 2 + 1,)
            assert a.flags.c_contiguous and a.flags.writeable
    # Fresh arrays on every call, none sharing memory with another or with the inputs.
    arrays = list(first) + list(second)
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:] + [x, y]:
            assert not np.shares_memory(a, b)
    assert d.Navg == (777 - Nft) // (Nft // 2) + 1


@pytest.mark.parametrize("n, Navg", [(64, 1), (95, 1), (96, 2), (1000, 30)])
def test_navg_after_cross(variant, n, Navg):
    cls, dtype, _, _ = variant
    d = cls(Nft=64)
    x, y = signals(n, dtype)
    d.cross(x, y)
    assert d.Navg == Navg


def test_strided_signals_are_accepted(variant):
    cls, dtype, _, _ = variant
    d = cls(Nft=64)
    x, y = signals(2000, dtype)
    got = d.cross(x[::2], y[::-2])
    want = d.cross(np.ascontiguousarray(x[::2]), np.ascontiguousarray(y[::-2]))
    for a, e in zip(got, want):
        np.testing.assert_array_equal(a, e)


# ---------------------------------------------------------------------------------------
# Numerics
# ---------------------------------------------------------------------------------------


def test_pxx_is_psd_bit_for_bit(variant):
    cls, dtype, _, rtol = variant
    d = cls(Nft=256, rate=50.0, window="hann", step=0.3)
    x, y = signals(5000, dtype)
    psd_x = d.psd(x)
    navg = d.Navg
    pxx, pyy, _ = d.cross(x, y)
    np.testing.assert_array_equal(pxx, psd_x)
    assert d.Navg == navg
    assert_close(pyy, d.psd(y), rtol)


def test_cross_with_itself(variant):
    cls, dtype, _, rtol = variant
    d = cls(Nft=128, rate=7.0, window="hamming")
    x, _ = signals(3000, dtype)
    pxx, pyy, pxy = d.cross(x, x)
    np.testing.assert_array_equal(pxx, d.psd(x))
    assert_close(pyy, pxx, rtol)
    assert_close(pxy.real, pxx, rtol)
    np.testing.assert_allclose(pxy.imag, 0.0, atol=rtol * pxx.max())


def test_swapping_signals(variant):
    cls, dtype, _, rtol = variant
    d = cls(Nft=128, rate=7.0)
    x, y = signals(3000, dtype)
    pxx, pyy, pxy = d.cross(x, y)
    qxx, qyy, qxy = d.cross(y, x)
    assert_close(qxx, pyy, rtol)
    assert_close(qyy, pxx, rtol)
    assert_close(qxy, np.conj(pxy), rtol)
    assert np.max(np.abs(pxy.imag)) > 0.05 * np.max(np.abs(pxy))  # a real phase to flip


@pytest.mark.parametrize("N, k0, rate, n", [(64, 5, 10.0, 64), (64, 5, 10.0, 500),
                                            (100, 13, 1.0, 437)])
def test_quarter_period_lag_sign(variant, N, k0, rate, n):
    cls, dtype, _, rtol = variant
    t = np.arange(n)
    x = np.cos(2 * np.pi * k0 * t / N).astype(dtype)
    y = np.sin(2 * np.pi * k0 * t / N).astype(dtype)
    d = cls(Nft=N, rate=rate, window="box")
    pxx, pyy, pxy = d.cross(x, y)
    peak = N / (2 * rate)
    expected_auto = np.zeros(N // 2 + 1)
    expected_auto[k0] = peak
    assert_close(pxx, expected_auto, rtol)
    assert_close(pyy, expected_auto, rtol)
    expected_cross = np.zeros(N // 2 + 1, complex)
    expected_cross[k0] = 1j * peak
    assert_close(pxy, expected_cross, rtol)
    assert pxy[k0].imag > 0.99 * peak
    # y leads x once the signals are exchanged: the sign flips.
    _, _, qxy = d.cross(y, x)
    assert_close(qxy, -expected_cross, rtol)
    assert qxy[k0].imag < -0.99 * peak


@pytest.mark.parametrize(
    "Nft, step, rate, window, n",
    [
        (256, 0.5, 100.0, "hann", 5000),    # even Nft: the Nyquist bin keeps the factor 2
        (75, 0.25, 3.0, "hamming", 1234),   # odd Nft: no Nyquist bin
        (64, 1, 1.0, "box", 64 * 7 + 5),    # no window, no overlap, tail left over
        (32, 2, 0.5, ("kaiser", 6.0), 900), # hop longer than a segment
        (16, 0.5, 8.0, "blackman", 16),     # a single segment
    ],
)
def test_cross_matches_formula(variant, Nft, step, rate, window, n):
    cls, dtype, _, rtol = variant
    d = cls(Nft=Nft, rate=rate, window=window, step=step)
    x, y = signals(n, dtype, seed=n)
    pxx, pyy, pxy = d.cross(x, y)
    rxx, ryy, rxy, Navg = welch_reference(x, y, Nft, d.Nstep, rate, window)
    assert d.Navg == Navg
    assert_close(pxx, rxx, rtol)
    assert_close(pyy, ryy, rtol)
    assert_close(pxy, rxy, rtol)


@pytest.mark.parametrize("Nft, window", [(256, "hann"), (128, "hamming"), (99, "blackman")])
def test_cross_against_scipy_csd(variant, Nft, window):
    """scipy.signal.csd averages conj(X) * Y and scales by 1 / (rate * sum(w**2)), doubling
    every bin but 0 and (for even Nft) the Nyquist bin. Here pxy averages X * conj(Y) with a
    window of mean 1, so pxy = conj(csd) * mean(w**2) / mean(w)**2, and twice that at
    the Nyquist bin."""
    cls, dtype, _, rtol = variant
    rate = 20.0
    d = cls(Nft=Nft, rate=rate, window=window)
    x, y = signals(4000, dtype, seed=Nft)
    _, _, pxy = d.cross(x, y)
    _, csd = scipy.signal.csd(
        x.astype(np.float64), y.astype(np.float64), fs=rate, window=window, nperseg=Nft,
        noverlap=Nft - d.Nstep, detrend=False, scaling="density")
    w = scipy.signal.get_window(window, Nft)
    expected = np.conj(csd) * np.mean(w**2) / np.mean(w) ** 2
    if Nft % 2 == 0:
        expected[-1] *= 2
    assert_close(pxy, expected, rtol)


# ---------------------------------------------------------------------------------------
# Signals whose len() claims more samples than their data holds
# ---------------------------------------------------------------------------------------


class LongLen(np.ndarray):
    """A float array whose len() overstates its element count."""

    claimed = 0

    def __len__(self):
        return self.claimed


def overstated(data, claimed):
    """A LongLen view of data whose buffer is followed, in the same allocation, by NaNs:
    a read past the data turns the results into NaN."""
    backing = np.full(claimed + 64, np.nan, dtype=data.dtype)
    backing[: len(data)] = data
    view = backing[: len(data)].view(LongLen)
    view.claimed = claimed
    return view


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("which", ["X", "Y", "both"])
def test_cross_never_reads_past_overstated_length(variant, threads, which):
    cls, dtype, _, _ = variant
    Nft, real, claimed = 64, 1000, 1600
    d = cls(Nft=Nft, threads=threads)
    x, y = signals(real, dtype)
    full_x = np.concatenate([x, np.zeros(claimed - real, dtype)])
    X = overstated(x, claimed) if which in ("X", "both") else full_x
    Y = overstated(y, claimed) if which in ("Y", "both") else np.concatenate(
        [y, np.zeros(claimed - real, dtype)])
    assert len(X) == len(Y) == claimed
    got = d.cross(X, Y)
    assert d.Navg == (real - Nft) // (Nft // 2) + 1
    for a, e in zip(got, d.cross(x, y)):
        np.testing.assert_array_equal(a, e)


@pytest.mark.parametrize("threads", [1, 3])
def test_psd_never_reads_past_overstated_length(variant, threads):
    cls, dtype, _, _ = variant
    Nft = 64
    d = cls(Nft=Nft, threads=threads)
    x, _ = signals(1000, dtype)
    got = d.psd(overstated(x, 1600))
    assert d.Navg == (1000 - Nft) // (Nft // 2) + 1
    np.testing.assert_array_equal(got, d.psd(x))


@pytest.mark.parametrize("threads", [1, 3])
def test_overstated_length_with_data_shorter_than_a_segment(variant, threads):
    # len() passes the length check but the data holds less than one segment: refused
    # like any signal that is too short, and nothing is read.
    cls, dtype, _, _ = variant
    Nft = 64
    d = cls(Nft=Nft, threads=threads)
    x, y = signals(Nft - 1, dtype)
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        d.psd(overstated(x, 4 * Nft))
    with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
        d.cross(np.zeros(4 * Nft, dtype), overstated(y, 4 * Nft))
    assert d.Navg == 0
