#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole suite headless.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $BUILD_PACKAGES $TEST_PACKAGES
# --sanitize: whole suite under ASan + UBSan; --tsan: the threaded tests under TSan.
SANITIZE=""
case "${1:-}" in
    --sanitize) shift; SANITIZE=address,undefined; BUILD_DIR=${BUILD_DIR:-build-asan}
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
        export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ;;
    --tsan) shift; SANITIZE=thread; BUILD_DIR=${BUILD_DIR:-build-tsan}
        # die_after_fork=0: the tests start their servers with QProcess from a threaded process;
        # the child only execs.
        export TSAN_OPTIONS=${TSAN_OPTIONS:-die_after_fork=0:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp}
        TARGETS="test_send_run test_send_from_preview test_request_check test_request_check_app test_stress_threads"
        set -- -R "send_run|send_from_preview|request_check|stress" "$@" ;;
esac
BUILD_DIR=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON \
    -DCORVANE_BUILD_TESTS=ON -DCORVANE_SANITIZE="$SANITIZE" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" ${TARGETS:+--target $TARGETS}
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
