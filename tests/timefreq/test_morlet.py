"""tfr_array_morlet and tfr_array_multitaper against MNE-Python's: numbers within 1e-10
of the peak for every output, kind of n_cycles, decimation, zero_mean and odd or even
length; complex64 within 1e-5; the same errors; bits independent of the workers; no
array of every epoch's coefficients for a reducing output."""

import itertools
import subprocess
import sys
import textwrap
import time
import tracemalloc

import numpy as np
import pytest
from spectral.test_welch import ctrl_c_after

import pelmora

tfr = pytest.importorskip("mne.time_frequency")

OUTPUTS = ["complex", "phase", "power", "avg_power", "itc", "avg_power_itc"]
SFREQ = 200.0
FREQS = np.array([6.0, 13.0, 40.0])
CYCLES = {"scalar": 4.0, "per_freq": np.array([2.5, 4.0, 7.0])}
DECIMS = {"1": 1, "3": 3, "slice": slice(4, None, 5), "reversed": slice(None, 10, -2)}
# (zero_mean, samples): both settings with an odd and an even length.
SHAPES = [(True, 301), (False, 300)]

FUNCTIONS = {"morlet": (pelmora.tfr_array_morlet, tfr.tfr_array_morlet),
             "multitaper": (pelmora.tfr_array_multitaper, tfr.tfr_array_multitaper)}


def signals(n_times, seed=0):
    return np.random.default_rng(seed).standard_normal((3, 2, n_times))


def assert_near_peak(ours, theirs, tol):
    assert ours.shape == theirs.shape
    assert ours.dtype.kind == theirs.dtype.kind
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=tol * np.abs(theirs).max())


@pytest.mark.parametrize("method, output, cycles, decim, shape", [
    *itertools.product(["morlet"], OUTPUTS, CYCLES, DECIMS, SHAPES),
    *itertools.product(["multitaper"], OUTPUTS, ["per_freq"], ["1", "reversed"], SHAPES)])
def test_agrees_with_mne(method, output, cycles, decim, shape):
    zero_mean, n_times = shape
    ours, theirs = FUNCTIONS[method]
    args = dict(n_cycles=CYCLES[cycles], zero_mean=zero_mean, decim=DECIMS[decim],
                output=output)
    x = signals(n_times)
    assert_near_peak(ours(x, SFREQ, FREQS, **args), theirs(x, SFREQ, FREQS, **args),
                     1e-10)


@pytest.mark.parametrize("layout, output", [
    ("strided", "avg_power_itc"), ("fortran", "avg_power_itc"), ("float32", "avg_power_itc"),
    ("complex", "complex"), ("complex", "avg_power_itc"), ("complex_strided", "power")])
def test_any_memory_layout_agrees_with_mne(layout, output):
    x = {"strided": signals(602)[:, :, ::2],
         "fortran": np.asfortranarray(signals(301)),
         "float32": signals(301).astype(np.float32),
         "complex": signals(301) + 1j * signals(301, seed=1),
         "complex_strided": (signals(602) - 1j * signals(602, seed=1))[:, :, ::2]}[layout]
    args = dict(n_cycles=CYCLES["per_freq"], output=output)
    # float32 data is transformed in double precision (MNE-Python's FFT would use
    # single): compared with MNE-Python's result for the same values in float64.
    same_in_double = x.astype(np.result_type(x, np.float64))
    assert_near_peak(pelmora.tfr_array_morlet(x, SFREQ, FREQS, **args),
                     tfr.tfr_array_morlet(same_in_double, SFREQ, FREQS, **args), 1e-10)


def test_multitaper_weights_and_time_bandwidth_agree_with_mne():
    x = signals(400)
    args = dict(n_cycles=6.0, time_bandwidth=5.0, output="complex", return_weights=True)
    ours, w = pelmora.tfr_array_multitaper(x, SFREQ, FREQS, **args)
    theirs, w_mne = tfr.tfr_array_multitaper(x, SFREQ, FREQS, **args)
    assert_near_peak(ours, theirs, 1e-10)
    np.testing.assert_allclose(w, w_mne, rtol=1e-12)


def test_direct_convolution_gives_the_same_numbers():
    x = signals(300)
    args = dict(n_cycles=CYCLES["per_freq"], use_fft=False)
    ours = pelmora.tfr_array_morlet(x, SFREQ, FREQS, **args)
    assert_near_peak(ours, tfr.tfr_array_morlet(x, SFREQ, FREQS, **args), 1e-10)


@pytest.mark.parametrize("method", FUNCTIONS)
@pytest.mark.parametrize("output", OUTPUTS)
def test_single_precision_within_1e_5(method, output):
    ours = FUNCTIONS[method][0]
    x = signals(301)
    cycles = CYCLES["per_freq"]
    single = ours(x, SFREQ, FREQS, cycles, output=output, dtype=np.complex64)
    double = ours(x, SFREQ, FREQS, cycles, output=output)
    assert single.dtype == (np.complex64 if output in ("complex", "avg_power_itc")
                            else np.float32)
    if output == "phase":  # compared where the coefficient is not near zero
        magnitude = np.abs(ours(x, SFREQ, FREQS, cycles))
        strong = magnitude > 1e-2 * magnitude.max()
        np.testing.assert_allclose(np.angle(np.exp(1j * (single - double)))[strong], 0,
                                   atol=1e-4)
    else:
        assert_near_peak(single.astype(double.dtype), double, 1e-5)


@pytest.mark.parametrize("output", ["complex", "avg_power_itc", "power"])
def test_bits_do_not_depend_on_workers(output):
    x = signals(500)
    one = pelmora.tfr_array_multitaper(x, SFREQ, FREQS, output=output, workers=1)
    assert np.array_equal(one, pelmora.tfr_array_multitaper(x, SFREQ, FREQS, output=output,
                                                            workers=3))


ERRORS = [  # (method, arguments changed, data)
    ("morlet", dict(freqs=(5.0, 10.0)), None),
    ("morlet", dict(freqs=np.array([[5.0, 10.0]])), None),
    ("morlet", dict(sfreq="200"), None),
    ("morlet", dict(zero_mean=1), None),
    ("morlet", dict(n_cycles=[3.0, 4.0]), None),
    ("morlet", dict(n_cycles=(3.0, 4.0, 5.0)), None),
    ("morlet", dict(use_fft=1), None),
    ("morlet", dict(decim=2.0), None),
    ("morlet", dict(decim=0), None),
    ("morlet", dict(output="avg"), None),
    ("morlet", dict(freqs=np.array([5.0, 120.0])), None),
    ("morlet", dict(freqs=np.array([-5.0, 10.0])), None),
    ("morlet", dict(freqs=np.array([1.0, 10.0])), None),
    ("morlet", dict(freqs=np.array([10.0, 1.0]), use_fft=False), None),
    ("morlet", {}, np.zeros((2, 300))),
    ("multitaper", dict(time_bandwidth=1.5), None),
    ("multitaper", dict(freqs=np.array([0.0, 10.0])), None),
]


@pytest.mark.parametrize("method, changed, data", ERRORS)
def test_errors_are_mne_s(method, changed, data):
    ours, theirs = FUNCTIONS[method]
    args = dict(data=signals(300) if data is None else data, sfreq=SFREQ, freqs=FREQS)
    args.update(changed)
    with pytest.raises(Exception) as expected:
        theirs(**args)
    with pytest.raises(expected.type) as got:
        ours(**args)
    assert str(got.value) == str(expected.value)


def test_a_later_wavelet_longer_than_the_signal_warns_as_mne():
    args = dict(data=signals(300), sfreq=SFREQ, freqs=np.array([10.0, 1.0]))
    with pytest.warns(UserWarning, match="is longer than the signal") as theirs:
        expected = tfr.tfr_array_morlet(**args)
    with pytest.warns(UserWarning) as ours:
        got = pelmora.tfr_array_morlet(**args)
    assert str(ours[0].message) == str(theirs[0].message)
    assert_near_peak(got, expected, 1e-10)


@pytest.mark.parametrize("output", ["avg_power", "itc", "avg_power_itc"])
def test_reducing_outputs_hold_no_coefficients_of_every_epoch(output):
    x = signals(1000, seed=1).repeat(20, axis=0)  # 60 epochs, 2 channels
    freqs = np.linspace(5.0, 40.0, 12)
    every_epoch = x.shape[0] * x.shape[1] * len(freqs) * x.shape[2] * 16
    tracemalloc.start()
    try:
        out = pelmora.tfr_array_morlet(x, SFREQ, freqs, output=output)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2 * out.nbytes + every_epoch // 20


def test_reducing_output_peak_memory_is_far_below_every_epoch_s_coefficients():
    # In a child process, the native side included: 320 signals of 4000 samples at 40
    # frequencies would be 820 MB of coefficients; input and output are 10 MB each.
    child = textwrap.dedent("""
        import resource
        import numpy as np
        import pelmora
        x = np.random.default_rng(0).standard_normal((40, 8, 4000))
        freqs = np.linspace(10.0, 90.0, 40)
        pelmora.tfr_array_morlet(x[:1, :1], 200.0, freqs, output="avg_power")  # plans
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out = pelmora.tfr_array_morlet(x, 200.0, freqs, output="avg_power", workers=2)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    grown_kib = int(subprocess.run([sys.executable, "-c", child], check=True,
                                   capture_output=True, text=True).stdout.split()[-1])
    assert grown_kib < 80 * 1024


def test_ctrl_c_stops_a_long_transform_and_the_next_one_is_right():
    # 160 signals of 20000 samples at 100 frequencies: 16000 inverse transforms.
    x = np.random.default_rng(2).standard_normal((20, 8, 20_000))
    freqs = np.linspace(20.0, 90.0, 100)
    with ctrl_c_after(0.5) as ctrl_c:
        try:
            pelmora.tfr_array_morlet(x, SFREQ, freqs, output="avg_power", workers=2)
            stopped = None
        except KeyboardInterrupt:
            stopped = time.perf_counter()
    assert ctrl_c["pressed"] is not None, "the transform was done before Ctrl-C"
    assert stopped is not None, "Ctrl-C did not raise KeyboardInterrupt"
    assert stopped - ctrl_c["pressed"] < 2.0
    test_agrees_with_mne("morlet", "avg_power_itc", "per_freq", "3", SHAPES[0])
