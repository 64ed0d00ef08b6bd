#!/usr/bin/env bash
# The engine and both extension modules built with clang, the compiler of macOS and of
# many Linux systems, as the GCC build is tested:
#  1. installs clang if it is missing;
#  2. builds the C++ engine tests and the extension modules (with the test-only fault
#     hook) with clang++ into build/clang, every warning an error, and runs the engine
#     tests;
#  3. stages a package folder with the clang modules and runs the Python tests of the
#     estimators and of the SciPy-compatible functions on it;
#  4. checks that the clang modules compute, bit for bit, what the installed package
#     (GCC's build) computes: scripts/result-digests.py from both.
# Needs the virtual environment of `make install-test`. Extra arguments are passed on to
# pytest in place of the default test files.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PY:-$ROOT/.venv/bin/python}
BUILD=${CLANG_BUILD_DIR:-build/clang}
STAGE=$BUILD/stage
JOBS=${JOBS:-2}
CXX=${CLANG_CXX:-clang++}

source scripts/sanitizer-common.sh
require_venv check-clang
if ! command -v "$CXX" >/dev/null 2>&1; then
    scripts/apt-install.sh clang
fi

echo "== configure and build with $("$CXX" --version | head -n 1) ($BUILD)"
cmake -S . -B "$BUILD" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" \
    -DPELMORA_BUILD_EXTENSION=ON -DPELMORA_BUILD_TESTS=ON -DPELMORA_FAULT_INJECTION=ON \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Werror" \
    -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "== engine tests"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

echo "== stage the clang modules"
stage_package check-clang "$BUILD" "$STAGE"
export PYTHONPATH="$ROOT/$STAGE"
check_staged_import check-clang ""

if [ $# -eq 0 ]; then
    set -- tests/test_psd.py tests/test_cross.py tests/test_constructor.py \
        tests/test_faults.py tests/test_threads.py tests/spectral
fi
"$ROOT/.venv/bin/pytest" -q -p no:cacheprovider "$@"

echo "== the clang build's results against the installed package's"
# From the build folder, so that only the installed package or the staged one can be
# imported.
(cd "$BUILD" && PYTHONPATH="" "$PY" "$ROOT/scripts/result-digests.py") >"$BUILD/digests-installed.txt"
(cd "$BUILD" && "$PY" "$ROOT/scripts/result-digests.py") >"$BUILD/digests-clang.txt"
if ! diff "$BUILD/digests-installed.txt" "$BUILD/digests-clang.txt"; then
    echo "check-clang: the clang build computes other bits than the installed package (above)" >&2
    exit 1
fi
echo "check-clang: $(wc -l <"$BUILD/digests-clang.txt") results equal, bit for bit"
