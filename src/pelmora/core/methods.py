"""Method families, chosen by name with ``method=``, and the dispatch to them.

A family (Welch's averaged segments, Thomson's multitaper estimate; short-time
transforms, Lomb-Scargle and wavelets to come) is a :class:`MethodFamily` registered
here under its name. A function that takes ``method=`` calls :func:`dispatch` with its
own name (its task) and runs what the family registered for that task; an unknown
method, or one that does not do the task, gets the one error message written here.
The families' implementations live with their estimators, which register them.
"""

from __future__ import annotations

import threading

_LOCK = threading.Lock()  # registration happens at import, possibly on several threads
FAMILIES = {}


class MethodFamily:
    """One family of estimates, a strategy object: what it does for each task (the
    name of a function dispatching by ``method=``), registered by the modules that
    implement it with :meth:`does`."""

    def __init__(self, name):
        self.name = name
        self.tasks = {}

    def does(self, task):
        """A decorator registering the function it wraps as this family's `task`."""
        def register(function):
            with _LOCK:
                self.tasks[task] = function
            return function
        return register

    def __repr__(self):
        return f"MethodFamily({self.name!r}, tasks={sorted(self.tasks)})"


def family(name):
    """The family registered under `name`, registered now if it is new."""
    with _LOCK:
        return FAMILIES.setdefault(name, MethodFamily(name))


def dispatch(method, task):
    """What family `method` registered for `task`; ValueError naming the families that
    do it when `method` is none of them."""
    chosen = FAMILIES.get(method) if isinstance(method, str) else None
    if chosen is None or task not in chosen.tasks:
        names = [f"'{name}'" for name, f in FAMILIES.items() if task in f.tasks]
        choices = names[0] if len(names) == 1 else \
            ", ".join(names[:-1]) + " or " + names[-1]
        raise ValueError(f"method={method!r} must be {choices}")
    return chosen.tasks[task]


# The families pelmora has; registered here so that their order (that of the message)
# does not depend on which module is imported first.
WELCH = family("welch")
MULTITAPER = family("multitaper")
