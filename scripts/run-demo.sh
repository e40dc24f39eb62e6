#!/usr/bin/env bash
# Builds the updater demo and runs it: the real window on the built-in device emulator (no hardware
# needed). On a desktop the window opens and waits for the operator; without a display the demo
# presses Update by itself and prints what the operator would see. Extra arguments go to the demo
# (--auto, --screenshot FILE.png, --trace; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what the demo needs: no tests, no benchmarks, one target, in a tree of its own.
dir=build-demo
cmake -S . -B "$dir" -G Ninja -DTORV_BUILD_TESTS=OFF -DTORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target torv-updater-demo -j "$(nproc 2>/dev/null || echo 2)"
exec "$dir/app/torv-updater-demo" "$@"
