"""The ``pelmora`` command: Welch densities of recordings from the command line."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np

from pelmora import __version__, blocks, demo, readers, report

PROG = "pelmora"

DESCRIPTION = """\
Welch estimates of the power spectral density of a recording (psd) or of the
power and cross spectral densities of two recordings (cross).  Prints the
strongest peaks; writes the densities to CSV (--out) and plots them (--plot).
Without a FILE it runs on a built-in demo signal and writes demo.png.
Options: pelmora psd --help, pelmora cross --help."""

EPILOG = """\
inputs:
  .wav             rate from the file; integer PCM scaled to full scale (-1..1)
  .npy             1-D signal or 2-D (samples, channels) array, memory-mapped
  .csv .tsv .txt .dat
                   numbers in columns, optional header line of column names
  --channel/--column picks a channel (WAV), a column of a 2-D NPY file or a
  CSV column (0-based index, or header name).  cross takes two files, or one
  file and two channels (--channel A B); a two-channel file alone compares its
  two channels.

examples:
  pelmora                                   demo: peaks of a test signal, demo.png
  pelmora psd rec.wav --rbw 1 --plot rec.png
  pelmora psd data.npy --channel 2 --rate 48000 --nft 4096 --out psd.csv
  pelmora psd log.csv --column pressure --rate 100 --nft 256 --window kaiser,8
  pelmora cross in.wav out.wav --nft 2048 --out cross.csv --plot cross.png
  pelmora cross stereo.wav --channel 0 1 --nft 1024 --threads 4"""


class CommandError(Exception):
    """Reported as one line on stderr, with exit status 2."""


def _number(kind: Any, positive: bool = True) -> Any:
    """An argparse type: a finite, positive (or non-negative) int or float."""
    def parse(text: str) -> Any:
        try:
            value = kind(float(text)) if kind is int else kind(text)
        except (ValueError, OverflowError):
            raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
        if kind is int and float(text) != value:
            raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}")
        if not np.isfinite(value) or value < 0 or (positive and value == 0):
            sign = "positive" if positive else "non-negative"
            raise argparse.ArgumentTypeError(f"must be a {sign} number, not {text!r}")
        return value
    return parse


def _selector(text: str) -> Union[int, str]:
    try:
        return int(text)
    except ValueError:
        return text


def _add_options(opts: argparse.ArgumentParser) -> None:
    est = opts.add_argument_group("estimator (as the CDensor constructor)")
    size = est.add_mutually_exclusive_group()
    size.add_argument("--nft", type=_number(int), metavar="N",
                      help="FFT length: samples per segment")
    size.add_argument("--rbw", type=_number(float), metavar="HZ",
                      help="resolution bandwidth in Hz instead of --nft: Nft = rate/rbw")
    est.add_argument("--rate", type=_number(float), metavar="HZ",
                     help="sample rate in Hz; taken from a WAV file, required for others")
    est.add_argument("--window", default="hann", metavar="NAME[,PARAM...]",
                     help="window as scipy.signal.get_window names it, parameters after "
                          "commas (kaiser,8); 'box' for none (default: hann)")
    est.add_argument("--step", type=_number(float), default=0.5, metavar="FRACTION",
                     help="hop between segments as a fraction of Nft (default: 0.5)")
    est.add_argument("--threads", type=_number(int), default=1, metavar="N",
                     help="worker threads (default: 1)")
    est.add_argument("--float32", action="store_true",
                     help="compute in 32-bit floats (CDensor32); samples read as float32")
    inp = opts.add_argument_group("input")
    inp.add_argument("--channel", "--column", dest="select", nargs="+", type=_selector,
                     metavar="SEL", default=[],
                     help="channel or column: 0-based index or CSV header name; "
                          "cross takes one for both files or two (A B)")
    out = opts.add_argument_group("output")
    out.add_argument("--peaks", type=_number(int, positive=False), default=5,
                     metavar="N", help="number of peaks to print (default: 5)")
    out.add_argument("--out", metavar="FILE.csv",
                     help="write frequency and densities to a CSV file")
    out.add_argument("--plot", metavar="FILE.png",
                     help="plot the densities in dB (needs matplotlib: pelmora[plot]); "
                          "the demo writes demo.png (cross: demo-cross.png) unless given")
    big = opts.add_argument_group("long inputs")
    big.add_argument("--block-threshold", type=_number(int),
                     default=100_000_000, metavar="SAMPLES",
                     help="process signals longer than this in blocks (default: 1e8)")
    big.add_argument("--block-size", type=_number(int),
                     default=10_000_000, metavar="SAMPLES",
                     help="samples per block, rounded to whole segments (default: 1e7)")
    big.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="progress bar on stderr while processing blocks "
                          "(default: when stderr is a terminal)")


def build_parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=fmt)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{psd,cross}")
    psd = sub.add_parser("psd", formatter_class=fmt, epilog=EPILOG,
                         help="power spectral density of one signal",
                         description="Power spectral density of one signal (of the "
                                     "demo signal without FILE).")
    psd.add_argument("file", nargs="?", metavar="FILE", help="WAV, NPY or CSV/text file")
    _add_options(psd)
    cross = sub.add_parser("cross", formatter_class=fmt, epilog=EPILOG,
                           help="power and cross spectral densities of two signals",
                           description="Power spectral densities of X and Y, their "
                                       "cross spectral density X*conj(Y)\nand their "
                                       "coherence (of the demo signals without FILE).")
    cross.add_argument("files", nargs="*", metavar="FILE",
                       help="FILE_X FILE_Y, or one file with two channels")
    _add_options(cross)
    return parser


def _window(text: str) -> Union[str, Tuple[Any, ...]]:
    name, *params = [s.strip() for s in text.split(",")]
    if not params:
        return name
    try:
        return (name, *(float(p) for p in params))
    except ValueError:
        raise CommandError(f"--window {text!r}: parameters after the name must be "
                           "numbers") from None


def _estimator(args: argparse.Namespace, rate: float) -> Any:
    from pelmora.cdensor import CDensor, CDensor32

    cls = CDensor32 if args.float32 else CDensor
    try:
        return cls(Nft=args.nft, rbw=args.rbw, rate=rate, window=_window(args.window),
                   step=args.step, threads=args.threads)
    except (RuntimeError, ValueError, TypeError, OverflowError, IndexError) as exc:
        raise CommandError(f"cannot set up the estimator: {exc}") from None


def _load(args: argparse.Namespace, files: Sequence[str], count: int
          ) -> Tuple[List[readers.Channel], float, str, str]:
    """Channels, rate, their names and the unit of the samples."""
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    try:
        recs = [readers.open_recording(path) for path in files]
        channels = readers.pick_channels(recs, args.select, count, dtype)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    rates = {rec.rate for rec in recs if rec.rate is not None}
    if args.rate is not None:
        rate = args.rate
    elif len(rates) == 1:
        rate = rates.pop()
    elif len(rates) > 1:
        raise CommandError("the WAV files have different sample rates "
                           f"({', '.join(f'{r:g}' for r in sorted(rates))} Hz); "
                           "give --rate to override")
    else:
        raise CommandError(f"{files[0]} does not state its sample rate; give --rate")
    units = {rec.unit for rec in recs}
    unit = units.pop() if len(units) == 1 else "unit"
    return channels, rate, " and ".join(ch.name for ch in channels), unit


def _demo(args: argparse.Namespace, count: int) -> Tuple[List[Any], float, str, str]:
    for given, name in ((args.rate, "--rate"), (args.select, "--channel/--column")):
        if given:
            raise CommandError(f"{name} does not apply to the demo signal")
    if args.nft is None and args.rbw is None:
        args.nft = demo.NFT
    if args.plot is None:
        args.plot = "demo.png" if count == 1 else "demo-cross.png"
    x, y = demo.signals()
    return [x, y][:count], demo.RATE, demo.description(), "unit"


def _progress(args: argparse.Namespace) -> Optional[blocks.Progress]:
    show = args.progress
    if show is None:
        show = sys.stderr.isatty()
    return blocks.TextProgress(sys.stderr) if show else None


def _emit(text: str) -> None:
    """Print to stdout; if the reader has gone (``pelmora | head``), carry on silently."""
    try:
        print(text, flush=True)
    except BrokenPipeError:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass


def run(args: argparse.Namespace) -> int:
    count = 2 if args.command == "cross" else 1
    files = [args.file] if args.command == "psd" and args.file else list(
        getattr(args, "files", []) or [])
    if len(files) > 2:
        raise CommandError(f"cross takes one or two files, not {len(files)}")
    if files:
        if args.nft is None and args.rbw is None:
            raise CommandError("give the segment length with --nft N or --rbw HZ")
        signals, rate, source, unit = _load(args, files, count)
    else:
        signals, rate, source, unit = _demo(args, count)
    if args.plot:
        try:
            report.require_matplotlib()
        except report.PlotUnavailable as exc:
            raise CommandError(str(exc)) from None

    est = _estimator(args, rate)
    n = len(signals[0])
    about = f"{source}: {n} samples at {rate:g} Hz" if files else source
    if len(signals) == 2 and len(signals[1]) != n:
        raise CommandError(f"the signals differ in length ({n} and {len(signals[1])} "
                           "samples); cross needs equally long signals")
    if n < est.Nft:
        raise CommandError(f"{source}: {n} samples, shorter than one "
                           f"segment of Nft={est.Nft} samples")
    block_size = n if n <= args.block_threshold else args.block_size
    progress = _progress(args) if block_size < n else None
    nseg = blocks.segment_count(n, est.Nft, est.Nstep)

    _emit(f"# {about}\n"
          f"# {args.command}: Nft {est.Nft}, Nstep {est.Nstep}, window {args.window}, "
          f"{nseg} segments, bin width {est.rate / est.Nft:g} Hz"
          f"{', float32' if args.float32 else ''}")
    f = est.f
    if count == 1:
        p = blocks.welch_blocks(est, signals[0], block_size, progress)
        _emit(report.psd_peaks_table(f, p, args.peaks))
    else:
        pxx, pyy, pxy = blocks.cross_blocks(est, signals[0], signals[1], block_size,
                                            progress)
        _emit(report.cross_peaks_table(f, pxx, pyy, pxy, args.peaks))

    try:
        if args.out:
            if count == 1:
                report.write_psd_csv(args.out, f, p)
            else:
                report.write_cross_csv(args.out, f, pxx, pyy, pxy)
        if args.plot:
            title = about if len(about) <= 120 else about[:117] + "..."
            if count == 1:
                report.plot_psd(args.plot, f, p, title=title, unit=unit, peaks=args.peaks)
            else:
                names = [s.name if isinstance(s, readers.Channel) else nm
                         for s, nm in zip(signals, ("x", "y"))]
                report.plot_cross(args.plot, f, pxx, pyy, pxy, names=names, title=title,
                                  unit=unit)
    except OSError as exc:
        raise CommandError(f"cannot write {exc.filename or 'output'}: "
                           f"{exc.strerror or exc}") from None
    for path in (args.out, args.plot):
        if path:
            _emit(f"# wrote {path}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command with ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    # No subcommand: the psd demo, with any options given.
    if not argv or (argv[0].startswith("-") and argv[0] not in ("-h", "--help", "--version")):
        argv = ["psd", *argv]
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # usage errors (status 2), --help and --version (0)
        return exc.code if isinstance(exc.code, int) else 2
    try:
        return run(args)
    except CommandError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
