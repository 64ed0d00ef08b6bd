"""csd_matrix and coherence_matrix: every pair equals SciPy's pairwise csd and coherence,
the matrix is exactly Hermitian, any axes and layouts, and misuse refused by name."""

import warnings

import numpy as np
import pytest
import scipy.signal

from pelmora import coherence_matrix, csd_matrix
from spectral.cases import make_signal, median_detrend, ramp_window
from spectral.oracle import assert_spectra_equal, tolerance


def pairwise(func, x, channel_axis, axis, **kwargs):
    """scipy.signal.<func>(x_i, x_j) for every pair, in csd_matrix's layout."""
    moved = np.moveaxis(x, (channel_axis, axis), (-2, -1))
    channels = moved.shape[-2]
    rows = [[getattr(scipy.signal, func)(moved[..., i, :], moved[..., j, :], **kwargs)
             for j in range(channels)] for i in range(channels)]
    f = rows[0][0][0]
    return f, np.stack([np.stack([r[1] for r in row], axis=-2) for row in rows], axis=-3)


def assert_pairs_equal(actual, expected, tol):
    """Each pair's spectrum (over the leading axes and bins) within tol of its peak."""
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    for i in range(expected.shape[-3]):
        for j in range(expected.shape[-2]):
            assert_spectra_equal(actual[..., i, j, :], expected[..., i, j, :], tol)


def assert_hermitian(s):
    np.testing.assert_array_equal(s, np.conj(np.swapaxes(s, -3, -2)))
    assert not np.any(np.imag(np.diagonal(s, axis1=-3, axis2=-2)))


# (id, shape, dtype, channel_axis, axis, layout, kwargs)
MATRIX_CASES = [
    ("defaults", (3, 2000), np.float64, 0, -1, "contiguous", {}),
    ("time-first-float32-linear", (1000, 4), np.float32, 1, 0, "contiguous",
     dict(nperseg=128, detrend="linear")),
    ("other-axes-lead", (2, 600, 3), np.float64, 2, 1, "fortran",
     dict(nperseg=100, window="hamming", scaling="spectrum", fs=50.0)),
    ("channels-last-time-middle", (2, 500, 3), np.float64, -1, -2, "reversed",
     dict(nperseg=64, nfft=100)),
    ("median-even-segments", (3, 1000), np.float64, 0, -1, "every-other",
     dict(nperseg=256, nfft=301, average="median")),
    ("median-float32-twosided", (4, 1500), np.float32, 0, -1, "contiguous",
     dict(nperseg=90, return_onesided=False, average="median")),
    ("complex-twosided", (3, 800), np.complex128, 0, -1, "contiguous",
     dict(nperseg=64, detrend="linear")),
    ("complex64-median", (2, 700), np.complex64, 0, -1, "contiguous",
     dict(nperseg=128, average="median")),
    ("array-window-callable-detrend", (3, 1000), np.float64, 0, -1, "contiguous",
     dict(window=ramp_window(64), detrend=median_detrend)),
    ("int16-no-detrend", (3, 1000), np.int16, 0, -1, "contiguous",
     dict(nperseg=100, detrend=False)),
    # Few segments, many channels: the triangle's pairs split into blocks.
    ("pair-blocks", (9, 300), np.float64, 0, -1, "contiguous", dict(nperseg=64)),
    # Many segments: stretches of segments summed apart and merged.
    ("segment-stretches", (3, 40000), np.float64, 0, -1, "contiguous", dict(nperseg=64)),
    ("single-segment-median", (2, 300), np.float64, 0, -1, "contiguous",
     dict(average="median")),
    ("nperseg-longer-than-signal", (2, 100), np.float64, 0, -1, "contiguous", dict(nfft=128)),
]


@pytest.mark.parametrize("shape, dtype, channel_axis, axis, layout, kwargs",
                         [pytest.param(*c[1:], id=c[0]) for c in MATRIX_CASES])
def test_every_pair_is_scipys_csd(shape, dtype, channel_axis, axis, layout, kwargs):
    x = make_signal(shape, dtype, axis=axis, layout=layout, seed=3)
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        f, s = csd_matrix(x, channel_axis=channel_axis, axis=axis, workers=2, **kwargs)
    with warnings.catch_warnings(record=True) as scipys:
        warnings.simplefilter("always")
        expected_f, expected = pairwise("csd", x, channel_axis, axis, **kwargs)
    assert {w.category for w in ours} == {w.category for w in scipys}
    np.testing.assert_array_equal(f, expected_f)
    assert_pairs_equal(s, expected, tolerance(dtype, expected.dtype))
    assert_hermitian(s)


def test_coherence_matrix_is_scipys_pairwise_coherence():
    x = make_signal((2, 4, 3000), np.float32, axis=-1, seed=4)
    x[:, 1] += 0.5 * x[:, 0]  # some coherence to find
    f, c = coherence_matrix(x, channel_axis=1, nperseg=128, detrend="linear")
    expected_f, expected = pairwise("coherence", x, 1, -1, nperseg=128, detrend="linear")
    np.testing.assert_array_equal(f, expected_f)
    assert_pairs_equal(c, expected, tolerance(np.float32))
    np.testing.assert_allclose(np.diagonal(c, axis1=-3, axis2=-2), 1.0, rtol=1e-5)


@pytest.mark.parametrize("kwargs", [dict(nperseg=64), dict(nperseg=64, average="median")],
                         ids=["mean", "median"])
def test_any_worker_count_gives_the_same_bits(kwargs):
    x = make_signal((5, 20000), seed=5)
    _, one = csd_matrix(x, workers=1, **kwargs)
    for workers in (2, 3, -1):
        np.testing.assert_array_equal(csd_matrix(x, workers=workers, **kwargs)[1], one)


def test_empty_time_axis_gives_empty_spectra():
    f, s = csd_matrix(np.zeros((2, 3, 0)), channel_axis=1)
    assert f.shape == (0,) and s.shape == (2, 3, 3, 0)


@pytest.mark.parametrize("x, kwargs, named", [
    pytest.param(np.zeros(1000), {}, "channel", id="1d"),
    pytest.param(np.zeros((1, 1000)), {}, "channel_axis", id="one-channel"),
    pytest.param(np.zeros((3, 1000)), dict(channel_axis=1, axis=-1), "channel_axis",
                 id="same-axis"),
    pytest.param(np.zeros((3, 1000)), dict(channel_axis=2), "channel_axis", id="axis-range"),
    pytest.param(np.zeros((3, 1000)), dict(axis=-3), "axis", id="time-axis-range"),
    pytest.param(np.zeros((3, 1000)), dict(average="max"), "average", id="hold"),
    pytest.param(np.zeros((3, 1000)), dict(nperseg=64, noverlap=64), "noverlap",
                 id="scipy-misuse"),
])
def test_misuse_is_refused_naming_the_argument(x, kwargs, named):
    with pytest.raises(ValueError, match=named):
        csd_matrix(x, **kwargs)


def test_text_is_refused_as_the_other_functions_do():
    with pytest.raises(TypeError, match="x"):
        csd_matrix(np.array([["a", "b"], ["c", "d"]]))
