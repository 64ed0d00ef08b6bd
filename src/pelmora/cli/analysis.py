"""``pelmora psd --confidence`` and ``pelmora cross --transfer``: what they add to the
densities the two commands already estimate (an interval per bin; a frequency response),
and the CSV and plots that show it."""

from __future__ import annotations

import argparse
from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np

import pelmora
from pelmora.cli.options import CommandError
from pelmora.io import outputs
from pelmora.io import report
from pelmora.spectral import confidence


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


def add_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis")
    group.add_argument("--confidence", type=_level, metavar="LEVEL",
                       help="psd: a confidence interval per bin at this level (0.95), "
                            "from the equivalent degrees of freedom of the overlapping "
                            "segments; shaded in the plot, columns lower and upper in "
                            "the CSV")
    group.add_argument("--transfer", choices=("H1", "H2"), metavar="H1|H2",
                       help="cross: the frequency response from X to Y, H1 = Pxy/Pxx "
                            "(noise at the output) or H2 = Pyy/Pyx (noise at the input); "
                            "magnitude in dB and phase plotted, written to the CSV")


def check(args: argparse.Namespace) -> None:
    """Refuses an option given to the command it does not apply to."""
    if args.command != "psd" and args.confidence is not None:
        raise CommandError("--confidence applies to psd")
    if args.command != "cross" and args.transfer is not None:
        raise CommandError("--transfer applies to cross")


def writers(args: argparse.Namespace, f: np.ndarray, dens: Sequence[np.ndarray],
            signals: Sequence[Any], setup: Any, nseg: int, band: slice, title: str,
            unit: str) -> Writers:
    if args.confidence is not None:
        lower, upper = _interval(dens[0], args.confidence, setup, nseg, band)
        return Writers(
            csv=lambda: _write(args.out, [f, dens[0], lower, upper],
                               ["frequency_Hz", "psd", "lower", "upper"]),
            plot=lambda: _plot_interval(args, f, dens[0], lower, upper, title, unit))
    if args.transfer is not None:
        h = _response(args.transfer, signals, setup, args.workers)[band]
        magnitude, phase = 20 * np.log10(np.abs(h)), np.degrees(np.angle(h))
        return Writers(
            csv=lambda: _write(args.out, [f, h.real, h.imag, magnitude, phase],
                               ["frequency_Hz", "h_re", "h_im", "magnitude_dB", "phase_deg"]),
            plot=lambda: _plot_response(args, f, magnitude, phase, title))
    return Writers()


def _interval(p: np.ndarray, level: float, setup: Any, nseg: int, band: slice):
    dof = np.full(setup.nfft // 2 + 1, confidence.equivalent_dof(setup.win, setup.hop, nseg))
    dof[0] /= 2  # real at 0 Hz and at Nyquist: one degree of freedom per segment
    if setup.nfft % 2 == 0:
        dof[-1] /= 2
    return confidence.interval(p, dof[band], level)


def _response(estimator: str, signals: Sequence[Any], setup: Any, workers: int) -> np.ndarray:
    x, y = (s[0:len(s)] for s in signals)
    # The segments, window and trend of the densities the command prints.
    _, h = pelmora.transfer_function(x, y, fs=setup.fs, window=setup.win,
                                     nperseg=setup.nperseg, noverlap=setup.noverlap,
                                     nfft=setup.nfft,
                                     detrend=False if setup.detrend is None else setup.detrend,
                                     estimator=estimator, workers=workers)
    return h


def _write(path: Optional[str], columns: Sequence[np.ndarray], names: Sequence[str]) -> None:
    outputs.write_table(path, lambda fh: report.save_csv(fh, columns, names))


def _plot_interval(args: argparse.Namespace, f: np.ndarray, p: np.ndarray,
                   lower: np.ndarray, upper: np.ndarray, title: str, unit: str) -> None:
    fig = report.figure()
    ax = fig.add_subplot()
    shown = report.frequency_axis(ax, f, args.logx)
    fs = f[shown]
    ax.fill_between(fs, report.to_db(lower)[shown], report.to_db(upper)[shown],
                    color="C0", alpha=0.25, lw=0,
                    label=f"{100 * args.confidence:g} % interval")
    ax.plot(fs, report.to_db(p)[shown], lw=0.8, color="C0", label="PSD")
    ax.set_ylabel(f"PSD (dB re 1 {unit}\u00b2/Hz)")
    ax.legend(loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    with outputs.replacing(args.plot) as fh:
        report.save(fig, fh, outputs.plot_format(args.plot))


def _plot_response(args: argparse.Namespace, f: np.ndarray, magnitude: np.ndarray,
                   phase: np.ndarray, title: str) -> None:
    fig = report.figure()
    top, bottom = fig.subplots(2, 1, sharex=True)
    shown = report.frequency_axis(bottom, f, args.logx)
    top.grid(True, alpha=0.3)
    top.plot(f[shown], magnitude[shown], lw=0.8, color="C0")
    top.set_ylabel(f"|{args.transfer}| (dB)")
    bottom.plot(f[shown], phase[shown], lw=0.8, color="C1")
    bottom.set_ylabel("Phase (degrees)")
    bottom.set_ylim(-185, 185)
    if title:
        top.set_title(title, fontsize=10)
    with outputs.replacing(args.plot) as fh:
        report.save(fig, fh, outputs.plot_format(args.plot))
