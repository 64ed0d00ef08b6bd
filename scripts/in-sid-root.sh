#!/usr/bin/env bash
# in-sid-root.sh COMMAND [ARG...]: runs COMMAND inside the Debian unstable root that
# scripts/build-pythons.sh makes in build/pythons/sid/ (its python3.14 and python3.15
# need that root's libc, newer than the machine's).
#
# The current folder and the checkout are mounted inside at their own paths, so paths on
# the command line, relative or absolute, mean the same inside as outside, and so does
# /tmp, the machine's own (temporary folders that tests make); /proc, /dev,
# /sys and the machine's network set-up (its resolv.conf, and the certificate authorities
# it trusts, which may include a proxy's, for pip and apt) are mounted too. The mounts belong
# to a mount namespace of the command's own and go away with it: nothing is left mounted.
# SID_ROOT_HOST_CERTS=no leaves the root its own certificate file: its ca-certificates
# package replaces that file when it is installed, which a file mounted there forbids.
# As root; another user needs unprivileged user namespaces and is root inside them only.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sid=$repo/build/pythons/sid
# build/pythons may be a link to a cache outside the checkout (scripts/check-pythons.sh).
[ ! -d "$sid" ] || sid=$(cd -P "$sid" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
[ -x "$sid/usr/bin/env" ] ||
    { echo "No Debian unstable root in $sid: run 'make pythons'." >&2; exit 1; }

namespace=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)

# shellcheck disable=SC2016 # expanded by the inner shell
inside='
set -eu
sid=$1 repo=$2 cwd=$3 host_certs=$4
shift 4
for dir in /proc /dev /sys /tmp; do mount --rbind "$dir" "$sid$dir"; done
files=/etc/resolv.conf
[ "$host_certs" = no ] || files="$files /etc/ssl/certs/ca-certificates.crt"
for file in $files; do
    [ -f "$file" ] || continue
    mkdir -p "$sid${file%/*}"
    [ -e "$sid$file" ] || : >"$sid$file"
    mount --bind "$file" "$sid$file"
done
mkdir -p "$sid$repo"
mount --bind "$repo" "$sid$repo"
case $cwd/ in
    "$repo"/*|/) ;;
    *) mkdir -p "$sid$cwd" && mount --bind "$cwd" "$sid$cwd" ;;
esac
# The root'"'"'s own PATH: the machine'"'"'s may name folders (pyenv, a venv) that are not there.
exec chroot "$sid" /usr/bin/env -C "$cwd" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
'
exec unshare "${namespace[@]}" -- /bin/sh -c "$inside" in-sid-root "$sid" "$repo" "$PWD" \
    "${SID_ROOT_HOST_CERTS:-yes}" "$@"
