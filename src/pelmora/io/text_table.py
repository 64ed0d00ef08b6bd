"""Numbers in columns from CSV and text files, as spreadsheets and loggers export them.

The layout is read from the first lines: a UTF-8 byte-order mark is dropped, the
delimiter is the candidate that splits every sampled line into the same number of
fields, the first line is a header when it has words where the next lines have
numbers, and a column whose cells are not numbers (a timestamp, a label) is left
out unless it is asked for.  An empty cell and ``NA`` are a missing value, read as NaN
(``NaN`` and ``nan`` are numbers already), as pandas and R write gaps; what becomes of
it is the command's choice (``--nan``).  Only the numeric columns are parsed, by NumPy's
reader; the Python code here looks at a few lines, and at the whole file only to
explain a cell NumPy refused.  Columns are numbered from 0 in every message.
"""

from __future__ import annotations

import io
import os
import re
import warnings
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

BOM = b"\xef\xbb\xbf"
# Tried in this order; ";" first because files that use it often write decimal commas.
DELIMITERS = (";", "\t", ",", "|")
SAMPLE_BYTES = 1 << 16
SAMPLE_LINES = 50
_DECIMAL_COMMA = re.compile(r"^[+-]?\d*,\d+([eE][+-]?\d+)?$")
# Cells that mark a missing value: pandas writes an empty cell, R writes NA.
MISSING = frozenset(("", "NA"))


class TableError(Exception):
    """What is wrong with the file, in one line (without the file's name)."""


class TextTable:
    """The numeric columns of a text file.

    ``data`` is (rows, numeric columns) float64; ``columns[j]`` is the file column of
    ``data[:, j]``; ``names`` are the header's names of all file columns (or None);
    ``skipped`` maps each non-numeric file column to one of its cells.
    """

    def __init__(self, data: np.ndarray, columns: List[int], ncolumns: int,
                 names: Optional[List[str]], skipped: Dict[int, str]) -> None:
        self.data = data
        self.columns = columns
        self.ncolumns = ncolumns
        self.names = names
        self.skipped = skipped


def _decode(raw: bytes) -> str:
    """UTF-8 where it is valid, else Windows-1252 (what spreadsheets write), else Latin-1."""
    for encoding in ("utf-8", "cp1252"):
        try:
            return raw.decode(encoding)
        except UnicodeDecodeError:
            pass
    return raw.decode("latin-1")


def _is_number(cell: str, decimal_comma: bool) -> bool:
    if decimal_comma:
        cell = cell.replace(",", ".")
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _is_missing(cell: str) -> bool:
    return cell in MISSING


def _number_or_missing(cell: str) -> float:
    """loadtxt's converter of a file with gaps: a missing cell is NaN; anything else
    that is not a number raises as loadtxt would."""
    text = cell.strip().strip('"').strip()
    return np.nan if _is_missing(text) else float(text)


def _split(line: str, delimiter: Optional[str]) -> List[str]:
    return [c.strip().strip('"').strip() for c in line.split(delimiter)]


def _sample_lines(path: str) -> Tuple[List[Tuple[int, str]], bool]:
    """The first data lines as (0-based line number, text), and whether a BOM leads."""
    with open(path, "rb") as fh:
        raw = fh.read(SAMPLE_BYTES)
        at_end = not fh.read(1)
    bom = raw.startswith(BOM)
    if bom:
        raw = raw[len(BOM):]
    lines = raw.splitlines()
    if not at_end and lines:
        lines.pop()  # cut by the sample's end
    sample = []
    for number, line in enumerate(lines):
        text = _decode(line).strip()
        if text and not text.startswith("#"):
            sample.append((number, text))
            if len(sample) == SAMPLE_LINES:
                break
    return sample, bom


def _delimiter(texts: Sequence[str], ext: str) -> Optional[str]:
    if ext == ".tsv":
        return "\t"
    for candidate in DELIMITERS:
        counts = {t.count(candidate) for t in texts}
        if len(counts) == 1 and counts.pop() > 0:
            return candidate
    return None  # runs of blanks, or a single column


def _layout(path: str) -> Tuple[Optional[str], bool, Optional[List[str]], int, List[int],
                                 Dict[int, str], int, bool]:
    sample, bom = _sample_lines(path)
    if not sample:
        raise TableError("contains no samples")
    texts = [t for _, t in sample]
    delimiter = _delimiter(texts, os.path.splitext(path)[1].lower())
    rows = [_split(t, delimiter) for t in texts]
    ncolumns = len(rows[0])
    cells = [c for row in rows for c in row]
    decimal_comma = delimiter != "," and any(_DECIMAL_COMMA.match(c) for c in cells)
    body = rows[1:] or rows
    # mostly numbers among the cells that are not missing: a numeric column (a stray
    # 'n/a' is then reported by line); a timestamp or label column has none
    numbers = [sum(c < len(r) and _is_number(r[c], decimal_comma) for r in body)
               for c in range(ncolumns)]
    present = [sum(c < len(r) and not _is_missing(r[c]) for r in body)
               for c in range(ncolumns)]
    numeric = [count > 0 and 2 * count > have for count, have in zip(numbers, present)]
    first_numeric = [_is_number(c, decimal_comma) or _is_missing(c) for c in rows[0]]
    header = any(n and not f for n, f in zip(numeric, first_numeric)) or not any(first_numeric)
    if len(rows) == 1 and header:
        raise TableError("contains no samples (a header line only)")
    names = rows[0] if header else None
    data_rows = rows[1:] if header else rows
    columns = [c for c in range(ncolumns) if numeric[c]]
    skipped = {c: data_rows[0][c] if c < len(data_rows[0]) else "" for c in range(ncolumns)
               if not numeric[c]}
    skip_lines = sample[0][0] + (1 if header else 0)
    return delimiter, decimal_comma, names, ncolumns, columns, skipped, skip_lines, bom


def _lines(fh: io.TextIOBase, bom: bool, decimal_comma: bool) -> Iterator[str]:
    first = True
    for line in fh:
        if first and bom:
            line = line[1:]  # the BOM, decoded as one character
        first = False
        yield line.replace(",", ".") if decimal_comma else line


def _data_lines(path: str, skip_lines: int) -> Iterator[Tuple[int, str]]:
    """(1-based line number, text before any comment) of each data line after the
    ``skip_lines`` first lines."""
    with open(path, encoding="utf-8-sig", errors="replace") as fh:
        for number, line in enumerate(fh, 1):
            text = line.strip()
            if number <= skip_lines or not text or text.startswith("#"):
                continue
            yield number, text.split("#", 1)[0]


def _explain(path: str, delimiter: Optional[str], decimal_comma: bool, skip_lines: int,
             columns: List[int], ncolumns: int) -> Optional[str]:
    """The first line and cell that NumPy would refuse, told with 0-based columns; None
    if every cell is a number or missing."""
    for number, text in _data_lines(path, skip_lines):
        cells = _split(text, delimiter)
        if len(cells) != ncolumns:
            return (f"line {number} has {len(cells)} columns where the first has "
                    f"{ncolumns}")
        for c in columns:
            if not (_is_number(cells[c], decimal_comma) or _is_missing(cells[c])):
                return f"line {number}, column {c}: {cells[c]!r} is not a number"
    return None


class TextCells(NamedTuple):
    """Every data row of a text file as its cells, decimal commas made points: for
    tables whose cells are judged one by one (dates, gaps, stray words), which
    :func:`read_table` would refuse whole. ``names`` and ``columns`` (the mostly
    numeric file columns) are as in :class:`TextTable`."""

    names: Optional[List[str]]
    ncolumns: int
    columns: List[int]
    rows: List[List[str]]


def read_cells(path: str) -> TextCells:
    """The cells of ``path``, laid out as :func:`read_table` reads them; TableError tells
    what is wrong with the layout in one line. A short row lacks its last cells."""
    delimiter, decimal_comma, names, ncolumns, columns, _, skip_lines, _ = _layout(path)
    rows = []
    for _, text in _data_lines(path, skip_lines):
        cells = _split(text, delimiter)
        rows.append([c.replace(",", ".") for c in cells] if decimal_comma else cells)
    return TextCells(names, ncolumns, columns, rows)


def read_table(path: str) -> TextTable:
    """Read the numeric columns of ``path``; TableError tells what is wrong in one line."""
    (delimiter, decimal_comma, names, ncolumns, columns, skipped, skip_lines,
     bom) = _layout(path)
    if names is not None and len(names) != ncolumns:
        raise TableError(f"the header has {len(names)} names but the rows have "
                         f"{ncolumns} columns")
    if not columns:
        return TextTable(np.zeros((0, 0)), columns, ncolumns, names, skipped)
    # Numbers are ASCII, so Latin-1 reads them whatever the text columns hold.
    with open(path, encoding="latin-1", newline=None) as fh:
        source = _lines(fh, bom, decimal_comma) if bom or decimal_comma else fh
        try:
            data = _load(source, delimiter, skip_lines, columns)
        except ValueError as exc:
            why = _explain(path, delimiter, decimal_comma, skip_lines, columns, ncolumns)
            if why:
                raise TableError(why) from None
            gaps = exc
        else:
            return TextTable(data, columns, ncolumns, names, skipped)
    # Missing cells: read again, each cell through Python, which only a file with gaps
    # pays for.
    with open(path, encoding="latin-1", newline=None) as fh:
        source = _lines(fh, bom, decimal_comma) if bom or decimal_comma else fh
        try:
            data = _load(source, delimiter, skip_lines, columns, _number_or_missing)
        except ValueError:
            raise TableError(str(gaps)) from None
    return TextTable(data, columns, ncolumns, names, skipped)


def _load(source: Any, delimiter: Optional[str], skip_lines: int, columns: List[int],
          converter: Optional[Any] = None) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "input contained no data"
        return np.loadtxt(source, delimiter=delimiter, skiprows=skip_lines,
                          usecols=columns, ndmin=2, comments="#", quotechar='"',
                          dtype=np.float64, converters=converter)
