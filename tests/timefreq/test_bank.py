"""The native filter bank refuses the kernels and blocks that would read or write
outside its buffers, and takes the ones at the edge of fitting."""

import numpy as np
import pytest

from pelmora import _engine


def _arguments(**changes):
    """Two signals of 10 samples, kernels of 3 and 2 samples (origins 1 and 0) in one
    group of blocks 8 long, hop 5, one sample before: every kept sample fits."""
    given = dict(x=np.ones((2, 10)), kernels=np.array([0.0, 1.0, 0.0, 1.0, 0.0]),
                 lengths=np.array([3, 2]), origins=np.array([1, 0]),
                 blocks=np.array([8, 5, 1]), groups=None, out=np.zeros((2, 2, 10)),
                 workers=1)
    given.update(changes)
    return given


def test_kernels_that_fit_give_the_convolution():
    given = _arguments()
    _engine.filter_bank(**given)
    # Both kernels are a unit sample at time 0.
    np.testing.assert_allclose(given["out"], 1.0, rtol=0, atol=1e-15)


@pytest.mark.parametrize("changes, message", [
    (dict(blocks=np.array([8, 7, 1])), "kept samples must lie within its block"),
    (dict(blocks=np.array([2, 1, 0]), origins=np.array([0, 0])),
     "kept samples must lie within its block"),
    (dict(origins=np.array([3, 0])), "its origin among them"),
    (dict(lengths=np.array([3, 3])), "as long as the lengths add up to"),
    (dict(groups=np.array([0, 1])), "a row of blocks"),
    (dict(out=np.zeros((2, 2, 9))), "wrong type or size"),
    (dict(out=np.zeros((2, 2, 10), complex)), "wrong type or size"),
    (dict(kernels=np.zeros((2, 8), complex), lengths=None, origins=None,
          blocks=np.array([9, 10, 0])), "a block length per row"),
    (dict(blocks=np.array([8, 0, 1])), "a length and a hop"),
])
def test_out_of_bounds_kernels_and_blocks_are_refused(changes, message):
    with pytest.raises(ValueError, match=message):
        _engine.filter_bank(**_arguments(**changes))
