#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 600), two at a
# time, niced. New inputs go to a work folder; the seeds in tests/fuzz/corpus are read only.
# A crashing input is left in WORK/artifacts-<target>/; copy it to tests/fuzz/regressions/<target>/.
#   scripts/fuzz.sh [SECONDS] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $BUILD_PACKAGES $FUZZ_PACKAGES
SECONDS_EACH=${1:-600}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(data_json members_text csv_rows xlsx_rows render subject imap_reply)
BUILD=${BUILD_DIR:-build-fuzz}
WORK=${FUZZ_WORK:-$PWD/$BUILD/fuzz-work}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_WERROR=ON -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target "${TARGETS[@]/#/fuzz_}"
# Readers that take a path write their input to a file: keep that in memory.
[ -d /dev/shm ] && export TMPDIR=/dev/shm

run_one() {
    local t=$1
    mkdir -p "$WORK/$t" "$WORK/artifacts-$t"
    nice -n 10 "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$WORK/artifacts-$t/" \
        "$WORK/$t" "tests/fuzz/corpus/$t" >"$WORK/$t.log" 2>&1
    local rc=$?
    echo "$t: exit $rc, $(grep -E '^stat::number_of_executed_units' "$WORK/$t.log" | awk '{print $2}') runs," \
        "$(ls "$WORK/artifacts-$t" | wc -l) artifacts"
    return $rc
}

status=0
pids=()
for t in "${TARGETS[@]}"; do
    run_one "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge 2 ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
    fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
