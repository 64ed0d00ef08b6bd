"""The runnable examples keep working."""

import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_quickstart_finds_both_sines(tmp_path):
    # Run from a scratch folder, so that the installed package is the one imported.
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "peak at   50.00 Hz" in done.stdout
    assert "peak at  120.00 Hz" in done.stdout


def test_scipy_dropin_matches_scipy_and_parseval(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "scipy_dropin.py")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    numbers = [float(v) for v in re.findall(r"-?\d+\.\d+(?:e-?\d+)?", done.stdout)]
    # two timings, the deviation, the variance and its expectation, the peak's bin
    deviation, variance, expected, peak = numbers[2:6]
    assert deviation < 1e-12
    assert abs(variance - expected) < 0.05
    assert abs(peak - 1000.0) < 48_000 / 4096


def test_many_channels_example_runs(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "many_channels.py")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "coherence of 0 and 1" in done.stdout and "max hold" in done.stdout
