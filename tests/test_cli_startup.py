"""The installed ``pelmora`` command answers its help, its version and a mistyped option
without importing SciPy or the native modules; ``import pelmora`` anywhere else imports
the library whole. A reader that closes the command's output ends it quietly."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.io import wavfile

COMMAND = Path(sys.executable).with_name("pelmora")
HEAVY = ("scipy", "pelmora._engine", "pelmora.cdensor")

pytestmark = pytest.mark.skipif(not COMMAND.is_file(), reason="needs the installed command")


def imported_modules(stderr):
    """The modules that ``PYTHONPROFILEIMPORTTIME`` reports as imported."""
    return {line.rsplit("|", 1)[1].strip() for line in stderr.splitlines()
            if line.startswith("import time:") and "|" in line}


@pytest.mark.parametrize("argv, status, shown", [
    (["--help"], 0, "usage: pelmora"),
    (["--version"], 0, "pelmora 0.1"),
    (["psd", "--help"], 0, "--nft N"),
    (["matrix", "--help"], 0, "--pairs"),
    (["scalogram", "--help"], 0, "--wavelet"),
    (["lombscargle", "--help"], 0, "usage: pelmora lombscargle"),
    (["psd", "--nft", "many"], 2, "must be a number"),
    (["spectrogram", "rec.wav", "--no-such-option"], 2, "unrecognized arguments"),
])
def test_parsing_alone_imports_neither_scipy_nor_the_native_modules(argv, status, shown):
    done = subprocess.run([str(COMMAND), *argv], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPROFILEIMPORTTIME="1"))
    assert done.returncode == status
    assert shown in done.stdout + done.stderr
    modules = imported_modules(done.stderr)
    assert "pelmora.cli.options" in modules  # the report was read
    assert [m for m in modules if m.split(".")[0] == "scipy" or m in HEAVY] == []


LIBRARY_USER = """
import sys
import pelmora
missing = [name for name in pelmora.__all__ if name not in vars(pelmora)]
print(missing, "pelmora._engine" in sys.modules, "scipy.signal" in sys.modules)
"""


def test_a_program_that_imports_pelmora_gets_every_public_name_at_once():
    done = subprocess.run([sys.executable, "-c", LIBRARY_USER], capture_output=True,
                          text=True, timeout=60, check=True)
    assert done.stdout.split() == ["[]", "True", "True"]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("pipe") / "three.wav"
    noise = np.random.default_rng(7).standard_normal((8000, 3))
    wavfile.write(path, 8000, (noise * 3000).astype(np.int16))
    return str(path)


def run_into_a_closed_pipe(argv):
    """argv run with its standard output a pipe whose reader has gone before it writes."""
    read, write = os.pipe()
    os.close(read)
    try:
        return subprocess.run(argv, stdout=write, stderr=subprocess.PIPE, text=True,
                              timeout=120)
    finally:
        os.close(write)


# The work done, the reader gone: the command's own status (its --plot is still written).
@pytest.mark.parametrize("argv", [
    ["matrix", "{}"],
    ["matrix", "{}", "--out", "-", "--plot", "{}.png"],
    ["psd", "{}"],
    ["psd", "{}", "--out", "-"],
    ["spectrogram", "{}", "--channel", "0", "--out", "-"],
    ["--version"],
    ["lombscargle", "--help"],
])
def test_a_closed_pipe_ends_the_command_quietly(recording, argv):
    done = run_into_a_closed_pipe([str(COMMAND), *(a.format(recording) for a in argv)])
    assert "Traceback" not in done.stderr and "Broken" not in done.stderr, done.stderr
    assert done.returncode == 0
    if "--plot" in argv:
        assert Path(recording + ".png").stat().st_size > 0


STOPPED_BY_THE_PIPE = """
import sys
from pelmora.cli.options import exit_status
sys.exit(exit_status(lambda: None, lambda args: print("#" * 100_000) or 0, ""))
"""


def test_a_command_stopped_by_a_closed_pipe_ends_with_the_status_of_sigpipe():
    done = run_into_a_closed_pipe([sys.executable, "-c", STOPPED_BY_THE_PIPE])
    assert (done.returncode, done.stderr) == (141, "")
