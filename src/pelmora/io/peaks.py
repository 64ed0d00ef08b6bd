"""The peaks the ``pelmora`` command lists: tones that stand out of their local floor.

Peaks are found on the whole spectrum and only then limited to the band asked for, so a
band never changes which bins count as peaks, and ranked by how far they rise above the
local floor, not by level: a tone on a quiet stretch of the spectrum outranks a louder
bump on a loud one.
"""

from __future__ import annotations

from typing import List, NamedTuple, Sequence, Tuple

import numpy as np

from pelmora.io.report import coherence, to_db
from pelmora.io.units import Level

# The local floor is a running median over this share of the spectrum's bins (at least
# FLOOR_BINS_MIN of them): wide enough that a tone, or a cluster of harmonics, does not
# lift it; narrow enough to follow a floor that slopes (pink noise, a filter's roll-off).
FLOOR_SHARE = 1 / 64
FLOOR_BINS_MIN = 33
# A peak must rise this many dB above the floor at least ...
MIN_ABOVE_DB = 3.0
# ... and above the floor's scatter, but never needs more than this: a tone 20 dB above
# its local floor is listed whatever the resolution and however rough the rest.
MAX_THRESHOLD_DB = 15.0


class Peaks(NamedTuple):
    """Bins of the listed peaks, highest above their floor first, with that floor (dB)."""
    bins: np.ndarray
    floor_db: np.ndarray


def _floor_width(n: int) -> int:
    """Bins in the floor's running median (odd) of a spectrum of n bins."""
    return max(FLOOR_BINS_MIN, int(n * FLOOR_SHARE)) | 1


def noise_floor(db: np.ndarray) -> np.ndarray:
    """The local floor of a spectrum in dB: a running median of its bins."""
    from scipy.ndimage import median_filter  # type: ignore[import-untyped]

    n = db.size
    return median_filter(db, size=min(_floor_width(n), n if n % 2 else n - 1), mode="mirror")


def find(p: np.ndarray, count: int, band: slice = slice(None)) -> Peaks:
    """At most ``count`` peaks of ``p`` inside ``band``, found on the whole of ``p``.

    A peak is a local maximum whose prominence (found within the floor's width) and
    height above the local floor both exceed the threshold: the floor's own scatter
    (a robust spread of the bins below the floor, mirrored) times a factor that grows
    with the number of bins, so that noise alone almost never yields a peak; at least
    MIN_ABOVE_DB, at most MAX_THRESHOLD_DB.  The first and last bins are never peaks:
    a DC offset or a slope's end is not a tone.
    """
    p = np.asarray(p, dtype=np.float64)
    n = p.size
    none = Peaks(np.zeros(0, dtype=np.intp), np.zeros(0))
    positive = p > 0  # False for NaN as well
    if n < 3 or count <= 0 or not positive.any():
        return none
    from scipy.signal import find_peaks  # type: ignore[import-untyped]

    db = to_db(p)
    db[~positive] = np.nanmin(db) - 100.0
    floor = noise_floor(db)
    above = db - floor
    below = above[above < 0]
    spread = 1.4826 * np.median(-below) if below.size else 0.0
    threshold = min(MAX_THRESHOLD_DB,
                    max(MIN_ABOVE_DB, spread * np.sqrt(2.0 * np.log(n))))
    idx, _ = find_peaks(db, prominence=threshold, wlen=2 * _floor_width(n) + 1)
    idx = idx[above[idx] > threshold]
    start, stop, _ = band.indices(n)
    idx = idx[(idx >= start) & (idx < stop)]
    order = np.argsort(-above[idx], kind="stable")[:count]
    return Peaks(idx[order], floor[idx[order]])


def psd_table(f: np.ndarray, p: np.ndarray, found: Peaks, count: int,
              level: Level = Level(), scaling: str = "density") -> str:
    """The peaks ``found`` in a density, as a table with a ``#`` header line: each one's
    value and level as ``level`` reports them, and the floor under it in the same dB."""
    name = level.name(scaling)
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {name:>13}  {name + '_dB':>10}  "
             f"{'floor_dB':>9}"]
    k = found.bins
    rows = zip(k, level.values(p[k]), level.db(p[k]), level.db(10 ** (found.floor_db / 10)))
    for rank, (bin_, value, db, floor) in enumerate(rows, 1):
        lines.append(f"  {rank:>4}  {f[bin_]:>14.10g}  {value:>13.6e}  {db:>10.2f}  "
                     f"{floor:>9.2f}")
    return "\n".join(lines + _none_found(count, found))


def cross_table(f: np.ndarray, pxy: np.ndarray, coherence: np.ndarray, found: Peaks,
                count: int) -> str:
    """The peaks ``found`` in |pxy| with coherence and phase, as a table with a ``#``
    header line."""
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {'abs_pxy':>13}  {'coherence':>9}  "
             f"{'phase_deg':>9}  {'floor_dB':>9}"]
    for rank, (k, floor) in enumerate(zip(found.bins, found.floor_db), 1):
        phase = np.degrees(np.angle(complex(pxy[k])))
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {abs(complex(pxy[k])):>13.6e}  "
                     f"{coherence[k]:>9.4f}  {phase:>9.2f}  {floor:>9.2f}")
    return "\n".join(lines + _none_found(count, found))


def _none_found(count: int, found: Peaks) -> List[str]:
    if count > 0 and not len(found.bins):
        return ["# no peaks: nothing stands out of the noise"]
    return []


def listed_by_channel(f: np.ndarray, dens: Sequence[np.ndarray], channels: Sequence[str],
                      count: int, band: slice, level: Level = Level(),
                      scaling: str = "density") -> Tuple[str, List[int]]:
    """As :func:`listed`; with ``channels``, ``dens`` holds one density for each and the
    text one table for each under a ``# NAME`` line (the bins to mark are then none)."""
    if not channels:
        return listed(f, dens, count, band, level, scaling)
    tables = [f"# {name}\n{listed(f, (p,), count, band, level, scaling)[0]}"
              for name, p in zip(channels, dens)]
    return "\n".join(tables), []


def listed(f: np.ndarray, dens: Sequence[np.ndarray], count: int, band: slice,
           level: Level = Level(), scaling: str = "density") -> Tuple[str, List[int]]:
    """The table of the peaks of a density (``dens`` = (p,)) or of a cross density
    (pxx, pyy, pxy), found on the whole spectrum and listed within ``band``; and their
    bins counted from the band's start, for a plot of the band."""
    if len(dens) == 1:
        found = find(dens[0], count, band)
        table = psd_table(f, dens[0], found, count, level, scaling)
    else:
        pxx, pyy, pxy = dens
        found = find(np.abs(pxy), count, band)
        table = cross_table(f, pxy, coherence(pxx, pyy, pxy), found, count)
    return table, (found.bins - band.indices(len(f))[0]).tolist()
