#!/usr/bin/env bash
# check-pythons.sh: the tests that need the interpreters of scripts/build-pythons.sh.
#
# 1. The interpreters, kept in ${XDG_CACHE_HOME:-~/.cache}/pelmora/pythons where that
#    cache folder exists (PYTHONS_CACHE chooses another), so that a second run on the
#    machine, from any clone, finds them built; build/pythons links there.
# 2. pelmora built and installed into build/python-envs/venv-3.13t and venv-3.14 (NumPy and
#    SciPy wheels kept there from the first run; pelmora itself built anew every run).
# 3. tests/test_free_threading.py on 3.13t, and tests/test_interpreter_exit.py, which
#    runs its program on this checkout's .venv, 3.13t and 3.14.
# Every step prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv_python=${VENV:-.venv}/bin/python

cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
cache=${PYTHONS_CACHE:-}
[ -n "$cache" ] || [ ! -d "$cache_home" ] || cache=$cache_home/pelmora/pythons

step() { echo "check-pythons: $1 in $(($SECONDS - $2)) s"; }

start=$SECONDS
scripts/build-pythons.sh ${cache:+--cache "$cache"}
step "interpreters ready" "$start"

pythons=$root/build/pythons
# In the clone, not beside the interpreters: build/pythons may link to a cache outside it,
# which the Debian root does not see, and 3.14's environment is made from inside the root.
envs=$root/build/python-envs
mkdir -p "$envs"
# NumPy and SciPy as wheels only: PyPI's newest for 3.13t are 2.4 and 1.17, and newer
# releases come as sources that need Fortran.
prepare() {
    local version=$1 start=$SECONDS venv=$envs/venv-$1 inside=() launcher=()
    [ "$version" != 3.14 ] || inside=(scripts/in-sid-root.sh)
    # ccache on the machine (the root has none): a second run compiles little.
    [ ${#inside[@]} -gt 0 ] || ! command -v ccache >/dev/null ||
        launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
    if ! "${inside[@]}" "$venv/bin/python" -c 'import numpy, scipy, pytest, scikit_build_core' \
            2>/dev/null; then
        rm -rf "$venv"
        "$pythons/bin/python$version" -m venv "$venv"
        "${inside[@]}" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
            --only-binary=:all: numpy scipy pytest scikit-build-core
    fi
    # A CMake folder of the clone's own, as for .venv: this commit's code, built anew.
    nice "${inside[@]}" "$venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-build-isolation --no-deps --force-reinstall -Cbuild-dir="build/cp$version" \
        "${launcher[@]}" . \
        >"build/check-pythons-$version.log" 2>&1 ||
        { echo "Installing pelmora on $version failed; see build/check-pythons-$version.log" >&2
          exit 1; }
    step "pelmora installed on $version" "$start"
}
prepare 3.13t
prepare 3.14

start=$SECONDS
# From the checkout, whose pyproject.toml gives pytest its settings; the package is the
# one installed in the environment (the sources are under src/).
nice "$envs/venv-3.13t/bin/python" -m pytest -q -p no:cacheprovider tests/test_free_threading.py
step "free-threaded tests on 3.13t" "$start"

start=$SECONDS
# Its case on this interpreter runs with the other tests.
nice "$venv_python" -m pytest -q -p no:cacheprovider tests/test_interpreter_exit.py -k "not this"
step "exit tests" "$start"
