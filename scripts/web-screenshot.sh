#!/usr/bin/env bash
# Runs the web tier (the station's page in headless Chromium on emulated devices) and copies the
# picture it takes to docs/torv-station-web.png. Usage: scripts/web-screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
scripts/install-deps.sh --web-tests
if [ ! -f "$dir/build.ninja" ] && [ ! -f "$dir/Makefile" ]; then
  scripts/build.sh "$dir"
fi
cmake --build "$dir" --target web_station_fixture
ctest --test-dir "$dir" -L web --output-on-failure
cp "$dir/tests/web-page/torv-station-web.png" docs/torv-station-web.png
echo "screenshot: docs/torv-station-web.png"
