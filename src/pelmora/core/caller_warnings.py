"""Warnings attributed to the caller's line, not to pelmora's own."""

from __future__ import annotations

import os
import sys
import warnings

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def warn_at_caller(message, category=UserWarning):
    """A warning (UserWarning unless told) attributed to the line that called into
    pelmora, however deep in the package it is found."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
