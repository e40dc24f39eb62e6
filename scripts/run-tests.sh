#!/usr/bin/env bash
# Installs what the tests need, builds with g++ (warnings as errors) and runs every test tier, then
# builds with clang++ and runs the unit and end-to-end tiers again. Exits non-zero when any build or
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui-tests --kernel-tests

scripts/build.sh build-ci -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build-ci --output-on-failure -j "$(nproc)"

scripts/build.sh build-ci-clang -DTORV_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DTORV_BUILD_BENCH=OFF
ctest --test-dir build-ci-clang --output-on-failure -j "$(nproc)" -L 'unit|e2e'

# --- Debian package: build it from the g++ tree, install it with apt, smoke-test the installed
# --- tools headless, remove it (scripts/test-deb.sh).
deb_start=$SECONDS
scripts/test-deb.sh build-ci
echo "run-tests.sh: Debian package step took $((SECONDS - deb_start)) s"
