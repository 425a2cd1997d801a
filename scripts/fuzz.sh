#!/usr/bin/env bash
# Builds the EXIF reader's libFuzzer target with clang (AddressSanitizer + UBSan) and runs it for a
# bounded time over a seed corpus made at run time. A crash leaves its input in the artifact folder
# and fails the run.
#   scripts/fuzz.sh [seconds]        (default 60)
#   FUZZ_BUILD_DIR=build/fuzz  FUZZ_JOBS=4
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${FUZZ_JOBS:-4}

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=address \
  -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF -DORV_FUZZ=ON \
  -DCMAKE_PROJECT_OrvThumbnail_INCLUDE="$PWD/tests/fuzz/fuzz.cmake" >/dev/null
ninja -C "$BUILD" -j "$JOBS" vek_exif_fuzz vek_exif_seeds

WORK="$(realpath -m "$BUILD")/exif-run"  # absolute: the target turns it into a C:\ path
rm -rf "$WORK"
mkdir -p "$WORK/corpus" "$WORK/artifacts" "$WORK/tmp"
"$BUILD/bin/vek_exif_seeds" "$WORK/corpus"

# The platform's folders point into the run's own, as the tests' fixture does.
export ORV_REGISTRY_DIR="$WORK/registry" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config"
export TMPDIR="$WORK/tmp" ORV_EVENTLOG_FILE="$WORK/eventlog.log" ORV_TOKEN_INTERACTIVE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
"$BUILD/bin/vek_exif_fuzz" "$WORK/corpus" \
  -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$WORK/artifacts/" -print_final_stats=1
