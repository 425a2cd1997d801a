#!/usr/bin/env bash
# The main job: builds orvthumb and the modules it loads, makes a few sample pictures when no
# files or folders are given, makes their thumbnails with orvthumb, asks again to show the store
# answering, lists the thumbnail store, and says where to look.
#
#   scripts/demo.sh                  sample pictures
#   scripts/demo.sh ~/Pictures/2019  your own files and folders (read only; nothing is written there)
#
# Everything the demo writes (registry, item store, thumbnails, samples) goes to one scratch folder,
# $DEMO_DIR (default: a new folder under ${TMPDIR:-/tmp}), so your own platform folders stay as they are.
# PRESET picks the CMake preset (default: default); BUILD_DIR builds in that folder instead.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PRESET=${PRESET:-default}
JOBS=${JOBS:-$(nproc)}

# The files and folders named, made absolute before the build moves elsewhere.
paths=()
for p in "$@"; do
  case $p in /*) paths+=("$p") ;; *) paths+=("$PWD/$p") ;; esac
done

"$ROOT/scripts/deps.sh"
if [ -n "${BUILD_DIR:-}" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target orvthumb >/dev/null
  ORVTHUMB="$BUILD_DIR/bin/orvthumb"
else
  (cd "$ROOT" && cmake --preset "$PRESET" >/dev/null && cmake --build --preset "$PRESET" -j "$JOBS" --target orvthumb >/dev/null)
  ORVTHUMB="$ROOT/build/$PRESET/bin/orvthumb"
fi

DEMO=${DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")}
mkdir -p "$DEMO"
export ORV_REGISTRY_DIR="$DEMO/registry" ORV_EVENTLOG_FILE="$DEMO/eventlog.log" ORV_DEFAULT_DATASTORE="$DEMO/datastore"

if [ ${#paths[@]} -eq 0 ]; then
  SAMPLES="$DEMO/samples"
  mkdir -p "$SAMPLES"
  echo "== making sample pictures in $SAMPLES"
  # A photo-like picture as a camera writes it: EXIF with a small embedded thumbnail and the
  # orientation "turned a quarter to the right" (6), so that the draft comes first and the
  # thumbnails come out upright.
  convert -seed 7 -size 1600x1200 plasma:green-blue -blur 0x2 -sampling-factor 2x2 -quality 90 "$SAMPLES/photo.jpg"
  convert "$SAMPLES/photo.jpg" -resize 160x120 -quality 80 "$DEMO/exif-thumbnail.jpg"
  exiftool -q -overwrite_original "-ThumbnailImage<=$DEMO/exif-thumbnail.jpg" -Orientation#=6 "$SAMPLES/photo.jpg"
  rm -f "$DEMO/exif-thumbnail.jpg"
  convert -size 900x600 gradient:orange-purple -swirl 120 "$SAMPLES/poster.png"
  convert -size 480x320 pattern:checkerboard -fill red -draw "circle 240,160 240,60" "$SAMPLES/board.gif"
  mkdir -p "$SAMPLES/more"
  convert -size 640x480 radial-gradient:yellow-navy "$SAMPLES/more/sun.bmp"
  convert -size 1024x768 plasma:fractal -compress lzw "$SAMPLES/more/fractal.tiff"
  paths=("$SAMPLES")
fi

echo "== orvthumb generate ${paths[*]}"
code=0
"$ORVTHUMB" generate --store "$DEMO/orv-store" --out "$DEMO/thumbnails" "${paths[@]}" || code=$?
if [ "$code" -ge 2 ]; then
  echo "orvthumb stopped (exit code $code); the scratch folder stays in $DEMO" >&2
  exit "$code"
fi
echo
echo "== the same again: now the store answers"
"$ORVTHUMB" generate --store "$DEMO/orv-store" --out "$DEMO/thumbnails" "${paths[@]}" | grep -E '^(items|from the store|time):' || true
echo
echo "== orvthumb list"
"$ORVTHUMB" list --store "$DEMO/orv-store"
echo
echo "done. Look at:"
echo "  $DEMO/thumbnails      the thumbnails as JPEG files (e.g. xdg-open $DEMO/thumbnails)"
echo "  $DEMO/orv-store       the item store, with the thumbnail store in Thumbnail/"
echo "  $DEMO/registry        the registry the modules were registered into"
[ "$code" -eq 0 ] || echo "some files got no thumbnails: their reasons are in the summary above"
