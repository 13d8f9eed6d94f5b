#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts Corvane.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $BUILD_PACKAGES
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build --target corvane
exec ./build/app/corvane "$@"
