"""The pelmora command on damaged and hostile files: nothing it was not asked to write is
touched, and every fault is one line on stderr with exit status 2."""

import os
import resource
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest
from numpy.lib import format as npy_format

from pelmora import cli

RATE = 1000
NAN_AT = 4321
KEEP = b"keep\n"
# the NPY file's refusal, which every other input of NaN must repeat
NAN_MESSAGE = f": sample {NAN_AT} is nan; give --"


def wav(fmt=(1, 1, RATE, 2 * RATE, 2, 16), data=b"\0\1" * 100, riff=None, data_size=None):
    """A 16-bit PCM WAV file of a few bytes, with any of its header fields falsified."""
    body = (b"WAVEfmt " + struct.pack("<I", 16) + struct.pack("<HHIIHH", *fmt) + b"data"
            + struct.pack("<I", len(data) if data_size is None else data_size) + data)
    return b"RIFF" + struct.pack("<I", len(body) if riff is None else riff) + body


def chunk(name, size, body=b""):
    return name + struct.pack("<I", size) + body


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("damaged")
    signal = np.random.default_rng(3).standard_normal(5000)
    signal[NAN_AT] = np.nan
    np.save(d / "nan.npy", signal)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, 2 * RATE, 2, 16)
    files = {
        "short.wav": wav(data_size=400),  # cut after 100 of its 200 samples
        "channels0.wav": wav(fmt=(1, 0, RATE, 2 * RATE, 2, 16)),
        "align0.wav": wav(fmt=(1, 1, RATE, 0, 0, 16)),
        "nodata.wav": b"RIFF" + struct.pack("<I", 28) + b"WAVE" + chunk(b"fmt ", 16, fmt),
        "riffsmall.wav": wav(riff=10),
        "chunk4g.wav": b"RIFF" + struct.pack("<I", 100) + b"WAVE"
                       + chunk(b"JUNK", 0xFFFFFFF0, bytes(20)),
        "fmt4g.wav": b"RIFF" + struct.pack("<I", 100) + b"WAVE" + chunk(b"fmt ", 0xFFFFFFF0, fmt),
        "keep.csv": KEEP, "demo.png": KEEP, "demo-cross.png": KEEP,
    }
    for name, content in files.items():
        (d / name).write_bytes(content)
    with open(d / "huge.npy", "wb") as fh:
        npy_format.write_array_header_1_0(
            fh, {"descr": "<f8", "fortran_order": False, "shape": (2**60,)})
        fh.write(bytes(16))
    try:
        import soundfile
    except (ImportError, OSError):
        pass
    else:
        soundfile.write(d / "ok.flac", np.sin(np.arange(20000) * 0.1) / 2, RATE)
        whole = (d / "ok.flac").read_bytes()
        (d / "cut.flac").write_bytes(whole[:len(whole) // 2])
        (d / "corrupt.flac").write_bytes(whole[:4000] + bytes(200) + whole[4200:])
    try:
        import h5py
    except ImportError:
        return d
    rates = {"rate0": 0, "rate-5": -5, "ratenan": np.nan, "rateinf": np.inf,
             "ratefast": "fast", "ratearray": np.array([1000.0, 2000.0])}
    for name, rate in rates.items():
        with h5py.File(d / f"{name}.h5", "w") as f:
            f.create_dataset("x", data=np.zeros(1000)).attrs["rate"] = rate
    with h5py.File(d / "nan.h5", "w") as f:
        f.create_dataset("x", data=signal, chunks=(1000,)).attrs["rate"] = RATE
    with h5py.File(d / "strings.h5", "w") as f:
        f.create_dataset("x", data=["a", "bb", "ccc"], dtype=h5py.string_dtype())
    try:
        import zarr
    except ImportError:
        return d
    store = zarr.create_array(str(d / "nan.zarr"), shape=signal.shape, chunks=(999,),
                              dtype="float64")
    store[:] = signal
    store.attrs["rate"] = RATE
    return d


OUT = ["--out", "keep.csv"]
STORE_ERRORS = [
    (f"{name}.h5", "its attribute rate is") for name in
    ("rate0", "rate-5", "ratenan", "rateinf", "ratefast", "ratearray")
] + [("strings.h5", "holds object values, not real samples"),
     ("nan.h5", NAN_MESSAGE), ("nan.zarr", NAN_MESSAGE)]


# command, exit status, a fragment of stderr, files that must keep their bytes
CASES = [
    pytest.param(["psd"], 0, "", ["demo.png"], id="demo keeps demo.png"),
    pytest.param(["cross"], 0, "", ["demo-cross.png"], id="cross demo"),
    pytest.param(["psd", "short.wav", "--nft", 16], 0,
                 "warning: short.wav: read 100 of 200 samples", [], id="cut WAV"),
    pytest.param(["psd", "channels0.wav", "--nft", 16, *OUT], 2, "states 0 channels",
                 ["keep.csv"], id="WAV of 0 channels"),
    pytest.param(["psd", "align0.wav", "--nft", 16, *OUT], 2, "0 bytes per frame",
                 ["keep.csv"], id="WAV block align 0"),
    pytest.param(["psd", "nodata.wav", "--nft", 16, *OUT], 2, "no data chunk",
                 ["keep.csv"], id="WAV without data"),
    pytest.param(["psd", "riffsmall.wav", "--nft", 16, *OUT], 2,
                 "RIFF header states 10 bytes", ["keep.csv"], id="RIFF size too small"),
    pytest.param(["cross", "chunk4g.wav", "chunk4g.wav", "--nft", 16, *OUT], 2,
                 "JUNK chunk states 4294967280 bytes", ["keep.csv"], id="4 GB chunk"),
    pytest.param(["spectrogram", "fmt4g.wav", "--out", "s.npz"], 2,
                 "fmt chunk states 4294967280 bytes", [], id="4 GB fmt chunk"),
    pytest.param(["psd", "huge.npy", "--rate", RATE, "--nft", 16, *OUT], 2,
                 "states shape (1152921504606846976,)", ["keep.csv"], id="NPY 2**60"),
    pytest.param(["psd", "nan.npy", "--rate", RATE, "--nft", 256, *OUT], 2,
                 "nan.npy, channel 0" + NAN_MESSAGE, ["keep.csv"], id="NaN in NPY"),
    pytest.param(["psd", "cut.flac", "--nft", 256, *OUT], 2, "cut.flac: cannot decode",
                 ["keep.csv"], id="cut FLAC"),
    pytest.param(["spectrogram", "corrupt.flac", "--out", "s.npz"], 2,
                 "corrupt.flac: cannot decode", [], id="corrupt FLAC"),
] + [
    pytest.param([command, name, option, 256, "--out", out], 2, message, untouched,
                 id=f"{command} {name}")
    for name, message in STORE_ERRORS
    for command, option, out, untouched in (("psd", "--nft", "keep.csv", ["keep.csv"]),
                                            ("spectrogram", "--nperseg", "s.npz", []))
]


@pytest.mark.parametrize("argv,status,message,untouched", CASES)
def test_damaged_inputs(folder, monkeypatch, capsys, argv, status, message, untouched):
    inputs = [a for a in argv if isinstance(a, str) and "." in a and a not in untouched]
    for name in inputs:
        if not (folder / name).exists() and name != "s.npz":
            pytest.skip(f"{name} needs an optional reader (soundfile, h5py or zarr)")
    monkeypatch.chdir(folder)
    before = {name: (folder / name).read_bytes() for name in untouched}
    code = cli.main([str(a) for a in argv])
    err = capsys.readouterr().err
    assert code == status, err
    assert message in err
    assert "Traceback" not in err
    if status == 2:
        assert len(err.strip().splitlines()) == 1 and err.startswith("pelmora: error: ")
    assert {name: (folder / name).read_bytes() for name in untouched} == before


def test_nan_on_standard_input_is_refused_like_a_file(tmp_path):
    samples = np.zeros(5000)
    samples[NAN_AT] = np.nan
    done = subprocess.run([sys.executable, "-m", "pelmora", "psd", "-", "--dtype", "float64",
                           "--rate", str(RATE), "--nft", "256"], input=samples.tobytes(),
                          capture_output=True, cwd=tmp_path, timeout=60, text=False)
    err = done.stderr.decode()
    assert done.returncode == 2, err
    assert err.strip() == f"pelmora: error: standard input{NAN_MESSAGE}nan omit to leave " \
                          "out the segments that hold such samples (gaps, empty cells), or " \
                          "--nan propagate to keep them (the results become NaN)"


def _fifo(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # a reader, so the writer can open


def _device(path):
    # the null device: made here as root, otherwise /dev/null, which only root could break
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        return None, "/dev/null"
    return None, str(path)


@pytest.mark.parametrize("kind", ["fifo", "device", "symlink", "dangling symlink"])
def test_out_onto_special_files(folder, tmp_path, capsys, kind):
    target = tmp_path / "node"
    reader = None
    if kind == "fifo":
        reader = _fifo(target)
        out = str(target)
    elif kind == "device":
        reader, out = _device(target)
    else:
        if kind == "symlink":
            target.write_bytes(KEEP)
        (tmp_path / "link.csv").symlink_to(target)
        out = str(tmp_path / "link.csv")
    before = os.lstat(out)
    try:
        code = cli.main(["psd", str(folder / "nan.npy"), "--allow-nonfinite", "--rate",
                         str(RATE), "--nft", "256", "--out", out])
        written = os.read(reader, 1 << 16) if reader is not None else None
    finally:
        if reader is not None:
            os.close(reader)
    assert code == 0, capsys.readouterr().err
    after = os.lstat(out)
    assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode)
    assert after.st_ino == before.st_ino  # the node or link itself, not a new file
    if kind == "fifo":
        assert written.startswith("frequency_Hz,psd [unit²/Hz]\n".encode())
    if "symlink" in kind:
        assert target.read_bytes().startswith("frequency_Hz,psd [unit²/Hz]\n".encode())
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".part")] == []


def _limited(megabytes):
    limit = megabytes << 20
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# AddressSanitizer maps terabytes of shadow memory at start: no address-space limit.
@pytest.mark.skipif(bool(os.environ.get("PELMORA_ASAN")), reason="address-space limit")
def test_huge_format_chunk_under_a_memory_limit_is_a_damaged_file(folder):
    done = subprocess.run([sys.executable, "-m", "pelmora", "psd", "fmt4g.wav", "--nft", "16"],
                          cwd=folder, capture_output=True, text=True, timeout=120,
                          preexec_fn=_limited(2048))
    assert done.returncode == 2, done.stderr
    assert "fmt chunk states 4294967280 bytes" in done.stderr
    assert "--nft" not in done.stderr


INTERRUPT_IMPORT = """
import sys

class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[1]:
            raise KeyboardInterrupt

sys.meta_path.insert(0, Interrupt())
sys.argv[0] = sys.argv[2]
from pelmora.cli import main
sys.exit(main([]))
"""


# the first modules the command needs (NumPy, SciPy, the native core; these two once its
# arguments are parsed) and its own last one
@pytest.mark.parametrize("module", ["numpy", "scipy.signal", "pelmora._engine",
                                    "pelmora.cli.psd"])
def test_ctrl_c_while_the_commands_are_imported(module):
    done = subprocess.run([sys.executable, "-c", INTERRUPT_IMPORT, module, "/bin/pelmora"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 130, done.stderr
    assert done.stderr.strip() == "pelmora: interrupted"


def test_ctrl_c_while_another_program_imports_the_package_stays_its_own():
    done = subprocess.run([sys.executable, "-c", INTERRUPT_IMPORT, "numpy", "analysis.py"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 130 and "KeyboardInterrupt" in done.stderr
