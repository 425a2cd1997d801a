#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   PRESET=asan scripts/test.sh    (default, debug, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${PRESET:-default}
JOBS=${JOBS:-$(nproc)}

scripts/deps.sh
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$JOBS"
ctest --preset "$PRESET" -j "$JOBS" --timeout 600 "$@"
