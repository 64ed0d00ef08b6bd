"""The read-only properties Nft, Nout, Nstep, Navg, rate, f and is_complex."""

import numpy as np
import pytest

from pelmora.cdensor import CDensor, CDensor32

PROPERTIES = ["Nft", "Nout", "Nstep", "Navg", "rate", "f", "is_complex"]


@pytest.mark.parametrize("Nft, Nout, last_f", [
    (256, 129, 500.0),
    (255, 128, 127 * 1000 / 255),
])
def test_reported_configuration(kind, Nft, Nout, last_f):
    d = kind.cls(Nft=Nft, rate=1000)
    assert (d.Nft, d.Nout, d.Nstep, d.Navg) == (Nft, Nout, Nft // 2, 0)
    assert d.rate == 1000.0 and type(d.rate) is float
    assert d.is_complex is False
    f = d.f
    assert f.dtype == np.float64 and f.shape == (Nout,)
    np.testing.assert_allclose(f, np.arange(Nout) * 1000 / Nft, rtol=1e-15)
    assert f[0] == 0.0
    assert f[-1] == pytest.approx(last_f, rel=1e-15)
    assert (f[-1] < 500.0) == (Nft % 2 == 1)


def test_navg_counts_the_segments_of_the_latest_call(kind):
    d = kind.cls(Nft=256, rate=1000)
    assert d.Navg == 0
    d.psd(np.zeros(1000, dtype=kind.dtype))
    assert d.Navg == 6  # (1000 - 256) // 128 + 1
    d.psd(np.zeros(256, dtype=kind.dtype))
    assert d.Navg == 1
    d.psd(np.zeros(256 + 3 * 128 + 127, dtype=kind.dtype))
    assert d.Navg == 4


def test_navg_survives_refused_calls(kind):
    d = kind.cls(Nft=16)
    d.psd(np.zeros(64, dtype=kind.dtype))
    assert d.Navg == 7
    for bad in (np.zeros(15, dtype=kind.dtype), np.zeros(64, dtype=np.int16),
                np.zeros((64, 2), dtype=kind.dtype)):
        with pytest.raises((RuntimeError, ValueError)):
            d.psd(bad)
        assert d.Navg == 7


def test_f_is_float64_for_the_32_bit_class():
    f = CDensor32(Nft=8, dtype=np.float32).f
    assert f.dtype == np.float64
    np.testing.assert_array_equal(f, [0.0, 0.125, 0.25, 0.375, 0.5])


def test_f_is_a_new_array_at_each_access(kind):
    d = kind.cls(Nft=8, rate=2)
    first, second = d.f, d.f
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, [0.0, 0.25, 0.5, 0.75, 1.0])
    first[:] = -1.0
    np.testing.assert_array_equal(second, [0.0, 0.25, 0.5, 0.75, 1.0])
    np.testing.assert_array_equal(d.f, [0.0, 0.25, 0.5, 0.75, 1.0])


@pytest.mark.parametrize("rate", [0, 0.0, -0.0, False])
def test_f_at_rate_zero(kind, rate):
    d = kind.cls(Nft=8, rate=rate)
    assert d.rate == 0.0
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        d.f


def test_f_at_nan_rate_is_nan(kind):
    d = kind.cls(Nft=8, rate=float("nan"))
    assert np.isnan(d.rate)
    f = d.f
    assert f.shape == (5,) and np.isnan(f).all()


def test_f_matches_rate_for_fractional_and_large_rates(kind):
    for Nft, rate in [(7, 0.3), (1024, 48000.0), (1, 5.0)]:
        d = kind.cls(Nft=Nft, rate=rate, step=1)
        np.testing.assert_allclose(d.f, np.arange(Nft // 2 + 1) * rate / Nft, rtol=1e-15)
        assert len(d.f) == d.Nout


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(kind, name):
    d = kind.cls(Nft=8, rate=2)
    before = getattr(d, name)
    with pytest.raises(AttributeError):
        setattr(d, name, 512)
    with pytest.raises(AttributeError):
        delattr(d, name)
    np.testing.assert_array_equal(getattr(d, name), before)


def test_assigning_nft_leaves_it_alone():
    d = CDensor(Nft=8)
    with pytest.raises(AttributeError):
        d.Nft = 512
    assert d.Nft == 8 and d.Nout == 5


def test_properties_are_class_descriptors_in_order(kind):
    names = [n for n in vars(kind.cls) if n in PROPERTIES]
    assert names == PROPERTIES
    for name in PROPERTIES:
        descriptor = vars(kind.cls)[name]
        assert hasattr(descriptor, "__get__") and hasattr(descriptor, "__set__")


def test_int_properties_are_python_ints(kind):
    d = kind.cls(Nft=100, step=0.3)
    d.psd(np.zeros(300, dtype=kind.dtype))
    for name in ("Nft", "Nout", "Nstep", "Navg"):
        assert type(getattr(d, name)) is int
    assert (d.Nft, d.Nout, d.Nstep, d.Navg) == (100, 51, 30, 7)


def test_both_classes_report_alike():
    a, b = CDensor(Nft=100, rate=3.5, step=0.3), CDensor32(Nft=100, rate=3.5, step=0.3)
    for name in PROPERTIES:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
