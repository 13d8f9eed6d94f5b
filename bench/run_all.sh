#!/usr/bin/env bash
# Builds the benchmarks (Release) into build-bench/ and runs each with its comparison script.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $BUILD_PACKAGES $TEST_PACKAGES $BENCH_PACKAGES
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench
B=build-bench/bench
echo "== saving 10,000 members, redrawing the member table"
"$B/store_bench"
echo "== building and serialising one large message"
/usr/bin/python3 bench/compose_compare.py "$B/compose_bench"
echo "== reading workbooks and delimited files, merging imports"
/usr/bin/python3 bench/importing_compare.py "$B/importing_bench"
echo "== a live send run over loopback SMTP"
/usr/bin/python3 bench/send_compare.py "$B/send_bench"
echo "== a request check over loopback IMAP"
/usr/bin/python3 bench/imap_compare.py "$B/imap_bench"
