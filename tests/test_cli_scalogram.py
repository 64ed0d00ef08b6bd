"""pelmora scalogram: the array is pelmora.scalogram's power at log-spaced frequencies,
columns are the mean of their samples, the picture is drawn, errors in one line."""

import numpy as np
import pytest

import pelmora
from pelmora import cli

RATE = 1000.0


@pytest.fixture
def recording(tmp_path):
    """A 4-s chirp and a 120 Hz burst in noise, as a float64 NPY file."""
    t = np.arange(int(4 * RATE)) / RATE
    x = np.sin(2 * np.pi * (20 * t + 10 * t ** 2)) + \
        2 * np.exp(-((t - 2.5) / 0.1) ** 2) * np.cos(2 * np.pi * 120 * t) + \
        0.1 * np.random.default_rng(9).standard_normal(t.size)
    path = tmp_path / "burst.npy"
    np.save(path, x)
    return path, x


def run(*argv):
    return cli.main(["scalogram", *map(str, argv)])


def load(path):
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


@pytest.mark.parametrize("wavelet, extra", [("morlet", ["--w0", 7]),
                                            ("morse", ["--gamma", 3, "--beta", 30])])
def test_every_sample_kept_equals_the_function(recording, tmp_path, wavelet, extra):
    path, x = recording
    out = tmp_path / "s.npz"
    assert run(path, "--rate", RATE, "--wavelet", wavelet, *extra, "--fmin", 5, "--fmax", 200,
               "--frequencies", 9, "--time-columns", 0, "--out", out) == 0
    got = load(out)
    f = np.geomspace(5, 200, 9)
    params = dict(w0=7.0) if wavelet == "morlet" else dict(gamma=3.0, beta=30.0)
    coefs, coi = pelmora.scalogram(x, RATE, f, wavelet, **params)
    np.testing.assert_allclose(got["f"], f, rtol=1e-14)
    np.testing.assert_allclose(got["power"], np.abs(coefs) ** 2, rtol=1e-12,
                               atol=1e-14 * (np.abs(coefs) ** 2).max())
    np.testing.assert_array_equal(got["coi"], coi)
    np.testing.assert_allclose(got["t"], np.arange(x.size) / RATE)


def test_columns_are_means_of_their_samples_within_tmin_and_tmax(recording, tmp_path):
    path, x = recording
    out = tmp_path / "s.npz"
    assert run(path, "--rate", RATE, "--fmin", 10, "--fmax", 300, "--frequencies", 4,
               "--tmin", 1, "--tmax", 3, "--time-columns", 7, "--out", out) == 0
    part = x[1000:3001]
    power = np.abs(pelmora.scalogram(part, RATE, np.geomspace(10, 300, 4))[0]) ** 2
    groups = np.array_split(np.arange(part.size), 7)
    got = load(out)
    np.testing.assert_array_equal(got["counts"], [g.size for g in groups])
    np.testing.assert_allclose(got["power"], np.stack([power[:, g].mean(axis=1)
                                                       for g in groups], axis=1), rtol=1e-12)
    np.testing.assert_allclose(got["t"], [1 + (g[0] + g[-1]) / 2 / RATE for g in groups])


def test_picture_and_csv(recording, tmp_path):
    path, _ = recording
    png, csv = tmp_path / "s.png", tmp_path / "s.csv"
    assert run(path, "--rate", RATE, "--wavelet", "morse", "--plot", png, "--out", csv,
               "--time-columns", 50, "--frequencies", 20) == 0
    assert png.read_bytes()[:4] == b"\x89PNG"
    header = csv.read_text().splitlines()[0]
    assert header == "time_s,frequency_Hz,power [unit²]"
    assert len(csv.read_text().splitlines()) == 1 + 50 * 20


@pytest.mark.parametrize("argv, message", [
    (["--fmax", 600], "--fmax 600 must be at most half the rate"),
    (["--fmin", 300, "--fmax", 100], "--fmin 300 must be below --fmax 100"),
    (["--tmin", 3, "--tmax", 2], "--tmin 3 must be below --tmax 2"),
    ([], "give --plot FILE.png"),
])
def test_errors_in_one_line(recording, capsys, argv, message):
    path, _ = recording
    extra = [] if not argv else ["--out", path.with_suffix(".npz")]
    assert run(path, "--rate", RATE, *argv, *extra) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
