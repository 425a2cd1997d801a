#!/usr/bin/env bash
# orvthumb generate over the corpus's set50 against the image plug-in's own four-worker figure, in
# one run and alternately on the same four cores, so that both see the same machine:
#
#   the plug-in, four workers     the driver's BM_Set50/workers:4 (bench/thumbnail_bench.cpp)
#   the plug-in, first pass       the driver's BM_Set50FirstPass/workers:4: one pass over set50 in a
#                                 fresh process, the like-for-like reference for a command that
#                                 runs once (no warmed allocator, caches or clock)
#   orvthumb generate             the whole command over set50/, into a new item store each round
#                                 (registry, store, items, the service and its generator, the
#                                 background thumbnails and their events, the JPEG files written)
#
# and prints the medians as images per second and seconds for the 50 files, and the goal: orvthumb
# takes at most 1.2 times the plug-in's time. One run of orvthumb before the rounds registers the
# modules into the bench's own registry folder, so that the rounds measure the main job only.
#
# Environment: BUILD_DIR (default build-bench), CORPUS (default ${TMPDIR:-/tmp}/corpus), ROUNDS
# (default 5), CORES4 (the four cores, default 4-7).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
CORPUS=${CORPUS:-${TMPDIR:-/tmp}/corpus}
ROUNDS=${ROUNDS:-5}
CORES4=${CORES4:-4-7}

for tool in taskset python3; do
  command -v "$tool" >/dev/null || { echo "orvthumb_bench.sh needs $tool (scripts/deps.sh)" >&2; exit 1; }
done

# ---------------------------------------------------------------- build and corpus
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD_DIR" -j4 thumbnail_bench orvthumb >/dev/null
DRIVER="$BUILD_DIR/bin/thumbnail_bench"
ORVTHUMB="$BUILD_DIR/bin/orvthumb"
[ -f "$CORPUS/.thumbnail-corpus" ] && [ -d "$CORPUS/set50" ] || bash "$ROOT/bench/make-corpus.sh" "$CORPUS"
export ORV_BENCH_CORPUS="$CORPUS"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvthumb-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# The platform's folders of this bench, apart from the person's own.
export ORV_REGISTRY_DIR="$WORK/registry" ORV_EVENTLOG_FILE="$WORK/eventlog.log" ORV_DEFAULT_DATASTORE="$WORK/datastore"
export XDG_DATA_HOME="$WORK/data"

# ---------------------------------------------------------------- one measurement each

# One of the driver's four-worker benchmarks on the four cores (default: the steady state): images
# per second.
driver() {
  local json="$WORK/driver.json" filter=${1:-'^BM_Set50/workers:4/'}
  taskset -c "$CORES4" "$DRIVER" --benchmark_filter="$filter" \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>"$WORK/driver.err" ||
    { cat "$WORK/driver.err" >&2; exit 1; }
  python3 - "$json" <<'EOF'
import json, sys
runs = [x for x in json.load(open(sys.argv[1])).get("benchmarks", []) if x.get("run_type", "iteration") == "iteration"]
if not runs or runs[0].get("error_occurred"):
    sys.exit("driver: no result")
print(runs[0]["images_per_s"])
EOF
}

# orvthumb over set50 on the four cores into a new store: images per second (50 / wall time).
orvthumb_set() {
  local run=$1 start end
  rm -rf "$WORK/$run"
  mkdir -p "$WORK/$run"
  start=$(date +%s.%N)
  taskset -c "$CORES4" "$ORVTHUMB" generate --store "$WORK/$run/store" --out "$WORK/$run/out" "$CORPUS/set50" \
    >"$WORK/$run.txt" 2>&1 || { cat "$WORK/$run.txt" >&2; exit 1; }
  end=$(date +%s.%N)
  grep -q '^failures: 0$' "$WORK/$run.txt" || { cat "$WORK/$run.txt" >&2; exit 1; }
  rm -rf "$WORK/$run"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", 50 / (e - s) }'
}

# ---------------------------------------------------------------- the rounds
orvthumb_set warmup >/dev/null
drv=() first=() cli=()
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  drv+=("$(driver)")
  first+=("$(driver '^BM_Set50FirstPass/')")
  cli+=("$(orvthumb_set "round$round")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
d=$(median "${drv[@]}")
f=$(median "${first[@]}")
c=$(median "${cli[@]}")
echo
echo "set50 (50 JPEGs of 12 MP, sizes 256/128/64 at quality 80) on cores $CORES4, medians of $ROUNDS rounds"
awk -v d="$d" -v f="$f" -v c="$c" 'BEGIN {
  printf "  %-50s %8.2f img/s  %6.3f s for 50\n", "image plug-in, 4 workers (BM_Set50/workers:4)", d, 50 / d
  printf "  %-50s %8.2f img/s  %6.3f s for 50\n", "image plug-in, first pass (BM_Set50FirstPass)", f, 50 / f
  printf "  %-50s %8.2f img/s  %6.3f s for 50\n", "orvthumb generate", c, 50 / c
  r = d / c
  printf "goal\n  %-58s %6.2fx  %s\n", "orvthumb time / plug-in time (<= 1.2)", r, (r <= 1.2) ? "met" : "MISSED"
  printf "context\n  %-58s %6.2fx\n", "orvthumb time / plug-in first-pass time", f / c
}'
