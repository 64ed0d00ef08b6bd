#!/usr/bin/env bash
# Installs the system libraries the build needs (FFTW 3 with its threads libraries,
# GoogleTest, pkg-config) when they are missing. Debian and Ubuntu only.
set -euo pipefail

have_deps() {
    command -v pkg-config >/dev/null 2>&1 &&
        pkg-config --exists fftw3 fftw3f &&
        [ -e "$(pkg-config --variable=libdir fftw3)/libfftw3_threads.so" ] &&
        [ -e /usr/include/gtest/gtest.h ]
}

if have_deps; then
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "Missing FFTW 3, GoogleTest or pkg-config, and no apt-get to install them." >&2
    echo "Install FFTW 3 (double and single precision, with threads), GoogleTest and pkg-config." >&2
    exit 1
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing libfftw3-dev, libgtest-dev and pkg-config with apt-get"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libfftw3-dev libgtest-dev pkg-config >/dev/null
have_deps
