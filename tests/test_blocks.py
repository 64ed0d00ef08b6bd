"""Block-wise estimates of long signals against one call on the whole signal."""

import io
import threading

import numpy as np
import pytest

from pelmora.blocks import (TextProgress, cross_blocks, plan_blocks, segment_count,
                            welch_blocks)
from pelmora.cdensor import CDensor, CDensor32

N = 5000
# (Nft, step, threads): Nft a multiple of the hop, and not (Nft 100, hop 30),
# the second on the threaded engine.
CONFIGS = [(64, 0.5, 1), (100, 0.3, 2)]
# block sizes in samples
BLOCK_SIZES = {
    "multiple of the hop": 320,
    "not a multiple": 1001,
    "whole segments dividing the signal": 64 + 4 * 32,  # 5 segments of 155 (Nft 64)
    "one block": 10 * N,
    "shorter than Nft": 10,
}
TYPES = [(CDensor, np.float64, 1e-12), (CDensor32, np.float32, 1e-5)]


def signals(dtype):
    rng = np.random.default_rng(7)
    t = np.arange(N)
    x = rng.standard_normal(N) + 3.0 + np.sin(0.3 * t)  # offset: a large bin 0
    y = 0.5 * np.roll(x, 3) + rng.standard_normal(N)
    return x.astype(dtype), y.astype(dtype)


def close(got, want, rtol):
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * np.abs(want).max())


@pytest.mark.parametrize("cls,dtype,rtol", TYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("nft,step,threads", CONFIGS, ids=["Nft64", "Nft100-hop30"])
@pytest.mark.parametrize("block_size", BLOCK_SIZES.values(), ids=BLOCK_SIZES.keys())
def test_blocks_equal_one_call(cls, dtype, rtol, nft, step, threads, block_size):
    est = cls(Nft=nft, rate=250.0, step=step, threads=threads)
    x, y = signals(dtype)
    want_p = est.psd(x)
    want_cross = est.cross(x, y)
    total = est.Navg

    ranges = plan_blocks(N, est.Nft, est.Nstep, block_size)
    # whole segments, each once: blocks overlap by Nft - Nstep samples
    counts = [segment_count(b - a, est.Nft, est.Nstep) for a, b in ranges]
    assert sum(counts) == total and min(counts) >= 1
    assert ranges[0][0] == 0 and ranges[-1][1] <= N
    for (_, stop), (start, _) in zip(ranges, ranges[1:]):
        assert stop - start == est.Nft - est.Nstep
    if block_size >= N:
        assert len(ranges) == 1

    close(welch_blocks(est, x, block_size), want_p, rtol)
    for got, want in zip(cross_blocks(est, x, y, block_size), want_cross):
        close(got, want, rtol)


def test_memory_mapped_column_and_read_only_input(tmp_path):
    # a column of a 2-D file is strided; a read-only map is refused by psd itself
    x, y = signals(np.float64)
    path = tmp_path / "table.npy"
    np.save(path, np.column_stack([y, x]))
    est = CDensor(Nft=64)
    want = est.psd(x)
    for mode in ("c", "r"):
        column = np.load(path, mmap_mode=mode)[:, 1]
        close(welch_blocks(est, column, 500), want, 1e-12)
    # integer samples are converted block by block
    ints = np.round(x * 1000).astype(np.int32)
    close(welch_blocks(est, ints, 500), est.psd(ints.astype(np.float64)), 1e-12)


def test_progress_reports_every_block():
    est = CDensor(Nft=64)
    x, y = signals(np.float64)
    nblocks = len(plan_blocks(N, 64, 32, 1000))
    for run in (lambda cb: welch_blocks(est, x, 1000, cb),
                lambda cb: cross_blocks(est, x, y, 1000, cb)):
        calls = []
        run(lambda done, total: calls.append((done, total)))
        assert calls == [(i, nblocks) for i in range(nblocks + 1)]

    stream = io.StringIO()
    welch_blocks(est, x, 1000, TextProgress(stream, width=10))
    text = stream.getvalue()
    assert text.endswith(f"[##########] {nblocks}/{nblocks} blocks\n")
    assert text.count("\r") == nblocks + 1


@pytest.mark.parametrize("n,match", [(63, "shorter than one segment"),
                                     (0, "shorter than one segment")])
def test_short_signal_refused(n, match):
    est = CDensor(Nft=64)
    with pytest.raises(ValueError, match=match):
        welch_blocks(est, np.zeros(n), 100)
    with pytest.raises(ValueError, match=match):
        cross_blocks(est, np.zeros(n), np.zeros(n), 100)


def test_cross_lengths_must_agree():
    with pytest.raises(ValueError, match="differ in length"):
        cross_blocks(CDensor(Nft=8), np.zeros(100), np.zeros(99), 50)


@pytest.mark.parametrize("threads", [1, 2])
def test_threads_sharing_one_estimator(threads):
    # Each thread has its own signal length and block size, so blocks of different
    # threads hold different segment counts: a weight taken from another thread's
    # call shows in the result.
    est = CDensor(Nft=64, rate=250.0, threads=threads)
    rng = np.random.default_rng(11)
    jobs = []
    for i in range(8):
        x = rng.standard_normal(3000 + 997 * i) + 3.0
        y = 0.5 * np.roll(x, 3) + rng.standard_normal(len(x))
        jobs.append((x, y, 200 + 150 * i, est.psd(x), est.cross(x, y)))
    barrier = threading.Barrier(len(jobs), timeout=60)
    wrong, errors = [], []

    def work(i):
        x, y, block_size, want_p, want_cross = jobs[i]
        try:
            barrier.wait()
            for r in range(5):
                if not np.allclose(welch_blocks(est, x, block_size), want_p, rtol=1e-12):
                    wrong.append((i, r, "psd"))
                got = cross_blocks(est, x, y, block_size)
                if not all(np.allclose(g, w, rtol=1e-12) for g, w in zip(got, want_cross)):
                    wrong.append((i, r, "cross"))
        except BaseException as e:  # reported below
            errors.append((i, e))
            barrier.abort()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in workers:
        t.start()
    for t in workers:
        t.join(120)
    assert not any(t.is_alive() for t in workers)
    assert errors == []
    assert wrong == []
