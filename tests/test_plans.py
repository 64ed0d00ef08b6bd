"""Measured plans kept per machine: the same call gives the same bits in one process
(after its plans were let go) and in every process on the machine, processes that start
together leave a file FFTW takes, a file it refuses is ignored with one warning and made
again, and a cache directory that cannot be written leaves the plans in memory."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pelmora
from pelmora import _engine

# Short lengths, which FFTW measures in milliseconds.
LENGTHS = (48, 60, 96)

CALL = textwrap.dedent("""
    import sys
    import numpy as np
    import pelmora
    x = np.random.default_rng(1).standard_normal((2, 4000))
    results = [pelmora.welch(x, nperseg=n)[1] for n in {lengths}]
    results += [pelmora.istft(pelmora.stft(x, nperseg=n)[2], nperseg=n)[1] for n in {lengths}]
    np.save(sys.argv[1], np.concatenate([r.ravel() for r in results]))
""").format(lengths=LENGTHS)


def start(cache, out, mode="machine"):
    env = dict(os.environ, PELMORA_PLANS=mode, PELMORA_CACHE_DIR=str(cache))
    return subprocess.Popen([sys.executable, "-c", CALL, str(out)], env=env,
                            stderr=subprocess.PIPE, text=True)


def finish(process):
    _, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    return err


def same_bits(a, b):
    return np.array_equal(np.load(a).view(np.uint8), np.load(b).view(np.uint8))


@pytest.fixture
def measured_plans():
    previous = pelmora.set_plan_mode("process")
    yield
    pelmora.set_plan_mode(previous)


def test_a_length_planned_again_after_eviction_gives_the_same_bits(measured_plans):
    x = np.random.default_rng(2).standard_normal(5000)
    first = pelmora.welch(x, nperseg=60)[1]
    for n in range(8, 8 + 70):  # more lengths than the cache keeps: 60 is let go
        pelmora.welch(x[:400], nperseg=n)
    again = pelmora.welch(x, nperseg=60)[1]
    assert np.array_equal(first.view(np.uint8), again.view(np.uint8))


def test_processes_on_one_machine_give_the_same_bits(tmp_path):
    # Three processes that start together, with nothing measured yet, then one more.
    together = [start(tmp_path, tmp_path / f"{k}.npy") for k in range(3)]
    for p in together:
        finish(p)
    finish(start(tmp_path, tmp_path / "later.npy"))
    for k in range(3):
        assert same_bits(tmp_path / "later.npy", tmp_path / f"{k}.npy")
    files = sorted(p.name for p in tmp_path.glob("wisdom-*.txt"))
    assert files and not list(tmp_path.glob("*.tmp.*"))
    env = dict(os.environ, PELMORA_PLANS="machine", PELMORA_CACHE_DIR=str(tmp_path))
    check = subprocess.run([sys.executable, "-W", "error", "-c",
                            "from pelmora import _engine; print(_engine.wisdom_files())"],
                           env=env, capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stderr
    assert "False" not in check.stdout


def test_a_file_fftw_refuses_is_ignored_with_one_warning_and_written_anew(tmp_path):
    finish(start(tmp_path, tmp_path / "before.npy"))
    wisdom = sorted(tmp_path.glob("wisdom-*-double-*.txt"))[0]
    wisdom.write_text("(fftw-3.3 this is not wisdom")
    err = finish(start(tmp_path, tmp_path / "after.npy"))
    assert err.count("RuntimeWarning") == 1 and str(wisdom) in err
    assert wisdom.read_text().startswith("(fftw-3") and "not wisdom" not in wisdom.read_text()


@pytest.mark.parametrize("cache", ["a-file", "a-file/below"])
def test_a_cache_directory_that_cannot_be_made_keeps_plans_in_memory(tmp_path, cache):
    (tmp_path / "a-file").write_text("")  # a folder cannot be made there, even by root
    err = finish(start(tmp_path / cache, tmp_path / "out.npy"))
    assert "Warning" not in err
    assert not list(tmp_path.rglob("wisdom-*"))


@pytest.mark.parametrize("mode", ["machine", "process", "estimate"])
def test_every_mode_gives_the_same_numbers_to_rounding(tmp_path, mode):
    finish(start(tmp_path, tmp_path / f"{mode}.npy", mode))
    x = np.random.default_rng(1).standard_normal((2, 4000))
    want = np.concatenate([pelmora.welch(x, nperseg=n)[1].ravel() for n in LENGTHS])
    got = np.load(tmp_path / f"{mode}.npy")[:want.size]
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15 * np.abs(want).max())


def test_mode_arguments_are_checked():
    with pytest.raises(ValueError, match="mode='fast' must be one of"):
        pelmora.set_plan_mode("fast")
    env = dict(os.environ, PELMORA_PLANS="sometimes")
    done = subprocess.run([sys.executable, "-c", "import pelmora; print(pelmora.plan_mode())"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "machine" and "PELMORA_PLANS='sometimes'" in done.stderr
    assert _engine.wisdom_files()[0][0] == ""  # the suite plans by estimate, in memory
