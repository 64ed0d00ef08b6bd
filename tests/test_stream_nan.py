"""WelchStream's nan_policy: 'omit' gives the one-call welch(..., nan_policy='omit') of
everything fed, whatever the pieces; 'raise' refuses the piece that holds the sample,
named from the start of the stream, and leaves the stream as it was; the kept marks
pickle and are checked when read back."""

import copy
import pickle

import numpy as np
import pytest

import pelmora
from pelmora import WelchStream
from spectral.oracle import assert_spectra_equal

TOL = 1e-12
KW = dict(nperseg=64, noverlap=32)
N = 1000
SEGMENTS = 30  # of 64 samples, 32 apart, in N


def gappy(seed, gaps=()):
    x = np.random.default_rng(seed).standard_normal(N)
    for start, stop, value in gaps:
        x[start:stop] = value
    return x


def fed(cuts, x, y=None, **kwargs):
    """An omitting stream fed x (and y) cut at `cuts`."""
    stream = WelchStream(cross=y is not None, nan_policy="omit", **KW, **kwargs)
    for i, piece in enumerate(np.split(x, cuts)):
        stream.update(piece, None if y is None else np.split(y, cuts)[i])
    return stream


ENDS = [(0, 3, np.nan), (N - 1, N, np.inf)]
ACROSS = [(290, 330, np.nan)]  # a run that a cut at 300 splits
# (gaps in x, gaps in y, where the pieces are cut)
CASES = {
    "gaps at both ends": (ENDS, [], [100, 500]),
    "a run across a cut": (ACROSS, [], [300, 301, 310]),
    "one-sample pieces through a gap": (ACROSS, [], list(range(280, 340))),
    "gaps in y only": ([], ENDS + ACROSS, [300, 700]),
    "no gaps": ([], [], [1, 64, 999]),
}


@pytest.mark.parametrize("x_gaps, y_gaps, cuts", CASES.values(), ids=CASES.keys())
def test_omit_gives_the_one_call_estimate_whatever_the_pieces(x_gaps, y_gaps, cuts):
    x, y = gappy(0, x_gaps), gappy(1, y_gaps)
    _, pxx, pyy, pxy = fed(cuts, x, y).result()
    _, want, kept = pelmora.csd(x, y, nan_policy="omit", return_segments=True, **KW)
    assert_spectra_equal(pxy, want, TOL)
    # The densities average the segments where both signals are finite: 0·y is NaN
    # where y is not finite.
    with np.errstate(invalid="ignore"):
        joint = [(pxx, x + 0 * y), (pyy, y + 0 * x)]
    for p, signal in joint:
        assert_spectra_equal(p, pelmora.welch(signal, nan_policy="omit", **KW)[1], TOL)
    single = fed(cuts, x)
    assert_spectra_equal(single.result()[1], pelmora.welch(x, nan_policy="omit", **KW)[1],
                         TOL)
    _, _, alone = pelmora.welch(x, nan_policy="omit", return_segments=True, **KW)
    assert (single.n_segments, single.n_omitted) == (alone, SEGMENTS - alone)
    assert fed(cuts, x, y).n_segments == kept


def test_without_gaps_omit_gives_the_bits_of_propagate():
    x = gappy(2)
    plain = WelchStream(**KW)
    for piece in np.split(x, [100, 101, 555]):
        plain.update(piece)
    np.testing.assert_array_equal(fed([100, 101, 555], x).result()[1], plain.result()[1])


def test_no_segment_left_warns_as_the_one_call_does():
    x = np.full(N, np.nan)
    stream = fed([500], x)
    with pytest.warns(RuntimeWarning, match="1 channel.* no segment free of NaN and inf"):
        _, p = stream.result()
    with pytest.warns(RuntimeWarning):
        np.testing.assert_array_equal(p, pelmora.welch(x, nan_policy="omit", **KW)[1])
    assert (stream.n_segments, stream.n_omitted) == (0, SEGMENTS)
    with pytest.raises(ValueError, match="no whole segment yet"):
        fed([], np.full(10, np.nan)).result()


@pytest.mark.parametrize("cross", [False, True])
def test_raise_refuses_the_piece_and_the_stream_goes_on_without_it(cross):
    x = gappy(3)
    stream = WelchStream(cross=cross, nan_policy="raise", **KW)
    other = np.zeros(300) if cross else None
    stream.update(x[:300], other)
    before = stream.result()
    bad = x[300:600].copy()
    bad[77] = -np.inf
    args = (np.zeros(300), bad) if cross else (bad,)
    name = "y" if cross else "x"
    with pytest.raises(ValueError, match=f"{name} holds -inf at sample 377 of the stream "
                                         r"\(nan_policy='raise'\); the piece was not taken"):
        stream.update(*args)
    assert stream.n_samples == 300
    np.testing.assert_array_equal(stream.result()[1], before[1])
    stream.update(x[300:], None if not cross else np.zeros(700))
    assert_spectra_equal(stream.result()[1], pelmora.welch(x, **KW)[1], TOL)


def test_unknown_policy_is_refused():
    with pytest.raises(ValueError, match="nan_policy='skip' must be"):
        WelchStream(nan_policy="skip")


def test_kept_marks_pickle_and_a_resumed_stream_carries_on():
    x = gappy(4, ACROSS)
    stream = fed([310], x[:310])
    resumed = pickle.loads(pickle.dumps(stream))
    resumed.update(x[310:])
    assert_spectra_equal(resumed.result()[1], pelmora.welch(x, nan_policy="omit", **KW)[1],
                         TOL)
    # a state saved before nan_policy existed names none, and loads as 'propagate'
    plain = WelchStream(**KW).update(x[:100])
    assert "nan_policy" not in plain.__getstate__()["arguments"]
    assert pickle.loads(pickle.dumps(plain)).nan_policy == "propagate"


def _kept(value):
    return lambda state: setattr(state["running"].sums, "kept", value(state["running"].sums))


def _policy(policy):
    return lambda state: state["arguments"].update(nan_policy=policy)


# Each changes one thing in the state of an omitting stream fed 310 samples (8 segments).
@pytest.mark.parametrize("change, match", [
    (_kept(lambda s: s.kept[:-1]), r"marks of kept segments .* shape \(7,\), not .* \(8,\)"),
    (_kept(lambda s: s.kept.astype(np.uint8)), "an array of uint8"),
    (_kept(lambda s: None), "no marks of the segments it kept"),
    (_policy("propagate"), "leaves non-finite segments out where this stream does not"),
    (_kept(lambda s: np.zeros_like(s.kept)), "not zero where no segment was summed"),
    (lambda state: state["running"].sums.xx.__setitem__(4, np.nan), "xx hold NaN or inf"),
    (lambda state: state["running"].sums.xx.__setitem__(4, np.inf), "xx hold NaN or inf"),
])
def test_a_tampered_state_is_refused(change, match):
    state = copy.deepcopy(fed([310], gappy(5, ACROSS)[:310]).__getstate__())
    change(state)
    restored = WelchStream.__new__(WelchStream)
    with pytest.raises(ValueError, match="this WelchStream state is inconsistent: .*" + match):
        restored.__setstate__(state)


def test_a_propagating_stream_with_nan_sums_resumes():
    # NaN in the sums is what 'propagate' makes of a NaN sample: not a sign of damage.
    x = gappy(5, ACROSS)
    stream = WelchStream(**KW).update(x[:500])
    resumed = pickle.loads(pickle.dumps(stream)).update(x[500:])
    assert_spectra_equal(resumed.result()[1], pelmora.welch(x, **KW)[1], TOL)
