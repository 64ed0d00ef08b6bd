"""pelmora psd and spectrogram --method multitaper: their CSV and NPZ against
pelmora.multitaper_psd and pelmora.multitaper_spectrogram, and Welch's options refused
in one line."""

import numpy as np
import pytest

import pelmora
from pelmora import cli

RATE = 500.0


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two channels: a sine in noise, and noise alone."""
    rng = np.random.default_rng(11)
    t = np.arange(3000) / RATE
    x = rng.standard_normal((t.size, 2))
    x[:, 0] += 2 * np.sin(2 * np.pi * 60.3 * t)
    path = tmp_path_factory.mktemp("multitaper") / "rec.npy"
    np.save(path, x)
    return path, x


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("options, kwargs, picked", [
    ([], {}, [0]),
    (["--adaptive"], {"adaptive": True}, [0]),
    (["--nw", 3, "--tapers", 4, "--nfft", 4096, "--detrend", "linear"],
     {"NW": 3.0, "Kmax": 4, "nfft": 4096, "detrend": "linear"}, [0]),
    (["--scaling", "spectrum"], {"scaling": "spectrum"}, [0, 1]),
], ids=["fixed", "adaptive", "tapers-nfft-linear", "every-channel"])
def test_psd_csv_is_multitaper_psd(recording, tmp_path, capsys, options, kwargs, picked):
    path, x = recording
    out = tmp_path / "p.csv"
    select = ["--channel", picked[0]] if len(picked) == 1 else []
    code, text, _ = run(["psd", path, "--rate", RATE, "--method", "multitaper", *select,
                         *options, "--out", out], capsys)
    assert code == 0 and "multitaper" in text
    table = np.loadtxt(out, delimiter=",", skiprows=1)
    f, p = pelmora.multitaper_psd(x[:, picked].T, RATE, **kwargs)
    np.testing.assert_allclose(table[:, 0], f, rtol=1e-15)
    np.testing.assert_allclose(table[:, 1:].T, p, rtol=1e-10)
    if picked == [0]:
        strongest = float(text.splitlines()[4].split()[1])
        assert abs(strongest - 60.3) < 0.5


def test_confidence_is_multitaper_psds_calibrated(recording, tmp_path, capsys):
    path, x = recording
    out = tmp_path / "p.csv"
    code, _, _ = run(["psd", path, "--rate", RATE, "--channel", 0, "--method", "multitaper",
                      "--adaptive", "--confidence", 0.9, "--sensitivity", 2, "V/Pa",
                      "--out", out], capsys)
    assert code == 0
    header = out.read_text(encoding="utf-8").splitlines()[0]
    assert header == "frequency_Hz,psd [Pa²/Hz],lower [Pa²/Hz],upper [Pa²/Hz]"
    table = np.genfromtxt(out, delimiter=",", skip_header=1,
                          names=["frequency_Hz", "psd", "lower", "upper"])
    _, p, (lower, upper) = pelmora.multitaper_psd(x[:, 0], RATE, adaptive=True,
                                                  confidence=0.9)
    for name, expected in (("psd", p), ("lower", lower), ("upper", upper)):
        np.testing.assert_allclose(table[name], expected / 4, rtol=1e-10)


@pytest.mark.parametrize("options, kwargs", [
    (["--nw", 3], {"NW": 3.0}),
    (["--adaptive", "--tapers", 5, "--nfft", 512], {"adaptive": True, "Kmax": 5,
                                                    "nfft": 512}),
])
def test_spectrogram_columns_are_multitaper_spectrograms(recording, tmp_path, options,
                                                          kwargs):
    path, x = recording
    out = tmp_path / "s.npz"
    assert cli.main([str(a) for a in (
        "spectrogram", path, "--rate", RATE, "--channel", 0, "--method", "multitaper",
        "--nperseg", 256, "--noverlap", 64, "--time-columns", 0, "--out", out, *options)]) == 0
    f, t, sxx = pelmora.multitaper_spectrogram(x[:, 0], RATE, nperseg=256, noverlap=64,
                                               **kwargs)
    with np.load(out) as got:
        assert str(got["method"]) == "multitaper"
        np.testing.assert_array_equal(got["f"], f)
        np.testing.assert_allclose(got["t"], t, rtol=1e-15)
        np.testing.assert_allclose(got["Sxx"], sxx, rtol=1e-10)


@pytest.mark.parametrize("argv, message", [
    (["psd", "--method", "multitaper", "--nft", 256],
     "--nft/--nperseg applies to --method welch"),
    (["psd", "--method", "multitaper", "--window", "hann"],
     "--window applies to --method welch"),
    (["psd", "--method", "multitaper", "--average", "median"], "--average applies to"),
    (["psd", "--nft", 256, "--nw", 3], "--nw applies to --method multitaper"),
    (["cross", "--method", "multitaper", "--adaptive"], "--adaptive applies to psd"),
    (["cross", "--method", "multitaper", "--transfer", "H1"],
     "--transfer applies to --method welch"),
    (["psd", "--method", "multitaper", "--nw", 1600], "--nw 1600 must be less than half"),
    (["psd", "--method", "multitaper", "--tapers", 2, "--adaptive"],
     "--adaptive needs 3 tapers or more"),
    (["spectrogram", "--method", "multitaper", "--window", "hann", "--out", "s.npz"],
     "--window applies to --method welch"),
])
def test_options_of_the_other_method_are_refused(recording, capsys, argv, message):
    path, _ = recording
    command, *rest = argv
    code, _, err = run([command, path, "--rate", RATE, *rest], capsys)
    assert code == 2
    assert err.startswith(f"pelmora: error: {message}") and err.count("\n") == 1


@pytest.mark.parametrize("command", ["psd", "spectrogram"])
def test_help_names_the_method(command, capsys):
    code, out, _ = run([command, "--help"], capsys)
    assert code == 0
    assert "--method {welch,multitaper}" in out and "--nw NW" in out and "--adaptive" in out
