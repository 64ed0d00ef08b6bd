"""Axis arguments: one time axis, a short-time transform's two axes, a channel matrix's
two axes."""

from __future__ import annotations

import operator

import numpy as np

def checked_axis(axis, *arrays, name="axis"):
    """`axis` as an int, checked against each of `arrays` (counted from the end where
    negative, so arrays of different ranks agree): TypeError unless an integer, NumPy's
    AxisError (a ValueError and an IndexError, the class SciPy's out-of-range axis
    gives) where it is out of range."""
    try:
        index = operator.index(axis)
    except TypeError:
        raise TypeError(f"{name}={axis!r} must be an integer") from None
    for a in arrays:
        ndim = np.ndim(a)
        if not -ndim <= index < ndim:
            raise np.exceptions.AxisError(f"{name}={index} is out of range for an array "
                                          f"of shape {np.shape(a)}")
    return index


def transform_axes(ndim, freq_axis, time_axis):
    """A short-time transform's frequency and time axes as non-negative indices, for an
    array of ndim axes: ValueError for fewer than two axes or one axis named twice,
    IndexError (as SciPy's) for an axis out of range."""
    if ndim < 2:
        raise ValueError(f"a short-time transform needs at least two axes (frequencies "
                         f"and segment times), not {ndim}")
    picked = []
    for name, value in (("freq_axis", freq_axis), ("time_axis", time_axis)):
        index = int(value)
        if not -ndim <= index < ndim:
            raise IndexError(f"{name}={value} is out of range for an array of {ndim} axes")
        picked.append(index % ndim)
    if picked[0] == picked[1]:
        raise ValueError(f"freq_axis={freq_axis} and time_axis={time_axis} name the same "
                         "axis: frequencies and segment times must lie along different axes")
    return picked[0], picked[1]


def matrix_axes(x, channel_axis, axis):
    """A channel matrix's two axes as non-negative indices, refused in the arguments'
    names."""
    if x.ndim < 2:
        raise ValueError(f"x of shape {x.shape} has no channel axis: csd_matrix needs at "
                         "least two channels along channel_axis and time along axis")
    picked = []
    for name, value in (("channel_axis", channel_axis), ("axis", axis)):
        index = int(value)
        if not -x.ndim <= index < x.ndim:
            raise ValueError(f"{name}={value} is out of range for x of {x.ndim} axes")
        picked.append(index % x.ndim)
    if picked[0] == picked[1]:
        raise ValueError(f"channel_axis={channel_axis} and axis={axis} name the same axis "
                         "of x: channels and time must lie along different axes")
    if x.shape[picked[0]] < 2:
        raise ValueError(f"channel_axis={channel_axis} of x holds {x.shape[picked[0]]} "
                         "channel(s): a cross-spectral matrix needs at least two")
    return picked[0], picked[1]
