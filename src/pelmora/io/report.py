"""What the ``pelmora`` command reports: peak tables, CSV files and plots."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from pelmora.spectral.welch import coherence_of


class PlotUnavailable(Exception):
    """matplotlib, the optional extra for plots, is not installed."""


# The noise floor is the median of blocks of about this many bins, interpolated.
FLOOR_BLOCK = 16
# Never report a peak less than this many dB above the local floor.
MIN_PROMINENCE_DB = 3.0


def noise_floor(db: np.ndarray) -> np.ndarray:
    """The local floor of a spectrum in dB: medians of short runs of bins, interpolated.

    A median ignores the few bins of a narrow peak, and short runs follow a floor
    that slopes (pink noise, a filter's roll-off).
    """
    n = db.size
    runs = max(1, n // FLOOR_BLOCK)
    edges = np.linspace(0, n, runs + 1).astype(int)
    centres = (edges[:-1] + edges[1:] - 1) / 2.0
    medians = [np.median(db[a:b]) for a, b in zip(edges[:-1], edges[1:])]
    return np.interp(np.arange(n), centres, medians)


def find_peaks(p: np.ndarray, count: int) -> np.ndarray:
    """Indices of at most ``count`` peaks of ``p`` that stand out of the noise, largest first.

    A peak must rise above the local noise floor, and above its neighbourhood
    (its prominence, in dB), by more than the noise itself scatters: a robust
    spread of the spectrum around its floor, times a factor that grows with the
    number of bins so that pure noise almost never yields a peak.  The first and
    last bins are never peaks: a DC offset or a slope's end is not a tone.
    """
    p = np.asarray(p, dtype=np.float64)
    n = p.size
    if n < 3 or count <= 0:
        return np.zeros(0, dtype=np.intp)
    from scipy.signal import find_peaks as scipy_find_peaks  # type: ignore[import-untyped]

    positive = p > 0  # False for NaN as well
    if not positive.any():
        return np.zeros(0, dtype=np.intp)
    db = np.full(n, np.nan)
    np.log10(p, out=db, where=positive)
    db *= 10.0
    db[~positive] = np.nanmin(db) - 100.0
    above = db - noise_floor(db)
    spread = 1.4826 * np.median(np.abs(above - np.median(above)))
    threshold = max(MIN_PROMINENCE_DB, spread * np.sqrt(2.0 * np.log(n)))
    idx, props = scipy_find_peaks(db, prominence=threshold)
    idx = idx[above[idx] > threshold]
    return idx[np.argsort(-p[idx], kind="stable")][:count]


def coherence(pxx: np.ndarray, pyy: np.ndarray, pxy: np.ndarray) -> np.ndarray:
    """Magnitude-squared coherence, in float64 whatever the densities' type; NaN where
    a density is 0, shown as ``nan`` in the tables and the CSV and as a gap in the plot:
    a silent channel has no coherence, and 0 would claim that it has none with the other."""
    return coherence_of(np.asarray(pxx, dtype=np.float64), np.asarray(pyy, dtype=np.float64),
                        np.asarray(pxy, dtype=np.complex128))


def to_db(p: np.ndarray) -> np.ndarray:
    """10 log10(p), NaN where p is not positive (so plots leave a gap)."""
    p = np.asarray(p, dtype=np.float64)
    out = np.full_like(p, np.nan)
    np.log10(p, out=out, where=p > 0)
    return 10.0 * out


def psd_peaks_table(f: np.ndarray, p: np.ndarray, count: int) -> str:
    """The peaks of a density as a table with a ``#`` header line."""
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {'density':>13}  {'density_dB':>10}"]
    idx = find_peaks(p, count)
    db = to_db(p[idx])
    for rank, (k, level) in enumerate(zip(idx, db), 1):
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {float(p[k]):>13.6e}  {level:>10.2f}")
    if count > 0 and not len(idx):
        lines.append("# no peaks: nothing stands out of the noise")
    return "\n".join(lines)


def cross_peaks_table(f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
                      pxy: np.ndarray, count: int) -> str:
    """The peaks of |pxy| with coherence and phase, as a table with a ``#`` header line."""
    mag = np.abs(pxy)
    coh = coherence(pxx, pyy, pxy)
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {'abs_pxy':>13}  {'coherence':>9}  "
             f"{'phase_deg':>9}"]
    idx = find_peaks(mag, count)
    for rank, k in enumerate(idx, 1):
        phase = np.degrees(np.angle(complex(pxy[k])))
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {float(mag[k]):>13.6e}  "
                     f"{coh[k]:>9.4f}  {phase:>9.2f}")
    if count > 0 and not len(idx):
        lines.append("# no peaks: nothing stands out of the noise")
    return "\n".join(lines)


def save_csv(out: Any, columns: Sequence[np.ndarray], names: Sequence[str]) -> None:
    """Columns of numbers under a header line of their names, every digit kept."""
    table = np.column_stack([np.asarray(c, dtype=np.float64) for c in columns])
    np.savetxt(out, table, delimiter=",", header=",".join(names), comments="", fmt="%.17g")


def write_psd_csv(out: Any, f: np.ndarray, p: np.ndarray) -> None:
    """Columns frequency_Hz, psd, to a path or a file object."""
    save_csv(out, [f, p], ["frequency_Hz", "psd"])


def write_cross_csv(out: Any, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
                    pxy: np.ndarray) -> None:
    """Columns frequency_Hz, pxx, pyy, pxy_re, pxy_im, coherence, to a path or a file object."""
    save_csv(out, [f, pxx, pyy, pxy.real, pxy.imag, coherence(pxx, pyy, pxy)],
             ["frequency_Hz", "pxx", "pyy", "pxy_re", "pxy_im", "coherence"])


def require_matplotlib() -> None:
    """Raise PlotUnavailable if matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401
    except ImportError:
        raise PlotUnavailable("plots need matplotlib, which is not installed; "
                              "install it with: pip install 'pelmora[plot]'") from None


def figure(size: Tuple[float, float] = (9, 5)) -> Any:
    """An empty figure of size inches, drawn without pyplot."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)  # render with Agg, whatever backend pyplot would pick
    return fig


def frequency_axis(ax: Any, f: np.ndarray, logx: bool) -> np.ndarray:
    """Set up the x axis; the bins to draw (a log axis has no room for 0 Hz)."""
    ax.set_xlabel("Frequency (Hz)")
    ax.grid(True, which="both" if logx else "major", alpha=0.3)
    shown = f > 0 if logx else np.ones(f.size, dtype=bool)
    if logx:
        ax.set_xscale("log")
    if shown.any():
        lo, hi = f[shown][0], f[shown][-1]
        ax.set_xlim(lo, hi if hi > lo else None)
    return shown


def _separate_labels(fig: Any, labels: List[Any]) -> None:
    """Lift labels that overlap others until none does, lowest frequencies first."""
    if len(labels) < 2:
        return
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    points_per_pixel = 72.0 / fig.dpi
    placed: List[Any] = []
    for label in sorted(labels, key=lambda a: a.xy[0]):
        for _ in range(len(labels)):
            box = label.get_window_extent(renderer)
            clash = [b for b in placed if b.overlaps(box)]
            if not clash:
                break
            lift = (max(b.y1 for b in clash) - box.y0 + 2.0) * points_per_pixel
            x, y = label.xyann
            label.xyann = (x, y + lift)
        placed.append(label.get_window_extent(renderer))


def save(fig: Any, out: Any, fmt: Optional[str]) -> None:
    """The figure to a path or file, in the format its name asks for (or fmt)."""
    fig.savefig(out, dpi=110, format=fmt)


def _kind(scaling: str) -> str:
    return "PSD" if scaling == "density" else "Power spectrum"


def level_label(unit: str, scaling: str = "density") -> str:
    """The level axis' label: which quantity, in which convention, re which unit."""
    if scaling == "density":
        return f"One-sided PSD, integrates to the variance (dB re 1 {unit}\u00b2/Hz)"
    return f"One-sided power spectrum (dB re 1 {unit}\u00b2)"


def plot_psd(out: Any, f: np.ndarray, p: np.ndarray, title: str = "",
             unit: str = "unit", peaks: int = 5, logx: bool = False,
             fmt: Optional[str] = None, scaling: str = "density") -> Any:
    """Density in dB against frequency, its peaks marked; saved to ``out`` (path or file)."""
    fig = figure()
    ax = fig.add_subplot()
    shown = frequency_axis(ax, f, logx)
    db = to_db(p)
    ax.plot(f[shown], db[shown], lw=0.8, color="C0", label=_kind(scaling))
    labels = []
    for k in find_peaks(p, peaks):
        if shown[k]:
            ax.plot(f[k], db[k], "v", color="C3", ms=6)
            labels.append(ax.annotate(f"{f[k]:g} Hz", (f[k], db[k]),
                                      textcoords="offset points", xytext=(4, 6),
                                      fontsize=8))
    ax.set_ylabel(level_label(unit, scaling))
    if labels:
        bottom, top = ax.get_ylim()
        ax.set_ylim(bottom, top + 0.15 * (top - bottom))  # room for lifted labels
    if title:
        ax.set_title(title, fontsize=10)
    _separate_labels(fig, labels)
    save(fig, out, fmt)
    return fig


def plot_cross(out: Any, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
               pxy: np.ndarray, names: Sequence[str] = ("x", "y"), title: str = "",
               unit: str = "unit", logx: bool = False, fmt: Optional[str] = None,
               scaling: str = "density") -> Any:
    """Both densities in dB and, on a second axis, the coherence; saved to ``out``."""
    fig = figure()
    ax = fig.add_subplot()
    shown = frequency_axis(ax, f, logx)
    fs = f[shown]
    kind = _kind(scaling)
    lines = ax.plot(fs, to_db(pxx)[shown], lw=0.8, color="C0", label=f"{kind} {names[0]}")
    lines += ax.plot(fs, to_db(pyy)[shown], lw=0.8, color="C1", label=f"{kind} {names[1]}")
    ax.set_ylabel(level_label(unit, scaling))
    ax2 = ax.twinx()
    lines += ax2.plot(fs, coherence(pxx, pyy, pxy)[shown], lw=0.8, color="C2",
                      label="coherence")
    ax2.set_ylabel("Magnitude-squared coherence")
    ax2.set_ylim(0.0, 1.05)
    ax.legend(lines, [ln.get_label() for ln in lines], loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    save(fig, out, fmt)
    return fig
