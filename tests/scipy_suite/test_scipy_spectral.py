"""SciPy's tests of welch, csd, coherence, periodogram, spectrogram, stft, istft,
lombscargle, check_COLA and check_NOLA, run on pelmora's (scipy_own.py)."""

import pytest

from scipy_suite.scipy_own import (load_scipy_tests, private_shim, public,
                                   scipy_tests_folder, stand_ins)

if scipy_tests_folder() is None:
    pytest.skip("the installed SciPy has no tests", allow_module_level=True)

_scipy_tests = load_scipy_tests("test_spectral")
globals().update(public(_scipy_tests))


def test_pelmora_stands_in_for_scipy():
    # Were these names still SciPy's, its tests would check SciPy against itself.
    assert stand_ins(_scipy_tests) >= {"welch", "csd", "coherence", "periodogram",
                                       "spectrogram", "lombscargle", "check_COLA",
                                       "check_NOLA", "signal"}
    assert stand_ins(private_shim()) >= {"stft", "istft", "ShortTimeFFT"}
    assert {_scipy_tests.stft.__module__, _scipy_tests.istft.__module__} == \
        {private_shim().__name__}
