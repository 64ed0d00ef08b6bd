"""What the commands read and write as a scientist's files: CSV with gaps as pandas and R
write them, every table format a command lists written for real and others refused
before any work, SciPy's default segment length, a help that lists only what each
command accepts, and one meaning per option name."""

import contextlib
import os

import numpy as np
import pytest
import scipy.signal

import pelmora
from pelmora import cli
from pelmora.io import outputs

RATE = 100
N = 3000
RNG = np.random.default_rng(11)
X = np.sin(2 * np.pi * 12.5 * np.arange(N) / RATE) + 0.3 * RNG.standard_normal(N)
Y = np.roll(X, 3) + 0.3 * RNG.standard_normal(N)
GAPS = {7: "", 800: "NA", 1500: "NaN", 2222: "nan"}  # sample: the cell written instead


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("tables")
    rows = ["t,x,y"] + [f"{i / RATE},{GAPS.get(i, repr(float(x)))},{float(y)!r}"
                        for i, (x, y) in enumerate(zip(X, Y))]
    (d / "gaps.csv").write_text("\n".join(rows) + "\n")
    np.save(d / "xy.npy", np.column_stack([X, Y]))
    return d


def with_gaps():
    x = X.copy()
    x[list(GAPS)] = np.nan
    return x


# ---- CSV gaps -------------------------------------------------------------------------

def test_empty_and_na_cells_are_missing_samples_that_nan_omit_leaves_out(folder, tmp_path,
                                                                        capsys):
    out = tmp_path / "p.csv"
    code, _, err = run(capsys, "psd", folder / "gaps.csv", "--column", "x", "--rate", RATE,
                       "--nft", 128, "--nan", "omit", "--out", out)
    assert code == 0, err
    _, want = pelmora.welch(with_gaps(), fs=RATE, nperseg=128, nan_policy="omit")
    np.testing.assert_allclose(np.loadtxt(out, delimiter=",", skiprows=1)[:, 1], want,
                               rtol=1e-12)
    assert "left out for NaN or infinite samples" in err


def test_a_gap_refused_names_nan_omit(folder, capsys):
    code, _, err = run(capsys, "psd", folder / "gaps.csv", "--column", "x", "--rate", RATE)
    assert code == 2
    assert err.startswith("pelmora: error: ") and err.count("\n") == 1
    assert "column 1 'x': sample 7 is nan; give --nan omit" in err


def test_a_gap_in_the_first_row_is_no_header(tmp_path, capsys):
    path = tmp_path / "first.csv"
    first = ["" if i == 0 else repr(float(v)) for i, v in enumerate(X)]
    path.write_text("\n".join(f"{a},{float(b)!r}" for a, b in zip(first, Y)) + "\n")
    code, out, err = run(capsys, "psd", path, "--column", 1, "--rate", RATE, "--nft", 128,
                         "--out", "-")
    assert code == 0, err
    _, want = scipy.signal.welch(Y, fs=RATE, nperseg=128)
    np.testing.assert_allclose(np.loadtxt(out.splitlines()[1:], delimiter=",")[:, 1], want,
                               rtol=1e-12)


# ---- formats by extension -------------------------------------------------------------

TABLES = {
    "psd": (["psd", "@xy.npy", "--channel", 0, "--rate", RATE], ["frequency_Hz", "psd"]),
    "cross": (["cross", "@xy.npy", "--rate", RATE],
              ["frequency_Hz", "pxx", "pyy", "pxy_re", "pxy_im", "coherence"]),
    "matrix": (["matrix", "@xy.npy", "--rate", RATE],
               ["frequency_Hz", "i", "j", "re", "im", "coherence"]),
    "spectrogram": (["spectrogram", "@xy.npy", "--channel", 0, "--rate", RATE,
                     "--nperseg", 256, "--time-columns", 0], ["time_s", "frequency_Hz", "Sxx"]),
    "lombscargle": (["lombscargle", "@gaps.csv", "--time", "t", "--column", "y",
                     "--time-unit", "s"], ["frequency_Hz", "power"]),
}


def _argv(folder, argv):
    return [folder / a[1:] if str(a).startswith("@") else a for a in argv]


@pytest.mark.parametrize("command", TABLES)
def test_csv_and_npz_hold_the_same_columns(folder, tmp_path, capsys, command):
    argv, names = TABLES[command]
    csv, npz = tmp_path / "t.csv", tmp_path / "t.npz"
    for out in (csv, npz):
        code, _, err = run(capsys, *_argv(folder, argv), "--out", out)
        assert code == 0, err
    with open(csv, encoding="utf-8") as fh:
        headers = [outputs.column_name(h) for h in fh.readline().strip().split(",")]
    assert [name for name, _ in headers] == names
    table = np.loadtxt(csv, delimiter=",", skiprows=1, ndmin=2)
    arrays = np.load(npz)
    for name, unit in headers:
        if unit is not None and command != "spectrogram":
            assert arrays[f"{name}_unit"] == unit
    if command == "spectrogram":  # the arrays themselves, and the cells of the CSV
        sxx = arrays["Sxx"]
        np.testing.assert_array_equal(table[:, 2], sxx.T.ravel())
        np.testing.assert_array_equal(table[:, 1], np.tile(arrays["f"], sxx.shape[1]))
        np.testing.assert_array_equal(table[:, 0], np.repeat(arrays["t"], sxx.shape[0]))
        return
    assert [k for k in arrays if not k.endswith("_unit")] == names
    for j, name in enumerate(names):
        np.testing.assert_array_equal(arrays[name], table[:, j])


@pytest.mark.parametrize("command", TABLES)
@pytest.mark.parametrize("name, message", [
    ("t.txt", "unsupported format '.txt'; name the file .csv or .npz"),
    ("t", "no extension; name the file .csv or .npz"),
])
def test_other_formats_are_refused_before_any_work(folder, tmp_path, capsys, monkeypatch,
                                                    command, name, message):
    def no_work(*args, **kwargs):
        raise AssertionError("read before the output was checked")

    monkeypatch.setattr(cli.psd.readers, "open_recording", no_work)
    monkeypatch.setattr(cli.lombscargle.series_io, "read_series", no_work)
    argv, _ = TABLES[command]
    code, out, err = run(capsys, *_argv(folder, argv), "--out", tmp_path / name)
    assert code == 2 and message in err and err.count("\n") == 1, err
    assert os.listdir(tmp_path) == []


def test_spectrogram_writes_csv_to_standard_output(folder, capsys):
    argv, names = TABLES["spectrogram"]
    code, out, err = run(capsys, *_argv(folder, argv), "--out", "-")
    assert code == 0, err
    assert [outputs.column_name(h)[0] for h in out.splitlines()[0].split(",")] == names
    assert err.startswith("# xy.npy[0]: 3000 samples")  # the notes leave stdout to the CSV


# ---- defaults -------------------------------------------------------------------------

@pytest.mark.parametrize("n", [N, 200], ids=["long", "shorter than 256"])
def test_psd_without_a_segment_length_is_scipys_welch(tmp_path, capsys, n):
    path = tmp_path / "x.npy"
    np.save(path, X[:n])
    code, out, err = run(capsys, "psd", path, "--rate", RATE, "--out", "-")
    assert code == 0, err
    with pytest.warns(UserWarning) if n < 256 else contextlib.nullcontext():
        _, want = scipy.signal.welch(X[:n], fs=RATE)
    np.testing.assert_allclose(np.loadtxt(out.splitlines()[1:], delimiter=",")[:, 1], want,
                               rtol=1e-12)
    assert f"nperseg {min(n, 256)} (the default; --nft N or --rbw HZ to choose)" in err


def test_matrix_without_a_segment_length_is_scipys_csd(folder, capsys):
    code, out, _ = run(capsys, "matrix", folder / "xy.npy", "--rate", RATE, "--out", "-")
    assert code == 0
    rows = np.loadtxt([line for line in out.splitlines()[1:]], delimiter=",")
    _, pxy = scipy.signal.csd(X, Y, fs=RATE)
    pair = (rows[:, 1] == 0) & (rows[:, 2] == 1)
    np.testing.assert_allclose(rows[pair, 3] + 1j * rows[pair, 4], pxy, rtol=1e-10,
                               atol=1e-16)


# ---- each command's help lists what it accepts ----------------------------------------

@pytest.mark.parametrize("command, listed, unlisted", [
    ("psd", ["--method", "--nw", "--adaptive", "--asd", "--confidence", "--dataset",
             "--every"], ["--transfer", "--min-coherence"]),
    ("cross", ["--method", "--nw", "--tapers", "--transfer", "--min-coherence"],
     ["--adaptive", "--asd", "--confidence", "--dataset", "--scheduler", "--dtype",
      "--every"]),
    ("spectrogram", ["--time-columns", "--channel"], ["--columns"]),
    ("matrix", ["--channels"], ["--time-columns"]),
])
def test_help_lists_the_options_the_command_takes_and_no_other(capsys, command, listed,
                                                                unlisted):
    code, text, _ = run(capsys, command, "--help")
    # the options the help lists, each at the start of its line (examples may name others)
    options = {line.split()[0].rstrip(",") for line in text.splitlines()
               if line.startswith("  --")}
    assert code == 0
    assert set(listed) <= options
    assert not set(unlisted) & options


def test_cross_by_multitaper_is_the_librarys(folder, tmp_path, capsys):
    out = tmp_path / "c.npz"
    code, _, err = run(capsys, "cross", folder / "xy.npy", "--rate", RATE, "--method",
                       "multitaper", "--nw", 6, "--out", out)
    assert code == 0, err
    got = np.load(out)
    _, pxy = pelmora.multitaper_csd(X, Y, fs=RATE, NW=6)
    _, coh = pelmora.multitaper_coherence(X, Y, fs=RATE, NW=6)
    np.testing.assert_allclose(got["pxy_re"] + 1j * got["pxy_im"], pxy, rtol=1e-12)
    np.testing.assert_allclose(got["coherence"], coh, rtol=1e-10)
    assert "warning" not in err  # the tapers average, not one segment


# ---- names ----------------------------------------------------------------------------

def test_spectrograms_old_columns_still_works_one_release(folder, tmp_path, capsys):
    old, new = tmp_path / "old.npz", tmp_path / "new.npz"
    argv = ["spectrogram", folder / "xy.npy", "--channel", 0, "--rate", RATE,
            "--nperseg", 128]
    code, _, err = run(capsys, *argv, "--columns", 5, "--out", old)
    assert code == 0 and "warning: spectrogram's --columns is now --time-columns" in err
    assert run(capsys, *argv, "--time-columns", 5, "--out", new)[0] == 0
    assert np.load(old)["Sxx"].shape[1] == 5
    np.testing.assert_array_equal(np.load(old)["Sxx"], np.load(new)["Sxx"])
