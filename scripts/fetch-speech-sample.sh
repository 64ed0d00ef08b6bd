#!/usr/bin/env bash
# fetch-speech-sample.sh [DIR]: puts the speech recordings that
# examples/plot_denoise_speech.py reads into DIR (build/docs/data by default).
#
# They are voice prompts from Debian's alsa-utils package. The package is downloaded and
# unpacked in a temporary folder, never installed, and the recordings stay out of the
# repository: they are under the package's licence, not ours. Needs Debian's apt-get and
# dpkg-deb; apt-get update runs (as root, or through sudo) only when the download fails
# for want of a package list.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEST="${1:-$REPO/build/docs/data}"
FILES=(Front_Left.wav Front_Center.wav Front_Right.wav)
SOURCE_DIR="usr/share/sounds/alsa"

missing=()
for name in "${FILES[@]}"; do
    if [ ! -s "$DEST/$name" ]; then
        missing+=("$name")
    fi
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

for tool in apt-get dpkg-deb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "fetch-speech-sample.sh: needs $tool (Debian or Ubuntu); put ${missing[*]}" \
             "into $DEST by hand or set PELMORA_SPEECH_WAV" >&2
        exit 1
    fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
# apt-get download writes into the current folder; the _apt user that fetches it needs
# to be able to write there too.
chmod 0777 "$work"

if ! (cd "$work" && apt-get download -q alsa-utils >/dev/null 2>&1); then
    echo "Updating the package lists to download alsa-utils"
    $sudo apt-get update -qq
    (cd "$work" && apt-get download -q alsa-utils >/dev/null)
fi

debs=("$work"/alsa-utils_*.deb)
if [ ! -f "${debs[0]}" ]; then
    echo "fetch-speech-sample.sh: apt-get download alsa-utils left no .deb" >&2
    exit 1
fi
dpkg-deb -x "${debs[0]}" "$work/root"

mkdir -p "$DEST"
for name in "${missing[@]}"; do
    if [ ! -f "$work/root/$SOURCE_DIR/$name" ]; then
        echo "fetch-speech-sample.sh: $name is not in ${debs[0]##*/}" >&2
        exit 1
    fi
    cp "$work/root/$SOURCE_DIR/$name" "$DEST/$name"
done
echo "Copied ${missing[*]} into $DEST"
