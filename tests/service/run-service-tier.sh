#!/usr/bin/env bash
# The service tier's one test: boots Debian's kernel in QEMU (KVM when usable, else TCG) with a
# Debian root as the initramfs and systemd as its PID 1, and runs the guest test program as a unit of
# that systemd once the guest has reached multi-user.target. The guest installs our package, loads
# dummy_hcd with four ports and drives four emulated devices through HID gadgets; the test passes
# when the guest prints "TORV_SERVICE_RESULT PASS".
#
#   run-service-tier.sh --guest BUILT_GUEST_PROGRAM --work WORK_DIR (--build BUILD_DIR | --deb FILE)
#                       [--cache DIR] [--limit SECONDS] [--filter GTEST_FILTER]
# --build packages that build tree with cpack (as scripts/build-deb.sh does, without lintian);
# --deb takes a package made before. --cache keeps the downloaded kernel and the Debian root (made
# with mmdebstrap from the package lists apt already has) across runs; the root is made again only
# when its package list changes: systemd, udev and what our package depends on.
set -euo pipefail

guest=""
work=""
build=""
deb=""
cache=""
limit=2400
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    --guest) guest=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --deb) deb=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    *) echo "usage: $0 --guest PROGRAM --work DIR (--build DIR | --deb FILE) [--cache DIR] [--limit SECONDS]" \
            "[--filter PATTERN]" >&2; exit 2 ;;
  esac
done
fail() { echo "service tier: $*" >&2; exit 1; }
[ -x "$guest" ] && [ -n "$work" ] || fail "need --guest PROGRAM and --work DIR"
[ -n "$build$deb" ] || fail "need --build DIR or --deb FILE"
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=../guest/qemu-launch.sh
. "$repo/tests/guest/qemu-launch.sh"
cache=${cache:-$work/cache}
mkdir -p "$cache" "$work"
[ "$(id -u)" -eq 0 ] || fail "making the guest's root (owners, device nodes) needs root"

tools_present() {
  command -v qemu-system-x86_64 >/dev/null && command -v mmdebstrap >/dev/null && command -v cpio >/dev/null &&
    command -v dpkg-deb >/dev/null && command -v apt-get >/dev/null && command -v depmod >/dev/null
}
if ! tools_present; then
  "$repo/scripts/install-deps.sh" --service-tests
  tools_present || fail "qemu-system-x86_64, mmdebstrap, cpio, dpkg-deb, apt-get and depmod are needed"
fi

# --- the package ---------------------------------------------------------------------------------
if [ -z "$deb" ]; then
  rm -rf "$work/packages"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack could not package $build"; }
  deb=$(ls "$work"/packages/*.deb 2>/dev/null | head -n 1)
fi
[ -f "$deb" ] || fail "no package $deb"

# --- Debian's kernel, as the other guest tiers use it ----------------------------------------------
# The guest tiers share the cache and may run side by side: one fetches and unpacks at a time.
exec {cache_lock}>"$cache/.lock"
flock "$cache_lock"
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'; }
fetch_deb() { (cd "$cache" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$1" >&2); }
package=$(kernel_package)
if [ -z "$package" ] || ! { ls "$cache/${package}"_*.deb >/dev/null 2>&1 || fetch_deb "$package"; }; then
  apt-get update -qq
  package=$(kernel_package)
  [ -n "$package" ] || fail "apt does not know which kernel linux-image-amd64 depends on"
  ls "$cache/${package}"_*.deb >/dev/null 2>&1 || fetch_deb "$package" || fail "apt-get download $package failed"
fi
# The kernel and the modules a systemd guest with USB gadgets needs; in a directory of this tier's
# own, so that the other tiers' unpacking (other patterns) leaves it alone.
kernel_dir="$cache/service-$package"
patterns=('./boot/vmlinuz-*' './lib/modules/*/modules.order' './lib/modules/*/modules.builtin*'
          './lib/modules/*/kernel/drivers/hid/*' './lib/modules/*/kernel/drivers/usb/*'
          './lib/modules/*/kernel/fs/configfs/*' './lib/modules/*/kernel/fs/autofs/*')
if [ "$(cat "$kernel_dir/.unpacked" 2>/dev/null)" != "${patterns[*]}" ]; then
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir"
  dpkg-deb --fsys-tarfile "$(ls "$cache/${package}"_*.deb | head -n 1)" | tar -x -C "$kernel_dir" --wildcards "${patterns[@]}"
  echo "${patterns[*]}" >"$kernel_dir/.unpacked"
fi
vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* | head -n 1)
kernel_version=${vmlinuz##*/vmlinuz-}
flock -u "$cache_lock"

# --- the Debian root, cached by its package list ---------------------------------------------------
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# libsystemd0 (systemd brings it anyway) is named so that the list stays the same when the station
# links it.
includes=$( { printf '%s\n' systemd systemd-sysv udev dbus kmod init-system-helpers libsystemd0
              dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g'; } |
            grep -v '^$' | sort -u | paste -sd ' ')
recipe="service-root 1: $suite $package minbase $includes"
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-16)
base="$cache/service-root-$key.cpio"
files="$cache/service-root-$key.files"
if [ ! -f "$base" ] || [ ! -f "$files" ]; then
  echo "service tier: making the guest's root ($recipe)"
  start=$(date +%s)
  tarball="$work/root.tar"
  rootdir="$work/root"
  rm -rf "$rootdir" "$tarball"
  mmdebstrap --quiet --variant=minbase --include="${includes// /,}" "$suite" "$tarball" ||
    fail "mmdebstrap could not make the root"
  mkdir -p "$rootdir"
  tar -x -p --numeric-owner -f "$tarball" -C "$rootdir"
  rm -f "$tarball"
  mkdir -p "$rootdir/usr/lib/modules"
  cp -a "$kernel_dir/lib/modules/$kernel_version" "$rootdir/usr/lib/modules/"
  depmod -b "$rootdir" "$kernel_version"
  # systemd fills an empty machine-id on the first boot; the root is made new at every boot anyway.
  : >"$rootdir/etc/machine-id"
  (cd "$rootdir" && find . -print0 | cpio --null -o -H newc --quiet) >"$base.tmp"
  (cd "$rootdir" && find .) >"$files.tmp"
  rm -rf "$rootdir"
  rm -f "$cache"/service-root-*.cpio "$cache"/service-root-*.files
  mv "$base.tmp" "$base"
  mv "$files.tmp" "$files"
  echo "TORV_FIGURE host_root_made_s $(( $(date +%s) - start ))"
fi

# --- this run's additions: the guest program, the package, the test's units ------------------------
overlay="$work/overlay"
rm -rf "$overlay"
mkdir -p "$overlay/root" "$overlay/usr/local/bin" "$overlay/etc/systemd/system"
cp -L "$guest" "$overlay/torv_service_guest"
cp "$deb" "$overlay/root/torv-updater.deb"
install -m 0755 "$here/guest-run.sh" "$overlay/usr/local/bin/torv-service-test"
cp "$here/torv-service-test.service" "$here/torv-service-test.target" "$overlay/etc/systemd/system/"
ln -s torv-service-test.target "$overlay/etc/systemd/system/default.target"
# No login prompt on the console: its getty would hang up the tests' hold on ttyS0.
ln -s /dev/null "$overlay/etc/systemd/system/serial-getty@ttyS0.service"
# Every library of the guest program must come with the root's packages (same suite as here).
for lib in $(ldd "$guest" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
  path=${lib#/}
  path=${path#usr/}
  grep -qxF -e "./usr/$path" -e "./$path" "$files" ||
    fail "the guest program needs $lib, which no package of the root brings (add it to the includes)"
done
(cd "$overlay" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) >"$work/overlay.cpio"
# The kernel unpacks one archive after the other: the overlay's files go over the root's.
cat "$base" "$work/overlay.cpio" >"$work/initrd.cpio"
echo "service tier: $package, root $(du -h "$base" | cut -f1), package $(basename "$deb")"

# --- boot ------------------------------------------------------------------------------------------
# One virtual processor by default, as in the other guest tiers (TCG's cross-processor wake-ups are
# slow); TORV_SERVICE_SMP=2 gives two. KVM where this user may use it and the processor offers it.
tier=service
boot_guest "$limit" "${TORV_SERVICE_SMP:-1}" 3072 "$vmlinuz" "$work/initrd.cpio" \
  "console=ttyS0 rdinit=/lib/systemd/systemd panic=-1 quiet systemd.show_status=error${filter:+ torv.filter=$filter}" \
  "TORV_SERVICE_GUEST tests start"
start=$start_ns
end=$end_ns
tests_ns=$mark_ns

result=$(grep -a '^TORV_SERVICE_RESULT' "$console" | tail -n 1 || true)
echo "----"
grep -a '^TORV_FIGURE' "$console" || true
if [ -n "$tests_ns" ]; then
  echo "TORV_FIGURE host_qemu_start_to_tests_s $(( (tests_ns - start) / 1000000 ))e-3"
fi
echo "TORV_FIGURE host_qemu_wall_s $(( (end - start) / 1000000 ))e-3"
case "$result" in
  "TORV_SERVICE_RESULT PASS") echo "service tier: PASS"; exit 0 ;;
  "") fail "no result line from the guest within ${limit} s (see $console)" ;;
  *) fail "guest reported: ${result#TORV_SERVICE_RESULT }" ;;
esac
