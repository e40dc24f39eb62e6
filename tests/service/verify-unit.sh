#!/usr/bin/env bash
# systemd-analyze verify on the built unit: passes only when systemd reads it without a word.
#   verify-unit.sh SYSTEMD_ANALYZE UNIT_FILE BUILT_PROGRAM WORK_DIR
# The unit names the installed program; the copy checked here names the built one instead, so that
# the check of ExecStart= (a program that exists and can run) looks at what the build made.
# Documentation= is left to the manual-page test (the page is not installed here).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 SYSTEMD_ANALYZE UNIT_FILE BUILT_PROGRAM WORK_DIR" >&2; exit 2; }
analyze=$1 unit=$2 program=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
copy="$work/$(basename "$unit")"
grep -q '^ExecStart=/[^ ]*/torv-station ' "$unit" || { echo "$unit: no ExecStart= of torv-station" >&2; exit 1; }
sed "s|^ExecStart=/[^ ]*/torv-station |ExecStart=$program |" "$unit" >"$copy"
status=0
output=$("$analyze" verify --man=no --recursive-errors=no "$copy" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  printf '%s\n' "$output"
  echo "systemd-analyze verify $(basename "$unit"): exit $status" >&2
  exit 1
fi
echo "systemd-analyze verify $(basename "$unit"): clean"
