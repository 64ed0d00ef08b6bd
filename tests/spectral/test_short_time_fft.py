"""ShortTimeFFT: SciPy's class, its transforms from the native engine, compared with the
installed scipy.signal.ShortTimeFFT for every framing, transform mode, scaling and
padding, and for the errors SciPy raises."""

import numpy as np
import pytest
import scipy.signal

from pelmora.spectral.short_time_fft import ShortTimeFFT
from spectral.cases import make_signal, median_detrend, ramp_window
from spectral.oracle import _outcome, assert_raised_like, assert_spectra_equal, tolerance

HANN = ("hann", 64)

# (id, window, hop, class arguments, stft arguments, signal shape, dtype, axis)
CASES = [
    ("defaults", HANN, 16, {}, {}, (1000,), np.float64, -1),
    ("odd-window-array-hop-over-half", ("array", 51), 40, dict(mfft=80), {}, (700,),
     np.float64, -1),
    ("twosided-edge-offset", HANN, 24, dict(fft_mode="twosided"),
     dict(padding="edge", k_offset=7), (600,), np.float64, -1),
    ("centered-even-mfft-magnitude-even", HANN, 16,
     dict(fft_mode="centered", mfft=96, scale_to="magnitude"), dict(padding="even"),
     (500,), np.float64, -1),
    ("centered-odd-mfft-odd-padding", ("array", 51), 20, dict(fft_mode="centered", mfft=77),
     dict(padding="odd", k_offset=-30), (500,), np.float64, -1),
    ("onesided2X-psd-slices-given", HANN, 16, dict(fft_mode="onesided2X", scale_to="psd"),
     dict(p0=3, p1=20), (800,), np.float64, -1),
    ("onesided2X-magnitude-odd-mfft", HANN, 32,
     dict(fft_mode="onesided2X", scale_to="magnitude", mfft=101), {}, (800,), np.float64,
     -1),
    ("no-phase-shift", ("array", 51), 10, dict(phase_shift=None, mfft=64), {}, (400,),
     np.float64, -1),
    ("phase-shift-mfft-longer", HANN, 16, dict(phase_shift=-9, mfft=100),
     dict(padding="odd"), (400,), np.float64, -1),
    ("2d-axis0-even", HANN, 20, {}, dict(padding="even"), (600, 3), np.float64, 0),
    ("3d-middle-axis-twosided", ("array", 51), 17, dict(fft_mode="twosided"),
     {}, (2, 400, 2), np.float64, 1),
    ("reflections-wider-than-signal", HANN, 8, {}, dict(padding="even", k_offset=-20),
     (40,), np.float64, -1),
    ("float32-psd", HANN, 16, dict(scale_to="psd"), {}, (700, 2), np.float32, 0),
    ("complex-twosided-edge", HANN, 16, dict(fft_mode="twosided"), dict(padding="edge"),
     (2, 500), np.complex128, -1),
    ("complex-centered-offset", ("array", 51), 12, dict(fft_mode="centered"),
     dict(k_offset=5), (500,), np.complex64, -1),
]


def _window(spec):
    kind, length = spec
    return ramp_window(length) if kind == "array" else scipy.signal.get_window(kind, length)


def _pair(window, hop, options):
    """The same configuration as SciPy's class and as pelmora's."""
    win = _window(window)
    return (scipy.signal.ShortTimeFFT(win, hop, 2.0, **options),
            ShortTimeFFT(win, hop, 2.0, **options))


def assert_like_scipy(method, scipy_sft, sft, *args, dtype=np.float64, **kwargs):
    """pelmora's method returns SciPy's array (type, dtype, shape, values within the
    tolerance of the peak), or raises an instance of SciPy's exception."""
    expected, expected_error, _ = _outcome(getattr(scipy_sft, method), args, kwargs)
    actual, actual_error, _ = _outcome(getattr(sft, method), args, kwargs)
    if expected_error is not None:
        assert_raised_like(actual_error, expected_error)
        return
    assert actual_error is None, actual_error
    assert_spectra_equal(actual, expected, tolerance(dtype))


@pytest.mark.parametrize("detr", [None, "linear"])
@pytest.mark.parametrize("name, window, hop, options, kwargs, shape, dtype, axis", CASES,
                         ids=[c[0] for c in CASES])
def test_transform_matches_scipy(name, window, hop, options, kwargs, shape, dtype, axis,
                                 detr):
    scipy_sft, sft = _pair(window, hop, options)
    x = make_signal(shape, dtype, axis)
    if detr is None:
        assert_like_scipy("stft", scipy_sft, sft, x, dtype=dtype, axis=axis, **kwargs)
    else:
        assert_like_scipy("stft_detrend", scipy_sft, sft, x, detr, dtype=dtype, axis=axis,
                          **kwargs)


@pytest.mark.parametrize("span", [(0, None), (7, -1)], ids=["whole", "inner"])
@pytest.mark.parametrize("name, window, hop, options, kwargs, shape, dtype, axis", CASES,
                         ids=[c[0] for c in CASES])
def test_inverse_matches_scipy(name, window, hop, options, kwargs, shape, dtype, axis, span):
    scipy_sft, sft = _pair(window, hop, options)
    x = make_signal(shape, dtype, axis)
    s = scipy_sft.stft(x, axis=axis)
    # A modified transform, as istft is given in practice: no longer any signal's.
    s = s + 0.1 * make_signal(s.shape, s.dtype)
    n = x.shape[axis]
    k0, k1 = span[0], None if span[1] is None else n + span[1]
    f_axis = axis if axis >= 0 else axis - 1  # where stft put the frequencies
    # SciPy's samples from k0 on, cut from those from 0 on: from k0 > 0 its own loop
    # fails (a broadcast error) where a slice ends before k0.
    expected = scipy_sft.istft(s, 0, k1, f_axis=f_axis, t_axis=-1)
    expected = np.moveaxis(np.moveaxis(expected, axis, -1)[..., k0:], -1, axis)
    actual = sft.istft(s, k0, k1, f_axis=f_axis, t_axis=-1, workers=2)
    assert_spectra_equal(actual, expected, tolerance(dtype))


@pytest.mark.parametrize("k0, k1, axes", [
    pytest.param(0, 0, {}, id="empty-range"),
    pytest.param(-10_000, None, {}, id="before-first-slice"),
    pytest.param(0, 10_000, {}, id="past-last-slice"),
    pytest.param(0, 20, {}, id="shorter-than-half-window"),
    pytest.param(0, None, dict(f_axis=1, t_axis=1), id="same-axes"),
    pytest.param(0, None, dict(f_axis=0), id="wrong-frequency-count"),
])
def test_inverse_misuse_raises_as_scipy_does(k0, k1, axes):
    scipy_sft, sft = _pair(HANN, 16, {})
    s = scipy_sft.stft(make_signal((2, 500)))
    assert_like_scipy("istft", scipy_sft, sft, s, k0, k1, **axes)


@pytest.mark.parametrize("detr", ["constant", median_detrend])
@pytest.mark.parametrize("padding", ["zeros", "edge", "even", "odd"])
def test_detrended_slices_match_scipy(padding, detr):
    scipy_sft, sft = _pair(HANN, 24, dict(fft_mode="onesided2X", scale_to="psd"))
    assert_like_scipy("stft_detrend", scipy_sft, sft, make_signal((2, 500)), detr,
                      padding=padding, k_offset=-11)


@pytest.mark.parametrize("cross", [False, True])
def test_spectrogram_matches_scipy(cross):
    scipy_sft, sft = _pair(HANN, 16, dict(scale_to="psd"))
    x = make_signal((600, 2), axis=0)
    y = make_signal((600, 2), axis=0, seed=1) if cross else None
    assert_like_scipy("spectrogram", scipy_sft, sft, x, y, "constant", axis=0,
                      padding="odd", p0=2, p1=30)


@pytest.mark.parametrize("options, x, kwargs", [
    pytest.param({}, make_signal((500,), np.complex128), {}, id="complex-onesided"),
    pytest.param({}, make_signal((500,)), dict(p0=-50), id="slices-before-range"),
    pytest.param({}, make_signal((500,)), dict(p1=10_000), id="slices-past-range"),
    pytest.param({}, make_signal((20,)), {}, id="shorter-than-half-window"),
    pytest.param({}, make_signal((500,)), dict(padding="wrap"), id="unknown-padding"),
    pytest.param({}, make_signal((500,)), dict(axis=2), id="axis-out-of-range"),
    pytest.param({}, make_signal((500,)), dict(k_offset=10_000, padding="even"),
                 id="reflect-past-the-signal"),
])
def test_misuse_raises_as_scipy_does(options, x, kwargs):
    assert_like_scipy("stft", *_pair(HANN, 16, options), x, **kwargs)


def test_complex_window_is_scipys():
    win = scipy.signal.get_window("hann", 32) * np.exp(0.3j * np.arange(32))
    kwargs = dict(fft_mode="twosided")
    x = make_signal((300,))
    ours, theirs = ShortTimeFFT(win, 8, 1.0, **kwargs), scipy.signal.ShortTimeFFT(win, 8, 1.0, **kwargs)
    s = theirs.stft(x)
    assert_spectra_equal(ours.stft(x), s, 1e-12)
    assert_spectra_equal(ours.istft(s), theirs.istft(s), 1e-12)


@pytest.mark.parametrize("make", [
    lambda: ShortTimeFFT.from_window("hann", 2.0, 64, 48, scale_to="psd"),
    lambda: ShortTimeFFT.from_dual(scipy.signal.get_window("hann", 64), 16, 2.0),
    lambda: ShortTimeFFT.from_win_equals_dual(scipy.signal.get_window("hann", 64), 16,
                                              2.0),
], ids=["from_window", "from_dual", "from_win_equals_dual"])
def test_constructors_return_the_subclass_and_its_transform(make):
    sft = make()
    assert type(sft) is ShortTimeFFT
    reference = scipy.signal.ShortTimeFFT(sft.win, sft.hop, sft.fs, fft_mode=sft.fft_mode,
                                          mfft=sft.mfft, dual_win=sft.dual_win)
    x = make_signal((700,))
    assert_spectra_equal(sft.stft(x), reference.stft(x), 1e-12)


def test_two_workers_give_one_workers_bits(monkeypatch):
    sft = ShortTimeFFT.from_window("hann", 2.0, 128, 96, fft_mode="centered", mfft=200)
    x = make_signal((4, 20_000))
    # The engine, not SciPy's loop, must be what is compared.
    monkeypatch.setattr(scipy.signal.ShortTimeFFT, "stft_detrend", None)
    np.testing.assert_array_equal(sft.stft(x, padding="even", workers=2),
                                  sft.stft(x, padding="even", workers=1))
    s = sft.stft(x)
    monkeypatch.setattr(scipy.signal.ShortTimeFFT, "istft", None)
    np.testing.assert_array_equal(sft.istft(s, workers=2), sft.istft(s, workers=1))


def test_inverse_transform_recovers_the_signal():
    sft = ShortTimeFFT.from_window("hann", 2.0, 128, 96, scale_to="magnitude")
    x = make_signal((3000,))
    np.testing.assert_allclose(sft.istft(sft.stft(x), k1=len(x)), x, atol=1e-12)


@pytest.mark.parametrize("phase_shift", [0, 1, -1, None])
@pytest.mark.parametrize("fft_mode", ["onesided", "onesided2X", "twosided", "centered"])
def test_round_trip_is_exact_where_scipys_is(fft_mode, phase_shift):
    # A 4-sample window turns each bin's phase by whole quarter turns, which SciPy's
    # roll of the samples leaves exact: small whole numbers come back unchanged.
    options = dict(fs=1, scale_to="magnitude", fft_mode=fft_mode, phase_shift=phase_shift)
    window = scipy.signal.get_window("hann", 4)
    x = np.arange(60.0).reshape(3, 20) % 7 - 3
    expected = scipy.signal.ShortTimeFFT(window, 2, **options)
    assert np.array_equal(expected.istft(expected.stft(x), k1=20), x)  # SciPy's is exact
    sft = ShortTimeFFT(window, 2, **options)
    assert np.array_equal(sft.istft(sft.stft(x), k1=20), x)
