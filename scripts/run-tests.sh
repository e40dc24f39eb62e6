#!/usr/bin/env bash
# The test run. Usage: scripts/run-tests.sh [--vm | --full]
#
# Default: installs what the tests need, builds with g++ (warnings as errors) and runs every tier
# that needs no virtual machine, each by its CTest label: unit, e2e, gui, fuzz, db (a PostgreSQL of
# its own) and web (headless Chromium), the fault sweep in its quick form included.
#
# --vm adds the tiers that boot QEMU guests: kernel (the kernel's HID core via uhid), usb (the real
# USB stack via the dummy host controller) and service (systemd running the station).
#
# --full (what CI runs, .ci/run) is --vm and more: the full fault sweep (every command position);
# clang++ builds of every source with the unit, end-to-end, gui and fuzz tiers once under
# ASan+UBSan and once under TSan; clang-tidy and cppcheck; each libFuzzer target for a short
# while; the Debian package built from the g++ tree, checked with lintian, installed, smoke-tested
# and removed.
#
# How long on two cores, packages installed: the default run about 7 minutes from a fresh clone
# (build 5, tests 2); --vm about 7.5 more; --full about 42 minutes (37 on CI). Each run ends with a
# table of its steps' wall times.
#
# A tier that cannot run here (no browser, no QEMU, no PostgreSQL) fails the run with its reason.
# Exits non-zero when any build, test or check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
vm=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1; vm=1 ;;
    --vm) vm=1 ;;
    -h|--help) sed -n '2,/^set /{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;;
    *) echo "run-tests.sh: unknown option $arg (usage: scripts/run-tests.sh [--vm | --full])" >&2; exit 2 ;;
  esac
done
start=$SECONDS
steps=()
step_times=()
step_began=$SECONDS
# Each step's name and wall time, printed as a table when the run ends (and when it fails or is
# stopped).
step() {
  if [ "${#steps[@]}" -gt 0 ]; then step_times+=("$((SECONDS - step_began))"); fi
  step_began=$SECONDS
  steps+=("$1")
  echo "=== $1 (at $(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s)"
}
times() {
  [ "${#steps[@]}" -gt 0 ] || return 0
  if [ "${#step_times[@]}" -lt "${#steps[@]}" ]; then step_times+=("$((SECONDS - step_began))"); fi
  echo "=== wall time by step"
  local i
  for i in "${!steps[@]}"; do
    printf '%6ss  %s\n' "${step_times[$i]}" "${steps[$i]}"
  done
  echo "$((SECONDS - start))s in all"
}
# A step's command runs in a process group of its own, which the run ends as a whole when it is
# stopped, by Ctrl-C or by SIGTERM (kill, a time-out): a SIGTERM reaches only this script, which
# would otherwise wait for the step to end (a whole ctest run), and a ctest started where SIGINT is
# ignored goes on with the next tests. Package installation stays in the foreground: Ctrl-C reaches
# apt and dpkg as they expect.
step_pid=""
run() {
  setsid "$@" &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=""
  return "$status"
}
# What is left running in the background ends with the run too: the later dependencies, the fault
# sweep beside the QEMU tiers.
stop_background() {
  local pid
  if [ -n "${step_pid:-}" ]; then kill -TERM -- "-$step_pid" 2>/dev/null || kill -TERM "$step_pid" 2>/dev/null || true; fi
  for pid in ${deps_pid:-} ${sweep_pid:-}; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
}
trap 'times; stop_background' EXIT
trap 'exit 130' INT TERM
jobs=$(nproc)
# Tests spend most of their time waiting (a run of the default tiers kept two cores only 38% busy at
# one test per core); two per core keep them about three quarters busy, in about 60% of the time.
# The QEMU tiers are the exception: one guest per core.
test_jobs=$((jobs * 2))

# What the build and its configuration look for (the compilers' libraries, the browser, PostgreSQL,
# the packaging tools) is installed first; the rest (the X server of the gui tier, QEMU, the static
# analysers and clang's runtimes) while g++ builds. The tests wait for it.
step "dependencies"
scripts/install-deps.sh --web-tests --db-tests
later_deps=(--gui-tests)
if [ "$vm" = 1 ]; then later_deps+=(--kernel-tests --service-tests); fi
if [ "$full" = 1 ]; then later_deps+=(--analysis); fi
mkdir -p build-ci
scripts/install-deps.sh "${later_deps[@]}" >build-ci/deps.log 2>&1 &
deps_pid=$!

# Line tables only (-g1): backtraces and sanitizer reports still name files and lines, and a build
# takes about a quarter less time than with full debug information.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The guest programs and the benchmarks only with --vm: nothing of the default run uses them. Set
# either way, since a tree keeps what its first run chose.
extras=(-DTORV_BUILD_GUEST_TIERS=ON -DTORV_BUILD_BENCH=ON)
if [ "$vm" = 0 ]; then extras=(-DTORV_BUILD_GUEST_TIERS=OFF -DTORV_BUILD_BENCH=OFF); fi
step "g++: build"
run scripts/build.sh build-ci -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=g++ "${lines_only[@]}" "${extras[@]}"

step "dependencies the tests need (installed while g++ built)"
deps_status=0
wait "$deps_pid" || deps_status=$?
deps_pid=""
if [ "$deps_status" != 0 ]; then
  cat build-ci/deps.log >&2
  echo "run-tests.sh: installing the tests' dependencies failed (build-ci/deps.log)" >&2
  exit 1
fi

# Every test of the build, whatever its tier (a new label needs no change here), two per core; the
# tiers that boot QEMU guests only with --vm or --full, in a step of their own: each guest has one
# virtual processor and wants a whole core, so they run side by side, apart from the other tests.
vm_tiers='kernel|usb|service'
labels=$(ctest --test-dir build-ci --print-labels | sed -n 's/^  //p' | grep -vxE "$vm_tiers" | paste -sd ' ')
if [ "$vm" = 1 ]; then later="next step"; else later="--vm adds them"; fi
step "g++: every tier but the QEMU ones ($labels; not $vm_tiers: $later)"
run ctest --test-dir build-ci --output-on-failure --no-tests=error -j "$test_jobs" -LE "^($vm_tiers)\$"
sweep_pid=""
if [ "$full" = 1 ]; then
  # The full fault sweep (every command position) runs on the emulator's virtual time, so it can
  # take what the guests leave of the processors: it runs beside them at the lowest priority, its
  # two sweeps side by side (the test program itself: ctest keeps one log per build tree).
  (
    for path in Mtp I2c; do
      TORV_FAULT_SWEEP=full nice -n 19 build-ci/tests/torv_fault_sweep_tests \
        --gtest_filter="FaultSweep.${path}UpdateFromNormalFirmware" >"build-ci/fault-sweep-$path.log" 2>&1 &
    done
    status=0
    for path in Mtp I2c; do wait -n || status=1; done
    exit "$status"
  ) &
  sweep_pid=$!
fi
if [ "$vm" = 1 ]; then
  step "g++: the QEMU tiers ($vm_tiers), $jobs guests at a time${sweep_pid:+, the full fault sweep beside them}"
  run ctest --test-dir build-ci --output-on-failure --no-tests=error -j "$jobs" -L "^($vm_tiers)\$"
fi

if [ "$full" = 0 ]; then
  step "all passed (--vm adds the QEMU tiers; --full adds them, clang++, sanitizers, static analysis, fuzzing, the package)"
  exit 0
fi

step "g++: the full fault sweep (every command position): the rest of it"
sweep_status=0
wait "$sweep_pid" || sweep_status=$?
sweep_pid=""
grep -hE '(sweep \(full\)|PASSED|FAILED|Failure)' build-ci/fault-sweep-{Mtp,I2c}.log || true
if [ "$sweep_status" != 0 ]; then
  tail -n 40 build-ci/fault-sweep-{Mtp,I2c}.log
  echo "run-tests.sh: the full fault sweep failed (build-ci/fault-sweep-*.log)" >&2
  exit 1
fi

# clang++ builds the sanitizer trees (g++ 12 with ASan warns falsely inside <regex>, maybe-
# uninitialized), so every source is also compiled by clang++ with warnings as errors there; the
# ASan tree builds the guest programs too (not run: its tiers boot no guest), and its compile
# commands are what the static analysis reads.
sanitized_tiers='unit|e2e|gui|fuzz'
step "clang++ with ASan+UBSan: build (every source but the benchmarks)"
run scripts/build.sh build-ci-asan -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_SANITIZE=address,undefined \
  -DTORV_BUILD_BENCH=OFF -DTORV_BUILD_GUEST_TIERS=ON "${lines_only[@]}"
step "ASan+UBSan: $sanitized_tiers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run ctest --test-dir build-ci-asan --output-on-failure --no-tests=error -j "$test_jobs" -L "$sanitized_tiers"

step "clang++ with TSan: build"
run scripts/build.sh build-ci-tsan -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_SANITIZE=thread \
  -DTORV_BUILD_BENCH=OFF -DTORV_BUILD_GUEST_TIERS=OFF "${lines_only[@]}"
step "TSan: $sanitized_tiers"
# Left out: the demo-program test, which starts child processes; clang 14's TSan runtime aborts in
# fork() of a multi-threaded process (CHECK failed in ForkAfter) before the child runs our code.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/ui/ui_tsan.supp" \
  run ctest --test-dir build-ci-tsan --output-on-failure --no-tests=error -j "$test_jobs" -L "$sanitized_tiers" -E '^DemoProgram\.'

step "clang-tidy and cppcheck"
run scripts/static-analysis.sh build-ci-asan

step "libFuzzer smoke runs"
run scripts/fuzz.sh 20 build-ci-fuzz

# --- Debian package: build it from the g++ tree, check it with lintian, install it with apt,
# --- smoke-test the installed tools headless, remove it (scripts/test-deb.sh).
step "Debian package"
scripts/test-deb.sh build-ci

step "all passed"
