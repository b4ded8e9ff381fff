#!/usr/bin/env bash
# The reliability checks, one command each (see the Makefile):
#
#   reliability.sh asan  [pytest args]  the whole test suite against extensions
#                                       built with AddressSanitizer and UBSan
#   reliability.sh tsan  [pytest args]  the concurrency tests on an interpreter
#                                       and extensions built with ThreadSanitizer
#   reliability.sh leaks [runner args]  a debug interpreter: the test suite (its
#                                       assertions), then tools/leaks.py
#
# Each check has its own environment (.venv-asan, .venv-tsan, .venv-debug),
# so .venv stays as `make test` left it.  ASan and TSan reports are written to
# files, also from subprocesses, and any report fails the check, whatever the
# tests themselves said; UBSan stops the process at its first report, which
# pytest then shows (tests capture sys.stdout/err only, so reports written to
# the process's standard error are never swallowed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=${1:?usage: reliability.sh asan|tsan|leaks [args]}
shift

# The tests that start threads, by their names.
concurrency="thread or concurren or stress or parallel or races or hostile"
# ThreadSanitizer also runs vesk.aio's tests: their loops run beside the
# server's threads, and the frame reader is fed from several; and the
# server's calls, handed from thread to thread.
# Not the deployment tests: their servers are processes of their own behind
# HAProxy, where the sanitizer adds minutes and sees nothing of the threads.
sanitized_threads="($concurrency or test_aio or test_server_calls) and not test_deploy"

reports=$(mktemp -d "${TMPDIR:-/tmp}/vesk-$check.XXXXXX")
trap 'rm -rf "$reports"' EXIT

# Fails when a sanitizer wrote a report, and shows the reports.
judge() {
    local status=$1
    if compgen -G "$reports/*" >/dev/null; then
        cat "$reports"/* >&2
        echo "$check: FAILED: $(ls "$reports" | wc -l) process(es) wrote sanitizer reports (above)" >&2
        exit 1
    fi
    [ "$status" = 0 ] || echo "$check: FAILED (exit status $status)" >&2
    exit "$status"
}

case "$check" in
asan)
    export VESK_SANITIZE=address VESK_VENV=$root/.venv-asan
    tools/setup.sh
    python=$VESK_VENV/bin/python
    # The interpreter is not instrumented, so the runtime must be loaded
    # first, before the extensions; take the one they were linked with.
    extension=$(ls "$("$python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"/vesk/wenda*.so)
    runtime=$(ldd "$extension" | awk '/asan/ { print $3; exit }')
    [ -n "$runtime" ] || { echo "asan: the extensions are not linked with AddressSanitizer" >&2; exit 1; }
    status=0
    # mimalloc_debug: freed interpreter memory is overwritten and object
    # headers are checked on free, so use-after-free of Python objects (which
    # live outside malloc, invisible to ASan) shows up too.  Leaks at exit are
    # not judged here: the interpreter and OpenSSL keep allocations until the
    # process ends on purpose; growth is what `make leaks` measures.
    env LD_PRELOAD="$runtime" PYTHONMALLOC=mimalloc_debug \
        ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=0:strict_string_checks=1:check_initialization_order=1" \
        UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
        "$python" -X faulthandler -m pytest -p no:cacheprovider --capture=sys "$@" || status=$?
    judge "$status"
    ;;
tsan)
    export VESK_SANITIZE=thread VESK_VENV=$root/.venv-tsan
    # While tools install, the interpreter's own reports are not ours to judge.
    # Byte-compiling the tools under the sanitizer would take minutes; imports
    # compile what the tests use.
    TSAN_OPTIONS="report_bugs=0 exitcode=0" PIP_NO_COMPILE=1 tools/setup.sh
    [ $# -gt 0 ] || set -- -k "$sanitized_threads"
    status=0
    # Thread leaks are not judged: the daemon threads of a server (its
    # spares, the calls that outlive close()) and of the programs the tests
    # end with calls running are never joined, by design; races are.
    env TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$root/tools/tsan.supp:halt_on_error=0:second_deadlock_stack=1:report_thread_leaks=0" \
        VESK_FUZZ_EXAMPLES=${VESK_FUZZ_EXAMPLES:-10} \
        "$VESK_VENV/bin/python" -X faulthandler -m pytest -p no:cacheprovider "$@" || status=$?
    judge "$status"
    ;;
leaks)
    export VESK_FLAVOUR=debug VESK_VENV=$root/.venv-debug
    tools/setup.sh
    status=0
    # Not the concurrency tests: the 3.13 debug interpreter asserts in its own
    # lock-free list read (list_get_item_ref: "cap >= size") when another
    # thread shrinks the list, pure Python code included; release builds
    # handle that case, and `make tsan` covers the concurrency tests.
    "$VESK_VENV/bin/python" -X faulthandler -m pytest -q -p no:cacheprovider -k "not ($concurrency)" || status=$?
    [ "$status" = 0 ] || { echo "leaks: the test suite fails on the debug interpreter" >&2; exit "$status"; }
    "$VESK_VENV/bin/python" -X faulthandler tools/leaks.py "$@"
    ;;
*)
    echo "unknown check $check (asan, tsan or leaks)" >&2; exit 2 ;;
esac
