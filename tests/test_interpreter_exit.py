"""The interpreter exits while daemon threads are inside welch, csd and multitaper calls:
the process ends cleanly, a call made at exit (an atexit handler) still gets every lock it
needs, and so does a later process that shares the plans kept on the machine.

Run on this interpreter and on the environments that `make check-pythons` prepares with
pelmora installed: the free-threaded 3.13t (no interpreter lock to stop the threads at
exit) and 3.14 (whose threads that meet the exit hang rather than end); skipped where an
environment is not there. 3.14 runs inside the Debian unstable root of `make pythons`.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENVS = ROOT / "build" / "python-envs"  # made by `make check-pythons`

# New lengths keep the planning lock and the machine's plan file busy; the median and
# the tapers of a new length are the long loops that poll for signals.
PROGRAM = textwrap.dedent("""
    import atexit, threading, time
    import numpy as np
    import pelmora

    x = np.random.default_rng(0).standard_normal((2, 400_000))
    CALLS = [
        lambda i: pelmora.welch(x, nperseg=1000 + i % 16, workers=2),
        lambda i: pelmora.csd(x[0], x[1], nperseg=2048, average="median", workers=2),
        lambda i: pelmora.multitaper_psd(x[0, :20_000 + i], NW=4, workers=2),
    ]

    def busy(call):
        i = 0
        while True:
            i += 1
            call(i)

    def later_caller():
        pelmora.welch(x[0], nperseg=1536, workers=2)
        pelmora.csd(x[0], x[1], nperseg=1200, average="median", workers=2)
        pelmora.multitaper_psd(x[0, :30_001], NW=3, workers=2)
        print("called at exit", flush=True)

    atexit.register(later_caller)
    for call in CALLS:
        for _ in range(2):
            threading.Thread(target=busy, args=(call,), daemon=True).start()
    time.sleep(1.0)
    print("exiting", flush=True)
""")

# Plans a length that no call above planned: it must take the plan file's lock.
LATER_PROCESS = ("import numpy as np, pelmora; "
                 "pelmora.welch(np.ones(10_000), nperseg=1111); print('planned')")


def interpreter(name):
    """The command of an environment's Python with pelmora installed, or a skip."""
    if name == "this":
        return [sys.executable]
    python = ENVS / f"venv-{name}" / "bin" / "python"
    if not python.is_symlink() and not python.exists():
        pytest.skip(f"no {python} ('make check-pythons' makes it)")
    command = [str(python)]
    if name in ("3.14", "3.15"):
        command = [str(ROOT / "scripts" / "in-sid-root.sh"), *command]
    done = subprocess.run([*command, "-c", "import pelmora"], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"pelmora is not installed in {python}: {done.stderr[-300:]}")
    return command


@pytest.mark.parametrize("name", ["this", "3.13t", "3.14"])
def test_exit_while_daemon_threads_compute_leaves_no_lock_held(name, tmp_path):
    command = interpreter(name)
    # Plans measured and kept in a folder of the test's own (tmp_path: /tmp is shared
    # with the root), so that the threads also hold the plan file's lock.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env |= {"PELMORA_PLANS": "machine", "PELMORA_CACHE_DIR": str(tmp_path)}
    # A clean exit takes seconds; a lock left held would make it wait for ever.
    done = subprocess.run([*command, "-c", PROGRAM], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=30)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[-3:] == ["exiting", "called at exit", ""], \
        done.stdout + done.stderr[-3000:]
    later = subprocess.run([*command, "-c", LATER_PROCESS], capture_output=True,
                           text=True, env=env, cwd=tmp_path, timeout=300)
    assert later.returncode == 0, later.stderr[-3000:]
    assert later.stdout.split() == ["planned"]
