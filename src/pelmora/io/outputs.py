"""Where the command's results go: checks of the output paths and formats, and atomic
writes.

Every command writes its table (--out) in the format its file's extension names: CSV
(``.csv``, or ``-`` for standard output) or NumPy's NPZ (``.npz``), whose arrays are
the CSV's columns, each named by its header; any other name is refused before any work.

A result file is written to a temporary file in the same folder and renamed over
the target only once it is complete, so a write that fails midway (a full disk, a
file size limit) leaves the old file as it was and no partial file behind. Devices
and FIFOs are written into directly; symbolic links lead to the file they name.
"""

from __future__ import annotations

import contextlib
import io
import os
import stat
import sys
import tempfile
from typing import Any, BinaryIO, Callable, Iterator, Optional, Sequence, Tuple

import numpy as np

STDOUT = "-"
PLOT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
TABLE_FORMATS = {".csv": "csv", ".npz": "npz"}


class OutputError(Exception):
    """An output path that cannot be used, told in one line."""


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links
    except OSError:
        return False


def check_output(option: str, path: str, inputs: Sequence[str]) -> None:
    """Refuse a path that names an input, a folder, or lies in a missing folder."""
    for source in inputs:
        if _same_file(path, source):
            raise OutputError(f"{option} {path}: that is an input file; choose another name")
    if os.path.isdir(path):
        raise OutputError(f"{option} {path}: is a directory")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OutputError(f"{option} {path}: the folder {os.path.dirname(path) or '.'} "
                          "does not exist")


def check_outputs(out: Optional[str], plot: Optional[str], inputs: Sequence[str]) -> None:
    """Check ``--out`` and ``--plot`` before any work is done."""
    if plot == STDOUT:
        raise OutputError("--plot -: plots go to a file; give a name ending in "
                          ".png, .svg or .pdf")
    if plot is not None:
        check_output("--plot", plot, inputs)
        plot_format(plot)
    if out is not None and out != STDOUT:
        check_output("--out", out, inputs)
        if plot is not None and _same_file(out, plot):
            raise OutputError(f"--out and --plot both name {out}; give two names")
    if out is not None:
        table_format(out)


def plot_format(path: str) -> str:
    """'png', 'svg' or 'pdf' from the extension of ``path``; OutputError otherwise."""
    ext = os.path.splitext(path)[1].lower()
    if ext in PLOT_FORMATS:
        return PLOT_FORMATS[ext]
    what = f"unsupported plot format {ext!r}" if ext else "no extension"
    raise OutputError(f"--plot {path}: {what}; name the file .png, .svg or .pdf")


def table_format(path: str) -> str:
    """'csv' or 'npz' from the extension of ``path``; 'csv' for standard output, and
    for a device or a FIFO without one (``/dev/stdout``, a named pipe), which a shell
    redirection would give the same text. OutputError otherwise."""
    ext = os.path.splitext(path)[1].lower()
    if ext in TABLE_FORMATS:
        return TABLE_FORMATS[ext]
    if path == STDOUT or (not ext and _special(path)):
        return "csv"
    what = f"unsupported format {ext!r}" if ext else "no extension"
    raise OutputError(f"--out {path}: {what}; name the file .csv or .npz, or give '-' for "
                      "CSV on standard output")


def _special(path: str) -> bool:
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _new_file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


@contextlib.contextmanager
def replacing(path: str) -> Iterator[BinaryIO]:
    """A binary file that replaces ``path`` when the block ends without an error.

    A symbolic link is followed: its target is replaced and the link stays. A device or
    a FIFO is written into directly, as a shell redirection would: renaming a file over
    it would destroy the node (``--out /dev/null`` as root) and never reach its reader.
    """
    target = os.path.realpath(path)
    try:
        info: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        info = None
    if info is not None and not stat.S_ISREG(info.st_mode):
        with open(target, "wb") as fh:
            yield fh
        return
    mode = _new_file_mode() if info is None else stat.S_IMODE(info.st_mode)
    folder, name = os.path.split(target)
    fd, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as fh:
            yield fh
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def write_table(path: str, write: Callable[[Any], None]) -> None:
    """write(file), which writes CSV, into ``path`` (replacing it only once complete), or
    to standard output for '-', where a reader that has gone (``pelmora ... | head``)
    ends it quietly. A ``.npz`` path gets the CSV's columns as float64 arrays named by
    its header (``psd``, with ``psd_unit`` the unit its header gives); the CSV keeps every
    digit (%.17g), so they are the values themselves."""
    if table_format(path) == "npz":
        text = io.StringIO()
        write(text)
        with replacing(path) as fh:
            np.savez(fh, **_columns(text.getvalue()))
        return
    if path == STDOUT:
        try:
            write(sys.stdout)
            sys.stdout.flush()
        except BrokenPipeError:
            silence_stdout()
        return
    with replacing(path) as fh:
        write(fh)


def column_name(header: str) -> Tuple[str, Optional[str]]:
    """(name, unit) of a CSV column header ``name [unit]``; unit None where it has none."""
    name, bracket, unit = header.partition(" [")
    return (name, unit[:-1]) if bracket and unit.endswith("]") else (header, None)


def _columns(csv: str) -> dict:
    """{name: column} of a CSV text whose first line names its columns, and
    {name_unit: unit} for each column whose header gives its unit (``psd [Pa²/Hz]``)."""
    header, _, body = csv.partition("\n")
    names = [column_name(h) for h in header.strip().split(",")]
    values = np.loadtxt(io.StringIO(body), delimiter=",", ndmin=2, dtype=np.float64)
    values = values.reshape(-1, len(names))  # a table of no rows keeps its columns
    arrays = {name: values[:, j] for j, (name, _) in enumerate(names)}
    arrays.update({f"{name}_unit": np.array(unit) for name, unit in names if unit})
    return arrays


def silence_stdout() -> None:
    """Points standard output at /dev/null, so that nothing more fails on a closed pipe."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
