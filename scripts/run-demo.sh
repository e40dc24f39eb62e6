#!/usr/bin/env bash
# Builds the updater and runs its demo: the real window on the built-in device emulator (no hardware
# needed). On a desktop the window opens and waits for the operator; without a display the demo
# presses Update by itself and prints what the operator would see. Extra arguments go to the demo
# (--auto, --screenshot FILE.png, --trace).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/app/torv-updater-demo "$@"
