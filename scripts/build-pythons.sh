#!/usr/bin/env bash
# build-pythons.sh [--cache DIR] [STEP...]: the interpreters the tests run on besides the machine's own,
# under build/pythons/, for Debian and Ubuntu machines (as root, or with sudo):
#
# 3.13t  CPython 3.13 built with --disable-gil (free-threaded) from Debian trixie's
#        python3.13 source package, installed into build/pythons/3.13t/.
# sid    Debian unstable (minbase) made by debootstrap in build/pythons/sid/, with
#        python3.14 and python3.15 from Debian's binary packages, their headers and venv
#        modules, and what building pelmora needs (a compiler, CMake, FFTW). Their libc
#        is newer than the machine's, so they run inside that root, never on the machine.
#
# build/pythons/bin/ then holds python3.13t, python3.14 and python3.15; the last two run
# their interpreter inside the root through scripts/in-sid-root.sh, with the current
# folder and the checkout at the same paths as outside.
#
# Without a STEP, both. Every step is skipped when what it makes is there, so a second
# run returns at once; remove build/pythons/3.13t or build/pythons/sid to redo one.
# Each prints how long it took; the logs are in build/pythons/logs/.
#
# --cache DIR: where there is no build/pythons yet, it becomes a link to DIR, so that
# another clone on the machine (a CI run) finds the interpreters built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [ "${1:-}" = --cache ]; then
    [ $# -ge 2 ] || { echo "usage: $0 [--cache DIR] [3.13t] [sid]" >&2; exit 2; }
    if [ ! -e "$root/build/pythons" ] && [ ! -L "$root/build/pythons" ]; then
        mkdir -p "$2" "$root/build"
        ln -s "$(cd "$2" && pwd)" "$root/build/pythons"
    fi
    shift 2
fi
mkdir -p "$root/build/pythons"
# The real path: the 3.13t build and the root's wrappers name it.
work=$(cd -P "$root/build/pythons" && pwd)
logs=$work/logs
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The builds share the machine: two jobs, at the lowest priority.
jobs=${PYTHONS_JOBS:-2}
sid_packages=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
              build-essential cmake pkg-config libfftw3-dev ca-certificates)

usage() { echo "usage: $0 [--cache DIR] [3.13t] [sid]" >&2; exit 2; }
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(3.13t sid)
for step in "${steps[@]}"; do
    case $step in 3.13t|sid) ;; *) usage ;; esac
done

command -v apt-get >/dev/null 2>&1 ||
    { echo "build-pythons.sh needs Debian's apt-get (Debian or Ubuntu)." >&2; exit 1; }
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
mkdir -p "$work/bin" "$logs"

# Installs the machine's packages that are missing, as scripts/install-system-deps.sh does.
need_packages() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] || "$here/apt-install.sh" "${missing[@]}"
}

# A symbolic link in bin/ to an interpreter, or a two-line wrapper that runs it in the root.
link_interpreter() {
    ln -sfn "$1" "$work/bin/$2"
}
root_wrapper() {
    local name=$1
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$here/in-sid-root.sh" "$name" >"$work/bin/$name.tmp"
    chmod +x "$work/bin/$name.tmp"
    mv "$work/bin/$name.tmp" "$work/bin/$name"
}

# --- 3.13t ----------------------------------------------------------------------------

# apt with a configuration of its own under build/pythons/apt/: a deb-src entry for trixie
# (and its security updates) that the machine's own apt set-up never sees. apt checks the
# source package against the signed archive index, so nothing is unpacked that Debian did
# not publish.
private_apt() {
    local dir=$work/apt
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
    cat >"$dir/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror trixie main
deb-src [signed-by=$keyring] $security_mirror trixie-security main
EOF
    # The downloads go to a folder of ours, so apt runs them as root rather than as _apt.
    apt-get -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
        -o APT::Sandbox::User=root "$@"
}

# Debian's patches that give its own python3.13 the system's layout (where packages go, in
# dist-packages under /usr and /usr/local; no pip outside virtual environments). They do
# not fit an interpreter in a folder of its own, and the site-packages folder they put on
# a virtual environment's path lacks the free-threaded build's 't' (python3.13, where pip
# installs into python3.13t), so its packages could not be imported. Every other patch,
# security and bug fixes among them, is applied.
layout_patches=(deb-locations.diff distutils-install-layout.diff sysconfig-debian-schemes.diff
                ensurepip-disabled.diff)

python313_source() {
    local tree
    for tree in "$work"/src/python3.13_*/; do
        if [ -x "$tree/configure" ]; then echo "${tree%/}"; return; fi
    done
}

# The source package unpacked into src/python3.13_VERSION, with its patches but the layout
# ones; a tree is moved there only once every patch has applied.
fetch_313_source() {
    local log=$logs/3.13t-source.log tree=$work/src/unpacking dsc patch
    echo "Fetching Debian trixie's python3.13 source package"
    private_apt update -qq
    rm -rf "$work/src"
    mkdir -p "$work/src"
    (cd "$work/src" && private_apt source --download-only -qq python3.13) >"$log" 2>&1 ||
        { echo "apt-get source python3.13 failed; see $log" >&2; exit 1; }
    dsc=$(echo "$work"/src/python3.13_*.dsc)
    [ -f "$dsc" ] || { echo "No python3.13 .dsc in $work/src; see $log" >&2; exit 1; }
    dpkg-source -x --skip-patches "$dsc" "$tree" >>"$log" 2>&1 ||
        { echo "Unpacking $dsc failed; see $log" >&2; exit 1; }
    while read -r patch _; do
        case $patch in ''|'#'*) continue ;; esac
        case " ${layout_patches[*]} " in
            *" $patch "*) echo "Left out: $patch" >>"$log"; continue ;;
        esac
        echo "Applying $patch" >>"$log"
        patch -d "$tree" -p1 -s <"$tree/debian/patches/$patch" >>"$log" 2>&1 ||
            { echo "Debian's patch $patch does not apply; see $log" >&2; exit 1; }
    done <"$tree/debian/patches/series"
    mv "$tree" "$work/src/$(basename "$dsc" .dsc)"
}

build_313t() {
    local prefix=$work/3.13t build=$work/build-3.13t src start=$SECONDS
    if [ -x "$prefix/bin/python3.13t" ]; then
        link_interpreter "$prefix/bin/python3.13t" python3.13t
        return
    fi
    # What CPython's configure looks for, to build the modules the tests and pip use
    # (ssl, zlib, bz2, lzma, ctypes, sqlite3, readline, curses, dbm, uuid); not Tk.
    # dpkg-dev brings dpkg-source and patch; Ubuntu needs Debian's keyring for apt.
    need_packages debian-archive-keyring dpkg-dev build-essential pkg-config libssl-dev \
        zlib1g-dev libbz2-dev liblzma-dev libffi-dev libsqlite3-dev libreadline-dev \
        libncurses-dev libgdbm-dev uuid-dev
    src=$(python313_source)
    if [ -z "$src" ]; then
        fetch_313_source
        src=$(python313_source)
        [ -n "$src" ] || { echo "No python3.13 source tree in $work/src." >&2; exit 1; }
    fi
    echo "Building free-threaded CPython from $(basename "$src")" \
         "(Debian's patches but the layout ones)"
    # Out of the source tree, so a failed build starts again from the unpacked source.
    # Neither the tests nor PGO nor LTO: this interpreter runs tests, it is not shipped.
    # No pip in the interpreter's own folder: `python3.13t -m venv` seeds one in each
    # virtual environment.
    rm -rf "$build" "$prefix"
    mkdir -p "$build"
    (cd "$build" &&
        nice -n 19 "$src/configure" --prefix="$prefix" --disable-gil --without-ensurepip &&
        nice -n 19 make -j"$jobs" &&
        nice -n 19 make install) >"$logs/3.13t-build.log" 2>&1 ||
        { echo "Building CPython 3.13t failed; see $logs/3.13t-build.log" >&2; exit 1; }
    "$prefix/bin/python3.13t" -c 'import sys; assert not sys._is_gil_enabled()' ||
        { echo "The interpreter in $prefix has the GIL enabled." >&2; exit 1; }
    rm -rf "$build"
    link_interpreter "$prefix/bin/python3.13t" python3.13t
    echo "CPython 3.13t ready in $((SECONDS - start)) s: $work/bin/python3.13t"
}

# --- sid --------------------------------------------------------------------------------

build_sid() {
    local sid=$work/sid start=$SECONDS missing=() package installed done=""
    # debootstrap removes its own folder inside the root when it has finished.
    if [ ! -x "$sid/usr/bin/apt-get" ] || [ -d "$sid/debootstrap" ]; then
        need_packages debootstrap debian-archive-keyring
        echo "Making a Debian unstable root (minbase) in $sid with debootstrap"
        as_root rm -rf "$sid"
        as_root nice -n 19 debootstrap --variant=minbase --keyring="$keyring" sid "$sid" "$mirror" \
            >"$logs/sid-debootstrap.log" 2>&1 ||
            { echo "debootstrap failed; see $logs/sid-debootstrap.log" >&2; exit 1; }
        echo "debootstrap done in $((SECONDS - start)) s"
        done=yes
    fi
    # The root's apt takes the machine's view of the archive's dates: where the machine reads
    # a mirror frozen in time and accepts its expired Release files, so does the root.
    apt-config dump | grep -E '^Acquire::Check-(Valid-Until|Date) ' |
        as_root tee "$sid/etc/apt/apt.conf.d/99machine-dates" >/dev/null || true
    installed=$("$here/in-sid-root.sh" dpkg-query -W -f='${Package} ${Status}\n' \
                    "${sid_packages[@]}" 2>/dev/null || true)
    for package in "${sid_packages[@]}"; do
        grep -qx "$package install ok installed" <<<"$installed" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local installing=$SECONDS
        echo "Installing ${missing[*]} in the root"
        # No recommended packages: the root holds interpreters and a compiler, nothing more.
        # Packages come over http: the root keeps its own certificate file meanwhile.
        as_root env SID_ROOT_HOST_CERTS=no "$here/in-sid-root.sh" \
            env DEBIAN_FRONTEND=noninteractive sh -c \
            'apt-get update -qq && nice -n 19 apt-get install -y -qq --no-install-recommends "$@"' \
            sh "${missing[@]}" >"$logs/sid-packages.log" 2>&1 ||
            { echo "Installing into the root failed; see $logs/sid-packages.log" >&2; exit 1; }
        echo "Packages installed in $((SECONDS - installing)) s"
        done=yes
    fi
    root_wrapper python3.14
    root_wrapper python3.15
    [ -z "$done" ] || echo "Debian unstable's Python 3.14 and 3.15 ready in" \
        "$((SECONDS - start)) s: $work/bin/python3.14, $work/bin/python3.15"
}

for step in "${steps[@]}"; do
    case $step in
        3.13t) build_313t ;;
        sid) build_sid ;;
    esac
done
