#!/usr/bin/env bash
# The engine tests and the threaded Python tests under ThreadSanitizer:
#  1. builds the extension module (with the test-only fault-injection hook) and the C++
#     engine tests with -fsanitize=thread into build/tsan;
#  2. runs the engine tests;
#  3. stages a package folder with the instrumented module and runs the Python tests that
#     use threads on it, with the compiler's libtsan preloaded into the (uninstrumented)
#     interpreter.
# Any report fails the run. FFTW, the interpreter and NumPy are not instrumented: their
# own memory accesses are invisible, but the locks they take are seen, so a race between
# two of our accesses is found wherever the other party synchronises through them.
# Needs the virtual environment of `make install-test`. Arguments, if any, replace the
# list of Python tests (for example a file, or -k and a file).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PY:-$ROOT/.venv/bin/python}
BUILD=${TSAN_BUILD_DIR:-build/tsan}
STAGE=$BUILD/stage
REPORTS=$ROOT/$BUILD/reports
JOBS=${JOBS:-2}

source scripts/sanitizer-common.sh
require_venv check-tsan
CXX=${CXX:-g++}
LIBTSAN=$(sanitizer_runtime check-tsan libtsan.so)
mkdir -p "$BUILD"

# The TSan runtime maps its shadow memory at fixed addresses, which some kernels' wider
# address randomisation can overlap: the program then dies before main. In that case the
# whole run goes without randomisation (inherited by every process it starts).
probe=$BUILD/tsan-probe
echo 'int main() { return 0; }' | "$CXX" -fsanitize=thread -x c++ - -o "$probe"
if ! "$probe" >/dev/null 2>&1; then
    if [ -n "${PELMORA_TSAN_NO_ASLR:-}" ]; then
        echo "check-tsan: programs built with -fsanitize=thread do not start here." >&2
        exit 1
    fi
    echo "== ThreadSanitizer cannot start with address randomisation: rerunning under setarch -R"
    PELMORA_TSAN_NO_ASLR=1 exec setarch "$(uname -m)" -R "$0" "$@"
fi

# No target clones: their resolvers run while the program is being relocated, before
# the TSan runtime is set up, and crash when instrumented.
SANITIZE="-fsanitize=thread -fno-omit-frame-pointer -DPELMORA_NO_CLONES"
build_instrumented "$SANITIZE"

# Reports go to files: pytest captures what a test writes to stderr, and a halted
# process never hands it back.
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/tsan:suppressions=$ROOT/scripts/tsan-suppressions.txt"
show_reports() {
    local status=$?
    if compgen -G "$REPORTS/tsan.*" >/dev/null; then
        cat "$REPORTS"/tsan.*
        echo "check-tsan: ThreadSanitizer reports above (also in $REPORTS)" >&2
        status=1
    fi
    exit $status
}
trap show_reports EXIT

echo "== engine tests under ThreadSanitizer"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

echo "== stage the instrumented module"
stage_package check-tsan "$BUILD" "$STAGE"

export PYTHONPATH="$ROOT/$STAGE"
# Every allocation through malloc, which TSan tracks: memory that the interpreter's own
# allocator hands from one thread to another would look shared.
export PYTHONMALLOC=malloc

check_staged_import check-tsan "$LIBTSAN"

if [ $# -eq 0 ]; then
    set -- tests/test_threads.py tests/test_concurrency.py \
        tests/test_blocks.py::test_threads_sharing_one_setup_each_get_their_own_weights \
        tests/spectral/test_welch.py::test_any_worker_count_gives_scipys_spectrum \
        tests/spectral/test_csd.py::test_any_worker_count_gives_scipys_spectrum \
        tests/spectral/test_istft.py::test_any_worker_count_gives_scipys_signal \
        tests/spectral/test_istft.py::test_rows_shared_among_workers_give_the_same_bits \
        tests/spectral/test_multitaper.py::test_workers_give_the_same_bits \
        tests/spectral/test_lombscargle.py::test_workers_give_the_same_bits
fi
LD_PRELOAD="$LIBTSAN" "$ROOT/.venv/bin/pytest" -q -p no:cacheprovider "$@"
