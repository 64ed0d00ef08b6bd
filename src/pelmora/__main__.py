"""``python -m pelmora``: the same as the ``pelmora`` command."""

import sys

from pelmora.cli import main

sys.exit(main())
