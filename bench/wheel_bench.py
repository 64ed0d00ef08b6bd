#!/usr/bin/env python3
"""Times the manylinux wheel against the development build: the same FFTW-backed calls,
each side in its own process, interleaved round by round.

    make bench
    python bench/wheel_bench.py --dist build/bench/dist [--md docs/wheel-benchmarks.md]

The wheel (`make wheel`) carries its own copy of FFTW, both it and the modules compiled
by zig's clang (with WHEEL_TOOLCHAIN=system, the machine's FFTW and compiler); the
development build links the machine's FFTW and is compiled by GCC.
The wheel goes into a new environment under build/bench/ with this environment's NumPy
and SciPy. Each round asks both processes for one median of three calls of a case; the
ratio is the median of the rounds' ratios, so a machine whose speed drifts during the run
weighs on both sides alike. Goal: the wheel within 10 % of the development build.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
GOAL = 1.10
N = 10**7

# Run by both interpreters: reads a case name per line, answers with the median of three
# timed calls (after one untimed), as JSON.
WORKER = r"""
import gc, json, statistics, sys, time
import numpy as np
import pelmora
from pelmora.cdensor import CDensor, CDensor32

x = np.random.default_rng(7).standard_normal(%(n)d)
x32 = x.astype(np.float32)
CASES = {
    "welch nperseg=256": lambda: pelmora.welch(x, fs=1000.0, nperseg=256),
    "welch nperseg=1024": lambda: pelmora.welch(x, fs=1000.0, nperseg=1024),
    "welch nperseg=4096": lambda: pelmora.welch(x, fs=1000.0, nperseg=4096),
    "welch nperseg=1000": lambda: pelmora.welch(x, fs=1000.0, nperseg=1000),
    "CDensor.psd Nft=1024": lambda: CDensor(Nft=1024, rate=1000.0).psd(x),
    "CDensor32.psd Nft=1024": lambda: CDensor32(Nft=1024, rate=1000.0).psd(x32),
}
print(json.dumps({"cases": list(CASES), "package": pelmora.__file__}), flush=True)
gc.disable()
for line in sys.stdin:
    call = CASES[line.strip()]
    call()
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print(json.dumps(statistics.median(times)), flush=True)
"""


class Worker:
    def __init__(self, python, cwd):
        self.process = subprocess.Popen([str(python), "-c", WORKER % {"n": N}], cwd=cwd,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.info = json.loads(self.process.stdout.readline())

    def time(self, case):
        self.process.stdin.write(case + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def wheel_environment(wheel, folder):
    """A new environment in folder with this one's NumPy and SciPy and the wheel."""
    subprocess.run([sys.executable, "-m", "venv", "--clear", folder], check=True)
    python = Path(folder) / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.run(pip + [f"numpy=={np.__version__}", f"scipy=={scipy.__version__}"],
                   check=True)
    subprocess.run(pip + [wheel], check=True)
    return python


def measure_rows(wheel_python, rounds):
    with tempfile.TemporaryDirectory() as scratch:
        # From a scratch folder, so that each side imports only its installed package.
        development = Worker(sys.executable, scratch)
        from_wheel = Worker(wheel_python, scratch)
        try:
            rows = []
            for case in development.info["cases"]:
                dev_times, wheel_times, ratios = [], [], []
                for _ in range(rounds):
                    d = development.time(case)
                    w = from_wheel.time(case)
                    dev_times.append(d)
                    wheel_times.append(w)
                    ratios.append(w / d)
                row = dict(case=case, development_s=statistics.median(dev_times),
                           wheel_s=statistics.median(wheel_times),
                           ratio=statistics.median(ratios))
                rows.append(row)
                print(f"{case:24s} development {report.fmt_time(row['development_s']):>9s}  "
                      f"wheel {report.fmt_time(row['wheel_s']):>9s}  "
                      f"wheel/development {row['ratio']:.3f}", flush=True)
        finally:
            development.close()
            from_wheel.close()
    return rows


def markdown(rows, wheel, load_before, load_after):
    lines = report.report_head("Benchmarks: the manylinux wheel against the development build",
                               "wheel_bench.py", load_before, load_after)
    lines += [f"{report.fmt_n(N)} float64 samples (float32 for `CDensor32`), one thread; "
              f"the wheel `{Path(wheel).name}` in a new environment against the development "
              "build, in the same run. Times are medians; the ratio is the median of the "
              "rounds' ratios (wheel time over development time). Goal: at most "
              f"{GOAL:.2f}.", "",
              "| call | development build | wheel | wheel / development | goal met |",
              "|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| `{r['case']}` | {report.fmt_time(r['development_s'])} "
                     f"| {report.fmt_time(r['wheel_s'])} | {r['ratio']:.3f} "
                     f"| {report.met(r['ratio'] <= GOAL)} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, pelmora "
              f"{pelmora.__version__}, Python {sys.version.split()[0]}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", required=True,
                        help="folder of `make wheel`'s output; its wheel for this Python is taken")
    parser.add_argument("--rounds", type=int, default=9, help="rounds per call (default: 9)")
    parser.add_argument("--md", default=str(ROOT / "docs/wheel-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    tag = "cp%d%d" % sys.version_info[:2]
    wheels = sorted(Path(args.dist).glob(f"pelmora-*-{tag}-{tag}-*manylinux*.whl"))
    if len(wheels) != 1:
        sys.exit(f"expected one {tag} manylinux wheel in {args.dist}, found {len(wheels)}")
    before = report.load()
    python = wheel_environment(wheels[0], ROOT / "build/bench/wheel-venv")
    rows = measure_rows(python, args.rounds)
    Path(args.md).write_text(markdown(rows, wheels[0], before, report.load()))
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
