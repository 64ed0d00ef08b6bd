"""scalogram, cwt and tfr_array_morlet of long recordings: computed in chunks along time
(chunk_size=, or a memory budget) and of dask arrays, they give the one-call numbers
within 1e-12 of the peak, for chunks shorter than a kernel, odd and even lengths, every
decimation; without dask the core still imports and chunks."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pelmora
from pelmora.timefreq import chunked

TOL = 1e-12
FS = 500.0
FREQS = [10.0, 40.0, 120.0]  # the 10 Hz Morlet reaches 405 samples each way
SCALES = [1.5, 8.0, 30.0]  # 'morl' at scale 30: 481 samples
CHUNKS = [1, 100, 777]


def signal(shape, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(np.atleast_1d(shape)[-1]) / FS
    return rng.standard_normal(shape) + 3 * np.cos(2 * np.pi * 40 * t)


def assert_near_peak(ours, whole, tol=TOL):
    assert ours.shape == whole.shape and ours.dtype == whole.dtype
    np.testing.assert_allclose(ours, whole, rtol=0, atol=tol * np.abs(whole).max())


TRANSFORMS = {
    "morlet": lambda x, **kw: pelmora.scalogram(x, FS, FREQS, **kw)[0],
    "morlet8": lambda x, **kw: pelmora.scalogram(x, FS, FREQS, w0=8.0, **kw)[0],
    "morse": lambda x, **kw: pelmora.scalogram(x, FS, FREQS, "morse", **kw)[0],
    "morl": lambda x, **kw: pelmora.cwt(x, SCALES, "morl", **kw)[0],
    "cmor": lambda x, **kw: pelmora.cwt(x, SCALES, "cmor1.5-1.0", **kw)[0],
}
# Morlet's Fourier transform steps from 2 exp(-w0²/2) to 0 at zero frequency: a tail in
# time that no reach holds, of that size relative to the peak (w0 = 8: below 1e-13).
TOLS = dict.fromkeys(TRANSFORMS, TOL) | {"morlet": np.exp(-6.0 ** 2 / 2)}


@pytest.mark.parametrize("n", [2001, 2000])
@pytest.mark.parametrize("chunk_size", CHUNKS)
@pytest.mark.parametrize("name", TRANSFORMS)
def test_chunks_give_the_one_call_numbers(name, chunk_size, n):
    x = signal(n)
    transform = TRANSFORMS[name]
    assert_near_peak(transform(x, chunk_size=chunk_size), transform(x), TOLS[name])


@pytest.mark.parametrize("name", TRANSFORMS)
def test_chunks_along_an_axis_of_nd_data(name):
    x = np.moveaxis(signal((2, 3, 1500)), -1, 1)
    transform = TRANSFORMS[name]
    assert_near_peak(transform(x, axis=1, chunk_size=128), transform(x, axis=1), TOLS[name])


@pytest.mark.parametrize("function", [pelmora.scalogram, pelmora.cwt])
def test_a_signal_beyond_the_memory_budget_is_chunked(monkeypatch, function):
    x = signal((2, 6000))
    args = (FS, FREQS, "morse") if function is pelmora.scalogram else (SCALES, "morl")
    whole = function(x, *args)[0]
    lengths = []
    convolve = sys.modules[function.__module__]
    name = "_transform_rows" if function is pelmora.scalogram else "_convolved"
    real = getattr(convolve, name)
    monkeypatch.setattr(convolve, name, lambda rows, *a: lengths.append(rows.shape[-1])
                        or real(rows, *a))
    monkeypatch.setattr(chunked, "WORKING_BYTES", 1 << 17)
    assert_near_peak(function(x, *args)[0], whole)
    assert len(lengths) > 1 and max(lengths) < x.shape[-1]


@pytest.mark.parametrize("chunk_size, error", [(0, ValueError), (2.5, TypeError),
                                               ("10", TypeError)])
def test_bad_chunk_sizes(chunk_size, error):
    with pytest.raises(error, match="chunk_size"):
        pelmora.scalogram(signal(100), FS, FREQS, chunk_size=chunk_size)
    with pytest.raises(error, match="chunk_size"):
        pelmora.cwt(signal(100), SCALES, "morl", chunk_size=chunk_size)
    with pytest.raises(error, match="chunk_size"):
        pelmora.tfr_array_morlet(signal((1, 1, 800)), FS, FREQS, chunk_size=chunk_size)


# ---- tfr_array_morlet: every output is per time sample ----------------------------------

OUTPUTS = ["complex", "phase", "power", "avg_power", "itc", "avg_power_itc"]
DECIMS = {"1": 1, "3": 3, "slice": slice(4, None, 5), "reversed": slice(None, 10, -2)}


@pytest.mark.parametrize("n_times", [301, 300])
@pytest.mark.parametrize("decim", DECIMS.values(), ids=DECIMS.keys())
@pytest.mark.parametrize("output", OUTPUTS)
def test_tfr_array_morlet_in_chunks(output, decim, n_times):
    data = np.random.default_rng(1).standard_normal((3, 2, n_times))
    # the 6 Hz wavelet is 213 samples long: chunks of 1 and 50 cut inside it
    args = (200.0, [6.0, 13.0, 40.0])
    whole = pelmora.tfr_array_morlet(data, *args, n_cycles=4.0, decim=decim, output=output)
    for chunk_size in (1, 50):
        ours = pelmora.tfr_array_morlet(data, *args, n_cycles=4.0, decim=decim,
                                        output=output, chunk_size=chunk_size)
        # a phase near ±π may land on either side: compare it on the circle
        if output == "phase":
            ours, whole_ = np.exp(1j * ours), np.exp(1j * whole)
            assert_near_peak(ours, whole_)
        else:
            assert_near_peak(ours, whole)


# ---- dask arrays -------------------------------------------------------------------------

@pytest.fixture
def da():
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="synchronous"):
        yield pytest.importorskip("dask.array")


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", TRANSFORMS)
def test_dask_arrays_give_dask_arrays_of_the_in_memory_numbers(da, name, dtype):
    x = np.moveaxis(signal((3, 2001)), -1, 0).astype(dtype)
    # chunks shorter and longer than the reach, across the channels too
    lazy = da.from_array(x, chunks=((300, 7, 1000, 694), (2, 1)))
    transform = TRANSFORMS[name]
    ours = transform(lazy, axis=0)
    assert isinstance(ours, da.Array)
    assert ours.chunks[1:] == lazy.chunks
    whole = transform(x, axis=0)
    assert ours.dtype == whole.dtype
    assert_near_peak(ours.compute(), whole, TOLS[name] if dtype == np.float64 else 1e-5)


def test_a_local_cluster_computes_the_dask_transforms(da):
    if os.environ.get("PELMORA_ASAN"):
        pytest.skip("worker processes under the preloaded sanitizer runtime test nothing "
                    "of the engine that the in-process tests do not")
    distributed = pytest.importorskip("distributed")
    x = signal(6000)
    lazy = da.from_array(x, chunks=1500)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", worker_dashboard_address=None) \
            as local, distributed.Client(local) as client:
        for name in ("morse", "cmor"):
            transform = TRANSFORMS[name]
            assert_near_peak(client.compute(transform(lazy)).result(), transform(x))


def test_without_dask_the_core_imports_and_chunks():
    code = textwrap.dedent("""
        import sys
        sys.modules["dask"] = None  # any import of dask fails
        import numpy as np
        import pelmora
        x = np.random.default_rng(0).standard_normal(3000)
        a = pelmora.scalogram(x, 500.0, [10.0, 50.0], "morse", chunk_size=700)[0]
        b = pelmora.scalogram(x, 500.0, [10.0, 50.0], "morse")[0]
        assert np.abs(a - b).max() < 1e-12 * np.abs(b).max()
        pelmora.cwt(x, [2.0, 20.0], "morl", chunk_size=700)
        assert "dask" not in {m.split(".")[0] for m in sys.modules if sys.modules[m]}
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr

