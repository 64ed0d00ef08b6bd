"""SciPy's tests of welch, csd, coherence, periodogram, spectrogram, stft, istft,
lombscargle, check_COLA and check_NOLA, run on pelmora's (scipy_own.py)."""

import pytest

from scipy_suite.scipy_own import load_scipy_tests, public, scipy_tests_folder

if scipy_tests_folder() is None:
    pytest.skip("the installed SciPy has no tests", allow_module_level=True)

globals().update(public(load_scipy_tests("test_spectral")))
