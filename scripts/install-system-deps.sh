#!/usr/bin/env bash
# Installs the system libraries the build needs (FFTW 3 with its threads libraries,
# GoogleTest, pkg-config) and ccache, the compiler cache of every build, when they are
# missing. Debian and Ubuntu only.
set -euo pipefail

have_deps() {
    command -v pkg-config >/dev/null 2>&1 &&
        command -v ccache >/dev/null 2>&1 &&
        pkg-config --exists fftw3 fftw3f &&
        [ -e "$(pkg-config --variable=libdir fftw3)/libfftw3_threads.so" ] &&
        [ -e /usr/include/gtest/gtest.h ]
}

if have_deps; then
    exit 0
fi

"$(dirname "$0")/apt-install.sh" libfftw3-dev libgtest-dev pkg-config ccache
have_deps
