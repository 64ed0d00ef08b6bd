"""Options every command shares: ``--`` ends the options, one name for the segment length
and one for the threads, a help that lists every command, matrix on stores, cross on
signals of unequal length."""

import numpy as np
import pytest
import scipy.signal

import pelmora
from pelmora import cli
from store_files import write_stores

RATE = 1000
N = 6000
RNG = np.random.default_rng(21)
X = np.sin(2 * np.pi * 125 * np.arange(N) / RATE) + 0.1 * RNG.standard_normal(N)
PAIR = np.column_stack([X, np.roll(X, 3) + 0.1 * RNG.standard_normal(N)])


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def csv_rows(out):
    return np.loadtxt([line for line in out.splitlines() if not line.startswith("#")][1:],
                      delimiter=",", ndmin=2)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("options")
    np.save(d / "-dash.npy", X)
    np.save(d / "pair.npy", PAIR)
    np.save(d / "short.npy", PAIR[: N - 1000, 1])
    return d


def test_double_dash_ends_the_options(folder, capsys, monkeypatch):
    monkeypatch.chdir(folder)
    code, out, err = run(capsys, "psd", "--rate", RATE, "--nft", 256, "--out", "-", "--",
                         "-dash.npy")
    assert code == 0, err
    _, p = scipy.signal.welch(X, fs=RATE, nperseg=256)
    np.testing.assert_allclose(csv_rows(out)[:, 1], p, rtol=1e-10)


@pytest.mark.parametrize("argv", [
    ["psd", "@pair.npy", "--channel", 0, "--rate", RATE, "--out", "-"],
    ["matrix", "@pair.npy", "--rate", RATE, "--out", "-"],
], ids=["psd", "matrix"])
def test_nperseg_is_the_other_name_of_nft(folder, capsys, argv):
    argv = [str(folder / a[1:]) if str(a).startswith("@") else a for a in argv]
    results = [run(capsys, *argv, name, 200) for name in ("--nft", "--nperseg")]
    assert [r[0] for r in results] == [0, 0], results[0][2] + results[1][2]
    assert results[0][1] == results[1][1]
    code, _, err = run(capsys, *argv, "--nperseg", 0)
    assert code == 2 and err.startswith("pelmora: error: argument --nperseg:")


@pytest.mark.parametrize("command", ["psd", "cross", "matrix", "spectrogram"])
def test_every_command_takes_workers_and_threads(folder, capsys, tmp_path, command):
    files = {"cross": ["@pair.npy", "--channel", 0, 1]}.get(command, ["@pair.npy"])
    out = {"spectrogram": ["--out", tmp_path / "s.npz", "--nperseg", 256]}.get(
        command, ["--nft", 256])
    argv = [str(folder / a[1:]) if str(a).startswith("@") else a for a in files]
    if command in ("psd", "spectrogram"):
        argv += ["--channel", 1]  # one of the two
    for option in ("--workers", "--threads"):
        code, _, err = run(capsys, command, *argv, "--rate", RATE, *out, option, 2)
        assert code == 0, err


@pytest.mark.parametrize("argv", [["--help"], ["bogus"]])
def test_help_and_unknown_commands_name_all_four(capsys, argv):
    code, out, err = run(capsys, *argv)
    text = out + err
    assert code == (0 if argv == ["--help"] else 2)
    for command in ("psd", "cross", "matrix", "spectrogram"):
        assert command in text


def test_a_command_named_after_the_files_says_where_it_goes(folder, capsys):
    code, _, err = run(capsys, "--rate", RATE, "matrix", folder / "pair.npy")
    assert code == 2 and err == "pelmora: error: name the command first: pelmora matrix ...\n"


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    return write_stores(tmp_path_factory.mktemp("stores"), X, RATE, PAIR, "float64",
                        "run/pair", PAIR, (1000, 2))


@pytest.mark.parametrize("name,dataset", [("group.zarr", "run/a"), ("rec.h5", "/run/pair")])
def test_matrix_reads_stores(stores, capsys, name, dataset):
    code, out, err = run(capsys, "matrix", stores / name, "--dataset", dataset, "--rate", RATE,
                         "--nft", 256, "--out", "-")
    assert code == 0, err
    f, s = pelmora.csd_matrix(PAIR, fs=RATE, nperseg=256, channel_axis=1, axis=0)
    rows = csv_rows(out)  # by frequency, then i, then j
    np.testing.assert_allclose(rows[:, 3] + 1j * rows[:, 4], np.moveaxis(s, -1, 0).ravel(),
                               rtol=1e-12, atol=1e-18)


def test_matrix_refuses_a_dataset_of_a_plain_file(folder, capsys):
    code, _, err = run(capsys, "matrix", folder / "pair.npy", "--dataset", "x", "--rate", RATE,
                       "--nft", 256)
    assert code == 2 and err.startswith("pelmora: error: --dataset names an array in a .zarr "
                                        "or .h5 store, and ")


def test_cross_pads_the_shorter_signal_with_zeros_as_scipy_does(folder, capsys):
    code, out, err = run(capsys, "cross", folder / "pair.npy", folder / "short.npy",
                         "--channel", 0, "--rate", RATE, "--nft", 256, "--out", "-")
    assert code == 0, err
    assert "warning: short.npy has 5000 samples, pair.npy" in err
    assert "padded with zeros to 6000" in err
    _, pxy = scipy.signal.csd(PAIR[:, 0], PAIR[: N - 1000, 1], fs=RATE, nperseg=256)
    rows = csv_rows(out)
    np.testing.assert_allclose(rows[:, 3] + 1j * rows[:, 4], pxy, rtol=1e-9, atol=1e-15)


def test_one_segment_is_not_plural(folder, capsys):
    code, out, err = run(capsys, "psd", folder / "pair.npy", "--channel", 0, "--rate", RATE,
                         "--nft", N)
    assert code == 0, err
    assert "mean of 1 segment," in out


def test_psd_of_a_file_of_several_channels_gives_each_channel(folder, capsys, tmp_path):
    pytest.importorskip("matplotlib")
    code, out, err = run(capsys, "psd", folder / "pair.npy", "--rate", RATE, "--nft", 256,
                         "--out", tmp_path / "all.csv", "--plot", tmp_path / "all.png")
    assert code == 0, err
    assert out.startswith("# pair.npy, 2 channels:")
    assert "# pair.npy[0]\n" in out and "# pair.npy[1]\n" in out
    header = (tmp_path / "all.csv").read_text(encoding="utf-8").splitlines()[0]
    assert header == "frequency_Hz,pair.npy[0] [unit²/Hz],pair.npy[1] [unit²/Hz]"
    table = np.loadtxt(tmp_path / "all.csv", delimiter=",", skiprows=1)
    _, p = scipy.signal.welch(PAIR, fs=RATE, nperseg=256, axis=0)
    np.testing.assert_allclose(table[:, 1:], p, rtol=1e-10)
    assert (tmp_path / "all.png").stat().st_size > 0


@pytest.mark.parametrize("options", [[], ["--average", "median"], ["--nan", "omit"]])
def test_the_channels_of_a_file_are_read_in_one_pass(seismogram, capsys, monkeypatch,
                                                     options):
    from pelmora.sums import blocks
    passes = []
    sums_by_blocks = blocks.sums_by_blocks
    monkeypatch.setattr(blocks, "sums_by_blocks",
                        lambda *a, **k: passes.append(a[1]) or sums_by_blocks(*a, **k))
    folder, counts, _ = seismogram
    code, out, err = run(capsys, "psd", folder / "counts.npy", "--rate", RATE, "--nft", 256,
                         "--block-threshold", 2000, "--block-size", 2000, *options,
                         "--out", "-")
    assert code == 0, err
    assert len(passes) == 1 and len(passes[0]) == 1  # one pass, of the three together
    average = "median" if options[:1] == ["--average"] else "mean"
    _, p = scipy.signal.welch(counts.astype(np.float64), fs=RATE, nperseg=256, axis=0,
                              average=average)
    np.testing.assert_allclose(csv_rows(out)[:, 1:], p, rtol=1e-9)


@pytest.fixture(scope="module")
def pcm(tmp_path_factory):
    """The same int16 samples as a WAV file, an NPY file and a zarr store."""
    from scipy.io import wavfile

    d = tmp_path_factory.mktemp("pcm")
    samples = np.round(X / 2 * 32767).astype(np.int16)
    wavfile.write(d / "x.wav", RATE, samples)
    np.save(d / "x.npy", samples)
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("dask.array")
    store = zarr.create_array(str(d / "x.zarr"), shape=samples.shape, chunks=(1000,),
                              dtype="int16")
    store[:] = samples
    store.attrs["sample_rate"] = RATE
    return d, samples


# Full scale from a container of sound, counts from any other, unless an option says which.
@pytest.mark.parametrize("name,default", [("x.wav", "FS"), ("x.npy", "counts"),
                                          ("x.zarr", "counts")])
@pytest.mark.parametrize("option", [None, "--full-scale", "--raw-counts"])
def test_integer_samples_follow_one_rule_whatever_the_container(pcm, capsys, name, default,
                                                                option):
    folder, samples = pcm
    argv = ["psd", folder / name, "--rate", RATE, "--nft", 256, "--out", "-"]
    code, out, err = run(capsys, *argv, *([option] if option else []))
    assert code == 0, err
    unit = {None: default, "--full-scale": "FS", "--raw-counts": "counts"}[option]
    assert out.splitlines()[0] == f"frequency_Hz,psd [{unit}²/Hz]"
    assert f"# psd in {unit}²/Hz, psd_dB and floor_dB in dB re 1 {unit}²/Hz\n" in err
    _, p = scipy.signal.welch(samples / (32768.0 if unit == "FS" else 1.0), fs=RATE,
                              nperseg=256)
    np.testing.assert_allclose(csv_rows(out)[:, 1], p, rtol=1e-9)


def psd_table(out):
    lines = out.splitlines()
    header = next(line for line in lines if line.startswith("# rank")).split()[1:]
    return [dict(zip(header, line.split())) for line in lines if line and line[0] != "#"]


@pytest.mark.parametrize("options,column,unit,values,db_ref", [
    (["--sensitivity", "0.05", "V/Pa"], "psd", "Pa²/Hz", lambda p: p / 0.05**2, 1.0),
    (["--asd"], "asd", "unit/√Hz", np.sqrt, 1.0),
    (["--sensitivity", "1e-3", "counts/(m/s²)", "--asd", "--db-ref", "1e-6"], "asd",
     "(m/s²)/√Hz", lambda p: np.sqrt(p / 1e-6), 1e-6),
    (["--db-ref", "20e-6"], "psd", "unit²/Hz", lambda p: p, 20e-6),
])
def test_calibrated_levels(folder, capsys, options, column, unit, values, db_ref):
    argv = ["psd", folder / "pair.npy", "--channel", 0, "--rate", RATE, "--nft", 256]
    code, out, err = run(capsys, *argv, *options, "--out", "-")
    assert code == 0, err
    header = [line for line in out.splitlines() if not line.startswith("#")][0]
    assert header == f"frequency_Hz,{column} [{unit}]"
    _, p = scipy.signal.welch(PAIR[:, 0], fs=RATE, nperseg=256)
    np.testing.assert_allclose(csv_rows(out)[:, 1], values(p), rtol=1e-10)
    code, out, err = run(capsys, *argv, *options, "--peaks", 1)
    peak = psd_table(out)[0]
    assert float(peak["frequency_Hz"]) == 125
    assert float(peak[f"{column}_dB"]) == pytest.approx(
        20 * np.log10(values(p)[32] / db_ref) if column == "asd"
        else 10 * np.log10(values(p)[32] / db_ref**2), abs=0.01)


@pytest.mark.parametrize("options,label", [
    ([], "dB re 1 unit²/Hz"),
    (["--sensitivity", "0.05", "V/Pa", "--db-ref", "20e-6"], "dB re (2e-05 Pa)²/Hz"),
    (["--sensitivity", "2", "V/(m/s²)", "--asd"], "dB re 1 (m/s²)/√Hz"),
    (["--scaling", "spectrum", "--asd"], "One-sided amplitude spectrum (dB re 1 unit)"),
])
def test_the_level_axis_says_the_unit_and_reference(folder, capsys, tmp_path, options, label):
    pytest.importorskip("matplotlib")
    figures = []
    from pelmora.io import report
    save = report.save
    report.save = lambda fig, *a: figures.append(fig) or save(fig, *a)
    try:
        code, _, err = run(capsys, "psd", folder / "pair.npy", "--channel", 0, "--rate", RATE,
                           "--nft", 256, *options, "--plot", tmp_path / "p.png")
    finally:
        report.save = save
    assert code == 0, err
    assert label in figures[0].axes[0].get_ylabel()


@pytest.mark.parametrize("options,message", [
    (["--sensitivity", "0", "V/Pa"], "--sensitivity 0: must be a positive number"),
    (["--sensitivity", "x", "V/Pa"], "--sensitivity x: must be a positive number"),
    (["--sensitivity", "1", "V/"], "name the unit measured"),
    (["--db-ref", "-1"], "--db-ref -1.0: must be a positive number"),
])
def test_calibration_errors(folder, capsys, options, message):
    code, _, err = run(capsys, "psd", folder / "pair.npy", "--channel", 0, "--rate", RATE,
                       "--nft", 256, *options)
    assert code == 2 and err.startswith("pelmora: error: ") and message in err, err


def test_asd_is_for_psd(folder, capsys):
    code, _, err = run(capsys, "cross", folder / "pair.npy", "--rate", RATE, "--nft", 256,
                       "--asd")
    assert code == 2 and err == "pelmora: error: --asd applies to psd\n"


def test_psd_of_a_store_of_several_channels_gives_each_channel(stores, capsys):
    pytest.importorskip("dask.array")
    code, out, err = run(capsys, "psd", stores / "group.zarr", "--dataset", "run/a", "--rate",
                         RATE, "--nft", 256, "--out", "-")
    assert code == 0, err
    folder = str(stores / "group.zarr")
    assert out.splitlines()[0] == (f"frequency_Hz,{folder}[0] [unit²/Hz],"
                                   f"{folder}[1] [unit²/Hz]")
    _, p = scipy.signal.welch(PAIR, fs=RATE, nperseg=256, axis=0)
    np.testing.assert_allclose(csv_rows(out)[:, 1:], p, rtol=1e-10)
    assert "[0]\n# psd in unit²/Hz" in err and "[1]\n# psd in unit²/Hz" in err


@pytest.mark.parametrize("average", ["median", "median-mean"])
def test_robust_averages_are_welchs(folder, capsys, average):
    code, out, err = run(capsys, "psd", str(folder / "pair.npy"), "--channel", 0, "--rate",
                         RATE, "--nft", 256, "--average", average, "--out", "-")
    assert code == 0, err
    _, p = pelmora.welch(PAIR[:, 0], fs=RATE, nperseg=256, average=average)
    np.testing.assert_allclose(csv_rows(out)[:, 1], p, rtol=1e-10)


# ---- a sensitivity applies to the samples in its output unit ------------------------------

@pytest.fixture(scope="module")
def seismogram(tmp_path_factory):
    """A broadband seismometer's three int32 channels, the float64 copy of the same counts,
    and 16- and 24-bit WAV files of one channel."""
    d = tmp_path_factory.mktemp("seismogram")
    rng = np.random.default_rng(8)
    counts = (rng.standard_normal((N, 3)) * 2e6).astype(np.int32)
    counts[:, 0] += np.round(3e7 * np.sin(2 * np.pi * 125 * np.arange(N) / RATE)).astype(
        np.int32)
    np.save(d / "counts.npy", counts)
    np.save(d / "float.npy", counts.astype(np.float64))
    from scipy.io import wavfile
    pcm16 = (counts[:, 0] >> 16).astype(np.int16)
    wavfile.write(d / "pcm16.wav", RATE, pcm16)
    return d, counts, pcm16


def csv_column(out):
    header = [line for line in out.splitlines() if not line.startswith("#")][0]
    return header.split(",")[1], csv_rows(out)[:, 1]


@pytest.mark.parametrize("name,options,samples,unit", [
    ("counts.npy", ["--channel", 0], lambda c, w: c[:, 0], "asd [(m/s)/√Hz]"),
    ("float.npy", ["--channel", 0], lambda c, w: c[:, 0], "asd [(m/s)/√Hz]"),
    ("pcm16.wav", [], lambda c, w: w, "asd [(m/s)/√Hz]"),
    ("counts.npy", ["--channel", 0, "--raw-counts"], lambda c, w: c[:, 0],
     "asd [(m/s)/√Hz]"),
])
def test_a_sensitivity_in_counts_applies_to_the_counts(seismogram, capsys, name, options,
                                                         samples, unit):
    folder, counts, pcm16 = seismogram
    code, out, err = run(capsys, "psd", folder / name, "--rate", RATE, "--nft", 256, "--asd",
                         "--sensitivity", "2.5168e9", "counts/(m/s)", *options, "--out", "-")
    assert code == 0, err
    column, values = csv_column(out)
    _, p = scipy.signal.welch(samples(counts, pcm16).astype(np.float64), fs=RATE,
                              nperseg=256)
    assert column == unit
    np.testing.assert_allclose(values, np.sqrt(p) / 2.5168e9, rtol=1e-9)


def test_a_sensitivity_in_full_scale_applies_to_full_scale(seismogram, capsys):
    folder, counts, _ = seismogram
    code, out, err = run(capsys, "psd", folder / "counts.npy", "--channel", 0, "--rate", RATE,
                         "--nft", 256, "--sensitivity", "0.5", "FS/Pa", "--out", "-")
    assert code == 0, err
    _, p = scipy.signal.welch(counts[:, 0] / 2.0**31, fs=RATE, nperseg=256)
    np.testing.assert_allclose(csv_column(out)[1], p / 0.25, rtol=1e-9)


@pytest.mark.parametrize("name,options,message", [
    ("counts.npy", ["--sensitivity", "0.05", "V/Pa"],
     "--sensitivity 0.05 V/Pa: the samples are integers, read as counts, not V; give it "
     "in counts/Pa (of the integers stored) or FS/Pa (of full scale)"),
    ("pcm16.wav", ["--sensitivity", "0.05", "V/Pa"],
     "read at full scale (FS), not V"),
    ("pcm16.wav", ["--sensitivity", "1", "counts/Pa", "--full-scale"],
     "--sensitivity 1 counts/Pa applies to integer samples as stored, which --full-scale "
     "does not read"),
    ("counts.npy", ["--sensitivity", "1", "FS/Pa", "--raw-counts"],
     "applies to integer samples at full scale, which --raw-counts does not read"),
])
def test_a_sensitivity_in_another_unit_than_the_samples_is_refused(seismogram, capsys, name,
                                                                    options, message):
    folder, _, _ = seismogram
    code, _, err = run(capsys, "psd", folder / name, "--channel", 0, "--rate", RATE, "--nft",
                       256, *options)
    assert code == 2 and message in err, err


def test_no_peaks_asked_no_table(seismogram, capsys):
    folder, _, _ = seismogram
    code, out, err = run(capsys, "psd", folder / "counts.npy", "--rate", RATE, "--nft", 256,
                         "--peaks", 0)
    assert code == 0, err
    assert "rank" not in out and "no peaks" not in out and "# counts.npy[0]" not in out


def test_matrix_and_spectrogram_are_calibrated(seismogram, capsys, tmp_path):
    folder, counts, _ = seismogram
    calibration = ["--sensitivity", "2", "counts/(m/s)"]
    code, out, err = run(capsys, "matrix", folder / "counts.npy", "--rate", RATE, "--nft", 256,
                         *calibration, "--out", "-")
    assert code == 0, err
    header, *rows = [line for line in out.splitlines() if not line.startswith("#")]
    assert header == "frequency_Hz,i,j,re [(m/s)²/Hz],im [(m/s)²/Hz],coherence"
    _, s = pelmora.csd_matrix(counts.T.astype(np.float64), fs=RATE, nperseg=256)
    table = np.loadtxt(rows, delimiter=",")
    np.testing.assert_allclose(table[:, 3], np.moveaxis(s, -1, 0).reshape(-1).real / 4,
                               rtol=1e-9, atol=1e-9 * np.abs(s).max())
    code, _, err = run(capsys, "spectrogram", folder / "counts.npy", "--channel", 0, "--rate",
                       RATE, "--nperseg", 256, "--columns", 0, *calibration, "--out",
                       tmp_path / "s.npz")
    assert code == 0, err
    saved = np.load(tmp_path / "s.npz")
    _, _, sxx = pelmora.spectrogram(counts[:, 0].astype(np.float64), RATE, nperseg=256,
                                    window=("tukey", 0.25))
    assert str(saved["unit"]) == "(m/s)²/Hz"
    np.testing.assert_allclose(saved["Sxx"], sxx / 4, rtol=1e-9)
