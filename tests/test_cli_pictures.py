"""The pictures of the pelmora command, inspected as the figures they are drawn from:
digital silence in a spectrogram, the peak labels of psd and psd --confidence (inside the
axes, also on a log frequency axis), the unreliable bins of a frequency response, and
the names of a power spectrum."""

import numpy as np
import pytest
import scipy.signal

from pelmora import cli
from pelmora.cli import analysis
from pelmora.cli import spectrogram as cli_spectrogram
from pelmora.io import report
from pelmora.io.units import Level

pytest.importorskip("matplotlib")

RATE = 1000.0
N = 60000


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """tones.npy: four tones in faint noise, three of them close to Nyquist; gap.npy:
    noise with 20 s of digital silence in the middle; zeros.npy: nothing but silence;
    io.npy: noise and a low-pass filtered copy of it."""
    folder = tmp_path_factory.mktemp("pictures")
    rng = np.random.default_rng(7)
    t = np.arange(N) / RATE
    tones = (np.sin(2 * np.pi * 120 * t) + np.sin(2 * np.pi * 480 * t)
             + np.sin(2 * np.pi * 497 * t) + 0.8 * np.sin(2 * np.pi * 499 * t)
             + 0.01 * rng.standard_normal(N))
    gap = rng.standard_normal(N)
    gap[20000:40000] = 0.0
    x = rng.standard_normal(N)
    y = scipy.signal.lfilter(scipy.signal.firwin(31, 0.3), 1.0, x) \
        + 0.05 * rng.standard_normal(N)
    paths = {}
    for name, data in (("tones.npy", tones), ("gap.npy", gap), ("zeros.npy", np.zeros(N)),
                       ("io.npy", np.column_stack([x, y]))):
        paths[name] = str(folder / name)
        np.save(paths[name], data)
    return paths


@pytest.fixture
def figures(monkeypatch):
    """The figures the command saves, in order."""
    saved = []
    save = report.save

    def keep(fig, out, fmt):
        saved.append(fig)
        save(fig, out, fmt)

    monkeypatch.setattr(report, "save", keep)
    return saved


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    assert code == 0, err
    return out, err


def boxes_inside(fig, ax):
    """Each label's box and whether it lies within the axes', as drawn."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    frame = ax.get_window_extent(renderer)
    boxes = [t.get_window_extent(renderer) for t in ax.texts]
    return [(b, frame.x0 <= b.x0 and b.x1 <= frame.x1 and frame.y0 <= b.y0
             and b.y1 <= frame.y1) for b in boxes]


def pixel(fig, ax, x, y):
    """The RGB colour drawn at data point (x, y) of ax."""
    fig.canvas.draw()
    image = np.asarray(fig.canvas.buffer_rgba())
    col, row = ax.transData.transform((x, y))
    return image[image.shape[0] - 1 - int(round(row)), int(round(col)), :3]


# ---- spectrogram --------------------------------------------------------------------

def test_digital_silence_is_drawn_at_the_bottom_of_the_colour_scale(files, tmp_path,
                                                                    capsys, figures):
    run(capsys, "spectrogram", files["gap.npy"], "--rate", RATE, "--nperseg", 256,
        "--plot", tmp_path / "gap.png")
    fig, = figures
    ax = fig.axes[0]
    mesh = ax.collections[0]
    values = mesh.get_array()
    assert not np.ma.getmaskarray(values).any() and np.all(np.isfinite(values))
    lowest = np.round(255 * np.array(mesh.cmap(0.0)[:3])).astype(int)
    # The middle of the silence, not a white hole; the noise around it in other colours.
    np.testing.assert_allclose(pixel(fig, ax, 30.0, 250.0), lowest, atol=2)
    assert np.abs(pixel(fig, ax, 10.0, 250.0).astype(int) - lowest).max() > 20
    assert mesh.colorbar.extend in ("min", "both")  # the bar says there is less


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("options", [[], ["--logy", "--hold", "max"], ["--vmin", 10],
                                     ["--vmax", -200]])
def test_a_silent_recording_still_gives_a_picture(files, tmp_path, capsys, figures, options):
    png, npz = tmp_path / "zeros.png", tmp_path / "zeros.npz"
    out, err = run(capsys, "spectrogram", files["zeros.npy"], "--rate", RATE,
                   "--plot", png, "--out", npz, *options)
    assert err == ""
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    fig, = figures
    ax = fig.axes[0]
    mesh = ax.collections[0]
    bottom, top = mesh.norm.vmin, mesh.norm.vmax
    assert np.isfinite([bottom, top]).all() and bottom < top
    assert np.all(mesh.get_array() == bottom)
    lowest = np.round(255 * np.array(mesh.cmap(0.0)[:3])).astype(int)
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    np.testing.assert_allclose(pixel(fig, ax, (x0 + x1) / 2, (y0 + y1) / 2), lowest, atol=2)


@pytest.mark.parametrize("vmin, vmax, want", [
    (None, None, (-120.0, 0.0)),       # all silence: 120 dB below 0 dB
    (10.0, None, (10.0, 130.0)),       # a bottom above every level
    (None, -200.0, (-320.0, -200.0)),  # a top below every level
])
def test_the_colour_scale_always_spans_some_range(vmin, vmax, want):
    with np.errstate(divide="ignore"):
        db = 10 * np.log10(np.zeros((3, 4)))
    assert cli_spectrogram.colour_range(db, vmin, vmax) == want
    assert cli_spectrogram.colour_range(np.full((3, 4), -50.0), None, None) == (-170.0, -50.0)
    assert cli_spectrogram.colour_range(np.array([-10.0, -300.0, -np.inf]), None, None) \
        == (-130.0, -10.0)


@pytest.mark.parametrize("scaling, label", [
    ("density", "PSD (dB re 1 unit\u00b2/Hz)"),
    ("spectrum", "Power spectrum (dB re 1 unit\u00b2)"),
])
def test_spectrogram_colour_bar_names_the_scaling(files, tmp_path, capsys, figures, scaling,
                                                  label):
    run(capsys, "spectrogram", files["gap.npy"], "--rate", RATE, "--scaling", scaling,
        "--plot", tmp_path / "s.png")
    assert figures[0].axes[0].collections[0].colorbar.ax.get_ylabel() == label


# ---- peak labels ----------------------------------------------------------------------

def labels_of(fig):
    return [t.get_text() for t in fig.axes[0].texts]


@pytest.mark.parametrize("logx", [False, True])
@pytest.mark.parametrize("scaling", ["density", "spectrum"])
def test_confidence_plot_keeps_the_plain_plots_peaks_and_label(files, tmp_path, capsys,
                                                               figures, monkeypatch, logx,
                                                               scaling):
    calls = []
    writers = analysis.writers
    monkeypatch.setattr(analysis, "writers",
                        lambda *a, **k: calls.append((a, k)) or writers(*a, **k))
    argv = ["psd", files["tones.npy"], "--rate", RATE, "--nft", 4096, "--scaling", scaling,
            *(["--logx"] if logx else [])]
    run(capsys, *argv, "--plot", tmp_path / "plain.png")
    plain = figures[-1]
    assert sorted(labels_of(plain)) == ["120.117 Hz", "479.98 Hz", "497.07 Hz",
                                        "499.023 Hz"]
    run(capsys, *argv, "--confidence", 0.95, "--plot", tmp_path / "interval.png")
    # The confidence plot as the command draws it, with what psd passed to writers.
    a, k = calls[-1]
    fig = writers(*a, **k).plot()
    ax = fig.axes[0]
    assert labels_of(fig) == labels_of(plain)
    assert [t.xy for t in ax.texts] == [t.xy for t in plain.axes[0].texts]
    assert ax.get_ylabel() == plain.axes[0].get_ylabel() == Level().axis_label(scaling)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "95 % interval", "PSD" if scaling == "density" else "Power spectrum"]
    assert all(inside for _, inside in boxes_inside(fig, ax))
    # The legend hides no label.
    legend = ax.get_legend().get_window_extent(fig.canvas.get_renderer())
    assert not any(legend.overlaps(box) for box, _ in boxes_inside(fig, ax))


@pytest.mark.parametrize("logx", [False, True])
def test_peak_labels_stay_inside_the_axes(files, tmp_path, capsys, figures, logx):
    run(capsys, "psd", files["tones.npy"], "--rate", RATE, "--nft", 4096,
        *(["--logx"] if logx else []), "--plot", tmp_path / "p.png")
    fig, = figures
    placed = boxes_inside(fig, fig.axes[0])
    assert len(placed) == 4 and all(inside for _, inside in placed), placed
    boxes = [box for box, _ in placed]
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])


@pytest.mark.parametrize("logx", [False, True])
def test_a_crowd_of_peaks_at_the_top_right_corner_stays_inside(tmp_path, logx):
    f = np.arange(4097.0)
    p = np.ones_like(f)
    crowd = [4080, 4084, 4088, 4092, 4095, 4096]
    p[crowd] = 1e3
    fig = report.plot_psd(str(tmp_path / "p.png"), f, p, marks=crowd + [3], logx=logx)
    placed = boxes_inside(fig, fig.axes[0])
    assert len(placed) == len(crowd) + 1 and all(inside for _, inside in placed), placed
    boxes = [box for box, _ in placed]
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])


def test_marks_outside_the_shown_bins_are_skipped(tmp_path):
    f = np.arange(5.0)
    p = np.array([1.0, 2.0, 50.0, 0.0, 1.0])
    fig = report.plot_psd(str(tmp_path / "p.png"), f, p, marks=[0, 2, 3, 9, -1], logx=True)
    assert labels_of(fig) == ["2 Hz"]  # 0 Hz: not on a log axis; 3 Hz: no level


# ---- frequency response ---------------------------------------------------------------

@pytest.mark.parametrize("threshold", [None, 0.9])
def test_transfer_plot_greys_out_incoherent_bins(files, tmp_path, capsys, figures, threshold):
    out = tmp_path / "h.csv"
    given = [] if threshold is None else ["--min-coherence", threshold]
    run(capsys, "cross", files["io.npy"], "--rate", RATE, "--nft", 256, "--transfer", "H1",
        *given, "--out", out, "--plot", tmp_path / "h.png")
    threshold = analysis.MIN_COHERENCE if threshold is None else threshold
    table = np.genfromtxt(out, delimiter=",", names=True)
    coherence = table["coherence"]
    low = coherence < threshold
    assert low.any() and not low.all()  # the stop band, beyond the filter's cut-off
    fig, = figures
    top, bottom = fig.axes
    for ax, values in ((top, table["magnitude_dB"]), (bottom, table["phase_deg"])):
        grey, coloured = ax.get_lines()
        assert grey.get_color() == analysis.UNRELIABLE
        np.testing.assert_allclose(grey.get_ydata(), values, rtol=1e-12)
        shown = np.asarray(coloured.get_ydata(), dtype=float)
        assert np.all(np.isnan(shown[low]))
        np.testing.assert_allclose(shown[~low], values[~low], rtol=1e-12)
    names = [t.get_text() for t in top.get_legend().get_texts()]
    assert names == [f"coherence \u2265 {threshold:g}", f"coherence < {threshold:g}"]


@pytest.mark.filterwarnings("error")
def test_transfer_plot_with_a_silent_output_has_no_reliable_bin(files, tmp_path, capsys,
                                                                 figures):
    x = np.load(files["io.npy"])[:, 0]
    silent = tmp_path / "silent.npy"
    np.save(silent, np.column_stack([x, np.zeros_like(x)]))
    _, err = run(capsys, "cross", silent, "--rate", RATE, "--nft", 256, "--transfer", "H1",
                 "--plot", tmp_path / "h.png")
    # a response of -inf dB and no coherence, which is said
    assert err == ("pelmora: warning: coherence undefined (nan) at all 129 bins, where a "
                   "density is exactly 0\n")
    grey, coloured = figures[0].axes[0].get_lines()
    assert np.all(np.isnan(np.asarray(coloured.get_ydata(), dtype=float)))


# ---- power spectra called so ----------------------------------------------------------

def test_a_power_spectrum_is_not_called_a_density(tmp_path):
    f = np.arange(65.0)
    p = np.ones_like(f)
    for scaling, kind, header in (("density", "PSD", "frequency_Hz,psd [unit²/Hz]"),
                                  ("spectrum", "Power spectrum",
                                   "frequency_Hz,power_spectrum [unit²]")):
        fig = report.plot_psd(str(tmp_path / "p.png"), f, p, scaling=scaling)
        assert fig.axes[0].get_ylabel() == Level().axis_label(scaling)
        assert fig.axes[0].get_lines()[0].get_label() == kind
        fig = report.plot_cross(str(tmp_path / "c.png"), f, p, p, p + 0j, scaling=scaling,
                                names=("a", "b"))
        assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == [
            f"{kind} a", f"{kind} b"]
        assert [line.get_label() for line in fig.axes[1].get_lines()] == ["coherence"]
        report.write_psd_csv(tmp_path / "p.csv", f, p, scaling=scaling)
        assert (tmp_path / "p.csv").read_text(encoding="utf-8").splitlines()[0] == header
    assert "density" not in Level("V").axis_label("spectrum").lower()
    assert "/Hz" not in Level("V").axis_label("spectrum")


# ---- coherence in its own panel, undefined bins marked; many curves; amplitude axes ----

def test_cross_marks_the_bins_whose_coherence_is_undefined(tmp_path, capsys, figures):
    t = np.arange(8192)
    square = np.where((t // 2) % 2 == 0, 1.0, -1.0)  # no power at some bins
    pair = tmp_path / "pair.npy"
    np.save(pair, np.column_stack([square, np.sin(2 * np.pi * t / 4 + 0.3)]))
    _, err = run(capsys, "cross", pair, "--rate", RATE, "--nft", 256, "--out",
                 tmp_path / "c.csv", "--plot", tmp_path / "c.png")
    coherence = np.loadtxt(tmp_path / "c.csv", delimiter=",", skiprows=1)[:, -1]
    undefined = np.flatnonzero(np.isnan(coherence))
    assert undefined.size and f"coherence undefined (nan) at {undefined.size} bins" in err
    top, below = figures[0].axes
    marks = [line for line in below.get_lines() if line.get_marker() == "x"]
    np.testing.assert_array_equal(marks[0].get_xdata(), undefined * RATE / 256)
    assert below.get_ylabel().startswith("Magnitude-squared") and top.get_legend()


def test_more_curves_than_colours_differ_in_dash(tmp_path):
    f = np.arange(65.0)
    dens = [np.full(65, k + 1.0) for k in range(14)]
    fig = report.plot_channels(str(tmp_path / "p.png"), f, dens, [f"c{k}" for k in range(14)])
    styles = [(line.get_color(), line.get_linestyle()) for line in fig.axes[0].get_lines()]
    assert len(set(styles)) == 14


@pytest.mark.parametrize("yscale", ["log", "linear"])
def test_asd_on_an_amplitude_axis(tmp_path, capsys, figures, files, yscale):
    run(capsys, "psd", files["tones.npy"], "--rate", RATE, "--nft", 1024, "--asd",
        "--sensitivity", 2, "V/(m/s)", "--yscale", yscale, "--plot", tmp_path / "a.png")
    ax = figures[0].axes[0]
    assert ax.get_yscale() == yscale and ax.get_ylabel().endswith("((m/s)/√Hz)")
    x = np.load(files["tones.npy"])
    _, p = scipy.signal.welch(x if x.ndim == 1 else x[:, 0], fs=RATE, nperseg=1024)
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), np.sqrt(p) / 2, rtol=1e-9)
