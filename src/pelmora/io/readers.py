"""Signals from files: WAV, FLAC/OGG/AIFF, NumPy ``.npy`` and CSV/text.

A file is opened as a :class:`Recording`, a table of samples by channel; one
channel of it is a :class:`Channel`, which reads and converts its samples only
when it is sliced.  Large WAV and NPY files are memory-mapped copy-on-write, so
slicing reads the pages it needs and nothing is copied until the samples are
converted to the estimator's float type, one slice at a time.  FLAC, OGG and
AIFF files go through soundfile (an optional extra), decoded slice by slice.
"""

from __future__ import annotations

import os
import struct
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from pelmora._extras import install_hint
from pelmora.io import text_table

WAV_EXTENSIONS = (".wav", ".wave")
SOUND_EXTENSIONS = (".flac", ".ogg", ".oga", ".aif", ".aiff", ".aifc")
NPY_EXTENSIONS = (".npy",)
TEXT_EXTENSIONS = (".csv", ".tsv", ".txt", ".dat")
KINDS = {"wav": WAV_EXTENSIONS, "sound": SOUND_EXTENSIONS, "npy": NPY_EXTENSIONS,
         "text": TEXT_EXTENSIONS}
# Containers of sound, whose integers are PCM codes of a ±1 full scale, as audio tools
# read them; raw samples on standard input come from such tools (arecord, sox). Any other
# container's integers are a digitiser's counts (a seismometer's, a data logger's), which
# its users calibrate as counts.
AUDIO_KINDS = ("wav", "sound", "stdin")

Selector = Union[int, str]


class InputError(Exception):
    """A problem with an input file or with the choice of channel, told in one line."""


class NonFiniteSample(InputError):
    """A NaN or an infinity among the samples of a channel."""


class ShortFile(UserWarning):
    """A file that ends before the samples its header announces: read as far as it goes."""


def check_finite(values: np.ndarray, where: str, start: int = 0, step: int = 1) -> None:
    """NonFiniteSample naming the first NaN or infinity of ``values``, which are the
    samples ``start``, ``start + step``, ... of the input ``where`` describes."""
    finite = np.isfinite(values)
    if not finite.all():
        first = int(np.argmin(finite))
        raise NonFiniteSample(f"{where}: sample {start + first * step} is {values[first]}")


class Channel:
    """One channel of a recording.

    ``len(channel)`` is its number of samples; ``channel[a:b]`` returns those
    samples as a new or borrowed C-contiguous array of ``dtype``.  Integer PCM
    samples are scaled to full scale (-1 to 1) on the way.  With ``check_finite``
    a slice holding a NaN or an infinity raises NonFiniteSample naming the first
    one; the check runs on the converted samples, so a float64 value too large for
    float32 is caught too.
    """

    def __init__(self, data: Any, dtype: np.dtype = np.dtype(np.float64),
                 scale: float = 1.0, offset: float = 0.0, name: str = "",
                 where: str = "", check_finite: bool = False) -> None:
        self.data = data
        self.dtype = np.dtype(dtype)
        self.scale = scale
        self.offset = offset
        self.name = name
        self.where = where or name
        self.check_finite = check_finite

    def __len__(self) -> int:
        return int(self.data.shape[0])

    def __getitem__(self, key: slice) -> np.ndarray:
        part = self.data[key]
        with np.errstate(over="ignore"):  # too large for float32: inf, refused below
            if self.scale == 1.0 and self.offset == 0.0:
                out = np.ascontiguousarray(part, dtype=self.dtype)
            else:
                out = np.asarray(part, dtype=np.float64)
                out = np.ascontiguousarray((out - self.offset) / self.scale,
                                           dtype=self.dtype)
        if self.check_finite:
            start, _, step = key.indices(len(self))
            check_finite(out, self.where, start, step)
        return out


class ZeroPadded(Channel):
    """A channel read as if zeros followed its last sample, up to ``length`` samples: the
    shorter signal of a cross density, padded as scipy.signal.csd pads it."""

    def __init__(self, channel: Channel, length: int) -> None:
        super().__init__(channel.data, channel.dtype, channel.scale, channel.offset,
                         channel.name, channel.where, channel.check_finite)
        self.length = length

    def __len__(self) -> int:
        return self.length

    def __getitem__(self, key: slice) -> np.ndarray:
        start, stop, _ = key.indices(self.length)
        have = super().__len__()
        samples = super().__getitem__(slice(min(start, have), min(stop, have)))
        if stop <= have:
            return samples
        out = np.zeros(max(0, stop - start), dtype=self.dtype)
        out[:samples.size] = samples
        return out


class Stacked:
    """Channels of one length read together: ``stacked[a:b]`` is a (channels, b - a)
    array, so that one pass over a file reads every channel of each block at once."""

    def __init__(self, channels: Sequence[Channel]) -> None:
        self.channels = list(channels)

    def __len__(self) -> int:
        return len(self.channels[0])

    def __getitem__(self, key: slice) -> np.ndarray:
        return np.stack([channel[key] for channel in self.channels])


class Recording:
    """The samples of one file as a (samples, channels) table.

    ``rate`` is the sample rate the file states (WAV, FLAC, ...) or None; ``names``
    are the column names of a CSV header, if any.  A text file's table holds its
    numeric columns only: ``columns`` are their numbers in the file, ``ncolumns``
    counts all of them and ``skipped`` holds a cell of each column left out.
    """

    def __init__(self, path: str, table: Any, rate: Optional[float] = None,
                 names: Optional[List[str]] = None, scale: float = 1.0,
                 offset: float = 0.0, unit: str = "unit",
                 columns: Optional[List[int]] = None,
                 skipped: Optional[Dict[int, str]] = None, ncolumns: int = 0,
                 transposed: bool = False, kind: Optional[str] = None,
                 count_step: float = 1.0) -> None:
        if table.ndim == 1:
            table = table[:, np.newaxis]
        self.path = path
        self.table = table
        self.rate = rate
        self.names = names
        self.scale = scale
        self.offset = offset
        self.unit = unit
        self.columns = list(range(table.shape[1])) if columns is None else columns
        self.skipped = skipped or {}
        self.ncolumns = ncolumns or table.shape[1]
        self.transposed = transposed
        self._kind = kind
        # What one count of the converter is in the integers stored: 256 for 24-bit
        # WAV samples, which come left-justified in 32 bits.
        self.count_step = count_step

    @property
    def nchannels(self) -> int:
        """Channels that can be picked (the numeric columns of a text file)."""
        return int(self.table.shape[1])

    @property
    def kind(self) -> str:
        return self._kind or file_kind(self.path)

    @property
    def _what(self) -> str:
        return "column" if self.kind == "text" else "channel"

    def looks_transposed(self) -> bool:
        """An array of more channels than samples: likely (channels, samples)."""
        return (self.kind in ("npy", "store") and not self.transposed
                and self.table.shape[1] > self.table.shape[0])

    def transpose_hint(self) -> str:
        if not self.looks_transposed():
            return ""
        rows, cols = self.table.shape
        return (f"; its shape ({rows}, {cols}) reads as {cols} channels of {rows} samples: "
                "if its rows are channels, add --transpose")

    def _label(self, column: int) -> str:
        if self.names is not None and column < len(self.names):
            return f"{column} {self.names[column]!r}"
        return str(column)

    def describe(self) -> str:
        n = self.ncolumns
        text = f"{self.path} has {n} {self._what}{'s' if n != 1 else ''}"
        if self.skipped:
            numeric = ", ".join(self._label(c) for c in self.columns) or "none"
            text += f", numeric: {numeric}"
        return text + self.transpose_hint()

    def index_of(self, selector: Selector) -> int:
        """Table index of ``selector``: a header name, or a 0-based file column."""
        if isinstance(selector, str):
            if self.names is not None and selector in self.names:
                column = self.names.index(selector)
            else:
                try:
                    column = int(selector)
                except ValueError:
                    names = ", ".join(self.names) if self.names else "no header"
                    raise InputError(f"{self.path}: no column named {selector!r} "
                                     f"({names})") from None
        else:
            column = int(selector)
        if not 0 <= column < self.ncolumns:
            raise InputError(f"{self.describe()}; there is no {self._what} {column} "
                             "(they are numbered from 0)")
        if column in self.skipped:
            raise InputError(f"{self.path}: column {self._label(column)} is not numeric "
                             f"(it holds {self.skipped[column]!r})")
        return self.columns.index(column)

    def channel(self, selector: Optional[Selector], dtype: np.dtype,
                check_finite: bool = False) -> Channel:
        """The channel picked by ``selector``; None is allowed for a single channel."""
        if selector is None:
            if self.nchannels != 1:
                raise InputError(f"{self.describe()}; choose one with --channel/--column")
            index = 0
        else:
            index = self.index_of(selector)
        column = self.columns[index]
        base = os.path.basename(self.path)
        if self.names:
            name = f"{base}:{self.names[column]}"
        else:
            name = base if self.ncolumns == 1 else f"{base}[{column}]"
        where = f"{self.path}, {self._what} {self._label(column)}"
        return Channel(self.table[:, index], dtype=dtype, scale=self.scale,
                       offset=self.offset, name=name, where=where,
                       check_finite=check_finite and self.table.dtype.kind not in "iub")


    def scaled(self, raw_counts: Optional[bool]) -> "Recording":
        """Integer samples read as :func:`reads_full_scale` says for this container and
        ``raw_counts``: at full scale (unit "FS") or as the integers stored ("counts")."""
        if self.table.dtype.kind in "iu":
            if reads_full_scale(self.kind, raw_counts):
                (self.scale, self.offset), self.unit = full_scale(self.table.dtype), "FS"
            else:
                self.scale, self.offset, self.unit = self.count_step, 0.0, "counts"
        return self

    def every_channel(self, dtype: np.dtype, check_finite: bool = False) -> List[Channel]:
        return [self.channel(column, dtype, check_finite) for column in self.columns]


def integer_scale(dtype: np.dtype) -> Dict[str, Any]:
    """A Recording's scale, offset and unit for samples of ``dtype``: full scale ("FS")
    for integers, the values as they are ("unit") otherwise."""
    if np.dtype(dtype).kind not in "iu":
        return {}
    scale, offset = full_scale(dtype)
    return dict(scale=scale, offset=offset, unit="FS")


def reads_full_scale(kind: str, raw_counts: Optional[bool]) -> bool:
    """Whether integer samples of a container of ``kind`` are read at full scale (±1,
    unit FS) rather than as counts: as --raw-counts (True) or --full-scale (False) say;
    without either, at full scale from an audio container and as counts from any other."""
    return kind in AUDIO_KINDS if raw_counts is None else not raw_counts


def file_kind(path: str) -> str:
    """'wav', 'sound', 'npy' or 'text' by the file's extension; InputError otherwise."""
    ext = os.path.splitext(path)[1].lower()
    for kind, extensions in KINDS.items():
        if ext in extensions:
            return kind
    known = ", ".join(e for extensions in KINDS.values() for e in extensions)
    raise InputError(f"{path}: unknown file format {ext or '(no extension)'!r}; "
                     f"expected one of {known}")


def open_recording(path: str, transpose: bool = False) -> Recording:
    """Open ``path`` by its extension; every failure becomes an InputError.

    ``transpose`` reads a 2-D NPY array as (channels, samples).
    """
    kind = file_kind(path)
    if transpose and kind != "npy":
        raise InputError(f"{path}: --transpose applies to 2-D NPY files only")
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    what = os.path.splitext(path)[1][1:].upper() if kind == "sound" else kind.upper()
    try:
        if kind == "wav":
            rec = _read_wav(path)
        elif kind == "sound":
            rec = _read_sound(path)
        elif kind == "npy":
            rec = _read_npy(path, transpose)
        else:
            rec = _read_text(path)
    except InputError:
        raise
    except struct.error:
        raise InputError(f"{path}: cannot read as {what}: the file ends inside its "
                         "header") from None
    except (OSError, ValueError, EOFError, RuntimeError, OverflowError) as exc:
        # RuntimeError: what soundfile raises for a file libsndfile cannot decode
        raise InputError(f"{path}: cannot read as {what}: {exc}") from None
    except MemoryError:
        # a header that states more than memory holds, read before any check of ours
        raise InputError(f"{path}: cannot read as {what}: its header states more than "
                         "fits in memory; the file is damaged") from None
    if rec.table.shape[0] == 0:
        raise InputError(f"{path}: contains no samples")
    return rec


def full_scale(dtype: np.dtype) -> Tuple[float, float]:
    """(scale, offset) that bring integer samples to ±1 full scale, as PCM WAV does, for
    every input: samples minus the offset (the middle of an unsigned type's range),
    divided by half the type's range.  24-bit WAV files come back from SciPy
    left-justified in 32 bits, so they share the 32-bit scale."""
    half = 2.0 ** (8 * np.dtype(dtype).itemsize - 1)
    return half, (half if np.dtype(dtype).kind == "u" else 0.0)


def _wav_frames(path: str) -> Optional[Tuple[int, int, int]]:
    """Walks the chunks of a RIFF (or RIFX) WAV file by their headers alone and refuses
    the damage SciPy's reader would trip on with an unhelpful error: a chunk larger than
    the file, a format of 0 channels or 0 bytes per frame, no data chunk, or one beyond
    the size the RIFF header states. Returns the frames the data chunk holds, the
    frames its header announces (fewer when the file was cut short) and the bytes of a
    sample; None for other containers, which SciPy judges alone."""
    size = os.path.getsize(path)
    with open(path, "rb") as fh:
        head = fh.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RIFX") or head[8:] != b"WAVE":
            return None
        order = "<" if head[:4] == b"RIFF" else ">"
        riff_end = 8 + struct.unpack(order + "I", head[4:8])[0]
        fmt: Optional[Tuple[int, ...]] = None
        pos = 12
        while pos + 8 <= size:
            fh.seek(pos)
            name, length = struct.unpack(order + "4sI", fh.read(8))
            body = pos + 8
            label = name.decode("latin-1").strip()
            if name == b"data":
                if fmt is None:
                    raise InputError(f"{path}: cannot read as WAV: the data chunk comes "
                                     "before the fmt chunk")
                if body > riff_end:
                    raise InputError(f"{path}: cannot read as WAV: the RIFF header states "
                                     f"{riff_end - 8} bytes, which end before the data "
                                     "chunk; the header is damaged")
                align = fmt[4]
                return (min(length, size - body) // align, length // align,
                        align // fmt[1])
            if body + length > size:
                raise InputError(f"{path}: cannot read as WAV: its {label} chunk states "
                                 f"{length} bytes, more than the {size - body} left in "
                                 "the file")
            if name == b"fmt ":
                if length < 16:
                    raise InputError(f"{path}: cannot read as WAV: its fmt chunk is "
                                     f"{length} bytes long, too short for a format")
                fmt = struct.unpack(order + "HHIIHH", fh.read(16))
                if fmt[1] == 0:
                    raise InputError(f"{path}: cannot read as WAV: its format states "
                                     "0 channels")
                if fmt[4] == 0:
                    raise InputError(f"{path}: cannot read as WAV: its format states "
                                     "0 bytes per frame (block align)")
            pos = body + length + (length & 1)
    raise InputError(f"{path}: cannot read as WAV: " + (
        "no fmt chunk" if fmt is None else "no data chunk") + "; the file is damaged")


def _read_wav(path: str) -> Recording:
    from scipy.io import wavfile  # type: ignore[import-untyped]

    frames = _wav_frames(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        try:
            rate, data = wavfile.read(path, mmap=True)
        except ValueError as exc:
            # 24-bit samples cannot be mapped: SciPy reads them into int32
            if "mmap" not in str(exc):
                raise
            rate, data = wavfile.read(path, mmap=False)
    if frames is not None and frames[0] < frames[1]:
        warnings.warn(f"{path}: read {data.shape[0]} of {frames[1]} samples; the file "
                      "ends inside its data chunk", ShortFile, stacklevel=2)
    if data.dtype.kind == "f":
        scale, offset, unit = 1.0, 0.0, "unit"
    elif data.dtype.kind in "iu":
        (scale, offset), unit = full_scale(data.dtype), "FS"
    else:
        raise InputError(f"{path}: unsupported WAV sample type {data.dtype}")
    stored = frames[2] if frames is not None and frames[2] else data.dtype.itemsize
    step = 2.0 ** (8 * max(0, data.dtype.itemsize - stored)) if data.dtype.kind == "i" else 1.0
    return Recording(path, data, rate=float(rate), scale=scale, offset=offset, unit=unit,
                     count_step=step)


class LazyTable:
    """A (frames, channels) table that reads nothing until a column of it is sliced:
    ``read(start, stop, channel)`` returns those samples of one channel."""

    ndim = 2

    def __init__(self, read: Any, shape: Tuple[int, int], dtype: Any) -> None:
        self.read = read
        self.shape = shape
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: Tuple[slice, int]) -> "_LazyColumn":
        return _LazyColumn(self, key[1])


class _LazyColumn:
    """One channel of a LazyTable, read slice by slice."""

    def __init__(self, table: LazyTable, index: int) -> None:
        self.table = table
        self.index = index
        self.shape = (table.shape[0],)
        self.dtype = table.dtype

    def __getitem__(self, key: slice) -> np.ndarray:
        start, stop, step = key.indices(self.shape[0])
        return np.asarray(self.table.read(start, max(start, stop), self.index))[::step]


def _read_sound(path: str) -> Recording:
    try:
        import soundfile  # type: ignore
    except (ImportError, OSError):  # OSError: the package is there, libsndfile is not
        raise InputError(f"{path}: reading {os.path.splitext(path)[1]} files needs "
                         "soundfile, which is not installed; install it with: "
                         f"{install_hint('audio')}") from None
    info = soundfile.info(path)
    # soundfile scales integer PCM to full scale; float files keep their values
    unit = "unit" if info.subtype in ("FLOAT", "DOUBLE") else "FS"

    def read(start: int, stop: int, channel: int) -> np.ndarray:
        # decoded only now: a file cut short or damaged inside fails here, not at open
        try:
            data, _ = soundfile.read(path, start=start, stop=stop, dtype="float64",
                                     always_2d=True)
        except (RuntimeError, OSError) as exc:
            raise InputError(f"{path}: cannot decode samples {start} to {stop - 1}: "
                             f"{exc}") from None
        if data.shape[0] != stop - start:
            raise InputError(f"{path}: the file ends after {start + data.shape[0]} of the "
                             f"{info.frames} samples its header states")
        return data[:, channel]

    return Recording(path, LazyTable(read, (info.frames, info.channels), np.float64),
                     rate=float(info.samplerate), unit=unit)


def _read_npy(path: str, transpose: bool) -> Recording:
    _check_npy_size(path)
    # Copy-on-write: the estimator asks for writable buffers, but nothing ever
    # writes, so no page is copied.
    data = np.load(path, mmap_mode="c", allow_pickle=False)
    if data.ndim not in (1, 2):
        raise InputError(f"{path}: expected a 1-D signal or a 2-D (samples, channels) "
                         f"array, found shape {data.shape}")
    if data.dtype.kind not in "fiub":
        raise InputError(f"{path}: samples of type {data.dtype} are not supported "
                         "(real numbers only)")
    if transpose:
        if data.ndim != 2:
            raise InputError(f"{path}: --transpose needs a 2-D array, found shape "
                             f"{data.shape}")
        data = data.T  # rows of a C-ordered array: each channel stays contiguous
    return Recording(path, data, transposed=transpose, **integer_scale(data.dtype))


def _check_npy_size(path: str) -> None:
    """Refuses a header whose shape needs more bytes than the file holds, which NumPy
    would report as an overflow or a failed mapping."""
    from numpy.lib import format as npy_format

    with open(path, "rb") as fh:
        try:
            version = npy_format.read_magic(fh)
            if version == (1, 0):
                shape, _, dtype = npy_format.read_array_header_1_0(fh)
            elif version == (2, 0):
                shape, _, dtype = npy_format.read_array_header_2_0(fh)
            else:
                return  # left to NumPy, which names the versions it reads
        except ValueError:
            return  # idem: not an NPY header NumPy can parse
        held = os.fstat(fh.fileno()).st_size - fh.tell()
    if dtype.hasobject:
        return  # pickled objects: refused by np.load, which is not allowed to unpickle
    needed = dtype.itemsize
    for length in shape:
        needed *= int(length)
    if needed > held:
        raise InputError(f"{path}: cannot read as NPY: its header states shape "
                         f"{tuple(shape)} ({needed} bytes) but the file holds {held} bytes "
                         "of samples")


def _read_text(path: str) -> Recording:
    try:
        table = text_table.read_table(path)
    except text_table.TableError as exc:
        raise InputError(f"{path}: {exc}") from None
    if table.data.shape[1] == 0:
        raise InputError(f"{path}: no column holds numbers")
    return Recording(path, table.data, names=table.names, columns=table.columns,
                     skipped=table.skipped, ncolumns=table.ncolumns)


def pick_channels(recordings: Sequence[Recording], selectors: Sequence[Selector],
                  count: int, dtype: np.dtype, check_finite: bool = False) -> List[Channel]:
    """``count`` channels (1 for psd, 2 for cross) from one or two recordings; for psd
    without a selector, every channel of a recording of several.

    One recording and two selectors: two channels of that file.  One recording, no
    selector, ``count`` 2: its two channels if it has exactly two.  Two recordings:
    one selector applies to both, two apply in order.
    """
    if len(selectors) > count:
        raise InputError(f"give at most {count} --channel/--column value"
                         f"{'s' if count > 1 else ''}")
    if count == 1 and not selectors and recordings[0].nchannels > 1:
        return recordings[0].every_channel(dtype, check_finite)
    if len(recordings) == count:
        sel: List[Optional[Selector]]
        if not selectors:
            sel = [None] * count
        elif len(selectors) == 1:
            sel = [selectors[0]] * count
        else:
            sel = list(selectors)
        return [rec.channel(s, dtype, check_finite) for rec, s in zip(recordings, sel)]
    rec = recordings[0]
    if not selectors:
        if rec.nchannels != 2:
            raise InputError(f"{rec.describe()}; name the two to compare with "
                             "--channel/--column A B, or give two files")
        selectors = rec.columns[:2]  # file columns: a skipped text column keeps its number
    elif len(selectors) != 2:
        raise InputError("with one file, cross needs two --channel/--column values "
                         "(A B)")
    return [rec.channel(s, dtype, check_finite) for s in selectors]
