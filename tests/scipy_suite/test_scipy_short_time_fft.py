"""SciPy's tests of ShortTimeFFT (and of stft, istft, welch, spectrogram and check_COLA
beside it), run on pelmora's (scipy_own.py)."""

import pytest

from scipy_suite.scipy_own import load_scipy_tests, public, scipy_tests_folder, stand_ins

if scipy_tests_folder() is None:
    pytest.skip("the installed SciPy has no tests", allow_module_level=True)

_scipy_tests = load_scipy_tests("test_short_time_fft")
globals().update(public(_scipy_tests))


def test_pelmora_stands_in_for_scipy():
    # Were these names still SciPy's, its tests would check SciPy against itself.
    assert stand_ins(_scipy_tests) >= {"ShortTimeFFT", "stft", "istft", "welch",
                                       "spectrogram", "check_COLA"}
