"""``pelmora lombscargle``: the periodogram of an unevenly sampled series read from a
CSV or text table, its strongest peaks with their false-alarm probabilities, a CSV of
it and a plot.

Frequencies are in Hz (cycles per second of the time column) on the command line and in
its outputs; pelmora.lombscargle takes them angular. The power is the standard
normalisation (a sinusoid and an offset fitted by weighted least squares, the reduction
of the weighted variance of the data about its mean, in [0, 1]), and the false-alarm
probability is Baluev's (2008, MNRAS 385, 1279) alias-free bound for it.
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
from typing import Any, Optional, Sequence

import numpy as np

import pelmora
from pelmora.cli.options import (PROG, ArgumentParser, CommandError, Reporter, add_workers,
                                 counted, exit_status, number, selector, shorten,
                                 write_outputs)
from pelmora.io import outputs
from pelmora.io import report
from pelmora.io import series as series_io

# Each peak is sampled about this many times by default: the grid's step is a fifth of
# the resolution 1/span.
DEFAULT_OVERSAMPLE = 5.0
# A default grid larger than this is refused: it is a sign of a very fine spacing in
# a long series, where the user should choose the band (or ask for --nfreq).
MAX_FREQUENCIES = 10 ** 6
# --method auto: the non-uniform FFTs once samples × frequencies exceed this (where the
# exact sums take a tenth of a second or more on one thread), if finufft is installed.
AUTO_FAST_TERMS = 1e7
# The false-alarm probabilities drawn as levels in the plot.
PLOT_LEVELS = (0.01, 0.001)
MIN_SAMPLES = 3

EPILOG = f"""\
The frequency grid, in Hz (cycles per second; times given as plain numbers are taken
as seconds, so in other units the frequencies are cycles per that unit), span being
the last time minus the first:
  --fmin        default 1/span
  --fmax        default half the reciprocal of the median spacing of the sorted
                times (duplicates aside): a pseudo-Nyquist frequency
  --oversample  frequencies evenly spaced from --fmin to --fmax, a step of about
                1/(oversample * span): each peak sampled about oversample times
                (default {DEFAULT_OVERSAMPLE:g}); a grid of more than {MAX_FREQUENCIES:,}
                frequencies is refused
  --nfreq       exactly N frequencies from --fmin to --fmax, however many

The power is pelmora.lombscargle(t, y, 2*pi*f, normalize=True, floating_mean=True,
weights=w): the standard normalisation, in [0, 1], the share of the weighted variance
of y (about its weighted mean) that a sinusoid and an offset explain.  The false-alarm
probability of a peak is Baluev's (2008, MNRAS 385, 1279) upper bound on the chance
that Gaussian noise alone gives a peak as high anywhere below --fmax.

Rows whose time, value or weight is empty, not a number or not finite are skipped, with
a note on stderr; times are sorted and samples at equal times are kept.

examples:
  {PROG} lombscargle star.csv --time t --column mag --errors mag_err --plot ls.png
  {PROG} lombscargle log.csv --time timestamp --column temp --fmax 0.001 --out ls.csv
  {PROG} lombscargle rv.tsv --time 0 --column 1 --oversample 10 --peaks 3 --logx \\
      --plot rv.png"""


DESCRIPTION = """\
Lomb-Scargle periodogram of an unevenly sampled series in a CSV or text table: its
strongest peaks with their false-alarm probabilities, the periodogram as CSV (--out)
and a plot (--plot)."""


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(prog=f"{PROG} lombscargle", epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            description=DESCRIPTION)
    parser.add_argument("file", metavar="FILE", help="CSV, TSV or text table (.csv, .tsv, "
                                                     ".txt, .dat), a header line naming "
                                                     "its columns")
    inp = parser.add_argument_group("columns (a header name or a 0-based position)")
    inp.add_argument("--time", type=selector, required=True, metavar="COL",
                     help="times: numbers in seconds, or ISO 8601 dates and times "
                          "(2024-03-01T12:00:00, '2024-03-01 12:00:00.5'), counted from "
                          "the first sample")
    inp.add_argument("--column", type=selector, metavar="COL",
                     help="values (default: the first numeric column not otherwise used)")
    weights = inp.add_mutually_exclusive_group()
    weights.add_argument("--weights", type=selector, metavar="COL",
                         help="a weight per sample, 0 or more (default: equal weights)")
    weights.add_argument("--errors", type=selector, metavar="COL",
                         help="the uncertainty σ of each value, above 0: weights 1/σ²")
    grid = parser.add_argument_group("frequencies (Hz; the rules below)")
    grid.add_argument("--fmin", type=number(float), metavar="HZ",
                      help="lowest frequency (default: 1/span)")
    grid.add_argument("--fmax", type=number(float), metavar="HZ",
                      help="highest frequency (default: half the reciprocal of the median "
                           "spacing of the times)")
    size = grid.add_mutually_exclusive_group()
    size.add_argument("--oversample", type=number(float), metavar="K",
                      help=f"frequencies per resolution 1/span: a step of 1/(K·span) "
                           f"(default: {DEFAULT_OVERSAMPLE:g})")
    size.add_argument("--nfreq", type=number(int), metavar="N",
                      help="exactly N evenly spaced frequencies from --fmin to --fmax")
    est = parser.add_argument_group("estimate")
    est.add_argument("--method", choices=("auto", "exact", "fast"), default="auto",
                     help="exact: the sums over every sample and frequency; fast: by "
                          "non-uniform FFTs (needs finufft), within 1e-6 of the peak; auto "
                          f"(the default): fast when samples × frequencies exceed "
                          f"{AUTO_FAST_TERMS:,.0f} and finufft is installed, else exact")
    add_workers(est)
    out = parser.add_argument_group("outputs")
    out.add_argument("--peaks", type=number(int, positive=False), default=5, metavar="N",
                     help="how many of the highest local maxima to list (default: 5)")
    out.add_argument("--out", metavar="FILE.csv",
                     help="the periodogram as CSV, columns frequency_Hz and power "
                          "('-' for standard output)")
    out.add_argument("--plot", metavar="FILE.png",
                     help="plot (.png, .svg or .pdf): the power, the peaks listed and the "
                          "levels of 1 %% and 0.1 %% false-alarm probability")
    out.add_argument("--logx", action="store_true", help="logarithmic frequency axis")
    return parser


# ---- the frequency grid ---------------------------------------------------------------

def frequency_grid(args: argparse.Namespace, t: np.ndarray) -> np.ndarray:
    """The frequencies (Hz) the options ask for, for sorted times ``t``."""
    span = t[-1] - t[0]
    fmin = 1.0 / span if args.fmin is None else args.fmin
    fmax = _pseudo_nyquist(t) if args.fmax is None else args.fmax
    if fmin >= fmax:
        raise CommandError(_empty_band(args, fmin, fmax))
    if args.nfreq is not None:
        return np.linspace(fmin, fmax, args.nfreq)
    oversample = DEFAULT_OVERSAMPLE if args.oversample is None else args.oversample
    # the fewest steps no longer than 1/(K·span); a whole number of them, up to
    # rounding, is not rounded up to one more
    steps = np.ceil((fmax - fmin) * oversample * span * (1 - 1e-12))
    if not steps + 1 <= MAX_FREQUENCIES:  # an overflow to inf is refused too
        raise CommandError(f"{float(steps + 1):.4g} frequencies from {fmin:g} to "
                           f"{fmax:g} Hz with --oversample {oversample:g} over {span:g} "
                           f"s, more than {MAX_FREQUENCIES:,}: narrow the band with "
                           "--fmin/--fmax, lower --oversample, or give --nfreq N")
    return np.linspace(fmin, fmax, int(steps) + 1)


def _pseudo_nyquist(t: np.ndarray) -> float:
    spacing = np.diff(t)
    return 0.5 / float(np.median(spacing[spacing > 0]))


def _empty_band(args: argparse.Namespace, fmin: float, fmax: float) -> str:
    """Why the band is empty, naming the default that makes it so."""
    if args.fmin is not None and args.fmax is not None:
        return f"--fmin {fmin:g} must be below --fmax {fmax:g}"
    if args.fmin is not None:
        return (f"--fmin {fmin:g} Hz is not below the default --fmax, {fmax:g} Hz (half "
                "the reciprocal of the median spacing of the times); give --fmax")
    if args.fmax is not None:
        return (f"--fmax {fmax:g} Hz is not above the default --fmin, {fmin:g} Hz "
                "(1/span); give --fmin")
    return (f"the default band is empty: 1/span = {fmin:g} Hz is not below half the "
            f"reciprocal of the median spacing, {fmax:g} Hz; give --fmin and --fmax")


def _method(choice: str, n: int, nfreq: int) -> str:
    if choice != "auto":
        return choice
    if n * nfreq <= AUTO_FAST_TERMS:
        return "exact"
    try:
        import finufft  # type: ignore  # noqa: F401
    except ImportError:
        return "exact"
    return "fast"


# ---- significance ---------------------------------------------------------------------

class FalseAlarm:
    """Baluev's (2008) alias-free bound on the false-alarm probability of a peak of the
    standard-normalised periodogram (a sinusoid and an offset fitted to n samples), for
    frequencies up to ``fmax``.

    With N_H = n - 1 and N_K = n - 3 degrees of freedom, the effective span
    T = √(4π·D) (D the weighted variance of the times) and W = fmax·T, a power z has
    the single-frequency probability P₁ = (1 - z)^(N_K/2) and the bound
    1 - (1 - P₁)·exp(-τ), where τ = γ·W·(1 - z)^((N_K - 1)/2)·√(N_H·z/2) counts
    the upcrossings of z and γ = √(2/N_H)·Γ(N_H/2)/Γ((N_H - 1)/2)."""

    def __init__(self, n: int, fmax: float, t: np.ndarray, w: Optional[np.ndarray]) -> None:
        from scipy.special import gammaln  # type: ignore[import-untyped]

        mean = np.average(t, weights=w)
        span = np.sqrt(4 * np.pi * np.average((t - mean) ** 2, weights=w))
        self.n = n
        self.bandwidth = fmax * span
        nh = n - 1
        self.gamma = np.sqrt(2.0 / nh) * np.exp(gammaln(nh / 2) - gammaln((nh - 1) / 2))

    def __call__(self, z: Any) -> np.ndarray:
        z = np.clip(np.asarray(z, dtype=np.float64), 0.0, 1.0)
        nh, nk = self.n - 1, self.n - 3
        with np.errstate(divide="ignore", invalid="ignore"):
            single = (1 - z) ** (0.5 * nk)
            tau = self.gamma * self.bandwidth * (1 - z) ** (0.5 * (nk - 1)) \
                * np.sqrt(0.5 * nh * z)
            # 1 - (1 - P1)·e^-τ, without the cancellation that loses small probabilities
            return -np.expm1(-tau) + single * np.exp(-tau)

    def level(self, probability: float) -> Optional[float]:
        """The power whose bound is ``probability``; None if no power reaches it (too
        few samples)."""
        from scipy.optimize import brentq  # type: ignore[import-untyped]

        z = np.linspace(0.0, 1.0, 4097)
        above = np.nonzero(self(z) >= probability)[0]
        if above[-1] == z.size - 1:
            return None
        # the bound is not monotonic just above 0: the level is its last crossing
        k = above[-1]
        return float(brentq(lambda v: float(self(v)) - probability, z[k], z[k + 1],
                            xtol=1e-15, rtol=1e-14))


# ---- peaks and outputs ----------------------------------------------------------------

def strongest(power: np.ndarray, count: int) -> np.ndarray:
    """Indices of the ``count`` highest local maxima, highest first; the grid's ends,
    where a peak may be cut, are never among them."""
    from scipy.signal import find_peaks  # type: ignore[import-untyped]

    found, _ = find_peaks(power)
    return found[np.argsort(-power[found], kind="stable")[:count]]


def peak_table(f: np.ndarray, power: np.ndarray, marks: np.ndarray, fap: FalseAlarm,
               count: int) -> str:
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {'period_s':>14}  {'power':>9}  "
             f"{'false_alarm':>11}"]
    for rank, k in enumerate(marks, 1):
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {1 / f[k]:>14.10g}  {power[k]:>9.6f}  "
                     f"{float(fap(power[k])):>11.4g}")
    if count > 0 and not len(marks):
        lines.append("# no peaks: the periodogram has no local maximum inside the band")
    return "\n".join(lines)


def plot(path: str, f: np.ndarray, power: np.ndarray, marks: np.ndarray, fap: FalseAlarm,
         title: str, logx: bool) -> Any:
    """The power against frequency, the listed peaks marked, the false-alarm levels
    dashed; saved to ``path``."""
    fig = report.figure()
    ax = fig.add_subplot()
    shown = report.frequency_axis(ax, f, logx)
    ax.plot(f[shown], power[shown], lw=0.8, color="C0", label="Lomb-Scargle power")
    for probability, colour in zip(PLOT_LEVELS, ("C1", "C2")):
        z = fap.level(probability)
        if z is not None:
            ax.axhline(z, ls="--", lw=0.8, color=colour,
                       label=f"false alarm {100 * probability:g} %")
    ax.set_ylim(bottom=0.0)
    labels = report.mark_peaks(ax, f, power, marks.tolist(), shown)
    ax.set_ylabel("Normalised power")
    legend = ax.legend(loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    report.place_labels(fig, ax, labels, legend)
    with outputs.replacing(path) as fh:
        report.save(fig, fh, outputs.plot_format(path))
    return fig


# ---- the command ----------------------------------------------------------------------

def _check_outputs(args: argparse.Namespace) -> None:
    try:
        outputs.check_outputs(args.out, args.plot, [args.file])
        if args.plot:
            report.require_matplotlib()
    except (outputs.OutputError, report.PlotUnavailable) as exc:
        raise CommandError(str(exc)) from None


def _read(args: argparse.Namespace) -> series_io.Series:
    """The series, its skipped rows noted; refused if it cannot make a periodogram."""
    kind, column = ((series_io.ERRORS, args.errors) if args.errors is not None
                    else (series_io.WEIGHTS, args.weights))
    data = series_io.read_series(args.file, args.time, args.column, column, kind)
    if data.skipped:
        print(f"{PROG}: note: skipped {data.skipped} of {counted(data.rows, 'row')} whose "
              f"{_unusable(data.w is not None, kind)}", file=sys.stderr)
    n = data.t.size
    if n < MIN_SAMPLES:
        raise CommandError(f"{args.file}: {counted(n, 'usable row')}; the periodogram "
                           f"needs at least {MIN_SAMPLES}")
    if data.t[-1] == data.t[0]:
        raise CommandError(f"{args.file}: all {n} samples are at the same time")
    if np.ptp(data.y) == 0:
        raise CommandError(f"{args.file}: the values of {data.labels[1]} do not vary")
    if data.w is not None and not data.w.sum() > 0:
        raise CommandError(f"{args.file}: the weights sum to 0")
    return data


def _unusable(weighted: bool, kind: str) -> str:
    """What makes a row unusable, in the note of skipped rows."""
    if not weighted:
        return "time or value is empty or not a finite number"
    if kind == series_io.ERRORS:
        return "time, value or uncertainty is empty, not a finite number or not positive"
    return "time, value or weight is empty, not a finite number or negative"


def _describe(args: argparse.Namespace, data: series_io.Series) -> str:
    times, values = data.labels
    weights = ""
    if data.w is not None:
        weights = (f", weights 1/σ² from {args.errors}" if args.errors is not None
                   else f", weights from {args.weights}")
    dates = " (ISO dates)" if data.dates else ""
    return (f"{os.path.basename(args.file)}: {values} against {times}{dates}, "
            f"{data.t.size} samples over {data.t[-1]:g} s{weights}")


def run(args: argparse.Namespace) -> int:
    if args.fmin is not None and args.fmax is not None and args.fmin >= args.fmax:
        raise CommandError(_empty_band(args, args.fmin, args.fmax))
    _check_outputs(args)
    data = _read(args)
    f = frequency_grid(args, data.t)
    method = _method(args.method, data.t.size, f.size)
    try:
        power = pelmora.lombscargle(data.t, data.y, 2 * np.pi * f, normalize=True,
                                    floating_mean=True, weights=data.w, method=method,
                                    workers=args.workers)
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    fap = FalseAlarm(data.t.size, float(f[-1]), data.t, data.w)
    marks = strongest(power, args.peaks)

    say = Reporter(args.out == outputs.STDOUT).emit
    about = _describe(args, data)
    say(f"# {about}\n"
        f"# lombscargle: {f.size} frequencies from {f[0]:g} to {f[-1]:g} Hz, standard "
        f"normalisation, method {method}; false alarm: Baluev's bound up to {f[-1]:g} Hz")
    say(peak_table(f, power, marks, fap, args.peaks))
    columns = ([f, power], ["frequency_Hz", "power"])
    write_outputs(((args.out, functools.partial(
                        outputs.write_table, args.out,
                        lambda fh: report.save_csv(fh, *columns))),
                   (args.plot, lambda: plot(args.plot, f, power, marks, fap, shorten(about),
                                            args.logx))), say)
    return 0


def main(argv: Sequence[str]) -> int:
    """``pelmora lombscargle ARGS``; returns the exit status."""
    return exit_status(lambda: run(build_parser().parse_intermixed_args(list(argv))),
                       "give fewer frequencies (--fmin, --fmax, --oversample, --nfreq)")
