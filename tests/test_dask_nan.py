"""nan_policy of dask arrays and DataArrays: 'omit' and return_segments give the in-memory
results whatever the chunks, the merged kept marks follow the segments' order, 'raise'
names at compute time the sample the in-memory call names."""

import re
import warnings

import numpy as np
import pytest

import pelmora
from pelmora.sums import chunked
from spectral.oracle import assert_spectra_equal

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

KW = dict(nperseg=64, noverlap=32)
N = 1000
HOP = 32


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def gappy(seed, channels=3):
    x = np.random.default_rng(seed).standard_normal((channels, N))
    x[0, :3] = np.nan                  # at the start
    x[0, 290:330] = np.nan             # a run that chunks of 300 split
    x[1, -1] = np.inf                  # the last sample
    x[-1, 500] = -np.inf
    return x


def call(name, x, y, **kwargs):
    func = getattr(pelmora, name)
    return func(x, **kwargs) if name == "welch" else func(x, y, **kwargs)


# chunks of x (channels, time): one-sample chunks in a gap, chunks shorter than a
# segment, a chunk edge inside a run, channels apart
CHUNKS = [(3, 300), (1, (290, 1, 1, 38, 670)), (2, 50), (3, 1000)]


@pytest.mark.parametrize("name", ["welch", "csd", "coherence"])
@pytest.mark.parametrize("chunks", CHUNKS, ids=str)
def test_omit_and_counts_equal_the_in_memory_call(name, chunks):
    x = gappy(0)
    y = np.random.default_rng(1).standard_normal((3, N))
    y[2, 700:720] = np.nan  # for cross spectra, gaps in y alone count too
    _, p, counts = call(name, da.from_array(x, chunks=chunks), da.from_array(y, chunks=40),
                        nan_policy="omit", return_segments=True, **KW)
    assert isinstance(counts, da.Array) and counts.dtype == np.int64
    p, counts = dask.compute(p, counts)
    _, want, want_counts = call(name, x, y, nan_policy="omit", return_segments=True, **KW)
    assert_spectra_equal(p, want, 1e-12)
    np.testing.assert_array_equal(counts, want_counts)


def test_merged_marks_follow_the_segments(monkeypatch):
    x = gappy(2)[0]
    seen = []
    finish = chunked._finish

    def spy(setup, name, sums, threads, dtype):
        seen.append(sums.kept)
        return finish(setup, name, sums, threads, dtype)

    monkeypatch.setattr(chunked, "_finish", spy)
    # chunks with segments inside and segments crossing into the next, 13 partials in
    # all: a tree of two levels
    pelmora.welch(da.from_array(x, chunks=150), nan_policy="omit", **KW)[1].compute()
    windows = np.lib.stride_tricks.sliding_window_view(x, KW["nperseg"])[::HOP]
    np.testing.assert_array_equal(seen[0], np.isfinite(windows).all(axis=-1))


@pytest.mark.parametrize("name, x_gaps", [("welch", True), ("csd", True), ("csd", False)],
                         ids=["welch", "csd", "csd, y only"])
@pytest.mark.parametrize("chunks", [(3, 97), (3, (290, 1, 709))], ids=str)
def test_raise_names_at_compute_time_the_sample_named_in_memory(name, x_gaps, chunks):
    x = gappy(3) if x_gaps else np.ones((3, N))
    y = gappy(4)[::-1].copy()
    with pytest.raises(ValueError) as in_memory:
        call(name, x, y, nan_policy="raise", **KW)
    _, p = call(name, da.from_array(x, chunks=chunks), da.from_array(y, chunks=chunks),
                nan_policy="raise", **KW)
    with pytest.raises(ValueError, match=re.escape(str(in_memory.value))):
        p.compute()


def test_a_channel_with_no_segment_left_warns_and_gives_nan():
    x = gappy(5)
    x[1] = np.nan
    _, p = pelmora.welch(da.from_array(x, chunks=(1, 300)), nan_policy="omit", **KW)
    with pytest.warns(RuntimeWarning, match="1 channel.* no segment free of NaN and inf"):
        p = p.compute()
    with pytest.warns(RuntimeWarning):
        want = pelmora.welch(x, nan_policy="omit", **KW)[1]
    assert np.isnan(p[1]).all()
    assert_spectra_equal(p[[0, 2]], want[[0, 2]], 1e-12)


def test_propagate_is_unchanged_and_counts_every_segment():
    x = np.random.default_rng(6).standard_normal((2, N))
    xd = da.from_array(x, chunks=(1, 123))
    _, plain = pelmora.welch(xd, **KW)
    _, omitted, counts = pelmora.welch(xd, nan_policy="omit", return_segments=True, **KW)
    np.testing.assert_array_equal(omitted.compute(), plain.compute())
    _, _, every = pelmora.welch(xd, return_segments=True, **KW)
    np.testing.assert_array_equal(every.compute(), [30, 30])
    np.testing.assert_array_equal(counts.compute(), [30, 30])
    with pytest.raises(ValueError, match="nan_policy='skip' must be"):
        pelmora.welch(xd, nan_policy="skip", **KW)


def test_a_dataarray_gives_counts_labelled_as_its_channels():
    xr = pytest.importorskip("xarray")
    x = gappy(7)
    data = xr.DataArray(x, dims=("sensor", "time"), coords={"sensor": ["a", "b", "c"]})
    p, counts = pelmora.welch(data.chunk({"time": 250}), dim="time", nan_policy="omit",
                              return_segments=True, **KW)
    _, want, want_counts = pelmora.welch(x, nan_policy="omit", return_segments=True, **KW)
    assert counts.dims == ("sensor",) and list(counts.sensor.values) == ["a", "b", "c"]
    np.testing.assert_array_equal(counts.values, want_counts)
    assert_spectra_equal(p.values, want, 1e-12)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no channel is left empty here
        p.compute()
