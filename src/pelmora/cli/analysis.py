"""``pelmora psd --confidence`` and ``pelmora cross --transfer``: what they add to the
densities the two commands already estimate (an interval per bin; a frequency response),
and the CSV and plots that show it."""

from __future__ import annotations

import argparse
from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np

from pelmora.cli.options import CommandError, Unlisted
from pelmora.io import outputs
from pelmora.io import report
from pelmora.io.units import Level


# Bins of a frequency response whose coherence is below this are drawn in grey.
MIN_COHERENCE = 0.5
UNRELIABLE = "0.75"  # the grey of those bins


class Writers(NamedTuple):
    """Replacements for the command's CSV and plot writers; None keeps the command's."""

    csv: Optional[Callable[[], None]] = None
    plot: Optional[Callable[[], None]] = None


def _level(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be a level between 0 and 1, such as 0.95, "
                                         f"not {text!r}")
    return value


def _coherence_level(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be a coherence between 0 and 1, such as "
                                         f"0.5, not {text!r}")
    return value


def add_options(parser: argparse.ArgumentParser, command: str) -> None:
    """The options of ``command`` (psd or cross); the other's are parsed too, so that
    :func:`check` refuses them by name, but not listed."""
    group = parser.add_argument_group("analysis")
    psd, cross = (group, Unlisted(group)) if command == "psd" else (Unlisted(group), group)
    psd.add_argument("--confidence", type=_level, metavar="LEVEL",
                       help="a confidence interval per bin at this level (0.95), "
                            "from the equivalent degrees of freedom of the overlapping "
                            "segments (of the tapers with --method multitaper); shaded in "
                            "the plot, columns lower and upper in the CSV")
    cross.add_argument("--transfer", choices=("H1", "H2"), metavar="H1|H2",
                       help="the frequency response from X to Y, H1 = Pxy/Pxx "
                            "(noise at the output) or H2 = Pyy/Pyx (noise at the input); "
                            "magnitude in dB and phase plotted, written to the CSV "
                            "with the coherence (--method welch)")
    cross.add_argument("--min-coherence", type=_coherence_level, metavar="C",
                       help=f"with --transfer: bins whose magnitude-squared coherence is "
                            f"below C are greyed out in the plot, the response being "
                            f"unreliable there (default: {MIN_COHERENCE:g})")


def check(args: argparse.Namespace) -> None:
    """Refuses an option given to the command it does not apply to."""
    if args.command != "psd" and args.confidence is not None:
        raise CommandError("--confidence applies to psd")
    if args.command != "cross" and args.transfer is not None:
        raise CommandError("--transfer applies to cross")
    if args.min_coherence is not None and args.transfer is None:
        raise CommandError("--min-coherence applies to cross --transfer")


def writers(args: argparse.Namespace, f: np.ndarray, dens: Sequence[np.ndarray],
            signals: Sequence[Any], setup: Any, nseg: Any, band: slice, title: str,
            level: Level, marks: Sequence[int] = (),
            spread: Optional[Sequence[np.ndarray]] = None) -> Writers:
    """The CSV and plot writers of --confidence (``dens`` = (p,)) and --transfer
    (``dens`` = (pxx, pyy, pxy)), f and the densities limited to ``band``; ``marks``,
    bins of f, are the peaks the plot marks. Each plot writer returns its figure.

    ``spread``, the interval's bounds per bin as multiples of the density, is that of an
    estimate whose degrees of freedom are not the segments' (a multitaper one). ``nseg``
    is the count of segments averaged, or the marks of those kept (--nan omit)."""
    if args.confidence is not None:
        if spread is None:
            lower, upper = _interval(dens[0], args.confidence, setup, nseg, band)
        else:
            lower, upper = (dens[0] * bound[band] for bound in spread)
        return Writers(
            csv=lambda: _write(args.out, [f, *map(level.values, (dens[0], lower, upper))],
                               ["frequency_Hz", *(level.column(args.scaling, name) for name
                                                  in ("", "lower", "upper"))]),
            plot=lambda: _plot_interval(args, f, dens[0], lower, upper, title, level, marks))
    if args.transfer is not None:
        h = _response(args.transfer, *dens)
        with np.errstate(divide="ignore"):
            magnitude = 20 * np.log10(np.abs(h))
        phase = np.degrees(np.angle(h))
        coherence = report.coherence(*dens)
        return Writers(
            csv=lambda: _write(args.out, [f, h.real, h.imag, magnitude, phase, coherence],
                               ["frequency_Hz", "h_re", "h_im", "magnitude_dB", "phase_deg",
                                "coherence"]),
            plot=lambda: _plot_response(args, f, magnitude, phase, coherence, title))
    return Writers()


def _interval(p: np.ndarray, level: float, setup: Any, nseg: Any, band: slice):
    from pelmora.spectral import confidence

    dof = confidence.equivalent_dof(setup.win, setup.hop, nseg) * setup.dof_shares()
    return confidence.interval(p, dof[band], level)


def _response(estimator: str, pxx: np.ndarray, pyy: np.ndarray, pxy: np.ndarray
              ) -> np.ndarray:
    """The frequency response from the densities the command printed, as
    pelmora.transfer_function forms it: H1 = Pxy/Pxx, H2 = Pyy/conj(Pxy). No second pass
    over the files: the block-by-block pass that gave the densities bounds the memory."""
    with np.errstate(divide="ignore", invalid="ignore"):
        if estimator == "H1":
            return pxy / pxx
        return pyy / np.conj(pxy)


def _write(path: Optional[str], columns: Sequence[np.ndarray], names: Sequence[str]) -> None:
    outputs.write_table(path, lambda fh: report.save_csv(fh, columns, names))


def _plot_interval(args: argparse.Namespace, f: np.ndarray, p: np.ndarray,
                   lower: np.ndarray, upper: np.ndarray, title: str, level: Level,
                   marks: Sequence[int] = ()) -> Any:
    """The plain plot of psd (its label, its peaks marked), the interval shaded."""
    fig = report.figure()
    ax = fig.add_subplot()
    shown = report.frequency_axis(ax, f, args.logx)
    fs = f[shown]
    db = report.shown_levels(level, p, args.yscale)
    ax.fill_between(fs, report.shown_levels(level, lower, args.yscale)[shown],
                    report.shown_levels(level, upper, args.yscale)[shown],
                    color="C0", alpha=0.25, lw=0,
                    label=f"{100 * args.confidence:g} % interval")
    ax.plot(fs, db[shown], lw=0.8, color="C0", label=level.kind(args.scaling))
    report.level_axis(ax, level, args.scaling, args.yscale)
    labels = report.mark_peaks(ax, f, db, marks, shown)
    legend = ax.legend(loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    report.place_labels(fig, ax, labels, legend)
    with outputs.replacing(args.plot) as fh:
        report.save(fig, fh, outputs.plot_format(args.plot))
    return fig


def _plot_response(args: argparse.Namespace, f: np.ndarray, magnitude: np.ndarray,
                   phase: np.ndarray, coherence: np.ndarray, title: str) -> Any:
    """Magnitude in dB above, phase below; the bins whose coherence is below
    --min-coherence (or unknown: a silent channel) in grey."""
    threshold = MIN_COHERENCE if args.min_coherence is None else args.min_coherence
    reliable = coherence >= threshold  # False for NaN
    fig = report.figure()
    top, bottom = fig.subplots(2, 1, sharex=True)
    shown = report.frequency_axis(bottom, f, args.logx)
    top.grid(True, alpha=0.3)
    fs = f[shown]
    for ax, values, colour in ((top, magnitude, "C0"), (bottom, phase, "C1")):
        # The whole curve in grey, the reliable stretches over it in colour.
        ax.plot(fs, values[shown], lw=0.8, color=UNRELIABLE,
                label=f"coherence < {threshold:g}")
        ax.plot(fs, np.where(reliable, values, np.nan)[shown], lw=0.8, color=colour,
                label=f"coherence \u2265 {threshold:g}")
    top.set_ylabel(f"|{args.transfer}| (dB)")
    bottom.set_ylabel("Phase (degrees)")
    bottom.set_ylim(-185, 185)
    handles, names = top.get_legend_handles_labels()
    # Beside the axes, where it hides no part of the curves.
    top.legend(handles[::-1], names[::-1], loc="upper left", bbox_to_anchor=(1.01, 1.0),
               borderaxespad=0.0, fontsize=8)
    if title:
        top.set_title(title, fontsize=10)
    with outputs.replacing(args.plot) as fh:
        report.save(fig, fh, outputs.plot_format(args.plot))
    return fig
