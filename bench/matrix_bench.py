#!/usr/bin/env python3
"""The cross-spectral matrix of many channels: pelmora.csd_matrix against the
C·(C+1)/2 scipy.signal.csd calls that give the same matrix (the lower triangle is the
upper one conjugated), in the same run.

    python bench/matrix_bench.py [--quick]      # prints the table
    (make bench runs it too and adds the table to docs/benchmarks.md)
"""

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy.signal

import pelmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure  # noqa: E402

CHANNELS = 8
THREADS = [1, 2]


def scipy_pairs(x):
    """The matrix by SciPy, one csd call per pair of the upper triangle."""
    c = x.shape[0]
    s = np.empty((c, c, 129), np.complex128)
    for i in range(c):
        for j in range(i, c):
            s[i, j] = scipy.signal.csd(x[i], x[j])[1]
            s[j, i] = np.conj(s[i, j])
    return s


def run(quick=False):
    n = 10**5 if quick else 10**6
    x = np.random.default_rng(8).standard_normal((CHANNELS, n))
    expected = scipy_pairs(x)  # also SciPy's warm-up
    scipy_s = measure.median_time(lambda: scipy_pairs(x), 1 if quick else 3, warmups=0)
    rows = []
    for t in THREADS:
        _, s = pelmora.csd_matrix(x, workers=t)
        worst = max(np.max(np.abs(s[i, j] - expected[i, j])) / np.max(np.abs(expected[i, j]))
                    for i in range(CHANNELS) for j in range(CHANNELS))
        pelmora_s = measure.median_time(lambda: pelmora.csd_matrix(x, workers=t),
                                        5 if quick else 9)
        rows.append(dict(kind="csd_matrix", channels=CHANNELS, N=n, threads=t,
                         pairs=CHANNELS * (CHANNELS + 1) // 2, pelmora_s=pelmora_s,
                         scipy_s=scipy_s, deviation=float(worst)))
    return rows


def table(rows):
    lines = ["| function | channels × N | threads | pelmora | SciPy (csd per pair) | "
             "speed-up | largest deviation |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        size = f"{r['N']:.0e}".replace("e+0", "e")
        lines.append(f"| `{r['kind']}` | {r['channels']} × {size} | {r['threads']} | "
                     f"{r['pelmora_s'] * 1e3:.0f} ms | {r['scipy_s']:.2f} s "
                     f"({r['pairs']} calls) | {r['scipy_s'] / r['pelmora_s']:.0f}× | "
                     f"{r['deviation']:.1e} |")
    return "\n".join(lines)


def markdown(rows):
    if not rows:
        return ""
    return "\n".join([
        "", "## Many channels", "",
        "`pelmora.csd_matrix` of float64 white noise (default arguments: Hann, 256-sample "
        "segments, half overlap) against `scipy.signal.csd` once per pair of the upper "
        "triangle, the SciPy loop timed once per repeat. The deviation is the largest "
        "difference of any pair's spectrum from SciPy's, relative to that spectrum's peak.",
        "", table(rows), ""])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="1e5 samples per channel")
    print(table(run(parser.parse_args().quick)))
