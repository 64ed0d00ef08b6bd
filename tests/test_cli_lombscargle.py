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
                           *(["--errors", "err"] if weighted else []), "--detrend", "none",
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
                            "--time-unit", "s", "--out", out)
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


# ---- dated series: a trend removed, periods in years or days --------------------------

@pytest.fixture(scope="module")
def monthly(tmp_path_factory):
    """Monthly means over 40 years, a tenth of the months missing (empty cells): a
    rising, curving trend far larger than an annual cycle of amplitude 3, and noise."""
    rng = np.random.default_rng(5)
    months = np.arange(np.datetime64("1980-01"), np.datetime64("2020-01"),
                       dtype="datetime64[M]")
    days = months.astype("datetime64[D]") + np.timedelta64(14, "D")
    years = (days - days[0]).astype(float) / 365.25
    level = 340 + 1.5 * years + 0.012 * years ** 2 + 3 * np.sin(2 * np.pi * years) \
        + 0.3 * rng.standard_normal(years.size)
    cells = [f"{v:.2f}" if rng.random() > 0.1 else "" for v in level]
    path = tmp_path_factory.mktemp("monthly") / "co2.csv"
    path.write_text("date,ppm\n" + "".join(f"{d},{c}\n" for d, c in zip(days, cells)))
    return path


def peak_rows(text):
    lines = text.splitlines()
    return lines[2].split()[1:], [line.split() for line in lines[3:]]


@pytest.mark.parametrize("detrend", [[], ["--detrend", "linear"]], ids=["default", "linear"])
def test_a_dated_series_has_its_trend_removed_and_its_year_found(monthly, capsys, detrend):
    code, text, err = run(capsys, "lombscargle", monthly, "--time", "date", *detrend)
    assert code == 0, err
    header, rows = peak_rows(text)
    assert header == ["rank", "frequency_per_year", "period_year", "power", "false_alarm"]
    assert float(rows[0][2]) == pytest.approx(1.0, abs=0.01)
    assert float(rows[0][4]) < 1e-30  # the annual cycle is the residual's main part
    assert "trend: a straight line removed" in text


def test_without_detrending_the_trend_leaks_into_the_lowest_frequencies(monthly, capsys):
    code, text, _ = run(capsys, "lombscargle", monthly, "--time", "date", "--detrend", "none")
    assert code == 0
    _, rows = peak_rows(text)
    assert float(rows[0][2]) > 10  # a period of decades: the trend, not the year


def test_linear_detrending_is_the_weighted_least_squares_line(series, tmp_path, capsys):
    folder, t, y, err = series
    out = tmp_path / "ls.npz"
    code, _, note = run(capsys, "lombscargle", folder / "s.csv", "--time", "t", "--errors",
                        "err", "--time-unit", "s", "--out", out)
    assert code == 0, note
    got = np.load(out)
    w = 1 / err ** 2
    line = np.polyval(np.polyfit(t, y, 1, w=np.sqrt(w)), t)  # polyfit weighs residuals
    expected = pelmora.lombscargle(t - t[0], y - line, 2 * np.pi * got["frequency_Hz"],
                                   normalize=True, floating_mean=True, weights=w)
    np.testing.assert_allclose(got["power"], expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("unit, days, frequency, period", [
    ([], 300, "frequency_per_day", "period_day"),  # dates over less than two years
    ([], 3000, "frequency_per_year", "period_year"),
    (["--time-unit", "h"], 300, "frequency_per_h", "period_h"),
])
def test_dates_are_told_in_days_or_years(tmp_path, capsys, unit, days, frequency, period):
    rng = np.random.default_rng(3)
    t = np.sort(rng.uniform(0, days, 400))
    y = np.sin(2 * np.pi * t / 29.5) + 0.2 * rng.standard_normal(t.size)
    stamps = np.datetime64("2001-01-01T00:00", "s") + (t * 86400).astype("timedelta64[s]")
    path = tmp_path / "moon.csv"
    path.write_text("when,v\n" + "".join(f"{s},{float(v)!r}\n" for s, v in zip(stamps, y)))
    code, text, err = run(capsys, "lombscargle", path, "--time", "when", *unit)
    assert code == 0, err
    header, rows = peak_rows(text)
    assert header[1:3] == [frequency, period]
    in_days = {"period_day": 1, "period_year": 365.25, "period_h": 1 / 24}[period]
    assert float(rows[0][2]) * in_days == pytest.approx(29.5, rel=0.02)


@pytest.mark.parametrize("unit, frequency, period", [
    ([], "frequency", "period"),  # numbers of no unit named: no unit claimed
    (["--time-unit", "year"], "frequency_per_year", "period_year"),
])
def test_numeric_times_are_in_the_unit_named(tmp_path, capsys, unit, frequency, period):
    years = np.arange(1700, 2000)
    counts = 80 + 60 * np.sin(2 * np.pi * (years - 1700) / 11.0)
    path = tmp_path / "spots.csv"
    path.write_text("year,count\n" + "".join(f"{a},{float(b)!r}\n" for a, b in zip(years, counts)))
    out = tmp_path / "spots.csv.out.csv"
    code, text, err = run(capsys, "lombscargle", path, "--time", "year", *unit, "--out", out)
    assert code == 0, err
    header, rows = peak_rows(text)
    assert header[1:3] == [frequency, period]
    assert float(rows[0][2]) == pytest.approx(11.0, rel=0.01)
    assert open(out).readline().strip() == f"{frequency},power"
    assert "period_s" not in text and " Hz" not in text
