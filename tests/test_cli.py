"""The pelmora command on small recordings: inputs, outputs, errors and the demo."""

import os
import resource
import struct
import subprocess
import sys

import numpy as np
import scipy.signal
import pytest
from scipy.io import wavfile

from pelmora import cli
from pelmora.cli import demo
from pelmora.cli import progress
from pelmora.cli import psd as cli_psd
from pelmora.core.setup import SpectralSetup
from pelmora.io import peaks
from pelmora.io import readers
from pelmora.io import report
from pelmora.io.units import Level

RATE = 8000
N = 8000
NFT = 256  # 31.25 Hz bins: 1000 Hz and 2500 Hz fall on bins
T = np.arange(N) / RATE
RNG = np.random.default_rng(11)
# A: 1000 Hz.  B: 2500 Hz, and 1000 Hz 0.1 ms behind A's, so the two cohere there.
A = 0.5 * np.sin(2 * np.pi * 1000 * T) + 0.05 * RNG.standard_normal(N)
B = (0.3 * np.sin(2 * np.pi * 2500 * T) + 0.25 * np.sin(2 * np.pi * 1000 * (T - 1e-4))
     + 0.05 * RNG.standard_normal(N))
A16, B16 = (np.round(s * 32767).astype(np.int16) for s in (A, B))
A8 = np.round(A * 127 + 128).astype(np.uint8)
A24 = np.round(A * (2**23 - 1)).astype(np.int32)


def write_wav24(path, samples, rate):
    """24-bit PCM, which SciPy reads but does not write."""
    u = samples.astype(np.int64) & 0xFFFFFF
    raw = np.column_stack([u & 255, (u >> 8) & 255, u >> 16]).astype(np.uint8).tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 3, 3, 24)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt "
                     + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(raw))
                     + raw)


def csv_text(columns, header):
    rows = [header] + [[str(v) for v in row] for row in zip(*columns)]
    return "\n".join(",".join(r) for r in rows) + "\n"


def welch(x, y=None, nft=NFT, rate=RATE, step=0.5):
    """The densities the command reports: SciPy's welch, or csd (conj(X)·Y), with
    segments of nft samples, nft·step apart."""
    kwargs = dict(fs=rate, nperseg=nft, noverlap=nft - int(nft * step))
    if y is None:
        return scipy.signal.welch(x, **kwargs)[1]
    return scipy.signal.csd(x, y, **kwargs)[1]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    wavfile.write(d / "mono16.wav", RATE, A16)
    wavfile.write(d / "stereo16.wav", RATE, np.column_stack([A16, B16]))
    wavfile.write(d / "mono8.wav", RATE, A8)
    wavfile.write(d / "float.wav", RATE, A.astype(np.float32))
    np.save(d / "a.npy", A)
    np.save(d / "b.npy", B)
    np.save(d / "table.npy", np.column_stack([B, np.zeros(N), A]))
    np.save(d / "short.npy", A[:100])
    np.save(d / "b_short.npy", B[:-1])
    np.save(d / "cube.npy", np.zeros((10, 2, 2)))
    np.savetxt(d / "table.csv", np.column_stack([T, B, A]), delimiter=",", fmt="%.17g",
               header="t,b,a", comments="")
    np.savetxt(d / "noheader.csv", np.column_stack([B, A]), delimiter=",", fmt="%.17g")
    np.savetxt(d / "plain.txt", A, fmt="%.17g")
    (d / "data.xyz").write_text("1 2 3\n")
    (d / "bad.wav").write_text("not a wave file\n")
    for size in (4, 20, 40):  # cut inside the RIFF, fmt and data chunk headers
        (d / f"cut{size}.wav").write_bytes((d / "mono16.wav").read_bytes()[:size])
    write_wav24(d / "mono24.wav", A24, RATE)
    np.save(d / "rows.npy", np.column_stack([B, A]).T)  # (channels, samples)
    bad = A.copy()
    bad[100] = np.nan
    np.save(d / "nan.npy", bad)
    np.save(d / "big.npy", np.array([1e300] * N))  # finite, but not as float32
    # as spreadsheets and loggers write them
    stamps = [f"2024-05-01T12:00:{i % 60:02d}" for i in range(N)]
    (d / "bom.csv").write_bytes(b"\xef\xbb\xbf" + csv_text([A], ["a"]).encode())
    (d / "stamped.csv").write_text(csv_text([stamps, B, A], ["time", "b", "a"]))
    (d / "semicolon.csv").write_text(csv_text([B, A], ["b", "a"]).replace(",", ";")
                                     .replace(".", ","))
    (d / "latin1.csv").write_bytes(csv_text([A, B], ["Temp\u00e9rature", "b"])
                                   .encode("latin-1"))
    cells = [str(v) for v in A]
    cells[5] = "inf"
    (d / "inf.csv").write_text("a\n" + "\n".join(cells) + "\n")
    cells[5] = "n/a"
    (d / "text_cell.csv").write_text("t,a\n" + "\n".join(f"{i},{c}" for i, c in
                                                            enumerate(cells)) + "\n")
    import soundfile
    soundfile.write(d / "mono.flac", A16, RATE, subtype="PCM_16")
    soundfile.write(d / "mono.aiff", A16, RATE, subtype="PCM_16")
    soundfile.write(d / "mono.ogg", A, RATE)
    return {p.name: str(p) for p in d.iterdir()}


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def peak_rows(out):
    return [line.split() for line in out.splitlines() if line and not line.startswith("#")]


def read_csv(path):
    with open(path, encoding="utf-8") as fh:
        header = fh.readline().strip().split(",")
    return header, np.loadtxt(path, delimiter=",", skiprows=1)


# file, options, the samples the estimate must be of, rtol
PSD_INPUTS = [
    pytest.param("mono16.wav", [], A16 / 32768, 1e-10, id="wav int16"),
    pytest.param("stereo16.wav", ["--channel", 0], A16 / 32768, 1e-10, id="wav channel"),
    pytest.param("mono8.wav", [], (A8 - 128.0) / 128, 1e-10, id="wav uint8"),
    pytest.param("float.wav", [], A.astype(np.float32).astype(np.float64), 1e-10,
                 id="wav float32"),
    pytest.param("a.npy", ["--rate", RATE], A, 1e-10, id="npy"),
    pytest.param("table.npy", ["--rate", RATE, "--channel", 2], A, 1e-10,
                 id="npy 2-D column"),
    pytest.param("table.csv", ["--rate", RATE, "--column", "a"], A, 1e-10,
                 id="csv column by name"),
    pytest.param("noheader.csv", ["--rate", RATE, "--column", 1], A, 1e-10,
                 id="csv column by index"),
    pytest.param("plain.txt", ["--rate", RATE], A, 1e-10, id="text"),
    pytest.param("stereo16.wav", ["--channel", 0, "--float32"], A16 / 32768, 1e-4,
                 id="wav float32 estimator"),
    pytest.param("table.npy", ["--rate", RATE, "--channel", 2, "--float32"], A, 1e-4,
                 id="npy 2-D column float32 estimator"),
    pytest.param("mono24.wav", [], A24 / 2**23, 1e-10, id="wav int24"),
    pytest.param("mono24.wav", ["--raw-counts"], A24.astype(np.float64), 1e-10,
                 id="wav int24 as the converter's counts"),
    pytest.param("mono.flac", [], A16 / 32768, 1e-10, id="flac"),
    pytest.param("mono.aiff", [], A16 / 32768, 1e-10, id="aiff"),
    pytest.param("mono.ogg", [], A, 0.05, id="ogg (lossy)"),
    pytest.param("rows.npy", ["--rate", RATE, "--transpose", "--channel", 1], A, 1e-10,
                 id="npy (channels, samples) transposed"),
    pytest.param("bom.csv", ["--rate", RATE], A, 1e-10, id="csv with a BOM"),
    pytest.param("stamped.csv", ["--rate", RATE, "--column", 2], A, 1e-10,
                 id="csv timestamp column skipped, numbered from 0"),
    pytest.param("semicolon.csv", ["--rate", RATE, "--column", "a"], A, 1e-10,
                 id="csv semicolons and decimal commas"),
    pytest.param("latin1.csv", ["--rate", RATE, "--column", "Temp\u00e9rature"], A,
                 1e-10, id="csv Latin-1 header"),
    pytest.param("nan.npy", ["--rate", RATE, "--allow-nonfinite"], None, 0,
                 id="nan passed through"),
]


@pytest.mark.parametrize("name,opts,samples,rtol", PSD_INPUTS)
def test_psd_of_file(files, tmp_path, capsys, name, opts, samples, rtol):
    out_csv = tmp_path / "psd.csv"
    code, out, err = run(["psd", files[name], "--nft", NFT, "--out", out_csv, *opts], capsys)
    assert code == 0, err
    header, table = read_csv(out_csv)
    audio = name.endswith((".wav", ".flac", ".aiff", ".ogg")) and name != "float.wav"
    unit = "counts" if "--raw-counts" in opts else "FS" if audio else "unit"
    assert header == ["frequency_Hz", f"psd [{unit}²/Hz]"]
    np.testing.assert_array_equal(table[:, 0], np.fft.rfftfreq(NFT, 1 / RATE))
    if samples is None:
        assert np.isnan(table[:, 1]).all() and "no peaks" in out
        return
    want = welch(samples)
    np.testing.assert_allclose(table[:, 1], want, rtol=rtol, atol=rtol * want.max())
    rows = peak_rows(out)
    assert [float(r[1]) for r in rows] == [1000.0]  # the tone; no noise bins


CROSS_INPUTS = [
    ("two files", ["a.npy", "b.npy", "--rate", RATE], A, B),
    ("two channels of a WAV", ["stereo16.wav"], A16 / 32768, B16 / 32768),
    ("two CSV columns", ["table.csv", "--rate", RATE, "--column", "a", "b"], A, B),
    ("two NPY columns", ["table.npy", "--rate", RATE, "--channel", 2, 0], A, B),
]


@pytest.mark.parametrize("args,x,y", [c[1:] for c in CROSS_INPUTS],
                         ids=[c[0] for c in CROSS_INPUTS])
def test_cross_of_files(files, tmp_path, capsys, args, x, y):
    out_csv = tmp_path / "cross.csv"
    args = [files.get(a, a) if isinstance(a, str) else a for a in args]
    code, out, err = run(["cross", *args, "--nft", NFT, "--out", out_csv], capsys)
    assert code == 0, err
    header, table = read_csv(out_csv)
    unit = "FS²/Hz" if args[0].endswith(".wav") else "unit²/Hz"
    assert header == ["frequency_Hz", *(f"{name} [{unit}]" for name in
                                        ("pxx", "pyy", "pxy_re", "pxy_im")), "coherence"]
    pxx, pyy, pxy = welch(x), welch(y), welch(x, y)
    coh = np.abs(pxy) ** 2 / (pxx * pyy)
    for col, want in zip(table.T[1:], [pxx, pyy, pxy.real, pxy.imag, coh]):
        np.testing.assert_allclose(col, want, rtol=1e-9, atol=1e-12 * np.abs(want).max())
    top = peak_rows(out)[0]  # rank, frequency, |pxy|, coherence, phase
    assert float(top[1]) == 1000.0 and float(top[3]) > 0.99
    assert float(top[4]) == pytest.approx(-360 * 1000 * 1e-4, abs=2)


# the same run, with the command, the files and the options in other orders
ANYWHERE = [
    ["psd", "--channel", 1, "@stereo16.wav", "--nft", NFT],
    ["--nft", NFT, "psd", "@stereo16.wav", "--channel", 1],
    ["psd", "--nft", NFT, "--channel", 1, "--", "@stereo16.wav"],
    ["cross", "@a.npy", "--rate", RATE, "@b.npy", "--nft", NFT],
    ["cross", "--channel", 0, 1, "@stereo16.wav", "--nft", NFT],
]


@pytest.mark.parametrize("argv", ANYWHERE, ids=lambda a: " ".join(map(str, a)))
def test_options_anywhere(files, tmp_path, capsys, argv):
    argv = [files[a[1:]] if str(a).startswith("@") else a for a in argv]
    # first, as "--" ends the options
    code, out, err = run(["--out", tmp_path / "x.csv", *argv], capsys)
    assert code == 0, err
    table = read_csv(tmp_path / "x.csv")[1]
    if "cross" in argv:
        x, y = (A, B) if "--rate" in argv else (A16 / 32768, B16 / 32768)
        np.testing.assert_allclose(table[:, 3], welch(x, y).real, rtol=1e-9, atol=1e-15)
    else:
        np.testing.assert_allclose(table[:, 1], welch(B16 / 32768), rtol=1e-10)


def test_csv_to_stdout(files, capsys):
    code, out, err = run(["cross", files["stereo16.wav"], "--nft", NFT, "--out", "-"],
                         capsys)
    assert code == 0, err
    # the CSV alone on stdout; the peaks on stderr
    assert out.splitlines()[0] == ("frequency_Hz,pxx [FS²/Hz],pyy [FS²/Hz],pxy_re [FS²/Hz],"
                                   "pxy_im [FS²/Hz],coherence")
    table = np.loadtxt(out.splitlines()[1:], delimiter=",")
    np.testing.assert_allclose(table[:, 1], welch(A16 / 32768), rtol=1e-10)
    assert "coherence" in err and "1000" in err and not os.path.exists("-")


def test_band_limits_every_output(files, tmp_path, capsys):
    code, out, err = run(["psd", files["table.csv"], "--column", "b", "--rate", RATE,
                          "--nft", NFT, "--fmin", 1500, "--fmax", 3000, "--out",
                          tmp_path / "b.csv", "--plot", tmp_path / "b.svg", "--logx"], capsys)
    assert code == 0, err
    f = read_csv(tmp_path / "b.csv")[1][:, 0]
    assert f[0] == 1500 and f[-1] == 3000 and np.all(np.diff(f) == RATE / NFT)
    # 1000 Hz is the stronger tone of B, but outside the band
    assert [float(r[1]) for r in peak_rows(out)] == [2500.0]
    assert (tmp_path / "b.svg").read_text().lstrip().startswith("<?xml")


def test_cross_of_few_segments_warns(files, capsys):
    code, out, err = run(["cross", files["stereo16.wav"], "--nft", 4096], capsys)
    assert code == 0
    assert err.startswith("pelmora: warning: only 2 segments averaged")


def test_failed_write_keeps_the_old_file(files, tmp_path):
    """A file size limit stops the write midway: the old outputs stay whole."""
    old_csv, old_svg = b"old csv\n" * 10, b"old svg\n" * 10
    (tmp_path / "p.csv").write_bytes(old_csv)
    (tmp_path / "p.svg").write_bytes(old_svg)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

    for option in ("--out", "--plot"):
        target = tmp_path / ("p.csv" if option == "--out" else "p.svg")
        proc = subprocess.run([sys.executable, "-m", "pelmora", "psd", files["a.npy"],
                               "--rate", str(RATE), "--nft", str(NFT), option, str(target)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60,
                              preexec_fn=limit)
        assert proc.returncode == 2
        assert proc.stderr == f"pelmora: error: cannot write {target}: File too large\n"
    assert (tmp_path / "p.csv").read_bytes() == old_csv
    assert (tmp_path / "p.svg").read_bytes() == old_svg
    assert sorted(os.listdir(tmp_path)) == ["p.csv", "p.svg"]


def test_outputs_keep_their_mode(files, tmp_path, capsys):
    (tmp_path / "p.csv").write_text("old\n")
    os.chmod(tmp_path / "p.csv", 0o640)
    assert run(["psd", files["a.npy"], "--rate", RATE, "--nft", NFT, "--out",
                tmp_path / "p.csv"], capsys)[0] == 0
    assert os.stat(tmp_path / "p.csv").st_mode & 0o777 == 0o640
    assert read_csv(tmp_path / "p.csv")[0] == ["frequency_Hz", "psd [unit²/Hz]"]


def test_coherence_of_silent_bins_is_undefined():
    pxx = np.array([0.0, 1.0, 0.0])
    pxy = np.array([0.0, 0.5 + 0.5j, 0.0])
    np.testing.assert_allclose(report.coherence(pxx, np.array([0.0, 1.0, 2.0]), pxy),
                               [np.nan, 0.5, np.nan], rtol=1e-15)


def test_csv_writes_the_coherence_with_a_silent_channel_as_nan(files, capsys):
    code, out, err = run(["cross", files["table.npy"], "--rate", RATE, "--channel", 2, 1,
                          "--nft", NFT, "--out", "-"], capsys)
    assert code == 0, err
    assert {line.rsplit(",", 1)[1] for line in out.splitlines()[1:]} == {"nan"}


def test_npy_is_memory_mapped_copy_on_write(files):
    rec = readers.open_recording(files["table.npy"])
    assert isinstance(rec.table, np.memmap) and rec.table.mode == "c"
    channel = rec.channel(2, np.dtype(np.float64))
    np.testing.assert_array_equal(channel[10:20], A[10:20])


ERRORS = [
    (["psd", "missing.wav", "--nft", 64], "missing.wav: no such file"),
    (["psd", "@data.xyz", "--nft", 64], "unknown file format '.xyz'"),
    (["psd", "@bad.wav", "--nft", 64], "cannot read as WAV"),
    (["psd", "@cut4.wav", "--nft", 64], "cut4.wav: cannot read as WAV"),
    (["psd", "@cut20.wav", "--nft", 64], "cut20.wav: cannot read as WAV"),
    (["psd", "@cut40.wav", "--nft", 64], "cut40.wav: cannot read as WAV"),
    (["psd", "@cube.npy", "--nft", 64, "--rate", 1], "found shape (10, 2, 2)"),
    (["psd", "@table.npy", "--nft", 64, "--rate", 1, "--channel", 3], "has 3 channels"),
    (["psd", "@table.npy", "--nft", 64, "--rate", 1, "--confidence", 0.9],
     "table.npy, 3 channels: --confidence takes one channel"),
    (["psd", "@rows.npy", "--nft", 64, "--rate", 1], "add --transpose"),
    (["psd", "@rows.npy", "--nft", 64, "--rate", 1, "--channel", 0], "add --transpose"),
    (["psd", "@a.npy", "--nft", 64, "--rate", 1, "--transpose"], "needs a 2-D array"),
    (["psd", "@table.csv", "--nft", 64, "--rate", 1, "--column", "c"],
     "no column named 'c' (t, b, a)"),
    (["psd", "@stamped.csv", "--nft", 64, "--rate", 1, "--column", "time"],
     "column 0 'time' is not numeric"),
    (["psd", "@stamped.csv", "--nft", 64, "--rate", 1, "--confidence", 0.9],
     "stamped.csv, 2 channels: --confidence takes one channel"),
    (["psd", "@text_cell.csv", "--nft", 64, "--rate", 1],
     "line 7, column 1: 'n/a' is not a number"),
    (["psd", "@mono16.wav", "--nft", 64, "--channel", 1], "has 1 channel;"),
    (["psd", "@short.npy", "--nft", 256, "--rate", 1], "shorter than one segment"),
    # the length is checked before the estimator allocates anything
    (["psd", "@a.npy", "--nft", 2_000_000_000, "--rate", 1], "shorter than one segment"),
    (["psd", "@a.npy", "--rate", 1, "--rbw", 1e-300], "the finest for it is 0.000125 Hz"),
    (["psd", "@a.npy", "--nft", 64], "give --rate"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 0], "--nft: must be a positive number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--rbw", 2], "not allowed with"),
    (["psd", "@a.npy", "--rate", 1, "--nft", "abc"], "--nft: must be a number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--threads", 1.5], "whole number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--threads", 10000], "at most 4096"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--step", -0.5], "fraction of Nft in (0, 1]"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--step", 50], "fraction of Nft in (0, 1]"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--step", 0.001], "hop of 0"),
    (["psd", "@a.npy", "--rate", 1000, "--rbw", 2000], "at most 500 Hz"),
    (["psd", "@a.npy", "--rate", 8000, "--rbw", 8000],
     "coarser than a rate of 8000 Hz allows"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--window", "nosuch"], "--window nosuch:"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--window", "kaiser,x"],
     "must be numbers"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--window", "kaiser,nan"],
     "must be finite numbers"),
    (["psd", "@nan.npy", "--rate", 1, "--nft", 64], "channel 0: sample 100 is nan"),
    (["psd", "@inf.csv", "--rate", 1, "--nft", 64], "column 0 'a': sample 5 is inf"),
    (["psd", "@big.npy", "--rate", 1, "--nft", 64, "--float32"], "sample 0 is inf"),
    (["cross", "@nan.npy", "@b.npy", "--rate", 1, "--nft", 64], "give --nan omit"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@p.txt"],
     "p.txt: unsupported format '.txt'; name the file .csv or .npz"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@noext"],
     "noext: no extension; name the file .csv or .npz"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@nodir"], "does not exist"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@a.npy"], "is an input file"),
    (["cross", "@a.npy", "@b.npy", "--rate", 1, "--nft", 64, "--out", "@b.npy"],
     "is an input file"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@p.png", "--plot", "@p.png"],
     "both name"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--plot", "@p.xyz"],
     "unsupported plot format '.xyz'"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--plot", "@noext"], "no extension"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--plot", "@dir"], "is a directory"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--plot", "-"], "plots go to a file"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--fmin", 0.4, "--fmax", 0.2],
     "must be below --fmax"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--fmin", 0.501], "no frequency bin"),
    (["cross", "@a.npy", "@a.npy", "@a.npy", "--nft", 64, "--rate", 1],
     "one or two files"),
    (["cross", "@table.npy", "--nft", 64, "--rate", 1], "name the two"),
    (["cross", "@table.npy", "--nft", 64, "--rate", 1, "--channel", 0, 1, 2],
     "at most 2"),
    (["cross", "@stereo16.wav", "@float.wav", "--nft", 64], "choose one"),
    (["cross", "@mono16.wav", "@a.npy", "--nft", 64], "a.npy does not state its sample"),
    (["cross", "@mono16.wav", "@a.npy", "--nft", 64, "--rate", 1000],
     "the sample rates differ"),
    (["psd", "--rate", 1000], "--rate does not apply to the demo"),
    (["crosss", "@a.npy"], "unknown command 'crosss'"),
]


@pytest.mark.parametrize("argv,message", ERRORS, ids=[m for _, m in ERRORS])
def test_errors(files, tmp_path, capsys, argv, message):
    (tmp_path / "dir").mkdir()
    names = dict(files, nodir=str(tmp_path / "no" / "such" / "x.csv"),
                 **{n: str(tmp_path / n) for n in ("p.png", "p.xyz", "p.txt", "noext",
                                                   "dir")})
    argv = [names[a[1:]] if str(a).startswith("@") else a for a in argv]
    before = {p: os.stat(p).st_mtime_ns for p in files.values()}
    code, out, err = run(argv, capsys)
    assert code == 2
    assert err.startswith("pelmora: error: ") and err.count("\n") == 1, err
    assert message in err
    assert {p: os.stat(p).st_mtime_ns for p in files.values()} == before
    assert sorted(os.listdir(tmp_path)) == ["dir"]  # nothing written, not even in part


def test_out_of_memory_is_one_line(files, capsys, monkeypatch):
    def no_memory(*args, **kwargs):
        raise MemoryError()

    monkeypatch.setattr(SpectralSetup, "from_arguments", no_memory)
    code, out, err = run(["psd", files["a.npy"], "--rate", 1, "--nft", 4096], capsys)
    assert code == 2 and err.startswith("pelmora: error: not enough memory")
    assert err.count("\n") == 1


def test_missing_soundfile(files, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "soundfile", None)
    code, out, err = run(["psd", files["mono.flac"], "--nft", NFT], capsys)
    # the extra's own packages: pelmora is on no index
    assert code == 2 and "pip install 'soundfile>=0.12'" in err and "Traceback" not in err


def test_missing_matplotlib(files, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    code, out, err = run(["psd", files["a.npy"], "--rate", RATE, "--nft", NFT,
                          "--plot", tmp_path / "p.png"], capsys)
    assert code == 2 and "pip install 'matplotlib>=3.5'" in err and "Traceback" not in err
    assert not (tmp_path / "p.png").exists()


@pytest.mark.parametrize("opts,work,blocks_done", [
    (["--block-threshold", 1000, "--block-size", 2000], None, "5/5"),  # long input
    ([], 0, "61/61"),  # enough work to expect a second: blocks of whole segments
])
def test_blocks_and_progress_match_one_call(files, tmp_path, capsys, monkeypatch, opts,
                                            work, blocks_done):
    base = ["psd", files["a.npy"], "--rate", RATE, "--nft", NFT]
    assert run([*base, "--out", tmp_path / "one.csv"], capsys)[0] == 0
    if work is not None:
        monkeypatch.setattr(cli_psd, "WORK_FOR_PROGRESS", work)
    code, out, err = run([*base, "--out", tmp_path / "blocks.csv", *opts, "--progress"],
                         capsys)
    assert code == 0
    # 61 segments; 14 per block of 2000 samples: 5 blocks
    count = int(blocks_done.split("/")[1])
    assert err.endswith(f"{blocks_done} blocks\n") and err.count("\r") == count + 1
    np.testing.assert_allclose(read_csv(tmp_path / "blocks.csv")[1],
                               read_csv(tmp_path / "one.csv")[1], rtol=1e-12)
    # not asked for, and stderr is not a terminal: no bar
    code, out, err = run([*base, *opts], capsys)
    assert code == 0 and err == ""


class Clock:
    def __init__(self, times):
        self.times = iter(times)

    def __call__(self):
        return next(self.times)


# seconds at the start and after each of 4 blocks; the bar appears once the
# blocks done project more than a second for all 4
@pytest.mark.parametrize("times,drawn", [
    ([0, 0.1, 0.2, 0.3, 0.4], []),
    ([0, 0.3, 0.6, 0.9, 1.2], [1, 2, 3, 4]),
    ([0, 0.2, 0.9, 1.0, 1.1], [2, 3, 4]),
])
def test_progress_appears_for_slow_runs(times, drawn):
    import io
    stream = io.StringIO()
    bar = progress.TimedProgress(stream, after=1.0, clock=Clock(times))
    for done in range(5):
        bar(done, 4)
    bar.close()
    assert [int(s.split()[-2].split("/")[0]) for s in stream.getvalue().split("\r")[1:]] \
        == drawn
    assert stream.getvalue().endswith("\n") or not drawn


@pytest.mark.parametrize("argv,png,peaks", [
    ([], "demo.png", 3), (["psd", "--peaks", 2], "demo.png", 2),
    (["cross"], "demo-cross.png", 3)])
def test_demo(tmp_path, capsys, monkeypatch, argv, png, peaks):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(argv + ["--plot", png], capsys)
    assert code == 0, err
    assert (tmp_path / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    rows = peak_rows(out)
    # the tones only, strongest first: no bin of the noise is listed
    assert [float(r[1]) for r in rows] == [f for f, _ in demo.TONES][:peaks]
    for row, (freq, amp) in zip(rows, demo.TONES):
        if argv == ["cross"]:
            # coherence near 1, phase of conj(X)·Y = −360 f delay degrees
            assert float(row[3]) > 0.9
            phase = (-360 * freq * demo.DELAY + 180) % 360 - 180
            assert float(row[4]) == pytest.approx(phase, abs=3)
        else:
            # a sine on a bin under a Hann window: A^2 Nft / (3 rate), plus the
            # one-sided noise floor 2 s^2 / rate
            want = amp**2 * demo.NFT / (3 * demo.RATE) + 2 * demo.NOISE_RMS**2 / demo.RATE
            assert float(row[2]) == pytest.approx(want, rel=0.05)


NOISE = np.random.default_rng(5).standard_normal(1 << 16)
F = np.fft.rfftfreq(1024, 1 / 1024)
# name, density (Nft 1024 at 1024 Hz, 1 Hz bins), expected peaks (Hz), count
PEAKS = [
    ("white noise, 1 segment", np.abs(np.fft.rfft(NOISE[:1024])) ** 2, [], 5),
    ("white noise, averaged", welch(NOISE, nft=1024, rate=1024), [], 5),
    ("sloping floor with tones", 1 / (1 + F) * (1 + 0.1 * np.abs(np.sin(F)))
     + 0.1 * np.isin(F, [40, 300]) + 0.01 * (F == 200), [40, 300, 200], 5),
    ("capped", welch(NOISE + np.sin(2 * np.pi * 100 * np.arange(NOISE.size) / 1024)
                     + 0.3 * np.sin(2 * np.pi * 250 * np.arange(NOISE.size) / 1024),
                     nft=1024, rate=1024), [100], 1),
    ("DC and Nyquist are not peaks", np.r_[100.0, np.ones(511), 100.0], [], 5),
    ("silence", np.zeros(513), [], 5),
    ("NaN", np.full(513, np.nan), [], 5),
]


@pytest.mark.parametrize("p,want,count", [c[1:] for c in PEAKS], ids=[c[0] for c in PEAKS])
def test_peaks_stand_out_of_the_noise_strongest_first(p, want, count):
    assert list(F[peaks.find(p, count).bins]) == want


def test_plot_labels(tmp_path):
    f = np.linspace(0, 500, 11)
    p = np.linspace(1, 2, 11)
    fig = report.plot_psd(str(tmp_path / "p.png"), f, p, level=Level("FS"))
    ax = fig.axes[0]
    assert ax.get_xlabel() == "Frequency (Hz)" and "dB re 1 FS\u00b2/Hz" in ax.get_ylabel()
    fig = report.plot_cross(str(tmp_path / "c.png"), f, p, p, p + 0j, logx=True)
    assert len(fig.axes) == 2 and "coherence" in fig.axes[1].get_ylabel()
    assert fig.axes[0].get_xscale() == "log" and fig.axes[0].get_xlim()[0] == 50
    assert (tmp_path / "p.png").exists() and (tmp_path / "c.png").exists()


@pytest.mark.parametrize("logx", [False, True])
def test_peak_labels_do_not_overlap(tmp_path, logx):
    f = np.arange(4097.0)
    p = np.ones_like(f)
    p[[1000, 1010, 1020, 1030, 3000]] = [1e3, 2e3, 1.5e3, 1e3, 1e2]  # crowded, and one alone
    fig = report.plot_psd(str(tmp_path / "p.png"), f, p, marks=[1000, 1010, 1020, 1030, 3000],
                          logx=logx)
    renderer = fig.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in fig.axes[0].texts]
    assert len(boxes) == 5
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])


@pytest.mark.parametrize("argv,code,text", [
    (["--help"], 0, "pelmora cross stereo.wav --channel 0 1"),
    (["psd", "missing.wav", "--nft", "8"], 2, "pelmora: error: missing.wav: no such file"),
])
def test_python_dash_m(tmp_path, argv, code, text):
    proc = subprocess.run([sys.executable, "-m", "pelmora", *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == code
    assert text in proc.stdout + proc.stderr and "Traceback" not in proc.stderr
