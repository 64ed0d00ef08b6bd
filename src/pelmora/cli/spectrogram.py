"""``pelmora spectrogram``: the spectrogram of a recording of any length, as a picture
(--plot) or an array (--out, NPZ or CSV).

A recording with more segments than the picture has time columns is reduced while it
is computed: blocks of segments go through the native pass (Welch's windowed
periodograms, or with --method multitaper Thomson's estimate of each segment), and each
block is folded into its columns (their mean, or with --hold max their largest value)
before the next is read. Memory stays at the size of the picture and one block, whatever the length of
the recording; the pages of a memory-mapped file are let go once they have been read.
"""

from __future__ import annotations

import argparse
import functools
import mmap
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

import pelmora
from pelmora.cli import progress
from pelmora.cli import units
from pelmora.cli.options import (PROG, PROGRESS_AFTER_S, ArgumentParser, CommandError, Reporter,
                                 add_method, add_sample_scale, add_workers, check_outputs,
                                 check_window, counted,
                                 exit_status, number, open_recording, sample_rate, selector,
                                 settle_method, shorten, taper_arguments, write_outputs)
from pelmora.core.segments import segment_count
from pelmora.io import outputs
from pelmora.io import readers
from pelmora.io import report
from pelmora.io import stores
from pelmora.io.units import Level

DEFAULT_COLUMNS = 1200
# spectrogram has no --nan: a NaN is kept or refused, its segments' columns become NaN.
NONFINITE_HINT = ("give --allow-nonfinite to keep such samples (the columns that hold "
                  "them become NaN)")
# Values of one block's spectrogram: a few megabytes, so that blocks are long enough for
# the engine's threads and short enough not to matter beside the picture.
BLOCK_VALUES = 1 << 21
# The colour scale spans at most this many dB below its top unless --vmin says otherwise.
DEFAULT_RANGE_DB = 120.0
# The option of Welch's segments alone, and its default (see settle_method).
WELCH_OPTIONS = {"window": ("--window", "tukey,0.25")}

EPILOG = """\
The rate, channels and file formats are those of 'pelmora psd' (WAV, FLAC/OGG/AIFF,
NPY memory-mapped, CSV/text, zarr and HDF5 stores read a block at a time).  Segments,
window, detrend and scaling are those of scipy.signal.spectrogram; with
--time-columns 0, or a recording of no more segments than columns, the array written
by --out equals pelmora.spectrogram's (pelmora.multitaper_spectrogram's with --method
multitaper).  --out FILE.npz holds the arrays f, t, Sxx and the settings; --out
FILE.csv (or - for standard output) one row per cell, time_s,frequency_Hz,Sxx.

examples:
  pelmora spectrogram rec.wav --plot rec.png
  pelmora spectrogram rec.wav --nperseg 4096 --fmax 5000 --logy --plot low.png
  pelmora spectrogram long.npy --rate 48000 --hold max --vmin -120 --plot long.png
  pelmora spectrogram rec.flac --tmin 60 --tmax 90 --time-columns 0 --out minute.npz
  pelmora spectrogram rec.wav --fmax 500 --time-columns 200 --out cells.csv
  pelmora spectrogram run.h5 --dataset /strain --plot strain.png
  pelmora spectrogram rec.wav --method multitaper --nw 3 --nperseg 2048 --plot mt.png"""


def decibels(text: str) -> float:
    """--vmin and --vmax: any finite level in dB, negative ones included."""
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a level in dB, such as -90, not {text!r}")
    return value


def add_recording_input(group: Any) -> None:
    """The input options of a command on one channel of a recording: which channel, the
    sample scale and units, a transposed array, a dataset within a store."""
    group.add_argument("--channel", "--column", dest="select", type=selector, metavar="SEL",
                       help="channel or column: 0-based index or CSV header name")
    add_sample_scale(group)
    units.add_options(group, amplitude=False)
    group.add_argument("--transpose", action="store_true",
                       help="read a 2-D NPY array or store as (channels, samples)")
    group.add_argument("--dataset", metavar="NAME",
                       help="array in an HDF5 file or a zarr group (e.g. /run1/strain)")


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(prog=f"{PROG} spectrogram", epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            description="Spectrogram of one channel of a recording: a "
                                        "picture with a dB colour scale (--plot) and the "
                                        "array (--out).")
    parser.add_argument("file", metavar="FILE",
                        help="WAV, FLAC, OGG, AIFF, NPY, CSV/text, .zarr or .h5")
    add_method(parser.add_argument_group("method"), "each segment", WELCH_OPTIONS)
    seg = parser.add_argument_group("segments (as scipy.signal.spectrogram)")
    seg.add_argument("--nperseg", "--nft", dest="nperseg", type=number(int), default=1024,
                     metavar="N", help="samples per segment, --nft as psd names it "
                                       "(default: 1024)")
    seg.add_argument("--noverlap", type=number(int, positive=False), metavar="N",
                     help="samples shared by neighbouring segments (default: nperseg//8)")
    seg.add_argument("--nfft", type=number(int), metavar="N",
                     help="transform length, at least nperseg (default: nperseg)")
    seg.add_argument("--window", metavar="NAME[,PARAM...]",
                     help="window as scipy.signal.get_window names it (default: tukey,0.25)")
    seg.add_argument("--detrend", choices=("constant", "linear", "none"),
                     default="constant", help="per-segment detrend (default: constant)")
    seg.add_argument("--scaling", choices=("density", "spectrum"), default="density",
                     help="power spectral density or power spectrum (default: density)")
    seg.add_argument("--rate", type=number(float), metavar="HZ",
                     help="sample rate; WAV, FLAC, OGG and AIFF files state it, a store "
                          "may (an attribute " + " or ".join(stores.RATE_ATTRIBUTES) + ")")
    add_workers(seg)
    seg.add_argument("--float32", action="store_true",
                     help="read and transform in 32-bit floats")
    inp = parser.add_argument_group("input")
    add_recording_input(inp)
    inp.add_argument("--allow-nonfinite", action="store_true",
                     help="keep NaN and infinite samples instead of stopping at the first")
    out = parser.add_argument_group("picture and array")
    out.add_argument("--plot", metavar="FILE.png", help="picture (.png, .svg or .pdf)")
    out.add_argument("--out", metavar="FILE.npz|FILE.csv",
                     help="by the extension: arrays f (Hz), t (s), Sxx (frequency by "
                          "time) and the settings in NPZ, or a CSV row per cell "
                          "(time_s, frequency_Hz, Sxx; '-' for standard output)")
    out.add_argument("--time-columns", dest="columns", type=number(int, positive=False),
                     default=DEFAULT_COLUMNS, metavar="N",
                     help="time columns a longer recording is reduced to "
                          f"(default: {DEFAULT_COLUMNS}; 0: every segment)")
    # The old name: --columns names channels, as in matrix.
    out.add_argument("--columns", dest="old_columns", type=number(int, positive=False),
                     help=argparse.SUPPRESS)
    out.add_argument("--hold", choices=("mean", "max"), default="mean",
                     help="how a column combines its segments (default: mean)")
    out.add_argument("--tmin", type=number(float, positive=False), metavar="S",
                     help="first time shown, in seconds")
    out.add_argument("--tmax", type=number(float), metavar="S",
                     help="last time shown, in seconds")
    out.add_argument("--fmin", type=number(float, positive=False), metavar="HZ",
                     help="lowest frequency shown")
    out.add_argument("--fmax", type=number(float), metavar="HZ",
                     help="highest frequency shown")
    out.add_argument("--vmin", type=decibels, metavar="DB",
                     help="bottom of the colour scale; digital silence (no power at "
                          "all) is drawn in its colour")
    out.add_argument("--vmax", type=decibels, metavar="DB", help="top of the colour scale")
    out.add_argument("--logy", action="store_true", help="logarithmic frequency axis")
    out.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="progress bar on stderr (default: when stderr is a terminal "
                          "and the run takes more than about a second)")
    return parser


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The options; the old --columns N is read as --time-columns N, with a warning."""
    args = build_parser().parse_intermixed_args(list(argv))
    if args.old_columns is not None:
        print(f"{PROG}: warning: spectrogram's --columns is now --time-columns (--columns "
              "names channels, as in matrix); the old name goes in the next release",
              file=sys.stderr)
        if args.columns != DEFAULT_COLUMNS:
            raise CommandError("give --time-columns alone, not with --columns")
        args.columns = args.old_columns
    return args


class Reduced:
    """A spectrogram folded into time columns: f (Hz), t (s, each column's mean segment
    time), values (frequency by column) and how many segments each column holds."""

    def __init__(self, f: np.ndarray, t: np.ndarray, values: np.ndarray,
                 counts: np.ndarray) -> None:
        self.f, self.t, self.values, self.counts = f, t, values, counts


def column_spectrogram(x: Any, fs: float, *, columns: int, hold: str = "mean",
                       first: int = 0, stop: Optional[int] = None,
                       dtype: Any = np.float64, workers: int = 1,
                       progress_bar: Optional[progress.TimedProgress] = None,
                       estimator: Optional[Callable[..., Any]] = None,
                       **options: Any) -> Reduced:
    """Segments ``first`` … ``stop − 1`` of x's spectrogram (``options`` as
    pelmora.spectrogram takes them, mode 'psd'), folded into ``columns`` columns
    (0: one per segment). x is anything with a length whose slices are arrays (a NumPy
    array, memory-mapped or not, or a readers.Channel). ``estimator`` computes a
    block's segments as pelmora.spectrogram does (pelmora.multitaper_spectrogram, with
    the options it takes, for a multitaper one); without it, pelmora.spectrogram."""
    if estimator is None:
        estimator = functools.partial(pelmora.spectrogram, mode="psd")
    nperseg = options["nperseg"]
    hop = nperseg - options["noverlap"]
    total = segment_count(len(x), nperseg, options["noverlap"])
    stop = total if stop is None else min(stop, total)
    count = stop - first
    if count <= 0:
        raise ValueError("no segment lies in the chosen time range")
    width = count if columns == 0 else min(columns, count)
    column_of = lambda j: (j * width) // count  # noqa: E731
    starts = -(-np.arange(width + 1, dtype=np.int64) * count // width)
    bins = len(_frequencies(nperseg, options.get("nfft"), fs))
    per_block = max(1, min(count, BLOCK_VALUES // bins))
    blocks = -(-count // per_block)
    acc = np.zeros((bins, width)) if hold == "mean" else np.full((bins, width), -np.inf)
    f = None
    if progress_bar is not None:
        progress_bar(0, blocks)
    for b in range(blocks):
        lo, hi = b * per_block, min(count, (b + 1) * per_block)
        start = (first + lo) * hop
        end = (first + hi - 1) * hop + nperseg
        samples = np.asarray(x[start:end], dtype=dtype)
        f, _, block = estimator(samples, fs, workers=workers, **options)
        _release_pages(x, start, end if hi == count else (first + hi) * hop)
        cols = column_of(np.arange(lo, hi, dtype=np.int64))
        edges = np.flatnonzero(np.r_[True, cols[1:] != cols[:-1]])
        if hold == "mean":
            acc[:, cols[edges]] += np.add.reduceat(block, edges, axis=1)
        else:
            acc[:, cols[edges]] = np.maximum(acc[:, cols[edges]],
                                             np.maximum.reduceat(block, edges, axis=1))
        del block, samples
        if progress_bar is not None:
            progress_bar(b + 1, blocks)
    counts = np.diff(starts)
    if hold == "mean":
        acc /= counts
    middle = first + (starts[:-1] + starts[1:] - 1) / 2
    t = (nperseg / 2 + middle * hop) / float(fs)
    return Reduced(f, t, acc.astype(dtype, copy=False), counts)


def _frequencies(nperseg: int, nfft: Optional[int], fs: float) -> np.ndarray:
    return np.fft.rfftfreq(nfft or nperseg, 1 / fs)


def _release_pages(x: Any, start: int, stop: int) -> None:
    """Let go of the pages of a memory-mapped recording that hold samples start … stop − 1:
    they have been read and will not be again, and a mapping keeps every page it has
    touched resident, so a long file would otherwise fill memory as it is read."""
    data = getattr(x, "data", x)
    base, mapping = data, None
    while base is not None and mapping is None:
        if isinstance(base, mmap.mmap):
            mapping = base
        base = getattr(base, "base", None)
    if mapping is None or not hasattr(mapping, "madvise") or stop <= start:
        return
    try:
        origin = np.frombuffer(mapping, np.uint8).__array_interface__["data"][0]
    except (TypeError, ValueError):
        return
    step = data.strides[0]
    first = data.__array_interface__["data"][0] + min(start * step, (stop - 1) * step) - origin
    last = first + abs(stop - start) * abs(step)
    page = mmap.PAGESIZE
    begin = -(-first // page) * page
    end = last // page * page
    if end > begin:
        mapping.madvise(mmap.MADV_DONTNEED, begin, end - begin)


def _segment_range(args: argparse.Namespace, n: int, rate: float, nperseg: int,
                   hop: int) -> Tuple[int, int]:
    """Segments whose centre lies between --tmin and --tmax."""
    total = segment_count(n, nperseg, nperseg - hop)
    centre = lambda t: (t * rate - nperseg / 2) / hop  # noqa: E731
    first = 0 if args.tmin is None else max(0, int(np.ceil(centre(args.tmin) - 1e-9)))
    stop = total if args.tmax is None else min(total, int(np.floor(centre(args.tmax) + 1e-9)) + 1)
    if args.tmin is not None and args.tmax is not None and args.tmin >= args.tmax:
        raise CommandError(f"--tmin {args.tmin:g} must be below --tmax {args.tmax:g}")
    if first >= stop:
        raise CommandError(f"no segment is centred between --tmin and --tmax (the "
                           f"recording lasts {n / rate:g} s)")
    return first, stop


def _band(args: argparse.Namespace, f: np.ndarray) -> np.ndarray:
    if args.fmin is not None and args.fmax is not None and args.fmin >= args.fmax:
        raise CommandError(f"--fmin {args.fmin:g} must be below --fmax {args.fmax:g}")
    keep = np.ones(f.size, dtype=bool)
    if args.fmin is not None:
        keep &= f >= args.fmin - 1e-9
    if args.fmax is not None:
        keep &= f <= args.fmax + 1e-9
    if args.logy:
        keep &= f > 0
    if not keep.any():
        raise CommandError(f"no frequency bin lies between --fmin and --fmax (bins are "
                           f"{f[1] - f[0]:g} Hz apart, up to {f[-1]:g} Hz)")
    return keep


def plot(out: Any, r: Reduced, *, title: str, level: Level, scaling: str, hold: str,
         logy: bool, vmin: Optional[float], vmax: Optional[float], fmt: Optional[str]) -> Any:
    """The columns in dB as an image, time in s across, frequency in Hz up, colour bar.

    Digital silence (a power of exactly 0, -inf dB) is drawn in the colour of the scale's
    bottom, as are levels below it; NaN (a recording kept with --allow-nonfinite) is left
    blank."""
    fig = report.figure((12, 5))
    ax = fig.add_subplot()
    with np.errstate(divide="ignore", invalid="ignore"):
        db = 10 * np.log10(r.values / level.ref ** 2)
    bottom, top = colour_range(db, vmin, vmax)
    extend = {(False, False): "neither", (True, False): "min", (False, True): "max",
              (True, True): "both"}[(bool(np.any(db < bottom)), bool(np.any(db > top)))]
    db = np.where(db < bottom, bottom, db)  # -inf included, which pcolormesh leaves blank
    t_edges = cell_edges(r.t)
    f_edges = cell_edges(r.f)
    if logy:
        f_edges[0] = max(f_edges[0], r.f[0] / 2)
    mesh = ax.pcolormesh(t_edges, f_edges, db, shading="flat", cmap="magma",
                         vmin=bottom, vmax=top, rasterized=True)
    if logy:
        ax.set_yscale("log")
    ax.set_xlabel("Time (s)")
    ax.set_ylabel("Frequency (Hz)")
    bar = fig.colorbar(mesh, ax=ax, pad=0.01, extend=extend)
    bar.set_label(f"{level.kind(scaling)} (dB re {level.reference(scaling)})"
                  + (", max over each column" if hold == "max" and r.counts.max() > 1 else ""))
    if title:
        ax.set_title(title, fontsize=10)
    report.save(fig, out, fmt)
    return fig


def colour_range(db: np.ndarray, vmin: Optional[float], vmax: Optional[float]
                 ) -> Tuple[float, float]:
    """The bottom and top of the colour scale: --vmin and --vmax, else the largest finite
    level and DEFAULT_RANGE_DB below it, or the smallest level if nearer. Always a span,
    even for a recording that is all silence or a single level."""
    finite = db[np.isfinite(db)]
    top = vmax if vmax is not None else (float(finite.max()) if finite.size else 0.0)
    bottom = vmin if vmin is not None else (
        max(float(finite.min()), top - DEFAULT_RANGE_DB) if finite.size else
        top - DEFAULT_RANGE_DB)
    if bottom < top:
        return bottom, top
    if vmin is not None and vmax is None:  # --vmin at or above every level
        return bottom, bottom + DEFAULT_RANGE_DB
    return top - DEFAULT_RANGE_DB, top  # --vmax at or below every level, or one level


def cell_edges(centres: np.ndarray) -> np.ndarray:
    """Cell edges around centres (halfway between neighbours)."""
    if centres.size == 1:
        return np.array([centres[0] - 0.5, centres[0] + 0.5])
    mid = (centres[1:] + centres[:-1]) / 2
    return np.r_[2 * centres[0] - mid[0], mid, 2 * centres[-1] - mid[-1]]


def _estimator(args: argparse.Namespace, nperseg: int
               ) -> Tuple[Callable[..., Any], Dict[str, Any], str]:
    """What computes the segments, its options beyond their lengths, and the words that
    name a multitaper estimate in the title."""
    if args.method == "multitaper":
        tapers = taper_arguments(args, nperseg, "a segment")
        weights = ", adaptive" if args.adaptive else ""
        return (pelmora.multitaper_spectrogram, tapers,
                f", multitaper NW {args.nw:g}, Kmax {tapers['Kmax']}{weights}")
    # by name: periodic, as SciPy's default
    window = check_window(args.window, nperseg)
    return functools.partial(pelmora.spectrogram, mode="psd"), dict(window=window), ""


def run(args: argparse.Namespace) -> int:
    settle_method(args, WELCH_OPTIONS, "--method multitaper tapers each segment with "
                                       "Slepian sequences")
    if args.plot is None and args.out is None:
        raise CommandError("give --plot FILE.png, --out FILE.npz (or .csv) or both")
    if args.vmin is not None and args.vmax is not None and args.vmin >= args.vmax:
        raise CommandError(f"--vmin {args.vmin:g} must be below --vmax {args.vmax:g}")
    check_outputs(args.out, args.plot, [args.file])
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    units.settle_scale(args)
    try:
        rec = open_recording(args)
        channel = rec.channel(args.select, dtype, check_finite=not args.allow_nonfinite)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    level = units.level(args, rec.unit)
    rate = sample_rate(args.rate, [(rec.path, rec.rate)])
    n = len(channel)
    nperseg = args.nperseg
    noverlap = nperseg // 8 if args.noverlap is None else args.noverlap
    if noverlap >= nperseg:
        raise CommandError(f"--noverlap {noverlap} must be below --nperseg {nperseg}")
    if args.nfft is not None and args.nfft < nperseg:
        raise CommandError(f"--nfft {args.nfft} must be at least --nperseg {nperseg}")
    if n < nperseg:
        raise CommandError(f"{args.file}: {n} samples, fewer than one segment of "
                           f"--nperseg {nperseg}{rec.transpose_hint()}")
    estimator, method_options, method = _estimator(args, nperseg)
    hop = nperseg - noverlap
    first, stop = _segment_range(args, n, rate, nperseg, hop)
    keep = _band(args, _frequencies(nperseg, args.nfft, rate))

    show = args.progress if args.progress is not None else sys.stderr.isatty()
    bar = progress.TimedProgress(sys.stderr, after=0.0 if args.progress else PROGRESS_AFTER_S,
                                 label=f"{PROG} spectrogram") if show else None
    options = dict(nperseg=nperseg, noverlap=noverlap, nfft=args.nfft,
                   detrend=False if args.detrend == "none" else args.detrend,
                   scaling=args.scaling, **method_options)
    try:
        reduced = column_spectrogram(channel, rate, columns=args.columns, hold=args.hold,
                                     first=first, stop=stop, dtype=dtype,
                                     workers=args.workers, progress_bar=bar,
                                     estimator=estimator, **options)
    finally:
        if bar is not None:
            bar.close()
    reduced.f, reduced.values = reduced.f[keep], level.calibrated([reduced.values[keep]])[0]

    say = Reporter(args.out == outputs.STDOUT).emit
    say(f"# {channel.name}: {n} samples at {rate:g} Hz; segments {first} to {stop - 1} "
          f"of {nperseg} samples{method}, hop {hop}, in {reduced.t.size} columns "
          f"({args.hold} of up to {counted(int(reduced.counts.max()), 'segment')} each)")
    title = shorten(f"{channel.name}: {n / rate:g} s at {rate:g} Hz, nperseg {nperseg}"
                    f"{method}")
    writes: List[Tuple[Optional[str], Any]] = []
    if args.out is not None and outputs.table_format(args.out) == "npz":
        writes.append((args.out, lambda: replace_file(args.out, lambda fh: np.savez(
            fh, f=reduced.f, t=reduced.t, Sxx=reduced.values, counts=reduced.counts,
            fs=rate, nperseg=nperseg, noverlap=noverlap, nfft=args.nfft or nperseg,
            scaling=args.scaling, hold=args.hold, method=args.method,
            unit=level.value_unit(args.scaling),
            **_settings(args, method_options)))))
    elif args.out is not None:
        writes.append((args.out, lambda: outputs.write_table(
            args.out, lambda fh: report.save_csv(
                fh, *table_cells(reduced, level.value_unit(args.scaling))))))
    if args.plot is not None:
        fmt = outputs.plot_format(args.plot)
        writes.append((args.plot, lambda: replace_file(args.plot, lambda fh: plot(
            fh, reduced, title=title, level=level, scaling=args.scaling, hold=args.hold,
            logy=args.logy, vmin=args.vmin, vmax=args.vmax, fmt=fmt))))
    write_outputs(writes, say)
    return 0


def replace_file(path: str, write: Callable[[Any], Any]) -> None:
    with outputs.replacing(path) as fh:
        write(fh)


def table_cells(r: Reduced, unit: str) -> Tuple[List[np.ndarray], List[str]]:
    """The CSV of the spectrogram: a row per cell, time by time, each time's
    frequencies in order (as pandas reads a long table)."""
    bins, columns = r.values.shape
    return ([np.repeat(r.t, bins), np.tile(r.f, columns), r.values.T.reshape(-1)],
            ["time_s", "frequency_Hz", f"Sxx [{unit}]"])


def _settings(args: argparse.Namespace, method_options: Dict[str, Any]) -> Dict[str, Any]:
    """The method's own settings in the NPZ file: the window, or the taper options."""
    if args.method == "multitaper":
        return method_options
    return dict(window=str(args.window))


def main(argv: Sequence[str]) -> int:
    """``pelmora spectrogram ARGS``; returns the exit status."""
    return exit_status(lambda: parse_args(argv), run,
                       "give fewer --time-columns or a smaller --nperseg", NONFINITE_HINT)
