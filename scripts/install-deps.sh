#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent: only missing
# packages are fetched. Runs apt through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++
  libgtest-dev libgmock-dev libbenchmark-dev
  libudev-dev libsystemd-dev qt6-base-dev qt6-svg-dev libgl-dev
  libmicrohttpd-dev libpq-dev nlohmann-json3-dev
)
# Firmware packages: signatures are checked with libsodium; the tests make keys and sign with the
# real minisign, as a release engineer does.
packages+=(libsodium-dev minisign)
# Rebuilds of the same sources (another tree, a worktree, a branch switched back) come from the
# compiler cache.
packages+=(ccache)
# The station's /metrics output is checked with promtool, which comes with the prometheus package
# (installed, not started: nothing here runs the server).
packages+=(prometheus)
# Signed webhooks post the records with libcurl; their tests run a receiver in Python and make a
# test CA with the openssl tool.
packages+=(libcurl4-openssl-dev python3 openssl)
gui_tests=0
kernel_tests=0
web_tests=0
service_tests=0
analysis=0
db_tests=0
for arg in "$@"; do
  case "$arg" in
    --gui-tests) gui_tests=1 ;;
    --kernel-tests) kernel_tests=1 ;;  # QEMU and what builds the guest's initramfs
    --web-tests) web_tests=1 ;;  # the browser of the web tier (its driver comes from tests/web/package-lock.json)
    --service-tests) kernel_tests=1; service_tests=1 ;;  # and what builds the service tier's Debian root
    --analysis) analysis=1 ;;  # clang++ (the sanitizer and fuzzing trees), its runtimes, the static analysers
    --db-tests) db_tests=1 ;;  # the PostgreSQL server the db tier starts for itself
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ "$gui_tests" = 1 ] || [ "${TORV_WITH_XVFB:-0}" = 1 ]; then
  packages+=(xvfb xauth)
fi
if [ "$analysis" = 1 ]; then
  packages+=(clang clang-tidy cppcheck libclang-rt-14-dev)
fi
if [ "$web_tests" = 1 ]; then
  packages+=(chromium)
  # npm installs the pinned driver; Node.js may come from elsewhere with its own npm.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi
if [ "$db_tests" = 1 ]; then
  packages+=(postgresql-15)
fi
if [ "$kernel_tests" = 1 ]; then
  packages+=(qemu-system-x86 busybox-static cpio kmod)
fi
if [ "$service_tests" = 1 ]; then
  packages+=(mmdebstrap)
fi
# Debian package (scripts/build-deb.sh, scripts/test-deb.sh): CPack's dependency scan needs `file`;
# the desktop entry is checked with desktop-file-validate, the package with lintian, the manual
# pages with man (man-db) and groff; the service unit with systemd-analyze (systemd).
packages+=(file desktop-file-utils lintian man-db groff-base systemd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
