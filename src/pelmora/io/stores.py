"""Chunked stores: the array a zarr store or an HDF5 file holds, read lazily.

``pelmora psd`` hands the array to dask, chunk by chunk; ``pelmora spectrogram`` reads
it as a :class:`readers.Recording`, a block of samples at a time. Both need zarr or
h5py (the ``dask`` extra); without them the import fails with an ImportError.
"""

from __future__ import annotations

import os
from typing import Any, Optional, Tuple

import numpy as np

from pelmora.io.readers import InputError, LazyTable, Recording, integer_scale

STORE_EXTENSIONS = {".zarr": "zarr", ".h5": "hdf5", ".hdf5": "hdf5", ".hdf": "hdf5"}
# Sample-rate attributes a store may carry, by the names in common use.
RATE_ATTRIBUTES = ("rate", "sample_rate", "sampling_rate", "fs")


def is_store(path: str) -> bool:
    return os.path.splitext(path.rstrip("/"))[1].lower() in STORE_EXTENSIONS


class HDF5Dataset:
    """An HDF5 dataset by file and name, opened at each read: unlike an open h5py
    dataset it pickles, so worker processes read their chunks themselves."""

    def __init__(self, path: str, name: str, shape: Tuple[int, ...], dtype: np.dtype,
                 chunks: Optional[Tuple[int, ...]]):
        self.path, self.name, self.shape, self.dtype = path, name, shape, dtype
        self.chunks = chunks
        self.ndim = len(shape)

    def __getitem__(self, key: Any) -> np.ndarray:
        import h5py

        with h5py.File(self.path, "r") as f:
            return f[self.name][key]


def open_array(path: str, dataset: Optional[str]) -> Tuple[Any, dict]:
    """The store's array (a zarr array or an HDF5Dataset) and its attributes; ``dataset``
    names it in a group or file of several. InputError for a missing or unreadable
    store or a wrong name; ImportError without zarr or h5py."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file or directory")
    kind = STORE_EXTENSIONS[os.path.splitext(path.rstrip("/"))[1].lower()]
    if kind == "zarr":
        import zarr

        try:
            node = zarr.open(path, mode="r")
        except Exception as exc:  # zarr's errors differ from version to version
            raise InputError(f"{path}: cannot open as a zarr store: {exc}") from None
        if hasattr(node, "array_keys"):  # a group
            node = _member(path, node, dataset, sorted(_zarr_arrays(node)))
        elif dataset is not None:
            raise InputError(f"{path} is a single array; leave out --dataset")
        return _samples(path, node), dict(node.attrs)
    import h5py

    try:
        with h5py.File(path, "r") as f:
            names: list = []
            f.visititems(lambda name, obj: names.append(name)
                         if isinstance(obj, h5py.Dataset) else None)
            dset = _member(path, f, dataset, names)
            array = HDF5Dataset(path, dset.name, dset.shape, dset.dtype, dset.chunks)
            return _samples(path, array), dict(dset.attrs)
    except OSError as exc:
        raise InputError(f"{path}: cannot open as an HDF5 file: {exc}") from None


def _samples(path: str, array: Any) -> Any:
    """The array, if it holds real numbers (not strings, objects or complex values)."""
    if array.dtype.kind not in "biuf":
        raise InputError(f"{path}: holds {array.dtype} values, not real samples")
    return array


def _zarr_arrays(group: Any) -> list:
    names = []
    for name, member in group.members(max_depth=None):
        if not hasattr(member, "array_keys"):
            names.append(name)
    return names


def _member(path: str, container: Any, dataset: Optional[str], names: list) -> Any:
    listed = ", ".join(names[:10]) + (" ..." if len(names) > 10 else "") or "none"
    if dataset is None:
        if len(names) != 1:
            raise InputError(f"{path} holds {len(names)} arrays ({listed}); pick one "
                             "with --dataset NAME")
        dataset = names[0]
    key = dataset.strip("/")
    if key not in names:
        raise InputError(f"{path} has no array {dataset!r} (it has: {listed})")
    return container[key]


def stated_rate(attrs: dict, path: str = "") -> Optional[float]:
    """The sample rate a store's attributes state, if any; InputError for an attribute
    that is not one positive, finite number of Hz."""
    for key in RATE_ATTRIBUTES:
        if key not in attrs:
            continue
        value = attrs[key]
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        rate = float("nan")
        if not isinstance(value, (str, bool, np.bool_)):
            try:
                array = np.asarray(value)
                if array.ndim == 0 and array.dtype.kind in "iuf":
                    rate = float(array)
            except (TypeError, ValueError, OverflowError):
                pass
        if not (np.isfinite(rate) and rate > 0):
            raise InputError(f"{path}: its attribute {key} is {value!r}, not a sample rate "
                             "(a positive number of Hz); mend or remove the attribute")
        return rate
    return None


def recording(path: str, transpose: bool = False,
              dataset: Optional[str] = None) -> Recording:
    """The store's array as a table of channels, read only as far as it is sliced: a
    1-D signal, or a 2-D (samples, channels) array ((channels, samples) with
    ``transpose``)."""
    array, attrs = open_array(path, dataset)
    if array.ndim not in (1, 2):
        raise InputError(f"{path}: expected a 1-D signal or a 2-D (samples, channels) "
                         f"array, found shape {tuple(array.shape)}")
    if transpose and array.ndim != 2:
        raise InputError(f"{path}: --transpose needs a 2-D array, found shape "
                         f"{tuple(array.shape)}")
    if array.ndim == 1:
        shape = (array.shape[0], 1)

        def read(start: int, stop: int, channel: int) -> np.ndarray:
            return array[start:stop]
    elif transpose:
        shape = (array.shape[1], array.shape[0])

        def read(start: int, stop: int, channel: int) -> np.ndarray:
            return array[channel, start:stop]
    else:
        shape = tuple(array.shape)

        def read(start: int, stop: int, channel: int) -> np.ndarray:
            return array[start:stop, channel]
    return Recording(path, LazyTable(read, shape, array.dtype), rate=stated_rate(attrs, path),
                     transposed=transpose, kind="store", **integer_scale(array.dtype))
