#!/usr/bin/env bash
# Prepares .venv: a free-threaded interpreter (found or built once into the
# cache), the build and test tools, and the package itself.  Each step is
# skipped when its inputs have not changed, so a second run takes seconds.
#
#   VESK_PYTHON   an interpreter to use first, when it is free-threaded
#   VESK_CACHE    where interpreter builds are cached (~/.cache/vesk)
#   VESK_VENV     the environment to prepare (.venv)
#   VESK_SANITIZE address|thread: build the extensions with a sanitizer
#                 (thread also selects the ThreadSanitizer interpreter)
#   VESK_FLAVOUR  plain|debug: which cached interpreter build to use (plain)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv=${VESK_VENV:-$root/.venv}
flavour=${VESK_FLAVOUR:-plain}
[ "${VESK_SANITIZE:-}" = thread ] && flavour=tsan

python=$(tools/provision-python.sh "$flavour")

if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.vesk-interpreter" 2>/dev/null)" != "$python" ]; then
    echo "setup: creating $venv with $python" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    echo "$python" > "$venv/.vesk-interpreter"
fi

stamp_of() { cat "$@" | sha256sum | cut -c1-16; }

tools_stamp=$(stamp_of tools/requirements-dev.txt)
if [ "$(cat "$venv/.vesk-tools" 2>/dev/null)" != "$tools_stamp" ]; then
    echo "setup: installing build and test tools" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r tools/requirements-dev.txt >&2
    echo "$tools_stamp" > "$venv/.vesk-tools"
fi

sources=$(git ls-files -co --exclude-standard src CMakeLists.txt pyproject.toml README.md 2>/dev/null || find src CMakeLists.txt pyproject.toml README.md -type f)
package_stamp="$(echo "${VESK_SANITIZE:-}" | sha256sum | cut -c1-8)-$(stamp_of $(echo "$sources" | sort))"
if [ "$(cat "$venv/.vesk-package" 2>/dev/null)" != "$package_stamp" ]; then
    echo "setup: building and installing vesk${VESK_SANITIZE:+ ($VESK_SANITIZE sanitizer)}" >&2
    build_type=Release
    [ -n "${VESK_SANITIZE:-}" ] && build_type=RelWithDebInfo
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -Ccmake.build-type="$build_type" -Cbuild-dir="build/{wheel_tag}-${VESK_SANITIZE:-plain}" . >&2
    echo "$package_stamp" > "$venv/.vesk-package"
fi
