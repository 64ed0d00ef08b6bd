"""How the command reports levels: a sensor's sensitivity, amplitude spectral densities
and decibels re a stated reference.

``--sensitivity 0.05 V/Pa`` says each pascal gave 0.05 of the samples' unit: densities
are divided by its square and reported in Pa²/Hz. ``--asd`` reports their square root
(Pa/√Hz), ``--db-ref 20e-6`` decibels re 20 µPa (sound pressure level) instead of re 1.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Sequence

import numpy as np


@dataclass(frozen=True)
class Level:
    """How densities are reported: in which unit, as power or amplitude, in dB re what."""
    unit: str = "unit"
    sensitivity: float = 1.0
    amplitude: bool = False
    ref: float = 1.0

    def calibrated(self, dens: Sequence[np.ndarray]) -> List[np.ndarray]:
        """Densities of the samples as densities of the measured quantity."""
        if self.sensitivity == 1.0:
            return list(dens)
        return [d / self.sensitivity ** 2 for d in dens]

    def values(self, p: np.ndarray) -> np.ndarray:
        """What a table or a CSV column shows of a density: it, or its square root."""
        return np.sqrt(p) if self.amplitude else p

    def db(self, p: np.ndarray) -> np.ndarray:
        """A density in dB re the reference (the same number for its square root)."""
        p = np.asarray(p, dtype=np.float64)
        out = np.full_like(p, np.nan)
        np.log10(p / self.ref ** 2, out=out, where=p > 0)
        return 10.0 * out

    def kind(self, scaling: str = "density") -> str:
        """What the values are, for a legend or a colour bar."""
        if scaling == "density":
            return "ASD" if self.amplitude else "PSD"
        return "Amplitude spectrum" if self.amplitude else "Power spectrum"

    def axis_label(self, scaling: str = "density") -> str:
        """The level axis' label: which quantity, in which convention, re what."""
        if scaling == "density":
            what = ("One-sided ASD, the square root of the PSD" if self.amplitude else
                    "One-sided PSD, integrates to the variance")
        else:
            what = f"One-sided {self.kind(scaling).lower()}"
        return f"{what} (dB re {self.reference(scaling)})"

    def name(self, scaling: str = "density") -> str:
        """The quantity, for a CSV column or a table header."""
        if scaling == "density":
            return "asd" if self.amplitude else "psd"
        return "amplitude_spectrum" if self.amplitude else "power_spectrum"

    def reference(self, scaling: str = "density") -> str:
        """What the dB are re: ``1 Pa²/Hz``, ``(2e-05 Pa)²/Hz``, ``2e-05 (m/s)/√Hz``."""
        if self.amplitude or self.ref == 1.0:
            return f"{self.ref:g} {self.value_unit(scaling)}"
        return f"({self.ref:g} {self.unit})²{'/Hz' if scaling == 'density' else ''}"

    def value_unit(self, scaling: str = "density") -> str:
        """The unit of the values: ``Pa²/Hz``, ``(m/s)/√Hz``, ``(m/s²)²``, ``FS``."""
        unit = grouped(self.unit)
        if self.amplitude:
            return f"{unit}/√Hz" if scaling == "density" else self.unit
        return f"{unit}²/Hz" if scaling == "density" else f"{unit}²"

    def column(self, scaling: str = "density", name: str = "") -> str:
        """A CSV column of values, named with their unit: ``psd [counts²/Hz]``; ``name``
        in place of the quantity's (a channel's)."""
        return f"{name or self.name(scaling)} [{self.value_unit(scaling)}]"


def grouped(unit: str) -> str:
    """A unit as a power or a quotient takes it: ``Pa``, but ``(m/s)`` and ``(m/s²)``,
    so that ``(m/s)/√Hz`` is not read as m/(s·√Hz)."""
    if unit.isalpha() or (unit.startswith("(") and unit.endswith(")")):
        return unit
    return f"({unit})"
