"""Thread counts, with scipy.fft's convention for ``workers``."""

from __future__ import annotations

import operator
import os

from pelmora.core.native_codes import MAX_WORKERS

def thread_count(workers):
    """Threads for `workers`, with scipy.fft's convention: None is 1, a negative count
    counts back from the number of CPUs (-1: all of them); an integer, or TypeError as
    scipy.fft gives. At most MAX_WORKERS."""
    if workers is None:
        return 1
    workers = operator.index(workers)
    if workers == 0:
        raise ValueError("workers must not be zero")
    if workers < 0:
        cpus = os.cpu_count() or 1
        if workers < -cpus:
            raise ValueError(f"workers={workers} is out of range: with {cpus} CPUs it must "
                             f"not be less than {-cpus}")
        workers += cpus + 1
    return min(workers, MAX_WORKERS)
