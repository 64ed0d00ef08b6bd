"""The peaks pelmora psd lists, on a voiced recording with tones of known frequency and
level added: every tone at every resolution that resolves it, whatever the band asked for.

The recording is made here (no recording can be fetched where the tests run): a pulse
train of 110 to 130 Hz pitch with jitter, through three formant resonators, in
syllables, over pink room noise, stored as 16-bit PCM. Its harmonics and formants give
the broad, uneven spectrum of speech on which peaks went missing or appeared with the band.
"""

import numpy as np
import pytest
import scipy.signal
from scipy.io import wavfile

from pelmora import cli

RATE = 16000
SECONDS = 20
RESOLUTIONS = (4, 10, 25)  # Hz
TONES = (60, 700, 5000)  # mains hum, a whistle amid the formants, one in the quiet top
ABOVE_FLOOR_DB = 21.0  # at the coarsest resolution, so 20 dB even between bins


def voiced(rng):
    n = RATE * SECONDS
    t = np.arange(n) / RATE
    drift = 1 + 0.01 * rng.standard_normal(n).cumsum() / np.sqrt(n)
    pitch = 120 * (1 + 0.08 * np.sin(2 * np.pi * 0.3 * t)) * drift
    pulses = np.diff(np.floor(np.cumsum(pitch / RATE)), prepend=0.0)
    x = pulses.copy()
    for centre, bandwidth in ((500, 80), (1500, 120), (2500, 200)):
        r = np.exp(-np.pi * bandwidth / RATE)
        x += 3 * scipy.signal.lfilter(
            [1 - r], [1, -2 * r * np.cos(2 * np.pi * centre / RATE), r * r], pulses)
    x *= 0.5 * (1 - np.cos(2 * np.pi * 2.5 * t)) ** 2  # syllables
    x += 1e-3 * scipy.signal.lfilter([0.05], [1, -0.95], rng.standard_normal(n))
    return x / np.abs(x).max() * 0.3


def tone_amplitude(x, tone):
    """The amplitude that puts the tone ABOVE_FLOOR_DB over the median density of the
    16 bins on each side, at every resolution: a sine of amplitude A under a Hann window
    has a density of A² Nft / (3 rate) at its bin."""
    need = 0.0
    for rbw in RESOLUTIONS:
        nft = RATE // rbw
        f, p = scipy.signal.welch(x, fs=RATE, nperseg=nft)
        k = int(round(tone / (RATE / nft)))
        floor = np.median(np.r_[p[max(1, k - 16):k - 1], p[k + 2:k + 17]])
        need = max(need, np.sqrt(floor * 10 ** (ABOVE_FLOOR_DB / 10) * 3 * RATE / nft))
    return need


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    rng = np.random.default_rng(3)
    x = np.round(voiced(rng) * 32767) / 32768
    t = np.arange(x.size) / RATE
    for tone in TONES:
        x = x + tone_amplitude(x, tone) * np.sin(2 * np.pi * tone * t + rng.uniform(0, 6))
    path = tmp_path_factory.mktemp("voiced") / "voiced.wav"
    wavfile.write(path, RATE, np.round(x * 32767).astype(np.int16))
    return str(path)


def listed(capsys, path, *options):
    code = cli.main(["psd", path, "--peaks", "40", *map(str, options)])
    out, err = capsys.readouterr()
    assert code == 0, err
    header = next(line for line in out.splitlines() if line.startswith("# rank")).split()[1:]
    rows = [line.split() for line in out.splitlines() if line and not line.startswith("#")]
    return [dict(zip(header, map(float, row))) for row in rows]


@pytest.mark.parametrize("rbw", RESOLUTIONS)
def test_every_tone_is_listed_with_the_floor_under_it(recording, capsys, rbw):
    rows = listed(capsys, recording, "--rbw", rbw)
    for tone in TONES:
        near = [r for r in rows if abs(r["frequency_Hz"] - tone) <= rbw]
        assert near, f"{tone} Hz missing at {rbw} Hz resolution: {rows}"
        assert near[0]["psd_dB"] - near[0]["floor_dB"] >= 15  # scalloping, floors differ
    levels = [r["psd_dB"] for r in rows]
    assert levels == sorted(levels, reverse=True)  # the strongest first


@pytest.mark.parametrize("fmin,fmax", [(50, 6000), (600, 800), (1000, None), (None, 400)])
def test_a_band_lists_the_peaks_of_the_whole_spectrum_inside_it(recording, capsys,
                                                                 fmin, fmax):
    whole = listed(capsys, recording, "--rbw", 10)
    band = []
    if fmin is not None:
        band += ["--fmin", fmin]
    if fmax is not None:
        band += ["--fmax", fmax]
    inside = [r["frequency_Hz"] for r in whole
              if (fmin is None or r["frequency_Hz"] >= fmin)
              and (fmax is None or r["frequency_Hz"] <= fmax)]
    assert [r["frequency_Hz"] for r in listed(capsys, recording, "--rbw", 10, *band)] == inside


# ---- a multi-channel CSV: the strongest tone first, a square wave's harmonics ------------

PHYSIO_RATE = 500
SQUARE_HZ = 1.0


@pytest.fixture(scope="module")
def physiological(tmp_path_factory):
    """Test signals of a physiological amplifier exported to CSV with one decimal: sines
    of 15 and 8 Hz (their rounding puts weak lines all over the spectrum) and a square
    wave in a little noise, whose harmonics fill the floor's window."""
    rng = np.random.default_rng(11)
    t = np.arange(120 * PHYSIO_RATE) / PHYSIO_RATE
    columns = {"sine_15_Hz": 100 * np.sin(2 * np.pi * 15 * t),
               "sine_8_Hz": 100 * np.sin(2 * np.pi * 8 * t + 1),
               "squarewave": 100 * scipy.signal.square(2 * np.pi * SQUARE_HZ * t)
               + 0.1 * rng.standard_normal(t.size)}
    path = tmp_path_factory.mktemp("physio") / "physio.csv"
    np.savetxt(path, np.column_stack([np.round(c, 1) for c in columns.values()]),
               delimiter=",", fmt="%.1f", header=",".join(columns), comments="")
    return str(path)


@pytest.mark.parametrize("column,count,tones", [
    ("sine_15_Hz", 1, [15]),
    ("sine_8_Hz", 1, [8]),
    ("squarewave", 5, [SQUARE_HZ * k for k in (1, 3, 5, 7, 9)]),
])
def test_the_strongest_tones_come_first(physiological, capsys, column, count, tones):
    rows = listed(capsys, physiological, "--rate", PHYSIO_RATE, "--nft", 1024,
                  "--column", column, "--peaks", count)
    width = PHYSIO_RATE / 1024
    assert [round(r["frequency_Hz"] / width) for r in rows] == [round(f / width)
                                                                for f in tones]
    assert all(r["prominence_dB"] > 15 for r in rows)
