"""Shared fixtures for the pelmora test suite."""

import os
from collections import namedtuple

# The tests plan by estimate, in this process and in those they start: measuring every
# length they use, once per machine, would cost minutes on a new machine. The tests of
# measured plans (test_plans.py) choose their mode themselves.
os.environ.setdefault("PELMORA_PLANS", "estimate")

import numpy as np
import pytest
import reference

from pelmora.cdensor import CDensor, CDensor32

Kind = namedtuple("Kind", "cls dtype")

KINDS = [Kind(CDensor, np.float64), Kind(CDensor32, np.float32)]


@pytest.fixture(params=KINDS, ids=lambda k: k.cls.__name__)
def kind(request):
    """Each estimator class with the NumPy element type it works on."""
    return request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def hann():
    return reference.hann


@pytest.fixture
def reference_psd():
    """The one-sided Welch density from its definition (tests/reference.py)."""
    return reference.welch_psd


@pytest.fixture
def assert_spectrum_close():
    """Compare an estimate with a float64 reference at the precision of its dtype."""

    def check(actual, expected):
        expected = np.asarray(expected)
        assert actual.shape == expected.shape
        if actual.dtype == np.float32:
            np.testing.assert_allclose(actual, expected, rtol=0,
                                       atol=1e-4 * np.max(np.abs(expected)))
        else:
            np.testing.assert_allclose(actual, expected, rtol=1e-12,
                                       atol=1e-14 * np.max(np.abs(expected)))

    return check


# The release wheels take minutes to build: the build starts in the background as soon as
# the run is known to need them (test_packaging.py), and is ended with the run. The tests
# that check them run last, so that the build has the whole run to go beside the others.
def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("packaging") is not None)


def pytest_collection_finish(session):
    if session.config.option.collectonly:
        return
    for item in session.items:
        if item.get_closest_marker("packaging") is not None:
            item.module.start_wheel_build(session.config, session.items)
            return
