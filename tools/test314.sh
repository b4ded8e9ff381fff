#!/usr/bin/env bash
# Builds the package and runs the suite on CPython 3.14 (the standard build,
# with the GIL) from Debian sid's binary packages, inside a minimal sid root
# made once with debootstrap and cached beside the interpreters
# ($VESK_CACHE/sid-py314; remove it to take sid's packages of the day).
# Needs root (debootstrap, mount, chroot).
#
# When the root cannot be made because the archive cannot be reached or sid
# cannot be installed right now, it says "test314: skipped: ..." and exits 0;
# a failure to build the package or a failing test inside the root fails.
#
# Usage: test314.sh [pytest arguments...]
#        test314.sh --root    only make the root; print its path (tools/wheels.sh)
#   VESK_MIRROR   the Debian mirror (default: the one the machine names, see
#                 tools/mirror.sh; needed where it names none)
set -euo pipefail

# --- inside a private mount namespace: mount, enter, run --------------------
if [ "${1:-}" = --in-root ]; then
    root=$2; shift 2
    mounted=()
    release() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
    }
    trap release EXIT
    trap 'exit 130' INT TERM
    mount -t proc proc "$root/proc"; mounted+=("$root/proc")
    mount --rbind /dev "$root/dev"; mounted+=("$root/dev")
    # The tests talk to loopback by name; pip resolves PyPI.
    cp -L /etc/hosts /etc/resolv.conf "$root/etc/"
    chroot "$root" "$@"
    exit $?
fi

log() { echo "test314: $*" >&2; }
skip() { echo "test314: skipped: $*"; exit 0; }

[ "$(id -u)" = 0 ] || { log "needs root (debootstrap, mount and chroot)"; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
script="$here/tools/test314.sh"
. "$here/tools/mirror.sh"
cache=${VESK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk}
root="$cache/sid-py314"
stamp="$root/.vesk-root"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages=python3.14,python3.14-dev,python3.14-venv,g++,make,cmake
mkdir -p "$cache"

# Mounts made for a command vanish with its namespace, even when it is killed.
isolated=()
if unshare --mount --propagation private true 2>/dev/null; then isolated=(unshare --mount --propagation private --); fi

# A half-made root may still hold the mounts debootstrap made in it.
discard() {
    local dir=$1 target
    [ -e "$dir" ] || return 0
    { findmnt -rn -o TARGET | grep -F "$dir/" || true; } | sort -r | while read -r target; do umount -l "$target" || true; done
    rm -rf --one-file-system "$dir"
}

# --- the root: built into a temporary directory, renamed when complete ------
exec 9>"$cache/.sid-py314.lock"
flock 9
if [ "$(cat "$stamp" 2>/dev/null)" != "$packages" ]; then
    for old in "$cache"/sid-py314.tmp.*; do discard "$old"; done
    if ! command -v debootstrap >/dev/null; then
        log "installing debootstrap"
        { apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y debootstrap; } >&2 \
            || skip "debootstrap could not be installed from the machine's archive"
    fi
    # $VESK_MIRROR, or the Debian mirror the machine names.
    mirror=$(debian_mirror test314) || exit 2
    tmp="$cache/sid-py314.tmp.$$"
    # timeout runs debootstrap in a process group of its own, which a signal
    # to ours does not reach: stop it with us.
    booting=
    trap '[ -z "$booting" ] || kill -TERM -- "-$booting" 2>/dev/null || true' EXIT
    trap 'exit 130' INT TERM
    bootstrap() {
        local status=0
        discard "$tmp"
        # The keyring makes debootstrap verify the Release file's signature,
        # and through its hashes every package it installs.
        "${isolated[@]}" timeout 1800 debootstrap --variant=minbase --keyring="$keyring" --include="$packages" \
            sid "$tmp" "$mirror" >"$cache/sid-py314.log" 2>&1 &
        booting=$!
        wait "$booting" || status=$?
        booting=
        return "$status"
    }
    log "building the sid root with Python 3.14 from $mirror (log: $cache/sid-py314.log)"
    started=$SECONDS
    if ! bootstrap; then
        # sid is signed by the newest archive keys; a machine that has not
        # updated its keyring since they were made lacks them.  Its own
        # archive, which it already trusts, carries the newer keyring.
        if grep -q -E 'Release signed by unknown key|Invalid Release signature' "$cache/sid-py314.log"; then
            log "sid's signing key is not in $keyring; updating debian-archive-keyring from the machine's archive"
            { apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y debian-archive-keyring; } >&2 || true
            bootstrap || { discard "$tmp"; skip "sid's Release file could not be verified with $keyring: $(grep -E '^E:' "$cache/sid-py314.log" | tail -n 1)"; }
        else
            reason=$(grep -E '^(E|W):' "$cache/sid-py314.log" | tail -n 1)
            discard "$tmp"
            skip "could not install sid with Python 3.14 from $mirror: ${reason:-debootstrap failed, see $cache/sid-py314.log}"
        fi
    fi
    echo "$packages" > "$tmp/.vesk-root"
    discard "$root"
    mv "$tmp" "$root"
    log "root ready in $((SECONDS - started)) s"
fi
if [ "${1:-}" = --root ]; then echo "$root"; exit 0; fi
# Each checkout gets its own sources, build directory and venv in the root;
# those of checkouts unused for two weeks (CI's clones, say) go.
[ -d "$root/vesk" ] && find "$root/vesk" -mindepth 1 -maxdepth 1 -type d -mtime +14 -exec rm -rf --one-file-system {} +
# Shared from here on: several checkouts may test in the root at once, none rebuilds it.
flock -s 9

# --- the package and its suite, inside the root ------------------------------
work="/vesk/$(printf %s "$here" | sha256sum | cut -c1-12)"
rm -rf "$root$work/src"
mkdir -p "$root$work/src"
touch "$root$work"
# The tracked and new, not ignored files, with their times, so the cached
# build directory rebuilds only what changed.
(cd "$here" && git ls-files -z -co --exclude-standard) | (cd "$here" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$root$work/src"
# pip trusts what the machine's own pip trusts.
host_ca=${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}
rm -f "$root$work/ca.crt"
if [ -f "$host_ca" ]; then cp -L "$host_ca" "$root$work/ca.crt"; else host_ca=; fi

inner=$(cat <<'EOF'
set -euo pipefail
cd "$work/src"
python=python3.14
$python -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 14) else "test314: python3.14 is " + sys.version)'
if [ ! -x "$work/venv/bin/python" ]; then $python -m venv "$work/venv"; fi
tools_stamp=$(sha256sum tools/requirements-dev.txt | cut -c1-16)
if [ "$(cat "$work/venv/.vesk-tools" 2>/dev/null)" != "$tools_stamp" ]; then
    echo "test314: installing build and test tools" >&2
    "$work/venv/bin/python" -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt >&2
    echo "$tools_stamp" > "$work/venv/.vesk-tools"
fi
echo "test314: building and installing vesk" >&2
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    -Ccmake.build-type=Release -Cbuild-dir="$work/build" . >&2
"$work/venv/bin/python" -c 'import sys; print("test314:", sys.version.replace("\n", " "), "GIL enabled:", sys._is_gil_enabled())' >&2
exec "$work/venv/bin/python" -m pytest "$@"
EOF
)
started=$SECONDS
set +e
"${isolated[@]}" "$script" --in-root "$root" /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    ${host_ca:+PIP_CERT="$work/ca.crt"} PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-60}" \
    ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} ${no_proxy:+no_proxy=$no_proxy} \
    work="$work" /bin/bash -c "$inner" test314 "$@"
status=$?
set -e
log "3.14 run took $((SECONDS - started)) s, exit status $status"
exit $status
