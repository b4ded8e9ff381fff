#!/usr/bin/env bash
# Finds or builds a free-threaded CPython and prints its path on stdout.
#
# Search order: $VESK_PYTHON, python3.14t, python3.13t on PATH, then the cached
# build below $VESK_CACHE.  When nothing is found, CPython 3.13 is built from
# Debian's source package into the cache; later runs reuse it.  The package
# comes from $VESK_MIRROR, or else from the Debian mirror the machine names
# (tools/mirror.sh); with neither the script stops and says so.
#
# Usage: provision-python.sh [plain|tsan|debug]
#   plain  free-threaded release build (default)
#   tsan   free-threaded build with ThreadSanitizer, always from the cache.
#          Built with gcc unless CC/CXX say otherwise; the extensions must be
#          built by the same compiler family, since gcc and clang each bring
#          their own ThreadSanitizer runtime and two of them cannot coexist.
#   debug  free-threaded debug build (reference totals, assertions), always
#          from the cache
set -euo pipefail
. "$(dirname "$0")/mirror.sh"

flavour=${1:-plain}
cache=${VESK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk}
prefix="$cache/python3.13t-$flavour"
log() { echo "provision: $*" >&2; }
case "$flavour" in plain|tsan|debug) ;; *) log "unknown flavour $flavour"; exit 2 ;; esac
# A debug build's executable carries the extra "d" ABI flag.
binary="$prefix/bin/python3.13t"
[ "$flavour" = debug ] && binary="$prefix/bin/python3.13td"

is_free_threaded() {
    "$1" -c 'import sys, sysconfig; sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") and sys.version_info >= (3, 13) else 1)' 2>/dev/null
}

if [ "$flavour" = plain ]; then
    for candidate in "${VESK_PYTHON:-}" python3.14t python3.13t; do
        [ -n "$candidate" ] || continue
        path=$(command -v "$candidate" 2>/dev/null || true)
        if [ -n "$path" ] && is_free_threaded "$path"; then
            echo "$path"; exit 0
        fi
        [ "$candidate" = "${VESK_PYTHON:-}" ] && log "VESK_PYTHON=$candidate is not a free-threaded CPython >= 3.13; ignoring it"
    done
fi

cached() { [ -x "$binary" ] && is_free_threaded "$binary"; }
# The interpreter of a sanitizer flavour reports its own races while it runs
# pip and compileall during the build; those reports are not ours to judge here.
export TSAN_OPTIONS="report_bugs=0 exitcode=0"
if cached; then echo "$binary"; exit 0; fi

# --- build from Debian's source package -------------------------------------
# One build per flavour at a time: `make asan` and `make tsan` may run together.
mkdir -p "$cache"
exec 9>"$cache/.build-$flavour.lock"
flock 9
if cached; then echo "$binary"; exit 0; fi
log "no free-threaded interpreter found; building CPython 3.13 ($flavour) into $prefix"
work="$cache/src"
mkdir -p "$work"
exec 8>"$cache/.download.lock"
flock 8

orig=$(ls "$work"/python3.13_*.orig.tar.xz 2>/dev/null | head -n 1 || true)
if [ -z "$orig" ]; then
    # A private apt state so the machine's own sources and lists stay untouched.
    aptdir="$work/apt"
    mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/etc"
    # $VESK_MIRROR, or the Debian mirror the machine names.
    mirror=$(debian_mirror provision) || exit 2
    # Signed-By makes apt verify the release file, and through it the source package.
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$aptdir/etc/sources.list"
    apt_opts=(-o "Dir::Etc::SourceList=$aptdir/etc/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
              -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
              -o "APT::Sandbox::User=root")
    apt-get "${apt_opts[@]}" -qq update >&2
    (cd "$work" && apt-get "${apt_opts[@]}" -qq --download-only source python3.13 >&2)
    orig=$(ls "$work"/python3.13_*.orig.tar.xz | head -n 1)
fi
flock -u 8

# Headers the interpreter's own modules need (ssl for pip, zlib, ffi for ctypes, ...).
need=()
for pkg in build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
    log "installing build dependencies: ${need[*]}"
    if [ "$(id -u)" = 0 ]; then apt-get -qq update >&2; DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "${need[@]}" >&2
    else sudo apt-get -qq update >&2; sudo DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "${need[@]}" >&2; fi
fi

tree="$work/build-$flavour"
rm -rf "$tree"; mkdir -p "$tree"
tar -xJf "$orig" -C "$tree" --strip-components=1
conf=(--prefix="$prefix" --disable-gil --with-ensurepip=install)
case "$flavour" in
    plain) ;;
    tsan) conf+=(--with-thread-sanitizer); export CC=${CC:-gcc} CXX=${CXX:-g++} ;;
    debug) conf+=(--with-pydebug) ;;
esac
(
    cd "$tree"
    ./configure "${conf[@]}" >"$tree/configure.log" 2>&1 || { tail -n 40 "$tree/configure.log" >&2; exit 1; }
    make -j"$(nproc)" >"$tree/make.log" 2>&1 || { tail -n 40 "$tree/make.log" >&2; exit 1; }
    make install >"$tree/install.log" 2>&1 || { tail -n 40 "$tree/install.log" >&2; exit 1; }
)
rm -rf "$tree"
cached || { log "built interpreter is not free-threaded"; exit 1; }
echo "$binary"
