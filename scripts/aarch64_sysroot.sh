#!/usr/bin/env bash
# Makes a 64-bit ARM root with Debian's CPython 3.11 in it, for running the
# aarch64 build of kestrix under user-mode emulation:
#   qemu-aarch64-static -L ROOT ROOT/usr/bin/python3.11 ...
# The packages come from Debian's arm64 archive through a private apt state
# (the machine's own apt configuration and architectures are left as they are)
# and are unpacked with dpkg -x. Prints the root's path.
#   bash scripts/aarch64_sysroot.sh [ROOT]   (default: ~/.cache/kestrix-ci/sysroot-aarch64)
set -euo pipefail
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-ci"
root="${1:-$cache/sysroot-aarch64}"
if [ -x "$root/usr/bin/python3.11" ] && [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
apt_dir="$cache/apt-arm64"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/debs"
opts=(-o "APT::Architecture=arm64" -o "APT::Architectures=arm64"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::Status=/dev/null"
      -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
      -o "Debug::NoLocking=1" -o "APT::Get::List-Cleanup=0")
apt-get "${opts[@]}" update -qq >&2
# The interpreter, its standard library, the headers of its C API (for the
# cross-built module's pyconfig.h) and everything they need at run time.
packages=$(apt-cache "${opts[@]}" depends --recurse --no-recommends --no-suggests \
  --no-conflicts --no-breaks --no-replaces --no-enhances --no-pre-depends \
  python3.11-minimal libpython3.11-stdlib libpython3.11-dev libstdc++6 |
  grep -E '^[a-z0-9]' | grep -vE '^(debconf|dpkg|perl-base|perl|libperl5.36|perl-modules-5.36|tzdata|mime-support|media-types|libc-dev-bin|linux-libc-dev|libc6-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|libexpat1-dev|zlib1g-dev|libpython3.11|python3.11)$' |
  sort -u)
packages="$packages libpython3.11 libpython3.11-stdlib libpython3.11-minimal libpython3.11-dev python3.11-minimal"
(cd "$apt_dir/debs" && apt-get "${opts[@]}" download $packages >&2)
rm -rf "$root"
mkdir -p "$root"
for deb in "$apt_dir"/debs/*_arm64.deb "$apt_dir"/debs/*_all.deb; do
  [ -e "$deb" ] && dpkg -x "$deb" "$root"
done
# Debian's pyconfig.h picks the architecture's own by the compiler's macros
# from a multiarch folder; put aarch64's in its place, so that the headers'
# folder alone is the Python include directory of a cross build.
cp "$root/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h" "$root/usr/include/python3.11/pyconfig.h"
touch "$root/.complete"
echo "$root"
