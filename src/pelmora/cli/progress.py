"""A progress bar for estimates that take long enough to wonder about."""

from __future__ import annotations

import time
from typing import Callable, Optional, TextIO


class TimedProgress:
    """``progress(done, total)`` for :mod:`pelmora.sums.blocks`, drawn on ``stream``.

    The bar stays hidden until the blocks done so far project a total time above
    ``after`` seconds (``after=0`` draws it from the start), so quick runs print
    nothing and slow ones show it after their first block.
    """

    def __init__(self, stream: TextIO, after: float = 1.0, width: int = 30,
                 label: str = "pelmora",
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.after = after
        self.width = width
        self.label = label
        self.clock = clock
        self.start: Optional[float] = None
        self.shown = False
        self.open_line = False

    def __call__(self, done: int, total: int) -> None:
        now = self.clock()
        if self.start is None:
            self.start = now
        if not self.shown:
            projected = (now - self.start) * total / done if done else 0.0
            if self.after > 0 and projected <= self.after:
                return
            self.shown = True
        filled = self.width * done // total if total else self.width
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r{self.label}: [{bar}] {done}/{total} blocks")
        self.open_line = done < total
        if not self.open_line:
            self.stream.write("\n")
        self.stream.flush()

    def close(self) -> None:
        """End a bar cut short (by an error), so the next message starts a line."""
        if self.open_line:
            self.stream.write("\n")
            self.stream.flush()
            self.open_line = False
