"""The pelmora command on small recordings: inputs, outputs, errors and the demo."""

import subprocess
import sys

import numpy as np
import pytest
from scipy.io import wavfile

from pelmora import cli, demo, readers, report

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


def welch(x, y=None, nft=NFT, rate=RATE, step=0.5):
    """One-sided Welch density from its definition: periodic Hann of mean 1,
    2/(M Nft rate) times the sum of X conj(Y) over M segments, bin 0 halved."""
    w = np.hanning(nft + 1)[:-1]
    w = w / w.mean()
    hop = int(nft * step)
    m = (len(x) - nft) // hop + 1
    idx = np.arange(m)[:, None] * hop + np.arange(nft)
    fx = np.fft.rfft(x[idx] * w, axis=1)
    fy = fx if y is None else np.fft.rfft(y[idx] * w, axis=1)
    p = 2 * (fx * fy.conj()).sum(axis=0) / (m * nft * rate)
    p[0] /= 2
    return p if y is not None else p.real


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
    return {p.name: str(p) for p in d.iterdir()}


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def peak_rows(out):
    return [line.split() for line in out.splitlines() if line and not line.startswith("#")]


def read_csv(path):
    with open(path) as fh:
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
]


@pytest.mark.parametrize("name,opts,samples,rtol", PSD_INPUTS)
def test_psd_of_file(files, tmp_path, capsys, name, opts, samples, rtol):
    out_csv = tmp_path / "psd.csv"
    code, out, err = run(["psd", files[name], "--nft", NFT, "--out", out_csv, *opts], capsys)
    assert code == 0, err
    header, table = read_csv(out_csv)
    assert header == ["frequency_Hz", "psd"]
    np.testing.assert_array_equal(table[:, 0], np.fft.rfftfreq(NFT, 1 / RATE))
    want = welch(samples)
    np.testing.assert_allclose(table[:, 1], want, rtol=rtol, atol=rtol * want.max())
    rows = peak_rows(out)
    assert len(rows) == 5 and float(rows[0][1]) == 1000.0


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
    assert header == ["frequency_Hz", "pxx", "pyy", "pxy_re", "pxy_im", "coherence"]
    pxx, pyy, pxy = welch(x), welch(y), welch(x, y)
    coh = np.abs(pxy) ** 2 / (pxx * pyy)
    for col, want in zip(table.T[1:], [pxx, pyy, pxy.real, pxy.imag, coh]):
        np.testing.assert_allclose(col, want, rtol=1e-9, atol=1e-12 * np.abs(want).max())
    top = peak_rows(out)[0]  # rank, frequency, |pxy|, coherence, phase
    assert float(top[1]) == 1000.0 and float(top[3]) > 0.99
    assert float(top[4]) == pytest.approx(360 * 1000 * 1e-4, abs=2)


def test_coherence_of_silent_bins_is_zero():
    pxx = np.array([0.0, 1.0, 0.0])
    pxy = np.array([0.0, 0.5 + 0.5j, 0.0])
    np.testing.assert_array_equal(report.coherence(pxx, np.array([0.0, 1.0, 2.0]), pxy),
                                  [0.0, 0.5, 0.0])


def test_npy_is_memory_mapped_copy_on_write(files):
    rec = readers.open_recording(files["table.npy"])
    assert isinstance(rec.table, np.memmap) and rec.table.mode == "c"
    channel = rec.channel(2, np.dtype(np.float64))
    np.testing.assert_array_equal(channel[10:20], A[10:20])


ERRORS = [
    (["psd", "missing.wav", "--nft", 64], "missing.wav: no such file"),
    (["psd", "@data.xyz", "--nft", 64], "unknown file format '.xyz'"),
    (["psd", "@bad.wav", "--nft", 64], "cannot read as WAV"),
    (["psd", "@cube.npy", "--nft", 64, "--rate", 1], "found shape (10, 2, 2)"),
    (["psd", "@table.npy", "--nft", 64, "--rate", 1, "--channel", 3], "has 3 channels"),
    (["psd", "@table.npy", "--nft", 64, "--rate", 1], "choose one with --channel"),
    (["psd", "@table.csv", "--nft", 64, "--rate", 1, "--column", "c"],
     "no column named 'c' (t, b, a)"),
    (["psd", "@mono16.wav", "--nft", 64, "--channel", 1], "has 1 channel;"),
    (["psd", "@short.npy", "--nft", 256, "--rate", 1], "shorter than one segment"),
    (["psd", "@a.npy", "--nft", 64], "give --rate"),
    (["psd", "@a.npy", "--rate", 1], "--nft N or --rbw"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 0], "--nft: must be a positive number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--rbw", 2], "not allowed with"),
    (["psd", "@a.npy", "--rate", 1, "--nft", "abc"], "--nft: must be a number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--threads", 1.5], "whole number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--step", -0.5], "positive number"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--step", 0.001], "hop of 0"),
    (["psd", "@a.npy", "--rate", 1000, "--rbw", 2000], "Nft must be at least 1"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--window", "nosuch"],
     "cannot set up the estimator"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--window", "kaiser,x"],
     "must be numbers"),
    (["psd", "@a.npy", "--rate", 1, "--nft", 64, "--out", "@nodir"],
     "cannot write"),
    (["cross", "@a.npy", "@b_short.npy", "--nft", 64, "--rate", 1], "differ in length"),
    (["cross", "@a.npy", "@a.npy", "@a.npy", "--nft", 64, "--rate", 1],
     "one or two files"),
    (["cross", "@table.npy", "--nft", 64, "--rate", 1], "name the two"),
    (["cross", "@table.npy", "--nft", 64, "--rate", 1, "--channel", 0, 1, 2],
     "at most 2"),
    (["cross", "@stereo16.wav", "@float.wav", "--nft", 64], "choose one"),
    (["psd", "--rate", 1000], "--rate does not apply to the demo"),
]


@pytest.mark.parametrize("argv,message", ERRORS, ids=[m for _, m in ERRORS])
def test_errors(files, tmp_path, capsys, argv, message):
    names = dict(files, nodir=str(tmp_path / "no" / "such" / "x.csv"))
    argv = [names[a[1:]] if str(a).startswith("@") else a for a in argv]
    code, out, err = run(argv, capsys)
    assert code == 2
    assert "Traceback" not in err
    lines = err.strip().splitlines()
    assert message in lines[-1]
    if "usage:" not in err:  # our own errors are one line
        assert len(lines) == 1 and lines[0].startswith("pelmora: error: ")


def test_missing_matplotlib(files, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    code, out, err = run(["psd", files["a.npy"], "--rate", RATE, "--nft", NFT,
                          "--plot", tmp_path / "p.png"], capsys)
    assert code == 2 and "pelmora[plot]" in err and "Traceback" not in err
    assert not (tmp_path / "p.png").exists()


def test_blocks_and_progress_match_one_call(files, tmp_path, capsys):
    base = ["psd", files["a.npy"], "--rate", RATE, "--nft", NFT]
    assert run([*base, "--out", tmp_path / "one.csv"], capsys)[0] == 0
    code, out, err = run([*base, "--out", tmp_path / "blocks.csv", "--block-threshold", 1000,
                          "--block-size", 2000, "--progress"], capsys)
    assert code == 0
    # 61 segments, 14 per block of 2000 samples: 5 blocks
    assert err.endswith("5/5 blocks\n") and err.count("\r") == 6
    np.testing.assert_allclose(read_csv(tmp_path / "blocks.csv")[1],
                               read_csv(tmp_path / "one.csv")[1], rtol=1e-12)
    # not asked for, and stderr is not a terminal: no bar
    code, out, err = run([*base, "--block-threshold", 1000, "--block-size", 2000], capsys)
    assert code == 0 and err == ""


@pytest.mark.parametrize("argv,png", [([], "demo.png"), (["psd", "--peaks", 3], "demo.png"),
                                      (["cross"], "demo-cross.png")])
def test_demo(tmp_path, capsys, monkeypatch, argv, png):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(argv, capsys)
    assert code == 0, err
    assert (tmp_path / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    rows = peak_rows(out)[:3]
    assert [float(r[1]) for r in rows] == [f for f, _ in demo.TONES]
    for row, (freq, amp) in zip(rows, demo.TONES):
        if argv == ["cross"]:
            # coherence near 1, phase of X conj(Y) = 360 f delay degrees
            assert float(row[3]) > 0.9
            phase = (360 * freq * demo.DELAY + 180) % 360 - 180
            assert float(row[4]) == pytest.approx(phase, abs=3)
        else:
            # a sine on a bin: A^2 Nft / (2 rate), plus the noise floor 3 s^2 / rate
            want = amp**2 * demo.NFT / (2 * demo.RATE) + 3 * demo.NOISE_RMS**2 / demo.RATE
            assert float(row[2]) == pytest.approx(want, rel=0.05)


def test_plot_labels(tmp_path):
    f = np.linspace(0, 500, 11)
    p = np.linspace(1, 2, 11)
    fig = report.plot_psd(str(tmp_path / "p.png"), f, p, unit="FS")
    ax = fig.axes[0]
    assert ax.get_xlabel() == "Frequency (Hz)" and "dB re 1 FS\u00b2/Hz" in ax.get_ylabel()
    fig = report.plot_cross(str(tmp_path / "c.png"), f, p, p, p + 0j)
    assert len(fig.axes) == 2 and "coherence" in fig.axes[1].get_ylabel()
    assert (tmp_path / "p.png").exists() and (tmp_path / "c.png").exists()


@pytest.mark.parametrize("argv,code,text", [
    (["--help"], 0, "pelmora cross stereo.wav --channel 0 1"),
    (["psd", "missing.wav", "--nft", "8"], 2, "pelmora: error: missing.wav: no such file"),
])
def test_python_dash_m(tmp_path, argv, code, text):
    proc = subprocess.run([sys.executable, "-m", "pelmora", *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == code
    assert text in proc.stdout + proc.stderr and "Traceback" not in proc.stderr
