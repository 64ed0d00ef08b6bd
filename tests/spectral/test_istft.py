"""istft: SciPy's signal from every kind of transform stft makes (each boundary extension
and padding, odd and even segments, longer transforms, two-sided, single precision, other
axes, density scaling), its NOLA warning and its errors; the round trip returns the
signal."""

import inspect
import tracemalloc
import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.cases import make_signal, ramp_window
from spectral.oracle import DOUBLE_TOL, assert_signature_like_scipy
from spectral.short_time_oracle import assert_short_time_matches

BOUNDARIES = ["zeros", "even", "odd", "constant", None]

# (id, shape, dtype, stft's arguments); istft is given the same window, lengths and
# scaling.
CASES = [
    ("defaults", (3000,), np.float64, {}),
    ("odd-nperseg-implied-nfft", (2, 1500), np.float64, dict(nperseg=101)),
    ("odd-nperseg-overlap-nfft", (2, 1500), np.float64,
     dict(nperseg=101, noverlap=30, nfft=160)),
    ("even-nperseg-longer-nfft", (1500,), np.float64, dict(nperseg=64, nfft=100)),
    ("hop-longer-than-segment", (1500,), np.float64, dict(nperseg=64, noverlap=-20)),
    ("most-overlap", (800,), np.float64, dict(nperseg=64, noverlap=63)),
    ("fewer-segments-than-pieces", (30,), np.float64, dict(nperseg=24, noverlap=23)),
    ("psd-window-array-fs", (2, 1000), np.float64,
     dict(window=ramp_window(90), nperseg=90, scaling="psd", fs=8000.0)),
    ("float32", (2, 1000), np.float32, dict(nperseg=128, window="hamming")),
    ("complex128-twosided", (2, 900), np.complex128, dict(nperseg=64, return_onesided=False)),
    ("complex64-twosided-odd", (900,), np.complex64,
     dict(nperseg=51, noverlap=40, return_onesided=False)),
    ("real-twosided", (900,), np.float64, dict(nperseg=60, return_onesided=False)),
    ("nperseg-one", (50,), np.float64, dict(nperseg=1, noverlap=0)),
]


def _inverse_arguments(kwargs):
    """istft's arguments for a transform made with stft's `kwargs` of x."""
    taken = {k: v for k, v in kwargs.items() if k in ("window", "noverlap", "nfft",
                                                        "scaling", "fs")}
    taken["nperseg"] = kwargs.get("nperseg", 256)
    return dict(taken, input_onesided=kwargs.get("return_onesided", True))


def test_signature_is_scipys_plus_workers():
    assert_signature_like_scipy("istft")


@pytest.mark.parametrize("padded", [True, False])
@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("name, shape, dtype, kwargs", CASES, ids=[c[0] for c in CASES])
def test_matches_scipy(name, shape, dtype, kwargs, boundary, padded):
    x = make_signal(shape, dtype)
    _, _, zxx = scipy.signal.stft(x, boundary=boundary, padded=padded, **kwargs)
    assert_short_time_matches("istft", zxx, boundary=boundary is not None,
                              **_inverse_arguments(kwargs))


# (id, how the stft of a (2, 600, 3) signal along axis 1, shaped (2, freq, 3, time), is
# rearranged, freq_axis, time_axis)
AXES = [
    ("time-last-freq-second", lambda z: z, 1, -1),
    ("time-first", lambda z: np.moveaxis(z, -1, 0), 2, 0),
    ("freq-last-time-second", lambda z: np.moveaxis(z, (1, 3), (3, 1)), -1, 1),
    ("freq-first-fortran", lambda z: np.asfortranarray(np.moveaxis(z, 1, 0)), 0, 3),
]


@pytest.mark.parametrize("name, arrange, freq_axis, time_axis", AXES,
                         ids=[a[0] for a in AXES])
def test_any_axes_match_scipy(name, arrange, freq_axis, time_axis):
    x = make_signal((2, 600, 3), axis=1)
    _, _, zxx = scipy.signal.stft(x, nperseg=80, axis=1)
    assert_short_time_matches("istft", arrange(zxx), nperseg=80, freq_axis=freq_axis,
                              time_axis=time_axis)


@pytest.mark.parametrize("workers", [1, 2, -1])
def test_any_worker_count_gives_scipys_signal(workers):
    _, _, zxx = scipy.signal.stft(make_signal((3, 20000)), nperseg=100)
    assert_short_time_matches("istft", zxx, nperseg=100, workers=workers)


@pytest.mark.parametrize("kwargs", [
    dict(nperseg=128), dict(nperseg=128, nfft=200), dict(nperseg=100, nfft=300),
    dict(nperseg=128, input_onesided=False), dict(nperseg=64, nfft=100, input_onesided=False),
], ids=["onesided", "cut-to-nfft", "padded-to-nfft", "twosided", "twosided-cut"])
def test_spectra_no_signal_has_give_scipys_signal(kwargs):
    # Modified spectra are what istft is for: random values, imaginary parts at 0 Hz
    # and Nyquist included, and more or fewer bins than nfft takes.
    rng = np.random.default_rng(7)
    zxx = rng.standard_normal((2, 129, 40)) + 1j * rng.standard_normal((2, 129, 40))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # only SciPy's length note for a cut spectrum
        assert_short_time_matches("istft", zxx, **kwargs)


@pytest.mark.parametrize("shape, noverlap", [((30000,), 96), ((2, 5000), 64)])
def test_rows_shared_among_workers_give_the_same_bits(shape, noverlap):
    # Enough segments that one channel's rows are split among the workers, whose items
    # each transform the segments reaching in from before their first row again.
    _, _, zxx = scipy.signal.stft(make_signal(shape), nperseg=128, noverlap=noverlap)
    _, alone = pelmora.istft(zxx, nperseg=128, noverlap=noverlap, workers=1)
    _, shared = pelmora.istft(zxx, nperseg=128, noverlap=noverlap, workers=3)
    np.testing.assert_array_equal(shared, alone)


@pytest.mark.parametrize("shape, kwargs", [
    pytest.param((0, 65, 10), {}, id="no-channels"),
    pytest.param((65, 0), {}, id="no-segments"),
    pytest.param((65, 0), dict(boundary=False), id="no-segments-no-boundary"),
])
def test_empty_transforms_give_scipys_arrays(shape, kwargs):
    assert_short_time_matches("istft", np.zeros(shape, np.complex128), **kwargs)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.bool_])
def test_real_transforms_are_taken_as_complex_as_scipy_takes_them(dtype):
    zxx = np.abs(scipy.signal.stft(make_signal((2, 1000)), nperseg=128)[2]) * 3
    assert_short_time_matches("istft", zxx.astype(dtype), nperseg=128)


# Long windows at short hops, where each output sample sums the squared windows of many
# segments: (id, window, nperseg, noverlap, segments, boundary, dtype) of a random
# transform. Fewer segments than a window spans hops bound the sums on both sides.
GAPPED = np.concatenate([np.zeros(400), scipy.signal.get_window("hann", 200)])
LONG_WINDOWS = [
    ("4096-at-hop-1", "hann", 4096, 4095, 5, True, np.complex128),
    ("4096-at-hop-1-no-boundary", "hann", 4096, 4095, 5, False, np.complex128),
    ("fewer-segments-than-hops-span", "hamming", 1000, 997, 40, False, np.complex128),
    ("more-segments-than-hops-span", "hann", 700, 693, 300, True, np.complex128),
    ("window-zero-for-80-hops", GAPPED, 600, 595, 20, False, np.complex128),
    ("single-at-hop-2", "hann", 512, 510, 9, True, np.complex64),
]


@pytest.mark.parametrize("name, window, nperseg, noverlap, segments, boundary, dtype",
                         LONG_WINDOWS, ids=[c[0] for c in LONG_WINDOWS])
def test_long_windows_at_short_hops_match_scipy(name, window, nperseg, noverlap, segments,
                                                boundary, dtype):
    rng = np.random.default_rng(11)
    shape = (nperseg // 2 + 1, segments)
    zxx = (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    assert_short_time_matches("istft", zxx, window=window, nperseg=nperseg,
                              noverlap=noverlap, boundary=boundary)


def test_window_sums_take_memory_in_proportion_to_the_signal():
    # At hop 1 a window of 16384 samples spans 16384 rows of one sample: the summed
    # squared windows of the rows near the ends must not be formed as rows × hops.
    nperseg, segments = 16384, 4
    rng = np.random.default_rng(12)
    shape = (nperseg // 2 + 1, segments)
    zxx = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    signal_bytes = (nperseg + segments - 1) * 8
    tracemalloc.start()
    try:
        _, x = pelmora.istft(zxx, window="hamming", nperseg=nperseg, noverlap=nperseg - 1,
                             boundary=False)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 32 * signal_bytes, (
        f"{peak / 2**20:.1f} MiB allocated for a signal of {signal_bytes / 2**20:.2f} MiB")
    _, expected = scipy.signal.istft(zxx, window="hamming", nperseg=nperseg,
                                     noverlap=nperseg - 1, boundary=False)
    np.testing.assert_allclose(x, expected, rtol=0, atol=DOUBLE_TOL * np.abs(expected).max())


@pytest.mark.parametrize("boundary", [True, False])
def test_nola_warning_is_scipys(boundary):
    # Every other sample is weighted zero: those samples cannot come back.
    window = np.tile([0.0, 1.0], 32)
    zxx = np.ones((33, 20), np.complex128)
    messages = []
    for istft in (scipy.signal.istft, pelmora.istft):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            istft(zxx, window=window, boundary=boundary)
        messages.append([(w.category, str(w.message), w.filename) for w in caught])
    assert messages[0] and [m[:2] for m in messages[1]] == [m[:2] for m in messages[0]]
    assert messages[1][0][2] == __file__, "the warning points into pelmora"


# Windows that add up to a constant at these overlaps (checked below with check_COLA).
COLA = [("hann", 256, 128), ("hann", 99, 66), ("hann", 64, 48), ("hamming", 100, 50),
        ("boxcar", 51, 0), (("tukey", 0.5), 100, 75)]
# The round trip needs every sample weighted: a window that is zero at its ends loses
# the signal's first sample without a boundary extension.
NONZERO_ENDS = ("hamming", "boxcar")
ROUND_TRIPS = [pytest.param(*c, boundary, id=f"{c[0]}-{c[1]}-{c[2]}-{boundary}")
               for c in COLA for boundary in BOUNDARIES
               if boundary is not None or c[0] in NONZERO_ENDS]


@pytest.mark.parametrize("padded", [True, False])
@pytest.mark.parametrize("window, nperseg, noverlap, boundary", ROUND_TRIPS)
@pytest.mark.parametrize("dtype, longer", [
    pytest.param(np.float64, 0, id="real"),
    pytest.param(np.float64, 37, id="real-longer-nfft"),
    pytest.param(np.complex128, 0, id="complex-twosided"),
])
def test_round_trip_returns_the_signal(window, nperseg, noverlap, boundary, padded, dtype,
                                       longer):
    assert pelmora.check_COLA(window, nperseg, noverlap)
    x = make_signal((2, 3001), dtype)
    nfft = nperseg + longer if longer else None
    onesided = np.dtype(dtype).kind == "f"
    _, _, zxx = pelmora.stft(x, window=window, nperseg=nperseg, noverlap=noverlap,
                             nfft=nfft, boundary=boundary, padded=padded,
                             return_onesided=onesided)
    _, back = pelmora.istft(zxx, window=window, nperseg=nperseg, noverlap=noverlap,
                            nfft=nfft, boundary=boundary is not None,
                            input_onesided=onesided)
    kept = min(back.shape[-1], x.shape[-1])
    assert kept >= x.shape[-1] - nperseg
    assert back.dtype == dtype
    peak = np.max(np.abs(x))
    assert np.max(np.abs(back[..., :kept] - x[..., :kept])) <= DOUBLE_TOL * peak
    if boundary in ("zeros", None):
        # Past the signal come only the padding's zeros (a mirrored or constant
        # extension comes back as itself).
        assert np.max(np.abs(back[..., kept:]), initial=0.0) <= DOUBLE_TOL * peak


ZXX = scipy.signal.stft(make_signal((2, 1000)), nperseg=128)[2]


@pytest.mark.parametrize("zxx, kwargs", [
    pytest.param(ZXX[0, 0], {}, id="one-axis"),
    pytest.param(ZXX, dict(freq_axis=1, time_axis=-2), id="axes-equal"),
    pytest.param(ZXX, dict(time_axis=3), id="time-axis-out-of-range"),
    pytest.param(ZXX, dict(freq_axis=-4), id="freq-axis-out-of-range"),
    pytest.param(ZXX, dict(nperseg=0), id="nperseg-zero"),
    pytest.param(ZXX, dict(noverlap=128), id="noverlap-equals-nperseg"),
    pytest.param(ZXX, dict(nperseg=64, nfft=32), id="nfft-below-nperseg"),
    pytest.param(ZXX, dict(window=np.ones(100)), id="window-array-wrong-length"),
    pytest.param(ZXX, dict(window=np.ones((8, 16))), id="window-array-2d"),
    pytest.param(ZXX, dict(window="no-such-window"), id="unknown-window"),
    pytest.param(ZXX, dict(scaling="density"), id="welch-scaling-name"),
    pytest.param(np.array([["a"] * 10] * 65), {}, id="strings"),
])
def test_misuse_raises_as_scipy_does(zxx, kwargs):
    assert_short_time_matches("istft", zxx, **kwargs)


@pytest.mark.parametrize("name", ["check_COLA", "check_NOLA"])
@pytest.mark.parametrize("args", [
    pytest.param(("hann", 64, 32), id="hann-half"),
    pytest.param(("hann", 64, 0), id="hann-no-overlap"),
    pytest.param((np.tile([0.0, 1.0], 32), 64, 32, 1e-3), id="gaps-tol"),
    pytest.param((("tukey", 0.5), 100, 75), id="tuple"),
    pytest.param(("hann", 64, 64), id="noverlap-equals-nperseg"),
    pytest.param((np.ones(10), 64, 32), id="window-wrong-length"),
])
def test_window_checks_are_scipys(name, args):
    ours, scipys = getattr(pelmora, name), getattr(scipy.signal, name)
    assert inspect.signature(ours) == inspect.signature(scipys)
    try:
        expected = scipys(*args)
    except ValueError:
        with pytest.raises(ValueError):
            ours(*args)
    else:
        assert ours(*args) == expected
