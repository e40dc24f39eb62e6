#!/usr/bin/env bash
# Builds the libFuzzer programs (clang++, ASan+UBSan) and runs each one for a while (one per core at
# a time), starting from a copy of its seed corpus.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [build dir]
# Prints each target's executions; exits non-zero when one crashed, whose input is then in
# <build dir>/fuzz-artifacts/<target>/ (keep it as a named case in tests/fuzz/regressions/<target>/
# once the fault is mended).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
dir="${2:-build-fuzz}"
scripts/install-deps.sh --analysis
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTORV_FUZZ=ON -DTORV_SANITIZE=address,undefined \
  -DTORV_WERROR=ON -DTORV_BUILD_GUI=OFF -DTORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target torv_fuzzers
# One libFuzzer process per core (each is single-threaded), each target for the whole time.
run_target() {
  local target=$1 work="$dir/fuzz-work/$1" artifacts="$dir/fuzz-artifacts/$1" runs
  rm -rf "$work"
  mkdir -p "$work/corpus" "$artifacts"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  if ! "$dir/tests/torv_fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work/corpus" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz $target: CRASH, input kept in $artifacts/" >&2
    return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  echo "fuzz $target: ${seconds}s, $runs executions, no crash"
}
parallel=$(nproc 2>/dev/null || echo 2)
failed=0
running=0
for target in report_descriptor command_answers slot_reader hex_text update_record ports_text package_reader; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
