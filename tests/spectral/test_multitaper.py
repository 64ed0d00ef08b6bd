"""Multitaper spectra: against MNE-Python's psd_array_multitaper (fixed and adaptive
weights, several bandwidths, odd and even lengths, N-d input, single precision), against
the definitions for cross spectra, coherence, the spectrogram and the harmonic F-test,
the confidence interval's coverage, and misuse."""

import warnings

import numpy as np
import pytest
import scipy.signal

import pelmora
from spectral.oracle import assert_spectra_equal

mne_multitaper = pytest.importorskip("mne.time_frequency").psd_array_multitaper


def _mne(x, fs, nw, low_bias, adaptive):
    n = x.shape[-1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        psd, freqs = mne_multitaper(x, fs, bandwidth=2 * nw * fs / n, low_bias=low_bias,
                                    adaptive=adaptive, normalization="full", remove_dc=True,
                                    max_iter=150, verbose="error")
    return freqs, psd


def _noise(shape, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    # Coloured, with an offset: adaptive weights then differ from fixed ones, and the
    # mean must go.
    x = scipy.signal.lfilter([1.0], [1.0, -0.9], x, axis=-1) + 3.0
    return x.astype(dtype)


@pytest.mark.parametrize("nw", [2.0, 4.0, 7.5])
@pytest.mark.parametrize("low_bias", [True, False])
@pytest.mark.parametrize("adaptive", [False, True])
def test_matches_mne(nw, low_bias, adaptive):
    x = _noise((3, 501))
    f, ours = pelmora.multitaper_psd(x, 250.0, NW=nw, low_bias=low_bias, adaptive=adaptive,
                                     workers=2)
    freqs, theirs = _mne(x, 250.0, nw, low_bias, adaptive)
    np.testing.assert_allclose(f, freqs, rtol=1e-15)
    assert_spectra_equal(ours, theirs, 1e-6 if adaptive else 1e-10)


@pytest.mark.parametrize("shape, axis, dtype, tol", [
    pytest.param((600,), -1, np.float64, 1e-10, id="1d-even"),
    pytest.param((2, 3, 400), -1, np.float64, 1e-10, id="3d"),
    pytest.param((400, 2), 0, np.float64, 1e-10, id="time-first"),
    pytest.param((2, 333), -1, np.float32, 2e-5, id="float32-odd"),
])
def test_shapes_axes_and_precision_match_mne(shape, axis, dtype, tol):
    x = _noise(shape, dtype)
    f, ours = pelmora.multitaper_psd(x, 100.0, NW=3, axis=axis)
    _, theirs = _mne(np.moveaxis(x, axis, -1).astype(np.float64), 100.0, 3.0, True, False)
    assert ours.dtype == dtype
    assert_spectra_equal(np.moveaxis(ours, axis, -1).astype(np.float64), theirs, tol)


def _tapered(x, nw, nfft=None):
    """The tapered spectra and eigenvalues by the definition, in numpy."""
    n = x.shape[-1]
    tapers, ratios = scipy.signal.windows.dpss(n, nw, int(2 * nw), sym=False,
                                               return_ratios=True)
    keep = ratios > 0.9
    tapers, ratios = tapers[keep], ratios[keep]
    x = x - x.mean(axis=-1, keepdims=True)
    return np.fft.fft(x[..., None, :] * tapers, n=nfft or n), ratios


@pytest.mark.parametrize("complex_input", [False, True])
def test_cross_density_is_the_weighted_mean_of_tapered_cross_spectra(complex_input):
    rng = np.random.default_rng(5)
    x, y = _noise((2, 300)), _noise((2, 300), seed=1)
    if complex_input:
        y = y + 1j * rng.standard_normal(y.shape)
    fs, nw, nfft = 50.0, 3.0, 512
    f, pxy = pelmora.multitaper_csd(x, y, fs, NW=nw, nfft=nfft, workers=2)
    (xk, lam), (yk, _) = _tapered(x, nw, nfft), _tapered(y, nw, nfft)
    full = np.einsum("k,...kb->...b", lam, xk.conj() * yk) / lam.sum() / fs
    if complex_input:
        expected = full
    else:
        expected = full[..., :nfft // 2 + 1]
        expected[..., 1:-1] *= 2
    assert_spectra_equal(pxy, expected, 1e-12)
    np.testing.assert_array_equal(f, np.fft.fftfreq(nfft, 1 / fs) if complex_input
                                  else np.fft.rfftfreq(nfft, 1 / fs))


def test_csd_of_a_signal_with_itself_is_its_psd_and_coherence_is_one():
    x = _noise((2, 256))
    _, pxx = pelmora.multitaper_psd(x, NW=2.5, scaling="spectrum")
    _, pxy = pelmora.multitaper_csd(x, x, NW=2.5, scaling="spectrum")
    np.testing.assert_allclose(pxy.real, pxx, rtol=1e-12)
    np.testing.assert_array_equal(pxy.imag[..., [0, -1]], 0)
    _, cxy = pelmora.multitaper_coherence(x, x[::-1], NW=2.5)
    _, pxx = pelmora.multitaper_psd(x, NW=2.5)
    _, pyy = pelmora.multitaper_psd(x[::-1], NW=2.5)
    _, pxy = pelmora.multitaper_csd(x, x[::-1], NW=2.5)
    np.testing.assert_allclose(cxy, np.abs(pxy) ** 2 / (pxx * pyy), rtol=1e-12)


def test_spectrum_scaling_reads_a_centred_tone_as_its_power():
    n, fs = 1024, 1024.0
    t = np.arange(n) / fs
    f, p = pelmora.multitaper_psd(3.0 * np.exp(2j * np.pi * 100 * t), fs, NW=4,
                                  scaling="spectrum")
    assert p[100] == pytest.approx(9.0, rel=1e-9)
    # A real sine: A²/2 one-sided, but for the sidelobes of its image at −f.
    f, p = pelmora.multitaper_psd(3.0 * np.cos(2 * np.pi * 100 * t), fs, NW=4,
                                  scaling="spectrum")
    assert p[100] == pytest.approx(4.5, rel=1e-4)


def test_spectrogram_is_each_segments_estimate():
    x = _noise((2, 2000))
    f, t, sxx = pelmora.multitaper_spectrogram(x, 10.0, nperseg=256, noverlap=56, NW=3,
                                               adaptive=True)
    assert sxx.shape == (2, 129, 9)
    np.testing.assert_allclose(t, (np.arange(9) * 200 + 128) / 10.0)
    for j in (0, 8):
        _, p = pelmora.multitaper_psd(x[:, j * 200:j * 200 + 256], 10.0, NW=3, adaptive=True)
        np.testing.assert_array_equal(sxx[..., j], p)


def test_workers_give_the_same_bits():
    x = _noise((16, 1000))
    for adaptive in (False, True):
        one = pelmora.multitaper_psd(x, NW=4, adaptive=adaptive, workers=1)[1]
        np.testing.assert_array_equal(pelmora.multitaper_psd(x, NW=4, adaptive=adaptive,
                                                             workers=2)[1], one)


def test_ftest_finds_a_line_and_is_uniform_elsewhere():
    fs, n = 200.0, 2000
    rng = np.random.default_rng(11)
    t = np.arange(n) / fs
    x = 0.5 * np.sin(2 * np.pi * 31.3 * t) + rng.standard_normal((20, n))
    f, F, p = pelmora.harmonic_ftest(x, fs, NW=4)
    line = int(np.argmin(np.abs(f - 31.3)))
    assert np.all(np.argmax(F, axis=-1) == line)
    assert np.all(p[:, line] < 1e-6)
    # Away from the line (and from 0 Hz and Nyquist), p is uniform: sample bins far enough
    # apart to be nearly independent.
    far = np.abs(f - 31.3) > 1.0
    far &= (f > 1.0) & (f < fs / 2 - 1.0)
    noise = p[:, far][:, ::10].ravel()
    assert 0.03 < np.mean(noise < 0.05) < 0.07
    assert abs(np.mean(noise) - 0.5) < 0.03


@pytest.mark.parametrize("adaptive", [False, True])
def test_confidence_interval_covers_the_density(adaptive):
    # Unit white noise at fs 1: the one-sided density is 2 in every bin but the ends.
    x = np.random.default_rng(12).standard_normal((200, 512))
    _, p, (lower, upper) = pelmora.multitaper_psd(x, NW=4, adaptive=adaptive,
                                                  confidence=0.95)
    inner = slice(8, -8)  # away from 0 Hz and Nyquist, where the bands fold
    covered = np.mean((lower[:, inner] <= 2.0) & (2.0 <= upper[:, inner]))
    assert 0.93 <= covered <= 0.97


def test_adaptive_weights_that_do_not_settle_are_reported():
    with pytest.warns(RuntimeWarning, match="max_iter=1"):
        pelmora.multitaper_psd(_noise((2, 300)), NW=4, adaptive=True, max_iter=1)


def _spoil_with(value):
    def spoil(x):
        x[50] = value
    return spoil


def _flatten(x):
    x[:] = 2.5  # zeros once the mean goes: every weight is 0/0


@pytest.mark.parametrize("spoil", [_spoil_with(np.nan), _spoil_with(np.inf),
                                   _spoil_with(-np.inf), _flatten],
                         ids=["nan", "inf", "-inf", "flat"])
def test_adaptive_weights_of_a_nan_record_never_settle_as_in_mne(spoil):
    # MNE-Python's convergence test takes the largest change over the bins, NaN once any
    # bin's is: such a record runs every round, warns and gives NaN, and the others are
    # untouched.
    x = _noise((3, 300))
    spoil(x[1])
    with pytest.warns(RuntimeWarning, match=r"1 record\(s\) were still changing, or NaN"):
        _, ours = pelmora.multitaper_psd(x, NW=4, adaptive=True, workers=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        theirs = mne_multitaper(x, 1.0, bandwidth=8 / 300, adaptive=True,
                                normalization="full", remove_dc=True, max_iter=150,
                                verbose="warning")[0]
    assert sum("did not converge" in str(w.message) for w in caught) == 1
    assert np.isnan(ours[1]).all()
    assert_spectra_equal(ours, theirs, 1e-6)


def test_adaptive_with_too_few_tapers_uses_fixed_weights():
    x = _noise((300,))
    with pytest.warns(RuntimeWarning, match="fixed weights"):
        _, p = pelmora.multitaper_psd(x, NW=1.0, adaptive=True)
    np.testing.assert_array_equal(p, pelmora.multitaper_psd(x, NW=1.0)[1])


@pytest.mark.parametrize("call, kwargs, match", [
    (pelmora.multitaper_psd, dict(NW=0), "NW"),
    (pelmora.multitaper_psd, dict(NW=-1.0), "NW"),
    (pelmora.multitaper_psd, dict(NW=50), "half the record"),
    (pelmora.multitaper_psd, dict(Kmax=0), "Kmax"),
    (pelmora.multitaper_psd, dict(NW=2, Kmax=101), "Kmax"),
    (pelmora.multitaper_psd, dict(scaling="power"), "scaling"),
    (pelmora.multitaper_psd, dict(nfft=50), "nfft"),
    (pelmora.multitaper_psd, dict(fs=0.0), "fs"),
    (pelmora.harmonic_ftest, dict(Kmax=1), "2 tapers"),
])
def test_misuse_is_a_value_error(call, kwargs, match):
    with pytest.raises(ValueError, match=match):
        call(np.ones(100), **kwargs)


@pytest.mark.parametrize("kwargs, match", [
    (dict(nperseg=0), "^Parameter nperseg=0 is not a positive integer!$"),
    (dict(nperseg=101), "samples along axis -1 are fewer than nperseg=101"),
    (dict(nperseg=64, noverlap=64), "^noverlap=64 must be less than nperseg=64$"),
])
def test_spectrogram_segments_are_checked_as_welch_checks_them(kwargs, match):
    with pytest.raises(ValueError, match=match):
        pelmora.multitaper_spectrogram(np.ones(100), **kwargs)


def test_spectrogram_segments_may_leave_gaps_as_welch_segments_do():
    x = _noise(1000)
    f, t, sxx = pelmora.multitaper_spectrogram(x, 10.0, nperseg=100, noverlap=-50, NW=2)
    np.testing.assert_allclose(t, (np.arange(7) * 150 + 50) / 10.0)
    expected = pelmora.multitaper_psd(x[300:400], 10.0, NW=2)[1]
    np.testing.assert_allclose(sxx[:, 2], expected, rtol=1e-12)


def test_cross_spectra_refuse_adaptive_weights_and_unequal_lengths():
    with pytest.raises(ValueError, match="adaptive"):
        pelmora.multitaper_csd(np.ones(100), np.ones(100), adaptive=True)
    with pytest.raises(ValueError, match="same length"):
        pelmora.multitaper_coherence(np.ones(100), np.ones(90))


def test_no_channels_give_empty_arrays():
    f, p = pelmora.multitaper_psd(np.empty((0, 64)))
    assert p.shape == (0, 33) and f.shape == (33,)


def test_matrix_pairs_are_the_multitaper_cross_densities():
    x = _noise((2, 3, 400))  # groups, channels, time
    f, s = pelmora.csd_matrix(x, 20.0, channel_axis=1, method="multitaper", NW=3, nfft=512,
                              workers=2)
    assert s.shape == (2, 3, 3, 257)
    for i, j in [(0, 0), (0, 2), (2, 1)]:
        expected = pelmora.multitaper_csd(x[:, i], x[:, j], 20.0, NW=3, nfft=512)[1]
        assert_spectra_equal(s[:, i, j], expected.astype(np.complex128), 1e-12)
    _, c = pelmora.coherence_matrix(x, 20.0, channel_axis=1, method="multitaper", NW=3)
    expected = pelmora.multitaper_coherence(x[:, 0], x[:, 1], 20.0, NW=3)[1]
    np.testing.assert_allclose(c[:, 0, 1], expected, rtol=1e-10)


@pytest.mark.parametrize("kwargs, match", [
    (dict(method="multitaper", nperseg=64), "nperseg"),
    (dict(method="multitaper", average="median"), "average"),
    (dict(method="thomson"), "method"),
])
def test_matrix_refuses_welch_arguments_with_multitaper(kwargs, match):
    with pytest.raises(ValueError, match=match):
        pelmora.csd_matrix(np.ones((2, 200)), **kwargs)
