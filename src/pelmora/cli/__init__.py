"""The ``pelmora`` command: Welch densities of recordings from the command line."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np

from pelmora import __version__
from pelmora.sums import blocks as blockwise
from pelmora.cli import analysis as cli_analysis
from pelmora.cli import stream as cli_stream
from pelmora.cli import demo
from pelmora.io import outputs
from pelmora.cli import progress
from pelmora.io import readers
from pelmora.io import report
from pelmora.io import stores
from pelmora.spectral.arguments import SpectralSetup

PROG = "pelmora"

DESCRIPTION = """\
Welch estimates of the power spectral density of a recording (psd) or of the
power and cross spectral densities of two recordings (cross), in SciPy's
convention (scipy.signal.welch and csd: one-sided, the density integrates to
the variance).  Prints the strongest peaks; writes the densities to CSV (--out)
and plots them (--plot).
Without a FILE it runs on a built-in demo signal and writes demo.png.
Options: pelmora psd --help, pelmora cross --help."""

EPILOG = """\
inputs:
  .wav             rate from the file; PCM (8, 16, 24, 32 bit) scaled to full scale
  .flac .ogg .aiff the same, through soundfile (pip install 'pelmora[audio]')
  .npy             1-D signal or 2-D (samples, channels) array, memory-mapped;
                   --transpose for (channels, samples)
  .csv .tsv .txt .dat
                   numbers in columns, optional header line of column names;
                   delimiter found from the first lines, text columns skipped
  --channel/--column picks a channel (WAV), a column of a 2-D NPY file or a
  CSV column (0-based index, or header name).  cross takes two files, or one
  file and two channels (--channel A B); a two-channel file alone compares its
  two channels.  Options may come before or after the files.

examples:
  pelmora                                   demo: peaks of a test signal, demo.png
  pelmora psd rec.wav --rbw 1 --plot rec.png
  pelmora psd data.npy --channel 2 --rate 48000 --nft 4096 --out psd.csv
  pelmora psd log.csv --column pressure --rate 100 --nft 256 --window kaiser,8
  pelmora cross in.wav out.wav --nft 2048 --out cross.csv --plot cross.png
  pelmora cross stereo.wav --channel 0 1 --nft 1024 --workers 2
  pelmora psd rec.wav --nft 4096 --nfft 16384 --detrend linear --average median"""


class CommandError(Exception):
    """Reported as one line on stderr, with exit status 2."""


class _Parser(argparse.ArgumentParser):
    """Reports a bad option in one line, like every other error, instead of the usage."""

    def error(self, message: str) -> NoReturn:
        raise CommandError(message)


# The estimator refuses more worker threads than this.
MAX_THREADS = 4096
# A cross density averaged over fewer segments gives a coherence near 1 everywhere.
MIN_CROSS_SEGMENTS = 8
# Work (segments x Nft log2 Nft) above which a run may take a second: it is then
# cut into blocks so that a progress bar can follow it (about 0.5 s on the
# reference machine; the bar itself appears only when the first blocks project
# more than a second).
WORK_FOR_PROGRESS = 1e9
PROGRESS_BLOCKS = 50
PROGRESS_AFTER_S = 1.0


def _number(kind: Any, positive: bool = True, most: Optional[float] = None) -> Any:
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
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"must be at most {most:g}, not {text!r}")
        return value
    return parse


def _fraction(text: str) -> float:
    """``--step``: a fraction of a segment, so that 50 (meaning 50 %) is refused."""
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(
            f"must be a fraction of Nft in (0, 1], such as 0.5 for a hop of half a "
            f"segment, not {text!r}")
    return value


def _selector(text: str) -> Union[int, str]:
    try:
        return int(text)
    except ValueError:
        return text


def _add_options(opts: argparse.ArgumentParser) -> None:
    est = opts.add_argument_group("estimate (as scipy.signal.welch)")
    size = est.add_mutually_exclusive_group()
    size.add_argument("--nft", type=_number(int), metavar="N",
                      help="samples per segment (welch's nperseg)")
    size.add_argument("--rbw", type=_number(float), metavar="HZ",
                      help="resolution bandwidth in Hz instead of --nft: Nft = rate/rbw")
    est.add_argument("--rate", type=_number(float), metavar="HZ",
                     help="sample rate in Hz; WAV, FLAC, OGG and AIFF files state it "
                          "(it must agree), NPY and text files need it")
    est.add_argument("--nfft", type=_number(int), metavar="N",
                     help="transform length, at least the segment's: each segment is "
                          "zero-padded to it (default: the segment length)")
    est.add_argument("--window", default="hann", metavar="NAME[,PARAM...]",
                     help="window as scipy.signal.get_window names it, parameters after "
                          "commas (kaiser,8); 'box' for none (default: hann)")
    est.add_argument("--detrend", choices=("constant", "linear", "none"), default="constant",
                     help="trend taken out of each segment (default: constant, the mean)")
    est.add_argument("--scaling", choices=("density", "spectrum"), default="density",
                     help="density (per Hz) or power spectrum (default: density)")
    est.add_argument("--average", choices=("mean", "median"), default="mean",
                     help="average of the segments; median resists bursts "
                          "(default: mean)")
    est.add_argument("--step", type=_fraction, default=0.5, metavar="FRACTION",
                     help="hop between segments as a fraction of Nft, in (0, 1] "
                          "(default: 0.5)")
    est.add_argument("--workers", "--threads", dest="workers",
                     type=_number(int, most=MAX_THREADS), default=1, metavar="N",
                     help=f"worker threads, at most {MAX_THREADS} (default: 1)")
    est.add_argument("--float32", action="store_true",
                     help="compute in 32-bit floats; samples read as float32")
    inp = opts.add_argument_group("input")
    inp.add_argument("--channel", "--column", dest="select", action="append",
                     type=_selector, metavar="SEL", default=[],
                     help="channel or column: 0-based index or CSV header name; "
                          "cross takes one for both files or two (--channel A B)")
    inp.add_argument("--transpose", action="store_true",
                     help="read a 2-D NPY array as (channels, samples)")
    inp.add_argument("--allow-nonfinite", action="store_true",
                     help="pass NaN and infinite samples through (the densities become "
                          "NaN) instead of stopping at the first")
    out = opts.add_argument_group("output")
    out.add_argument("--peaks", type=_number(int, positive=False), default=5,
                     metavar="N", help="at most N peaks that stand out of the noise "
                                       "(default: 5)")
    out.add_argument("--fmin", type=_number(float, positive=False), metavar="HZ",
                     help="lowest frequency in the peaks, --out and --plot")
    out.add_argument("--fmax", type=_number(float), metavar="HZ",
                     help="highest frequency in the peaks, --out and --plot")
    out.add_argument("--out", metavar="FILE.csv",
                     help="write frequency and densities to a CSV file ('-': standard "
                          "output, the peaks then go to standard error)")
    out.add_argument("--plot", metavar="FILE.png",
                     help="plot the densities in dB to a .png, .svg or .pdf file (needs "
                          "matplotlib: pelmora[plot]); the demo writes demo.png "
                          "(cross: demo-cross.png) unless given")
    out.add_argument("--logx", action="store_true",
                     help="logarithmic frequency axis in the plot")
    big = opts.add_argument_group("long inputs")
    big.add_argument("--block-threshold", type=_number(int),
                     default=100_000_000, metavar="SAMPLES",
                     help="process signals longer than this in blocks (default: 1e8)")
    big.add_argument("--block-size", type=_number(int),
                     default=10_000_000, metavar="SAMPLES",
                     help="samples per block, rounded to whole segments (default: 1e7)")
    big.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="progress bar on stderr (default: when stderr is a terminal "
                          "and the estimate takes more than about a second)")


def _command_parser(command: str, fmt: Any = argparse.RawDescriptionHelpFormatter
                    ) -> argparse.ArgumentParser:
    if command == "psd":
        parser = _Parser(prog=f"{PROG} psd", formatter_class=fmt, epilog=EPILOG,
                         description="Power spectral density of one signal (of the "
                                     "demo signal without FILE).")
        parser.add_argument("file", nargs="?", metavar="FILE",
                            help="WAV, FLAC, OGG, AIFF, NPY or CSV/text file")
    else:
        parser = _Parser(prog=f"{PROG} cross", formatter_class=fmt, epilog=EPILOG,
                         description="Power spectral densities of X and Y, their "
                                     "cross spectral density X*conj(Y)\nand their "
                                     "coherence (of the demo signals without FILE).")
        parser.add_argument("files", nargs="*", metavar="FILE",
                            help="FILE_X FILE_Y, or one file with two channels")
    _add_options(parser)
    cli_analysis.add_options(parser)
    cli_stream.add_options(parser)
    return parser


def build_parser() -> argparse.ArgumentParser:
    """The top-level parser: its help and version; each command parses its own options."""
    fmt = argparse.RawDescriptionHelpFormatter
    parser = _Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=fmt)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{psd,cross,spectrogram}")
    sub.add_parser("psd", help="power spectral density of one signal")
    sub.add_parser("cross", help="power and cross spectral densities of two signals")
    sub.add_parser("matrix", help="cross-spectral matrix of many channels (pelmora matrix -h)")
    sub.add_parser("spectrogram", help="spectrogram picture or array of a recording")
    return parser


COMMANDS = ("psd", "cross")
SELECT_OPTIONS = ("--channel", "--column")


def _looks_like_file(token: str) -> bool:
    if stores.is_store(token):
        return True
    try:
        readers.file_kind(token)
    except readers.InputError:
        return False
    return True


def _option_name(token: str, options: Dict[str, bool]) -> Optional[str]:
    """The option a token names, allowing unique prefixes as argparse does."""
    name = token.split("=", 1)[0]
    if name in options:
        return name
    matches = [o for o in options if o.startswith(name)]
    return matches[0] if len(matches) == 1 else None


def _normalise(argv: Sequence[str]) -> Tuple[str, List[str]]:
    """The command, wherever it stands, and its arguments with options anywhere.

    ``--channel A B`` takes values up to the next option or the next token that
    names an input file by its extension, so ``--channel 1 stereo.wav`` keeps
    the file; each value becomes a ``--channel=A`` of its own.
    """
    parser = _command_parser("cross")
    takes_value = {s: a.nargs != 0 for a in parser._actions for s in a.option_strings}
    command: Optional[str] = None
    rest: List[str] = []
    seen_file = False
    positional_only = False
    i = 0
    while i < len(argv):
        token = argv[i]
        i += 1
        if positional_only or not _is_option(token):
            if command is None and not seen_file:
                if token in COMMANDS:
                    command = token
                    continue
                if not _looks_like_file(token) and not os.path.splitext(token)[1] \
                        and not os.path.exists(token):
                    raise CommandError(f"unknown command {token!r} (psd or cross)")
            rest.append(token)
            seen_file = True
            continue
        rest.append(token)
        if token == "--":
            positional_only = True
            continue
        name = _option_name(token, takes_value)
        if "=" in token or name is None or not takes_value[name]:
            continue
        if name not in SELECT_OPTIONS:
            if i < len(argv):
                rest.append(argv[i])
                i += 1
            continue
        values = []
        while i < len(argv) and not _is_option(argv[i]) and not _looks_like_file(argv[i]):
            values.append(argv[i])
            i += 1
        if values:
            rest[-1:] = [f"--channel={v}" for v in values]
    return command or "psd", rest


def _is_option(token: str) -> bool:
    if not token.startswith("-") or token == "-":
        return False
    try:
        float(token)  # a negative number is a value
    except ValueError:
        return True
    return False


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The command's options, given before or after the command and the files."""
    command, rest = _normalise(argv)
    args = _command_parser(command).parse_intermixed_args(rest)
    args.command = command
    return args


def _window(text: str) -> Union[str, Tuple[Any, ...]]:
    name, *params = [s.strip() for s in text.split(",")]
    if not params:
        return name
    try:
        values = [float(p) for p in params]
    except ValueError:
        raise CommandError(f"--window {text!r}: parameters after the name must be "
                           "numbers") from None
    if not all(np.isfinite(values)):
        raise CommandError(f"--window {text!r}: parameters must be finite numbers")
    return (name, *values)


def _check_window(text: str, nft: int) -> Union[str, Tuple[Any, ...]]:
    """The window argument, refused here if SciPy cannot make a usable window of it."""
    window = _window(text)
    if window == "box":
        return window
    from scipy.signal import get_window  # type: ignore[import-untyped]

    try:
        values = get_window(window, min(nft, 4096))
    except (ValueError, TypeError, IndexError) as exc:
        raise CommandError(f"--window {text}: {exc}") from None
    if not np.all(np.isfinite(values)) or not np.any(values):
        raise CommandError(f"--window {text}: the window is not finite or is all zero")
    return window


def _segments(args: argparse.Namespace, rate: float) -> Tuple[int, int]:
    """Nft and Nstep as the estimator will derive them, refused in the command's terms."""
    step = args.step
    if args.nft is not None:
        nft = args.nft
    else:
        ratio = rate / args.rbw
        # an rbw so fine that the ratio overflows: longer than any signal
        nft = int(ratio) if np.isfinite(ratio) else sys.maxsize ** 2
    nstep = int(nft * step)
    if nstep < 1:
        shortest = max(1, int(np.ceil(1.0 / step)))
        while int(shortest * step) < 1:
            shortest += 1
        if args.nft is None:
            raise CommandError(
                f"--rbw {args.rbw:g} Hz is coarser than a rate of {rate:g} Hz allows: "
                f"at most {rate / shortest:g} Hz (segments of {shortest} samples) with "
                f"--step {step:g}")
        raise CommandError(f"--step {step:g} with Nft {nft} gives a hop of 0 samples; "
                           f"use --nft {shortest} or more, or --step {1 / nft:g} or more")
    return nft, nstep


def _check_length(n: int, nft: int, rate: float, args: argparse.Namespace, source: str,
                  recs: Sequence[readers.Recording]) -> None:
    if n >= nft:
        return
    size = f"Nft={nft}" if nft < 1e15 else f"{float(nft):.3g} samples"
    how = f" (--rbw {args.rbw:g} Hz at {rate:g} Hz; the finest for it is " \
          f"{rate / n:.6g} Hz)" if args.nft is None else ""
    hint = "".join(rec.transpose_hint() for rec in recs)
    raise CommandError(f"{source}: {n} samples, shorter than one segment of "
                       f"{size}{how}{hint}")


def _setup(args: argparse.Namespace, n: int, nft: int, nstep: int, rate: float,
          window: Any) -> SpectralSetup:
    if args.nfft is not None and args.nfft < nft:
        raise CommandError(f"--nfft {args.nfft} is shorter than the segments ({nft} "
                           "samples); it must be at least as long")
    try:
        return SpectralSetup.from_arguments(
            n, rate, "boxcar" if window == "box" else window, nft, nft - nstep, args.nfft,
            False if args.detrend == "none" else args.detrend, True, args.scaling,
            complex_x=False, complex_y=False, single=args.float32)
    except MemoryError:
        raise CommandError("not enough memory for segments of that length; give a "
                           "smaller --nft (or a coarser --rbw)") from None
    except (ValueError, TypeError, OverflowError) as exc:
        raise CommandError(f"cannot set up the estimate: {exc}") from None


def _rate(args: argparse.Namespace, recs: Sequence[readers.Recording]) -> float:
    """The one sample rate of the inputs: stated by the files or by --rate, in agreement."""
    stated = {rec.path: rec.rate for rec in recs if rec.rate is not None}
    silent = [rec.path for rec in recs if rec.rate is None]
    if args.rate is None and silent:
        raise CommandError(f"{silent[0]} does not state its sample rate; give --rate")
    rates = dict(stated, **({"--rate": args.rate} if args.rate is not None else {}))
    if len(set(rates.values())) > 1:
        told = ", ".join(f"{name} {rate:g} Hz" for name, rate in rates.items())
        raise CommandError(f"the sample rates differ ({told}); they must agree")
    return next(iter(rates.values()))


def _load(args: argparse.Namespace, files: Sequence[str], count: int
          ) -> Tuple[List[readers.Channel], List[readers.Recording], float, str, str]:
    """Channels, their recordings, rate, their names and the unit of the samples."""
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    try:
        recs = [readers.open_recording(path, args.transpose) for path in files]
        channels = readers.pick_channels(recs, args.select, count, dtype,
                                         check_finite=not args.allow_nonfinite)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    rate = _rate(args, recs)
    units = {rec.unit for rec in recs}
    unit = units.pop() if len(units) == 1 else "unit"
    return channels, recs, rate, " and ".join(ch.name for ch in channels), unit


def _demo(args: argparse.Namespace, count: int) -> Tuple[List[Any], float, str, str]:
    for given, name in ((args.rate, "--rate"), (args.select, "--channel/--column"),
                        (args.transpose, "--transpose")):
        if given:
            raise CommandError(f"{name} does not apply to the demo signal")
    if args.nft is None and args.rbw is None:
        args.nft = demo.NFT
    if args.plot is None:
        args.plot = "demo.png" if count == 1 else "demo-cross.png"
    x, y = demo.signals()
    return [x, y][:count], demo.RATE, demo.description(), "unit"


def _band(args: argparse.Namespace, rate: float, nfft: int) -> slice:
    """The bins between --fmin and --fmax."""
    if args.fmin is not None and args.fmax is not None and args.fmin >= args.fmax:
        raise CommandError(f"--fmin {args.fmin:g} must be below --fmax {args.fmax:g}")
    width = rate / nfft
    nout = nfft // 2 + 1
    first = 0 if args.fmin is None else int(np.ceil(args.fmin / width - 1e-9))
    last = nout - 1 if args.fmax is None else min(nout - 1, int(args.fmax / width + 1e-9))
    if first > last:
        raise CommandError(f"no frequency bin lies between --fmin and --fmax (bins are "
                           f"{width:g} Hz apart, up to {(nout - 1) * width:g} Hz)")
    return slice(first, last + 1)


def _blocks(args: argparse.Namespace, n: int, nft: int, nseg: int, count: int
            ) -> Tuple[int, Optional[progress.TimedProgress]]:
    """Samples per block and the progress bar, if any."""
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    if not show:
        return (n if n <= args.block_threshold else args.block_size), None
    bar = progress.TimedProgress(sys.stderr,
                                 after=0.0 if args.progress else PROGRESS_AFTER_S)
    if n > args.block_threshold:
        return args.block_size, bar
    work = count * nseg * nft * max(1.0, np.log2(nft)) / args.workers
    if work > WORK_FOR_PROGRESS:
        return max(nft, -(-n // PROGRESS_BLOCKS)), bar
    return n, bar


def _densities(args: argparse.Namespace, setup: SpectralSetup, signals: Sequence[Any],
               block_size: int, bar: Optional[progress.TimedProgress]
               ) -> Tuple[np.ndarray, ...]:
    """(p,) for one signal, (pxx, pyy, pxy) for two: the only place that estimates.

    Block by block; the median needs every segment's values, so those are kept (about
    8 bytes per bin and segment) and joined before the median is taken."""
    want = ("xx",) if len(signals) == 1 else ("xx", "yy", "xy")
    n = len(signals[0])
    median = args.average == "median" and setup.segments(n) > 1
    sums = blockwise.blockwise_sums(setup, signals, want, block_size,
                                    combine="per_segment" if median else "sum",
                                    threads=args.workers, progress=bar)
    return setup.spectra(sums, args.average, threads=args.workers)


class _Reporter:
    """Peaks and notes go to stdout, or to stderr when the CSV goes to stdout."""

    def __init__(self, csv_to_stdout: bool) -> None:
        self.stream = sys.stderr if csv_to_stdout else sys.stdout

    def emit(self, text: str) -> None:
        """Print a line; if the reader has gone (``pelmora | head``), carry on silently."""
        try:
            print(text, file=self.stream, flush=True)
        except BrokenPipeError:
            outputs.silence_stdout()


def _write_csv(path: str, f: np.ndarray, dens: Sequence[np.ndarray]) -> None:
    def write(out: Any) -> None:
        if len(dens) == 1:
            report.write_psd_csv(out, f, dens[0])
        else:
            pxx, pyy, pxy = dens
            report.write_cross_csv(out, f, pxx, pyy, pxy)

    outputs.write_table(path, write)


def _write_plot(args: argparse.Namespace, f: np.ndarray, dens: Sequence[np.ndarray],
                signals: Sequence[Any], title: str, unit: str) -> None:
    fmt = outputs.plot_format(args.plot)
    with outputs.replacing(args.plot) as fh:
        if len(dens) == 1:
            report.plot_psd(fh, f, dens[0], title=title, unit=unit, peaks=args.peaks,
                            logx=args.logx, fmt=fmt, scaling=args.scaling)
        else:
            names = [s.name if isinstance(s, readers.Channel) else nm
                     for s, nm in zip(signals, ("x", "y"))]
            pxx, pyy, pxy = dens
            report.plot_cross(fh, f, pxx, pyy, pxy, names=names, title=title, unit=unit,
                              logx=args.logx, fmt=fmt, scaling=args.scaling)


def run(args: argparse.Namespace) -> int:
    if cli_stream.handles(args):
        return cli_stream.run(args)
    count = 2 if args.command == "cross" else 1
    cli_analysis.check(args, CommandError)
    files = [args.file] if args.command == "psd" and args.file else list(
        getattr(args, "files", []) or [])
    if len(files) > 2:
        raise CommandError(f"cross takes one or two files, not {len(files)}")
    recs: List[readers.Recording] = []
    if files:
        if args.nft is None and args.rbw is None:
            raise CommandError("give the segment length with --nft N or --rbw HZ")
        signals, recs, rate, source, unit = _load(args, files, count)
    else:
        signals, rate, source, unit = _demo(args, count)
    try:
        outputs.check_outputs(args.out, args.plot, files)
        if args.plot:
            report.require_matplotlib()
    except (outputs.OutputError, report.PlotUnavailable) as exc:
        raise CommandError(str(exc)) from None

    n = len(signals[0])
    if len(signals) == 2 and len(signals[1]) != n:
        raise CommandError(f"the signals differ in length ({n} and {len(signals[1])} "
                           "samples); cross needs equally long signals")
    nft, nstep = _segments(args, rate)
    _check_length(n, nft, rate, args, source, recs)
    window = _check_window(args.window, nft)
    setup = _setup(args, n, nft, nstep, rate, window)
    band = _band(args, rate, setup.nfft)
    nseg = setup.segments(n)
    block_size, bar = _blocks(args, n, nft, nseg, count)

    say = _Reporter(args.out == outputs.STDOUT).emit
    about = f"{source}: {n} samples at {rate:g} Hz" if files else source
    say(f"# {about}\n"
        f"# {args.command}: nperseg {setup.nperseg}, hop {setup.hop}, nfft {setup.nfft}, "
        f"window {args.window}, detrend {args.detrend}, {args.average} of {nseg} segments, "
        f"bin width {rate / setup.nfft:g} Hz, {args.scaling}"
        f"{', float32' if args.float32 else ''}")
    if count == 2 and nseg < MIN_CROSS_SEGMENTS:
        print(f"{PROG}: warning: only {nseg} segment{'s' if nseg > 1 else ''} averaged; "
              f"the coherence of fewer than {MIN_CROSS_SEGMENTS} means little (1 for a "
              "single segment): a smaller --nft averages more", file=sys.stderr)
    try:
        dens = _densities(args, setup, signals, block_size, bar)
    except readers.NonFiniteSample as exc:
        raise CommandError(f"{exc}; pass --allow-nonfinite to keep such samples "
                           "(the densities become NaN)") from None
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    finally:
        if bar is not None:
            bar.close()
    f = setup.frequencies()[band]
    dens = tuple(d[band] for d in dens)
    if count == 1:
        say(report.psd_peaks_table(f, dens[0], args.peaks))
    else:
        pxx, pyy, pxy = dens
        say(report.cross_peaks_table(f, pxx, pyy, pxy, args.peaks))

    extra = cli_analysis.writers(args, f, dens, signals, setup, nseg, band, _shorten(about),
                                 unit)
    write_outputs(((args.out, extra.csv or (lambda: _write_csv(args.out, f, dens))),
                   (args.plot, extra.plot or (lambda: _write_plot(
                       args, f, dens, signals, _shorten(about), unit)))), say)
    return 0


def write_outputs(outputs_to_write: Sequence[Tuple[Optional[str], Any]], say: Any) -> None:
    """Each (path, write) that has a path: written, and said so; a failed write stops the
    command with a one-line error."""
    for path, write in outputs_to_write:
        if not path:
            continue
        try:
            write()
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc.strerror or exc}") from None
        if path != outputs.STDOUT:
            say(f"# wrote {path}")


def _shorten(title: str) -> str:
    return title if len(title) <= 120 else title[:117] + "..."


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command with ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["matrix"]:
        from pelmora.cli import matrix as cli_matrix
        return cli_matrix.main(argv[1:])
    if argv[:1] == ["spectrogram"]:
        from pelmora.cli import spectrogram as cli_spectrogram

        return cli_spectrogram.main(argv[1:])
    def command() -> int:
        if not any(a in COMMANDS for a in argv) and \
                any(a in ("-h", "--help", "--version") for a in argv):
            build_parser().parse_args([a for a in argv if a in ("-h", "--help",
                                                                  "--version")][:1])
        return run(parse_args(argv))

    return exit_status(command, "give a smaller --nft, or --float32")


def exit_status(command: Callable[[], int], memory_hint: str) -> int:
    """Runs a command; its errors become one line on stderr and exit status 2 (130 for
    Ctrl-C), --help and --version their own status."""
    try:
        return command()
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else 0
    except CommandError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"{PROG}: error: out of memory; {memory_hint}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
