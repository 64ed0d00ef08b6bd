"""psd(X): argument checks and messages, the result arrays, and the numbers themselves.
The table of refused element types is run through cross(X, Y) as well."""

import array
import threading

import numpy as np
import pytest
import scipy.signal

from pelmora.cdensor import CDensor, CDensor32

SHORT = "array not long enough for 1 fft"
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
NOT_UNDERSTOOD = "Does not understand character buffer dtype format string ('{}')"

# Letters NumPy exports that lie outside the buffer format grammar: half floats, text.
OUTSIDE_GRAMMAR = {"e", "w"}

# How a buffer's element is named when it is refused, by its format letter.
DESCRIPTIONS = {
    "?": "'bool'", "c": "'char'", "b": "'signed char'", "B": "'unsigned char'",
    "h": "'short'", "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'",
    "l": "'long'", "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'",
    "f": "'float'", "Zf": "'complex float'", "d": "'double'", "Zd": "'complex double'",
    "g": "'long double'", "Zg": "'complex long double'", "O": "Python object",
}


def view_name(kind):
    return "double" if kind.dtype == np.float64 else "float"


def mismatch(kind, got):
    return f"Buffer dtype mismatch, expected '{view_name(kind)}' but got {got}"


def exported_letter(dtype):
    """The format letter NumPy exports for ``dtype`` on this platform."""
    return memoryview(np.zeros(1, dtype=dtype)).format


def refusal(kind, dtype):
    """The message that kind's class gives for a signal of ``dtype``. The letter decides,
    whatever repeat count NumPy puts before it (text arrays come as "3w")."""
    letter = exported_letter(dtype).lstrip("0123456789")
    if letter in OUTSIDE_GRAMMAR:
        return NOT_UNDERSTOOD.format(letter)
    return mismatch(kind, DESCRIPTIONS[letter])


class DtypeClaim:
    """A signal whose dtype attribute names another type than its array holds: it passes
    cross's comparison of the two dtypes and is refused only when its view is made."""

    def __init__(self, data, dtype):
        self.data, self.dtype = data, np.dtype(dtype)

    def __len__(self):
        return len(self.data)

    def __array__(self, dtype=None, copy=None):
        return self.data


def check_raises(exc, message, call):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    return info.value


# --- length first ----------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda dt: np.zeros(7, dtype=dt),
    lambda dt: [],
    lambda dt: [0.0] * 7,
    lambda dt: np.zeros(7, dtype=np.int64),
    lambda dt: ["a"] * 7,
    lambda dt: np.zeros((7, 8), dtype=dt),
    lambda dt: np.zeros(7, dtype=np.float16),
    lambda dt: np.zeros(7, dtype=">f8"),
    lambda dt: np.zeros(16, dtype=dt)[::3],  # 6 samples, strided
    lambda dt: np.frombuffer(bytes(np.dtype(dt).itemsize * 7), dtype=dt),  # read-only
], ids=["short", "empty", "short-list", "short-int", "short-strings", "short-2d", "short-half",
        "short-big-endian", "short-strided", "short-read-only"])
def test_length_is_checked_before_contents(kind, make):
    d = kind.cls(Nft=8)
    check_raises(RuntimeError, SHORT, lambda: d.psd(make(kind.dtype)))
    assert d.Navg == 0
    assert check_raises(RuntimeError, SHORT, lambda: d.psd(make(kind.dtype))).args == (SHORT,)


def test_empty_signal_for_one_sample_segments(kind):
    check_raises(RuntimeError, SHORT, lambda: kind.cls(Nft=1, step=1).psd([]))


@pytest.mark.parametrize("X", [5, None, 2.5, iter([1.0] * 16), np.float64(3.0)],
                         ids=["int", "None", "float", "iterator", "0-d"])
def test_argument_without_length(kind, X):
    with pytest.raises(TypeError):
        kind.cls(Nft=8).psd(X)


def test_psd_takes_exactly_one_positional_argument(kind):
    d, x = kind.cls(Nft=8), np.zeros(8, dtype=kind.dtype)
    for call in (lambda: d.psd(), lambda: d.psd(x, x), lambda: d.psd(X=x)):
        with pytest.raises(TypeError):
            call()


def test_length_equal_to_nft_gives_one_segment(kind, rng, reference_psd, hann,
                                               assert_spectrum_close):
    d = kind.cls(Nft=100, rate=5.0)
    x = rng.standard_normal(100).astype(kind.dtype)
    p = d.psd(x)
    assert d.Navg == 1
    assert_spectrum_close(p, reference_psd(x, 100, 50, 5.0, hann(100)))


# --- what is accepted and what is refused ------------------------------------------------------

def test_lists_and_tuples_are_accepted_by_the_64_bit_class(rng):
    x = rng.standard_normal(300)
    d = CDensor(Nft=64)
    expected = d.psd(x)
    np.testing.assert_array_equal(d.psd(list(x)), expected)
    np.testing.assert_array_equal(d.psd(tuple(x)), expected)


def test_lists_are_refused_by_the_32_bit_class():
    d = CDensor32(Nft=8)
    check_raises(ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'",
                 lambda: d.psd([0.5] * 16))
    assert d.Navg == 0


OTHER_TYPES = [np.float16, np.float32, np.float64, np.complex64, np.complex128, np.int64,
               np.int32, np.int16, np.int8, np.uint8, np.uint16, np.uint32, np.uint64, np.bool_,
               np.longlong, np.longdouble, np.clongdouble, object, "U1", "U3", "U10"]


@pytest.mark.parametrize("dtype", OTHER_TYPES,
                         ids=lambda t: t if isinstance(t, str) else np.dtype(t).name)
def test_element_type_mismatch(kind, dtype):
    if np.dtype(dtype) == kind.dtype:
        pytest.skip("the class's own element type")
    letter = exported_letter(dtype)
    if letter == "g" and np.dtype(np.longdouble).itemsize == np.dtype(kind.dtype).itemsize:
        pytest.skip("long double has the class's width here")
    d = kind.cls(Nft=8)
    message = refusal(kind, dtype)
    bad, good = np.zeros(16, dtype=dtype), np.zeros(16, dtype=kind.dtype)
    check_raises(ValueError, message, lambda: d.psd(bad))
    check_raises(ValueError, message, lambda: d.cross(bad, bad.copy()))
    check_raises(ValueError, message, lambda: d.cross(good, DtypeClaim(bad, kind.dtype)))
    assert d.Navg == 0


def test_named_mismatches():
    # The cases users meet most, spelt out.
    x = np.zeros(16)
    check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'",
                 lambda: CDensor(Nft=8).psd(x.astype(np.float32)))
    check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'complex double'",
                 lambda: CDensor(Nft=8).psd(x.astype(np.complex128)))
    check_raises(ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'",
                 lambda: CDensor32(Nft=8).psd(x))
    check_raises(ValueError,
                 f"Buffer dtype mismatch, expected 'double' but got "
                 f"{DESCRIPTIONS[exported_letter(np.int64)]}",
                 lambda: CDensor(Nft=8).psd(x.astype(np.int64)))
    if exported_letter(np.int64) == "l":  # LP64 platforms
        check_raises(ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'",
                     lambda: CDensor(Nft=8).psd(np.arange(16)))


def test_text_arrays_are_not_understood(kind):
    check_raises(ValueError, NOT_UNDERSTOOD.format("w"),
                 lambda: kind.cls(Nft=8).psd(["a"] * 16))


@pytest.mark.parametrize("shape, got", [((16, 2), 2), ((8, 1), 2), ((8, 2, 2), 3)])
def test_more_than_one_dimension(kind, shape, got):
    message = f"Buffer has wrong number of dimensions (expected 1, got {got})"
    d = kind.cls(Nft=8)
    check_raises(ValueError, message, lambda: d.psd(np.zeros(shape, dtype=kind.dtype)))
    # reported for its dimensions even when the element type is wrong too
    check_raises(ValueError, message, lambda: d.psd(np.zeros(shape, dtype=np.float16)))
    check_raises(ValueError, message, lambda: d.psd(np.zeros(shape, dtype=np.complex128)))


@pytest.mark.parametrize("dtype", [">f8", ">f4", ">i4", ">c16"])
def test_big_endian_is_refused(kind, dtype):
    check_raises(ValueError, BIG_ENDIAN, lambda: kind.cls(Nft=8).psd(np.zeros(16, dtype=dtype)))


@pytest.mark.parametrize("dtype", ["own", np.int32, np.float16])
def test_read_only_signals_are_refused_by_numpy(kind, dtype):
    x = np.ones(16, dtype=kind.dtype if dtype == "own" else dtype)
    x.flags.writeable = False
    d = kind.cls(Nft=8)
    with pytest.raises(ValueError, match="read-only"):
        d.psd(x)
    assert d.Navg == 0


@pytest.mark.parametrize("select", [
    lambda a: a[::2], lambda a: a[::-1], lambda a: a[5:-3:3], lambda a: a.reshape(-1, 2)[:, 1],
], ids=["every-second", "reversed", "sliced-step-3", "column"])
def test_strided_signals_are_copied_and_accepted(kind, rng, select):
    big = rng.standard_normal(1200).astype(kind.dtype)
    kept = big.copy()
    x = select(big)
    d = kind.cls(Nft=32)
    np.testing.assert_array_equal(d.psd(x), d.psd(np.ascontiguousarray(x)))
    np.testing.assert_array_equal(big, kept)


def test_signal_is_not_modified(kind, rng):
    x = rng.standard_normal(500).astype(kind.dtype)
    kept = x.copy()
    kind.cls(Nft=64, window=("kaiser", 6.0)).psd(x)
    np.testing.assert_array_equal(x, kept)


# --- the result arrays ----------------------------------------------------------------------

@pytest.mark.parametrize("Nft", [1, 2, 17, 64])
def test_results_are_new_arrays_of_the_class_dtype(kind, rng, Nft):
    d = kind.cls(Nft=Nft, step=1)
    x = rng.standard_normal(200).astype(kind.dtype)
    y = rng.standard_normal(200).astype(kind.dtype)
    first = d.psd(x)
    kept = first.copy()
    second = d.psd(x)
    other = d.psd(y)
    for p in (first, second, other):
        assert type(p) is np.ndarray and p.dtype == kind.dtype and p.shape == (d.Nout,)
        assert p.flags.c_contiguous and p.flags.writeable and p.flags.owndata
        assert not np.shares_memory(p, x)
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)  # nothing carried over from the first call
    np.testing.assert_array_equal(first, kept)  # later calls leave it alone
    second[:] = -1.0
    np.testing.assert_array_equal(d.psd(x), kept)


@pytest.mark.parametrize("typecode", ["d", "f"])
@pytest.mark.parametrize("length", [4, 16])
def test_buffers_are_released_after_every_call(kind, typecode, length):
    a = array.array(typecode, [0.25] * length)
    d = kind.cls(Nft=8)
    accepted = length >= 8 and np.dtype(typecode) == kind.dtype
    if accepted:
        d.psd(a)
    else:
        with pytest.raises((RuntimeError, ValueError)):
            d.psd(a)
    a.append(1.0)  # raises BufferError while any export is still held
    a.extend([2.0] * 100)
    assert len(a) == length + 101


class Overstating:
    """Reports far more samples than its array holds."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return 10**6

    def __array__(self, dtype=None, copy=None):
        return self.data


class OverstatingArray(np.ndarray):
    def __len__(self):
        return 10**6


class Understating(Overstating):
    def __len__(self):
        return len(self.data) // 2


@pytest.mark.parametrize("wrap", [Overstating, lambda a: a.view(OverstatingArray)],
                         ids=["object", "ndarray-subclass"])
def test_overstated_length_reads_only_the_data(kind, rng, wrap):
    # The tail of a larger buffer is poisoned: reading past the data would show in the result.
    storage = np.full(4000, np.nan, dtype=kind.dtype)
    data = storage[:1000]
    data[:] = rng.standard_normal(1000)
    d = kind.cls(Nft=64)
    expected = d.psd(data.copy())
    p = d.psd(wrap(data))
    assert d.Navg == (1000 - 64) // 32 + 1
    np.testing.assert_array_equal(p, expected)


def test_understated_length_below_nft_is_too_short(kind):
    d = kind.cls(Nft=64)
    check_raises(RuntimeError, SHORT, lambda: d.psd(Understating(np.zeros(100, kind.dtype))))


# --- numbers ------------------------------------------------------------------------------

PSD_CASES = [
    # Nft, step, rate, N
    (256, 0.5, 1000.0, 5000),
    (255, 0.5, 1.0, 3000),
    (100, 0.25, 48000.0, 1234),
    (64, 1, 2.0, 640),
    (33, 2, 10.0, 700),  # hop longer than a segment
    (7, 3 / 7, 1.0, 50),
    (2, 0.5, 3.0, 101),
    (1000, 0.37, 3.5, 1000),
    (1024, 0.5, 0.25, 9000),
]


@pytest.mark.parametrize("Nft, step, rate, N", PSD_CASES)
def test_hann_psd_against_reference(kind, rng, reference_psd, hann, assert_spectrum_close,
                                    Nft, step, rate, N):
    x = (rng.standard_normal(N) * 3 + 0.5).astype(kind.dtype)
    d = kind.cls(Nft=Nft, step=step, rate=rate)
    Nstep = int(Nft * step)
    p = d.psd(x)
    assert d.Navg == (N - Nft) // Nstep + 1
    assert_spectrum_close(p, reference_psd(x, Nft, Nstep, rate, hann(Nft)))


def test_samples_after_the_last_segment_are_unused(kind, rng):
    d = kind.cls(Nft=64, step=0.75)  # hop 48
    x = rng.standard_normal(64 + 10 * 48 + 47).astype(kind.dtype)
    x[64 + 10 * 48:] = np.nan
    p = d.psd(x)
    assert d.Navg == 11 and np.isfinite(p).all()
    np.testing.assert_array_equal(p, d.psd(x[:64 + 10 * 48].copy()))


@pytest.mark.parametrize("Nft, step", [(256, 0.5), (255, 0.5), (128, 0.25), (99, 1)])
def test_identity_with_scipy_welch(rng, Nft, step):
    # welch scales by 1 / (fs * sum(w**2)) with the raw window and doubles every bin but
    # bin 0 and, for an even Nft, the last one. Here the window has mean 1 and the scale
    # is 2 / (Navg * Nft * rate) with only bin 0 halved, so
    #     psd = welch * mean(w**2) / mean(w)**2, times a further 2 in the last bin of an even Nft.
    rate = 250.0
    Nstep = int(Nft * step)
    x = rng.standard_normal(6000)
    freqs, welch = scipy.signal.welch(x, fs=rate, window="hann", nperseg=Nft,
                                      noverlap=Nft - Nstep, detrend=False)
    w = scipy.signal.get_window("hann", Nft)
    expected = welch * np.mean(w**2) / np.mean(w) ** 2
    if Nft % 2 == 0:
        expected[-1] *= 2
    d = CDensor(Nft=Nft, step=step, rate=rate)
    np.testing.assert_allclose(d.psd(x), expected, rtol=1e-11)
    np.testing.assert_allclose(d.f, freqs, rtol=1e-15)


@pytest.mark.parametrize("window, neighbour", [("box", 0.0), ("hann", 0.25)])
@pytest.mark.parametrize("phase", [0.0, 1.1])
def test_sine_at_a_bin_centre(kind, window, neighbour, phase):
    # A sine of amplitude A on bin k0 transforms to A*Nft/2 at k0 in every segment, so
    # bin k0 holds A**2 * Nft / (2 * rate); a mean-1 Hann window keeps that and puts a
    # quarter of it in each neighbour.
    Nft, k0, rate, A = 64, 10, 8.0, 3.0
    n = np.arange(20 * Nft)
    x = (A * np.sin(2 * np.pi * k0 * n / Nft + phase)).astype(kind.dtype)
    d = kind.cls(Nft=Nft, rate=rate, window=window)
    p = d.psd(x)
    peak = A**2 * Nft / (2 * rate)
    expected = np.zeros(d.Nout)
    expected[k0] = peak
    expected[k0 - 1] = expected[k0 + 1] = neighbour * peak
    tol = 1e-4 if kind.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(p, expected, rtol=0, atol=tol * peak)
    assert d.f[np.argmax(p)] == pytest.approx(k0 * rate / Nft, rel=1e-15)


@pytest.mark.parametrize("window", ["box", "hann"])
def test_last_bin_of_even_nft_is_not_halved(kind, window):
    # A(-1)**n puts sum(window) = Nft * A into the last bin of every segment.
    Nft, rate, A = 16, 2.0, 1.5
    x = (A * (-1.0) ** np.arange(10 * Nft)).astype(kind.dtype)
    p = kind.cls(Nft=Nft, rate=rate, window=window).psd(x)
    assert p[-1] == pytest.approx(2 * A**2 * Nft / rate, rel=1e-5)
    np.testing.assert_allclose(p[0], 0.0, atol=1e-5 * p[-1])


def test_one_sample_segments_give_the_mean_square(kind, rng):
    x = rng.standard_normal(77).astype(kind.dtype)
    d = kind.cls(Nft=1, step=1, rate=4.0)
    p = d.psd(x)
    assert p.shape == (1,) and d.Navg == 77
    assert p[0] == pytest.approx(np.mean(x.astype(np.float64) ** 2) / 4.0, rel=1e-5)


# --- several Python threads on one estimator --------------------------------------------

def test_concurrent_calls_on_one_estimator_equal_sequential_calls(kind, rng):
    d = kind.cls(Nft=2048, rate=100.0)
    signals = [rng.standard_normal(n).astype(kind.dtype)
               for n in (2**17, 2**17 + 999, 100_000, 150_001)]
    expected = [d.psd(x) for x in signals]
    rounds, workers = 4, 4
    barrier = threading.Barrier(workers)
    mismatches, errors = [], []

    def work(i):
        try:
            barrier.wait()
            for r in range(rounds):
                for j in range(len(signals)):
                    k = (i + j + r) % len(signals)  # threads hit different signals at once
                    if not np.array_equal(d.psd(signals[k]), expected[k]):
                        mismatches.append((i, r, k))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == [] and mismatches == []
    assert d.Navg in {(len(x) - 2048) // 1024 + 1 for x in signals}
