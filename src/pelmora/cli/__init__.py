"""The ``pelmora`` command: Welch densities of recordings from the command line.

Each command has its module (psd and cross in :mod:`.psd`, stores and standard input
of psd in :mod:`.stream`, :mod:`.matrix`, :mod:`.spectrogram`); what they share is in
:mod:`.options`. This module only sends the arguments to their command."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from pelmora import __version__
from pelmora.cli.options import PROG, ArgumentParser, exit_status, interrupted

try:
    # what the commands import takes a moment: a Ctrl-C meanwhile ends in one line
    from pelmora.cli import matrix
    from pelmora.cli import psd
    from pelmora.cli import spectrogram
except KeyboardInterrupt:  # pragma: no cover - tested in a subprocess
    sys.exit(interrupted())

DESCRIPTION = """\
Welch estimates of the power spectral density of a recording (psd) or of the
power and cross spectral densities of two recordings (cross), in SciPy's
convention (scipy.signal.welch and csd: one-sided, the density integrates to
the variance).  Prints the strongest peaks; writes the densities to CSV (--out)
and plots them (--plot).
Without a FILE it runs on a built-in demo signal (--plot demo.png to see it).
Options: pelmora psd --help, pelmora cross --help."""

# Answered by the program's own parser when no command is named.
PROGRAM_OPTIONS = ("-h", "--help", "--version")


def build_parser() -> argparse.ArgumentParser:
    """The top-level parser: its help and version; each command parses its own options."""
    fmt = argparse.RawDescriptionHelpFormatter
    parser = ArgumentParser(prog=PROG, description=DESCRIPTION, epilog=psd.EPILOG,
                            formatter_class=fmt)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{psd,cross,spectrogram}")
    sub.add_parser("psd", help="power spectral density of one signal")
    sub.add_parser("cross", help="power and cross spectral densities of two signals")
    sub.add_parser("matrix", help="cross-spectral matrix of many channels (pelmora matrix -h)")
    sub.add_parser("spectrogram", help="spectrogram picture or array of a recording")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command with ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["matrix"]:
        return matrix.main(argv[1:])
    if argv[:1] == ["spectrogram"]:
        return spectrogram.main(argv[1:])
    # psd is the command when none is named, and it may be named after the files
    asked = [a for a in argv if a in PROGRAM_OPTIONS]
    if asked and not any(a in psd.COMMANDS for a in argv):
        return exit_status(lambda: _answer(asked[0]), "")
    return psd.main(argv)


def _answer(option: str) -> int:
    build_parser().parse_args([option])  # prints the help or version and exits
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
