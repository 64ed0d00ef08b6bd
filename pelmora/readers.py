"""Signals from files: WAV, NumPy ``.npy`` and CSV/text.

A file is opened as a :class:`Recording`, a table of samples by channel; one
channel of it is a :class:`Channel`, which reads and converts its samples only
when it is sliced.  Large WAV and NPY files are memory-mapped copy-on-write, so
slicing reads the pages it needs and nothing is copied until the samples are
converted to the estimator's float type, one slice at a time.
"""

from __future__ import annotations

import os
import warnings
from typing import List, Optional, Sequence, Union

import numpy as np

WAV_EXTENSIONS = (".wav", ".wave")
NPY_EXTENSIONS = (".npy",)
TEXT_EXTENSIONS = (".csv", ".tsv", ".txt", ".dat")

Selector = Union[int, str]


class InputError(Exception):
    """A problem with an input file or with the choice of channel, told in one line."""


class Channel:
    """One channel of a recording.

    ``len(channel)`` is its number of samples; ``channel[a:b]`` returns those
    samples as a new or borrowed C-contiguous array of ``dtype``.  Integer PCM
    samples are scaled to full scale (-1 to 1) on the way.
    """

    def __init__(self, data: np.ndarray, dtype: np.dtype = np.dtype(np.float64),
                 scale: float = 1.0, offset: float = 0.0, name: str = "") -> None:
        self.data = data
        self.dtype = np.dtype(dtype)
        self.scale = scale
        self.offset = offset
        self.name = name

    def __len__(self) -> int:
        return int(self.data.shape[0])

    def __getitem__(self, key: slice) -> np.ndarray:
        part = self.data[key]
        if self.scale == 1.0 and self.offset == 0.0:
            return np.ascontiguousarray(part, dtype=self.dtype)
        out = np.asarray(part, dtype=np.float64)
        out = (out - self.offset) / self.scale
        return np.ascontiguousarray(out, dtype=self.dtype)


class Recording:
    """The samples of one file as a (samples, channels) table.

    ``rate`` is the sample rate the file states (WAV) or None; ``names`` are the
    column names of a CSV header, if any.
    """

    def __init__(self, path: str, table: np.ndarray, rate: Optional[float] = None,
                 names: Optional[List[str]] = None, scale: float = 1.0,
                 offset: float = 0.0, unit: str = "unit") -> None:
        if table.ndim == 1:
            table = table[:, np.newaxis]
        self.path = path
        self.table = table
        self.rate = rate
        self.names = names
        self.scale = scale
        self.offset = offset
        self.unit = unit

    @property
    def nchannels(self) -> int:
        return int(self.table.shape[1])

    def _describe(self) -> str:
        what = "column" if self.kind == "text" else "channel"
        n = self.nchannels
        return f"{self.path} has {n} {what}{'s' if n != 1 else ''}"

    @property
    def kind(self) -> str:
        return file_kind(self.path)

    def index_of(self, selector: Selector) -> int:
        """Column index of ``selector``: a header name, or a 0-based index."""
        if isinstance(selector, str):
            if self.names is not None and selector in self.names:
                return self.names.index(selector)
            try:
                index = int(selector)
            except ValueError:
                names = ", ".join(self.names) if self.names else "no header"
                raise InputError(f"{self.path}: no column named {selector!r} ({names})") from None
        else:
            index = int(selector)
        if not 0 <= index < self.nchannels:
            what = "column" if self.kind == "text" else "channel"
            raise InputError(f"{self._describe()}; there is no {what} {index} "
                             "(they are numbered from 0)")
        return index

    def channel(self, selector: Optional[Selector], dtype: np.dtype) -> Channel:
        """The channel picked by ``selector``; None is allowed for a single channel."""
        if selector is None:
            if self.nchannels != 1:
                raise InputError(f"{self._describe()}; choose one with --channel/--column")
            index = 0
        else:
            index = self.index_of(selector)
        base = os.path.basename(self.path)
        if self.names:
            name = f"{base}:{self.names[index]}"
        else:
            name = base if self.nchannels == 1 else f"{base}[{index}]"
        return Channel(self.table[:, index], dtype=dtype, scale=self.scale,
                       offset=self.offset, name=name)


def file_kind(path: str) -> str:
    """'wav', 'npy' or 'text' by the file's extension; InputError for anything else."""
    ext = os.path.splitext(path)[1].lower()
    if ext in WAV_EXTENSIONS:
        return "wav"
    if ext in NPY_EXTENSIONS:
        return "npy"
    if ext in TEXT_EXTENSIONS:
        return "text"
    known = ", ".join(WAV_EXTENSIONS + NPY_EXTENSIONS + TEXT_EXTENSIONS)
    raise InputError(f"{path}: unknown file format {ext or '(no extension)'!r}; "
                     f"expected one of {known}")


def open_recording(path: str) -> Recording:
    """Open ``path`` by its extension; every failure becomes an InputError."""
    kind = file_kind(path)
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    try:
        if kind == "wav":
            rec = _read_wav(path)
        elif kind == "npy":
            rec = _read_npy(path)
        else:
            rec = _read_text(path)
    except InputError:
        raise
    except (OSError, ValueError, EOFError) as exc:
        raise InputError(f"{path}: cannot read as {kind.upper()}: {exc}") from None
    if rec.table.shape[0] == 0:
        raise InputError(f"{path}: contains no samples")
    return rec


# Full scale of integer PCM: samples are divided by it after removing the offset
# of unsigned 8-bit data.  24-bit files come back from SciPy left-justified in
# 32 bits, so they share the 32-bit scale.
_PCM_SCALE = {
    np.dtype(np.uint8): (128.0, 128.0),
    np.dtype(np.int16): (32768.0, 0.0),
    np.dtype(np.int32): (2147483648.0, 0.0),
    np.dtype(np.int64): (9223372036854775808.0, 0.0),
}


def _read_wav(path: str) -> Recording:
    from scipy.io import wavfile  # type: ignore[import-untyped]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)
        try:
            rate, data = wavfile.read(path, mmap=True)
        except ValueError as exc:
            if "mmap" not in str(exc):
                raise
            rate, data = wavfile.read(path, mmap=False)
    if data.dtype.kind == "f":
        scale, offset, unit = 1.0, 0.0, "unit"
    elif data.dtype in _PCM_SCALE:
        (scale, offset), unit = _PCM_SCALE[data.dtype], "FS"
    else:
        raise InputError(f"{path}: unsupported WAV sample type {data.dtype}")
    return Recording(path, data, rate=float(rate), scale=scale, offset=offset, unit=unit)


def _read_npy(path: str) -> Recording:
    # Copy-on-write: the estimator asks for writable buffers, but nothing ever
    # writes, so no page is copied.
    data = np.load(path, mmap_mode="c", allow_pickle=False)
    if data.ndim not in (1, 2):
        raise InputError(f"{path}: expected a 1-D signal or a 2-D (samples, channels) "
                         f"array, found shape {data.shape}")
    if data.dtype.kind not in "fiub":
        raise InputError(f"{path}: samples of type {data.dtype} are not supported "
                         "(real numbers only)")
    return Recording(path, data)


def _text_layout(path: str) -> tuple:
    """(delimiter, header names or None, rows to skip) from the first data line."""
    ext = os.path.splitext(path)[1].lower()
    skipped = 0
    first = ""
    with open(path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            stripped = line.strip()
            if stripped and not stripped.startswith("#"):
                first = stripped
                break
            skipped += 1
    if ext == ".csv":
        delimiter: Optional[str] = ","
    elif ext == ".tsv":
        delimiter = "\t"
    else:
        delimiter = "," if "," in first else None
    fields = [s.strip().strip('"') for s in first.split(delimiter)] if first else []
    try:
        for s in fields:
            float(s)
        return delimiter, None, skipped
    except ValueError:
        return delimiter, fields, skipped + 1


def _read_text(path: str) -> Recording:
    delimiter, names, skiprows = _text_layout(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "input contained no data"
        table = np.loadtxt(path, delimiter=delimiter, skiprows=skiprows, ndmin=2,
                           comments="#", dtype=np.float64)
    if names is not None and table.size and len(names) != table.shape[1]:
        raise InputError(f"{path}: the header has {len(names)} names but the rows "
                         f"have {table.shape[1]} columns")
    return Recording(path, table, names=names)


def pick_channels(recordings: Sequence[Recording], selectors: Sequence[Selector],
                  count: int, dtype: np.dtype) -> List[Channel]:
    """``count`` channels (1 for psd, 2 for cross) from one or two recordings.

    One recording and two selectors: two channels of that file.  One recording, no
    selector, ``count`` 2: its two channels if it has exactly two.  Two recordings:
    one selector applies to both, two apply in order.
    """
    if len(selectors) > count:
        raise InputError(f"give at most {count} --channel/--column value"
                         f"{'s' if count > 1 else ''}")
    if len(recordings) == count:
        sel: List[Optional[Selector]]
        if not selectors:
            sel = [None] * count
        elif len(selectors) == 1:
            sel = [selectors[0]] * count
        else:
            sel = list(selectors)
        return [rec.channel(s, dtype) for rec, s in zip(recordings, sel)]
    rec = recordings[0]
    if not selectors:
        if rec.nchannels != 2:
            raise InputError(f"{rec._describe()}; name the two to compare with "
                             "--channel/--column A B, or give two files")
        selectors = [0, 1]
    elif len(selectors) != 2:
        raise InputError("with one file, cross needs two --channel/--column values "
                         "(A B)")
    return [rec.channel(s, dtype) for s in selectors]
