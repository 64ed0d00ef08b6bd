"""The native module's interface: every entry point takes its arguments by position or by
keyword under the names its signature shows, refuses a bad call as Python functions do,
and exports the codes of the engine's choices and its worker cap."""

import inspect

import numpy as np
import pytest

from pelmora import _engine
from pelmora.cdensor import CDensor
from pelmora.core import native_codes

ENTRY_POINTS = sorted(name for name, f in vars(_engine).items()
                      if callable(f) and not name.startswith("_"))


def _median_inputs():
    values = np.arange(24.0).reshape(2, 3, 4)
    return values, np.zeros((2, 4))


def _sums_arguments(**changes):
    """segment_sums of a short signal: its arguments by name, and the xx output."""
    xx = np.zeros(5)
    given = dict(x=np.arange(16.0), y=None, window=np.hanning(8), xx=xx, yy=None, xy=None,
                 nperseg=8, hop=4, nfft=8, detrend=1, combine=0, segments=3, workers=1)
    given.update(changes)
    return given, xx


def test_every_entry_point_is_listed():
    assert ENTRY_POINTS == sorted(["segment_sums", "segment_median", "matrix_sums",
                                   "segment_spectra", "overlap_add", "taper_sums",
                                   "lomb_scargle", "configure_plans", "wisdom_files", "dpss",
                                   "reserve_memory", "wavelet_bank", "filter_bank"])


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_signature_names_the_parameters_the_call_takes(name):
    """Each name inspect shows is taken by keyword: with an object no parameter accepts
    as a number, the call fails reading an argument, never binding one."""
    function = getattr(_engine, name)
    parameters = inspect.signature(function).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)
    try:
        function(**{p.name: object() for p in parameters})
    except TypeError as error:
        assert f"{name}() argument '" in str(error)
    else:
        assert name == "wisdom_files"


def test_keywords_in_any_order_give_what_positions_give():
    values, by_position = _median_inputs()
    _engine.segment_median(values, by_position, 1)
    _, by_name = _median_inputs()
    _engine.segment_median(workers=1, out=by_name, values=values)
    np.testing.assert_array_equal(by_name, by_position)
    assert by_position.any()

    given, positional = _sums_arguments()
    _engine.segment_sums(*given.values())
    given, named = _sums_arguments()
    _engine.segment_sums(**dict(reversed(given.items())))
    np.testing.assert_array_equal(named, positional)


def test_optional_argument_by_keyword():
    given, _ = _sums_arguments()
    kept = np.full(3, 7, np.uint8)
    _engine.segment_sums(*given.values(), kept=kept)
    np.testing.assert_array_equal(kept, [1, 1, 1])


@pytest.mark.parametrize("call, error, message", [
    (lambda v, o: _engine.segment_median(v, o), TypeError,
     r"^segment_median\(\) missing required argument 'workers' \(pos 3\)$"),
    (lambda v, o: _engine.segment_median(v, out=o), TypeError,
     r"missing required argument 'workers'"),
    (lambda v, o: _engine.segment_median(v, o, 1, threads=2), TypeError,
     r"^segment_median\(\) got an unexpected keyword argument 'threads'$"),
    (lambda v, o: _engine.segment_median(v, o, 1, values=v), TypeError,
     r"^segment_median\(\) got multiple values for argument 'values'$"),
    (lambda v, o: _engine.segment_median(v, o, 1, 2), TypeError,
     r"^segment_median\(\) takes at most 3 arguments \(4 given\)$"),
    (lambda v, o: _engine.segment_median(v, o, 1.5), TypeError,
     r"^segment_median\(\) argument 'workers' must be int, not float$"),
    (lambda v, o: _engine.segment_median(v, o, -1), OverflowError,
     r"^segment_median\(\) argument 'workers' is out of range$"),
    (lambda v, o: _engine.dpss(v, o, 8, "3", 1), TypeError,
     r"^dpss\(\) argument 'nw' must be float, not str$"),
    (lambda v, o: _engine.configure_plans(2, "a\0b"), ValueError, "embedded null"),
])
def test_refused_calls(call, error, message):
    values, out = _median_inputs()
    with pytest.raises(error, match=message):
        call(values, out)


def test_numpy_integers_are_taken():
    values, out = _median_inputs()
    _engine.segment_median(values, out, np.int64(2))
    assert out.any()


@pytest.mark.parametrize("attribute, names", [
    ("DETREND", {None, "constant", "linear"}),
    ("COMBINE", {"sum", "per_segment", "max", "min"}),
    ("SPECTRUM_FORM", {"power", "complex", "magnitude", "angle"}),
    ("TAPER_COMBINE", {"fixed", "adaptive", "tapered"}),
    ("LOMB_NORMALIZATION", {"power", "normalize", "amplitude"}),
    ("WAVELET_OUTPUT", {"complex", "phase", "power", "avg_power", "itc", "avg_power_itc"}),
])
def test_exported_codes_name_every_option_once(attribute, names):
    exported = getattr(_engine, attribute)
    assert set(exported) == names
    assert len(set(exported.values())) == len(names)
    with pytest.raises(TypeError):
        exported["new"] = len(exported)


@pytest.mark.parametrize("argument, table, message", [
    ("detrend", "DETREND", "unknown detrend code"),
    ("combine", "COMBINE", "unknown combine code"),
])
def test_codes_outside_the_exported_table_are_refused(argument, table, message):
    given, _ = _sums_arguments(**{argument: max(getattr(_engine, table).values()) + 1})
    with pytest.raises(ValueError, match=message):
        _engine.segment_sums(**given)


def test_worker_cap_is_the_engine_s():
    assert _engine.MAX_WORKERS == native_codes.MAX_WORKERS == 4096
    CDensor(Nft=8, threads=_engine.MAX_WORKERS)
    with pytest.raises(RuntimeError, match="Invalid number of threads"):
        CDensor(Nft=8, threads=_engine.MAX_WORKERS + 1)
