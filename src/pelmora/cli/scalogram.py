"""``pelmora scalogram``: the analytic wavelet transform of a recording
(:func:`pelmora.scalogram`, Morlet or Morse) at log-spaced frequencies, as a picture
(--plot, dB colour scale, log-frequency axis, the cone of influence shaded) or an array
(--out, NPZ or CSV).

The recording is read whole (or the part between --tmin and --tmax); the frequencies are
transformed a few at a time, and each group's power |W|² is folded into the picture's
time columns before the next, so that memory stays at the signal, one group and the
picture.
"""

from __future__ import annotations

import argparse
import math
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from pelmora.cli.options import (PROG, ArgumentParser, CommandError, Reporter, add_workers,
                                 check_outputs, exit_status, number, open_recording,
                                 sample_rate, shorten, write_outputs)
from pelmora.cli import units
from pelmora.cli.spectrogram import (DEFAULT_COLUMNS, Reduced, add_recording_input,
                                     cell_edges, colour_range, decibels, replace_file,
                                     table_cells)
from pelmora.io import outputs
from pelmora.io import readers
from pelmora.io import report
from pelmora.io.units import Level
from pelmora.timefreq.choices import NORMS, WAVELETS

DEFAULT_FREQUENCIES = 120
# Coefficients of one group of frequencies: a few tens of megabytes.
BLOCK_VALUES = 1 << 22
# The default top frequency, as a fraction of the rate: the wavelets' bands stay below
# fs/2 for a time-bandwidth product P of 3 or more.
TOP_FRACTION = 0.25

EPILOG = """\
The rate, channels and file formats are those of 'pelmora spectrogram'.  The
frequencies are --frequencies values log-spaced from --fmin to --fmax (default: from
the frequency whose cone of influence reaches the middle of the recording, to a
quarter of the rate).  Values are |W|^2 of pelmora.scalogram's coefficients (with
--norm amplitude, the default, a sinusoid of amplitude A gives A^2), the mean over each
time column.  --out FILE.npz holds f, t, power, the cone coi (Hz, per column) and the
settings; --out FILE.csv (or - for standard output) a row per cell,
time_s,frequency_Hz,power.

examples:
  pelmora scalogram rec.wav --plot rec.png
  pelmora scalogram rec.wav --wavelet morse --gamma 3 --beta 40 --fmin 20 --plot m.png
  pelmora scalogram eeg.npy --rate 250 --fmin 1 --fmax 60 --out eeg.npz"""


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(prog=f"{PROG} scalogram", epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter,
                            description="Scalogram of one channel of a recording: the power "
                                        "of its analytic wavelet transform at log-spaced "
                                        "frequencies, a picture (--plot) and the array "
                                        "(--out).")
    parser.add_argument("file", metavar="FILE",
                        help="WAV, FLAC, OGG, AIFF, NPY, CSV/text, .zarr or .h5")
    wav = parser.add_argument_group("wavelet (as pelmora.scalogram)")
    wav.add_argument("--wavelet", choices=WAVELETS, default="morlet",
                     help="analytic Morlet or generalized Morse wavelet (default: morlet)")
    wav.add_argument("--w0", type=number(float), default=6.0, metavar="W",
                     help="Morlet's angular frequency in radians per scale (default: 6)")
    wav.add_argument("--gamma", type=number(float), default=3.0, metavar="G",
                     help="Morse's family, 3 for the Airy wavelets (default: 3)")
    wav.add_argument("--beta", type=number(float), default=20.0, metavar="B",
                     help="Morse's decay (default: 20)")
    wav.add_argument("--norm", choices=NORMS, default="amplitude",
                     help="wavelets of peak response 2 (a sinusoid's amplitude) or of unit "
                          "energy (default: amplitude)")
    wav.add_argument("--frequencies", type=number(int), default=DEFAULT_FREQUENCIES,
                     metavar="N", help=f"how many frequencies (default: {DEFAULT_FREQUENCIES})")
    wav.add_argument("--fmin", type=number(float), metavar="HZ", help="lowest frequency")
    wav.add_argument("--fmax", type=number(float), metavar="HZ",
                     help="highest frequency, at most half the rate")
    wav.add_argument("--rate", type=number(float), metavar="HZ",
                     help="sample rate; WAV, FLAC, OGG and AIFF files state it")
    add_workers(wav)
    wav.add_argument("--float32", action="store_true",
                     help="read and transform in 32-bit floats")
    inp = parser.add_argument_group("input")
    add_recording_input(inp)
    inp.add_argument("--tmin", type=number(float, positive=False), metavar="S",
                     help="first time read, in seconds")
    inp.add_argument("--tmax", type=number(float), metavar="S",
                     help="last time read, in seconds")
    out = parser.add_argument_group("picture and array")
    out.add_argument("--plot", metavar="FILE.png", help="picture (.png, .svg or .pdf)")
    out.add_argument("--out", metavar="FILE.npz|FILE.csv",
                     help="arrays f (Hz), t (s), power (frequency by time) and coi in NPZ, "
                          "or a CSV row per cell ('-' for standard output)")
    out.add_argument("--time-columns", dest="columns", type=number(int, positive=False),
                     default=DEFAULT_COLUMNS, metavar="N",
                     help=f"time columns (default: {DEFAULT_COLUMNS}; 0: every sample)")
    out.add_argument("--vmin", type=decibels, metavar="DB", help="bottom of the colour scale")
    out.add_argument("--vmax", type=decibels, metavar="DB", help="top of the colour scale")
    return parser


def frequencies(args: argparse.Namespace, n: int, rate: float, p: float) -> np.ndarray:
    """--frequencies values log-spaced between --fmin and --fmax, or their defaults."""
    fmax = rate * TOP_FRACTION if args.fmax is None else args.fmax
    # the frequency whose e-folding time is half the recording
    from pelmora.timefreq.analytic import e_folding_time
    fmin = float(e_folding_time(1.0, p)) / (n / rate / 2) if args.fmin is None else args.fmin
    if fmax > rate / 2:
        raise CommandError(f"--fmax {fmax:g} must be at most half the rate, {rate / 2:g} Hz")
    if fmin >= fmax:
        raise CommandError(f"--fmin {fmin:g} must be below --fmax {fmax:g}"
                           + ("" if args.fmin is not None else
                              " (the default --fmin: a cone that reaches the middle of "
                              "the recording; give --fmin)"))
    return np.geomspace(fmin, fmax, args.frequencies)


def column_scalogram(x: np.ndarray, rate: float, freqs: np.ndarray, columns: int,
                     workers: int, **options: Any) -> Tuple[Reduced, np.ndarray]:
    """|W|² of x at freqs folded into ``columns`` time columns (0: one per sample), their
    mean, and the cone of influence at each column's middle sample."""
    from pelmora.timefreq.analytic import scalogram as transform
    n = x.size
    width = n if columns == 0 else min(columns, n)
    starts = -(-np.arange(width + 1, dtype=np.int64) * n // width)
    acc = np.empty((freqs.size, width))
    group = max(1, BLOCK_VALUES // n)
    coi = np.empty(0)
    for lo in range(0, freqs.size, group):
        coefs, coi = transform(x, rate, freqs[lo:lo + group], workers=workers, **options)
        power = coefs.real ** 2 + coefs.imag ** 2
        acc[lo:lo + group] = np.add.reduceat(power, starts[:-1], axis=-1)
        del coefs, power
    counts = np.diff(starts)
    acc /= counts
    middle = (starts[:-1] + starts[1:] - 1) // 2
    return Reduced(freqs, (starts[:-1] + starts[1:] - 1) / 2 / rate, acc, counts), coi[middle]


def plot(out: Any, r: Reduced, coi: np.ndarray, *, title: str, level: Level,
         vmin: Optional[float], vmax: Optional[float], fmt: Optional[str]) -> Any:
    """Power in dB as an image, time across, log frequency up; the cone of influence
    shaded."""
    fig = report.figure((12, 5))
    ax = fig.add_subplot()
    with np.errstate(divide="ignore", invalid="ignore"):
        db = 10 * np.log10(r.values / level.ref ** 2)
    bottom, top = colour_range(db, vmin, vmax)
    db = np.where(db < bottom, bottom, db)
    log_f = np.log(r.f)
    f_edges = np.exp(cell_edges(log_f)) if r.f.size > 1 else r.f[0] * np.array([0.9, 1.1])
    t_edges = cell_edges(r.t)
    mesh = ax.pcolormesh(t_edges, f_edges, db, shading="flat", cmap="magma", vmin=bottom,
                         vmax=top, rasterized=True)
    ax.set_yscale("log")
    ax.fill_between(r.t, f_edges[0], np.clip(coi, f_edges[0], f_edges[-1]), color="white",
                    alpha=0.35, hatch="//", edgecolor="0.8", linewidth=0)
    ax.set_ylim(f_edges[0], f_edges[-1])
    ax.set_xlim(t_edges[0], t_edges[-1])
    ax.set_xlabel("Time (s)")
    ax.set_ylabel("Frequency (Hz)")
    bar = fig.colorbar(mesh, ax=ax, pad=0.01)
    bar.set_label(f"|W|² (dB re {level.reference('spectrum')}); cone of influence hatched")
    if title:
        ax.set_title(title, fontsize=10)
    report.save(fig, out, fmt)
    return fig


def run(args: argparse.Namespace) -> int:
    if args.plot is None and args.out is None:
        raise CommandError("give --plot FILE.png, --out FILE.npz (or .csv) or both")
    if args.vmin is not None and args.vmax is not None and args.vmin >= args.vmax:
        raise CommandError(f"--vmin {args.vmin:g} must be below --vmax {args.vmax:g}")
    if args.tmin is not None and args.tmax is not None and args.tmin >= args.tmax:
        raise CommandError(f"--tmin {args.tmin:g} must be below --tmax {args.tmax:g}")
    check_outputs(args.out, args.plot, [args.file])
    try:
        from pelmora.timefreq.analytic import wavelet_shape
        shape = wavelet_shape(args.wavelet, w0=args.w0, gamma=args.gamma, beta=args.beta)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    dtype = np.dtype(np.float32 if args.float32 else np.float64)
    units.settle_scale(args)
    try:
        rec = open_recording(args)
        channel = rec.channel(args.select, dtype, check_finite=True)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    level = units.level(args, rec.unit)
    rate = sample_rate(args.rate, [(rec.path, rec.rate)])
    total = len(channel)
    first = 0 if args.tmin is None else min(total, int(math.ceil(args.tmin * rate - 1e-9)))
    stop = total if args.tmax is None else min(total,
                                               int(math.floor(args.tmax * rate + 1e-9)) + 1)
    if stop - first < 2:
        raise CommandError(f"{args.file}: fewer than 2 samples between --tmin and --tmax "
                           f"(the recording lasts {total / rate:g} s)")
    x = np.asarray(channel[first:stop], dtype=dtype)
    freqs = frequencies(args, x.size, rate, shape.p)
    options = dict(wavelet=args.wavelet, w0=args.w0, gamma=args.gamma, beta=args.beta,
                   norm=args.norm)
    reduced, coi = column_scalogram(x, rate, freqs, args.columns, args.workers, **options)
    reduced.t += first / rate
    reduced.values = level.calibrated([reduced.values])[0]

    say = Reporter(args.out == outputs.STDOUT).emit
    what = (f"Morlet w0 {args.w0:g}" if args.wavelet == "morlet" else
            f"Morse gamma {args.gamma:g} beta {args.beta:g}")
    say(f"# {channel.name}: {x.size} samples at {rate:g} Hz from {first / rate:g} s; {what}, "
        f"{freqs.size} frequencies {freqs[0]:.4g} to {freqs[-1]:.4g} Hz, "
        f"{reduced.t.size} columns")
    title = shorten(f"{channel.name}: {x.size / rate:g} s at {rate:g} Hz, {what}, "
                    f"{args.norm} norm")
    unit = level.value_unit("spectrum")
    writes: List[Tuple[Optional[str], Any]] = []
    if args.out is not None and outputs.table_format(args.out) == "npz":
        writes.append((args.out, lambda: replace_file(args.out, lambda fh: np.savez(
            fh, f=reduced.f, t=reduced.t, power=reduced.values, coi=coi,
            counts=reduced.counts, fs=rate, wavelet=args.wavelet, w0=args.w0,
            gamma=args.gamma, beta=args.beta, norm=args.norm, unit=unit))))
    elif args.out is not None:
        writes.append((args.out, lambda: outputs.write_table(
            args.out, lambda fh: report.save_csv(fh, *_power_cells(reduced, unit)))))
    if args.plot is not None:
        fmt = outputs.plot_format(args.plot)
        writes.append((args.plot, lambda: replace_file(args.plot, lambda fh: plot(
            fh, reduced, coi, title=title, level=level, vmin=args.vmin, vmax=args.vmax,
            fmt=fmt))))
    write_outputs(writes, say)
    return 0


def _power_cells(r: Reduced, unit: str) -> Tuple[List[np.ndarray], List[str]]:
    columns, names = table_cells(r, unit)
    return columns, names[:2] + [f"power [{unit}]"]


def main(argv: Sequence[str]) -> int:
    """``pelmora scalogram ARGS``; returns the exit status."""
    return exit_status(lambda: build_parser().parse_intermixed_args(list(argv)), run,
                       "give fewer --frequencies or --tmin/--tmax")
