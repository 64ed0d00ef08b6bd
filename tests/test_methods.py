"""Functions taking method= dispatch through the registry of method families, and an
unknown method gets one message naming the families that do the task."""

import numpy as np
import pytest

import pelmora
from pelmora.core import methods


@pytest.mark.parametrize("method", ["bogus", None, "Welch"])
@pytest.mark.parametrize("chunked", [False, True])
def test_an_unknown_method_is_refused_in_one_message(method, chunked):
    x = np.zeros((2, 256))
    if chunked:
        x = pytest.importorskip("dask.array").from_array(x)
    with pytest.raises(ValueError, match=r"^method=.* must be 'welch' or 'multitaper'$"):
        pelmora.csd_matrix(x, method=method)


def test_a_registered_family_is_what_csd_matrix_runs(monkeypatch):
    family = methods.MethodFamily("constant")
    monkeypatch.setitem(methods.FAMILIES, "constant", family)
    seen = {}

    @family.does("csd_matrix")
    def matrix(moved, out_dtype, **arguments):
        seen.update(arguments, shape=moved.shape)
        return np.zeros(1), np.ones((2, 2, 1), out_dtype), None

    f, s = pelmora.csd_matrix(np.zeros((3, 2, 64)), fs=8.0, method="constant",
                              channel_axis=0)
    assert seen["shape"] == (2, 3, 64)  # channels, then time, last
    assert seen["fs"] == 8.0 and s.shape == (2, 2, 1)
    with pytest.raises(ValueError, match="must be 'welch', 'multitaper' or 'constant'$"):
        methods.dispatch("other", "csd_matrix")
    # A family is offered only for the tasks it does.
    family.does("another task")(matrix)
    with pytest.raises(ValueError, match="^method='welch' must be 'constant'$"):
        methods.dispatch("welch", "another task")
