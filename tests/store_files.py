"""The zarr and HDF5 stores the command-line tests read: one array that states its rate,
a group of two arrays, an HDF5 file of two datasets."""

import numpy as np
import pytest


def write_stores(folder, signal, rate, pair, pair_dtype, h5_name, h5_data, h5_chunks):
    """one.zarr: `signal` with the attribute sample_rate = rate; group.zarr: `pair` at
    run/a (chunked by channel) beside a short array b; rec.h5: `h5_data` as `h5_name`
    beside meta/y. Skips the test without zarr or h5py."""
    zarr = pytest.importorskip("zarr")
    h5py = pytest.importorskip("h5py")
    single = zarr.create_array(str(folder / "one.zarr"), shape=signal.shape, chunks=(999,),
                               dtype="float64")
    single[:] = signal
    single.attrs["sample_rate"] = rate
    group = zarr.open_group(str(folder / "group.zarr"), mode="w")
    group.create_array("run/a", shape=pair.shape, chunks=(5000, 1), dtype=pair_dtype)[:] = pair
    group.create_array("b", shape=(10,), dtype="float64")[:] = 0
    with h5py.File(folder / "rec.h5", "w") as f:
        f.create_dataset(h5_name, data=h5_data, chunks=h5_chunks)
        f.create_dataset("meta/y", data=np.zeros(3))
    return folder
