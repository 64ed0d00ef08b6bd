"""An unevenly sampled series from a CSV or text table: its times (numbers, or ISO 8601
dates and times), its values and, if asked, a weight for each.

The cells are judged one by one, so that a gap or a stray word in a row costs that row
and not the file: a row whose time, value or weight cannot be used is left out and
counted. Times come back in seconds since the earliest sample, sorted; samples at the
same time are all kept.
"""

from __future__ import annotations

import os
import warnings
from typing import List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from pelmora.io import readers
from pelmora.io import text_table
from pelmora.io.readers import InputError, Selector

# How a column of weights is read: as weights, or as uncertainties σ (weight 1/σ²).
WEIGHTS, ERRORS = "weights", "errors"


class Series(NamedTuple):
    """Sorted times ``t`` (s since the first), values ``y``, weights ``w`` (None: equal)
    and where they came from: ``labels`` of the time and value columns, ``rows`` read,
    of which ``skipped`` were unusable, and whether the times were ``dates``."""

    t: np.ndarray
    y: np.ndarray
    w: Optional[np.ndarray]
    labels: Sequence[str]
    rows: int
    skipped: int
    dates: bool


def read_series(path: str, time: Selector, value: Optional[Selector] = None,
                weight: Optional[Selector] = None, weight_kind: str = WEIGHTS) -> Series:
    """The series of ``path``: the ``time`` column against the ``value`` one (default:
    the first numeric column not otherwise used), weighted by the ``weight`` column read
    as ``weight_kind``. Columns are header names or 0-based positions; InputError tells
    what is wrong in one line."""
    table = _cells(path)
    where = _Columns(path, table)
    t_col = where.index(time, "--time")
    w_col = None if weight is None else where.index(weight, f"--{weight_kind}")
    y_col = where.default_value(t_col, w_col) if value is None \
        else where.index(value, "--column")

    t, dates = _times(where.cells(t_col))
    y = _numbers(where.cells(y_col))
    usable = np.isfinite(t) & np.isfinite(y)
    w = None
    if w_col is not None:
        w = _weights(_numbers(where.cells(w_col)), weight_kind)
        usable &= np.isfinite(w)
    order = np.argsort(t[usable], kind="stable")
    t = t[usable][order]
    return Series(t - t[0] if t.size else t, y[usable][order],
                  None if w is None else w[usable][order],
                  (where.label(t_col), where.label(y_col)), len(table.rows),
                  int(usable.size - usable.sum()), dates)


def _cells(path: str) -> text_table.TextCells:
    if os.path.splitext(path)[1].lower() not in readers.TEXT_EXTENSIONS:
        raise InputError(f"{path}: times and values are read from a CSV or text table "
                         f"({', '.join(readers.TEXT_EXTENSIONS)})")
    if not os.path.isfile(path):
        raise InputError(f"{path}: no such file")
    try:
        return text_table.read_cells(path)
    except text_table.TableError as exc:
        raise InputError(f"{path}: {exc}") from None
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None


class _Columns:
    """The columns of a table of cells, found by name or position."""

    def __init__(self, path: str, table: text_table.TextCells) -> None:
        self.path, self.table = path, table

    def label(self, column: int) -> str:
        names = self.table.names
        return names[column] if names is not None else f"column {column}"

    def index(self, selector: Selector, option: str) -> int:
        names, n = self.table.names, self.table.ncolumns
        if isinstance(selector, str) and names is not None and selector in names:
            return names.index(selector)
        try:
            column = int(selector)
        except ValueError:
            column = -1
        if 0 <= column < n:
            return column
        there = (f"the columns are {', '.join(map(repr, names))}" if names is not None
                 else f"it has no header and {n} columns, numbered from 0")
        raise InputError(f"{self.path}: no column {selector!r} for {option}; {there}")

    def default_value(self, *taken: Optional[int]) -> int:
        for column in self.table.columns:
            if column not in taken:
                return column
        raise InputError(f"{self.path}: no numeric column besides the times and weights; "
                         "name the values with --column")

    def cells(self, column: int) -> List[str]:
        return [row[column] if column < len(row) else "" for row in self.table.rows]


def _numbers(cells: List[str]) -> np.ndarray:
    """Each cell as a number; NaN where it is empty or not one."""
    try:
        return np.array(cells, dtype=np.float64)  # the usual case, all at once
    except ValueError:
        return np.array([_number(c) for c in cells], dtype=np.float64)


def _number(cell: str) -> float:
    try:
        return float(cell)
    except ValueError:
        return np.nan


def _times(cells: List[str]) -> Tuple[np.ndarray, bool]:
    """Times in seconds (NaN where a cell is neither), and whether they were dates: a
    column of numbers is taken as seconds, one of more dates than numbers as ISO 8601
    dates and times, then counted from the earliest."""
    numbers = _numbers(cells)
    if np.isfinite(numbers).all():
        return numbers, False
    instants = _instants(cells)
    valid = ~np.isnat(instants)
    if valid.sum() <= np.isfinite(numbers).sum():
        return numbers, False
    seconds = np.full(instants.size, np.nan)
    if valid.any():
        # whole nanoseconds subtracted before the conversion, which keeps them exact
        ns = instants[valid].astype(np.int64)
        seconds[valid] = (ns - ns.min()).astype(np.float64) * 1e-9
    return seconds, True


def _instants(cells: List[str]) -> np.ndarray:
    """Each cell as a datetime64 in nanoseconds; NaT where it is not an ISO 8601 date."""
    with warnings.catch_warnings():
        # an offset or a Z is converted to UTC, which is what differences need
        warnings.simplefilter("ignore")
        try:
            return np.array(cells, dtype="datetime64[ns]")
        except ValueError:
            return np.array([_instant(c) for c in cells], dtype="datetime64[ns]")


def _instant(cell: str) -> np.datetime64:
    try:
        return np.datetime64(cell, "ns")
    except ValueError:
        return np.datetime64("NaT", "ns")


def _weights(column: np.ndarray, kind: str) -> np.ndarray:
    """Weights from a column of weights (at least 0) or of uncertainties (above 0);
    NaN where a cell cannot be one."""
    with np.errstate(divide="ignore", invalid="ignore"):
        if kind == ERRORS:
            return np.where(column > 0, 1.0 / column ** 2, np.nan)
        return np.where(column >= 0, column, np.nan)
