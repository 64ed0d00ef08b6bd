"""pelmora lombscargle: an uneven series with gaps and bad cells against
pelmora.lombscargle, ISO dates against seconds, the false-alarm bound against astropy's,
and misuse in one line."""

import numpy as np
import pytest

import pelmora
from pelmora import cli
from pelmora.cli.lombscargle import FalseAlarm

TONE_HZ = 0.137
BAD_ROWS = {5: "", 9: "n/a"}  # row: the value cell written instead of the number
START = np.datetime64("2024-03-01T12:00:00", "ms")


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """A sine in noise sampled about once a second, 30 % of the samples dropped and the
    rest shuffled; the same rows with seconds and with ISO dates as times."""
    rng = np.random.default_rng(7)
    t = np.arange(400) + np.round(rng.uniform(-0.3, 0.3, 400), 3)  # whole milliseconds
    t = rng.permutation(t[rng.random(t.size) > 0.3])
    y = 2.0 * np.sin(2 * np.pi * TONE_HZ * t) + rng.standard_normal(t.size) + 5.0
    err = rng.uniform(0.5, 2.0, t.size)
    folder = tmp_path_factory.mktemp("lombscargle")
    for name, times in (("s.csv", [f"{v:.3f}" for v in t]),
                        ("d.csv", [str(START + np.timedelta64(int(round(v * 1000)), "ms"))
                                   .replace("T", " ") for v in t])):
        rows = [f"{time},{BAD_ROWS.get(i, repr(float(v)))},{float(e)!r}"
                for i, (time, v, e) in enumerate(zip(times, y, err))]
        (folder / name).write_text("\n".join(["t,flux,err", *rows]) + "\n")
    good = np.ones(t.size, bool)
    good[list(BAD_ROWS)] = False
    order = np.argsort(t[good])
    return folder, t[good][order], y[good][order], err[good][order]


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("weighted", [False, True], ids=["equal", "errors"])
def test_csv_is_the_librarys_periodogram_and_peaks_its_tone(series, tmp_path, capsys,
                                                           weighted):
    folder, t, y, err = series
    out, png = tmp_path / "ls.csv", tmp_path / "ls.png"
    code, text, note = run(capsys, "lombscargle", folder / "s.csv", "--time", "t",
                           *(["--errors", "err"] if weighted else []),
                           "--out", out, "--plot", png)
    assert code == 0, note
    assert note.startswith(f"pelmora: note: skipped {len(BAD_ROWS)} of") and \
        note.count("\n") == 1
    f, power = np.loadtxt(out, delimiter=",", skiprows=1, unpack=True)
    span = t[-1] - t[0]
    np.testing.assert_allclose(f[[0, -1]], [1 / span, 0.5 / np.median(np.diff(t))])
    assert np.diff(f).max() <= 1 / (5 * span) * (1 + 1e-9)
    expected = pelmora.lombscargle(t - t[0], y, 2 * np.pi * f, normalize=True,
                                   floating_mean=True, weights=1 / err ** 2 if weighted
                                   else None)
    np.testing.assert_allclose(power, expected, rtol=1e-12, atol=1e-15)
    rank, top_hz, _, top_power, fap = text.splitlines()[3].split()
    assert abs(float(top_hz) - TONE_HZ) < 1 / span
    assert float(top_power) == pytest.approx(power.max(), abs=1e-6)
    assert float(fap) < 1e-10
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_iso_dates_give_what_seconds_give(series, tmp_path, capsys):
    folder = series[0]
    tables = []
    for name, column in (("s.csv", "t"), ("d.csv", "t")):
        out = tmp_path / f"{name}.out.csv"
        code, text, _ = run(capsys, "lombscargle", folder / name, "--time", column,
                            "--out", out)
        assert code == 0
        tables.append(np.loadtxt(out, delimiter=",", skiprows=1))
    assert "(ISO dates)" in text
    np.testing.assert_allclose(tables[1], tables[0], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("weighted", [False, True], ids=["equal", "errors"])
def test_false_alarm_is_astropys_baluev_bound(series, weighted):
    from astropy.timeseries import LombScargle

    _, t, y, err = series
    powers = np.array([0.02, 0.05, 0.08, 0.12, 0.2, 0.3])
    dy = err if weighted else None
    model = LombScargle(t, y, dy, fit_mean=True, center_data=True)
    # astropy moves the top of the band onto its own grid: the bound is compared there
    _, fmax = model.autofrequency(maximum_frequency=0.45, return_freq_limits=True)
    theirs = model.false_alarm_probability(powers, method="baluev", maximum_frequency=fmax)
    bound = FalseAlarm(t.size, fmax, t, None if dy is None else 1 / err ** 2)
    np.testing.assert_allclose(bound(powers), theirs, rtol=1e-6)
    for probability in (0.01, 0.001):
        assert bound(bound.level(probability)) == pytest.approx(probability, rel=1e-9)


@pytest.mark.parametrize("argv, message", [
    (["--time", "when"], "no column 'when' for --time; the columns are 't', 'flux', 'err'"),
    (["--time", "t", "--fmin", 0.3, "--fmax", 0.2], "--fmin 0.3 must be below --fmax 0.2"),
    (["--time", "t", "--fmax", 0], "argument --fmax: must be a positive number"),
    (["--time", "t", "--weights", "err", "--errors", "err"], "not allowed with"),
], ids=["unknown-column", "empty-band", "zero-fmax", "weights-and-errors"])
def test_misuse_is_one_line_and_status_2(series, capsys, argv, message):
    code, out, err = run(capsys, "lombscargle", series[0] / "s.csv", *argv)
    assert code == 2 and out == ""
    assert err.startswith("pelmora: error: ") and err.count("\n") == 1 and message in err


def test_help_lists_and_explains_the_command(capsys):
    assert "lombscargle" in run(capsys, "--help")[1]
    code, text, _ = run(capsys, "lombscargle", "--help")
    assert code == 0 and "Baluev" in text and "--oversample" in text
