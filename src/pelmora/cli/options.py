"""What every ``pelmora`` command shares: its argument parser and one-line errors, the
parsers of numbers, fractions, channels and windows, the checks of segments, sample rate
and frequency band against the recording, and the writing of the outputs.

Nothing here imports a command, so every command module can import this one."""

from __future__ import annotations

import argparse
import sys
import warnings
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np

import pelmora
from pelmora._extras import install_hint
from pelmora.core import native_codes
from pelmora.core.nonfinite import NAN_POLICIES
from pelmora.io import outputs
from pelmora.io import readers
from pelmora.io import report
from pelmora.io import stores
from pelmora.io.units import Level

PROG = "pelmora"
# A progress bar on by default stays hidden unless the run projects more than this.
PROGRESS_AFTER_S = 1.0
# Windows are tried at most this long: as long as needed to meet what SciPy refuses at
# the command's length, and no longer, as segments may be millions of samples.
WINDOW_PROBE = 4096
TITLE_LENGTH = 120
# The exit status of a command stopped by a reader that closed its standard output:
# 128 + SIGPIPE, as the shell reports a Unix tool that the signal ended.
CLOSED_PIPE = 141
# Samples per segment when neither --nft nor --rbw is given: scipy.signal.welch's
# nperseg (a shorter signal is one segment, as there).
DEFAULT_NFT = 256


# Every command, in the order the help lists them; psd is the one run when none is named.
COMMANDS = ("psd", "cross", "matrix", "spectrogram", "scalogram", "lombscargle")


class CommandError(Exception):
    """Reported as one line on stderr, with exit status 2."""


class ArgumentParser(argparse.ArgumentParser):
    """Reports a bad option in one line, like every other error, instead of the usage."""

    def error(self, message: str) -> NoReturn:
        raise CommandError(message)


# What to do about a NaN, an infinity or a missing cell, for the commands that take
# --nan; a gap in a recording asks for the segments around it to be left out.
NAN_HINT = ("give --nan omit to leave out the segments that hold such samples (gaps, "
            "empty cells), or --nan propagate to keep them (the results become NaN)")


def _warning_line(message: Any, category: Any, filename: str, lineno: int,
                  file: Any = None, line: Optional[str] = None) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def interrupted() -> int:
    """Ctrl-C, wherever it comes: one line and the shell's status for SIGINT."""
    print(f"\n{PROG}: interrupted", file=sys.stderr)
    return 130


class Unlisted:
    """A parser or group whose arguments are parsed but left out of the help: the
    options of a sibling command (psd's and cross's), refused by name once parsed."""

    def __init__(self, group: Any) -> None:
        self.group = group

    def add_argument(self, *names: str, **options: Any) -> Any:
        return self.group.add_argument(*names, **{**options, "help": argparse.SUPPRESS})


def exit_status(parse: Callable[[], argparse.Namespace],
                run: Callable[[argparse.Namespace], int], memory_hint: str,
                nonfinite_hint: str = NAN_HINT) -> int:
    """Parses a command's arguments, imports the library whole and runs the command; its
    errors become one line on stderr and exit status 2 (130 for Ctrl-C), --help and
    --version their own status, and each warning one line. A NaN or infinite sample is
    told with ``nonfinite_hint``, the command's way to go on. A reader that closes standard
    output early (``pelmora ... | head -1``) ends the command quietly: with its own status
    once it has done its work (Reporter.emit and outputs.write_table carry on without the
    reader, so its other outputs are still written), with CLOSED_PIPE where the closed
    pipe stopped it.

    The library (SciPy, the native modules) is imported only once the arguments are
    parsed, so that help and a mistyped option answer at once, and here, on the main
    thread, before the command starts a thread: a command is then where a program that
    imports pelmora is, and its modules import SciPy's and pelmora's heavy modules inside
    the functions that use them (tests/test_layout.py)."""
    try:
        status = _outcome(parse, run, memory_hint, nonfinite_hint)
    except BrokenPipeError:
        # Printed to a closed pipe otherwise than by Reporter.emit or outputs.write_table,
        # which carry on without the reader: the command stopped there, as a Unix tool
        # stops at SIGPIPE, and ends quietly with the shell's status for it.
        outputs.silence_stdout()
        return CLOSED_PIPE
    try:
        sys.stdout.flush()  # here, not as the interpreter ends, where it would be a traceback
    except BrokenPipeError:
        outputs.silence_stdout()  # the command was done: only its reader has gone
    return status


def _outcome(parse: Callable[[], argparse.Namespace],
             run: Callable[[argparse.Namespace], int], memory_hint: str,
             nonfinite_hint: str) -> int:
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _warning_line
            warnings.simplefilter("always", readers.ShortFile)
            args = parse()
            pelmora._import_library()
            return run(args)
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else 0
    except readers.NonFiniteSample as exc:
        print(f"{PROG}: error: {exc}; {nonfinite_hint}", file=sys.stderr)
        return 2
    except (CommandError, readers.InputError) as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"{PROG}: error: out of memory; {memory_hint}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return interrupted()


# ---- option values ------------------------------------------------------------------

def number(kind: Any, positive: bool = True,
           most: Union[None, float, Callable[[], float]] = None) -> Any:
    """An argparse type: a finite, positive (or non-negative) int or float, at most `most`
    (a number, or a function giving it when a value is checked)."""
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
        limit = most() if callable(most) else most
        if limit is not None and value > limit:
            raise argparse.ArgumentTypeError(f"must be at most {limit:g}, not {text!r}")
        return value
    return parse


def add_workers(group: Any) -> None:
    """The one ``--workers`` option of every command (``--threads`` is its other name)."""
    # The engine's cap, read only when a count is given: the parsers load no native module.
    group.add_argument("--workers", "--threads", dest="workers",
                       type=number(int, most=lambda: native_codes.MAX_WORKERS), default=1,
                       metavar="N", help="worker threads (default: 1)")


def check_outputs(out: Optional[str], plot: Optional[str], inputs: Sequence[str]) -> None:
    """The command's --out and --plot checked before any work (see outputs.check_outputs),
    and matplotlib found if a picture is asked for; CommandError if not."""
    try:
        outputs.check_outputs(out, plot, inputs)
        if plot:
            report.require_matplotlib()
    except (outputs.OutputError, report.PlotUnavailable) as exc:
        raise CommandError(str(exc)) from None


def add_sample_scale(group: Any) -> None:
    """How integer samples are read: at full scale (±1, as PCM WAV) or as counts; without
    either option, as :func:`readers.reads_full_scale` says for the container."""
    scale = group.add_mutually_exclusive_group()
    scale.add_argument("--full-scale", dest="raw_counts", action="store_false", default=None,
                       help="integer samples divided by half their type's range, to ±1 "
                            "(unit FS; the default for WAV, FLAC, OGG, AIFF and standard "
                            "input)")
    scale.add_argument("--raw-counts", dest="raw_counts", action="store_true", default=None,
                       help="integer samples as the integers stored (unit counts; the "
                            "default for NPY, zarr and HDF5)")


def sample_unit(dtype: Any, raw_counts: Optional[bool], kind: str) -> str:
    """The unit of the samples read from a container of ``kind``: FS or counts for
    integers, unit for floats."""
    if np.dtype(dtype).kind not in "iu":
        return "unit"
    return "FS" if readers.reads_full_scale(kind, raw_counts) else "counts"


def add_segment_length(group: Any, help: str) -> None:
    """``--nft N``, the segment length, which ``--nperseg N`` (SciPy's name) sets too; an
    error names the one the user typed."""
    group.add_argument("--nft", type=number(int), metavar="N", help=help)
    group.add_argument("--nperseg", dest="nft", type=number(int), help=argparse.SUPPRESS)


# ---- the estimator: Welch's average of segments, or Thomson's multitaper --------------

METHODS = ("welch", "multitaper")
# dest: (option, default) of the options only --method multitaper reads; a default is
# given after parsing, so that an option typed with the other method can be refused.
TAPER_OPTIONS = {"nw": ("--nw", 4.0), "tapers": ("--tapers", None),
                 "adaptive": ("--adaptive", False)}


def add_method(group: Any, record: str, welch_only: Dict[str, Tuple[str, Any]],
               adaptive: bool = True) -> None:
    """``--method`` and the taper options of psd, cross and spectrogram; ``record`` says
    what the multitaper method estimates as one record, ``welch_only`` as settle_method.
    Without ``adaptive`` (cross: the adaptive weights are those of a power spectrum),
    --adaptive is parsed, to be refused by name, but not listed."""
    welch = ", ".join(option for option, _ in welch_only.values())
    tapers = "--nw, --tapers, --adaptive" if adaptive else "--nw, --tapers"
    group.add_argument("--method", choices=METHODS, default="welch",
                       help=f"welch: an average of windowed segments (the default; "
                            f"{welch} apply to it alone); multitaper: Thomson's estimate of "
                            f"{record}, tapered by Slepian sequences ({tapers})")
    group.add_argument("--nw", type=number(float), metavar="NW",
                       help="multitaper: time-halfbandwidth product; a record of N samples "
                            "is resolved to 2·NW·rate/N Hz (default: 4)")
    group.add_argument("--tapers", type=number(int), metavar="K",
                       help="multitaper: tapers computed, of which those concentrated "
                            "above 0.9 in the band are kept (default: 2·NW rounded down)")
    group.add_argument("--adaptive", action="store_true", default=None,
                       help="multitaper: Thomson's adaptive weights per bin instead of "
                            "the tapers' concentrations (needs 3 tapers or more)"
                       if adaptive else argparse.SUPPRESS)


def settle_method(args: argparse.Namespace, welch_only: Dict[str, Tuple[str, Any]],
                  why: str) -> None:
    """Refuses an option of one method given with the other, in one line (``why`` says
    what multitaper does instead), and gives the options left out their defaults.

    ``welch_only`` maps dest to (option, default) as TAPER_OPTIONS does. A boolean
    option set to False (--no-progress) asks for nothing the other method lacks."""
    refused = welch_only if args.method == "multitaper" else TAPER_OPTIONS
    for dest, (option, default) in {**welch_only, **TAPER_OPTIONS}.items():
        value = getattr(args, dest)
        if value is None:
            setattr(args, dest, default)
        elif value is not False and dest in refused:
            if args.method == "multitaper":
                raise CommandError(f"{option} applies to --method welch: {why}")
            raise CommandError(f"{option} applies to --method multitaper")


def taper_arguments(args: argparse.Namespace, n: int, what: str) -> Dict[str, Any]:
    """NW, Kmax and adaptive as pelmora.multitaper_psd takes them, checked against
    records of n samples (``what`` names them) in the command's terms."""
    if args.nw >= n / 2:
        raise CommandError(f"--nw {args.nw:g} must be less than half {what} ({n} "
                           f"samples): the tapers' band would cover every frequency")
    kmax = int(2 * args.nw) if args.tapers is None else args.tapers
    if kmax < 1:
        raise CommandError(f"--nw {args.nw:g} leaves no taper (2·NW rounded down is 0); "
                           "give --nw 0.5 or more, or --tapers K")
    if kmax > n:
        raise CommandError(f"--tapers {kmax} exceeds the {n} samples of {what}")
    if args.adaptive and kmax < 3:
        raise CommandError(f"--adaptive needs 3 tapers or more, and --tapers {kmax} gives "
                           "fewer")
    return dict(NW=args.nw, Kmax=kmax, adaptive=args.adaptive)


def add_nan_policy(group: Any) -> None:
    """``--nan``: what a NaN or infinite sample does to an average of segments."""
    group.add_argument("--nan", choices=NAN_POLICIES, metavar="|".join(NAN_POLICIES),
                       help="what a NaN or infinite sample does: raise stops at the first, "
                            "naming it (the default); omit leaves out each segment that "
                            "holds one and averages the rest; propagate passes it through "
                            "and the densities become NaN (as --allow-nonfinite)")


def settle_nan_policy(args: argparse.Namespace) -> str:
    """The --nan policy, --allow-nonfinite counting as --nan propagate; after it,
    ``args.allow_nonfinite`` says whether samples go unchecked as they are read ('raise'
    is that check, which names the sample wherever it lies)."""
    if args.allow_nonfinite and args.nan not in (None, "propagate"):
        raise CommandError(f"--allow-nonfinite is --nan propagate: it does not go with "
                           f"--nan {args.nan}")
    args.nan = args.nan or ("propagate" if args.allow_nonfinite else "raise")
    args.allow_nonfinite = args.nan != "raise"
    return args.nan


def report_omitted(name: str, total: int, kept: Any) -> None:
    """One line on stderr for each signal (or pair) with segments left out by --nan
    omit; ``kept`` is the count of segments averaged."""
    left_out = total - int(kept)
    if left_out:
        print(f"{PROG}: {name}: {counted(left_out, 'segment')} of {total} left out for NaN "
              f"or infinite samples, {int(kept)} averaged", file=sys.stderr)


def fraction(text: str) -> float:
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


def selector(text: str) -> Union[int, str]:
    """A channel by its 0-based position, or a column by its header name."""
    try:
        return int(text)
    except ValueError:
        return text


def parse_window(text: str) -> Union[str, Tuple[Any, ...]]:
    """``kaiser,8`` as ("kaiser", 8.0): the name, then numeric parameters."""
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


def check_window(text: str, nperseg: int) -> Union[str, Tuple[Any, ...]]:
    """The window as scipy.signal.get_window takes it, refused here, in the command's
    terms, if SciPy cannot make a usable window of it for segments of nperseg."""
    from scipy.signal import get_window  # type: ignore[import-untyped]

    window = parse_window(text)
    if window == "box":
        window = "boxcar"
    try:
        values = get_window(window, min(nperseg, WINDOW_PROBE))
    except (ValueError, TypeError, IndexError) as exc:
        raise CommandError(f"--window {text}: {exc}") from None
    if not np.all(np.isfinite(values)) or not np.any(values):
        raise CommandError(f"--window {text}: the window is not finite or is all zero")
    return window


# ---- the recording and its segments ---------------------------------------------------

def open_recording(args: argparse.Namespace) -> readers.Recording:
    """The one file of matrix and spectrogram, a .zarr or .h5 store (--dataset) too,
    its integer samples read as --raw-counts or --full-scale ask."""
    if not stores.is_store(args.file):
        if args.dataset is not None:
            raise CommandError(f"--dataset names an array in a .zarr or .h5 store, and "
                               f"{args.file} is not one")
        rec = readers.open_recording(args.file, args.transpose)
    else:
        try:
            rec = stores.recording(args.file, args.transpose, args.dataset)
        except ImportError as exc:
            raise CommandError(f"reading {args.file} needs zarr and h5py: {install_hint('dask')} "
                               f"({exc})") from None
    return rec.scaled(args.raw_counts)


def sample_rate(given: Optional[float], stated: Sequence[Tuple[str, Optional[float]]],
                where: str = "") -> float:
    """The one sample rate of the inputs: what each (name, rate or None) states and
    --rate gives, in agreement. ``where`` says where an input would state it."""
    silent = [name for name, rate in stated if rate is None]
    if given is None and silent:
        raise CommandError(f"{silent[0]} does not state its sample rate{where}; give --rate")
    rates = {name: rate for name, rate in stated if rate is not None}
    if given is not None:
        rates["--rate"] = given
    if len(set(rates.values())) > 1:
        told = ", ".join(f"{name} {rate:g} Hz" for name, rate in rates.items())
        raise CommandError(f"the sample rates differ ({told}); they must agree")
    return next(iter(rates.values()))


def settle_segment_length(args: argparse.Namespace, n: Optional[int] = None) -> None:
    """Without --nft and --rbw, segments of DEFAULT_NFT samples, or of the whole signal
    of ``n`` samples if it is shorter (as scipy.signal.welch); ``args.nft_note`` is what
    the header adds to the length to say that it was not chosen."""
    args.nft_note = ""
    if args.nft is None and args.rbw is None:
        args.nft = DEFAULT_NFT if n is None else max(1, min(DEFAULT_NFT, n))
        args.nft_note = " (the default; --nft N or --rbw HZ to choose)"


def segment_lengths(args: argparse.Namespace, rate: float) -> Tuple[int, int]:
    """Nft and Nstep as the estimator will derive them, refused in the command's terms."""
    step = args.step
    if args.nft is not None:
        nperseg = args.nft
    else:
        ratio = rate / args.rbw
        # an rbw so fine that the ratio overflows: longer than any signal
        nperseg = int(ratio) if np.isfinite(ratio) else sys.maxsize ** 2
    hop = int(nperseg * step)
    if hop < 1:
        shortest = max(1, int(np.ceil(1.0 / step)))
        while int(shortest * step) < 1:
            shortest += 1
        if args.nft is None:
            raise CommandError(
                f"--rbw {args.rbw:g} Hz is coarser than a rate of {rate:g} Hz allows: "
                f"at most {rate / shortest:g} Hz (segments of {shortest} samples) with "
                f"--step {step:g}")
        raise CommandError(f"--step {step:g} with Nft {nperseg} gives a hop of 0 samples; "
                           f"use --nft {shortest} or more, or --step {1 / nperseg:g} or more")
    return nperseg, hop


def check_length(n: int, nperseg: int, rate: float, args: argparse.Namespace, source: str,
                 recs: Sequence[readers.Recording]) -> None:
    """Refuses a signal shorter than one segment, before anything is allocated for it."""
    if n >= nperseg:
        return
    size = f"Nft={nperseg}" if nperseg < 1e15 else f"{float(nperseg):.3g} samples"
    how = f" (--rbw {args.rbw:g} Hz at {rate:g} Hz; the finest for it is " \
          f"{rate / n:.6g} Hz)" if args.nft is None else ""
    hint = "".join(rec.transpose_hint() for rec in recs)
    raise CommandError(f"{source}: {n} samples, shorter than one segment of "
                       f"{size}{how}{hint}")


def nfft_option(args: argparse.Namespace, nperseg: int, what: str = "the segments") -> int:
    """--nfft, or the length of ``what`` (nperseg samples) without it."""
    if args.nfft is None:
        return nperseg
    if args.nfft < nperseg:
        raise CommandError(f"--nfft {args.nfft} is shorter than {what} ({nperseg} "
                           "samples); it must be at least as long")
    return args.nfft


def band(args: argparse.Namespace, rate: float, nfft: int) -> slice:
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


# ---- what the commands write ------------------------------------------------------------

def counted(n: int, noun: str) -> str:
    """``1 segment``, ``2 segments``."""
    return f"{n} {noun}{'' if n == 1 else 's'}"


def shorten(title: str) -> str:
    """A plot's title: a long list of files would run off the figure."""
    return title if len(title) <= TITLE_LENGTH else title[:TITLE_LENGTH - 3] + "..."


class Reporter:
    """Peaks and notes go to stdout, or to stderr when the CSV goes to stdout."""

    def __init__(self, csv_to_stdout: bool) -> None:
        self.stream = sys.stderr if csv_to_stdout else sys.stdout

    def emit(self, text: str) -> None:
        """Print a line; if the reader has gone (``pelmora | head``), carry on silently."""
        try:
            print(text, file=self.stream, flush=True)
        except BrokenPipeError:
            outputs.silence_stdout()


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


def write_densities_csv(path: str, f: np.ndarray, dens: Sequence[np.ndarray],
                        channels: Sequence[str] = (), level: Level = Level(),
                        scaling: str = "density") -> None:
    """(p,) as psd writes it, (pxx, pyy, pxy) as cross does, or with ``channels`` the
    density of each, in a column named after it; ``level`` says how the values are
    shown, and in which unit (in each column's name)."""
    def write(out: Any) -> None:
        if channels:
            report.save_csv(out, [f, *map(level.values, dens)],
                            ["frequency_Hz", *(level.column(scaling, name.replace(",", ";"))
                                               for name in channels)])
        elif len(dens) == 1:
            report.write_psd_csv(out, f, dens[0], scaling, level)
        else:
            pxx, pyy, pxy = dens
            report.write_cross_csv(out, f, pxx, pyy, pxy, level, scaling)

    outputs.write_table(path, write)


def plot_densities(args: argparse.Namespace, f: np.ndarray, dens: Sequence[np.ndarray],
                   signals: Sequence[Any], title: str, level: Level,
                   marks: Sequence[int] = (), channels: Sequence[str] = ()) -> None:
    """psd's plot of (p,), its peaks at the bins ``marks``, or of each of ``channels``,
    or cross's of (pxx, pyy, pxy), to --plot."""
    fmt = outputs.plot_format(args.plot)
    with outputs.replacing(args.plot) as fh:
        if channels:
            report.plot_channels(fh, f, dens, channels, title=title, level=level,
                                 logx=args.logx, fmt=fmt, scaling=args.scaling,
                                 yscale=args.yscale)
        elif len(dens) == 1:
            report.plot_psd(fh, f, dens[0], title=title, level=level, marks=marks,
                            logx=args.logx, fmt=fmt, scaling=args.scaling,
                            yscale=args.yscale)
        else:
            names: List[str] = [s.name if isinstance(s, readers.Channel) else nm
                                for s, nm in zip(signals, ("x", "y"))]
            pxx, pyy, pxy = dens
            report.plot_cross(fh, f, pxx, pyy, pxy, names=names, title=title, level=level,
                              logx=args.logx, fmt=fmt, scaling=args.scaling)
