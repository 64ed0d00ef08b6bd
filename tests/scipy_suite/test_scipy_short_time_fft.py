"""SciPy's tests of ShortTimeFFT (and of stft, istft, welch, spectrogram and check_COLA
beside it), run on pelmora's (scipy_own.py)."""

import pytest

from scipy_suite.scipy_own import load_scipy_tests, public, scipy_tests_folder

if scipy_tests_folder() is None:
    pytest.skip("the installed SciPy has no tests", allow_module_level=True)

globals().update(public(load_scipy_tests("test_short_time_fft")))
