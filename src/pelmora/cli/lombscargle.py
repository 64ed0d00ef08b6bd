"""``pelmora lombscargle``: the periodogram of an unevenly sampled series read from a
CSV or text table, its strongest peaks with their false-alarm probabilities, a CSV of
it and a plot.

Frequencies and periods are in the unit of the time column (cycles per day or per year
for dates, per the --time-unit of times given as numbers) on the command line and in its
outputs; pelmora.lombscargle takes them angular. A straight line fitted to the values
is removed first (--detrend), so that a trend does not leak into the low frequencies
and hide a cycle. The power is the standard
normalisation (a sinusoid and an offset fitted by weighted least squares, the reduction
of the weighted variance of the data about its mean, in [0, 1]), and the false-alarm
probability is Baluev's (2008, MNRAS 385, 1279) alias-free bound for it.
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy as np

import pelmora
from pelmora.cli.options import (PROG, ArgumentParser, CommandError, Reporter, add_workers,
                                 check_outputs,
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
# The units of time, in seconds: those a time column of numbers may be in, and those
# dates are told in (years, of 365.25 days, for spans of at least YEARS_AFTER of them;
# days otherwise).
TIME_UNITS = {"s": 1.0, "min": 60.0, "h": 3600.0, "day": 86400.0,
              "year": 365.25 * 86400.0}
YEARS_AFTER = 2.0
DETRENDS = ("none", "constant", "linear")

EPILOG = f"""\
Time unit: dates are told in years (a year of 365.25 days) when they span {YEARS_AFTER:g}
years or more, in days otherwise; times given as numbers are in the unit --time-unit
names (unnamed without it). Frequencies are cycles per that unit, periods in it.

Trend: --detrend linear (the default) fits a straight line to the values against time
(weighted as the periodogram is) and removes it, constant removes the mean only (which
the floating mean of the fit does anyway), none keeps the values as they are.

The frequency grid, span being the last time minus the first:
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
  {PROG} lombscargle co2.csv --time date --column ppm --fmax 3 --plot co2.png
  {PROG} lombscargle sunspots.csv --time year --time-unit year --out ls.npz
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
                     help="times: numbers (in --time-unit), or ISO 8601 dates and "
                          "times (2024-03-01T12:00:00, '2024-03-01 12:00:00.5'), counted "
                          "from the first sample")
    inp.add_argument("--time-unit", choices=tuple(TIME_UNITS), metavar="|".join(TIME_UNITS),
                     help="the unit of times given as numbers, which frequencies and "
                          "periods are then told in; for dates, the unit to tell them in "
                          "(default: days, or years for dates spanning "
                          f"{YEARS_AFTER:g} years or more)")
    inp.add_argument("--column", type=selector, metavar="COL",
                     help="values (default: the first numeric column not otherwise used)")
    weights = inp.add_mutually_exclusive_group()
    weights.add_argument("--weights", type=selector, metavar="COL",
                         help="a weight per sample, 0 or more (default: equal weights)")
    weights.add_argument("--errors", type=selector, metavar="COL",
                         help="the uncertainty σ of each value, above 0: weights 1/σ²")
    grid = parser.add_argument_group("frequencies (cycles per time unit; the rules below)")
    grid.add_argument("--fmin", type=number(float), metavar="F",
                      help="lowest frequency (default: 1/span)")
    grid.add_argument("--fmax", type=number(float), metavar="F",
                      help="highest frequency (default: half the reciprocal of the median "
                           "spacing of the times)")
    size = grid.add_mutually_exclusive_group()
    size.add_argument("--oversample", type=number(float), metavar="K",
                      help=f"frequencies per resolution 1/span: a step of 1/(K·span) "
                           f"(default: {DEFAULT_OVERSAMPLE:g})")
    size.add_argument("--nfreq", type=number(int), metavar="N",
                      help="exactly N evenly spaced frequencies from --fmin to --fmax")
    est = parser.add_argument_group("estimate")
    est.add_argument("--detrend", choices=DETRENDS, default="linear",
                     help="trend removed from the values first: linear, a straight line "
                          "fitted by weighted least squares (the default); constant, the "
                          "weighted mean; none")
    est.add_argument("--method", choices=("auto", "exact", "fast"), default="auto",
                     help="exact: the sums over every sample and frequency; fast: by "
                          "non-uniform FFTs (needs finufft), within 1e-6 of the peak; auto "
                          f"(the default): fast when samples × frequencies exceed "
                          f"{AUTO_FAST_TERMS:,.0f} and finufft is installed, else exact")
    add_workers(est)
    out = parser.add_argument_group("outputs")
    out.add_argument("--peaks", type=number(int, positive=False), default=5, metavar="N",
                     help="how many of the highest local maxima to list (default: 5)")
    out.add_argument("--out", metavar="FILE.csv|FILE.npz",
                     help="the periodogram as CSV or NPZ, by the extension: columns "
                          "frequency and power ('-': CSV on standard output)")
    out.add_argument("--plot", metavar="FILE.png",
                     help="plot (.png, .svg or .pdf): the power, the peaks listed and the "
                          "levels of 1 %% and 0.1 %% false-alarm probability")
    out.add_argument("--logx", action="store_true", help="logarithmic frequency axis")
    return parser


# ---- the unit of time and the trend ---------------------------------------------------

class TimeUnit(NamedTuple):
    """The unit times, periods and frequencies are told in: a name of TIME_UNITS, or
    None for the unnamed unit of a column of numbers."""

    name: Optional[str]

    @property
    def frequency(self) -> str:
        """The name of the frequency column."""
        if self.name is None:
            return "frequency"
        return "frequency_Hz" if self.name == "s" else f"frequency_per_{self.name}"

    @property
    def period(self) -> str:
        """The name of the period column."""
        return "period" if self.name is None else f"period_{self.name}"

    @property
    def per(self) -> str:
        """A frequency's unit in words: Hz, 1/day, or cycles per time unit."""
        if self.name is None:
            return "cycles per time unit"
        return "Hz" if self.name == "s" else f"1/{self.name}"

    def times(self, value: float) -> str:
        """``value`` as a time in the unit: 12.5 year, 3 (unnamed)."""
        return f"{value:g}" if self.name is None else f"{value:g} {self.name}"


def time_unit(args: argparse.Namespace, data: series_io.Series
              ) -> Tuple[TimeUnit, np.ndarray]:
    """The unit, and the times (from the first) in it: dates, read in seconds, in
    --time-unit or else years or days by their span; numbers as they are."""
    if not data.dates:
        return TimeUnit(args.time_unit), data.t
    name = args.time_unit
    if name is None:
        name = "year" if data.t[-1] >= YEARS_AFTER * TIME_UNITS["year"] else "day"
    return TimeUnit(name), data.t / TIME_UNITS[name]


def detrended(t: np.ndarray, y: np.ndarray, w: Optional[np.ndarray], kind: str
              ) -> np.ndarray:
    """y less its weighted mean (constant) or its straight line fitted by weighted least
    squares against t (linear), or y itself (none)."""
    if kind == "none":
        return y
    weights = np.ones_like(y) if w is None else w
    if kind == "constant":
        return y - np.average(y, weights=weights)
    # about the weighted mean time, so that the columns are orthogonal and well scaled
    centred = t - np.average(t, weights=weights)
    root = np.sqrt(weights)
    design = np.column_stack([np.ones_like(t), centred]) * root[:, None]
    coefficients, *_ = np.linalg.lstsq(design, y * root, rcond=None)
    return y - (coefficients[0] + coefficients[1] * centred)


# ---- the frequency grid ---------------------------------------------------------------

def frequency_grid(args: argparse.Namespace, t: np.ndarray,
                   unit: TimeUnit = TimeUnit("s")) -> np.ndarray:
    """The frequencies (cycles per ``unit``) the options ask for, for sorted times
    ``t`` in that unit."""
    span = t[-1] - t[0]
    fmin = 1.0 / span if args.fmin is None else args.fmin
    fmax = _pseudo_nyquist(t) if args.fmax is None else args.fmax
    if fmin >= fmax:
        raise CommandError(_empty_band(args, fmin, fmax, unit))
    if args.nfreq is not None:
        return np.linspace(fmin, fmax, args.nfreq)
    oversample = DEFAULT_OVERSAMPLE if args.oversample is None else args.oversample
    # the fewest steps no longer than 1/(K·span); a whole number of them, up to
    # rounding, is not rounded up to one more
    steps = np.ceil((fmax - fmin) * oversample * span * (1 - 1e-12))
    if not steps + 1 <= MAX_FREQUENCIES:  # an overflow to inf is refused too
        raise CommandError(f"{float(steps + 1):.4g} frequencies from {fmin:g} to "
                           f"{fmax:g} {unit.per} with --oversample {oversample:g} over "
                           f"{unit.times(span)}, more than {MAX_FREQUENCIES:,}: narrow the "
                           "band with --fmin/--fmax, lower --oversample, or give --nfreq N")
    return np.linspace(fmin, fmax, int(steps) + 1)


def _pseudo_nyquist(t: np.ndarray) -> float:
    spacing = np.diff(t)
    return 0.5 / float(np.median(spacing[spacing > 0]))


def _empty_band(args: argparse.Namespace, fmin: float, fmax: float,
                unit: TimeUnit = TimeUnit("s")) -> str:
    """Why the band is empty, naming the default that makes it so."""
    if args.fmin is not None and args.fmax is not None:
        return f"--fmin {fmin:g} must be below --fmax {fmax:g}"
    per = unit.per
    if args.fmin is not None:
        return (f"--fmin {fmin:g} {per} is not below the default --fmax, {fmax:g} {per} "
                "(half the reciprocal of the median spacing of the times); give --fmax")
    if args.fmax is not None:
        return (f"--fmax {fmax:g} {per} is not above the default --fmin, {fmin:g} {per} "
                "(1/span); give --fmin")
    return (f"the default band is empty: 1/span = {fmin:g} {per} is not below half the "
            f"reciprocal of the median spacing, {fmax:g} {per}; give --fmin and --fmax")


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
               count: int, unit: TimeUnit = TimeUnit("s")) -> str:
    width = max(14, len(unit.frequency), len(unit.period))
    lines = [f"# {'rank':>4}  {unit.frequency:>{width}}  {unit.period:>{width}}  "
             f"{'power':>9}  {'false_alarm':>11}"]
    for rank, k in enumerate(marks, 1):
        lines.append(f"  {rank:>4}  {f[k]:>{width}.10g}  {1 / f[k]:>{width}.10g}  "
                     f"{power[k]:>9.6f}  {float(fap(power[k])):>11.4g}")
    if count > 0 and not len(marks):
        lines.append("# no peaks: the periodogram has no local maximum inside the band")
    return "\n".join(lines)


def plot(path: str, f: np.ndarray, power: np.ndarray, marks: np.ndarray, fap: FalseAlarm,
         title: str, logx: bool, unit: TimeUnit = TimeUnit("s")) -> Any:
    """The power against frequency, the listed peaks marked with their periods, the
    false-alarm levels dashed; saved to ``path``."""
    fig = report.figure()
    ax = fig.add_subplot()
    shown = report.frequency_axis(ax, f, logx)
    ax.set_xlabel(f"Frequency ({unit.per})")
    ax.plot(f[shown], power[shown], lw=0.8, color="C0", label="Lomb-Scargle power")
    for probability, colour in zip(PLOT_LEVELS, ("C1", "C2")):
        z = fap.level(probability)
        if z is not None:
            ax.axhline(z, ls="--", lw=0.8, color=colour,
                       label=f"false alarm {100 * probability:g} %")
    ax.set_ylim(bottom=0.0)
    labels = report.mark_peaks(ax, f, power, marks.tolist(), shown,
                               lambda frequency: f"P = {1 / frequency:.4g}"
                                                 + (f" {unit.name}" if unit.name else ""))
    ax.set_ylabel("Normalised power")
    legend = ax.legend(loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    report.place_labels(fig, ax, labels, legend)
    with outputs.replacing(path) as fh:
        report.save(fig, fh, outputs.plot_format(path))
    return fig


# ---- the command ----------------------------------------------------------------------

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


def _describe(args: argparse.Namespace, data: series_io.Series, unit: TimeUnit,
              t: np.ndarray) -> str:
    times, values = data.labels
    weights = ""
    if data.w is not None:
        weights = (f", weights 1/σ² from {args.errors}" if args.errors is not None
                   else f", weights from {args.weights}")
    dates = " (ISO dates)" if data.dates else ""
    return (f"{os.path.basename(args.file)}: {values} against {times}{dates}, "
            f"{data.t.size} samples over {unit.times(t[-1])}{weights}")


def run(args: argparse.Namespace) -> int:
    if args.fmin is not None and args.fmax is not None and args.fmin >= args.fmax:
        raise CommandError(_empty_band(args, args.fmin, args.fmax))
    check_outputs(args.out, args.plot, [args.file])
    data = _read(args)
    unit, t = time_unit(args, data)
    f = frequency_grid(args, t, unit)
    y = detrended(t, data.y, data.w, args.detrend)
    method = _method(args.method, t.size, f.size)
    try:
        power = pelmora.lombscargle(t, y, 2 * np.pi * f, normalize=True,
                                    floating_mean=True, weights=data.w, method=method,
                                    workers=args.workers)
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    fap = FalseAlarm(t.size, float(f[-1]), t, data.w)
    marks = strongest(power, args.peaks)

    say = Reporter(args.out == outputs.STDOUT).emit
    about = _describe(args, data, unit, t)
    trend = {"linear": "a straight line removed", "constant": "the mean removed",
             "none": "none removed"}[args.detrend]
    say(f"# {about}\n"
        f"# lombscargle: {f.size} frequencies from {f[0]:g} to {f[-1]:g} {unit.per}, "
        f"trend: {trend} (--detrend), standard normalisation, method {method}; false "
        f"alarm: Baluev's bound up to {f[-1]:g} {unit.per}")
    say(peak_table(f, power, marks, fap, args.peaks, unit))
    columns = ([f, power], [unit.frequency, "power"])
    write_outputs(((args.out, functools.partial(
                        outputs.write_table, args.out,
                        lambda fh: report.save_csv(fh, *columns))),
                   (args.plot, lambda: plot(args.plot, f, power, marks, fap, shorten(about),
                                            args.logx, unit))), say)
    return 0


def main(argv: Sequence[str]) -> int:
    """``pelmora lombscargle ARGS``; returns the exit status."""
    return exit_status(lambda: build_parser().parse_intermixed_args(list(argv)), run,
                       "give fewer frequencies (--fmin, --fmax, --oversample, --nfreq)")
