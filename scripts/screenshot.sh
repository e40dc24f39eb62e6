#!/usr/bin/env bash
# Runs the demo on a virtual X server (Xvfb) through a whole update and saves a PNG of the window
# at the end. Usage: scripts/screenshot.sh [OUT.png] [BUILD_DIR]   (defaults: screenshot.png, build)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-screenshot.png}")"
dir="${2:-build}"
scripts/install-deps.sh --gui-tests
if [ ! -x "$dir/app/torv-updater-demo" ]; then
  scripts/build.sh "$dir"
fi
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1024x768x24" "$dir/app/torv-updater-demo" --auto --screenshot "$out"
echo "screenshot: $out"
