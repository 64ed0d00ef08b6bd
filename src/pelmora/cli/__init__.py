"""The ``pelmora`` command: Welch densities of recordings, and periodograms of unevenly
sampled series, from the command line.

Each command has its module (psd and cross in :mod:`.psd`, stores and standard input
of psd in :mod:`.stream`, :mod:`.matrix`, :mod:`.spectrogram`, :mod:`.scalogram`,
:mod:`.lombscargle`); what they share is in :mod:`.options`. This module only sends the arguments to their
command."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from pelmora import __version__

try:
    # what the parsers import (NumPy) takes a moment: a Ctrl-C meanwhile ends in one
    # line, as it does later; the library (SciPy, the native modules) is imported once
    # the arguments are parsed (options.exit_status)
    from pelmora.cli.options import COMMANDS, PROG, ArgumentParser, exit_status
    from pelmora.cli import lombscargle
    from pelmora.cli import matrix
    from pelmora.cli import psd
    from pelmora.cli import scalogram
    from pelmora.cli import spectrogram
except KeyboardInterrupt:  # pragma: no cover - tested in a subprocess
    print("\npelmora: interrupted", file=sys.stderr)
    sys.exit(130)

DESCRIPTION = """\
Welch estimates of recordings in SciPy's convention (scipy.signal.welch and csd:
one-sided, the density integrates to the variance): the power spectral density
of one recording and its strongest peaks (psd), the densities and coherence of
two (cross), the cross-spectral matrix of many channels (matrix), the density
over time (spectrogram) and its analytic wavelet transform (scalogram); psd,
cross and spectrogram give Thomson's multitaper
estimates with --method multitaper.  The Lomb-Scargle periodogram of unevenly sampled data
in a table and the false-alarm probabilities of its peaks (lombscargle).  Writes
CSV or NPZ (--out) and plots (--plot).
Without a FILE, psd and cross run on a built-in demo signal (--plot demo.png).
The options of each command: pelmora COMMAND --help."""
# Answered by the program's own parser when no command is named.
PROGRAM_OPTIONS = ("-h", "--help", "--version")
# The commands named first, each with its main(ARGS) -> exit status; psd and cross, which
# may be named after the files, are psd.main's.
NAMED_COMMANDS = {"matrix": matrix.main, "spectrogram": spectrogram.main,
                  "scalogram": scalogram.main, "lombscargle": lombscargle.main}


def build_parser() -> argparse.ArgumentParser:
    """The top-level parser: its help and version; each command parses its own options."""
    fmt = argparse.RawDescriptionHelpFormatter
    parser = ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=psd.EPILOG,
                            formatter_class=fmt)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{" + ",".join(COMMANDS) + "}")
    sub.add_parser("psd", help="power spectral density of one signal")
    sub.add_parser("cross", help="power and cross spectral densities of two signals")
    sub.add_parser("matrix", help="cross-spectral matrix of many channels")
    sub.add_parser("spectrogram", help="spectrogram picture or array of a recording")
    sub.add_parser("scalogram", help="wavelet scalogram picture or array of a recording")
    sub.add_parser("lombscargle", help="periodogram of an unevenly sampled series")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command with ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] and argv[0] in NAMED_COMMANDS:
        return NAMED_COMMANDS[argv[0]](argv[1:])
    # psd is the command when none is named, and it may be named after the files
    asked = [a for a in argv if a in PROGRAM_OPTIONS]
    if asked and not any(a in psd.PSD_COMMANDS for a in argv):
        # prints the help or the version and exits
        return exit_status(lambda: build_parser().parse_args(asked[:1]), lambda _: 0, "")
    return psd.main(argv)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
