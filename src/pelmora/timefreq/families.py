"""The continuous wavelet families of PyWavelets' ``cwt``, by name: what each name means
and the mother wavelet ψ(x) it stands for.

Families, each ψ of unit energy (∫|ψ|² dx = 1) except ``morl``:

- ``gausN`` (N = 1 … 8): the N-th derivative of exp(−x²), times (−1)^⌊N/2⌋ (PyWavelets'
  signs: an even one is positive at 0, an odd one falls through 0);
- ``cgauN`` (N = 1 … 8): the N-th derivative of exp(−ix − x²);
- ``mexh``: the Mexican hat, 2/(√3 π^¼) (1 − x²) exp(−x²/2);
- ``morl``: the real Morlet wavelet cos(5x) exp(−x²/2);
- ``cmorB-C``: exp(2πiCx) exp(−x²/B) / √(πB);
- ``shanB-C``: √B sinc(Bx) exp(2πiCx);
- ``fbspM-B-C``: √B sinc(Bx/M)^M exp(2πiCx), M a positive integer.

PyWavelets keeps a wavelet's bandwidth B, centre frequency C and bounds in single
precision; they are rounded the same way here, so that the sampled wavelets, and the
transforms, agree with its to the last digits.
"""

from __future__ import annotations

import math
import re
import warnings
from dataclasses import dataclass, replace
from fractions import Fraction
from functools import lru_cache
from typing import Any, List, Optional, Tuple

import numpy as np

# The families PyWavelets lists as continuous, with their default support [lower, upper].
BOUNDS = {"gaus": (-5.0, 5.0), "cgau": (-5.0, 5.0), "mexh": (-8.0, 8.0),
          "morl": (-8.0, 8.0), "cmor": (-8.0, 8.0), "shan": (-20.0, 20.0),
          "fbsp": (-20.0, 20.0)}
# The parameters a bare 'cmor', 'shan' or 'fbsp' stands for (deprecated by PyWavelets).
BARE = {"cmor": "cmor1.0-0.5", "shan": "shan0.5-1.0", "fbsp": "fbsp2-1.0-0.5"}
MAX_ORDER = 8
# PyWavelets' discrete families, named to say that cwt takes none of them.
DISCRETE = re.compile(r"(haar|dmey|db\d+|sym\d+|coif\d+|bior\d\.\d+|rbio\d\.\d+)$")

_FLOAT = r"((?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)"
_PARAMETERS = {
    "cmor": (re.compile(rf"cmor{_FLOAT}-{_FLOAT}$"),
             "For wavelets of family cmor, the name should take the form cmorB-C where B "
             "and C are floats representing the bandwidth frequency and center frequency, "
             "respectively. (example: cmor1.5-1.0)"),
    "shan": (re.compile(rf"shan{_FLOAT}-{_FLOAT}$"),
             "For wavelets of family shan, the name should take the form shanB-C where B "
             "and C are floats representing the bandwidth frequency and center frequency, "
             "respectively. (example: shan1.5-1.0)"),
    "fbsp": (re.compile(rf"fbsp(\d+)-{_FLOAT}-{_FLOAT}$"),
             "For wavelets of family fbsp, the name should take the form fbspM-B-C where M "
             "is the spline order and B, C are floats representing the bandwidth frequency "
             "and center frequency, respectively (example: fbsp1-1.5-1.0)."),
}


def single(value: float) -> float:
    """``value`` as PyWavelets keeps it: rounded to single precision."""
    return float(np.float32(value))


@dataclass(frozen=True)
class ContinuousWavelet:
    """One continuous wavelet: its family, order (N of gausN and cgauN, M of fbsp),
    bandwidth and centre frequency (cmor, shan, fbsp) and the support it is sampled on.
    The attribute names are PyWavelets', so either library's object describes a
    wavelet to the other."""

    name: str
    short_family_name: str
    family_number: Optional[int] = None
    bandwidth_frequency: Optional[float] = None
    center_frequency: Optional[float] = None
    fbsp_order: Optional[int] = None
    lower_bound: float = 0.0
    upper_bound: float = 0.0

    @property
    def complex_cwt(self) -> bool:
        return self.short_family_name in ("cgau", "cmor", "shan", "fbsp")

    def psi(self, x: np.ndarray) -> np.ndarray:
        """ψ at the points x (float64, or complex128 for a complex family)."""
        x = np.asarray(x, dtype=np.float64)
        family = self.short_family_name
        # each family has the parameters its name gives, so none used below is None
        order = int(self.family_number or self.fbsp_order or 0)
        b, c = float(self.bandwidth_frequency or 0), float(self.center_frequency or 0)
        if family in ("gaus", "cgau"):
            coefficients, norm = _derivative_of_gaussian(order, family == "cgau")
            envelope = np.exp(-(x * x)) / norm
            if family == "gaus" and order // 2 % 2:
                envelope = -envelope
            values = np.polynomial.polynomial.polyval(x, coefficients) * envelope
            return values * np.exp(-1j * x) if family == "cgau" else values
        if family == "mexh":
            return (1 - x * x) * np.exp(-(x * x) / 2) * (2 / (math.sqrt(3) * math.pi ** 0.25))
        if family == "morl":
            return np.cos(5 * x) * np.exp(-(x * x) / 2)
        carrier = np.exp(2j * np.pi * c * x)
        if family == "cmor":
            return carrier * (np.exp(-(x * x) / b) / math.sqrt(math.pi * b))
        if family == "shan":
            return carrier * (math.sqrt(b) * np.sinc(b * x))
        return carrier * (math.sqrt(b) * np.sinc(b * x / order) ** order)

    def wavefun(self, precision: int) -> Tuple[np.ndarray, np.ndarray]:
        """(ψ, x): ψ on 2**precision points evenly spaced from lower to upper bound."""
        x = np.linspace(self.lower_bound, self.upper_bound, 2 ** int(precision))
        return self.psi(x), x


def wavelist() -> List[str]:
    """The names of the continuous families, as ``pywt.wavelist(kind='continuous')``."""
    names = [f"{f}{n}" for f in ("cgau", "gaus") for n in range(1, MAX_ORDER + 1)]
    return sorted(names + ["cmor", "fbsp", "mexh", "morl", "shan"])


def continuous_wavelet(wavelet: Any) -> ContinuousWavelet:
    """The wavelet a name (``'morl'``, ``'cmor1.5-1.0'``, …), a :class:`ContinuousWavelet`
    or an object with PyWavelets' attributes (a ``pywt.ContinuousWavelet``) stands for."""
    if isinstance(wavelet, ContinuousWavelet):
        return wavelet
    if isinstance(wavelet, str):
        return _from_name(wavelet)
    name = getattr(wavelet, "name", None)
    if not isinstance(name, str):
        raise TypeError(f"wavelet must be a name such as 'morl' or a continuous wavelet "
                        f"object, not {type(wavelet).__name__}")
    if not hasattr(wavelet, "complex_cwt") or not hasattr(wavelet, "lower_bound"):
        raise ValueError(_discrete(name))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # a bare 'cmor' was warned of already
        base = _from_name(name)
    # The object's own parameters and bounds win over its name: they may have been set.
    changes = {key: getattr(wavelet, key) for key in
               ("bandwidth_frequency", "center_frequency", "fbsp_order",
                "lower_bound", "upper_bound")
               if getattr(base, key) is not None and getattr(wavelet, key, None) is not None}
    for key in ("bandwidth_frequency", "center_frequency", "lower_bound", "upper_bound"):
        if key in changes:
            changes[key] = single(changes[key])
    return replace(base, **changes)


def _from_name(text: str) -> ContinuousWavelet:
    name = text.lower()
    if name in BARE:
        warnings.warn(f"Wavelets from the family {name}, without parameters specified in "
                      f"the name are deprecated. The name should follow the form "
                      f"{BARE[name]}: pass that name to keep these parameters.",
                      FutureWarning, stacklevel=4)
        return replace(_from_name(BARE[name]), name=name)
    family = name[:4]
    lower, upper = BOUNDS.get(family, (0.0, 0.0))
    if family in ("gaus", "cgau") and re.fullmatch(r"[1-8]", name[4:]):
        return ContinuousWavelet(name, family, int(name[4:]), lower_bound=lower,
                                 upper_bound=upper)
    if name in ("mexh", "morl"):
        return ContinuousWavelet(name, name, lower_bound=lower, upper_bound=upper)
    if family in _PARAMETERS:
        pattern, message = _PARAMETERS[family]
        found = pattern.match(name)
        if found is None:
            raise ValueError(message)
        *order, b, c = found.groups()
        if order and int(order[0]) < 1:
            raise ValueError("Wavelet spline order must be an integer >= 1.")
        return ContinuousWavelet(name, family, bandwidth_frequency=single(float(b)),
                                 center_frequency=single(float(c)),
                                 fbsp_order=int(order[0]) if order else None,
                                 lower_bound=lower, upper_bound=upper)
    if DISCRETE.match(name):
        raise ValueError(_discrete(text))
    raise ValueError(f"Unknown wavelet name {text!r}, check wavelist() for the list of "
                     f"available builtin wavelets.")


def _discrete(name: str) -> str:
    return (f"{name!r} is a discrete wavelet; cwt takes a continuous one: "
            f"{', '.join(wavelist())} (cmor, shan and fbsp with their parameters, "
            f"as cmor1.5-1.0)")


@lru_cache(maxsize=2 * MAX_ORDER)
def _derivative_of_gaussian(order: int, oscillating: bool) -> Tuple[np.ndarray, float]:
    """The polynomial P with dᴺ/dxᴺ exp(a x − x²) = P(x) exp(a x − x²), a = −i for the
    complex family (0 for the real), in increasing powers, and the norm of that
    derivative: √(K √(π/2)) with K = ∫|P|² exp(−2x²) dx / √(π/2), found exactly."""
    a = -1j if oscillating else 0
    p = [complex(1)]
    for _ in range(order):
        derivative = [k * p[k] for k in range(1, len(p))] + [0j, 0j]
        shifted = [0j] + p  # x P
        p = [derivative[k] + a * (p[k] if k < len(p) else 0) - 2 * shifted[k]
             for k in range(len(p) + 1)]
    # |P|² has Gaussian-integer coefficients; ∫ x^2k exp(−2x²) dx = √(π/2) (2k−1)!!/4^k
    square = [sum(p[i] * p[k - i].conjugate() for i in range(len(p)) if 0 <= k - i < len(p))
              for k in range(2 * len(p) - 1)]
    k_sum = Fraction(0)
    for power in range(0, len(square), 2):
        double_factorial = math.prod(range(power - 1, 0, -2))
        k_sum += Fraction(int(square[power].real)) * double_factorial / 4 ** (power // 2)
    coefficients = np.array(p) if oscillating else np.array([c.real for c in p])
    return coefficients, math.sqrt(float(k_sum) * math.sqrt(math.pi / 2))
