"""pelmora matrix, cross --transfer and psd --confidence: their CSV against the library
functions, their plots, and misuse refused in one line."""

import numpy as np
import pytest
import scipy.signal
import scipy.stats

import pelmora
from pelmora import cli

RATE = 1000.0
FILTER = scipy.signal.firwin(15, 0.3)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((6000, 4))
    x[:, 1] += scipy.signal.lfilter([0.5, 0.5], 1.0, x[:, 0])
    io = np.column_stack([x[:, 0], scipy.signal.lfilter(FILTER, 1.0, x[:, 0])])
    folder = tmp_path_factory.mktemp("analysis")
    paths = {}
    for name, table in (("array.npy", x), ("io.npy", io)):
        paths[name] = str(folder / name)
        np.save(paths[name], table)
    return paths, x, io


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def read_csv(path):
    """The CSV's columns by name, the unit in brackets left out of each name."""
    with open(path, encoding="utf-8") as fh:
        names = [name.split(" [")[0] for name in fh.readline().strip().split(",")]
    return np.genfromtxt(path, delimiter=",", skip_header=1, names=names)


def units(path):
    with open(path, encoding="utf-8") as fh:
        return [name.partition(" [")[2].rstrip("]")
                for name in fh.readline().strip().split(",")]


def test_matrix_csv_is_the_long_form_of_csd_matrix(recordings, tmp_path, capsys):
    paths, x, _ = recordings
    out = tmp_path / "m.csv"
    code, text, _ = run(["matrix", paths["array.npy"], "--channels", 0, 1, 3, "--rate", RATE,
                         "--nft", 128, "--out", out], capsys)
    assert code == 0 and "channel 2: " in text
    table = read_csv(out)
    f, s = pelmora.csd_matrix(x[:, [0, 1, 3]], fs=RATE, nperseg=128, channel_axis=1, axis=0)
    _, coh = pelmora.coherence_matrix(x[:, [0, 1, 3]], fs=RATE, nperseg=128, channel_axis=1,
                                      axis=0)
    assert len(table) == f.size * 9
    k, i, j = (np.searchsorted(f, table["frequency_Hz"]), table["i"].astype(int),
               table["j"].astype(int))
    np.testing.assert_allclose(table["re"], s[i, j, k].real, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(table["im"], s[i, j, k].imag, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(table["coherence"], coh[i, j, k], rtol=1e-9)


@pytest.mark.parametrize("block", [None, 1000])
def test_transfer_csv_is_transfer_function(recordings, tmp_path, capsys, monkeypatch, block):
    paths, _, io = recordings
    out = tmp_path / "h.csv"
    # from the densities of the one pass, block by block: no second reading of the files
    monkeypatch.setattr(pelmora, "transfer_function", None)
    blocks = [] if block is None else ["--block-threshold", block, "--block-size", block]
    code, _, err = run(["cross", paths["io.npy"], "--rate", RATE, "--nft", 128,
                        "--transfer", "H2", *blocks, "--out", out], capsys)
    assert code == 0, err
    monkeypatch.undo()
    table = read_csv(out)
    _, h = pelmora.transfer_function(io[:, 0], io[:, 1], fs=RATE, nperseg=128,
                                     estimator="H2")  # the command detrends as welch does
    np.testing.assert_allclose(table["h_re"] + 1j * table["h_im"], h, rtol=1e-9)
    np.testing.assert_allclose(table["magnitude_dB"], 20 * np.log10(np.abs(h)), atol=1e-9)
    _, coherence = scipy.signal.coherence(io[:, 0], io[:, 1], fs=RATE, nperseg=128)
    np.testing.assert_allclose(table["coherence"], coherence, rtol=1e-9)


def test_confidence_csv_brackets_the_density(recordings, tmp_path, capsys):
    paths, _, _ = recordings
    out = tmp_path / "p.csv"
    code, _, _ = run(["psd", paths["io.npy"], "--channel", 0, "--rate", RATE, "--nft", 128,
                      "--window", "box", "--step", 1, "--confidence", 0.9, "--out", out],
                     capsys)
    assert code == 0
    table = read_csv(out)
    # Disjoint box segments: 2 degrees of freedom each, 1 at 0 Hz and Nyquist.
    dof = np.full(len(table), 2.0 * (6000 // 128))
    dof[[0, -1]] /= 2
    np.testing.assert_allclose(table["lower"],
                               table["psd"] * dof / scipy.stats.chi2.ppf(0.95, dof), rtol=1e-9)
    assert np.all(table["upper"] > table["psd"])


def test_confidence_csv_names_a_power_spectrum_as_such(recordings, tmp_path, capsys):
    paths, _, io = recordings
    out = tmp_path / "p.csv"
    code, _, _ = run(["psd", paths["io.npy"], "--channel", 0, "--rate", RATE, "--nft", 128,
                      "--scaling", "spectrum", "--confidence", 0.9, "--out", out], capsys)
    assert code == 0
    table = read_csv(out)
    assert table.dtype.names == ("frequency_Hz", "power_spectrum", "lower", "upper")
    assert units(out) == ["", "unit²", "unit²", "unit²"]
    _, p = scipy.signal.welch(io[:, 0], fs=RATE, nperseg=128, scaling="spectrum")
    np.testing.assert_allclose(table["power_spectrum"], p, rtol=1e-9)


@pytest.mark.parametrize("argv", [
    ["matrix", "@array.npy", "--rate", RATE, "--nft", 128, "--pairs", "0,1", "2,3"],
    ["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--transfer", "H1"],
    ["psd", "@io.npy", "--channel", 1, "--rate", RATE, "--nft", 128, "--confidence", 0.95],
], ids=["matrix", "transfer", "confidence"])
def test_plots(recordings, tmp_path, capsys, argv):
    pytest.importorskip("matplotlib")
    paths, _, _ = recordings
    plot = tmp_path / "plot.png"
    argv = [paths[a[1:]] if str(a).startswith("@") else a for a in argv]
    code, _, err = run(argv + ["--plot", plot], capsys)
    assert code == 0, err
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, message", [
    (["matrix", "@array.npy", "--channels", 2, "--rate", RATE, "--nft", 128],
     "at least two"),
    (["matrix", "@array.npy", "--rate", RATE, "--nft", 128, "--pairs", "0,4"], "--pairs 0,4"),
    (["matrix", "@array.npy", "--rate", RATE, "--nft", 10000], "shorter than one segment"),
    (["psd", "@io.npy", "--rate", RATE, "--nft", 128, "--transfer", "H1"],
     "--transfer applies to cross"),
    (["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--confidence", 0.9],
     "--confidence applies to psd"),
    (["psd", "@io.npy", "--rate", RATE, "--nft", 128, "--confidence", 1], "between 0 and 1"),
    (["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--transfer", "H3"], "--transfer"),
    (["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--transfer", "H1",
      "--min-coherence", 1.5], "must be a coherence between 0 and 1"),
    (["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--transfer", "H1",
      "--min-coherence", "nan"], "must be a coherence between 0 and 1"),
    (["cross", "@io.npy", "--rate", RATE, "--nft", 128, "--min-coherence", 0.5],
     "--min-coherence applies to cross --transfer"),
    (["psd", "@io.npy", "--rate", RATE, "--nft", 128, "--min-coherence", 0.5],
     "--min-coherence applies to cross --transfer"),
])
def test_errors(recordings, capsys, argv, message):
    paths, _, _ = recordings
    argv = [paths[a[1:]] if str(a).startswith("@") else a for a in argv]
    code, _, err = run(argv, capsys)
    assert code == 2
    assert err.startswith("pelmora: error: ") and err.count("\n") == 1, err
    assert message in err
