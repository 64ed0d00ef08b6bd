# Shared by the check-*.sh scripts (sourced, not run): the compiler launcher, the checks
# before a sanitizer build and the staging of the instrumented package. Each function
# takes the calling script's name first, for its messages.

# ccache, when installed, compiles for every build (empty otherwise, which also takes it
# out of a build folder configured with it before).
LAUNCHER=$(command -v ccache || true)

# The virtual environment of `make install-test` must exist.
require_venv() {
    if [ ! -x "$PY" ]; then
        echo "$1: $PY not found; run 'make install-test' first." >&2
        exit 1
    fi
}

# Prints the path of the compiler's runtime library $2 (libasan.so, libtsan.so), or stops.
sanitizer_runtime() {
    local path
    path=$("$CXX" -print-file-name="$2")
    if [ ! -e "$path" ]; then
        echo "$1: $CXX has no $2 (install the compiler's sanitizer runtime)." >&2
        exit 1
    fi
    echo "$path"
}

# The extension modules (with the test-only fault hook) and the engine tests, compiled
# with the sanitizer flags $1, into $BUILD.
build_instrumented() {
    echo "== configure and build ($BUILD)"
    cmake -S . -B "$BUILD" \
        -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_COMPILER_LAUNCHER="$LAUNCHER" \
        -DPELMORA_BUILD_EXTENSION=ON -DPELMORA_BUILD_TESTS=ON -DPELMORA_FAULT_INJECTION=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="$1" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DPython_EXECUTABLE="$PY" >/dev/null
    cmake --build "$BUILD" -j "$JOBS"
}

# A package folder $3/pelmora with the Python sources and every extension module built
# into $2.
stage_package() {
    rm -rf "$3"
    mkdir -p "$3"
    local stage
    stage=$(cd "$3" && pwd)
    (cd src && find pelmora \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) \
        -exec cp --parents {} "$stage/" \;)
    local stem module
    for stem in cdensor _engine; do
        module=$(find "$2" -maxdepth 1 -name "$stem*.so" | head -n 1)
        if [ -z "$module" ]; then
            echo "$1: the build made no $stem module" >&2
            exit 1
        fi
        cp "$module" "$3/pelmora/"
    done
}

# Fails unless the instrumented module the tests will import is the staged copy under
# $ROOT/$STAGE (not an installed one), trying the import from $BUILD with LD_PRELOAD=$2,
# from outside the clone.
check_staged_import() {
    local imported
    imported=$(cd "$BUILD" && LD_PRELOAD="$2" "$PY" -c \
        'import pelmora.cdensor as c; assert hasattr(c, "_inject_faults"); print(c.__file__)')
    echo "== Python tests on $imported"
    case "$imported" in
        "$ROOT/$STAGE"/pelmora/cdensor*) ;;
        *) echo "$1: imported $imported instead of the staged module" >&2; exit 1 ;;
    esac
}
