#!/usr/bin/env bash
# Installs what the tests need, builds with g++ (warnings as errors) and runs every test tier and the
# full fault sweep; builds with clang++ and runs the unit and end-to-end tiers again; runs the unit,
# end-to-end, gui and fuzz tiers once under ASan+UBSan and once under TSan (the kernel tier's guest
# runs in QEMU without the sanitizer runtimes); runs clang-tidy and cppcheck; runs each libFuzzer
# target for a short while. Exits non-zero when any build, test or check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
step() { echo "=== $1 (at $(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s)"; }
jobs=$(nproc)

step "dependencies"
scripts/install-deps.sh --gui-tests --kernel-tests --analysis

step "g++: every tier"
scripts/build.sh build-ci -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build-ci --output-on-failure -j "$jobs"

step "g++: the full fault sweep (every command position)"
TORV_FAULT_SWEEP=full ctest --test-dir build-ci --output-on-failure -j "$jobs" -R '^FaultSweep\.' -V \
  | grep -E '(sweep \(full\)|tests passed|FAILED|Failure)'

step "clang++: unit and e2e"
scripts/build.sh build-ci-clang -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_BUILD_BENCH=OFF
ctest --test-dir build-ci-clang --output-on-failure -j "$jobs" -L 'unit|e2e'

# clang++ for the sanitizer trees: g++ 12 with ASan warns falsely inside <regex> (maybe-uninitialized).
sanitized_tiers='unit|e2e|gui|fuzz'
step "ASan+UBSan: $sanitized_tiers"
scripts/build.sh build-ci-asan -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_SANITIZE=address,undefined \
  -DTORV_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-ci-asan --output-on-failure -j "$jobs" -L "$sanitized_tiers"

step "TSan: $sanitized_tiers"
scripts/build.sh build-ci-tsan -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_SANITIZE=thread \
  -DTORV_BUILD_BENCH=OFF
# Left out: the demo-program test, which starts child processes; clang 14's TSan runtime aborts in
# fork() of a multi-threaded process (CHECK failed in ForkAfter) before the child runs our code.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/ui_tsan.supp" \
  ctest --test-dir build-ci-tsan --output-on-failure -j "$jobs" -L "$sanitized_tiers" -E '^DemoProgram\.'

step "clang-tidy and cppcheck"
scripts/static-analysis.sh build-ci-clang

step "libFuzzer smoke runs"
scripts/fuzz.sh 20 build-ci-fuzz

# --- Debian package: build it from the g++ tree, install it with apt, smoke-test the installed
# --- tools headless, remove it (scripts/test-deb.sh).
deb_start=$SECONDS
scripts/test-deb.sh build-ci
echo "run-tests.sh: Debian package step took $((SECONDS - deb_start)) s"

step "all passed"
