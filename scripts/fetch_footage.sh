#!/usr/bin/env bash
# Fetches the real footage of the sequence PETS09-S2L1 (vtest.avi, 795 frames of 768 x 576) from
# Debian's opencv-doc package into a cache folder outside the clone, and prints its path.
# The footage is for non-commercial research use: it is never committed nor shipped in a wheel.
#   bash scripts/fetch_footage.sh            # into ${XDG_CACHE_HOME:-~/.cache}/kestrix/footage/
#   KESTRIX_FOOTAGE_DIR=DIR bash scripts/fetch_footage.sh
set -euo pipefail
dir="${KESTRIX_FOOTAGE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrix/footage}"
target="$dir/vtest.avi"
sum=45cddc9490be69345cbdab64ca583be65987e864ca408038e648db99e10516cf
if [ -f "$target" ] && echo "$sum  $target" | sha256sum --check --status; then
  echo "$target"
  exit 0
fi
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt fetches as its own user where it can
if ! (cd "$work" && apt-get download -qq opencv-doc >/dev/null 2>&1); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  (cd "$work" && apt-get download -qq opencv-doc >/dev/null 2>&1)
fi
dpkg -x "$work"/opencv-doc_*.deb "$work/x"
found="$(find "$work/x" -name vtest.avi -path '*examples/data/*' | head -n1)"
[ -n "$found" ] || { echo "fetch_footage: no examples/data/vtest.avi in opencv-doc" >&2; exit 1; }
if ! echo "$sum  $found" | sha256sum --check --status; then
  echo "fetch_footage: vtest.avi from opencv-doc differs from the footage the evaluation expects" >&2
  exit 1
fi
cp "$found" "$target.part" && mv "$target.part" "$target"
echo "$target"
