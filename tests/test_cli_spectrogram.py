"""pelmora spectrogram: the array equals SciPy's spectrogram, reduced columns are the
mean or max of their segments, errors in one line, and a 2-hour recording drawn in
little memory with its chirp where it belongs."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.signal

import pelmora
from pelmora import cli
from store_files import write_stores

RATE = 8000.0


@pytest.fixture
def recording(tmp_path):
    """A 10-s chirp in noise as a float32 NPY file."""
    t = np.arange(int(10 * RATE)) / RATE
    x = np.sin(2 * np.pi * (300 * t + 100 * t ** 2)) + \
        0.3 * np.random.default_rng(5).standard_normal(t.size)
    path = tmp_path / "chirp.npy"
    np.save(path, x.astype(np.float32))
    return path, x.astype(np.float32)


def run(*argv):
    return cli.main(["spectrogram", *map(str, argv)])


def load(path):
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


def test_every_segment_kept_equals_scipys_spectrogram(recording, tmp_path):
    path, x = recording
    out = tmp_path / "s.npz"
    assert run(path, "--rate", RATE, "--nperseg", 500, "--noverlap", 100, "--window",
               "hann", "--detrend", "linear", "--time-columns", 0, "--out", out) == 0
    f, t, sxx = scipy.signal.spectrogram(x.astype(np.float64), RATE, window="hann",
                                         nperseg=500, noverlap=100, detrend="linear")
    got = load(out)
    np.testing.assert_array_equal(got["f"], f)
    np.testing.assert_array_equal(got["t"], t)
    np.testing.assert_allclose(got["Sxx"], sxx, rtol=0, atol=1e-12 * sxx.max())


@pytest.mark.parametrize("hold, fold", [("mean", np.mean), ("max", np.max)])
def test_columns_fold_their_segments_within_the_chosen_band_and_time(recording, tmp_path,
                                                                     hold, fold):
    path, x = recording
    out = tmp_path / "s.npz"
    assert run(path, "--rate", RATE, "--nperseg", 256, "--time-columns", 7, "--hold", hold,
               "--tmin", 1.5, "--tmax", 8, "--fmin", 500, "--fmax", 2500,
               "--out", out) == 0
    f, t, sxx = scipy.signal.spectrogram(x.astype(np.float64), RATE, nperseg=256)
    chosen = (t >= 1.5) & (t <= 8)
    band = (f >= 500) & (f <= 2500)
    segments = sxx[band][:, chosen]
    # Segment j of S goes to column ⌊7·j/S⌋.
    column = np.arange(segments.shape[1]) * 7 // segments.shape[1]
    groups = [np.flatnonzero(column == c) for c in range(7)]
    expected = np.stack([fold(segments[:, g], axis=1) for g in groups], axis=1)
    got = load(out)
    np.testing.assert_array_equal(got["f"], f[band])
    np.testing.assert_array_equal(got["counts"], [len(g) for g in groups])
    np.testing.assert_allclose(got["t"], [t[chosen][g].mean() for g in groups], rtol=1e-12)
    np.testing.assert_allclose(got["Sxx"], expected, rtol=1e-10, atol=1e-12 * expected.max())


def test_picture_with_log_frequencies_and_a_fixed_colour_range(recording, tmp_path):
    path, _ = recording
    png = tmp_path / "s.png"
    assert run(path, "--rate", RATE, "--plot", png, "--logy", "--vmin", -90, "--vmax", -10,
               "--float32", "--threads", 2) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, message", [
    ((), "give --plot"),
    (("--out", "x.txt"), "unsupported format '.txt'; name the file .csv or .npz"),
    (("--out", "s.npz", "--nperseg", 100000), "fewer than one segment"),
    (("--out", "s.npz", "--noverlap", 1024), "must be below --nperseg"),
    (("--out", "s.npz", "--tmin", 5, "--tmax", 2), "must be below --tmax"),
    (("--out", "s.npz", "--tmin", 50), "no segment is centred"),
    (("--out", "s.npz", "--fmin", 5000), "no frequency bin"),
    (("--out", "s.npz", "--window", "nope"), "--window nope"),
    (("--plot", "s.png", "--vmin", 0, "--vmax", -10), "--vmin 0 must be below --vmax -10"),
    (("--plot", "s.png", "--vmin", -20.5, "--vmax", -20.5),
     "--vmin -20.5 must be below --vmax -20.5"),
    (("--plot", "s.png", "--vmin", "nan"), "argument --vmin: must be a level in dB"),
    (("--plot", "s.png", "--vmax", "inf"), "argument --vmax: must be a level in dB"),
])
def test_mistakes_are_reported_in_one_line(recording, tmp_path, capsys, argv, message):
    path, _ = recording
    os.chdir(tmp_path)
    assert run(path, "--rate", RATE, *argv) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1, err
    assert err.startswith("pelmora: error: ")
    assert os.listdir(tmp_path) == [path.name]  # nothing written


def test_nft_is_the_other_name_of_nperseg(recording, tmp_path):
    path, _ = recording
    a, b = tmp_path / "a.npz", tmp_path / "b.npz"
    assert run(path, "--rate", RATE, "--nperseg", 500, "--time-columns", 0, "--out", a) == 0
    assert run(path, "--rate", RATE, "--nft", 500, "--time-columns", 0, "--out", b) == 0
    got, want = load(b), load(a)
    assert int(got["nperseg"]) == 500 and got["f"].size == 251
    for key in ("f", "t", "Sxx"):
        np.testing.assert_array_equal(got[key], want[key])


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The chirp of `recording` in three stores: a zarr array that states its rate, one
    channel of a (samples, 2) float32 array in a zarr group, and a (2, samples) HDF5
    dataset beside another."""
    t = np.arange(int(10 * RATE)) / RATE
    x = np.sin(2 * np.pi * (300 * t + 100 * t ** 2))
    two = np.column_stack([-x, x])
    folder = write_stores(tmp_path_factory.mktemp("stores"), x, RATE, two, "float32",
                          "strain", two.T, (1, 3001))
    return folder, x


@pytest.mark.parametrize("name, options, sign, dtype", [
    ("one.zarr", [], 1, np.float64),
    ("group.zarr", ["--dataset", "run/a", "--channel", 1, "--rate", RATE], 1, np.float32),
    ("rec.h5", ["--dataset", "/strain", "--transpose", "--channel", 0, "--rate", RATE],
     -1, np.float64),
])
def test_stores_give_the_in_memory_spectrogram(stores, tmp_path, monkeypatch, name,
                                               options, sign, dtype):
    from pelmora.cli import spectrogram as cli_spectrogram

    folder, x = stores
    monkeypatch.setattr(cli_spectrogram, "BLOCK_VALUES", 513 * 9)  # several blocks
    out = tmp_path / "s.npz"
    assert run(folder / name, "--time-columns", 0, "--out", out, *options) == 0
    f, t, sxx = pelmora.spectrogram((sign * x).astype(dtype).astype(np.float64), RATE,
                                    nperseg=1024)
    got = load(out)
    np.testing.assert_array_equal(got["t"], t)
    np.testing.assert_allclose(got["Sxx"], sxx, rtol=0, atol=1e-12 * sxx.max())


def test_a_store_is_read_a_block_at_a_time(stores, monkeypatch):
    from pelmora.cli import spectrogram as cli_spectrogram
    from pelmora.io import stores as store_module

    folder, x = stores
    rec = store_module.recording(str(folder / "one.zarr"))
    spans = []
    read = rec.table.read
    rec.table.read = lambda a, b, c: spans.append(b - a) or read(a, b, c)
    monkeypatch.setattr(cli_spectrogram, "BLOCK_VALUES", 513 * 9)
    channel = rec.channel(None, np.dtype(np.float64))
    cli_spectrogram.column_spectrogram(channel, RATE, columns=10, nperseg=1024,
                                       noverlap=128)
    assert len(spans) > 5 and max(spans) < x.size / 5 and sum(spans) < 1.2 * x.size


@pytest.mark.parametrize("name, options, message", [
    ("group.zarr", ["--dataset", "nope", "--rate", 8], "has no array 'nope' (it has: b, run/a)"),
    ("group.zarr", ["--rate", 8], "holds 2 arrays (b, run/a); pick one with --dataset NAME"),
    ("rec.h5", ["--dataset", "strain", "--transpose", "--channel", 0],
     "does not state its sample rate"),
    ("rec.h5", ["--dataset", "strain", "--rate", 8], "if its rows are channels, add --transpose"),
    ("one.zarr", ["--transpose"], "--transpose needs a 2-D array, found shape (80000,)"),
    ("missing.h5", [], "missing.h5: no such file or directory"),
])
def test_store_mistakes_are_reported_in_one_line(stores, tmp_path, capsys, name, options,
                                                 message):
    folder, _ = stores
    os.chdir(tmp_path)
    assert run(folder / name, "--out", "s.npz", *options) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1, err


def test_dataset_names_an_array_in_a_store_only(recording, tmp_path, capsys):
    path, _ = recording
    os.chdir(tmp_path)
    assert run(path, "--rate", RATE, "--dataset", "x", "--out", "s.npz") == 2
    assert "--dataset names an array in a .zarr or .h5 store" in capsys.readouterr().err

# The 2-hour 48 kHz recording: 3.5e8 samples. PELMORA_LONG_RECORDING_SECONDS shortens
# it for a quick look.
LONG_SECONDS = float(os.environ.get("PELMORA_LONG_RECORDING_SECONDS", 7200))
LONG_RATE = 48000
F_START, F_END = 1000.0, 20000.0


def write_chirp_in_noise(path, seconds, rate):
    """A linear chirp from F_START to F_END in noise, float32, written in chunks."""
    n = int(seconds * rate)
    chunk = 10_000_000
    rng = np.random.default_rng(11)
    slope = (F_END - F_START) / seconds
    with open(path, "wb") as fh:
        np.lib.format.write_array_header_1_0(
            fh, {"descr": "<f4", "fortran_order": False, "shape": (n,)})
        for start in range(0, n, chunk):
            t = np.arange(start, min(n, start + chunk)) / rate
            phase = 2 * np.pi * (F_START * t + slope * t * t / 2)
            x = np.sin(phase, dtype=np.float64).astype(np.float32)
            x += rng.standard_normal(t.size, dtype=np.float32)
            x.tofile(fh)
    return n, slope


@pytest.mark.long_recording
@pytest.mark.skipif(bool(os.environ.get("PELMORA_ASAN")),
                    reason="a sanitizer's shadow memory hides what this measures, and "
                           "slows the 1.4 GB pass many times over")
def test_two_hour_recording_draws_in_little_memory_with_the_chirp_in_place(tmp_path):
    path = tmp_path / "long.npy"
    n, slope = write_chirp_in_noise(path, LONG_SECONDS, LONG_RATE)
    out, png = tmp_path / "long.npz", tmp_path / "long.png"
    # Peak resident memory of a fresh interpreter during the command, beyond where it
    # stood after its imports: the kernel's high-water mark is reset to the current
    # size first (clear_refs 5), so the imports' own peak does not hide the command's.
    script = textwrap.dedent(f"""
        import resource, sys
        import numpy, scipy.signal, matplotlib.figure, matplotlib.backends.backend_agg
        from pelmora import cli

        def status(key):
            with open("/proc/self/status") as fh:
                return next(int(line.split()[1]) * 1024 for line in fh
                            if line.startswith(key + ":"))

        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        before = status("VmRSS")
        code = cli.main(["spectrogram", {str(path)!r}, "--rate", "{LONG_RATE}",
                         "--float32", "--plot", {str(png)!r}, "--out", {str(out)!r}])
        print(code, status("VmHWM") - before)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, check=True)
    code, grown = map(int, done.stdout.split()[-2:])
    assert code == 0, done.stderr
    print(f"peak memory beyond the imports: {grown / 1e6:.0f} MB")
    assert grown < 300e6, f"peak memory grew by {grown / 1e6:.0f} MB"
    assert png.stat().st_size > 0
    if os.environ.get("PELMORA_KEEP_LONG_PICTURE"):
        os.replace(png, os.environ["PELMORA_KEEP_LONG_PICTURE"])

    got = load(out)
    assert got["Sxx"].shape == (513, 1200)
    # The ridge: each column's strongest bin follows f(t) = F_START + slope·t within a
    # bin and what the chirp sweeps during one column.
    ridge = got["f"][np.argmax(got["Sxx"], axis=0)]
    law = F_START + slope * got["t"]
    sweep = slope * LONG_SECONDS / got["t"].size
    bin_width = LONG_RATE / 1024
    assert np.max(np.abs(ridge - law)) <= sweep / 2 + bin_width
