#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck (.cppcheck-suppressions) on our code: every source outside
# tests/ and the headers beside them. Usage: scripts/static-analysis.sh <build dir with
# compile_commands.json>. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: scripts/static-analysis.sh <build dir>}"
dirs=(text platform link image package update station app ui sim tools)
jobs=$(nproc 2>/dev/null || echo 2)

# Sources of the build under our folders (not the generated ones in the build tree, not moc's).
regex="^$PWD/($(IFS='|'; echo "${dirs[*]}"))/.*\.cpp\$"
# Findings in our headers too, at any depth under those folders; never in system or generated ones.
headers="^$PWD/($(IFS='|'; echo "${dirs[*]}"))/.*\.h\$"
echo "clang-tidy: $(grep -oE "\"file\": \"[^\"]+\"" "$build/compile_commands.json" | cut -d'"' -f4 | sort -u | grep -cE "$regex") files"
run-clang-tidy -p "$build" -j "$jobs" -quiet -header-filter "$headers" "$regex" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u | head -n 100
  echo "clang-tidy: findings (full log in $build/clang-tidy.log)" >&2
  exit 1
}
echo "clang-tidy: clean"

cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability --inline-suppr \
  --suppressions-list=.cppcheck-suppressions --error-exitcode=1 -q -j "$jobs" \
  -I . -I "$build/generated" "${dirs[@]}"
echo "cppcheck: clean"
