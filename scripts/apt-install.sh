#!/usr/bin/env bash
# apt-install.sh PACKAGE...: installs Debian packages, as root or through sudo.
set -euo pipefail
if ! command -v apt-get >/dev/null 2>&1; then
    echo "Cannot install $* here: there is no apt-get. Install it by hand." >&2
    exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing $* with apt-get"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
