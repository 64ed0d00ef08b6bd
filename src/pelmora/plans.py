"""How the FFT plans of pelmora's functions are made.

FFTW runs a transform fastest with a plan chosen by timing candidates on the machine
("measuring"). Timings vary from run to run, so a length planned afresh in each process
could get a different plan, and results that differ in their last bits. pelmora therefore
measures each transform length up to 16384 once per machine, fully, and keeps what FFTW
learns ("wisdom") in a file of the user's cache directory; every later plan of that length,
in any process, follows it. Three modes, chosen by the environment variable
``PELMORA_PLANS`` before import or by :func:`set_plan_mode`:

``'machine'`` (the default)
    measured once per machine, kept in ``$XDG_CACHE_HOME/pelmora`` (``~/.cache/pelmora``,
    or ``PELMORA_CACHE_DIR`` when set); where no file can be written, in memory only.
``'process'``
    measured once per process; nothing is read or written.
``'estimate'``
    nothing is measured: FFTW's estimated plans, the same on every machine with the same
    FFTW build, for runs that must give the same bits everywhere (somewhat slower
    transforms).

The estimator objects of :mod:`pelmora.cdensor` always plan by estimate and ignore this.
"""

import os
import sys
import warnings
from pathlib import Path

from pelmora import _engine

MODES = ("machine", "process", "estimate")
ENVIRONMENT = "PELMORA_PLANS"
DIRECTORY_ENVIRONMENT = "PELMORA_CACHE_DIR"

_mode = "machine"


def cache_directory():
    """Where the measured plans are kept in the 'machine' mode: ``PELMORA_CACHE_DIR``,
    else ``pelmora`` in the platform's cache directory."""
    chosen = os.environ.get(DIRECTORY_ENVIRONMENT)
    if chosen:
        return Path(chosen)
    if sys.platform == "darwin":
        base = Path.home() / "Library" / "Caches"
    elif os.name == "nt":
        base = Path(os.environ.get("LOCALAPPDATA") or Path.home() / "AppData" / "Local")
    else:
        base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    return base / "pelmora"


def plan_mode():
    """The plan mode in force: 'machine', 'process' or 'estimate'.

    Returns
    -------
    str
        See :func:`set_plan_mode`; ``PELMORA_PLANS`` sets it at import.

    Examples
    --------
    >>> import pelmora
    >>> pelmora.plan_mode() in ("machine", "process", "estimate")
    True
    """
    return _mode


def set_plan_mode(mode):
    """Sets how transform lengths are planned from now on, and returns the mode before.

    Parameters
    ----------
    mode : {'machine', 'process', 'estimate'}
        'machine': each length up to 16384 measured fully once per machine, what FFTW
        learns kept in the user's cache directory; 'process': measured once per
        process, nothing written; 'estimate': FFTW's estimated plans, the same bits on
        every machine with the same FFTW. Plans already made are let go, so later calls
        follow the new mode.

    Returns
    -------
    str
        The previous mode.

    Examples
    --------
    >>> import pelmora
    >>> previous = pelmora.set_plan_mode("estimate")   # the same bits on every machine
    >>> _ = pelmora.set_plan_mode(previous)
    """
    global _mode
    if mode not in MODES:
        raise ValueError(f"mode={mode!r} must be one of {', '.join(map(repr, MODES))}")
    directory = _usable_directory() if mode == "machine" else ""
    _engine.configure_plans(MODES.index(mode), directory)
    previous, _mode = _mode, mode
    if mode == "machine":
        _check_files()
    return previous


def _usable_directory():
    """The cache directory, made if missing; "" where it cannot be (wisdom in memory)."""
    directory = cache_directory()
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError:
        return ""
    return str(directory) if os.access(directory, os.W_OK | os.X_OK) else ""


def _check_files():
    """A wisdom file FFTW refuses (corrupt, or from another build) is left out with one
    warning and made again from what this process measures."""
    for path, usable in _engine.wisdom_files():
        unreadable = os.path.exists(path) and not os.access(path, os.R_OK)
        if path and (unreadable or not usable):
            warnings.warn(f"pelmora: the measured plans in {path} cannot be read; they are "
                          "measured again and the file is written anew", RuntimeWarning,
                          stacklevel=3)
            try:
                os.remove(path)
            except OSError:
                pass


def _from_environment():
    mode = os.environ.get(ENVIRONMENT, "machine").strip().lower() or "machine"
    if mode not in MODES:
        warnings.warn(f"pelmora: {ENVIRONMENT}={mode!r} is not one of "
                      f"{', '.join(MODES)}; plans are measured once per machine",
                      RuntimeWarning, stacklevel=3)
        mode = "machine"
    set_plan_mode(mode)
