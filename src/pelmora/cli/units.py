"""The options of physical units: ``--sensitivity VALUE UNIT``, ``--asd`` and
``--db-ref VALUE`` (see :mod:`pelmora.io.units`).

A sensitivity's output unit says what it applies to: ``counts/...`` to the integers
stored and ``FS/...`` to them at full scale, whatever the container's default; any other
output unit (``V/Pa``) to samples stored as numbers in that unit, so integers, which are
counts, refuse it."""

from __future__ import annotations

import argparse
import math
from typing import Any, Optional, Tuple

from pelmora.cli.options import CommandError
from pelmora.io.units import Level, grouped

COUNTS = ("counts", "count")
FULL_SCALE = "FS"


def add_options(group: Any, amplitude: bool = True) -> None:
    """The options, --asd listed only with ``amplitude`` (psd; cross parses it, to
    refuse it by name)."""
    group.add_argument("--sensitivity", nargs=2, metavar=("VALUE", "UNIT"),
                       help="the sensor's output per unit measured, UNIT written "
                            "OUTPUT/MEASURED, e.g. 0.05 V/Pa or 1e-3 'counts/(m/s²)' (a "
                            "measured unit with a slash in parentheses): levels in Pa, "
                            "m/s²; an output in counts or FS applies to integer samples "
                            "as stored or at full scale, any other to float samples")
    group.add_argument("--asd", action="store_true",
                       help="amplitude spectral density (unit/√Hz), the square root of "
                            "the density, in the table, CSV and plot"
                       if amplitude else argparse.SUPPRESS)
    group.add_argument("--db-ref", type=float, metavar="VALUE",
                       help="decibels re VALUE of the unit, e.g. 20e-6 for sound pressure "
                            "level re 20 µPa (default: 1)")


def settle_scale(args: argparse.Namespace) -> None:
    """How integer samples are read, as the sensitivity's output unit asks: as counts
    for ``counts/...``, at full scale for ``FS/...`` (args.raw_counts True or False);
    refused if --raw-counts or --full-scale says the opposite."""
    if args.sensitivity is None:
        return
    output = _units(args.sensitivity[1])[0]
    if output is None or not (_is_counts(output) or output == FULL_SCALE):
        return
    counts = _is_counts(output)
    if args.raw_counts is not None and args.raw_counts != counts:
        raise CommandError(f"--sensitivity {' '.join(args.sensitivity)} applies to integer "
                           f"samples {'as stored' if counts else 'at full scale'}, which "
                           f"{'--raw-counts' if args.raw_counts else '--full-scale'} does "
                           "not read; leave it out")
    args.raw_counts = counts


def level(args: argparse.Namespace, *sample_units: str) -> Level:
    """The Level the options ask for, of samples in ``sample_units`` (one for each input:
    FS, counts or unit); CommandError if a value is not a positive, finite number, or if
    the sensitivity's output is not the unit of integer samples."""
    units = set(sample_units)
    unit = units.pop() if len(units) == 1 else "unit"
    sensitivity, measured = 1.0, unit
    if args.sensitivity is not None:
        text, given = args.sensitivity
        sensitivity = _positive(text, "--sensitivity")
        output, named = _units(given)
        if not named:
            raise CommandError(f"--sensitivity {text} {given}: name the unit measured, "
                               "as in 0.05 V/Pa")
        _check_output(text, given, output, set(sample_units))
        measured = named
    ref = 1.0 if args.db_ref is None else _positive(str(args.db_ref), "--db-ref")
    return Level(unit=measured, sensitivity=sensitivity,
                 amplitude=getattr(args, "asd", False), ref=ref)


def _check_output(text: str, given: str, output: Optional[str], units: set) -> None:
    """Integer samples are counts, or FS at full scale: a sensitivity in volts (or any
    unit the file cannot state) would mix the two up by the converter's full scale."""
    if output is None:
        return
    matches = {"counts": _is_counts(output), FULL_SCALE: output == FULL_SCALE}
    for unit in sorted(units & matches.keys()):
        if not matches[unit]:
            measured = grouped(_units(given)[1] or "")
            how = "as counts" if unit == "counts" else "at full scale (FS)"
            raise CommandError(
                f"--sensitivity {text} {given}: the samples are integers, read {how}, not "
                f"{output}; give it in counts/{measured} (of the integers stored) or "
                f"FS/{measured} (of full scale)")


def _is_counts(unit: str) -> bool:
    return unit.lower() in COUNTS


def _positive(text: str, option: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise CommandError(f"{option} {text}: must be a positive number")
    return value


def _units(text: str) -> Tuple[Optional[str], Optional[str]]:
    """The output and the measured unit: ``V/Pa`` -> (V, Pa), ``counts/(m/s²)`` ->
    (counts, m/s²); a unit without a slash is the measured unit itself (no output)."""
    output, slash, measured = text.partition("/")
    if not slash:
        output, measured = "", text
    measured = measured.strip()
    if measured.startswith("(") and measured.endswith(")"):
        measured = measured[1:-1].strip()
    return output.strip() or None, measured or None
