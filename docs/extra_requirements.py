"""Print the requirements of one extra of the installed pelmora, one a line.

`make docs` installs the `docs` extra this way after `make install`: pyproject.toml
stays the one list of what the pages need, and the package is not built a second time.
"""

import re
import sys
from importlib.metadata import requires

extra = sys.argv[1] if len(sys.argv) > 1 else "docs"
marker = re.compile(r";\s*extra\s*==\s*['\"]" + re.escape(extra) + r"['\"]\s*$")
for requirement in requires("pelmora") or ():
    if marker.search(requirement):
        print(marker.sub("", requirement).strip())
