"""What the ``pelmora`` command reports: peak tables, CSV files and plots."""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np


class PlotUnavailable(Exception):
    """matplotlib, the optional extra for plots, is not installed."""


def find_peaks(p: np.ndarray, count: int) -> np.ndarray:
    """Indices of the ``count`` largest local maxima of ``p``, largest first.

    A bin is a local maximum when it is above its left neighbour and not below
    its right one; the first and last bins count when they are above their only
    neighbour.
    """
    p = np.asarray(p, dtype=np.float64)
    n = p.size
    if n == 0 or count <= 0:
        return np.zeros(0, dtype=np.intp)
    if n == 1:
        return np.zeros(1, dtype=np.intp)
    peak = np.zeros(n, dtype=bool)
    peak[1:-1] = (p[1:-1] > p[:-2]) & (p[1:-1] >= p[2:])
    peak[0] = p[0] > p[1]
    peak[-1] = p[-1] > p[-2]
    idx = np.flatnonzero(peak)
    return idx[np.argsort(-p[idx], kind="stable")][:count]


def coherence(pxx: np.ndarray, pyy: np.ndarray, pxy: np.ndarray) -> np.ndarray:
    """Magnitude-squared coherence |pxy|^2 / (pxx * pyy); 0 where a density is 0."""
    den = np.asarray(pxx, dtype=np.float64) * np.asarray(pyy, dtype=np.float64)
    pxy = np.asarray(pxy, dtype=np.complex128)
    num = pxy.real ** 2 + pxy.imag ** 2
    out = np.zeros_like(den)
    np.divide(num, den, out=out, where=den > 0)
    return out


def to_db(p: np.ndarray) -> np.ndarray:
    """10 log10(p), NaN where p is not positive (so plots leave a gap)."""
    p = np.asarray(p, dtype=np.float64)
    out = np.full_like(p, np.nan)
    np.log10(p, out=out, where=p > 0)
    return 10.0 * out


def psd_peaks_table(f: np.ndarray, p: np.ndarray, count: int) -> str:
    lines = [f"# {'rank':>4}  {'frequency_Hz':>14}  {'density':>13}  {'density_dB':>10}"]
    idx = find_peaks(p, count)
    db = to_db(p[idx])
    for rank, (k, level) in enumerate(zip(idx, db), 1):
        lines.append(f"  {rank:>4}  {f[k]:>14.10g}  {float(p[k]):>13.6e}  {level:>10.2f}")
    if count > 0 and not len(idx):
        lines.append("# no peaks: the density is flat")
    return "\n".join(lines)


def cross_peaks_table(f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
                      pxy: np.ndarray, count: int) -> str:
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
        lines.append("# no peaks: the cross density is flat")
    return "\n".join(lines)


def _save_csv(path: str, columns: Sequence[np.ndarray], names: Sequence[str]) -> None:
    table = np.column_stack([np.asarray(c, dtype=np.float64) for c in columns])
    np.savetxt(path, table, delimiter=",", header=",".join(names), comments="", fmt="%.17g")


def write_psd_csv(path: str, f: np.ndarray, p: np.ndarray) -> None:
    """Columns frequency_Hz, psd."""
    _save_csv(path, [f, p], ["frequency_Hz", "psd"])


def write_cross_csv(path: str, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
                    pxy: np.ndarray) -> None:
    """Columns frequency_Hz, pxx, pyy, pxy_re, pxy_im, coherence."""
    _save_csv(path, [f, pxx, pyy, pxy.real, pxy.imag, coherence(pxx, pyy, pxy)],
              ["frequency_Hz", "pxx", "pyy", "pxy_re", "pxy_im", "coherence"])


def require_matplotlib() -> None:
    """Raise PlotUnavailable if matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401
    except ImportError:
        raise PlotUnavailable("plots need matplotlib, which is not installed; "
                              "install it with: pip install 'pelmora[plot]'") from None


def _figure() -> Any:
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(9, 5), layout="constrained")
    FigureCanvasAgg(fig)  # render with Agg, whatever backend pyplot would pick
    return fig


def plot_psd(path: str, f: np.ndarray, p: np.ndarray, title: str = "",
             unit: str = "unit", peaks: int = 5) -> Any:
    """Density in dB against frequency, strongest peaks marked; saved to ``path``."""
    fig = _figure()
    ax = fig.add_subplot()
    db = to_db(p)
    ax.plot(f, db, lw=0.8, color="C0", label="PSD")
    for k in find_peaks(p, peaks):
        ax.plot(f[k], db[k], "v", color="C3", ms=6)
        ax.annotate(f"{f[k]:g} Hz", (f[k], db[k]), textcoords="offset points",
                    xytext=(4, 6), fontsize=8)
    ax.set_xlabel("Frequency (Hz)")
    ax.set_ylabel(f"PSD (dB re 1 {unit}\u00b2/Hz)")
    ax.set_xlim(f[0], f[-1])
    ax.grid(True, alpha=0.3)
    if title:
        ax.set_title(title, fontsize=10)
    fig.savefig(path, dpi=110)
    return fig


def plot_cross(path: str, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
               pxy: np.ndarray, names: Sequence[str] = ("x", "y"), title: str = "",
               unit: str = "unit") -> Any:
    """Both densities in dB and, on a second axis, the coherence; saved to ``path``."""
    fig = _figure()
    ax = fig.add_subplot()
    lines = ax.plot(f, to_db(pxx), lw=0.8, color="C0", label=f"PSD {names[0]}")
    lines += ax.plot(f, to_db(pyy), lw=0.8, color="C1", label=f"PSD {names[1]}")
    ax.set_xlabel("Frequency (Hz)")
    ax.set_ylabel(f"PSD (dB re 1 {unit}\u00b2/Hz)")
    ax.set_xlim(f[0], f[-1])
    ax.grid(True, alpha=0.3)
    ax2 = ax.twinx()
    lines += ax2.plot(f, coherence(pxx, pyy, pxy), lw=0.8, color="C2", label="coherence")
    ax2.set_ylabel("Magnitude-squared coherence")
    ax2.set_ylim(0.0, 1.05)
    ax.legend(lines, [ln.get_label() for ln in lines], loc="upper right", fontsize=8)
    if title:
        ax.set_title(title, fontsize=10)
    fig.savefig(path, dpi=110)
    return fig
