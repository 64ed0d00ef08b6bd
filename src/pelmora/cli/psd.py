"""``pelmora psd`` and ``pelmora cross``: Welch densities of one recording, or of two and
their coherence, printed as peaks and written as CSV and plots; without a file, of the
built-in demo signal. ``psd --method multitaper`` gives Thomson's estimate of each whole
channel instead. A store or standard input is handed to :mod:`pelmora.cli.sources`."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

import pelmora
from pelmora.cli import analysis
from pelmora.cli import demo
from pelmora.cli import progress
from pelmora.cli import sources
from pelmora.cli import units
from pelmora.cli.options import (COMMANDS, DEFAULT_NFT, PROG, PROGRESS_AFTER_S, ArgumentParser, CommandError,
                                 Reporter, add_method, add_nan_policy, add_sample_scale,
                                 add_segment_length, add_workers, band, check_length,
                                 check_outputs,
                                 check_window, counted, exit_status, fraction, number,
                                 plot_densities, report_omitted, settle_segment_length,
                                 sample_rate, segment_lengths, selector, settle_method,
                                 settle_nan_policy, shorten, taper_arguments, nfft_option,
                                 write_densities_csv, write_outputs)
from pelmora.core.averages import PER_SEGMENT_AVERAGES
from pelmora.core.pipeline import WelchPipeline
from pelmora.core.scaling import frequencies
from pelmora.io import outputs
from pelmora.io import peaks
from pelmora.io import readers
from pelmora.io import report
from pelmora.io import stores

if TYPE_CHECKING:
    from pelmora.core.setup import SpectralSetup

EPILOG = """\
inputs:
  .wav             rate from the file; PCM (8, 16, 24, 32 bit) scaled to full scale,
                   as integer samples of every input are (--raw-counts keeps them)
  .flac .ogg .aiff the same, through soundfile (pip install soundfile)
  .npy             1-D signal or 2-D (samples, channels) array, memory-mapped;
                   --transpose for (channels, samples)
  .csv .tsv .txt .dat
                   numbers in columns, optional header line of column names;
                   delimiter found from the first lines, text columns skipped;
                   an empty cell, NA or NaN is a missing sample (see --nan)
  --channel/--column picks a channel (WAV), a column of a 2-D NPY file or a
  CSV column (0-based index, or header name); without it, psd of a file of
  several channels gives each channel's density (a CSV column and a curve each).
  cross takes two files, or one file and two channels (--channel A B); a
  two-channel file alone compares its two channels.  Options may come before or
  after the files; -- ends them.

outputs:
  --out FILE.csv, FILE.npz or - (CSV on standard output); --plot FILE.png, .svg
  or .pdf: the format follows the extension, and any other is refused.

examples:
  pelmora                                   demo: peaks of a test signal
  pelmora --plot demo.png                   the demo, and its plot
  pelmora psd rec.wav --rbw 1 --plot rec.png
  pelmora psd data.npy --channel 2 --rate 48000 --nft 4096 --out psd.csv
  pelmora psd log.csv --column pressure --rate 100 --window kaiser,8 --nan omit
  pelmora cross in.wav out.wav --nft 2048 --out cross.csv --plot cross.png
  pelmora cross stereo.wav --channel 0 1 --nft 1024 --workers 2
  pelmora psd rec.wav --nft 4096 --nfft 16384 --detrend linear --average median
  pelmora psd rec.wav --method multitaper --nw 4 --adaptive --out mt.npz
  pelmora cross in.wav out.wav --method multitaper --nw 8 --out mt.csv"""

PSD_COMMANDS = ("psd", "cross")
SELECT_OPTIONS = ("--channel", "--column")
# A cross density averaged over fewer segments gives a coherence near 1 everywhere.
MIN_CROSS_SEGMENTS = 8
# Work (segments x Nft log2 Nft) above which a run may take a second: it is then
# cut into blocks so that a progress bar can follow it (about 0.5 s on the
# reference machine; the bar itself appears only when the first blocks project
# more than a second).
WORK_FOR_PROGRESS = 1e9
PROGRESS_BLOCKS = 50
# The options of Welch's segments and blocks, and their defaults (see settle_method).
WELCH_OPTIONS = {"nft": ("--nft/--nperseg", None), "rbw": ("--rbw", None),
                 "window": ("--window", "hann"), "average": ("--average", "mean"),
                 "step": ("--step", 0.5), "block_threshold": ("--block-threshold", 100_000_000),
                 "block_size": ("--block-size", 10_000_000), "progress": ("--progress", None)}
MULTITAPER_RECORD = "the whole recording, each channel one record"


def add_options(opts: argparse.ArgumentParser, command: str) -> None:
    """The options of ``command`` (psd or cross); those of the other are parsed too, so
    that they are refused by name, but not listed."""
    add_method(opts.add_argument_group("method"), MULTITAPER_RECORD, WELCH_OPTIONS,
               adaptive=command == "psd")
    est = opts.add_argument_group("estimate (as scipy.signal.welch)")
    size = est.add_mutually_exclusive_group()
    add_segment_length(size, f"samples per segment (welch's nperseg; or --nperseg N; "
                             f"default: {DEFAULT_NFT}, or the whole signal if shorter)")
    size.add_argument("--rbw", type=number(float), metavar="HZ",
                      help="resolution bandwidth in Hz instead of --nft: Nft = rate/rbw")
    est.add_argument("--rate", type=number(float), metavar="HZ",
                     help="sample rate in Hz; WAV, FLAC, OGG and AIFF files state it "
                          "(it must agree), NPY and text files need it")
    est.add_argument("--nfft", type=number(int), metavar="N",
                     help="transform length, at least the segment's: each segment is "
                          "zero-padded to it (default: the segment length)")
    est.add_argument("--window", metavar="NAME[,PARAM...]",
                     help="window as scipy.signal.get_window names it, parameters after "
                          "commas (kaiser,8); 'box' for none (default: hann)")
    est.add_argument("--detrend", choices=("constant", "linear", "none"), default="constant",
                     help="trend taken out of each segment (default: constant, the mean)")
    est.add_argument("--scaling", choices=("density", "spectrum"), default="density",
                     help="density (per Hz) or power spectrum (default: density)")
    est.add_argument("--average", choices=("mean",) + PER_SEGMENT_AVERAGES,
                     help="average of the segments; median and median-mean (the mean of "
                          "the medians of the even and of the odd segments) resist "
                          "bursts (default: mean)")
    est.add_argument("--step", type=fraction, metavar="FRACTION",
                     help="hop between segments as a fraction of Nft, in (0, 1] "
                          "(default: 0.5)")
    add_workers(est)
    est.add_argument("--float32", action="store_true",
                     help="compute in 32-bit floats; samples read as float32")
    inp = opts.add_argument_group("input")
    inp.add_argument("--channel", "--column", dest="select", action="append",
                     type=selector, metavar="SEL", default=[],
                     help="channel or column: 0-based index or CSV header name; "
                          "cross takes one for both files or two (--channel A B)")
    add_sample_scale(inp)
    units.add_options(inp, amplitude=command == "psd")
    inp.add_argument("--transpose", action="store_true",
                     help="read a 2-D NPY array as (channels, samples)")
    inp.add_argument("--allow-nonfinite", action="store_true",
                     help="pass NaN and infinite samples through (the densities become "
                          "NaN) instead of stopping at the first")
    add_nan_policy(inp)
    out = opts.add_argument_group("output")
    out.add_argument("--peaks", type=number(int, positive=False), default=5,
                     metavar="N", help="at most N peaks that stand out of the noise "
                                       "(default: 5)")
    out.add_argument("--fmin", type=number(float, positive=False), metavar="HZ",
                     help="lowest frequency in the peaks, --out and --plot")
    out.add_argument("--fmax", type=number(float), metavar="HZ",
                     help="highest frequency in the peaks, --out and --plot")
    out.add_argument("--out", metavar="FILE.csv|FILE.npz",
                     help="write frequency and densities to a CSV or NPZ file, by its "
                          "extension ('-': CSV on standard output, the peaks then go to "
                          "standard error)")
    out.add_argument("--plot", metavar="FILE.png",
                     help="plot the densities in dB to a .png, .svg or .pdf file (needs "
                          "matplotlib)")
    out.add_argument("--logx", action="store_true",
                     help="logarithmic frequency axis in the plot")
    out.add_argument("--yscale", choices=report.YSCALES, default="db",
                     help="psd's level axis: dB re the reference (default), or the values "
                          "(the ASD in unit/√Hz with --asd) on a log or a linear axis")
    big = opts.add_argument_group("long inputs")
    big.add_argument("--block-threshold", type=number(int), metavar="SAMPLES",
                     help="process signals longer than this in blocks (default: 1e8)")
    big.add_argument("--block-size", type=number(int), metavar="SAMPLES",
                     help="samples per block, rounded to whole segments (default: 1e7)")
    big.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="progress bar on stderr (default: when stderr is a terminal "
                          "and the estimate takes more than about a second)")


def command_parser(command: str, fmt: Any = argparse.RawDescriptionHelpFormatter
                   ) -> argparse.ArgumentParser:
    if command == "psd":
        parser = ArgumentParser(prog=f"{PROG} psd", formatter_class=fmt, epilog=EPILOG,
                                description="Power spectral density of one signal (of the "
                                            "demo signal without FILE).")
        parser.add_argument("file", nargs="?", metavar="FILE",
                            help="WAV, FLAC, OGG, AIFF, NPY or CSV/text file")
    else:
        parser = ArgumentParser(prog=f"{PROG} cross", formatter_class=fmt, epilog=EPILOG,
                                description="Power spectral densities of X and Y, their "
                                            "cross spectral density conj(X)·Y (as "
                                            "scipy.signal.csd)\nand their coherence (of the "
                                            "demo signals without FILE).")
        parser.add_argument("files", nargs="*", metavar="FILE",
                            help="FILE_X FILE_Y, or one file with two channels")
    add_options(parser, command)
    analysis.add_options(parser, command)
    sources.add_options(parser, command)
    return parser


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


def _is_option(token: str) -> bool:
    if not token.startswith("-") or token == "-":
        return False
    try:
        float(token)  # a negative number is a value
    except ValueError:
        return True
    return False


def _normalise(argv: Sequence[str]) -> Tuple[str, List[str]]:
    """The command, wherever it stands, and its arguments with options anywhere.

    ``--channel A B`` takes values up to the next option or the next token that
    names an input file by its extension, so ``--channel 1 stereo.wav`` keeps
    the file; each value becomes a ``--channel=A`` of its own.  ``--`` ends the
    options: a file named like an option after it is passed as ``./-name``.
    """
    takes_value = {s: a.nargs != 0 for command in PSD_COMMANDS
                   for a in command_parser(command)._actions for s in a.option_strings}
    command: Optional[str] = None
    rest: List[str] = []
    seen_file = False
    positional_only = False
    i = 0
    while i < len(argv):
        token = argv[i]
        i += 1
        if positional_only or not _is_option(token):
            if positional_only and _is_option(token):
                # argparse would still read it as an option: the same file, by another name
                token = os.path.join(os.curdir, token)
            if command is None and not seen_file:
                if token in PSD_COMMANDS:
                    command = token
                    continue
                if token in COMMANDS:
                    raise CommandError(f"name the command first: {PROG} {token} ...")
                if not _looks_like_file(token) and not os.path.splitext(token)[1] \
                        and not os.path.exists(token):
                    raise CommandError(f"unknown command {token!r} (one of "
                                       f"{', '.join(COMMANDS)})")
            rest.append(token)
            seen_file = True
            continue
        if token == "--":
            positional_only = True
            continue
        rest.append(token)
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


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The command's options, given before or after the command and the files."""
    command, rest = _normalise(argv)
    args = command_parser(command).parse_intermixed_args(rest)
    args.command = command
    if command == "cross" and args.adaptive:
        raise CommandError("--adaptive applies to psd: adaptive weights are those of a "
                           "power spectrum, not of a cross spectrum")
    settle_method(args, WELCH_OPTIONS, f"--method multitaper takes {MULTITAPER_RECORD}")
    if args.transfer is not None and args.method != "welch":
        raise CommandError(f"--transfer applies to --method welch, not {args.method}")
    units.settle_scale(args)
    if settle_nan_policy(args) == "omit" and args.method != "welch":
        raise CommandError(f"--nan omit leaves out segments; --method {args.method} takes "
                           f"{MULTITAPER_RECORD}")
    return args


def _setup(args: argparse.Namespace, n: int, nperseg: int, hop: int, rate: float,
           window: Any) -> SpectralSetup:
    from pelmora.core.setup import SpectralSetup

    nfft = nfft_option(args, nperseg)
    try:
        return SpectralSetup.from_arguments(
            n, rate, window, nperseg, nperseg - hop, nfft,
            False if args.detrend == "none" else args.detrend, True, args.scaling,
            complex_x=False, complex_y=False, single=args.float32)
    except MemoryError:
        raise CommandError("not enough memory for segments of that length; give a "
                           "smaller --nft (or a coarser --rbw)") from None
    except (ValueError, TypeError, OverflowError) as exc:
        raise CommandError(f"cannot set up the estimate: {exc}") from None


def _load(args: argparse.Namespace, files: Sequence[str], count: int
          ) -> Tuple[List[readers.Channel], List[readers.Recording], float, str,
                     Tuple[str, ...]]:
    """Channels, their recordings, rate, their names and the unit of each file's
    samples."""
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    try:
        recs = [readers.open_recording(path, args.transpose).scaled(args.raw_counts)
                for path in files]
        channels = readers.pick_channels(recs, args.select, count, dtype,
                                         check_finite=not args.allow_nonfinite)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    rate = sample_rate(args.rate, [(rec.path, rec.rate) for rec in recs])
    if len(channels) > count:
        source = f"{os.path.basename(recs[0].path)}, {len(channels)} channels"
    else:
        source = " and ".join(ch.name for ch in channels)
    return channels, recs, rate, source, tuple(rec.unit for rec in recs)


def _demo(args: argparse.Namespace, count: int
          ) -> Tuple[List[Any], float, str, Tuple[str, ...]]:
    for given, name in ((args.rate, "--rate"), (args.select, "--channel/--column"),
                        (args.transpose, "--transpose")):
        if given:
            raise CommandError(f"{name} does not apply to the demo signal")
    if args.nft is None and args.rbw is None:
        args.nft = demo.NFT
    x, y = demo.signals()
    return [x, y][:count], demo.RATE, demo.description(), ("unit",)


def _equally_long(signals: List[Any]) -> List[Any]:
    """The signals, the shorter of two padded with zeros to the longer's length (as
    scipy.signal.csd does), with a warning: the padding lowers its densities."""
    lengths = [len(s) for s in signals]
    if len(set(lengths)) < 2:
        return signals
    n = max(lengths)
    short = lengths.index(min(lengths))
    print(f"{PROG}: warning: {signals[short].name} has {lengths[short]} samples, "
          f"{signals[1 - short].name} {n}: the shorter is padded with zeros to {n} "
          "samples, as scipy.signal.csd pads it", file=sys.stderr)
    padded = list(signals)
    padded[short] = readers.ZeroPadded(signals[short], n)
    return padded


def _blocks(args: argparse.Namespace, n: int, nperseg: int, nseg: int, count: int
            ) -> Tuple[int, Optional[progress.TimedProgress]]:
    """Samples per block and the progress bar, if any."""
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    if not show:
        return (n if n <= args.block_threshold else args.block_size), None
    bar = progress.TimedProgress(sys.stderr,
                                 after=0.0 if args.progress else PROGRESS_AFTER_S)
    if n > args.block_threshold:
        return args.block_size, bar
    work = count * nseg * nperseg * max(1.0, np.log2(nperseg)) / args.workers
    if work > WORK_FOR_PROGRESS:
        return max(nperseg, -(-n // PROGRESS_BLOCKS)), bar
    return n, bar


def _densities(args: argparse.Namespace, setup: SpectralSetup, signals: Sequence[Any],
               block_size: int, bar: Optional[progress.TimedProgress],
               name: Union[str, Sequence[str]]
               ) -> Tuple[Tuple[np.ndarray, ...], int, Optional[np.ndarray]]:
    """(p,) for one signal, (pxx, pyy, pxy) for two: the only place that estimates; then
    the count of segments and (--nan omit) their kept marks, else None. A signal of
    several channels (readers.Stacked, ``name`` then one for each) gives p of each.

    Block by block; the median needs every segment's values, so those are kept (about
    8 bytes per bin and segment) and joined before the median is taken."""
    from pelmora.sums import blocks

    want = ("xx",) if len(signals) == 1 else ("xx", "yy", "xy")
    n = len(signals[0])
    # --nan raise is settled as the file is read; only omit leaves segments out here.
    pipeline = WelchPipeline(setup, args.average, "omit" if args.nan == "omit" else
                             "propagate", args.workers)
    sums = blocks.sums_by_blocks(setup, signals, want, block_size,
                                 combine=pipeline.combine(setup.segments(n)),
                                 threads=args.workers, progress=bar, omit=pipeline.omit)
    if pipeline.omit:
        names = [name] if isinstance(name, str) else name
        for each, kept in zip(names, np.atleast_1d(sums.counts())):
            report_omitted(each, sums.segments, kept)
    pipeline.settle(sums)
    return pipeline.spectra(sums), sums.segments, sums.kept


class _Welch:
    """Welch's estimate: segments of --nft (or --rbw) averaged, read block by block."""

    def __init__(self, args: argparse.Namespace, n: int, rate: float, source: str,
                 recs: Sequence[readers.Recording]) -> None:
        nperseg, hop = segment_lengths(args, rate)
        check_length(n, nperseg, rate, args, source, recs)
        self.args, self.n, self.nperseg, self.source = args, n, nperseg, source
        self.setup = _setup(args, n, nperseg, hop, rate, check_window(args.window, nperseg))
        self.nfft = self.setup.nfft
        self.segments = self.setup.segments(n)
        # Which segments the densities average, once estimated (the kept marks of
        # --nan omit; None: all of them): the degrees of freedom of --confidence.
        self.kept: Optional[np.ndarray] = None
        self.header = (f"nperseg {self.setup.nperseg}{args.nft_note}, hop {self.setup.hop}, "
                       f"nfft {self.nfft}, "
                       f"window {args.window}, detrend {args.detrend}, "
                       f"{args.average} of {counted(self.segments, 'segment')}, "
                       f"bin width {rate / self.nfft:g} Hz")

    def frequencies(self) -> np.ndarray:
        return self.setup.frequencies()

    def densities(self, signals: Sequence[Any], channels: Sequence[str]
                  ) -> Tuple[Tuple[np.ndarray, ...], None]:
        """(p,), (pxx, pyy, pxy), or with ``channels`` each one's density; the interval
        of --confidence follows from the segments (no spread of its own)."""
        block_size, bar = _blocks(self.args, self.n, self.nperseg, self.segments,
                                  1 if channels else len(signals))
        try:
            if channels:
                # every channel in one pass over the file, a block of all of them at a time
                (dens,), _, self.kept = _densities(self.args, self.setup,
                                                    [readers.Stacked(signals)], block_size,
                                                    bar, channels)
                return tuple(dens), None
            dens, _, self.kept = _densities(self.args, self.setup, signals, block_size,
                                            bar, self.source)
            return dens, None
        finally:
            if bar is not None:
                bar.close()


class _Multitaper:
    """Thomson's estimate: each channel's whole recording one record, in one pass (for
    cross, the two densities in one pass and the cross density in another)."""

    setup = None
    segments = 1
    kept = None

    def __init__(self, args: argparse.Namespace, n: int, rate: float, source: str,
                 recs: Sequence[readers.Recording]) -> None:
        self.args, self.n, self.rate = args, n, rate
        self.tapers = taper_arguments(args, n, "the recording")
        self.nfft = nfft_option(args, n, "the recording")
        self.header = (f"multitaper, NW {args.nw:g}, Kmax {self.tapers['Kmax']}, "
                       f"{'adaptive' if args.adaptive else 'fixed'} weights, "
                       f"nfft {self.nfft}, detrend {args.detrend}, "
                       f"resolution {2 * args.nw * rate / n:g} Hz, "
                       f"bin width {rate / self.nfft:g} Hz")

    def frequencies(self) -> np.ndarray:
        return frequencies(self.nfft, self.rate, True)

    def densities(self, signals: Sequence[Any], channels: Sequence[str]
                  ) -> Tuple[Tuple[np.ndarray, ...], Optional[Tuple[np.ndarray, ...]]]:
        """Each signal's density; with --confidence, also the interval's bounds as
        multiples of the density (the adaptive weights give each bin its own), so that
        they follow the density through calibration."""
        args = self.args
        detrend = False if args.detrend == "none" else args.detrend
        try:
            # the channels in one call: the engine spreads them over the workers
            x = np.stack([s[0:len(s)] for s in signals])
            _, p, *interval = pelmora.multitaper_psd(
                x, self.rate, nfft=self.nfft, detrend=detrend, scaling=args.scaling,
                workers=args.workers, confidence=args.confidence, **self.tapers)
            if args.command == "cross":
                _, pxy = pelmora.multitaper_csd(x[0], x[1], self.rate, nfft=self.nfft,
                                                detrend=detrend, scaling=args.scaling,
                                                workers=args.workers, **self.tapers)
                return (p[0], p[1], pxy), None
        except MemoryError:
            raise CommandError(f"not enough memory for {self.tapers['Kmax']} tapers of "
                               f"{self.n} samples; give --float32, fewer --tapers, or "
                               "use --method welch") from None
        spread = None
        if interval:
            spread = tuple(np.divide(bound[0], p[0], out=np.zeros_like(p[0]),
                                     where=p[0] > 0) for bound in interval[0])
        return tuple(p), spread


def run(args: argparse.Namespace) -> int:
    if sources.handles(args):
        if args.method != "welch":
            raise CommandError(f"--method {args.method} reads a file whole, not a store or "
                               "standard input")
        return sources.run(args)
    count = 2 if args.command == "cross" else 1
    analysis.check(args)
    files = [args.file] if args.command == "psd" and args.file else list(
        getattr(args, "files", []) or [])
    if len(files) > 2:
        raise CommandError(f"cross takes one or two files, not {len(files)}")
    recs: List[readers.Recording] = []
    check_outputs(args.out, args.plot, files)
    if files:
        signals, recs, rate, source, sample_units = _load(args, files, count)
    else:
        signals, rate, source, sample_units = _demo(args, count)

    level = units.level(args, *sample_units)
    if args.asd and count == 2:
        raise CommandError("--asd applies to psd")
    if args.yscale != "db" and count == 2:
        raise CommandError(f"--yscale {args.yscale} applies to psd")
    if len(signals) > count and args.confidence is not None:
        raise CommandError(f"{source}: --confidence takes one channel; pick it with "
                           "--channel/--column")
    signals = _equally_long(signals)
    n = len(signals[0])
    if args.method == "welch":
        settle_segment_length(args, n)
    method = _Multitaper if args.method == "multitaper" else _Welch
    estimate = method(args, n, rate, source, recs)
    bins = band(args, rate, estimate.nfft)
    nseg = estimate.segments

    say = Reporter(args.out == outputs.STDOUT).emit
    about = f"{source}: {n} samples at {rate:g} Hz" if files else source
    say(f"# {about}\n"
        f"# {args.command}: {estimate.header}, {args.scaling}"
        f"{', float32' if args.float32 else ''}")
    if count == 2 and args.method == "welch" and nseg < MIN_CROSS_SEGMENTS:
        print(f"{PROG}: warning: only {counted(nseg, 'segment')} averaged; "
              f"the coherence of fewer than {MIN_CROSS_SEGMENTS} means little (1 for a "
              "single segment): a smaller --nft averages more", file=sys.stderr)
    # psd of a file of several channels, none picked: each channel's density
    channels = [s.name for s in signals] if count == 1 and len(signals) > 1 else []
    dens, spread = estimate.densities(signals, channels)
    dens = tuple(level.calibrated(dens))
    f = estimate.frequencies()
    table, marks = peaks.listed_by_channel(f, dens, channels, args.peaks, bins, level,
                                           args.scaling)
    if table:
        say(table)
    f = f[bins]
    dens = tuple(d[bins] for d in dens)
    if count == 2:
        _warn_undefined_coherence(f, dens[0], dens[1])

    title = shorten(about)
    averaged = estimate.segments if estimate.kept is None else estimate.kept
    extra = analysis.writers(args, f, dens, signals, estimate.setup, averaged, bins,
                             title, level, marks, spread)
    write_outputs(((args.out, extra.csv or (lambda: write_densities_csv(
                       args.out, f, dens, channels, level, args.scaling))),
                   (args.plot, extra.plot or (lambda: plot_densities(
                       args, f, dens, signals, title, level, marks, channels)))), say)
    return 0


def _warn_undefined_coherence(f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray) -> None:
    """One line on stderr naming the bins whose coherence is NaN because a density is
    exactly 0 (they read nan in the peaks and the CSV, and are marked in the plot)."""
    silent = np.flatnonzero((pxx == 0) | (pyy == 0))
    if silent.size:
        listed = ", ".join(f"{f[k]:g}" for k in silent[:6]) + (", ..." if silent.size > 6
                                                               else "")
        where = f"all {silent.size} bins" if silent.size == f.size else \
            f"{counted(silent.size, 'bin')} ({listed} Hz)"
        print(f"{PROG}: warning: coherence undefined (nan) at {where}, where a density is "
              "exactly 0", file=sys.stderr)


def main(argv: Sequence[str]) -> int:
    """``pelmora [psd|cross] ARGS``; returns the exit status."""
    return exit_status(lambda: parse_args(argv), run, "give a smaller --nft, or --float32")
