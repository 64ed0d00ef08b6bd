"""SciPy's own test modules, imported under a private name with pelmora in SciPy's place.

The installed SciPy ships the tests of its spectral functions (``test_spectral.py``,
``test_short_time_fft.py``, and the helper module they share). Each is loaded here from
SciPy's folder as a new module of its own, so that SciPy's copy stays untouched, and
every name it bound to one of SciPy's functions that pelmora provides is bound to
pelmora's instead, as is ``signal`` (``from scipy import signal``): SciPy's tests then
call pelmora wherever they call the function under test, and SciPy wherever they build
what they compare against (windows, detrending, reference transforms).
"""

import importlib.util
import sys
import types
from pathlib import Path

import scipy.signal

import pelmora

# What SciPy's tests call that pelmora puts in its place.
SUBSTITUTED = ("welch", "csd", "coherence", "periodogram", "spectrogram", "stft", "istft",
               "lombscargle", "check_COLA", "check_NOLA", "ShortTimeFFT")

# SciPy's helper module that compares stft/istft with ShortTimeFFT's wrappers of them:
# the tests import it by this name.
SHIM = "scipy.signal.tests._scipy_spectral_test_shim"
PRIVATE = "_pelmora_scipy_own"


def scipy_tests_folder():
    """The folder of the installed SciPy's signal tests, or None if the wheel has none."""
    found = importlib.util.find_spec("scipy.signal")
    folder = Path(next(iter(found.submodule_search_locations))) / "tests"
    return folder if (folder / "test_spectral.py").is_file() else None


def _signal_with_pelmora():
    """``scipy.signal`` as a module whose substituted names are pelmora's."""
    signal = types.ModuleType("scipy.signal", scipy.signal.__doc__)
    signal.__dict__.update(vars(scipy.signal))
    signal.__dict__.update({name: getattr(pelmora, name) for name in SUBSTITUTED})
    return signal


def _substitute(module):
    """Binds to pelmora each of the module's names that is SciPy's object of that name."""
    for name in SUBSTITUTED:
        if getattr(module, name, None) is getattr(scipy.signal, name):
            setattr(module, name, getattr(pelmora, name))
    if getattr(module, "signal", None) is scipy.signal:
        module.signal = _signal_with_pelmora()


def _load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # pickling and dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def _private_shim():
    """SciPy's shim, loaded privately with pelmora's functions in SciPy's place."""
    name = f"{PRIVATE}.{SHIM.rpartition('.')[2]}"
    if name not in sys.modules:
        _substitute(_load(scipy_tests_folder() / f"{SHIM.rpartition('.')[2]}.py", name))
    return sys.modules[name]


def load_scipy_tests(stem):
    """SciPy's test module `stem` (such as ``"test_spectral"``), loaded privately with
    pelmora's functions in SciPy's place, and the shim's functions it imported taken
    from the shim loaded likewise."""
    name = f"{PRIVATE}.{stem}"
    if name not in sys.modules:
        module = _load(scipy_tests_folder() / f"{stem}.py", name)
        _substitute(module)
        for key, value in list(vars(module).items()):
            if getattr(value, "__module__", None) == SHIM:
                setattr(module, key, getattr(_private_shim(), value.__name__))
    return sys.modules[name]


def public(module):
    """The module's public names (its tests, test classes and fixtures among them), for
    pytest to collect from the module that takes them over."""
    return {key: value for key, value in vars(module).items() if not key.startswith("_")}
