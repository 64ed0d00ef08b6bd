"""scalogram: the analytic Morlet and Morse wavelets against their definitions in the
Fourier domain, their normalisations, the cone of influence against the e-folding time,
and a linear (not circular) convolution."""

import math

import numpy as np
import pytest

import pelmora
from pelmora.timefreq import analytic, bank

FS = 1000.0
# (wavelet, its parameters, the time-bandwidth product P)
WAVELETS = [("morlet", {}, 6.0), ("morlet", {"w0": 9.0}, 9.0),
            ("morse", {}, math.sqrt(60)), ("morse", {"gamma": 2.0, "beta": 8.0}, 4.0)]
IDS = ["morlet", "morlet-w9", "morse", "morse-g2-b8"]


def shape(name, params):
    return analytic.wavelet_shape(name, w0=params.get("w0", 6.0),
                                  gamma=params.get("gamma", 3.0),
                                  beta=params.get("beta", 20.0))


def definition(name, params, omega):
    """The mother wavelets in angular frequency, peak value 2: analytic Morlet
    2 exp(−(ω − ω₀)²/2), Morse a ω^β exp(−ω^γ) with a = 2 (eγ/β)^(β/γ)."""
    omega = np.asarray(omega, dtype=float)
    if name == "morlet":
        return np.where(omega > 0, 2 * np.exp(-(omega - params.get("w0", 6.0)) ** 2 / 2), 0)
    g, b = params.get("gamma", 3.0), params.get("beta", 20.0)
    a = 2 * (math.e * g / b) ** (b / g)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(omega > 0, a * np.abs(omega) ** b * np.exp(-np.abs(omega) ** g), 0)


@pytest.mark.parametrize("name, params, p", WAVELETS, ids=IDS)
def test_fourier_transform_is_the_definition_analytic_with_its_peak_at_f(name, params, p):
    f = 37.0
    sh = shape(name, params)
    peak = p if name == "morlet" else (params.get("beta", 20.0) / params.get("gamma", 3.0)) \
        ** (1 / params.get("gamma", 3.0))
    axis = np.linspace(-3 * f, 4 * f, 70001)
    got = analytic.fourier_wavelet(axis, f, sh, norm="amplitude", fs=FS)
    np.testing.assert_allclose(got, definition(name, params, peak * axis / f),
                               rtol=1e-12, atol=1e-300)
    assert np.all(got[axis <= 0] == 0)
    assert axis[np.argmax(got)] == pytest.approx(f, abs=axis[1] - axis[0])
    assert got.max() == pytest.approx(2.0, rel=1e-12)
    assert sh.p == pytest.approx(p)


@pytest.mark.parametrize("name, params, p", WAVELETS, ids=IDS)
def test_energy_norm_gives_wavelets_of_unit_energy(name, params, p):
    x = np.zeros(4096)
    x[2000] = 1.0  # the transform of a spike is the wavelet itself
    coefs, _ = pelmora.scalogram(x, FS, [8.0, 30.0, 200.0], name, norm="energy", **params)
    np.testing.assert_allclose(np.sum(np.abs(coefs) ** 2, axis=-1), 1.0, rtol=1e-10)


@pytest.mark.parametrize("name, params, p", WAVELETS, ids=IDS)
def test_amplitude_norm_gives_a_sinusoids_amplitude_and_phase(name, params, p):
    t = np.arange(3000) / FS
    f = 42.0
    coefs, coi = pelmora.scalogram(2.5 * np.cos(2 * np.pi * f * t + 0.3), FS, [f], name,
                                   **params)
    inside = coi < f / 6  # six e-folding times from the edges: their effect is below 1e-8
    np.testing.assert_allclose(coefs[0, inside], 2.5 * np.exp(1j * (2 * np.pi * f * t[inside]
                                                                      + 0.3)), atol=1e-8)


@pytest.mark.parametrize("name, params, p, tol", [w + (t,) for w, t in
                                                  zip(WAVELETS, [1e-3, 1e-3, 0.05, 0.1])],
                         ids=IDS)
def test_power_of_a_spike_falls_by_e_squared_after_the_e_folding_time(name, params, p, tol):
    """Exact for Morlet; for Morse the Gaussian of its peak, accurate to a few percent."""
    x = np.zeros(4096)
    x[2000] = 1.0
    f = 25.0
    coefs, coi = pelmora.scalogram(x, FS, [f], name, **params)
    tau = math.sqrt(2) * p / (2 * math.pi * f)
    assert analytic.e_folding_time(f, p) == pytest.approx(tau, rel=1e-15)
    power = np.abs(coefs[0]) ** 2
    at_tau = np.interp(2000 + tau * FS, np.arange(power.size), power)
    assert at_tau / power[2000] == pytest.approx(math.exp(-2), rel=tol)
    # the cone: at d seconds from the nearer edge, the frequency whose τ is d
    d = np.minimum(np.arange(4096), np.arange(4096)[::-1]) / FS
    np.testing.assert_allclose(coi[1:-1], math.sqrt(2) * p / (2 * math.pi * d[1:-1]),
                               rtol=1e-14)
    assert np.isinf(coi[0]) and np.isinf(coi[-1])


@pytest.mark.parametrize("name", ["morlet", "morse"])
def test_the_convolution_is_linear_not_circular(name):
    """The same coefficients as of the signal set in a long stretch of zeros: the edges
    see zeros beyond them, not the other end of the signal. (To 1e-6: a Fourier-domain
    wavelet cut at 0 Hz or at fs/2 where it is not yet 0 has a slowly decaying tail.)"""
    x = np.random.default_rng(5).standard_normal(1000)
    freqs = [10.0, 50.0, 300.0]
    coefs, _ = pelmora.scalogram(x, FS, freqs, name)
    padded, _ = pelmora.scalogram(np.r_[np.zeros(5000), x, np.zeros(5000)], FS, freqs, name)
    np.testing.assert_allclose(coefs, padded[:, 5000:6000], rtol=0,
                               atol=1e-6 * np.abs(coefs).max())


def test_nd_along_an_axis_in_single_precision():
    x = np.random.default_rng(6).standard_normal((3, 700, 2))
    want, coi = pelmora.scalogram(x, FS, [10.0, 100.0], "morse", axis=1)
    got, coi32 = pelmora.scalogram(x.astype(np.float32), FS, [10.0, 100.0], "morse", axis=1)
    assert want.shape == (2, 3, 700, 2) and want.dtype == np.complex128
    assert got.dtype == np.complex64 and coi.shape == (700,)
    np.testing.assert_allclose(got, want, atol=1e-5 * np.abs(want).max())
    one, _ = pelmora.scalogram(x[1, :, 0], FS, [10.0, 100.0], "morse")
    np.testing.assert_allclose(want[:, 1, :, 0], one, rtol=0, atol=1e-13)


@pytest.mark.parametrize("kwargs, message", [
    (dict(freqs=[600.0]), r"freqs must lie in \(0, fs/2\]"),
    (dict(freqs=[0.0]), r"freqs must lie in \(0, fs/2\]"),
    (dict(wavelet="paul"), "wavelet must be one of"),
    (dict(norm="l1"), "norm must be one of"),
    (dict(w0=-1.0), "w0 must be a positive number"),
    (dict(wavelet="morse", beta=0.0), "gamma and beta must be positive"),
    (dict(fs=0.0), "fs must be a positive number"),
])
def test_errors(kwargs, message):
    args = dict(x=np.ones(64), fs=FS, freqs=[10.0]) | kwargs
    with pytest.raises(ValueError, match=message):
        pelmora.scalogram(**args)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.float32])
def test_workers_and_response_batches_do_not_change_the_bits(dtype, monkeypatch):
    """One worker or three, all responses in one engine call or one a call: the same
    bits, each frequency's coefficients in its own place."""
    rng = np.random.default_rng(8)
    x = rng.standard_normal((3, 500)) + (1j * rng.standard_normal((3, 500))
                                         if np.dtype(dtype).kind == "c" else 0)
    x = x.astype(dtype)
    freqs = [7.0, 40.0, 130.0, 400.0]
    one, _ = pelmora.scalogram(x, FS, freqs, workers=1)
    three, _ = pelmora.scalogram(x, FS, freqs, workers=3)
    np.testing.assert_array_equal(one, three)
    monkeypatch.setattr(bank, "RESPONSE_BYTES", 1)
    batched, _ = pelmora.scalogram(x, FS, freqs, workers=2)
    np.testing.assert_array_equal(one, batched)
