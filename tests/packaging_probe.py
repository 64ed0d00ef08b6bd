"""What an installed pelmora computes, and where its native code came from.

The packaging tests import this module in the development environment and run it as a
script in the environments that a wheel or an sdist was installed into:

    python packaging_probe.py RESULTS.npz

writes the arrays of every entry of RESULTS, and those of PEERS under "peer:" names, to
RESULTS.npz and prints, as JSON, the extension modules the package holds, the files the
loader mapped for each library whose name starts with "libfftw", whether the test-only
fault hook was compiled in, and whether the interpreter lock is on after the import (a
free-threaded Python keeps it off).
"""

import importlib
import importlib.machinery
import json
import sys
from pathlib import Path

import numpy as np
import scipy.signal

import pelmora
from pelmora.cdensor import CDensor, CDensor32

RATE = 1000.0

# A program that exits while daemon threads are inside calls: the interpreter ends them
# by a forced unwind, which must pass through the modules. It prints "exiting" last.
# `call` runs in a loop, its round counted by i (a call that caches what a shape needs
# can take a new shape each round).
def exit_during(call):
    return f"""
import threading, time
import numpy as np
import pelmora

x = np.random.default_rng(0).standard_normal((8, 2_000_000))

def busy():
    i = 0
    while True:
        i += 1
        {call}

for _ in range(2):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.5)
print("exiting")
"""


EXIT_DURING_A_CALL = exit_during("pelmora.welch(x, nperseg=4096, workers=2)")


def signals():
    """Two correlated float64 signals, the same on every run."""
    rng = np.random.default_rng(14)
    x = rng.standard_normal(1 << 16)
    y = np.roll(x, 7) + 0.5 * rng.standard_normal(x.size)
    return x, y


def single(x):
    return x.astype(np.float32)


# name -> the arrays one call gives on the signals of signals(). A function of the package
# that should give the same bits in every build gets one line here.
RESULTS = {
    "CDensor.psd": lambda x, y: [CDensor(Nft=1024, rate=RATE).psd(x)],
    "CDensor.cross": lambda x, y: CDensor(Nft=1000, rate=RATE, window=("kaiser", 8)).cross(x, y),
    "CDensor.psd threads=2": lambda x, y: [CDensor(Nft=512, rate=RATE, threads=2).psd(x)],
    "CDensor32.psd": lambda x, y: [CDensor32(Nft=1024, rate=RATE).psd(single(x))],
    "CDensor32.cross threads=2": lambda x, y: CDensor32(Nft=256, rate=RATE, step=0.25,
                                                       threads=2).cross(single(x), single(y)),
    # The SciPy-compatible functions measure their plans for lengths up to 16384, so
    # their last bits may differ from process to process: compared to rounding.
    "welch": lambda x, y: pelmora.welch(x, fs=RATE, nperseg=1024),
    "csd": lambda x, y: pelmora.csd(x, y, fs=RATE, nperseg=1000, detrend="linear"),
    "coherence": lambda x, y: pelmora.coherence(single(x), single(y), fs=RATE, nperseg=256),
    # Longer transforms are planned without measuring: the same bits in every process.
    "welch nperseg=32768": lambda x, y: pelmora.welch(x, fs=RATE, nperseg=1 << 15),
}


# The same calls made with the SciPy of the environment, which the installed package
# must match to rounding, whatever NumPy and SciPy that Python gets.
PEERS = {
    "welch": lambda x, y: scipy.signal.welch(x, fs=RATE, nperseg=1024),
}


def compute(calls=RESULTS):
    """{"entry/i": i-th array of the entry} for every entry of calls."""
    x, y = signals()
    arrays = {}
    for name, call in calls.items():
        for i, array in enumerate(call(x, y)):
            arrays[f"{name}/{i}"] = np.asarray(array)
    return arrays


def extension_modules():
    """Dotted names of the extension modules inside the installed package, sorted."""
    root = Path(pelmora.__file__).parent
    names = []
    for path in root.rglob("*"):
        # The most specific suffix comes first: cdensor.cpython-311-x86_64-linux-gnu.so
        # also ends with .so.
        suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES
                       if path.name.endswith(s)), None)
        if suffix:
            parts = path.relative_to(root.parent).parts
            names.append(".".join(parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(set(names))


def mapped_fftw():
    """Files of this process's memory map whose name starts with libfftw, sorted."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and Path(fields[5].strip()).name.startswith("libfftw"):
                paths.add(fields[5].strip())
    return sorted(paths)


def report():
    modules = extension_modules()
    for name in modules:
        importlib.import_module(name)
    return {
        "package": str(Path(pelmora.__file__).parent),
        "extension_modules": modules,
        "mapped_fftw": mapped_fftw(),
        "fault_hook": hasattr(importlib.import_module("pelmora.cdensor"), "_inject_faults"),
        "gil_enabled": getattr(sys, "_is_gil_enabled", lambda: True)(),
    }


if __name__ == "__main__":
    peers = {f"peer:{name}": array for name, array in compute(PEERS).items()}
    np.savez(sys.argv[1], **compute(), **peers)
    print(json.dumps(report()))
