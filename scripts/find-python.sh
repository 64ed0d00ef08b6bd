#!/usr/bin/env bash
# find-python.sh VERSION...: prints the first of the CPython versions given (3.13, 3.12)
# that this machine has, as the path of its interpreter: pyenv's newest 3.X.Y of it (not a
# free-threaded 3.X.Yt), else python3.X on PATH. Prints python3 when none is found.
set -euo pipefail
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for version in "$@"; do
    found=$(ls -d "$pyenv_root/versions/$version".*/bin/python"$version" 2>/dev/null |
                grep -v "t/bin/" | sort -V | tail -n 1 || true)
    [ -n "$found" ] || found=$(command -v "python$version" || true)
    if [ -n "$found" ]; then
        echo "$found"
        exit 0
    fi
done
echo python3
