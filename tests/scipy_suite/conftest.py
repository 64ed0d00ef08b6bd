"""The tests of SciPy's own that pelmora is known to fail, each with the reason.

Strict: a test listed here that passes fails the run, so that the table keeps only
what still differs; but for a test whose outcome hangs on the machine's rounding.
"""

import pytest

# Test id within tests/scipy_suite/ -> why pelmora differs from what the test asks.
EXPECTED_FAILURES = {
    "test_scipy_spectral.py::TestPeriodogram::test_shorter_window_error":
        "pelmora's message for a window of the wrong length has its own words (it names "
        "both lengths and the axis); the test matches SciPy's",
    "test_scipy_spectral.py::TestSTFT::test_input_validation":
        "pelmora's messages for invalid arguments have their own words; the test "
        "matches SciPy's",
    "test_scipy_spectral.py::TestSTFT::test_roundtrip_float32":
        "pelmora's ShortTimeFFT.istft inverts complex64 input in float64, SciPy's in "
        "float32; the test compares it with istft's float32 result to float32's "
        "resolution, which only two float32 inversions meet",
}

# Failures by a few units of float32's rounding, which FFTW's code for another processor
# may round otherwise.
ROUNDING = {"test_scipy_spectral.py::TestSTFT::test_roundtrip_float32"}


def pytest_collection_modifyitems(items):
    for item in items:
        _, _, local = item.nodeid.partition("scipy_suite/")
        if local in EXPECTED_FAILURES:
            item.add_marker(pytest.mark.xfail(reason=EXPECTED_FAILURES[local],
                                              strict=local not in ROUNDING))
