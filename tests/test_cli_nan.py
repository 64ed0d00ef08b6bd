"""pelmora psd, cross and matrix --nan: omit gives pelmora's nan_policy='omit' densities
(whole, block by block, of a store and of standard input) and says on stderr how many
segments it left out; raise is the default stop; misuse is one line."""

import io
import sys

import numpy as np
import pytest

import pelmora
from pelmora import cli
from spectral.oracle import assert_spectra_equal

RATE = 1000
N = 4000
NFT = 128
TOL = 1e-9  # the CSV's printed digits
KW = dict(fs=RATE, nperseg=NFT)
RNG = np.random.default_rng(21)
X = RNG.standard_normal(N)
X[:3] = np.nan               # at the start
X[1000:1100] = np.nan        # a run, across blocks of 300 samples
X[-1] = np.inf               # the last sample
Y = RNG.standard_normal(N)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("gaps")
    np.save(d / "x.npy", X)
    np.save(d / "y.npy", Y)
    np.save(d / "pair.npy", np.column_stack([X, Y]))
    np.save(d / "empty.npy", np.column_stack([Y, np.full(N, np.nan)]))
    return d


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def csv(path):
    return np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


def omitted_line(name, left_out, total=61):
    """The stderr line of --nan omit; 61 segments of 128 samples, 64 apart, in N."""
    return f"pelmora: {name}: {left_out} segments of {total} left out for NaN or infinite"


BLOCKS = ["--block-threshold", 1, "--block-size", 300]


@pytest.mark.parametrize("options, average", [
    ([], "mean"),
    (BLOCKS, "mean"),
    (BLOCKS + ["--average", "median"], "median"),
    (["--average", "median-mean"], "median-mean"),
], ids=["whole", "blocks", "blocks, median", "median-mean"])
def test_psd_omit_gives_the_library_estimate(files, tmp_path, capsys, options, average):
    out = tmp_path / "psd.csv"
    code, _, err = run(["psd", files / "x.npy", "--rate", RATE, "--nft", NFT, "--nan", "omit",
                        "--out", out, *options], capsys)
    assert code == 0, err
    _, want, kept = pelmora.welch(X, nan_policy="omit", average=average,
                                  return_segments=True, **KW)
    assert_spectra_equal(csv(out)[:, 1], want, TOL)
    assert omitted_line("x.npy", 61 - kept) in err


def test_cross_omit_with_gaps_in_y_only(files, tmp_path, capsys):
    out = tmp_path / "cross.csv"
    code, _, err = run(["cross", files / "y.npy", files / "x.npy", "--rate", RATE, "--nft",
                        NFT, "--nan", "omit", "--out", out], capsys)
    assert code == 0, err
    table = csv(out)
    _, pxy, kept = pelmora.csd(Y, X, nan_policy="omit", return_segments=True, **KW)
    assert_spectra_equal(table[:, 3] + 1j * table[:, 4], pxy, TOL)
    _, cxy = pelmora.coherence(Y, X, nan_policy="omit", **KW)
    np.testing.assert_allclose(table[:, 5], cxy, atol=1e-8)
    assert omitted_line("y.npy and x.npy", 61 - kept) in err


def test_confidence_counts_the_kept_segments(files, tmp_path, capsys):
    out = tmp_path / "ci.csv"
    code, _, err = run(["psd", files / "x.npy", "--rate", RATE, "--nft", NFT, "--nan", "omit",
                        "--confidence", 0.9, "--out", out], capsys)
    assert code == 0, err
    _, p, (lower, upper) = pelmora.welch(X, nan_policy="omit", confidence=0.9, **KW)
    for column, want in zip(csv(out).T[1:], (p, lower, upper)):
        assert_spectra_equal(column, want, TOL)


def test_a_channel_with_no_segment_left_is_warned_of(files, tmp_path, capsys):
    out = tmp_path / "psd.csv"
    code, _, err = run(["psd", files / "empty.npy", "--rate", RATE, "--nft", NFT, "--nan",
                        "omit", "--out", out], capsys)
    assert code == 0, err
    assert "pelmora: warning: 1 channel(s) have no segment free of NaN and inf" in err
    assert omitted_line("empty.npy[1]", 61) in err
    assert "empty.npy[0]" not in err  # nothing left out there: no line
    with pytest.warns(RuntimeWarning):
        want = pelmora.welch(np.full(N, np.nan), nan_policy="omit", **KW)[1]
    np.testing.assert_array_equal(csv(out)[:, 2], want)


@pytest.mark.parametrize("options, message", [
    ([], "x.npy, channel 0: sample 0 is nan; give --nan omit to leave out the segments "
         "that hold such samples"),
    (["--nan", "raise"], "x.npy, channel 0: sample 0 is nan"),
    (["--nan", "omit", "--allow-nonfinite"],
     "--allow-nonfinite is --nan propagate: it does not go with --nan omit"),
    (["--nan", "omit", "--method", "multitaper"], "--nan omit leaves out segments"),
    (["--nan", "skip"], "argument --nan: invalid choice: 'skip'"),
])
def test_raise_is_the_default_and_misuse_is_one_line(files, capsys, options, message):
    nft = [] if "multitaper" in options else ["--nft", NFT]
    code, _, err = run(["psd", files / "x.npy", "--rate", RATE, *nft, *options], capsys)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("pelmora: error: ") and message in err


def test_propagate_passes_the_samples_through(files, tmp_path, capsys):
    out = tmp_path / "psd.csv"
    code, _, err = run(["psd", files / "x.npy", "--rate", RATE, "--nft", NFT, "--nan",
                        "propagate", "--out", out], capsys)
    assert code == 0 and "left out" not in err
    assert np.isnan(csv(out)[:, 1]).all()


def test_standard_input_omits_as_the_stream_does(monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(X.tobytes())))
    out = tmp_path / "psd.csv"
    code, _, err = run(["psd", "-", "--dtype", "float64", "--rate", RATE, "--nft", NFT,
                        "--nan", "omit", "--out", out], capsys)
    assert code == 0, err
    _, want, kept = pelmora.welch(X, nan_policy="omit", return_segments=True, **KW)
    assert_spectra_equal(csv(out)[:, 1], want, TOL)
    assert omitted_line("standard input", 61 - kept) in err


def test_a_store_omits_chunk_by_chunk(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("dask.array")
    store = zarr.create_array(str(tmp_path / "gaps.zarr"), shape=(N, 2), chunks=(1050, 1),
                              dtype="float64")
    store[:] = np.column_stack([X, Y])
    store.attrs["rate"] = RATE
    out = tmp_path / "psd.csv"
    code, _, err = run(["psd", tmp_path / "gaps.zarr", "--nft", NFT, "--nan", "omit", "--out",
                        out], capsys)
    assert code == 0, err
    _, want, kept = pelmora.welch(np.stack([X, Y]), nan_policy="omit", return_segments=True,
                                  **KW)
    assert_spectra_equal(csv(out)[:, 1:].T, want, TOL)
    assert omitted_line(f"{tmp_path / 'gaps.zarr'}[0]", 61 - kept[0]) in err
    assert "[1]:" not in err


def test_matrix_omit_pairs_the_segments_both_channels_kept(files, tmp_path, capsys):
    out = tmp_path / "matrix.csv"
    code, _, err = run(["matrix", files / "pair.npy", "--rate", RATE, "--nft", NFT, "--nan",
                        "omit", "--out", out], capsys)
    assert code == 0, err
    rows = csv(out)
    x = np.stack([X, Y])
    _, s = pelmora.csd_matrix(x, nan_policy="omit", **KW)
    _, coh = pelmora.coherence_matrix(x, nan_policy="omit", **KW)
    # rows by frequency, then i, then j
    assert_spectra_equal((rows[:, 3] + 1j * rows[:, 4]).reshape(-1, 2, 2),
                         np.moveaxis(s, -1, 0), TOL)
    np.testing.assert_allclose(rows[:, 5].reshape(-1, 2, 2), np.moveaxis(coh, -1, 0),
                               atol=1e-8)
    assert "pair.npy[0]: " in err and "pair.npy[1]" not in err
