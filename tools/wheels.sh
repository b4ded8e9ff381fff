#!/usr/bin/env bash
# Builds the sdist and, from it, one wheel per interpreter provisioned here;
# repairs each wheel to a manylinux tag with auditwheel, checks what it holds,
# installs it into a fresh venv of its interpreter and runs the suite against
# the installed package (from a copy of tests/, outside the source tree).
# Leaves the sdist and the repaired wheels in dist/.
#
#   free-threaded 3.13  the project's own build (tools/provision-python.sh)
#   3.14                Debian sid's, in the root `make test314` uses (needs
#                       root; when the root cannot be made: a skip line)
#   3.13 with the GIL   $VESK_GIL_PYTHON, else python3.13 on PATH when it is
#                       a standard build; when there is none: a skip line
#
# Usage: wheels.sh [pytest arguments...]   (default: -x -q)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
log() { echo "wheels: $*" >&2; }
skip() { echo "wheels: $1 skipped: $2"; }
pytest_args=("$@")
[ ${#pytest_args[@]} -gt 0 ] || pytest_args=(-x -q)
pytest_args=(-p no:cacheprovider "${pytest_args[@]}")
started=$SECONDS

dist="$root/dist"
work="$root/build/wheels"
rm -rf "$work" "$dist"
mkdir -p "$work" "$dist"

# --- the tools: build and auditwheel (patchelf from Debian) -----------------
ft_python=$(tools/provision-python.sh plain)
if ! command -v patchelf >/dev/null; then
    log "installing patchelf"
    { apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y patchelf; } >&2 \
        || { log "patchelf is needed by auditwheel and could not be installed"; exit 1; }
fi
tools_venv="$root/.venv-wheels"
tools_stamp=$(cat tools/requirements-wheels.txt "$ft_python" 2>/dev/null | sha256sum | cut -c1-16)
if [ "$(cat "$tools_venv/.vesk-tools" 2>/dev/null)" != "$tools_stamp" ]; then
    log "installing build and auditwheel into $tools_venv"
    rm -rf "$tools_venv"
    "$ft_python" -m venv "$tools_venv"
    "$tools_venv/bin/python" -m pip install -q --disable-pip-version-check -r tools/requirements-wheels.txt >&2
    echo "$tools_stamp" > "$tools_venv/.vesk-tools"
fi
tool() { "$tools_venv/bin/python" -m "$@"; }

# --- the sdist ---------------------------------------------------------------
log "building the sdist"
tool build --sdist --outdir "$dist" . >"$work/sdist.log" 2>&1 || { tail -n 30 "$work/sdist.log" >&2; exit 1; }
sdist=$(ls "$dist"/vesk-*.tar.gz)
version=$(basename "$sdist" .tar.gz); version=${version#vesk-}
# The sdist builds the package and runs its tests: sources, build files,
# stubs, licence, README and the tests; nothing built, no environments.
tar -tzf "$sdist" | sed "s|^vesk-$version/||" > "$work/sdist.contents"
for need in pyproject.toml CMakeLists.txt LICENSE README.md PKG-INFO src/vesk/__init__.py src/vesk/client/call.cpp \
            src/vesk/link/loop.cpp src/vesk/py.typed src/vesk/client.pyi tests/conftest.py; do
    grep -qx "$need" "$work/sdist.contents" || { log "the sdist lacks $need"; exit 1; }
done
if grep -E '^(build|dist|\.venv[^/]*|\.git)/|\.(so|o|whl|pyc)$' "$work/sdist.contents"; then
    log "the sdist holds build output or environments (above)"; exit 1
fi

# --- one wheel ------------------------------------------------------------------
# check_wheel WHEEL: what a wheel of vesk holds, exactly.
check_wheel() {
    "$tools_venv/bin/python" - "$1" <<'EOF'
import re, sys, zipfile
names = [name for name in zipfile.ZipFile(sys.argv[1]).namelist() if not name.endswith("/")]
version = re.match(r"vesk-([^-]+)-", sys.argv[1].rsplit("/", 1)[-1]).group(1)
info = f"vesk-{version}.dist-info/"
need = {"vesk/__init__.py", "vesk/__main__.py", "vesk/protocol.py", "vesk/ring.py", "vesk/server.py", "vesk/aio.py",
        "vesk/py.typed", "vesk/client.pyi", "vesk/fost.pyi", "vesk/wenda.pyi",
        info + "METADATA", info + "WHEEL", info + "RECORD", info + "licenses/LICENSE"}
modules = {"wenda", "client", "fost", "_link"}
problems = [f"lacks {name}" for name in sorted(need - set(names))]
for module in sorted(modules):
    if not any(re.fullmatch(rf"vesk/{module}\.[^/]+\.so", name) for name in names):
        problems.append(f"lacks the extension vesk.{module}")
allowed = re.compile(r"(vesk/[^/]+\.(py|pyi|so)|vesk/py\.typed|vesk\.libs/[^/]+\.so[.0-9]*|"
                     + re.escape(info) + r"(METADATA|WHEEL|RECORD|licenses/LICENSE))")
problems += [f"holds {name}" for name in names if not allowed.fullmatch(name)]
if problems:
    sys.exit("wheels: " + sys.argv[1] + ": " + "; ".join(problems))
EOF
}

# repair TAG WHEEL: to dist/, as manylinux; checked.
repair() {
    local tag=$1 wheel=$2 out="$work/repaired-$1"
    rm -rf "$out"
    tool auditwheel repair --only-plat --wheel-dir "$out" "$wheel" >"$work/auditwheel-$tag.log" 2>&1 \
        || { tail -n 20 "$work/auditwheel-$tag.log" >&2; log "$tag: auditwheel could not repair $(basename "$wheel")"; return 1; }
    repaired=$(ls "$out"/*.whl)
    case "$(basename "$repaired")" in
        *manylinux*) ;;
        *) log "$tag: auditwheel gave $(basename "$repaired"), not a manylinux wheel"; return 1 ;;
    esac
    check_wheel "$repaired"
    mv "$repaired" "$dist/"
    repaired="$dist/$(basename "$repaired")"
    log "$tag: $(basename "$repaired") ($(du -k "$repaired" | cut -f1) KiB)"
}

# The test tools a wheel's venv needs, with the pins of the development set.
test_requirements() { sed -n -E 's/[[:space:]]*#.*//; /^(pytest|hypothesis|mypy)\b/p' tools/requirements-dev.txt; }

# A copy of the tests, outside the source tree, where pytest finds no vesk
# but the installed one.
stage_tests() {
    local run=$1
    rm -rf "$run"; mkdir -p "$run/tools"
    cp -r tests "$run/tests"
    cp tools/cluster.py "$run/tools/"
    cp pyproject.toml "$run/"       # pytest's options and markers
    cp -r README.md docs "$run/"    # the pages whose blocks tests/test_docs.py runs
    find "$run/tests" -name __pycache__ -prune -exec rm -rf {} +
}

# The check run first in each wheel's venv: vesk comes from site-packages.
where_check='import sys, sysconfig, vesk
site = sysconfig.get_paths()["purelib"]
assert vesk.__file__.startswith(site), f"vesk imported from {vesk.__file__}, not from {site}"
print("wheels: vesk", vesk.__version__, "from", vesk.__file__, "on", sys.version.split()[0],
      "GIL enabled:", sys._is_gil_enabled(), file=sys.stderr)'

# host_wheel TAG PYTHON: build, repair and test the wheel of an interpreter on this machine.
host_wheel() {
    local tag=$1 python=$2 venv="$work/venv-$1" run="$work/run-$1" t=$SECONDS
    log "$tag: building the wheel from the sdist with $python"
    "$python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/wheel-$tag" "$sdist" \
        >"$work/build-$tag.log" 2>&1 || { tail -n 30 "$work/build-$tag.log" >&2; return 1; }
    repair "$tag" "$work/wheel-$tag"/vesk-*.whl
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$repaired" $(test_requirements) >&2
    stage_tests "$run"
    (cd "$run" && "$venv/bin/python" -c "$where_check" && "$venv/bin/python" -m pytest "${pytest_args[@]}" tests)
    log "$tag: built, repaired and tested in $((SECONDS - t)) s"
}

host_wheel cp313t "$ft_python"

gil_python=
for candidate in "${VESK_GIL_PYTHON:-}" python3.13; do
    [ -n "$candidate" ] || continue
    path=$(command -v "$candidate" 2>/dev/null || true)
    if [ -n "$path" ] && "$path" -c 'import sys, sysconfig; sys.exit(0 if sys.version_info[:2] == (3, 13) and not sysconfig.get_config_var("Py_GIL_DISABLED") else 1)' 2>/dev/null; then
        gil_python=$path; break
    fi
    [ "$candidate" = "${VESK_GIL_PYTHON:-}" ] && log "VESK_GIL_PYTHON=$candidate is not a standard CPython 3.13; ignoring it"
done
if [ -n "$gil_python" ]; then
    host_wheel cp313 "$gil_python"
else
    skip cp313 "no standard (GIL) CPython 3.13 here (set VESK_GIL_PYTHON, or put python3.13 on PATH)"
fi

# --- CPython 3.14, in the sid root --------------------------------------------
sid_wheel() {
    local tag=cp314 t=$SECONDS answer sidroot
    if [ "$(id -u)" != 0 ]; then skip $tag "the sid root needs root (debootstrap, mount and chroot)"; return 0; fi
    answer=$(tools/test314.sh --root | tail -n 1)
    case "$answer" in
        "test314: skipped: "*) skip $tag "${answer#test314: skipped: }"; return 0 ;;
    esac
    sidroot=$answer
    cache=$(dirname "$sidroot")
    # Shared, like test314's own runs: no one remakes the root meanwhile.
    exec 7>"$cache/.sid-py314.lock"
    flock -s 7
    local inside="/vesk/wheels-$(printf %s "$root" | sha256sum | cut -c1-12)"
    rm -rf --one-file-system "$sidroot$inside"
    mkdir -p "$sidroot$inside/wheel"
    cp "$sdist" "$sidroot$inside/"
    local host_ca=${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}
    if [ -f "$host_ca" ]; then cp -L "$host_ca" "$sidroot$inside/ca.crt"; else host_ca=; fi
    in_root() {
        local isolated=()
        if unshare --mount --propagation private true 2>/dev/null; then isolated=(unshare --mount --propagation private --); fi
        "${isolated[@]}" tools/test314.sh --in-root "$sidroot" /usr/bin/env -i \
            PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
            ${host_ca:+PIP_CERT="$inside/ca.crt"} PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-60}" \
            ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} ${no_proxy:+no_proxy=$no_proxy} \
            inside="$inside" /bin/bash -c "$1"
    }
    log "$tag: building the wheel from the sdist in $sidroot"
    in_root 'set -euo pipefail
        python3.14 -m venv "$inside/build-venv"
        "$inside/build-venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
            -w "$inside/wheel" "$inside"/vesk-*.tar.gz' >"$work/build-$tag.log" 2>&1 \
        || { tail -n 30 "$work/build-$tag.log" >&2; return 1; }
    repair $tag "$sidroot$inside/wheel"/vesk-*.whl
    cp "$repaired" "$sidroot$inside/"
    stage_tests "$sidroot$inside/run"
    {
        echo 'set -euo pipefail'
        echo "python3.14 -m venv $inside/venv"
        echo "$inside/venv/bin/python -m pip install -q --disable-pip-version-check $inside/$(basename "$repaired") $(printf '%q ' $(test_requirements)) >&2"
        echo "cd $inside/run"
        echo "$inside/venv/bin/python -c $(printf %q "$where_check")"
        echo "exec $inside/venv/bin/python -m pytest $(printf '%q ' "${pytest_args[@]}") tests"
    } > "$sidroot$inside/test.sh"
    in_root 'exec /bin/bash "$inside/test.sh"'
    rm -rf --one-file-system "$sidroot$inside"
    log "$tag: built, repaired and tested in $((SECONDS - t)) s"
}
sid_wheel

log "done in $((SECONDS - started)) s:"
(cd "$dist" && for f in *; do echo "  $f  $(du -k "$f" | cut -f1) KiB"; done) >&2
