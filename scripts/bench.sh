#!/usr/bin/env bash
# The image plug-in against the command-line anchors, in one run and alternately, so that both see
# the same machine. Builds the driver (bench/thumbnail_bench.cpp), makes the corpus when it is
# missing (bench/make-corpus.sh), then for each of $ROUNDS rounds runs:
#
#   one worker on one core        the driver's BM_Set50/workers:1  |  convert, one file at a time
#   four workers on four cores    the driver's BM_Set50/workers:4  |  four convert processes
#                                                                  |  vipsthumbnail over the folder
#   the 17.9 MP camera photo      the driver's BM_Camera18MP       |  convert on that file
#   the draft of a 12 MP photo    the driver's BM_Draft12MP
#
# and prints the median images per second, the peak resident memory of each run and the ratios
# against the goals. The convert command is the best one-pass form for three sizes:
#   convert -define jpeg:size=256x256 F -filter Triangle -quality 80 \
#     ( +clone -thumbnail 256x256 -write A +delete ) ( +clone -thumbnail 128x128 -write B +delete ) \
#     -thumbnail 64x64 C
# with ImageMagick held to one thread per process.
#
# Environment: BUILD_DIR (default build-bench), CORPUS (default ${TMPDIR:-/tmp}/corpus), ROUNDS
# (default 3), CORES1 (the one core, default 2), CORES4 (the four cores, default 4-7), CONVERT
# (default /usr/bin/convert), VIPSTHUMBNAIL (default vipsthumbnail).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
CORPUS=${CORPUS:-${TMPDIR:-/tmp}/corpus}
ROUNDS=${ROUNDS:-3}
CORES1=${CORES1:-2}
CORES4=${CORES4:-4-7}
CONVERT=${CONVERT:-/usr/bin/convert}
VIPSTHUMBNAIL=${VIPSTHUMBNAIL:-vipsthumbnail}
TIME=/usr/bin/time

for tool in "$CONVERT" "$VIPSTHUMBNAIL" taskset python3 "$TIME"; do
  command -v "$tool" >/dev/null || { echo "bench.sh needs $tool (scripts/deps.sh)" >&2; exit 1; }
done

# ---------------------------------------------------------------- build and corpus
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD_DIR" -j4 thumbnail_bench >/dev/null
DRIVER="$BUILD_DIR/bin/thumbnail_bench"
[ -x "$DRIVER" ] || DRIVER=$(find "$BUILD_DIR" -name thumbnail_bench -type f -perm -u+x | head -1)
[ -f "$CORPUS/.thumbnail-corpus" ] && [ -d "$CORPUS/set50" ] || bash "$ROOT/bench/make-corpus.sh" "$CORPUS"
export ORV_BENCH_CORPUS="$CORPUS"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orv-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/out"
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# ---------------------------------------------------------------- one measurement each
# Each prints "<value> <peak KiB>" on stdout.

# The driver's benchmarks matching the regular expression ^$1 on cores $2: its rate counter (or real time per iteration in ms for
# the single-file benchmarks) and the process's peak resident memory.
driver() {
  local filter=$1 cores=$2 json="$WORK/driver.json"
  "$TIME" -f "%M" -o "$WORK/time.txt" taskset -c "$cores" "$DRIVER" --benchmark_filter="^$filter" \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null 2>"$WORK/driver.err" ||
    { cat "$WORK/driver.err" >&2; exit 1; }
  python3 - "$json" "$(tail -1 "$WORK/time.txt")" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
runs = [x for x in data.get("benchmarks", []) if x.get("run_type", "iteration") == "iteration"]
if not runs:
    sys.exit("driver: no benchmark ran")
b = runs[0]
if b.get("error_occurred"):
    sys.exit("driver: " + b.get("error_message", "failed"))
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
value = b["images_per_s"] if "images_per_s" in b else b["real_time"] * scale
print(value, sys.argv[2])
EOF
}

convert_one() {  # $1 file, $2 output prefix
  "$CONVERT" -define jpeg:size=256x256 "$1" -filter Triangle -quality 80 \
    \( +clone -thumbnail 256x256 -write "$2-256.jpg" +delete \) \
    \( +clone -thumbnail 128x128 -write "$2-128.jpg" +delete \) \
    -thumbnail 64x64 "$2-64.jpg" 2>>"$WORK/convert.err"
}
export -f convert_one
export CONVERT WORK

# convert over set50 with $1 processes on cores $2: images per second and the largest process.
convert_set() {
  local procs=$1 cores=$2 start end
  start=$(date +%s.%N)
  "$TIME" -f "%M" -o "$WORK/time.txt" taskset -c "$cores" bash -c \
    'ls "$0"/*.jpg | xargs -P "$1" -I{} bash -c '\''convert_one "$1" "$WORK/out/$(basename "$1" .jpg)"'\'' _ {}' \
    "$CORPUS/set50" "$procs"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v m="$(tail -1 "$WORK/time.txt")" 'BEGIN { printf "%.3f %d\n", 50 / (e - s), m }'
}

# vipsthumbnail over the folder, once per size, on cores $1: images per second (all three sizes of
# the 50 files) and its peak.
vips_set() {
  local cores=$1 start end peak=0 m
  start=$(date +%s.%N)
  for s in 256 128 64; do
    "$TIME" -f "%M" -o "$WORK/time.txt" taskset -c "$cores" "$VIPSTHUMBNAIL" -s "${s}x${s}" \
      -o "$WORK/out/%s-v$s.jpg[Q=80]" "$CORPUS"/set50/*.jpg 2>>"$WORK/vips.err"
    m=$(tail -1 "$WORK/time.txt"); [ "$m" -gt "$peak" ] && peak=$m
  done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v m="$peak" 'BEGIN { printf "%.3f %d\n", 50 / (e - s), m }'
}

# convert on the camera photo on one core: milliseconds per run (median of 5) and the peak.
convert_camera() {
  local cores=$1 times=() t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(date +%s.%N)
    "$TIME" -f "%M" -o "$WORK/time.txt" taskset -c "$cores" bash -c 'convert_one "$0" "$WORK/out/camera"' \
      "$CORPUS/gen/photo_18mp_camera.jpg"
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 3p | tr '\n' ' '
  tail -1 "$WORK/time.txt"
}

# ---------------------------------------------------------------- the rounds
declare -A R
add() { R[$1]="${R[$1]:-} $2"; }
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  read -r v m < <(driver "BM_Set50/workers:1/" "$CORES1"); add drv1 "$v"; add drv1m "$m"
  read -r v m < <(convert_set 1 "$CORES1");                          add cv1 "$v";  add cv1m "$m"
  read -r v m < <(driver "BM_Set50/workers:4/" "$CORES4"); add drv4 "$v"; add drv4m "$m"
  read -r v m < <(convert_set 4 "$CORES4");                          add cv4 "$v";  add cv4m "$m"
  read -r v m < <(vips_set "$CORES4");                               add vips "$v"; add vipsm "$m"
  read -r v m < <(driver "BM_Camera18MP$" "$CORES1");                 add cam "$v";  add camm "$m"
  read -r v m < <(convert_camera "$CORES1");                         add cvcam "$v"; add cvcamm "$m"
  read -r v m < <(driver "BM_Draft12MP$" "$CORES1");                  add draft "$v"
done

median() { printf '%s\n' $1 | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
peak() { printf '%s\n' $1 | sort -g | tail -1; }
num() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf("%." d "f", v) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = (op == ">=") ? v >= g : v <= g; print ok ? "met" : "MISSED" }'; }

drv1=$(num "$(median "${R[drv1]}")"); cv1=$(num "$(median "${R[cv1]}")")
drv4=$(num "$(median "${R[drv4]}")"); cv4=$(num "$(median "${R[cv4]}")"); vips=$(num "$(median "${R[vips]}")")
cam=$(num "$(median "${R[cam]}")"); cvcam=$(num "$(median "${R[cvcam]}")"); draft=$(num "$(median "${R[draft]}")" 3)
drv4m=$(peak "${R[drv4m]}"); vipsm=$(peak "${R[vipsm]}")

echo
echo "set50 (50 JPEGs of 12 MP, sizes 256/128/64 at quality 80), medians of $ROUNDS rounds"
printf '  %-40s %9s img/s   peak %7s MiB\n' \
  "plug-in, 1 worker (core $CORES1)" "$drv1" "$(mib "$(peak "${R[drv1m]}")")" \
  "convert, 1 process (core $CORES1)" "$cv1" "$(mib "$(peak "${R[cv1m]}")")" \
  "plug-in, 4 workers (cores $CORES4)" "$drv4" "$(mib "$drv4m")" \
  "convert, 4 processes (cores $CORES4)" "$cv4" "$(mib "$(peak "${R[cv4m]}")") each" \
  "vipsthumbnail, 3 sizes (cores $CORES4)" "$vips" "$(mib "$vipsm")"
echo "17.9 MP progressive camera photo, one core"
printf '  %-40s %9.1f ms      peak %7s MiB\n' \
  "plug-in" "$cam" "$(mib "$(peak "${R[camm]}")")" \
  "convert" "$cvcam" "$(mib "$(peak "${R[cvcamm]}")")"
echo "draft of a 12 MP photo with an EXIF thumbnail"
printf '  %-40s %9.3f ms\n' "plug-in" "$draft"
echo
echo "goals"
r1=$(ratio "$drv1" "$cv1"); r4=$(ratio "$drv4" "$cv4"); rm4=$(ratio "$drv4m" "$vipsm"); rc=$(ratio "$cam" "$cvcam")
printf '  %-58s %6sx  %s\n' "1 worker / convert on one core (>= 3)" "$r1" "$(verdict "$r1" ">=" 3)"
printf '  %-58s %6sx  %s\n' "4 workers / four convert processes (>= 3)" "$r4" "$(verdict "$r4" ">=" 3)"
printf '  %-58s %6sx  %s\n' "peak of 4 workers / vipsthumbnail's (<= 1)" "$rm4" "$(verdict "$rm4" "<=" 1)"
printf '  %-58s %6sx  %s\n' "camera photo, plug-in time / convert time (<= 1)" "$rc" "$(verdict "$rc" "<=" 1)"
printf '  %-58s %6s   %s\n' "draft, ms (< 2)" "$draft" "$(verdict "$draft" "<=" 2)"
