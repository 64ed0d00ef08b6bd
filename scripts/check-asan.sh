#!/usr/bin/env bash
# Both test suites under AddressSanitizer and UndefinedBehaviorSanitizer:
#  1. builds the extension module (with the test-only fault-injection hook) and the C++
#     engine tests with -fsanitize=address,undefined into build/asan;
#  2. runs the engine tests with LeakSanitizer on;
#  3. stages a package folder with the sanitized module and runs the Python tests on it,
#     with the compiler's libasan preloaded into the (uninstrumented) interpreter.
# Any report fails the run. Needs the virtual environment of `make install-test`.
# Extra arguments are passed on to pytest (for example -k or a test file).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PY:-$ROOT/.venv/bin/python}
BUILD=${ASAN_BUILD_DIR:-build/asan}
STAGE=$BUILD/stage
JOBS=${JOBS:-2}

source scripts/sanitizer-common.sh
require_venv check-asan
CXX=${CXX:-g++}
LIBASAN=$(sanitizer_runtime check-asan libasan.so)
# Preloaded with libasan: its __cxa_throw interceptor must find the C++ runtime already
# loaded, or the first C++ exception of any extension (ours, matplotlib's) aborts.
PRELOAD="$LIBASAN $("$CXX" -print-file-name=libstdc++.so)"

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
build_instrumented "$SANITIZE"

UBSAN="print_stacktrace=1:halt_on_error=1"

echo "== engine tests under ASan, UBSan and LeakSanitizer"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" \
UBSAN_OPTIONS="$UBSAN" \
    ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

echo "== stage the sanitized module"
stage_package check-asan "$BUILD" "$STAGE"

export PYTHONPATH="$ROOT/$STAGE"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1"
export UBSAN_OPTIONS="$UBSAN"
# Tests that preload a library of their own, or that only measure what a sanitizer cannot
# see, skip themselves under this variable; the fuzz tests run fewer examples.
export PELMORA_ASAN=1

check_staged_import check-asan "$PRELOAD"

# The type-checker tests run mypy on the stub file: nothing of the module's memory use.
LD_PRELOAD="$PRELOAD" "$ROOT/.venv/bin/pytest" -q -p no:cacheprovider \
    --ignore=tests/test_stubs.py "$@"
