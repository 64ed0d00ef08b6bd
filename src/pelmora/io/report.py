"""What the ``pelmora`` command reports: peak tables, CSV files and plots."""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from pelmora._extras import install_hint
from pelmora.core.coherence import coherence_of
from pelmora.io.units import Level


class PlotUnavailable(Exception):
    """matplotlib, the optional extra for plots, is not installed."""


def coherence(pxx: np.ndarray, pyy: np.ndarray, pxy: np.ndarray) -> np.ndarray:
    """Magnitude-squared coherence, in float64 whatever the densities' type; NaN where
    a density is 0, shown as ``nan`` in the tables and the CSV and as a gap in the plot:
    a silent channel has no coherence, and 0 would claim that it has none with the other."""
    return coherence_of(np.asarray(pxx, dtype=np.float64), np.asarray(pyy, dtype=np.float64),
                        np.asarray(pxy, dtype=np.complex128), warn=False)


def to_db(p: np.ndarray) -> np.ndarray:
    """10 log10(p), NaN where p is not positive (so plots leave a gap)."""
    return Level().db(p)


def save_csv(out: Any, columns: Sequence[np.ndarray], names: Sequence[str]) -> None:
    """Columns of numbers under a header line of their names (in UTF-8: units such as
    m/s² and √Hz), every digit kept."""
    table = np.column_stack([np.asarray(c, dtype=np.float64) for c in columns])
    np.savetxt(out, table, delimiter=",", header=",".join(names), comments="", fmt="%.17g",
               encoding="utf-8")


def write_psd_csv(out: Any, f: np.ndarray, p: np.ndarray, scaling: str = "density",
                  level: Level = Level()) -> None:
    """Columns frequency_Hz and psd (power_spectrum with scaling 'spectrum'), its unit
    in its name (``psd [Pa²/Hz]``), to a path or a file object."""
    save_csv(out, [f, level.values(p)], ["frequency_Hz", level.column(scaling)])


def write_cross_csv(out: Any, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
                    pxy: np.ndarray, level: Level = Level(), scaling: str = "density"
                    ) -> None:
    """Columns frequency_Hz, pxx, pyy, pxy_re, pxy_im (each named with its unit) and
    coherence, to a path or a file object."""
    names = [level.column(scaling, name) for name in ("pxx", "pyy", "pxy_re", "pxy_im")]
    save_csv(out, [f, pxx, pyy, pxy.real, pxy.imag, coherence(pxx, pyy, pxy)],
             ["frequency_Hz", *names, "coherence"])


def require_matplotlib() -> None:
    """Raise PlotUnavailable if matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401
    except ImportError:
        raise PlotUnavailable("plots need matplotlib, which is not installed; "
                              f"install it with: {install_hint('plot')}") from None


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


# A peak's label: offset from its marker (points), up and to the right, or up and to
# the left when it would run out of the axes on the right.
LABEL_OFFSET = (4.0, 6.0)
# Room above the data for the labels, as a share of the level axis' span.
LABEL_ROOM = 0.15
# Rounds of placing the labels, each giving the level axis more room above, before the
# labels are left where they are.
LABEL_ROUNDS = 5
# Pixels kept between a label and the axes' edge (a picture saved at another resolution
# draws its text a little wider or narrower).
LABEL_MARGIN = 3.0


def mark_peaks(ax: Any, f: np.ndarray, db: np.ndarray, marks: Sequence[int],
               shown: np.ndarray, text: Optional[Callable[[float], str]] = None
               ) -> List[Any]:
    """A marker and a label at each of the bins ``marks`` (indices into f) that is shown
    and has a level: ``text(frequency)``, by default the frequency in Hz; room made above
    the data for the labels, which are returned (for place_labels, once everything else
    is drawn)."""
    labels = []
    for k in marks:
        k = int(k)
        if 0 <= k < f.size and shown[k] and np.isfinite(db[k]):
            ax.plot(f[k], db[k], "v", color="C3", ms=6)
            labels.append(ax.annotate(text(f[k]) if text else f"{f[k]:g} Hz", (f[k], db[k]),
                                      textcoords="offset points", xytext=LABEL_OFFSET,
                                      fontsize=8))
    if labels:
        bottom, top = ax.get_ylim()
        ax.set_ylim(bottom, top + LABEL_ROOM * (top - bottom))
    return labels


def place_labels(fig: Any, ax: Any, labels: List[Any], legend: Any = None) -> None:
    """Keep the peak labels inside the axes and apart: a label that would run out on
    the right goes to the left of its marker, labels that overlap are lifted, and the
    level axis grows above until the lifted labels fit under its top. Then the legend,
    if any, goes to the first corner where it hides no label."""
    if not labels:
        return
    # The curves take most of a draw and move no label: left out while the labels are
    # placed (the axes' limits are set by now, so they change nothing else either).
    curves = [a for a in (*ax.lines, *ax.collections) if a.get_visible()]
    for artist in curves:
        artist.set_visible(False)
    try:
        _place_labels(fig, ax, labels)
    finally:
        for artist in curves:
            artist.set_visible(True)
    if legend is not None:
        renderer = fig.canvas.get_renderer()
        boxes = [label.get_window_extent(renderer) for label in labels]
        for loc in ("upper right", "upper left", "lower left", "lower right"):
            if hasattr(legend, "set_loc"):
                legend.set_loc(loc)
            else:  # matplotlib before 3.8
                legend._loc = legend.codes[loc]
            if not any(legend.get_window_extent(renderer).overlaps(b) for b in boxes):
                break


def _place_labels(fig: Any, ax: Any, labels: List[Any]) -> None:
    for round_ in range(LABEL_ROUNDS):
        for label in labels:
            label.set_horizontalalignment("left")
            label.xyann = LABEL_OFFSET
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        inside = ax.get_window_extent(renderer)
        for label in labels:
            if label.get_window_extent(renderer).x1 > inside.x1 - LABEL_MARGIN:
                label.set_horizontalalignment("right")
                label.xyann = (-LABEL_OFFSET[0], LABEL_OFFSET[1])
        _separate_labels(fig, labels, draw=False)
        # Each label's top stands `above` pixels over its marker, `height` over the
        # axes' bottom; with the axis' span grown from `span` to `wanted`, a marker
        # comes down to height·span/wanted, and its label fits if that leaves `above`.
        bottom, top = ax.get_ylim()
        span, wanted = top - bottom, top - bottom
        for label in labels:
            height = ax.transData.transform(label.xy)[1] - inside.y0
            above = label.get_window_extent(renderer).y1 - inside.y0 - height
            if height + above > inside.height - LABEL_MARGIN:
                if above + LABEL_MARGIN >= inside.height:
                    wanted = span  # stacked higher than the axes: leave them
                    break
                wanted = max(wanted, height * span / (inside.height - above - LABEL_MARGIN))
        if wanted == span or round_ == LABEL_ROUNDS - 1:
            break
        ax.set_ylim(bottom, bottom + wanted)


def _separate_labels(fig: Any, labels: List[Any], draw: bool = True) -> None:
    """Lift labels that overlap others until none does, lowest frequencies first."""
    if len(labels) < 2:
        return
    if draw:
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


# How the level axis shows densities: in dB, or as values on a log or a linear axis.
YSCALES = ("db", "log", "linear")
# Curves of one plot share the ten colours of the cycle; the next ten are dashed, ...
LINE_STYLES = ("-", "--", ":", "-.")


def shown_levels(level: Level, p: np.ndarray, yscale: str = "db") -> np.ndarray:
    """What the level axis draws of a density: its dB, or its values (the square root
    with --asd) for a log or a linear axis."""
    return level.db(p) if yscale == "db" else level.values(p)


def level_axis(ax: Any, level: Level, scaling: str, yscale: str = "db") -> None:
    """The level axis' label and scale: dB re the reference, or the values' unit."""
    if yscale == "db":
        ax.set_ylabel(level.axis_label(scaling))
        return
    what = level.axis_label(scaling).rsplit(" (dB re ", 1)[0]
    ax.set_ylabel(f"{what} ({level.value_unit(scaling)})")
    ax.set_yscale(yscale)


def line_style(k: int) -> dict:
    """Colour and dash of the k-th curve: no two of up to 40 curves look alike."""
    return dict(color=f"C{k % 10}", linestyle=LINE_STYLES[(k // 10) % len(LINE_STYLES)])


def plot_psd(out: Any, f: np.ndarray, p: np.ndarray, title: str = "",
             level: Level = Level(), marks: Sequence[int] = (), logx: bool = False,
             fmt: Optional[str] = None, scaling: str = "density", yscale: str = "db") -> Any:
    """Density in dB (or its values on a log or linear axis, ``yscale``) against
    frequency, the bins ``marks`` marked as peaks; saved to ``out`` (path or file)."""
    fig = figure()
    ax = fig.add_subplot()
    shown = frequency_axis(ax, f, logx)
    db = shown_levels(level, p, yscale)
    ax.plot(f[shown], db[shown], lw=0.8, color="C0", label=level.kind(scaling))
    level_axis(ax, level, scaling, yscale)
    labels = mark_peaks(ax, f, db, marks, shown)
    if title:
        ax.set_title(title, fontsize=10)
    place_labels(fig, ax, labels)
    save(fig, out, fmt)
    return fig


def plot_cross(out: Any, f: np.ndarray, pxx: np.ndarray, pyy: np.ndarray,
               pxy: np.ndarray, names: Sequence[str] = ("x", "y"), title: str = "",
               level: Level = Level(), logx: bool = False, fmt: Optional[str] = None,
               scaling: str = "density") -> Any:
    """Both densities in dB above, the coherence in its own panel below, its undefined
    bins (a density of exactly 0) marked on the axis; saved to ``out``."""
    fig = figure((9, 7.5))
    ax, below = fig.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    shown = frequency_axis(below, f, logx)
    ax.grid(True, which="both" if logx else "major", alpha=0.3)
    fs = f[shown]
    kind = level.kind(scaling)
    ax.plot(fs, level.db(pxx)[shown], lw=0.8, color="C0", label=f"{kind} {names[0]}")
    ax.plot(fs, level.db(pyy)[shown], lw=0.8, color="C1", label=f"{kind} {names[1]}")
    ax.set_ylabel(level.axis_label(scaling))
    ax.legend(loc="upper right", fontsize=8)
    below.plot(fs, coherence(pxx, pyy, pxy)[shown], lw=0.8, color="C2", label="coherence")
    silent = ((np.asarray(pxx) == 0) | (np.asarray(pyy) == 0))[shown]
    if silent.any():
        below.plot(fs[silent], np.zeros(int(silent.sum())), "x", color="C3", ms=5,
                   clip_on=False, label="undefined: a density is 0")
        below.legend(loc="upper right", fontsize=8)
    below.set_ylabel("Magnitude-squared\ncoherence")
    below.set_ylim(0.0, 1.05)
    if title:
        ax.set_title(title, fontsize=10)
    save(fig, out, fmt)
    return fig


def plot_channels(out: Any, f: np.ndarray, dens: Sequence[np.ndarray], names: Sequence[str],
                  title: str = "", level: Level = Level(), logx: bool = False,
                  fmt: Optional[str] = None, scaling: str = "density",
                  yscale: str = "db") -> Any:
    """The density of each channel in dB (or as ``yscale`` says), overlaid, with a
    legend; past ten curves the colours repeat with another dash; saved to ``out``."""
    fig = figure()
    ax = fig.add_subplot()
    shown = frequency_axis(ax, f, logx)
    for k, (p, name) in enumerate(zip(dens, names)):
        ax.plot(f[shown], shown_levels(level, p, yscale)[shown], lw=0.8, label=name,
                **line_style(k))
    level_axis(ax, level, scaling, yscale)
    ax.legend(loc="upper right", fontsize=8, ncols=1 + (len(names) - 1) // 12)
    if title:
        ax.set_title(title, fontsize=10)
    save(fig, out, fmt)
    return fig
