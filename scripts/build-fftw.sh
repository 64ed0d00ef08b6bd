#!/usr/bin/env bash
# build-fftw.sh DIR: FFTW 3 in double and single precision, each with its threads library,
# compiled by $CC from Debian's source package and installed into DIR/prefix (lib/,
# include/, lib/pkgconfig/). The manylinux wheels link this copy and carry it
# (scripts/build-wheels.sh); nothing is installed on the system but, where it is missing,
# a deb-src entry for apt and dpkg-dev to unpack the source.
#
# The SIMD codelets of Debian's own build (SSE2 and AVX; in single precision SSE2 is SSE),
# each chosen at run time by the processor it runs on. Not AVX2: the engine gives the
# planner a tenth of a second to measure, and with AVX2's two further sets of candidates
# it gets through fewer of them in that time and settles on plans up to 1.8 times slower
# (nperseg 1000 to 4096) than Debian's library finds; measured without that limit, the
# AVX2 codelets gain at most a few percent. No -ffast-math (FFTW's configure would add it
# for GCC and clang when CFLAGS is not given) and no -mtune=native: the libraries go to
# other machines.
# Once built, a second run with the same compiler and options returns at once.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
: "${CC:?set CC to the C compiler that builds FFTW}"
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
prefix=$dir/prefix
# -g0: zig's clang writes debug information unless told not to, ten times the code's size.
cflags="-O3 -g0 -fomit-frame-pointer -fstrict-aliasing -ffp-contract=off"
options=(--enable-shared --disable-static --enable-threads --disable-fortran --disable-doc
         --enable-sse2 --enable-avx)
compiler=$($CC --version 2>/dev/null | head -n 1) ||
    { echo "CC ($CC) does not run." >&2; exit 1; }
# What the libraries were built with: a new compiler or new options build them again.
stamp="$compiler; CFLAGS=$cflags ${options[*]}"

if [ -f "$prefix/built-with" ] && [ "$(cat "$prefix/built-with")" = "$stamp" ]; then
    exit 0
fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt checks the source package's files against the signed archive index, so nothing is
# unpacked that Debian did not publish.
fetch_source() {
    command -v apt-get >/dev/null 2>&1 ||
        { echo "Cannot fetch FFTW's source: there is no apt-get (Debian or Ubuntu only)." >&2; exit 1; }
    command -v dpkg-source >/dev/null 2>&1 || "$here/apt-install.sh" dpkg-dev
    if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        # The same archives as the binary packages come from, for source packages.
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types: *deb *$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
                as_root tee /etc/apt/sources.list.d/deb-src.sources >/dev/null
        elif [ -f /etc/apt/sources.list ]; then
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
                as_root tee /etc/apt/sources.list.d/deb-src.list >/dev/null
        else
            echo "Cannot add a deb-src entry: no apt source list found." >&2
            exit 1
        fi
    fi
    as_root apt-get update -qq
    rm -rf "$dir/source"
    mkdir -p "$dir/source"
    (cd "$dir/source" && apt-get source -qq fftw3 >/dev/null 2>"$dir/source/apt.log") ||
        { echo "apt-get source fftw3 failed; see $dir/source/apt.log" >&2; exit 1; }
}

source_tree() {
    local tree
    for tree in "$dir"/source/fftw3-*/; do
        if [ -x "$tree/configure" ]; then echo "${tree%/}"; return; fi
    done
}
src=$(source_tree)
if [ -z "$src" ]; then
    fetch_source
    src=$(source_tree)
    [ -n "$src" ] || { echo "No FFTW source tree in $dir/source after apt-get source." >&2; exit 1; }
fi

# The two precisions build side by side, each with FFTW_JOBS jobs (default 1: together
# they keep two cores busy, configure included); the installs then run one after the other.
jobs=${FFTW_JOBS:-1}
case $jobs in ''|*[!0-9]*|0) echo "FFTW_JOBS must be a positive number." >&2; exit 1 ;; esac

build_precision() {
    local precision=$1 build=$dir/build-$1 extra=()
    [ "$precision" = single ] && extra=(--enable-single)
    rm -rf "$build"
    mkdir -p "$build"
    cd "$build"
    "$src/configure" -q --prefix="$prefix" CC="$CC" CFLAGS="$cflags" \
        "${options[@]}" "${extra[@]}"
    # The libraries, their headers and pkg-config file only: FFTW's own tests, benchmark
    # and tools are not shipped. threads/ links against the top folder's libfftw3.
    for part in support kernel simd-support dft rdft reodft api; do
        make -C "$part" -j"$jobs"
    done
    make -j"$jobs" "libfftw3$([ "$precision" = single ] && echo f).la"
    make -C threads -j"$jobs"
}

install_precision() {
    local build=$dir/build-$1
    make -C "$build" install-libLTLIBRARIES install-pkgconfigDATA
    make -C "$build/api" install
    make -C "$build/threads" install
}

rm -rf "$prefix"
echo "FFTW $(basename "$src"), double and single precision, with $($CC --version | head -n 1)"
mkdir -p "$dir/build-double" "$dir/build-single"
(build_precision double) >"$dir/double.log" 2>&1 &
double=$!
(build_precision single) >"$dir/single.log" 2>&1 &
single=$!
failed=""
wait "$double" || failed="double"
wait "$single" || failed="$failed single"
for precision in $failed; do
    echo "Building FFTW ($precision precision) failed; see $dir/$precision.log" >&2
done
[ -z "$failed" ] || exit 1
for precision in double single; do
    install_precision "$precision" >>"$dir/$precision.log" 2>&1 ||
        { echo "Installing FFTW ($precision) failed; see $dir/$precision.log" >&2; exit 1; }
done
echo "$stamp" >"$prefix/built-with"
