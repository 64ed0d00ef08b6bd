"""Non-finite samples: ``nan_policy``, finding NaN and inf without a mask as large as the
input, and the errors and warnings about them."""

from __future__ import annotations

import numpy as np

from pelmora.core.caller_warnings import warn_at_caller

NAN_POLICIES = ("propagate", "omit", "raise")


def omits_nonfinite(nan_policy):
    """Whether segments with a non-finite sample are to be found, and left out of the
    sums ('omit' and 'raise'; 'raise' then refuses them, see settle_omitted)."""
    if not isinstance(nan_policy, str) or nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy={nan_policy!r} must be 'propagate', 'omit' or 'raise'")
    return nan_policy != "propagate"


def settle_omitted(sums, nan_policy, signals, axis=-1):
    """After sums that left non-finite segments out: for 'raise', the ValueError naming
    the first non-finite sample of `signals` (x, then y; time last); for 'omit', a
    RuntimeWarning when channels are left with no segment."""
    counts = np.asarray(sums.counts())
    if nan_policy == "raise" and np.any(counts < sums.segments):
        raise ValueError(_first_nonfinite(signals, axis))
    empty = int(np.count_nonzero(counts == 0))
    if empty and sums.segments:
        warn_at_caller(f"{empty} channel(s) have no segment free of NaN and inf: their "
                       "spectra are NaN", RuntimeWarning)


def _first_nonfinite(signals, axis):
    for name, signal in zip("xy", signals):
        if signal is None:
            continue
        bad = ~np.isfinite(signal)
        if not bad.any():
            continue
        channel = np.unravel_index(int(np.argmax(bad.any(axis=-1))), signal.shape[:-1])
        index = int(np.argmax(bad[channel]))
        return nonfinite_message(name, signal[channel][index], index, axis,
                                 tuple(int(c) for c in channel))
    return OVERFLOW_MESSAGE


OVERFLOW_MESSAGE = "a segment's spectrum overflowed to infinity (nan_policy='raise')"


def nonfinite_message(name, value, index, axis, channel):
    """nan_policy='raise''s words for sample `index` (along `axis`) of signal `name`, in
    `channel` (a tuple, empty for a single signal)."""
    where = f" of channel {channel}" if channel else ""
    return f"{name} holds {value} at index {index} along axis {axis}{where} (nan_policy='raise')"


# Values a finiteness check looks at a time: a millisecond's work or so.
_FINITE_BLOCK = 2**20


def all_finite(a):
    """Whether every value of `a` is finite, looked at a block at a time: per-segment
    spectra of a long signal are hundreds of millions of values, and Ctrl-C is noticed
    between blocks (within one NumPy call it would wait for the end), nor is a mask as
    large as `a` made."""
    a = np.asarray(a)
    if not a.flags.c_contiguous:  # a view (a broadcast signal, say) is looked at whole
        return bool(np.isfinite(a).all())
    flat = a.reshape(-1)
    return all(np.isfinite(flat[i:i + _FINITE_BLOCK]).all()
               for i in range(0, flat.size, _FINITE_BLOCK))


def refuse_nonfinite_under_linear_trend(sums, *signals):
    """No line fits through an infinite or NaN sample; SciPy refuses such input. Looked
    for only when the sums (WelchSums, or an array of results) show it, so finite input
    costs no extra pass."""
    first = sums if isinstance(sums, np.ndarray) else \
        sums.xx if sums.xx is not None else sums.xy
    if all_finite(first):
        return
    if not all(all_finite(a) for a in signals if a is not None):
        raise ValueError("detrend='linear' cannot fit a line through infinite or NaN "
                         "samples: remove them, or use detrend='constant' or False")
