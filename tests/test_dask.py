"""welch, csd, coherence and csd_matrix of dask arrays and DataArrays: any chunking gives the
in-memory result; blocks read their own chunk and short heads of the next ones; a real
two-process cluster reads a zarr store; bad input is refused in words that say what to do.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelmora
from spectral.oracle import SINGLE_TOL, assert_spectra_equal

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

TOL = 1e-12
FUNCTIONS = ["welch", "csd", "coherence"]


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def call(name, x, y, **kwargs):
    func = getattr(pelmora, name)
    return func(x, **kwargs) if name == "welch" else func(x, y, **kwargs)


def chunking(draw, n, nperseg):
    """Chunk sizes along time: one-sample chunks, chunks shorter than a segment and long
    ones, not multiples of the hop."""
    sizes = []
    while sum(sizes) < n:
        sizes.append(draw(st.sampled_from([1, 1, 2, max(nperseg - 1, 1), nperseg + 1,
                                           draw(st.integers(1, n))])))
    sizes[-1] -= sum(sizes) - n
    return tuple(s for s in sizes if s > 0)


@st.composite
def chunked_cases(draw):
    nperseg = draw(st.integers(2, 40))
    noverlap = draw(st.integers(0, nperseg - 1))
    n = draw(st.integers(nperseg, 300))
    channels = draw(st.integers(1, 3))
    time_chunks = chunking(draw, n, nperseg)
    channel_chunks = (1,) * channels if draw(st.booleans()) else (channels,)
    y_chunks = chunking(draw, n, nperseg)
    axis = draw(st.sampled_from([0, -1]))
    detrend = draw(st.sampled_from(["constant", "linear", False]))
    name = draw(st.sampled_from(FUNCTIONS))
    seed = draw(st.integers(0, 2**32 - 1))
    return dict(nperseg=nperseg, noverlap=noverlap, detrend=detrend, axis=axis), \
        (channels, n), (channel_chunks, time_chunks), (channel_chunks, y_chunks), name, seed


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(chunked_cases())
def test_any_chunking_gives_the_in_memory_result(case):
    kwargs, shape, x_chunks, y_chunks, name, seed = case
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) + 2.0
    y = x * 0.5 + rng.standard_normal(shape)
    if kwargs["axis"] == 0:
        x, y = x.T, y.T
        x_chunks, y_chunks = x_chunks[::-1], y_chunks[::-1]
    f0, p0 = call(name, x, y, **kwargs)
    # y in other chunks than x: rechunked, not refused
    f, p = call(name, da.from_array(x, chunks=x_chunks), da.from_array(y, chunks=y_chunks),
                **kwargs)
    assert isinstance(f, np.ndarray) and isinstance(p, da.Array)
    np.testing.assert_array_equal(f, f0)
    assert p.shape == p0.shape and p.dtype == p0.dtype
    assert_spectra_equal(p.compute(), p0, TOL)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("dtype, tol", [(np.float32, SINGLE_TOL), (np.complex128, TOL)])
def test_precision_and_complex_input_follow_the_in_memory_call(name, dtype, tol):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal((2, 3001)) + 1j * rng.standard_normal((2, 3001))).astype(dtype) \
        if np.dtype(dtype).kind == "c" else rng.standard_normal((2, 3001)).astype(dtype)
    y = x[::-1] * 2 + x
    kwargs = dict(nperseg=200, noverlap=150, nfft=256, window=("tukey", 0.3))
    if name != "coherence":
        kwargs["scaling"] = "spectrum"
    if name == "csd" and np.dtype(dtype).kind == "c":
        kwargs["return_onesided"] = False
    _, p0 = call(name, x, y, **kwargs)
    _, p = call(name, da.from_array(x, chunks=(1, 333)), da.from_array(y, chunks=(2, 1000)),
                **kwargs)
    assert p.dtype == p0.dtype
    assert_spectra_equal(p.compute(), p0, tol)


def test_unequal_signals_broadcast_and_pad_as_in_memory():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((3, 1000))
    y = rng.standard_normal((1, 700))  # broadcast over x's rows, zero-padded in time
    for name in ("csd", "coherence"):
        _, p0 = call(name, x, y, nperseg=64)
        # y may stay a NumPy array
        _, p = call(name, da.from_array(x, chunks=(2, 77)), y, nperseg=64)
        assert_spectra_equal(p.compute(), p0, TOL)


@pytest.mark.parametrize("shape, dtype, channel_axis, axis, chunks, kwargs", [
    pytest.param((3, 1000), np.float64, 0, -1, ((1, 2), (1, 63, 500, 436)), dict(nperseg=64),
                 id="channels-split-uneven-time"),
    pytest.param((700, 2, 4), np.float64, 2, 0, ((333, 367), (1, 1), (2, 2)),
                 dict(nperseg=50, noverlap=10, detrend="linear", scaling="spectrum"),
                 id="time-first-other-axis-split"),
    pytest.param((2, 900), np.complex128, 0, 1, ((2,), (100,) * 9),
                 dict(nperseg=128, nfft=200, return_onesided=False), id="complex-two-sided"),
    pytest.param((3, 2000), np.float32, 0, 1, ((3,), (999, 1001)), dict(nperseg=256),
                 id="float32"),
])
def test_csd_matrix_of_any_chunking_is_the_in_memory_matrix(shape, dtype, channel_axis, axis,
                                                            chunks, kwargs):
    rng = np.random.default_rng(4)
    x = rng.standard_normal(shape) + 1.0
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    x = x.astype(dtype)
    f0, s0 = pelmora.csd_matrix(x, channel_axis=channel_axis, axis=axis, **kwargs)
    f, s = pelmora.csd_matrix(da.from_array(x, chunks=chunks), channel_axis=channel_axis,
                              axis=axis, **kwargs)
    assert isinstance(s, da.Array)
    np.testing.assert_array_equal(f, f0)
    assert s.shape == s0.shape and s.dtype == s0.dtype
    assert_spectra_equal(s.compute(), s0, SINGLE_TOL if dtype == np.float32 else TOL)


def test_each_chunk_is_read_by_one_task_and_only_short_pieces_travel():
    """A chunk is read by one task alone, so it can be let go once that task is done;
    the segments that cross into later chunks are summed from pieces shorter than a
    segment."""
    nperseg = 64
    x = da.from_array(np.random.default_rng(3).standard_normal(10_000),
                      chunks=(3000, 10, 10, 4000, 2980))
    _, p = pelmora.welch(x, nperseg=nperseg, noverlap=13)
    graph = dict(p.__dask_graph__())
    chunk_keys = {k for k in graph if isinstance(k, tuple) and k[0] == x.name}
    readers = {}
    for key, task in graph.items():
        for d in _keys_in(task) & chunk_keys:
            readers.setdefault(d, []).append(key)
    assert all(len(r) == 1 and "pelmora-chunk" in r[0][0] for r in readers.values())
    work = [k for k in graph if isinstance(k, tuple) and "pelmora-chunk" in k[0]]
    # hop 51: segments start in chunks 0, 1 (at 3009), 3 (at 3060) and 4; chunk 2 only
    # lends its samples to the segment from chunk 1
    assert sorted(k[-1] for k in work) == [0, 1, 2, 3, 4]
    for key in work:
        _, heads, tails = dask.get(graph, key)
        for piece in (heads or []) + (tails or []):
            assert piece.shape[-1] < nperseg


def _keys_in(task):
    """Keys named anywhere in a task: dask's own task objects say, tuples are walked."""
    deps = getattr(task, "dependencies", None)
    if deps is not None:
        return set(deps)
    found = set()
    if isinstance(task, (list, tuple)):
        if isinstance(task, tuple) and task and isinstance(task[0], str) and \
                not callable(task[0]):
            found.add(task)
        for item in task:
            found |= _keys_in(item)
    return found


def test_dataarray_along_dim_gives_a_frequency_coordinate():
    xr = pytest.importorskip("xarray")
    rng = np.random.default_rng(4)
    data = rng.standard_normal((2, 4000))
    labels = xr.DataArray(da.from_array(data, chunks=(1, 900)), dims=("sensor", "time"),
                          coords={"sensor": ["a", "b"], "time": np.arange(4000) / 100})
    p = pelmora.welch(labels, fs=100, nperseg=256, dim="time")
    assert isinstance(p, xr.DataArray) and p.dims == ("sensor", "frequency")
    assert list(p.sensor.values) == ["a", "b"]
    f0, p0 = pelmora.welch(data, fs=100, nperseg=256)
    np.testing.assert_array_equal(p.frequency.values, f0)
    assert_spectra_equal(p.values, p0, TOL)
    # dimensions in another order, sensors in another order: matched by name and label
    columns = rng.standard_normal((4000, 2)) + data[::-1].T
    other = xr.DataArray(columns, dims=("time", "sensor"), coords={"sensor": ["b", "a"]})
    c = pelmora.coherence(labels, other, fs=100, nperseg=256, dim="time")
    assert c.dims == ("sensor", "frequency")
    assert_spectra_equal(c.values, pelmora.coherence(data, columns.T[::-1], fs=100,
                                                     nperseg=256)[1], TOL)


@pytest.mark.parametrize("make, error, match", [
    pytest.param(lambda x: pelmora.welch(x, nperseg=64, average="median"), ValueError,
                 "median.*average='mean'", id="median"),
    pytest.param(lambda x: pelmora.csd_matrix(x.reshape(4, 500), average="median"),
                 ValueError, "average='mean'", id="matrix-median"),
    pytest.param(lambda x: pelmora.welch(x[x > 0]), ValueError, "compute_chunk_sizes",
                 id="unknown-chunks"),
    pytest.param(lambda x: pelmora.welch(x.astype(object)), TypeError, "numbers",
                 id="objects"),
    pytest.param(lambda x: pelmora.welch(x, nperseg=64, dim="time"), TypeError,
                 "DataArray", id="dim-of-dask-array"),
    pytest.param(lambda x: pelmora.welch(np.ones(100), dim="time"), TypeError, "axis=",
                 id="dim-of-numpy-array"),
    pytest.param(lambda x: pelmora.csd(x.reshape(4, 500), da.ones((3, 500)), nperseg=4),
                 ValueError, "broadcast", id="shapes"),
    pytest.param(lambda x: pelmora.welch(x, nperseg=64, axis=2),
                 np.exceptions.AxisError, "axis", id="axis"),
    pytest.param(lambda x: pelmora.welch(x, window=np.ones(3000)), ValueError,
                 "fewer than nperseg", id="window-longer-than-signal"),
    # found when the block holding it is computed, as the in-memory call finds it
    pytest.param(lambda x: pelmora.welch(da.where(da.arange(2000) == 1234, np.nan, x),
                                         nperseg=64, detrend="linear")[1].compute(),
                 ValueError, "cannot fit a line", id="nan-under-linear-detrend"),
    pytest.param(lambda x: pelmora.csd_matrix(
        da.where(da.arange(2000) == 99, np.inf, x).reshape(4, 500), nperseg=64,
        detrend="linear")[1].compute(), ValueError, "cannot fit a line",
                 id="matrix-inf-under-linear-detrend"),
])
def test_bad_input_is_refused_with_what_to_do(make, error, match):
    x = da.from_array(np.random.default_rng(5).standard_normal(2000), chunks=300)
    with pytest.raises(error, match=match):
        make(x)


def test_the_core_imports_and_says_what_to_install_without_the_extras(tmp_path):
    script = textwrap.dedent("""
        import sys
        for name in ("dask", "dask.array", "distributed", "xarray", "zarr", "h5py"):
            sys.modules[name] = None  # as if not installed
        import numpy as np
        import pelmora
        from pelmora import cli
        assert pelmora.welch(np.ones(300), nperseg=64)[1].shape == (33,)
        try:
            pelmora.sums.chunked.require()
        except ImportError as e:
            print(e)
        sys.exit(cli.main(["psd", "missing.zarr", "--nft", "64", "--rate", "1"]))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path)
    # the extra's own packages, which install whichever way pelmora was installed
    hint = "pip install 'dask[array]' distributed zarr h5py xarray"
    assert hint in done.stdout
    assert done.returncode == 2 and hint in done.stderr


# ---- a real cluster: two worker processes reading a zarr store on disk -----------------

@pytest.fixture(scope="module")
def cluster():
    if os.environ.get("PELMORA_ASAN"):
        pytest.skip("worker processes under the preloaded sanitizer runtime test nothing "
                    "of the engine that the in-process tests do not")
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", worker_dashboard_address=None) \
            as local, distributed.Client(local) as client:
        yield client


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    zarr = pytest.importorskip("zarr")
    rng = np.random.default_rng(6)
    t = np.arange(120_000) / 1000
    x = (np.sin(2 * np.pi * 125 * t) + rng.standard_normal(t.size)).astype(np.float32)
    path = str(tmp_path_factory.mktemp("stores") / "signal.zarr")
    z = zarr.create_array(path, shape=x.shape, chunks=(7_001,), dtype="float32")
    z[:] = x
    z.attrs["rate"] = 1000.0
    return path, x


def test_two_worker_processes_read_a_zarr_store(cluster, store):
    path, x = store
    signal = da.from_zarr(path)
    _, p = pelmora.welch(signal, fs=1000, nperseg=512, noverlap=100)
    result = cluster.compute(p).result()
    assert_spectra_equal(result, pelmora.welch(x, fs=1000, nperseg=512, noverlap=100)[1],
                         SINGLE_TOL)
    # both processes took part
    assert len(cluster.scheduler_info()["workers"]) == 2


def test_command_line_computes_a_store_on_the_cluster(cluster, store, capsys):
    from pelmora import cli

    path, x = store
    assert cli.main(["psd", path, "--nft", "200", "--out", "-",
                     "--scheduler", cluster.scheduler.address]) == 0
    out, err = capsys.readouterr()
    rows = np.loadtxt(out.splitlines()[1:], delimiter=",")
    f0, p0 = pelmora.welch(x.astype(np.float64), fs=1000, nperseg=200)
    np.testing.assert_array_equal(rows[:, 0], f0)
    assert_spectra_equal(rows[:, 1], p0, 1e-9)  # CSV's printed digits
    assert " 125 " in err.split("rank")[1].splitlines()[1]  # the strongest peak


def test_command_line_tells_a_closed_cluster(monkeypatch, capsys, store):
    distributed = pytest.importorskip("distributed")
    from pelmora import cli
    from pelmora.cli import sources as cli_sources

    with distributed.LocalCluster(n_workers=1, processes=False,
                                  dashboard_address=":0") as gone:
        address = gone.scheduler_address
    monkeypatch.setattr(cli_sources, "CONNECT_TIMEOUT", "1s")
    assert cli.main(["psd", store[0], "--nft", "64", "--scheduler", address]) == 2
    assert "no dask scheduler answers at" in capsys.readouterr().err
