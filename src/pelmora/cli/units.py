"""The options of physical units: ``--sensitivity VALUE UNIT``, ``--asd`` and
``--db-ref VALUE`` (see :mod:`pelmora.io.units`)."""

from __future__ import annotations

import argparse
import math
from typing import Any, Optional

from pelmora.cli.options import CommandError
from pelmora.io.units import Level


def add_options(group: Any, amplitude: bool = True) -> None:
    """The options, --asd listed only with ``amplitude`` (psd; cross parses it, to
    refuse it by name)."""
    group.add_argument("--sensitivity", nargs=2, metavar=("VALUE", "UNIT"),
                       help="the sensor's output per unit measured, UNIT written "
                            "OUTPUT/MEASURED, e.g. 0.05 V/Pa or 1e-3 'counts/(m/s²)' (a "
                            "measured unit with a slash in parentheses): levels in Pa, m/s²")
    group.add_argument("--asd", action="store_true",
                       help="amplitude spectral density (unit/√Hz), the square root of "
                            "the density, in the table, CSV and plot"
                       if amplitude else argparse.SUPPRESS)
    group.add_argument("--db-ref", type=float, metavar="VALUE",
                       help="decibels re VALUE of the unit, e.g. 20e-6 for sound pressure "
                            "level re 20 µPa (default: 1)")


def level(args: argparse.Namespace, unit: str) -> Level:
    """The Level the options ask for, of samples in ``unit``; CommandError if one is
    not a positive, finite number."""
    sensitivity, measured = 1.0, unit
    if args.sensitivity is not None:
        text, given = args.sensitivity
        sensitivity = _positive(text, "--sensitivity")
        named = _measured_unit(given)
        if not named:
            raise CommandError(f"--sensitivity {text} {given}: name the unit measured, "
                               "as in 0.05 V/Pa")
        measured = named
    ref = 1.0 if args.db_ref is None else _positive(str(args.db_ref), "--db-ref")
    return Level(unit=measured, sensitivity=sensitivity, amplitude=args.asd, ref=ref)


def _positive(text: str, option: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise CommandError(f"{option} {text}: must be a positive number")
    return value


def _measured_unit(text: str) -> Optional[str]:
    """``V/Pa`` -> ``Pa``, ``counts/(m/s²)`` -> ``m/s²``; a unit without a slash is the
    measured unit itself."""
    _, slash, measured = text.partition("/")
    measured = (measured if slash else text).strip()
    if measured.startswith("(") and measured.endswith(")"):
        measured = measured[1:-1].strip()
    return measured or None
