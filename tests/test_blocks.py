"""Block-wise estimates of long signals against one call on the whole signal."""

import threading

import numpy as np
import pytest

from pelmora.core.setup import SpectralSetup
from pelmora.sums.blocks import sums_by_blocks, block_layout

N = 5000
# (nperseg, noverlap): a hop dividing the segment, and not (hop 70 of 100)
GEOMETRIES = [(64, 32), (100, 30)]
# block sizes in samples
BLOCK_SIZES = {
    "multiple of the hop": 320,
    "not a multiple": 1001,
    "one block": 10 * N,
    "shorter than a segment": 10,
}


def signals(dtype):
    rng = np.random.default_rng(7)
    t = np.arange(N)
    x = rng.standard_normal(N) + 3.0 + np.sin(0.3 * t)  # offset: a large bin 0
    y = 0.5 * np.roll(x, 3) + rng.standard_normal(N)
    return x.astype(dtype), y.astype(dtype)


def setup_for(nperseg, noverlap, dtype, detrend="constant"):
    return SpectralSetup.from_arguments(N, 250.0, "hann", nperseg, noverlap, None, detrend, True,
                                    "density", complex_x=False, complex_y=False,
                                    single=dtype == np.float32)


def close(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("nperseg,noverlap", GEOMETRIES, ids=["hop32", "hop70"])
@pytest.mark.parametrize("block_size", BLOCK_SIZES.values(), ids=BLOCK_SIZES.keys())
def test_blocks_equal_one_call(dtype, nperseg, noverlap, block_size):
    setup = setup_for(nperseg, noverlap, dtype)
    x, y = signals(dtype)
    want = setup.sums(setup.as_signal(x), setup.as_signal(y), want=("xx", "yy", "xy"))
    calls = []
    got = sums_by_blocks(setup, [x, y], ("xx", "yy", "xy"), block_size,
                         progress=lambda done, total: calls.append((done, total)))
    assert got.segments == want.segments == setup.segments(N)
    for name in ("xx", "yy", "xy"):
        close(getattr(got, name), getattr(want, name))
    blocks = block_layout(N, setup, block_size)
    assert calls == [(b, len(blocks)) for b in range(len(blocks) + 1)]
    # every segment exactly once, in order
    assert [first for first, _ in blocks] == list(np.cumsum([0] + [c for _, c in blocks])[:-1])


def test_per_segment_rows_join_in_order():
    setup = setup_for(64, 32, np.float64)
    x, _ = signals(np.float64)
    want = setup.sums(x, combine="per_segment").xx
    got = sums_by_blocks(setup, [x], ("xx",), 1001, combine="per_segment")
    assert got.segments == want.shape[0]
    close(got.xx, want)


@pytest.mark.parametrize("combine", ["max", "min"])
@pytest.mark.parametrize("gap", [None, 2500], ids=["finite", "a NaN in block 2"])
def test_holds_of_blocks_are_the_one_call_holds(combine, gap):
    # Blocks of 320 samples hold 9 segments each; a hold is the largest (smallest) of
    # them all, not their sum.
    setup = setup_for(64, 32, np.float64)
    x, y = signals(np.float64)
    if gap is not None:
        x[gap] = np.nan
    want = setup.sums(x, y, want=("xx", "yy"), combine=combine)
    got = sums_by_blocks(setup, [x, y], ("xx", "yy"), 320, combine=combine)
    assert got.segments == want.segments
    for name in ("xx", "yy"):
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name))


def test_threads_sharing_one_setup_each_get_their_own_weights():
    # Counts travel with the sums: eight threads on one setup, each with its own signal
    # and block size, all get their one-call answers.
    setup = setup_for(100, 30, np.float64)
    rng = np.random.default_rng(3)
    inputs = [rng.standard_normal(N) * (k + 1) for k in range(8)]
    wants = [setup.sums(x).xx for x in inputs]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(k):
        barrier.wait()
        for _ in range(5):
            results[k] = sums_by_blocks(setup, [inputs[k]], ("xx",), 300 + 97 * k).xx

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, wants):
        close(got, want)


def test_no_segment_is_refused():
    setup = setup_for(64, 32, np.float64)
    with pytest.raises(ValueError, match="shorter than one segment"):
        block_layout(50, setup, 1000)
