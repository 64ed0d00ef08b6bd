"""Test signals and the tables of cases shared by welch, csd and coherence.

A case combines several dimensions at once (window, lengths, detrend, scaling, average,
axis, memory layout, dtype), so that a short table reaches each value of each of them.
"""

import inspect
from typing import NamedTuple

import numpy as np
import pytest
import scipy.signal


def ramp_window(n):
    """An asymmetric window: a flipped or misaligned window changes the numbers."""
    return np.linspace(0.2, 1.0, n) ** 2


def median_detrend(segment):
    """Along the last axis, as SciPy hands all segments at once to a callable detrend."""
    return segment - np.median(segment, axis=-1, keepdims=True)


def _contiguous(x, axis):
    return x


def _fortran(x, axis):
    return np.asfortranarray(x)


def _every_other(x, axis):
    picked = [slice(None)] * x.ndim
    picked[axis] = slice(None, None, 2)
    return np.repeat(x, 2, axis=axis)[tuple(picked)]


def _reversed(x, axis):
    return np.flip(np.ascontiguousarray(np.flip(x, axis)), axis)


LAYOUTS = {"contiguous": _contiguous, "fortran": _fortran,
           "every-other": _every_other, "reversed": _reversed}


def make_signal(shape, dtype=np.float64, axis=-1, layout="contiguous", seed=0):
    """Noise on an offset and a slope along ``axis`` (so that each detrend matters).

    ``layout`` gives the same values as a view with other strides: Fortran order, every
    other element of a longer array, or a negative stride along ``axis``.
    """
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    along = [1] * len(shape)
    along[axis] = shape[axis]
    trend = (0.5 + np.linspace(0.0, 1.0, shape[axis])).reshape(along)
    noise = rng.standard_normal(shape)
    if dtype == np.bool_:
        x = noise > 0.5
    elif dtype.kind in "iu":
        x = np.rint(100 * (noise + trend)).astype(dtype)
    elif dtype.kind == "c":
        x = (noise + 1j * rng.standard_normal(shape) + (1 + 0.5j) * trend).astype(dtype)
    else:
        x = (noise + trend).astype(dtype)
    return LAYOUTS[layout](x, axis)


class Case(NamedTuple):
    id: str
    shape: tuple
    dtype: type = np.float64
    axis: int = -1
    layout: str = "contiguous"
    kwargs: dict = {}

    def signals(self, count):
        """``count`` independent signals for this case."""
        return [make_signal(self.shape, self.dtype, self.axis, self.layout, seed)
                for seed in range(count)]

    def arguments(self, name):
        """This case's keyword arguments that scipy.signal.<name> takes, axis included."""
        taken = inspect.signature(getattr(scipy.signal, name)).parameters
        return {k: v for k, v in dict(self.kwargs, axis=self.axis).items() if k in taken}


CASES = [
    Case("defaults-even-segment-count", (1000,)),
    Case("hamming-no-overlap-linear", (1000,),
         kwargs=dict(window="hamming", nperseg=100, noverlap=0, detrend="linear")),
    Case("kaiser-odd-nperseg-nfft-spectrum-fs", (1000,),
         kwargs=dict(window=("kaiser", 8), nperseg=101, nfft=256, scaling="spectrum", fs=250.0)),
    Case("hann-periodic-max-overlap-median", (700,),
         kwargs=dict(window="hann_periodic", nperseg=64, noverlap=63, average="median")),
    Case("window-array-sets-nperseg-no-detrend", (1000,),
         kwargs=dict(window=ramp_window(77), detrend=False)),
    Case("window-array-callable-detrend-twosided", (1000,),
         kwargs=dict(window=ramp_window(64), nperseg=64, detrend=median_detrend,
                     return_onesided=False)),
    Case("odd-nfft-median-even-segment-count", (1000,),
         kwargs=dict(nperseg=256, nfft=301, average="median")),
    Case("median-single-segment", (300,), kwargs=dict(average="median")),
    Case("nperseg-longer-than-signal", (100,), kwargs=dict(nfft=128)),
    Case("float32-spectrum-twosided-median", (1000,), np.float32,
         kwargs=dict(scaling="spectrum", return_onesided=False, average="median", nperseg=90)),
    Case("2d-last-axis", (3, 1000), kwargs=dict(nperseg=128)),
    Case("2d-axis0-float32-linear", (1000, 3), np.float32, axis=0,
         kwargs=dict(nperseg=128, detrend="linear")),
    Case("2d-axis0-five-channels-odd-segment-count", (6020, 5), axis=0, kwargs=dict(nperseg=64)),
    Case("3d-middle-axis-hamming-median", (2, 600, 3), axis=1,
         kwargs=dict(nperseg=100, window="hamming", average="median")),
    Case("3d-middle-axis-fortran-odd", (2, 600, 3), axis=-2, layout="fortran",
         kwargs=dict(nperseg=99, detrend="linear", scaling="spectrum")),
    Case("every-other-sample", (3, 800), layout="every-other",
         kwargs=dict(nperseg=100, noverlap=0, detrend="linear")),
    Case("negative-stride-axis0-complex", (500, 2), np.complex128, axis=0, layout="reversed",
         kwargs=dict(nperseg=64)),
    Case("complex128-onesided-requested", (1000,), np.complex128),
    Case("complex64-twosided-linear-median", (2, 700), np.complex64,
         kwargs=dict(return_onesided=False, detrend="linear", average="median", nperseg=128)),
    Case("int16", (1000,), np.int16),
    Case("int32-axis0-spectrum", (500, 2), np.int32, axis=0,
         kwargs=dict(nperseg=64, scaling="spectrum")),
    Case("bool-no-detrend", (1000,), np.bool_, kwargs=dict(nperseg=100, detrend=False)),
]

# Shapes of csd's and coherence's x and y: they broadcast outside the axis, and the
# shorter one is zero-padded along it.
PAIRS = [
    pytest.param((3, 1, 500), (1, 4, 500), -1, id="outer-broadcast"),
    pytest.param((500,), (3, 500), -1, id="1d-against-2d"),
    pytest.param((2, 500), (2, 420), -1, id="y-shorter"),
    pytest.param((420, 2), (500, 2), 0, id="x-shorter-axis0"),
    pytest.param((2, 300, 1), (300, 3), -2, id="broadcast-middle-axis"),
]

# The same misuse for every function; SciPy's reaction is the reference.
MISUSE = [
    pytest.param(dict(nperseg=64, noverlap=64), id="noverlap-equals-nperseg"),
    pytest.param(dict(nperseg=64, noverlap=100), id="noverlap-above-nperseg"),
    pytest.param(dict(nperseg=64, nfft=32), id="nfft-below-nperseg"),
    pytest.param(dict(window=np.ones(32), nperseg=64), id="window-array-wrong-length"),
    pytest.param(dict(window=np.ones((8, 8))), id="window-array-2d"),
    pytest.param(dict(window=np.ones(2000)), id="window-array-longer-than-signal"),
    pytest.param(dict(window="no-such-window"), id="unknown-window"),
    pytest.param(dict(nperseg=0), id="nperseg-zero"),
    pytest.param(dict(nperseg=-5), id="nperseg-negative"),
    pytest.param(dict(window=np.ones(4), nperseg=0), id="nperseg-zero-window-array"),
    pytest.param(dict(detrend="quadratic"), id="unknown-detrend"),
    pytest.param(dict(detrend=True), id="detrend-true"),
    pytest.param(dict(scaling="psd"), id="unknown-scaling"),
    pytest.param(dict(average="mode"), id="unknown-average"),
    pytest.param(dict(axis=1), id="axis-out-of-range"),
]

# Inputs that are not numbers, and a 0-d array.
NOT_SIGNALS = [
    pytest.param(np.array(["a"] * 1000), id="strings"),
    pytest.param(np.array([b"a"] * 1000), id="bytes"),
    pytest.param(np.array([object()] * 1000), id="objects"),
    pytest.param(np.arange(1000).astype("datetime64[s]"), id="datetimes"),
    pytest.param(np.float64(3.0), id="0-d"),
]

# Empty inputs and zero-length axes: SciPy returns arrays of set shapes.
EMPTY = [
    pytest.param((0,), np.float64, -1, id="empty-1d"),
    pytest.param((3, 0), np.float32, -1, id="zero-length-axis"),
    pytest.param((0, 5), np.complex128, 0, id="zero-length-axis0"),
    pytest.param((0, 300), np.float64, -1, id="no-channels"),
]


def with_nonfinite(shape=(3, 1000), inf=True):
    """A NaN in channel 0, an inf in channel 1 (or nothing), channel 2 finite."""
    x = make_signal(shape)
    x[0, 100] = np.nan
    if inf:
        x[1, 500] = np.inf
    return x


# Options and whether the signal holds an inf. With these, NaN and inf reach the same
# bins in any exact order of operations; an inf without detrending is left out, as the
# transform's butterflies may turn it into inf or NaN.
NONFINITE = [
    pytest.param(dict(detrend="constant"), True, id="constant-mean"),
    pytest.param(dict(detrend="linear", average="median"), True, id="linear-median"),
    pytest.param(dict(detrend=False, average="median"), False, id="no-detrend-nan-median"),
]


def takes(name, kwargs):
    """Whether scipy.signal.<name> has every keyword in kwargs."""
    return set(kwargs) <= set(inspect.signature(getattr(scipy.signal, name)).parameters)
