"""The peaks the ``pelmora`` command lists: tones that stand out of their local floor,
strongest first.

Peaks are found on the whole spectrum and only then limited to the band asked for, so a
band never changes which bins count as peaks, and ranked by level: the loudest tone
comes first, with its prominence and the local floor beside it.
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
# A peak whose prominence is this many times the threshold is a tone, not a ripple of
# the noise, even where it does not yet stand above the floor: a comb of harmonics (a
# square wave's) fills most bins of the median's window and lifts the floor to itself.
# Such peaks' lobes are left out of the floor, which is then found again.
TONE_PROMINENCE = 1.5
FLOOR_PASSES = 3


class Peaks(NamedTuple):
    """Bins of the listed peaks, strongest first, with the floor under each and its
    prominence (both in dB)."""
    bins: np.ndarray
    floor_db: np.ndarray
    prominence_db: np.ndarray = np.zeros(0)


def _floor_width(n: int) -> int:
    """Bins in the floor's running median (odd) of a spectrum of n bins."""
    return max(FLOOR_BINS_MIN, int(n * FLOOR_SHARE)) | 1


def noise_floor(db: np.ndarray, lobes: np.ndarray = None) -> np.ndarray:
    """The local floor of a spectrum in dB: a running median of its bins, those marked
    in ``lobes`` (the main lobes of tones) left out and bridged."""
    from scipy.ndimage import median_filter  # type: ignore[import-untyped]

    rest = np.flatnonzero(~lobes) if lobes is not None else np.arange(db.size)
    n = rest.size
    floor = median_filter(db[rest], size=min(_floor_width(db.size), n if n % 2 else n - 1),
                          mode="mirror")
    return floor if n == db.size else np.interp(np.arange(db.size), rest, floor)


def _threshold(above: np.ndarray, n: int) -> float:
    """What a peak must rise by: the floor's scatter (a robust spread of the bins below
    it, mirrored) times a factor that grows with the number of bins, so that noise alone
    almost never yields a peak; at least MIN_ABOVE_DB, at most MAX_THRESHOLD_DB."""
    below = above[above < 0]
    spread = 1.4826 * np.median(-below) if below.size else 0.0
    return float(min(MAX_THRESHOLD_DB, max(MIN_ABOVE_DB, spread * np.sqrt(2.0 * np.log(n)))))


def find(p: np.ndarray, count: int, band: slice = slice(None)) -> Peaks:
    """At most ``count`` peaks of ``p`` inside ``band``, found on the whole of ``p``,
    the strongest first.

    A peak is a local maximum whose prominence (found within twice the floor's width)
    and height above the local floor both exceed the threshold of :func:`_threshold`.
    The floor leaves out the main lobes of the tones found (prominence above
    TONE_PROMINENCE times the threshold) and is found again, at most FLOOR_PASSES
    times, so that dense harmonics do not hide themselves. The first and last bins are
    never peaks: a DC offset or a slope's end is not a tone.
    """
    p = np.asarray(p, dtype=np.float64)
    n = p.size
    none = Peaks(np.zeros(0, dtype=np.intp), np.zeros(0), np.zeros(0))
    positive = p > 0  # False for NaN as well
    if n < 3 or count <= 0 or not positive.any():
        return none
    from scipy.signal import find_peaks, peak_widths  # type: ignore[import-untyped]

    db = to_db(p)
    db[~positive] = np.nanmin(db) - 100.0
    wlen = 2 * _floor_width(n) + 1
    lobes = np.zeros(n, dtype=bool)
    for _ in range(FLOOR_PASSES):
        floor = noise_floor(db, lobes if lobes.any() else None)
        above = db - floor
        threshold = _threshold(above[~lobes], n)
        idx, props = find_peaks(db, prominence=threshold, wlen=wlen)
        stands = above[idx] > threshold
        tones = stands | (props["prominences"] > TONE_PROMINENCE * threshold)
        grown = _lobes(db, idx[tones], props, tones, peak_widths) | lobes
        if grown.sum() == lobes.sum() or grown.all():
            break
        lobes = grown
    idx, prominence = idx[stands], props["prominences"][stands]
    start, stop, _ = band.indices(n)
    inside = (idx >= start) & (idx < stop)
    idx, prominence = idx[inside], prominence[inside]
    order = np.argsort(-db[idx], kind="stable")[:count]
    return Peaks(idx[order], floor[idx[order]], prominence[order])


def _lobes(db: np.ndarray, idx: np.ndarray, props: dict, chosen: np.ndarray,
           peak_widths) -> np.ndarray:
    """The bins of each peak ``idx`` down to half its prominence: its main lobe."""
    lobes = np.zeros(db.size, dtype=bool)
    if not idx.size:
        return lobes
    data = (props["prominences"][chosen], props["left_bases"][chosen],
            props["right_bases"][chosen])
    _, _, left, right = peak_widths(db, idx, rel_height=0.5, prominence_data=data)
    # the bins inside the lobe's edges: the valley between close harmonics stays floor
    for a, b in zip(np.ceil(left).astype(np.intp), np.floor(right).astype(np.intp)):
        lobes[a:b + 1] = True
    return lobes


def psd_table(f: np.ndarray, p: np.ndarray, found: Peaks, count: int,
              level: Level = Level(), scaling: str = "density") -> str:
    """The peaks ``found`` in a density, as a table under ``#`` header lines (none for
    ``count`` 0): each one's value and level as ``level`` reports them, its prominence,
    and the floor under it in the same dB."""
    if count <= 0:
        return ""
    name = level.name(scaling)
    lines = [f"# {name} in {level.value_unit(scaling)}, {name}_dB and floor_dB in dB re "
             f"{level.reference(scaling)}",
             f"# {'rank':>4}  {'frequency_Hz':>14}  {name:>13}  {name + '_dB':>10}  "
             f"{'prominence_dB':>13}  {'floor_dB':>9}"]
    k = found.bins
    rows = zip(k, level.values(p[k]), level.db(p[k]), found.prominence_db,
               level.db(10 ** (found.floor_db / 10)))
    for rank, (bin_, value, db, prominence, floor) in enumerate(rows, 1):
        lines.append(f"  {rank:>4}  {f[bin_]:>14.10g}  {value:>13.6e}  {db:>10.2f}  "
                     f"{prominence:>13.2f}  {floor:>9.2f}")
    return "\n".join(lines + _none_found(count, found))


def cross_table(f: np.ndarray, pxy: np.ndarray, coherence: np.ndarray, found: Peaks,
                count: int, level: Level = Level(), scaling: str = "density") -> str:
    """The peaks ``found`` in |pxy| with coherence and phase, as a table under ``#``
    header lines (none for ``count`` 0)."""
    if count <= 0:
        return ""
    lines = [f"# abs_pxy in {level.value_unit(scaling)}, floor_dB in dB re "
             f"{level.reference(scaling)}",
             f"# {'rank':>4}  {'frequency_Hz':>14}  {'abs_pxy':>13}  {'coherence':>9}  "
             f"{'phase_deg':>9}  {'prominence_dB':>13}  {'floor_dB':>9}"]
    rows = zip(found.bins, found.prominence_db, level.db(10 ** (found.floor_db / 10)))
    for rank, (k, prominence, floor) in enumerate(rows, 1):
        phase = np.degrees(np.angle(complex(pxy[k])))
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {abs(complex(pxy[k])):>13.6e}  "
                     f"{coherence[k]:>9.4f}  {phase:>9.2f}  {prominence:>13.2f}  "
                     f"{floor:>9.2f}")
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
    if count <= 0:
        return "", []
    tables = [f"# {name}\n{listed(f, (p,), count, band, level, scaling)[0]}"
              for name, p in zip(channels, dens)]
    return "\n".join(tables), []


def listed(f: np.ndarray, dens: Sequence[np.ndarray], count: int, band: slice,
           level: Level = Level(), scaling: str = "density") -> Tuple[str, List[int]]:
    """The table of the peaks of a density (``dens`` = (p,)) or of a cross density
    (pxx, pyy, pxy), found on the whole spectrum and listed within ``band``; and their
    bins counted from the band's start, for a plot of the band. No table for ``count``
    0: an empty text."""
    if len(dens) == 1:
        found = find(dens[0], count, band)
        table = psd_table(f, dens[0], found, count, level, scaling)
    else:
        pxx, pyy, pxy = dens
        found = find(np.abs(pxy), count, band)
        table = cross_table(f, pxy, coherence(pxx, pyy, pxy), found, count, level, scaling)
    return table, (found.bins - band.indices(len(f))[0]).tolist()
