#!/usr/bin/env bash
# Builds the Debian package of the updater (CPack), checks it with lintian and prints its path on the
# last line.
# Usage: scripts/build-deb.sh [BUILD_DIR] [cmake settings...]
#   A new BUILD_DIR (default build-deb) is configured as a Release build without tests and
#   benchmarks; an existing one (CI passes its g++ tree) is built and packaged as configured. The
#   settings (e.g. -DTORV_CHIP_VID=0x....) are applied either way. A sanitizer or fuzzing build is
#   refused: its programs are not what a station should run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-deb}"
[ $# -gt 0 ] && shift
scripts/install-deps.sh >&2

refuse_instrumented() {
  if grep -Eq '^(TORV_SANITIZE:STRING=.+|TORV_FUZZ:BOOL=ON)$' "$dir/CMakeCache.txt"; then
    echo "build-deb.sh: $dir is a sanitizer or fuzzing build; package a plain build instead" >&2
    exit 1
  fi
}
settings=("$@")
if [ -f "$dir/CMakeCache.txt" ]; then
  refuse_instrumented
else
  settings=(-DCMAKE_BUILD_TYPE=Release -DTORV_BUILD_TESTS=OFF -DTORV_BUILD_BENCH=OFF "${settings[@]}")
fi
scripts/build.sh "$dir" "${settings[@]}" >&2
refuse_instrumented

rm -rf "$dir/packages"
out="$(cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$(realpath "$dir")/packages")"
deb="$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out")"
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "$out" >&2
  echo "build-deb.sh: cpack made no .deb" >&2
  exit 1
fi
# lintian as Debian's archive would run it: any error or warning fails the step. The package's own
# overrides (packaging/debian/lintian-overrides) accept one finding, with the reason written there:
# the operators' fixed message texts, whose spelling must stay. Info-level tags are shown too.
echo "== lintian $(lintian --version | sed 's/^Lintian v//') on $(basename "$deb")" >&2
if ! lintian --fail-on error,warning --display-info --show-overrides --tag-display-limit 0 "$deb" \
    2> >(grep -v '^running with root privileges' >&2) >&2; then
  echo "build-deb.sh: lintian found errors or warnings in $deb" >&2
  exit 1
fi
echo "== lintian: no error or warning" >&2
echo "$deb"
