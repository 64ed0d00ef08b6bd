"""pelmora psd of raw samples on standard input, and of zarr and HDF5 stores."""

import subprocess
import sys

import numpy as np
import pytest

import pelmora
from pelmora import cli
from spectral.oracle import assert_spectra_equal
from store_files import write_stores

RATE = 8000
T = np.arange(40_000) / RATE
SIGNAL = 0.5 * np.sin(2 * np.pi * 1000 * T) + 0.05 * np.random.default_rng(8).standard_normal(
    T.size)
PCM16 = np.round(SIGNAL * 32767).astype(np.int16)


def run_stdin(cwd, data, *options):
    return subprocess.run([sys.executable, "-m", "pelmora", "psd", "-", *options],
                          input=data, capture_output=True, cwd=cwd, timeout=60)


def csv_rows(text):
    return np.loadtxt(text.splitlines()[1:], delimiter=",")


def test_stdin_samples_give_one_call_and_peaks_refresh_while_reading(tmp_path):
    done = run_stdin(tmp_path, PCM16.tobytes(), "--dtype", "int16", "--rate", str(RATE), "--nft",
                     "256", "--every", "0", "--out", "-")
    assert done.returncode == 0, done.stderr
    rows = csv_rows(done.stdout.decode())
    f0, p0 = pelmora.welch(PCM16 / 32768.0, fs=RATE, nperseg=256)
    np.testing.assert_array_equal(rows[:, 0], f0)
    assert_spectra_equal(rows[:, 1], p0, 1e-9)  # CSV's printed digits
    peaks = done.stderr.decode()
    # 80 kB arrive in several reads: a table after each, then the final one
    assert peaks.count("# rank") >= 2
    assert "# standard input: 40000 samples at 8000 Hz" in peaks
    assert peaks.rstrip().splitlines()[-1].split()[1] == "1000"


def test_stdin_float32_with_a_piece_cut_inside_a_sample(tmp_path):
    # one byte too many at the end: a sample that never completes is dropped
    data = SIGNAL.astype(np.float32).tobytes() + b"\x01"
    done = run_stdin(tmp_path, data, "--dtype", "float32", "--rate", str(RATE), "--nft", "512")
    assert done.returncode == 0, done.stderr
    assert "40000 samples" in done.stdout.decode()


@pytest.mark.parametrize("options, data, message", [
    (["--rate", "8000", "--nft", "256"], b"", "needs --dtype"),
    (["--dtype", "int16", "--nft", "256"], b"", "give --rate"),
    (["--dtype", "complex64", "--rate", "8", "--nft", "256"], b"", "not a sample type"),
    (["--dtype", "int16", "--rate", "8", "--nft", "256"], PCM16[:255].tobytes(),
     "255 samples at 8 Hz, shorter than one segment of Nft=256"),
    (["--dtype", "int16", "--rate", "8", "--nft", "256", "--dataset", "x"], b"",
     "--dataset does not apply to standard input"),
    (["--dtype", "int16", "--rate", "8", "--nft", "256", "--channel", "1"], b"",
     "--channel/--column does not apply"),
])
def test_stdin_misuse(tmp_path, options, data, message):
    done = run_stdin(tmp_path, data, *options)
    assert done.returncode == 2
    assert message in done.stderr.decode()


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    pytest.importorskip("dask.array")
    return write_stores(tmp_path_factory.mktemp("stores"), SIGNAL, RATE,
                        np.column_stack([SIGNAL, SIGNAL[::-1]]), "float64", "x", SIGNAL,
                        (3001,))


@pytest.mark.parametrize("name, options", [
    ("one.zarr", []),
    ("group.zarr", ["--dataset", "run/a", "--channel", "0", "--rate", str(RATE)]),
    ("rec.h5", ["--dataset", "/x", "--rate", str(RATE)]),
])
def test_stores_give_the_in_memory_density(stores, capsys, name, options):
    assert cli.main(["psd", str(stores / name), "--nft", "200", "--out", "-",
                     *options]) == 0
    out, err = capsys.readouterr()
    rows = csv_rows(out)
    f0, p0 = pelmora.welch(SIGNAL, fs=RATE, nperseg=200)
    np.testing.assert_array_equal(rows[:, 0], f0)
    assert_spectra_equal(rows[:, 1], p0, 1e-9)
    assert "on local threads" in err


@pytest.mark.parametrize("name, options, message", [
    ("missing.zarr", [], "missing.zarr: no such file or directory"),
    ("group.zarr", [], "holds 2 arrays (b, run/a); pick one with --dataset NAME"),
    ("group.zarr", ["--dataset", "nope"], "has no array 'nope' (it has: b, run/a)"),
    ("group.zarr", ["--dataset", "run/a", "--rate", "8", "--channel", "5"], "has 2 channels"),
    ("rec.h5", ["--dataset", "x"], "does not state its sample rate"),
    ("one.zarr", ["--rate", "1000"], "the sample rates differ"),
    ("one.zarr", ["--dataset", "x"], "single array; leave out --dataset"),
    ("one.zarr", ["--dtype", "int16"], "--dtype does not apply to a store"),
])
def test_store_misuse(stores, capsys, name, options, message):
    assert cli.main(["psd", str(stores / name), "--nft", "200", *options]) == 2
    assert message in capsys.readouterr().err


def test_store_options_elsewhere_are_refused(capsys):
    assert cli.main(["cross", "--scheduler", "tcp://x:1"]) == 2
    assert "--scheduler: only for 'pelmora psd'" in capsys.readouterr().err
