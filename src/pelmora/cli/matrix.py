"""``pelmora matrix``: the cross-spectral matrix and the coherences of many channels of one
recording, in one pass."""

from __future__ import annotations

import argparse
import warnings
from typing import List, Optional, Sequence, Tuple

import numpy as np

import pelmora
from pelmora.cli import units
from pelmora.cli.options import (DEFAULT_NFT, PROG, ArgumentParser, CommandError, add_nan_policy,
                                 add_sample_scale, add_segment_length, add_workers, band,
                                 Reporter, check_length, check_window, exit_status, fraction,
                                 number, open_recording, report_omitted, settle_segment_length,
                                 sample_rate, segment_lengths, selector, settle_nan_policy,
                                 write_outputs)
from pelmora.core.coherence import coherence_of
from pelmora.core.segments import segment_count
from pelmora.io import outputs
from pelmora.io import readers
from pelmora.io import report
from pelmora.io.units import Level

DESCRIPTION = """\
Cross spectral densities of every pair of channels of one recording (the
Hermitian matrix S[i, j] = csd(x_i, x_j)) and their coherences.  Prints the
strongest coherence of each pair; writes the matrix to CSV in long format
(--out: frequency_Hz, i, j, re, im, coherence, one row per bin and pair; i and j
count the chosen channels from 0) and plots the coherence of chosen pairs
(--plot, --pairs)."""

EPILOG = """\
examples:
  pelmora matrix array.npy --rate 1000 --nft 512 --out matrix.csv
  pelmora matrix eeg.csv --channels Fz Cz Pz --rate 256 --nft 256 --plot coh.png
  pelmora matrix rig.wav --channels 0 1 2 3 --nft 4096 --pairs 0,1 0,3 --plot coh.png"""

# Pairs plotted when --pairs does not name them: a plot of more lines is unreadable.
DEFAULT_PLOTTED = 6


def _pair(text: str) -> Tuple[int, int]:
    try:
        i, j = (int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be two channel positions such as 0,1, "
                                         f"not {text!r}") from None
    return i, j


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(prog=f"{PROG} matrix", description=DESCRIPTION, epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", metavar="FILE",
                        help="NPY, CSV/text, WAV, FLAC, ... file, or a .zarr or .h5 store")
    parser.add_argument("--dataset", metavar="NAME",
                        help="array in an HDF5 file or a zarr group (e.g. /run1/strain)")
    parser.add_argument("--channels", "--columns", nargs="+", type=selector,
                        metavar="SEL", help="channels or columns, 0-based or by header "
                                            "name, at least two (default: all)")
    size = parser.add_mutually_exclusive_group()
    add_segment_length(size, f"samples per segment (or --nperseg N; default: {DEFAULT_NFT}, "
                             "or the whole signal if shorter)")
    size.add_argument("--rbw", type=number(float), metavar="HZ",
                      help="resolution bandwidth in Hz instead of --nft: Nft = rate/rbw")
    parser.add_argument("--rate", type=number(float), metavar="HZ",
                        help="sample rate in Hz (NPY and text files need it)")
    parser.add_argument("--window", default="hann", metavar="NAME[,PARAM...]",
                        help="window as scipy.signal.get_window names it (default: hann)")
    parser.add_argument("--step", type=fraction, default=0.5, metavar="FRACTION",
                        help="hop between segments as a fraction of Nft (default: 0.5)")
    parser.add_argument("--detrend", choices=("constant", "linear", "none"),
                        default="constant", help="removed from each segment first "
                                                 "(default: constant)")
    add_workers(parser)
    parser.add_argument("--float32", action="store_true", help="compute in 32-bit floats")
    add_sample_scale(parser)
    units.add_options(parser, amplitude=False)
    parser.add_argument("--transpose", action="store_true",
                        help="read a 2-D NPY array as (channels, samples)")
    parser.add_argument("--allow-nonfinite", action="store_true",
                        help="pass NaN and infinite samples through")
    add_nan_policy(parser)
    parser.add_argument("--fmin", type=number(float, positive=False), metavar="HZ",
                        help="lowest frequency in the table, --out and --plot")
    parser.add_argument("--fmax", type=number(float), metavar="HZ",
                        help="highest frequency in the table, --out and --plot")
    parser.add_argument("--out", metavar="FILE.csv|FILE.npz",
                        help="write the matrix in long format to a CSV or NPZ file, by its "
                             "extension ('-': CSV on standard output)")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="plot the coherence of the chosen pairs (needs matplotlib)")
    parser.add_argument("--pairs", nargs="+", type=_pair, metavar="I,J",
                        help=f"pairs to plot, by position in --channels (default: the "
                             f"first {DEFAULT_PLOTTED})")
    parser.add_argument("--logx", action="store_true", help="logarithmic frequency axis")
    return parser


def main(argv: Sequence[str]) -> int:
    return exit_status(lambda: build_parser().parse_intermixed_args(list(argv)), run,
                       "give a smaller --nft, fewer channels or --float32")


def run(args: argparse.Namespace) -> int:
    omit = settle_nan_policy(args) == "omit"
    units.settle_scale(args)
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    try:
        outputs.check_outputs(args.out, args.plot, [args.file])
        if args.plot:
            report.require_matplotlib()
        rec = open_recording(args)
        selectors = args.channels if args.channels else rec.columns
        if len(selectors) < 2:
            raise CommandError(f"{len(selectors)} channel chosen from {args.file}; "
                               "the matrix needs at least two (--channels A B ...)")
        channels = [rec.channel(s, dtype, not args.allow_nonfinite) for s in selectors]
        rate = sample_rate(args.rate, [(rec.path, rec.rate)])
        n = len(channels[0])
        settle_segment_length(args, n)
        nperseg, hop = segment_lengths(args, rate)
        check_length(n, nperseg, rate, args, args.file, [rec])
        bins = band(args, rate, nperseg)
        window = check_window(args.window, nperseg)
        pairs = _plotted_pairs(args.pairs, len(channels))
        x = np.stack([ch[0:n] for ch in channels])
        level = units.level(args, rec.unit)
    except (outputs.OutputError, report.PlotUnavailable) as exc:
        raise CommandError(str(exc)) from None
    detrend = False if args.detrend == "none" else args.detrend
    kw = dict(fs=rate, window=window, nperseg=nperseg, noverlap=nperseg - hop, detrend=detrend,
              workers=args.workers)
    # 'raise' is the readers' check, which names the sample.
    f, s = pelmora.csd_matrix(x, nan_policy="omit" if omit else "propagate", **kw)
    if omit:
        _report_omitted(x, channels, kw)
        # Each pair over the segments both its channels kept, which the diagonal of S
        # (each channel's own) does not give. Channels left empty were warned of above.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            _, coh = pelmora.coherence_matrix(x, nan_policy="omit", **kw)
    else:
        power = np.real(np.diagonal(s, axis1=0, axis2=1)).T
        coh = coherence_of(power[:, None, :], power[None, :, :], s, warn=False)
    f, s, coh = f[bins], level.calibrated([s[..., bins]])[0], coh[..., bins]

    say = Reporter(args.out == outputs.STDOUT).emit
    say(f"# {args.file}: {len(channels)} channels, {n} samples at {rate:g} Hz; Nft {nperseg}"
        f"{args.nft_note}, Nstep {hop}, window {args.window}, bin width "
        f"{rate / nperseg:g} Hz")
    for k, ch in enumerate(channels):
        say(f"# channel {k}: {ch.name}")
    say(_strongest_table(f, coh))
    write_outputs(((args.out, lambda: _write_csv(args.out, f, s, coh, level)),
                   (args.plot, lambda: _plot(args, f, coh, pairs, channels))), say)
    return 0


def _report_omitted(x: np.ndarray, channels: Sequence[readers.Channel], kw: dict) -> None:
    """A line for each channel that had segments left out by --nan omit."""
    with warnings.catch_warnings():
        # A channel with no segment left is warned of by csd_matrix.
        warnings.simplefilter("ignore", RuntimeWarning)
        _, _, kept = pelmora.welch(x, nan_policy="omit", return_segments=True, **kw)
    total = segment_count(x.shape[-1], kw["nperseg"], kw["noverlap"])
    for ch, count in zip(channels, kept):
        report_omitted(ch.name, total, count)


def _plotted_pairs(given: Optional[List[Tuple[int, int]]], count: int
                   ) -> List[Tuple[int, int]]:
    if not given:
        return [(i, j) for i in range(count) for j in range(i + 1, count)][:DEFAULT_PLOTTED]
    for i, j in given:
        if not (0 <= i < count and 0 <= j < count) or i == j:
            raise CommandError(f"--pairs {i},{j}: give two different positions "
                               f"from 0 to {count - 1}")
    return list(given)


def _strongest_table(f: np.ndarray, coh: np.ndarray) -> str:
    lines = ["#  i  j  max_coherence  at_frequency_Hz"]
    for i in range(coh.shape[0]):
        for j in range(i + 1, coh.shape[0]):
            k = int(np.nanargmax(coh[i, j])) if np.any(np.isfinite(coh[i, j])) else 0
            lines.append(f"  {i:>2} {j:>2}  {coh[i, j, k]:>13.4f}  {f[k]:>15.10g}")
    return "\n".join(lines)


def _write_csv(path: str, f: np.ndarray, s: np.ndarray, coh: np.ndarray,
               level: Level) -> None:
    count = s.shape[0]
    # Rows by frequency, then i, then j.
    freq = np.repeat(f, count * count)
    i = np.tile(np.repeat(np.arange(count), count), f.size)
    j = np.tile(np.arange(count), count * f.size)
    values = np.moveaxis(s, -1, 0).reshape(-1)
    columns = [freq, i, j, values.real, values.imag, np.moveaxis(coh, -1, 0).reshape(-1)]
    names = ["frequency_Hz", "i", "j", level.column("density", "re"),
             level.column("density", "im"), "coherence"]
    outputs.write_table(path, lambda fh: report.save_csv(fh, columns, names))


def _plot(args: argparse.Namespace, f: np.ndarray, coh: np.ndarray,
          pairs: Sequence[Tuple[int, int]], channels: Sequence[readers.Channel]) -> None:
    fig = report.figure()
    ax = fig.add_subplot()
    shown = report.frequency_axis(ax, f, args.logx)
    for i, j in pairs:
        ax.plot(f[shown], coh[i, j][shown], lw=0.8,
                label=f"{channels[i].name} – {channels[j].name}")
    ax.set_ylabel("Magnitude-squared coherence")
    ax.set_ylim(0.0, 1.05)
    ax.legend(loc="upper right", fontsize=8)
    ax.set_title(args.file, fontsize=10)
    with outputs.replacing(args.plot) as fh:
        report.save(fig, fh, outputs.plot_format(args.plot))
