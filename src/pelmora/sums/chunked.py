"""welch, csd and coherence (also of xarray DataArrays, through ``dim=``) and csd_matrix
of dask arrays.

Each segment of the one-call estimate is summed exactly once, whatever the chunk sizes.
One task per chunk reads it and only it: it sums the segments that lie wholly inside the
chunk and cuts the two pieces that others need, its first ``nperseg - 1`` samples and
its tail from the first segment that runs on into the next chunks (shorter than a
segment). A second, small task sums those crossing segments from the tail and the heads
of the chunks after it. So a chunk is let go as soon as its one task is done, and no
more than a segment's samples travel between workers. The raw sums
(:class:`pelmora.core.partial.WelchSums`, a few arrays of one value per bin) merge by a tree of
additions, and one task per chunk of the other axes scales the total. No task ever
holds more than its chunk.

Only mean averaging merges: a median of segment spectra needs every segment's spectrum
in one place.

``nan_policy='omit'`` merges too: each partial marks which of its segments it kept, the
tree adds the partials in segment order, so the total's marks are those of one call, and
each channel's mean is over its kept segments. ``'raise'`` is found by the tasks that
transform the segments, at compute time; the merge keeps the sample that the in-memory
call names, by its index in the whole array. ``return_segments`` gives the segments
averaged per channel as a lazy int64 array from the same merged sums (computed with the
spectra, in one ``dask.compute``, they are merged once).

dask, distributed and xarray are optional (the packages of the ``dask`` extra); nothing
here imports them until an array of theirs comes in.
"""

from __future__ import annotations

import itertools
import math
from typing import List, NamedTuple

import numpy as np

from pelmora._extras import install_hint, loaded
from pelmora.core.averages import PER_SEGMENT_AVERAGES
from pelmora.core.axes import matrix_axes
from pelmora.core.coherence import coherence_of
from pelmora.core.nonfinite import (OVERFLOW_MESSAGE, nonfinite_message, omits_nonfinite,
                                    refuse_nonfinite_under_linear_trend)
from pelmora.core.partial import WelchSums, gather, sums_over_parts
from pelmora.core.pipeline import WelchPipeline
from pelmora.core.segments import require_one_segment
from pelmora.core.setup import SpectralSetup
from pelmora.core.signals import is_single, output_type, require_numeric_type
from pelmora.core.windows import refuse_complex_window
from pelmora.core.workers import thread_count

# Partial estimates added per task in the reduction tree: few levels, small tasks.
SPLIT_EVERY = 8

_WANT = {"welch": ("xx",), "csd": ("xy",), "coherence": ("xx", "yy", "xy")}


def is_chunked(a):
    """A dask array or an xarray DataArray; neither library is imported to find out."""
    dask_array = loaded("dask.array")
    if dask_array is not None and isinstance(a, dask_array.Array):
        return True
    xarray = loaded("xarray")
    return xarray is not None and isinstance(a, xarray.DataArray)


def require(module="dask.array"):
    """Import one of the optional libraries, or say how to install it."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError as e:
        raise ImportError(f"{module} is needed for chunked arrays and stores: "
                          f"{install_hint('dask')}") from e


def estimate(function, arguments):
    """function (pelmora.welch, csd or coherence) with the arguments it was called with,
    for chunked input. The function itself serves what is not chunked after all (the
    data of a DataArray held in memory, empty input)."""
    arguments = dict(arguments)
    dim = arguments.pop("dim", None)
    xarray = loaded("xarray")
    if xarray is not None and isinstance(arguments["x"], xarray.DataArray):
        return _labelled(function, arguments, dim)
    if dim is not None:
        raise TypeError(f"dim={dim!r} names a dimension of an xarray DataArray; for other "
                        "arrays give the time axis's number as axis=")
    return _lazy(function, arguments)


def _lazy(function, arguments):
    """(f, P) with P a dask array; for coherence of unequal signals, as SciPy does, each
    density over its own signal."""
    name = function.__name__
    da = require()
    x = _as_dask(da, arguments["x"], "x")
    y = _as_dask(da, arguments["y"], "y") if name != "welch" else None
    if x.size == 0 or (y is not None and y.size == 0):
        return _in_memory(function, x, y, arguments)
    if name == "coherence" and (x.shape != y.shape or x.dtype != y.dtype):
        common = {k: arguments[k] for k in ("fs", "window", "nperseg", "noverlap", "nfft",
                                            "detrend", "axis", "workers", "nan_policy")}
        f, pxx = _chunked_estimate(da, "welch", x, None, common)
        _, pyy = _chunked_estimate(da, "welch", y, None, common)
        # The segments counted are the cross density's, as in memory.
        _, pxy, *counts = _chunked_estimate(
            da, "csd", x, y, dict(common, return_segments=arguments["return_segments"]))
        return (f, coherence_of(pxx, pyy, pxy), *counts)
    return _chunked_estimate(da, name, x, y, arguments)


def _as_dask(da, a, name):
    if not isinstance(a, da.Array):
        a = da.asarray(np.asarray(a))
    require_numeric_type(a.dtype, name)
    if any(math.isnan(c) for chunks in a.chunks for c in chunks):
        raise ValueError(f"{name} has chunks of unknown size (as after boolean indexing or "
                         f"from a dataframe): call {name}.compute_chunk_sizes() first")
    return a


def matrix_estimate(csd_matrix, a):
    """csd_matrix of a dask array (of a DataArray, its data, the axes given by number):
    the time axis chunked in any way; the channels are brought into one chunk, since
    every block multiplies each channel's spectra with every other's. The in-memory
    csd_matrix serves empty input."""
    da = require()
    x = a.pop("x")
    xarray = loaded("xarray")
    if xarray is not None and isinstance(x, xarray.DataArray):
        x = x.data
    x = _as_dask(da, x, "x")
    channel_axis, axis = matrix_axes(x, a["channel_axis"], a["axis"])
    _mean_only(a["average"], "csd_matrix")
    moved = da.moveaxis(x, (channel_axis, axis), (-2, -1))
    moved = moved.rechunk({moved.ndim - 2: -1})
    n = moved.shape[-1]
    if n == 0:
        return csd_matrix(np.empty(x.shape, x.dtype), **a)
    out_dtype = output_type(x.dtype)
    setup = SpectralSetup.from_arguments(
        n, a["fs"], a["window"], a["nperseg"], a["noverlap"], a["nfft"], a["detrend"],
        a["return_onesided"], a["scaling"], complex_x=x.dtype.kind == "c", complex_y=False,
        single=is_single(out_dtype))
    _check_setup(setup, n, axis)
    p, _ = _graph(da, setup, "csd_matrix", moved, None, out_dtype,
                  thread_count(a["workers"]))
    return setup.frequencies(), p


def _mean_only(average, name):
    if average in PER_SEGMENT_AVERAGES:
        raise ValueError(f"average={average!r} cannot be computed chunk by chunk: the median "
                         "of the segment spectra needs all of them in one place, while "
                         "their mean merges exactly from partial sums. Use "
                         "average='mean', or compute the array first "
                         f"(pelmora.{name}(x.compute(), ...)) if it fits in memory")
    if average != "mean":
        raise ValueError(f"average={average!r} must be 'mean' (or 'median' or "
                         "'median-mean' in memory)")


def _check_setup(setup, n, axis):
    require_one_segment(n, setup.nperseg, axis)
    refuse_complex_window(setup.win, "for chunked arrays")


def _chunked_estimate(da, name, x, y, a):
    """(f, P), and the lazy segment counts with return_segments."""
    _mean_only(a.get("average", "mean"), name)
    policy = a.get("nan_policy", "propagate")
    omits_nonfinite(policy)
    axis = _axis(a["axis"], x.ndim)
    x = _time_last(da, x, axis)
    n = x.shape[-1]
    if y is not None:
        y = _time_last(da, y, _axis(a["axis"], y.ndim))
        n = max(n, y.shape[-1])
        out_dtype = output_type(x.dtype, y.dtype)
    else:
        out_dtype = output_type(x.dtype)
    onesided = a.get("return_onesided", True)
    setup = SpectralSetup.from_arguments(
        n, a["fs"], a["window"], a["nperseg"], a["noverlap"], a["nfft"], a["detrend"],
        onesided, a.get("scaling", "density"), complex_x=x.dtype.kind == "c",
        complex_y=y is not None and y.dtype.kind == "c",
        single=is_single(out_dtype))
    _check_setup(setup, n, a["axis"])
    if y is not None:
        x, y = _aligned(da, x, y, n)
    real_dtype = np.empty(0, out_dtype).real.dtype
    result_dtype = out_dtype if name == "csd" else real_dtype
    threads = thread_count(a.get("workers"))
    p, counts = _graph(da, setup, name, x, y, result_dtype, threads, policy, a["axis"])
    # The bins go where `axis` points in the result, whose leading shape is x's and y's
    # broadcast together (x's own axis count may be smaller).
    out_axis = _axis(a["axis"], p.ndim)
    result = (setup.frequencies(),
              p if out_axis == p.ndim - 1 else da.moveaxis(p, -1, out_axis))
    return result + (counts,) if a.get("return_segments") else result


def _axis(axis, ndim):
    axis = int(axis)
    if not -ndim <= axis < ndim:
        raise getattr(np, "exceptions", np).AxisError(axis, ndim)
    return axis % ndim


def _time_last(da, a, axis):
    # Left as it is when time is last already, so blocks read the caller's chunks.
    return a if axis == a.ndim - 1 else da.moveaxis(a, axis, -1)


def _aligned(da, x, y, n):
    """x and y broadcast outside time, the shorter zero-padded to n samples as SciPy
    pads it, and y cut into x's chunks: blocks then pair up one to one."""
    try:
        outer = np.broadcast_shapes(x.shape[:-1], y.shape[:-1])
    except ValueError as e:
        raise ValueError(f"x and y cannot be broadcast together outside the time axis: "
                         f"shapes {x.shape} and {y.shape}") from e
    x = _padded(da, da.broadcast_to(x, outer + x.shape[-1:]), n)
    y = _padded(da, da.broadcast_to(y, outer + y.shape[-1:]), n)
    if y.chunks != x.chunks:
        y = y.rechunk(x.chunks)
    return x, y


def _padded(da, a, n):
    if a.shape[-1] == n:
        return a
    zeros = da.zeros(a.shape[:-1] + (n - a.shape[-1],), dtype=a.dtype,
                     chunks=a.chunks[:-1] + ((n - a.shape[-1],),))
    return da.concatenate([a, zeros], axis=-1)


def _in_memory(function, x, y, a):
    """Empty input: nothing to chunk; the in-memory function says what it gives."""
    arguments = dict(a)
    arguments["x"] = np.empty(x.shape, x.dtype)
    if y is not None:
        arguments["y"] = np.empty(y.shape, y.dtype)
    return function(**arguments)


def _graph(da, setup, name, x, y, dtype, threads, policy="propagate", axis=-1):
    """The lazy result (time replaced by bins, last; for csd_matrix, the channel axis,
    next to last, by the two of the matrix): per chunk along time one task that reads
    it, per chunk edge one that sums the segments crossing it, a tree of merges, one
    finishing task per chunk of the other axes. Also the lazy count of the segments
    averaged per channel (int64, shaped as the result without its bins), from the same
    merged sums."""
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    token = tokenize(x.name, None if y is None else y.name, name, setup.nperseg,
                     setup.noverlap, setup.nfft, setup.win, setup.detrend, setup.scaling,
                     setup.onesided, setup.fs, str(dtype), threads, policy, axis)
    setup_key = f"pelmora-setup-{token}"
    work, sums, edge, merge = (f"pelmora-{step}-{token}"
                               for step in ("chunk", "sums", "edge", "merge"))
    out = f"pelmora-{name}-{token}"
    counted = f"pelmora-segments-{token}"
    dsk = {setup_key: setup}
    counts_dsk = {}
    bounds = np.concatenate(([0], np.cumsum(x.chunks[-1]))).astype(int)
    count = setup.segments(int(bounds[-1]))
    blocks = _blocks(bounds, setup, count)
    starts = {b.chunk: b for b in blocks}
    needs_head = {c for b in blocks for c in b.following}
    inputs = [x] if y is None else [x, y]
    # Where each chunk of the other axes starts: a non-finite sample is named by its
    # place in the whole array.
    firsts = [np.concatenate(([0], np.cumsum(c)))[:-1].astype(int) for c in x.chunks[:-1]]
    for outer in itertools.product(*(range(len(c)) for c in x.chunks[:-1])):
        place = _Place(policy, axis, tuple(int(f[o]) for f, o in zip(firsts, outer)))
        level = []
        for c in sorted(needs_head | set(starts)):
            b = starts.get(c)
            dsk[(work, *outer, c)] = (_chunk_work, setup_key, name,
                                      [(a.name, *outer, c) for a in inputs], b,
                                      c in needs_head, threads, (place, int(bounds[c])))
        # The partials in segment order (a chunk's inside segments, then those crossing
        # its end, then the next chunk's), so that merged kept marks follow the signal.
        for b in blocks:
            if b.inside:
                dsk[(sums, *outer, b.chunk)] = (_inside_sums, (work, *outer, b.chunk))
                level.append((sums, *outer, b.chunk))
            if b.crossing:
                key = (edge, *outer, b.chunk)
                dsk[key] = (_edge_sums, setup_key, name, (work, *outer, b.chunk),
                            [(work, *outer, c) for c in b.following], b.crossing, threads,
                            (place, int(bounds[b.chunk]) + b.tail))
                level.append(key)
        depth = 0
        while len(level) > 1:
            level_keys = []
            for g in range(0, len(level), SPLIT_EVERY):
                key = (merge, depth, *outer, g // SPLIT_EVERY)
                dsk[key] = (_merge, level[g:g + SPLIT_EVERY])
                level_keys.append(key)
            level = level_keys
            depth += 1
        where = (*outer[:-1], 0, 0, 0) if name == "csd_matrix" else (*outer, 0)
        dsk[(out, *where)] = (_finish, setup_key, name, level[0], threads, str(dtype))
        counts_dsk[(counted, *outer)] = (_counts, level[0],
                                         tuple(x.chunks[i][o] for i, o in enumerate(outer)))
    graph = HighLevelGraph.from_collections(out, dsk, dependencies=inputs)
    if name == "csd_matrix":
        channels = x.shape[-2]
        chunks = x.chunks[:-2] + ((channels,), (channels,), (setup.bins,))
    else:
        chunks = x.chunks[:-1] + ((setup.bins,),)
    p = da.Array(graph, out, chunks=chunks, meta=np.empty((0,) * len(chunks), dtype))
    counts = da.Array(HighLevelGraph.from_collections(counted, counts_dsk, dependencies=[p]),
                      counted, chunks=x.chunks[:-1],
                      meta=np.empty((0,) * (x.ndim - 1), np.int64))
    return p, counts


class _Place(NamedTuple):
    """What a task that sums segments needs to follow nan_policy: the policy, the
    caller's time axis, and the first channel of its chunk of the other axes (an index
    per axis)."""
    policy: str
    axis: int
    channel: tuple


class _Block(NamedTuple):
    """The segments that start in one chunk: `inside` of them from sample `start` of the
    chunk lie wholly in it; the `crossing` ones after them start at sample `tail` and
    read on into the chunks `following`."""
    chunk: int
    start: int
    inside: int
    tail: int
    crossing: int
    following: List[int]


def _blocks(bounds, setup, count):
    """A _Block for each chunk in which a segment starts: segment j starts at j·hop in
    the chunk holding that sample and needs nperseg samples from there on."""
    hop, nperseg = setup.hop, setup.nperseg
    found = []
    for k in range(len(bounds) - 1):
        lo, hi = int(bounds[k]), int(bounds[k + 1])
        first = -(-lo // hop)
        stop = min(-(-hi // hop), count)
        if stop <= first:
            continue
        # Segments first … fits−1 end within the chunk.
        fits = min(max((hi - nperseg) // hop + 1, first), stop) if hi >= nperseg else first
        end = (stop - 1) * hop + nperseg
        following = [c for c in range(k + 1, len(bounds) - 1) if bounds[c] < end] \
            if stop > fits else []
        found.append(_Block(k, first * hop - lo, fits - first, fits * hop - lo, stop - fits,
                            following))
    return found


def _chunk_work(setup, name, chunks, block, head_needed, threads, placed=None):
    """What one chunk (of x, and of y) gives: the sums of the segments wholly inside it,
    and copies (so that only they, not the chunk behind a view, travel on) of its head
    and of its tail, per signal. placed: (_Place, the chunk's first sample in the whole
    array)."""
    inside = None
    if block is not None and block.inside:
        inside = _block_sums(setup, name, [[c] for c in chunks], block.start, block.inside,
                             threads, placed)
    heads = [np.array(c[..., :setup.nperseg - 1]) for c in chunks] if head_needed else None
    tails = [np.array(c[..., block.tail:]) for c in chunks] \
        if block is not None and block.crossing else None
    return inside, heads, tails


def _inside_sums(work):
    return work[0]


def _edge_sums(setup, name, work, following, segments, threads, placed=None):
    """The segments that start in a chunk's tail and read on into the heads after it;
    placed: (_Place, the tail's first sample in the whole array)."""
    sources = [[tail] + [w[1][which] for w in following] for which, tail in enumerate(work[2])]
    return _block_sums(setup, name, sources, 0, segments, threads, placed)


def _block_sums(setup, name, sources, start, segments, threads, placed=None):
    """The sums of `segments` segments from sample `start` of the signal the sources
    make; placed: (_Place, the sample of the whole array at the sources' first)."""
    parts = []
    for pieces in zip(*sources):
        signals = [setup.as_signal(np.asarray(p)) for p in pieces]
        parts.append((signals[0], signals[1] if len(signals) > 1 else None))
    policy = "propagate" if placed is None else placed[0].policy
    omit = omits_nonfinite(policy)
    if name == "csd_matrix":
        def summed(x, _, count):
            return WelchSums(count, xy=setup.matrix_sums(x, count, threads))

        sums = sums_over_parts(setup, parts, start, segments, (), summed)
    else:
        sums = sums_over_parts(setup, parts, start, segments, _WANT[name], omit=omit)
    if policy == "raise" and np.any(sums.counts() < sums.segments):
        # Not raised here: tasks run in any order, and the merge picks the sample the
        # in-memory call would name.
        return _nonfinite_found(setup, parts, start, sums.kept, *placed)
    if not omit and setup.detrend == "linear":
        refuse_nonfinite_under_linear_trend(sums, *(a for pair in parts for a in pair))
    return sums


class _Refused(NamedTuple):
    """A partial of nan_policy='raise' that met a non-finite sample: in place of its
    sums, where the sample lies (x before y, then channel, then index: the order in
    which the in-memory call looks) and the error that names it."""
    where: tuple
    message: str


def _nonfinite_found(setup, parts, start, kept, place, origin):
    """_Refused naming the first non-finite sample of the first channel that has one,
    in x before y, among the segments left out (their first holds a channel's first:
    any segment reading an earlier one is left out too); in the words of the in-memory
    ValueError. origin is the whole array's sample at the parts' first."""
    lengths = [p[0].shape[-1] for p in parts]
    flat = kept.reshape(-1, kept.shape[-1])
    for which, name in enumerate("xy"):
        if parts[0][which] is None:
            continue
        for row in np.flatnonzero(~flat.all(axis=-1)):
            local = np.unravel_index(row, kept.shape[:-1])
            for j in np.flatnonzero(~flat[row]):
                first = start + int(j) * setup.hop
                samples = gather(parts, lengths, which, first, first + setup.nperseg)[local]
                finite = np.isfinite(samples)
                if finite.all():
                    continue
                at = int(np.argmin(finite))
                channel = tuple(int(a + b) for a, b in zip(place.channel, local))
                index = origin + first + at
                return _Refused((which, channel, index),
                                nonfinite_message(name, samples[at], index, place.axis,
                                                  channel))
    return _Refused((2,), OVERFLOW_MESSAGE)


def _merge(partials):
    refused = [p for p in partials if isinstance(p, _Refused)]
    if refused:
        return min(refused)
    total = partials[0]
    for p in partials[1:]:
        total = total + p
    return total


def _counts(sums, shape):
    if isinstance(sums, _Refused):
        raise ValueError(sums.message)
    return np.broadcast_to(np.asarray(sums.counts(), np.int64), shape).copy()


def _finish(setup, name, sums, threads, dtype):
    if isinstance(sums, _Refused):
        raise ValueError(sums.message)
    if name == "csd_matrix":
        return setup.finish(sums.xy, sums.segments, threads=threads).astype(dtype, copy=False)
    # 'raise' has been settled as the partials merged; what is left out is settled as
    # 'omit' settles it, where this task runs (on a worker of a cluster, in its log).
    pipeline = WelchPipeline(setup, nan_policy="propagate" if sums.kept is None else "omit",
                             threads=threads)
    pipeline.settle(sums)
    spectra = pipeline.spectra(sums, real_dtype=np.empty(0, dtype).real.dtype)
    if name in ("welch", "csd"):
        return spectra[0]
    # As the in-memory coherence has it: each density at the output's precision first.
    pxx, pyy, pxy = spectra
    return coherence_of(pxx, pyy, pxy)


def _labelled(function, arguments, dim):
    """A DataArray in, along dimension `dim`: a DataArray out, `dim` replaced by a
    `frequency` coordinate, the other dimensions and their coordinates kept."""
    xr = require("xarray")
    x = arguments["x"]
    if dim is None:
        raise TypeError("an xarray DataArray needs dim=, the name of its time dimension")
    if dim not in x.dims:
        raise ValueError(f"dim={dim!r} is not a dimension of x (its dimensions: "
                         f"{', '.join(map(str, x.dims))})")
    name = function.__name__
    if name != "welch":
        y = arguments["y"]
        if not isinstance(y, xr.DataArray):
            raise TypeError("x is a DataArray, so y must be one too")
        if dim not in y.dims:
            raise ValueError(f"dim={dim!r} is not a dimension of y")
        x, y = xr.broadcast(x, y, exclude=[dim])
        y = y.transpose(*x.dims)
        arguments["y"] = y.data
    arguments["x"] = x.data
    arguments["axis"] = x.get_axis_num(dim)
    f, p, *counts = function(**arguments)
    dims = tuple("frequency" if d == dim else d for d in x.dims)
    coords = {k: c for k, c in x.coords.items() if dim not in c.dims}
    result = xr.DataArray(p, dims=dims, coords=dict(coords, frequency=f), name=name)
    if not counts:
        return result
    # return_segments: a count per channel, labelled as the channels are.
    return result, xr.DataArray(counts[0], dims=tuple(d for d in x.dims if d != dim),
                                   coords=coords, name="segments")
