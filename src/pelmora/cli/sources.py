"""``pelmora psd`` of chunked stores (zarr, HDF5) through dask, and of raw samples on
standard input through :class:`pelmora.WelchStream`.

A store is read lazily, chunk by chunk, on local threads or on the dask.distributed
cluster that ``--scheduler`` (or ``DASK_SCHEDULER_ADDRESS``) names. Standard input is
read as it arrives; the peaks are printed again every ``--every`` seconds and the final
estimate at the end of input (or at Ctrl-C).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import pelmora
from pelmora._extras import install_hint
from pelmora.cli import units
from pelmora.cli.options import (PROGRESS_AFTER_S, CommandError, Reporter, Unlisted, band,
                                 check_outputs, check_window,
                                 counted, number, plot_densities, report_omitted,
                                 settle_segment_length, sample_rate, sample_unit,
                                 segment_lengths, nfft_option, write_densities_csv,
                                 write_outputs)
from pelmora.core.segments import segment_count
from pelmora.io import outputs
from pelmora.io import peaks
from pelmora.io import readers
from pelmora.io import stores

STDIN = "-"
# How long to wait for a scheduler that --scheduler names before giving up.
CONNECT_TIMEOUT = "10s"
READ_BYTES = 1 << 16
OPTIONS = ("dataset", "scheduler", "dtype", "every")


def add_options(parser: argparse.ArgumentParser, command: str) -> None:
    """The options of psd's stores and standard input; cross parses them, so that
    :func:`handles` refuses them by name, but does not list them."""
    group: Any = Unlisted(parser)
    if command == "psd":
        group = parser.add_argument_group(
            "chunked stores and standard input",
            "FILE.zarr and FILE.h5 are read lazily through dask (the packages of the "
            "dask extra); FILE '-' reads raw samples from standard input")
    group.add_argument("--dataset", metavar="NAME",
                       help="array in an HDF5 file or a zarr group (e.g. /run1/strain)")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="dask.distributed scheduler to compute on (default: "
                            "$DASK_SCHEDULER_ADDRESS, else local threads)")
    group.add_argument("--dtype", metavar="TYPE",
                       help="sample type on standard input: float32, float64, int16, "
                            "int32, uint8 ... (integers scaled to full scale, as PCM)")
    group.add_argument("--every", type=number(float, positive=False), metavar="SECONDS",
                       help="standard input: print the peaks again every SECONDS "
                            "(default: 1)")


def handles(args: argparse.Namespace) -> bool:
    """Whether this module runs the command; misplaced options of its own are refused."""
    file = getattr(args, "file", None)
    mine = args.command == "psd" and file is not None and (file == STDIN or stores.is_store(file))
    given = [f"--{o}" for o in OPTIONS if getattr(args, o, None) is not None]
    if not mine and given:
        raise CommandError(f"{', '.join(given)}: only for 'pelmora psd' of a .zarr or .h5 "
                           "store or of standard input ('-')")
    if mine:
        wrong = [o for o in (("--dtype", "--every") if file != STDIN else
                             ("--dataset", "--scheduler")) if o in given]
        if wrong:
            where = "standard input" if file == STDIN else "a store"
            raise CommandError(f"{' and '.join(wrong)} {'does' if len(wrong) == 1 else 'do'} "
                               f"not apply to {where}")
    return mine


def run(args: argparse.Namespace) -> int:
    settle_segment_length(args)
    for given, name in ((args.transpose and args.file == STDIN, "--transpose"),
                        (args.select and args.file == STDIN, "--channel/--column")):
        if given:
            raise CommandError(f"{name} does not apply to standard input")
    check_outputs(args.out, args.plot, [] if args.file == STDIN else [args.file])
    if args.file == STDIN:
        return _run_stdin(args)
    return _run_store(args)


def _welch_arguments(args: argparse.Namespace, rate: float) -> Tuple[dict, slice]:
    """pelmora.welch's arguments for the command's options, and the bins to report."""
    if args.average != "mean":
        raise CommandError(f"--average {args.average} needs every segment at once; a stream "
                           "or a chunked store is averaged by the mean")
    nperseg, hop = segment_lengths(args, rate)
    window = check_window(args.window, nperseg)
    nfft = nfft_option(args, nperseg)
    # 'raise' is the check of the samples as they are read, which names the sample.
    return dict(fs=rate, window=window, nperseg=nperseg, noverlap=nperseg - hop, nfft=nfft,
                detrend=False if args.detrend == "none" else args.detrend,
                scaling=args.scaling,
                nan_policy="omit" if args.nan == "omit" else "propagate"), \
        band(args, rate, nfft)


def _header(args: argparse.Namespace, about: str, kw: dict, segments: int) -> str:
    nperseg = kw["nperseg"]
    return (f"# {about}\n# psd: nperseg {nperseg}{args.nft_note}, "
            f"hop {nperseg - kw['noverlap']}, nfft {kw['nfft']}, "
            f"window {args.window}, detrend {args.detrend}, "
            f"mean of {counted(segments, 'segment')}, bin width {kw['fs'] / kw['nfft']:g} Hz, "
            f"{args.scaling}"
            f"{', float32' if args.float32 else ''}")


def _finish(args: argparse.Namespace, f: np.ndarray, dens: Sequence[np.ndarray],
            bins: slice, title: str, say: Any, unit: str,
            channels: Sequence[str] = ()) -> int:
    """The peaks, CSV and plot of one density, or of one for each of ``channels``."""
    level = units.level(args, unit)
    dens = level.calibrated(dens)
    table, marks = peaks.listed_by_channel(f, dens, channels, args.peaks, bins, level,
                                           args.scaling)
    if table:
        say(table)
    f, dens = f[bins], [p[bins] for p in dens]
    write_outputs(((args.out, lambda: write_densities_csv(args.out, f, dens, channels, level,
                                                          args.scaling)),
                   (args.plot, lambda: plot_densities(args, f, dens, [None] * len(dens), title,
                                                      level, marks, channels))),
                  say)
    return 0


# ---- standard input -----------------------------------------------------------------

def _sample_type(text: Optional[str]) -> Tuple[np.dtype, float, float]:
    """The samples' type, and the offset and full scale that bring integers to ±1."""
    if text is None:
        raise CommandError("standard input needs --dtype (float32, int16, ...) and --rate")
    try:
        dtype = np.dtype(text)
    except TypeError:
        dtype = None
    if dtype is None or dtype.kind not in "iuf" or dtype.itemsize > 8:
        raise CommandError(f"--dtype {text}: not a sample type; use float32, float64, "
                           "int8, int16, int32, uint8 ...")
    if dtype.kind == "f":
        return dtype, 0.0, 1.0
    scale, offset = readers.full_scale(dtype)
    return dtype, offset, scale


def _run_stdin(args: argparse.Namespace) -> int:
    dtype, offset, scale = _sample_type(args.dtype)
    unit = sample_unit(dtype, args.raw_counts, "stdin")
    if unit == "counts":
        offset, scale = 0.0, 1.0
    level = units.level(args, unit)
    rate = sample_rate(args.rate, [("standard input", None)])
    kw, bins = _welch_arguments(args, rate)
    stream = pelmora.WelchStream(dtype=np.float32 if args.float32 else np.float64, **kw)
    say = Reporter(args.out == outputs.STDOUT).emit
    every = 1.0 if args.every is None else args.every
    source = sys.stdin.buffer
    read = getattr(source, "read1", source.read)
    left = b""
    last = time.monotonic()
    try:
        while True:
            data = read(READ_BYTES)
            if not data:
                break
            data = left + data
            whole = len(data) - len(data) % dtype.itemsize
            left = data[whole:]
            samples = np.frombuffer(data[:whole], dtype)
            if dtype.kind != "f":
                samples = (samples - offset) / scale
            elif not args.allow_nonfinite:
                with np.errstate(over="ignore"):  # too large for float32: inf, refused
                    checked = samples.astype(stream.dtype, copy=False)
                readers.check_finite(checked, "standard input", stream.n_samples)
            stream.update(samples)
            now = time.monotonic()
            if stream.n_segments and now - last >= every:
                last = now
                f, p = stream.result()
                table, _ = peaks.listed(f, level.calibrated([p]), args.peaks, bins, level,
                                        args.scaling)
                say(f"# {stream.n_samples} samples ({stream.n_samples / args.rate:.6g} s), "
                    f"{counted(stream.n_segments, 'segment')}\n{table}")
    except KeyboardInterrupt:
        pass  # Ctrl-C ends a live input: report what arrived
    about = f"standard input: {stream.n_samples} samples at {args.rate:g} Hz"
    total = stream.n_segments + stream.n_omitted
    if total == 0:
        raise CommandError(f"{about}, shorter than one segment of Nft={kw['nperseg']}")
    say(_header(args, about, kw, total))
    report_omitted("standard input", total, stream.n_segments)
    f, p = stream.result()
    return _finish(args, f, [p], bins, about, say, unit)


# ---- stores ---------------------------------------------------------------------------

def _open_store(path: str, dataset: Optional[str]) -> Tuple[Any, dict]:
    """The store's array as a dask array, and its attributes."""
    from pelmora.sums.chunked import require

    da = require("dask.array")
    try:
        array, attrs = stores.open_array(path, dataset)
    except readers.InputError as exc:
        raise CommandError(str(exc)) from None
    if isinstance(array, stores.HDF5Dataset):
        return da.from_array(array, chunks=array.chunks or "auto", asarray=True,
                             lock=False), attrs
    return da.from_zarr(array), attrs


def _store_channels(args: argparse.Namespace, x: Any) -> List[Tuple[Any, int, str]]:
    """The channels to estimate, as (1-D array, column, name): the one picked by
    --channel, or every channel of a 2-D array."""
    if x.ndim == 1:
        if args.select or args.transpose:
            raise CommandError(f"{args.file}: a 1-D array has no channels to pick")
        return [(x, 0, args.file)]
    if x.ndim != 2:
        raise CommandError(f"{args.file}: a {x.ndim}-D array; give a 1-D signal or a "
                           "2-D (samples, channels) array")
    if args.transpose:
        x = x.T
    if len(args.select) > 1:
        raise CommandError("psd takes one --channel")
    if not args.select:
        if x.shape[1] == 1:
            return [(x[:, 0], 0, args.file)]
        return [(x[:, c], c, f"{args.file}[{c}]") for c in range(x.shape[1])]
    channel = args.select[0]
    if not isinstance(channel, int) or not 0 <= channel < x.shape[1]:
        raise CommandError(f"{args.file} has {x.shape[1]} channels (0 to "
                           f"{x.shape[1] - 1}); there is no channel {channel!r}")
    return [(x[:, channel], channel, f"{args.file}[{channel}]")]


def _samples(args: argparse.Namespace, x: Any, column: int) -> Any:
    """A channel of a store as the estimate reads it: integers as counts (unless
    --full-scale), in the type asked for, each chunk checked as it is read."""
    if sample_unit(x.dtype, args.raw_counts, "store") == "FS":
        scale, offset = readers.full_scale(x.dtype)
        x = (x.astype(np.float64) - offset) / scale
    x = x.astype(np.float32 if args.float32 else np.float64)
    if not args.allow_nonfinite:
        x = x.map_blocks(_finite_chunk, f"{args.file}, channel {column}", dtype=x.dtype)
    return x


def _finite_chunk(chunk: np.ndarray, where: str, block_info: Any = None) -> np.ndarray:
    """A chunk of a store, refused as a file's samples are if it holds a NaN or an
    infinity; run by dask on each chunk as it is read."""
    start = block_info[0]["array-location"][0][0] if block_info else 0
    readers.check_finite(chunk, where, start)
    return chunk


def connect(address: Optional[str]) -> Any:
    """A client of the scheduler at `address`, or None for local threads."""
    if not address:
        return None
    from pelmora.sums.chunked import require

    distributed = require("distributed")
    try:
        return distributed.Client(address, timeout=CONNECT_TIMEOUT)
    except (OSError, TimeoutError, ValueError) as exc:
        raise CommandError(f"no dask scheduler answers at {address} ({exc}); start one "
                           "(dask scheduler) or give the address of a running one, or "
                           "leave out --scheduler and DASK_SCHEDULER_ADDRESS to compute "
                           "on local threads") from None


def _compute(arrays: List[Any], client: Any, progress: Optional[bool]) -> List[np.ndarray]:
    """The arrays computed together, with dask's progress bar on stderr: with
    --progress always, by default when stderr is a terminal and the work takes more than
    about a second."""
    show = progress if progress is not None else sys.stderr.isatty()

    if client is None:
        import dask
        from dask.diagnostics import ProgressBar

        after = 0.0 if progress else PROGRESS_AFTER_S
        bar = ProgressBar(minimum=after, out=sys.stderr) if show else contextlib.nullcontext()
        with bar:
            return list(dask.compute(*arrays, scheduler="threads"))
    from pelmora.sums.chunked import require

    distributed = require("distributed")
    try:
        futures = client.compute(arrays)
        if show:
            # The text bar writes to stdout, which may carry the CSV.
            with contextlib.redirect_stdout(sys.stderr):
                distributed.progress(futures)
            print(file=sys.stderr)
        return client.gather(futures)
    except (OSError, distributed.client.ClosedClientError) as exc:
        raise CommandError(f"the dask cluster went away during the computation ({exc}); "
                           "run again when it is up") from None


def _run_store(args: argparse.Namespace) -> int:
    try:
        x, attrs = _open_store(args.file, args.dataset)
    except ImportError as exc:
        raise CommandError(f"reading {args.file} needs dask, zarr and h5py: "
                           f"{install_hint('dask')} ({exc.__cause__ or exc})") from None
    picked = _store_channels(args, x)
    unit = sample_unit(x.dtype, args.raw_counts, "store")
    channels = [_samples(args, c, column) for c, column, _ in picked]
    names = [name for _, _, name in picked] if len(picked) > 1 else []
    name = args.file if names else picked[0][2]
    rate = sample_rate(args.rate, [(args.file, stores.stated_rate(attrs, args.file))],
                       f" (an attribute {' or '.join(stores.RATE_ATTRIBUTES)})")
    kw, bins = _welch_arguments(args, rate)
    n = channels[0].shape[0]
    if n < kw["nperseg"]:
        raise CommandError(f"{name}: {n} samples, shorter than one segment of "
                           f"Nft={kw['nperseg']}")
    client = connect(args.scheduler or os.environ.get("DASK_SCHEDULER_ADDRESS"))
    try:
        say = Reporter(args.out == outputs.STDOUT).emit
        segments = segment_count(n, kw["nperseg"], kw["noverlap"])
        where = f"on {client.scheduler.address}" if client is not None else "on local threads"
        chunks = counted(len(channels[0].chunks[0]), "chunk")
        about = (f"{name}{f', {len(names)} channels' if names else ''}: {n} samples at "
                 f"{rate:g} Hz, {chunks} {where}")
        say(_header(args, about, kw, segments))
        omit = kw["nan_policy"] == "omit"
        estimates = [pelmora.welch(c, return_segments=omit, **kw) for c in channels]
        f = estimates[0][0]
        from pelmora.sums.chunked import require

        da = require("dask.array")
        # The counts of --nan omit come from the same merged sums, in the same compute.
        dens, *kept = _compute([da.stack([e[1] for e in estimates])] +
                               ([da.stack([e[2] for e in estimates])] if omit else []),
                               client, args.progress)
        for c, count in zip(names or [name], kept[0] if kept else []):
            report_omitted(c, segments, count)
        dens = list(dens)
    finally:
        if client is not None:
            client.close()
    return _finish(args, f, dens, bins, about, say, unit, names)
