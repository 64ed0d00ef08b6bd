#!/usr/bin/env python3
"""Benchmarks pelmora's spectrogram, stft, istft, periodogram and ShortTimeFFT methods
against SciPy's, in one run.

    make bench                      # after bench/run.py
    python bench/spectra.py [--n 1e7] [--md docs/spectra-benchmarks.md]

Every row times pelmora and SciPy on the same signal and arguments, checks that the
results agree, and states the speed-up against its goal: each round times one SciPy call
and, right beside it, three of pelmora's (garbage collector paused), and the speed-up is
the median of the rounds' ratios, so that a machine whose speed drifts during the run
weighs on both sides alike. Results go to stdout and a Markdown report.
"""

import argparse
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import scipy
import scipy.signal

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402
import report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


@dataclass
class Row:
    """One call timed against SciPy's. `call` is Python code calling `m` (the module
    pelmora or scipy.signal) on x or on what `prepare` made from it, which is timed
    neither warm nor in the first call; its last result is compared."""
    name: str
    args: str
    prepare: str
    call: str
    goal: str  # the speed-up asked for, as the report states it


_SHORT_TIME = ("import scipy.signal\nfrom scipy.signal.windows import hann\n"
               "sft_args = (hann(1024, sym=False), 512, 1.0)\n"
               "z = scipy.signal.ShortTimeFFT(*sft_args).stft(x)")
ROWS = [
    Row("spectrogram", "nperseg=1024", "", "m.spectrogram(x, nperseg=1024)", "≥ 10×"),
    Row("stft", "nperseg=1024", "", "m.stft(x, nperseg=1024)", "≥ 5×"),
    Row("stft", "defaults", "", "m.stft(x)", "≥ 5×"),
    Row("istft", "nperseg=1024",
        "import scipy.signal\n_, _, z = scipy.signal.stft(x, nperseg=1024)",
        "m.istft(z, nperseg=1024)", "≥ 4×"),
    Row("periodogram", "defaults", "", "m.periodogram(x)", "≥ 5×"),
    Row("ShortTimeFFT.stft", "hann 1024, hop 512", _SHORT_TIME,
        "m.ShortTimeFFT(*sft_args).stft(x)", "≥ stft's"),
    Row("ShortTimeFFT.istft", "hann 1024, hop 512", _SHORT_TIME,
        "m.ShortTimeFFT(*sft_args).istft(z, k1=x.size)", "≥ stft's"),
]


def deviation(ours, theirs):
    """Largest difference of the last output relative to its peak; the vectors before
    it must be equal."""
    ours, theirs = (r if isinstance(r, tuple) else (r,) for r in (ours, theirs))
    for a, b in zip(ours[:-1], theirs[:-1]):
        assert np.array_equal(a, b)
    scale = float(np.max(np.abs(theirs[-1]))) or 1.0
    return float(np.max(np.abs(ours[-1] - theirs[-1]))) / scale


def _with_workers(call, threads):
    """`call` with workers=threads as its last argument."""
    return call[:-1] + f", workers={threads})"


COLD = """
import sys, time
import numpy as np
x = np.random.default_rng(2024).standard_normal({n})
{prepare}
t0 = time.perf_counter()
import {module} as m
{call}
print(time.perf_counter() - t0)
"""


def first_call(module, row, n):
    """Seconds of the first call in a fresh interpreter, the import of `module` included:
    what a script that makes one spectrogram waits for (plans, tables and lazy imports).
    The call's input is made before the clock starts (importing SciPy, if it needs
    SciPy)."""
    code = COLD.format(n=n, module=module, prepare=row.prepare, call=row.call)
    # Outside the source tree, so that the installed package is the one imported.
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, cwd=tempfile.gettempdir()).stdout
    return float(out.split()[-1])


def measure_rows(n, rounds, threads):
    x = np.random.default_rng(2024).standard_normal(n)
    rows = []
    for row in ROWS:
        space = dict(x=x, np=np, scipy=scipy)
        exec(row.prepare, space)
        ours = eval(f"lambda t: {_with_workers(row.call, 't')}", dict(space, m=pelmora))
        theirs = eval(f"lambda: {row.call}", dict(space, m=scipy.signal))
        dev = deviation(ours(1), theirs())
        measured = []
        for t in threads:
            pl, sp, ratio = measure.interleaved_times(lambda: ours(t), theirs, rounds)
            measured.append((t, pl, sp, ratio))
        # After the warm calls: a process that has just exited leaves the kernel
        # reclaiming its memory, which the next calls' page faults would meet.
        cold = first_call("pelmora", row, n), first_call("scipy.signal", row, n)
        print(f"{row.name:18s} first call in a fresh process: pelmora "
              f"{report.fmt_time(cold[0])}, SciPy {report.fmt_time(cold[1])}", flush=True)
        for t, pl, sp, ratio in measured:
            result = dict(name=row.name, args=row.args, N=n, threads=t, pelmora_s=pl,
                          scipy_s=sp, ratio=ratio, goal=row.goal, deviation=dev,
                          pelmora_first_s=cold[0], scipy_first_s=cold[1])
            rows.append(result)
            print(f"{row.name:18s} {row.args:18s} t={t} pelmora {report.fmt_time(pl):>9s}  "
                  f"SciPy {report.fmt_time(sp):>9s}  x{ratio:5.1f} (goal {row.goal})",
                  flush=True)
    return rows


def markdown(rows, n, load_before, load_after):
    lines = report.report_head("Benchmarks: spectrogram, stft, istft, periodogram, "
                               "ShortTimeFFT", "spectra.py", load_before, load_after)
    lines += [f"Signal: {report.fmt_n(n)} samples of float64 noise (istft: its stft; "
              "ShortTimeFFT: a periodic Hann window of 1024 and a hop of 512); times are "
              "medians; pelmora and SciPy get the same arguments in the same run. "
              "\"≥ stft's\": at least the speed-up of the stft row with nperseg=1024.", "",
              "Warm: calls in one process after a warm-up call; each round times one SciPy "
              "call and three of pelmora's beside it, and the warm speed-up is the median "
              "of the rounds' ratios (so it need not equal the ratio of the two medians). "
              "First call: one call in a fresh interpreter, its import included (plans, "
              "twiddle tables and lazy imports are made then), as a script that draws one "
              "spectrogram meets it; one thread.", "",
              "| call | arguments | threads | pelmora warm | SciPy warm | speed-up warm "
              "| pelmora first call | SciPy first call | speed-up first call | goal "
              "| largest deviation / peak |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        s = r["ratio"]
        first = r["scipy_first_s"] / r["pelmora_first_s"]
        lines.append(f"| {r['name']} | {r['args']} | {r['threads']} "
                     f"| {report.fmt_time(r['pelmora_s'])} | {report.fmt_time(r['scipy_s'])} "
                     f"| {report.fmt_ratio(s)} | {report.fmt_time(r['pelmora_first_s'])} "
                     f"| {report.fmt_time(r['scipy_first_s'])} | {report.fmt_ratio(first)} "
                     f"| {r['goal']} | {r['deviation']:.1e} |")
    lines += ["", f"NumPy {np.__version__}, SciPy {scipy.__version__}, pelmora "
              f"{pelmora.__version__}.", ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=lambda s: int(float(s)), default=10**7,
                        help="signal length (default: 1e7)")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--md", default=str(ROOT / "docs/spectra-benchmarks.md"),
                        help="Markdown report to write (default: %(default)s)")
    args = parser.parse_args(argv)
    before = report.load()
    rows = measure_rows(args.n, 3 if args.quick else 7, threads=(1, 2))
    text = markdown(rows, args.n, before, report.load())
    Path(args.md).parent.mkdir(parents=True, exist_ok=True)
    Path(args.md).write_text(text)
    print(f"\nwrote {args.md}")


if __name__ == "__main__":
    main()
