#!/usr/bin/env bash
# The main job. Until the thumbnail client lands, this builds everything and shows the registry the
# component stores its configuration in, through the orvreg tool, in a scratch registry folder.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${PRESET:-default}

scripts/deps.sh
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$(nproc)" --target orvreg

BIN=build/$PRESET/bin
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")
export ORV_REGISTRY_DIR="$DEMO/registry"
KEY='HKCU\Software\Ostrell\Logging\OrvDemo'

echo "== registry folder: $ORV_REGISTRY_DIR"
"$BIN/orvreg" set "$KEY" Level dword 3
"$BIN/orvreg" set "$KEY" File expand_sz '%TEMP%\OrvDemo.log'
"$BIN/orvreg" set 'HKLM\Software\Ostrell\OrvPlatform\ThumbnailPlugins\{FA0018CA-BCA5-454B-989C-636C249356FF}' \
  SupportedMIMEs sz 'image/jpeg|image/bmp|image/gif|image/png|image/tiff'
echo "== list HKCU\\Software\\Ostrell -r"
"$BIN/orvreg" list 'HKCU\Software\Ostrell' -r
echo "== get $KEY Level"
"$BIN/orvreg" get "$KEY" Level
echo "== export HKLM\\Software\\Ostrell"
"$BIN/orvreg" export 'HKLM\Software\Ostrell'
echo "== the hive files"
ls -l "$ORV_REGISTRY_DIR"
echo "done; the scratch registry stays in $DEMO"
