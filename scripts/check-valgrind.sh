#!/usr/bin/env bash
# The C++ engine tests under valgrind's memcheck: invalid reads and writes, uses of
# uninitialised values, mismatched frees and definite leaks all fail the run. FFTW's
# planner keeps its tables until the process ends ("still reachable"): not an error.
# (The Python suite is not run here: SciPy does not import under valgrind; see
# scripts/check-asan.sh for the module.)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${VALGRIND_BUILD_DIR:-build/valgrind}
JOBS=${JOBS:-2}

source scripts/sanitizer-common.sh

command -v valgrind >/dev/null 2>&1 || scripts/apt-install.sh valgrind

echo "== configure and build ($BUILD)"
# Release code, as shipped, with -g for the traces.
cmake -S . -B "$BUILD" -DPELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-g" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "== engine tests under memcheck"
# Planning transforms of a million points, which the plan cache's byte bound needs, takes
# minutes under memcheck; that test runs in the plain and the sanitizer builds.
valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-origins=yes \
    "$BUILD/tests/engine/engine_tests" --gtest_brief=1 \
    --gtest_filter=-PlanCache.KeepsAboutMaxBytesOfTables
