#!/usr/bin/env bash
# Installs every Debian package the build, tests, fixtures and benchmarks need. Idempotent: only
# what is missing is installed, and the package lists are refreshed only then.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libgif-dev libtiff-dev
  libsqlite3-dev libexpat1-dev libtag1-dev libffi-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  ffmpeg imagemagick libimage-exiftool-perl libjpeg-turbo-progs libvips-tools
  clang libclang-rt-14-dev
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "missing packages: ${missing[*]} (run as root or install sudo)" >&2; exit 1; }
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
