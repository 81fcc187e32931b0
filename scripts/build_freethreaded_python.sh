#!/usr/bin/env bash
# Builds a free-threaded CPython (no interpreter lock: ./configure
# --disable-gil, no profile-guided optimisation) from Debian's source
# packages and installs it into a cache folder outside the clone, so that a
# second run on the same machine reuses it and a fresh machine rebuilds it.
#
# 3.14 comes first, from Debian's unstable suite and then its testing suite;
# their source pools move fast and a fetch can fail for a day, so the stable
# suite's 3.13 (3.13.5, whose free-threaded build is experimental but
# complete) is the fallback. The upstream sources are built as released: the
# Debian packaging patches (multiarch paths, dist-packages) suit a system
# interpreter, not one installed under a prefix of its own.
#
# The source entries live in a sources file of their own, read through a
# private apt state under the cache: the machine's apt configuration, lists
# and lock are left as they are.
#
# Prints the version it used on stderr and the interpreter's path on stdout.
#   bash scripts/build_freethreaded_python.sh
#   KESTRIX_FT_PYTHON_SERIES=3.13 bash ...   # skip the 3.14 attempts
set -euo pipefail
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestrix-ci"

for series in 3.14 3.13; do
  prefix="$cache/python${series}t"
  if [ -x "$prefix/bin/python${series}t" ] && [ -f "$prefix/.complete" ]; then
    echo "free-threaded CPython: $(cat "$prefix/.complete") (cached in $prefix)" >&2
    echo "$prefix/bin/python${series}t"
    exit 0
  fi
done

start=$SECONDS
apt_dir="$cache/apt-src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d"
list="$apt_dir/sources.list.d/kestrix-python-src.sources"
cat >"$list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: unstable testing trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
opts=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_dir/no-parts"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::Status=/dev/null"
      -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
      -o "Debug::NoLocking=1" -o "APT::Get::List-Cleanup=0" -o "APT::Sandbox::User=root")
mkdir -p "$apt_dir/no-parts"
apt-get "${opts[@]}" update -qq >&2

# Tries each (package, suite) in turn; the first whose source files all
# arrive wins.
work="$cache/python-src"
fetched=""
for candidate in python3.14/unstable python3.14/testing python3.13/trixie; do
  series=${candidate%%/*}
  series=${series#python}
  [ -n "${KESTRIX_FT_PYTHON_SERIES:-}" ] && [ "$series" != "$KESTRIX_FT_PYTHON_SERIES" ] && continue
  rm -rf "$work"
  mkdir -p "$work"
  if (cd "$work" && apt-get "${opts[@]}" source --download-only -qq "$candidate" >&2); then
    fetched=$candidate
    break
  fi
  echo "fetching $candidate failed; trying the next source" >&2
done
[ -n "$fetched" ] || { echo "no CPython source package could be fetched" >&2; exit 1; }
dsc=$(ls "$work"/*.dsc)
(cd "$work" && dpkg-source --skip-patches -x "$dsc" src >&2)
version=$(basename "$dsc" .dsc)
version=${version#*_}
echo "building free-threaded CPython from Debian source package $fetched $version" >&2

prefix="$cache/python${series}t"
rm -rf "$prefix"
cd "$work/src"
./configure --quiet --prefix="$prefix" --disable-gil --disable-test-modules \
  --with-ensurepip=no >&2
# The compiler's and the installer's lines go to a log, shown when a step fails.
log="$work/build.log"
make -j2 >"$log" 2>&1 && make altinstall >>"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
python="$prefix/bin/python${series}t"
"$python" -c 'import sys, sysconfig
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1, "not a free-threaded build"
print(sys.version)' >&2
echo "$fetched $version, built in $((SECONDS - start)) s" >"$prefix/.complete"
rm -rf "$work"
echo "free-threaded CPython: $(cat "$prefix/.complete")" >&2
echo "$python"
