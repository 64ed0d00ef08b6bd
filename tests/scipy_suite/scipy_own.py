"""SciPy's own test modules, imported under a private name with pelmora in SciPy's place.

The installed SciPy ships the tests of its spectral functions (``test_spectral.py``,
``test_short_time_fft.py``, and the helper module they share). Each is loaded here from
SciPy's folder as a new module of its own, so that SciPy's copy stays untouched, and
every name it bound to one of SciPy's functions that pelmora provides is bound to
pelmora's instead, as is ``signal`` (``from scipy import signal``): SciPy's tests then
call pelmora wherever they call the function under test, and SciPy wherever they build
what they compare against (windows, detrending, reference transforms).
"""

import importlib.machinery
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
PRIVATE = "_pelmora_scipy_own_"


def scipy_tests_folder():
    """The folder of the installed SciPy's signal tests, or None if the wheel has none."""
    folder = Path(scipy.signal.__file__).parent / "tests"
    return folder if (folder / "test_spectral.py").is_file() else None


def _signal_with_pelmora():
    """``scipy.signal`` as a module whose substituted names are pelmora's."""
    signal = types.ModuleType("scipy.signal", scipy.signal.__doc__)
    signal.__dict__.update(vars(scipy.signal))
    signal.__dict__.update({name: getattr(pelmora, name) for name in SUBSTITUTED})
    return signal


SIGNAL = _signal_with_pelmora()


def _substitute(module):
    """Binds to pelmora's each of the module's names that is bound to one of SciPy's
    substituted objects, whatever its name, and to a stand-in for scipy.signal each name
    bound to scipy.signal."""
    scipys = {id(getattr(scipy.signal, name)): getattr(pelmora, name) for name in SUBSTITUTED}
    for key, value in list(vars(module).items()):
        if value is scipy.signal:
            setattr(module, key, SIGNAL)
        elif id(value) in scipys:
            setattr(module, key, scipys[id(value)])


def stand_ins(module):
    """The module's names bound to pelmora's functions (or to pelmora's scipy.signal)."""
    ours = {id(getattr(pelmora, name)) for name in SUBSTITUTED} | {id(SIGNAL)}
    return {key for key, value in vars(module).items() if id(value) in ours}


def _load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    module = types.ModuleType(name)
    module.__file__, module.__loader__ = str(path), loader
    sys.modules[name] = module  # pickling and dataclasses look their module up
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def private_shim():
    """SciPy's shim, loaded privately with pelmora's functions in SciPy's place."""
    stem = SHIM.rpartition(".")[2]
    if PRIVATE + stem not in sys.modules:
        _substitute(_load(scipy_tests_folder() / f"{stem}.py", PRIVATE + stem))
    return sys.modules[PRIVATE + stem]


def load_scipy_tests(stem):
    """SciPy's test module `stem` (such as ``"test_spectral"``), loaded privately with
    pelmora's functions in SciPy's place, and the shim's functions it imported taken
    from the shim loaded likewise."""
    if PRIVATE + stem not in sys.modules:
        module = _load(scipy_tests_folder() / f"{stem}.py", PRIVATE + stem)
        _substitute(module)
        for key, value in list(vars(module).items()):
            if getattr(value, "__module__", None) == SHIM:
                setattr(module, key, getattr(private_shim(), value.__name__))
    return sys.modules[PRIVATE + stem]


def public(module):
    """The module's public names (its tests, test classes and fixtures among them), for
    pytest to collect from the module that takes them over."""
    return {key: value for key, value in vars(module).items() if not key.startswith("_")}
