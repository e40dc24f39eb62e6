#!/usr/bin/env bash
# The guest tiers' one test each: boots Debian's own kernel in QEMU (KVM when usable, else TCG)
# with an initramfs holding the guest test program, busybox, the tier's modules and udevd, and
# passes when the guest prints "TORV_KERNEL_RESULT PASS". The kernel and udev packages come from
# apt (apt-get download) and are kept, unpacked, in the cache directory, so reruns fetch nothing.
# Two tiers share it:
#   kernel  hid, uhid, hid-generic: the HID core alone, devices made through /dev/uhid
#   usb     the USB stack and the gadget framework: dummy_hcd with four ports, usbhid, configfs HID
#           gadgets (usb_f_hid), so that devices enumerate as real USB devices
#
#   run-kernel-tier.sh --guest BUILT_GUEST_PROGRAM --work WORK_DIR [--tier kernel|usb] [--cache DIR]
#                      [--rules UDEV_RULES_FILE] [--limit SECONDS] [--filter GTEST_FILTER]
#                      [--program PROGRAM]...
# --cache keeps the packages elsewhere than WORK_DIR/cache (so that both tiers share them).
# --rules installs that file (our packaged udev rules) into the guest's udevd.
# --filter narrows the guest's run with udevd to the tests it names (for working on one test).
# --program puts one of our built programs at /usr/bin/NAME in the guest, for the tests to run.
set -euo pipefail

guest=""
work=""
limit=420
filter=""
rules=""
tier=kernel
cache=""
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --guest) guest=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --rules) rules=$2; shift 2 ;;
    --tier) tier=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --program) programs+=("$2"); shift 2 ;;
    *) echo "usage: $0 --guest PROGRAM --work DIR [--tier kernel|usb] [--cache DIR] [--rules FILE]" \
            "[--limit SECONDS] [--filter PATTERN] [--program PROGRAM]..." >&2; exit 2 ;;
  esac
done
[ -x "$guest" ] && [ -n "$work" ] || { echo "$tier tier: need --guest PROGRAM and --work DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fail() { echo "$tier tier: $*" >&2; exit 1; }
# shellcheck source=../guest/qemu-launch.sh
. "$repo/tests/guest/qemu-launch.sh"
# The modules each tier loads, in load order, with their parameters; paths below lib/modules/*/kernel.
case "$tier" in
  kernel) modules=(drivers/hid/hid drivers/hid/uhid drivers/hid/hid-generic) ;;
  usb) modules=(drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/hid/hid drivers/hid/hid-generic
                drivers/hid/usbhid/usbhid fs/configfs/configfs drivers/usb/gadget/udc/udc-core
                drivers/usb/gadget/libcomposite drivers/usb/gadget/function/usb_f_hid
                "drivers/usb/gadget/udc/dummy_hcd num=4") ;;
  *) fail "--tier must be kernel or usb" ;;
esac
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- tools -------------------------------------------------------------------------------------
tools_present() {
  command -v qemu-system-x86_64 >/dev/null && [ -x /bin/busybox ] && command -v cpio >/dev/null &&
    command -v dpkg-deb >/dev/null && command -v apt-get >/dev/null
}
if ! tools_present; then
  "$repo/scripts/install-deps.sh" --kernel-tests
  tools_present || fail "qemu-system-x86_64, busybox, cpio, dpkg-deb and apt-get are needed"
fi

# --- kernel and udev from Debian's packages ------------------------------------------------------
cache=${cache:-$work/cache}
mkdir -p "$cache" "$work"
# The guest tiers share the cache and may run side by side: one fetches and unpacks at a time.
exec {cache_lock}>"$cache/.lock"
flock "$cache_lock"
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'; }
have_deb() { [ -f "$cache/$1/.unpacked" ] || ls "$cache/$1"_*.deb >/dev/null 2>&1; }
# apt drops privileges for downloads; the cache is ours, so let it download as we are.
fetch_deb() { (cd "$cache" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$1" >&2); }

package=$(kernel_package)
if [ -z "$package" ] || ! { have_deb "$package" || fetch_deb "$package"; }; then
  # No package lists, or lists older than the mirror (a kernel the mirror no longer has): refresh once.
  as_root apt-get update -qq
  package=$(kernel_package)
  [ -n "$package" ] || fail "apt does not know which kernel linux-image-amd64 depends on"
  have_deb "$package" || fetch_deb "$package" || fail "apt-get download $package failed"
fi
have_deb udev || fetch_deb udev || fail "apt-get download udev failed"

# Unpacks the files matching the patterns from a downloaded package, once for each set of patterns
# (the marker holds them); prints the directory.
unpacked() {
  local name=$1 dir="$cache/$1"
  shift
  if [ "$(cat "$dir/.unpacked" 2>/dev/null)" != "$*" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-deb --fsys-tarfile "$(ls "$cache/${name}"_*.deb | head -n 1)" | tar -x -C "$dir" --wildcards "$@"
    echo "$*" >"$dir/.unpacked"
  fi
  echo "$dir"
}
# Both tiers' modules, so that either tier finds its own in one unpacked tree.
kernel_dir=$(unpacked "$package" './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/hid/*' \
  './lib/modules/*/kernel/drivers/usb/common/*' './lib/modules/*/kernel/drivers/usb/core/*' \
  './lib/modules/*/kernel/drivers/usb/gadget/*' './lib/modules/*/kernel/fs/configfs/*')
udev_dir=$(unpacked udev ./bin/udevadm ./lib/udev/rules.d/50-udev-default.rules)
vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* | head -n 1)
module_root=$(ls -d "$kernel_dir"/lib/modules/*/kernel | head -n 1)
for f in "$vmlinuz" "$udev_dir/bin/udevadm" "$udev_dir/lib/udev/rules.d/50-udev-default.rules"; do
  [ -f "$f" ] || fail "missing $f in the unpacked packages"
done
flock -u "$cache_lock"

# --- initramfs -----------------------------------------------------------------------------------
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,proc,sys,dev,run,tmp,root,etc,usr/bin,lib/modules,lib/systemd,lib/udev/rules.d}

# Copies a program to `dest` in the guest, with every library ldd names at the same path.
install_program() {
  local program=$1 dest=$2 lib
  cp -L "$program" "$root$dest"
  ldd "$program" >"$work/ldd.txt" 2>&1 || true
  ! grep -q "not found" "$work/ldd.txt" || fail "$program: $(grep 'not found' "$work/ldd.txt")"
  for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' "$work/ldd.txt"); do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
install_program /bin/busybox /bin/busybox
ln -s busybox "$root/bin/sh"
install_program "$guest" /torv_guest
for program in ${programs[@]+"${programs[@]}"}; do
  [ -x "$program" ] || fail "no program $program"
  install_program "$program" "/usr/bin/$(basename "$program")"
done
install_program "$udev_dir/bin/udevadm" /bin/udevadm
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
cp "$udev_dir/lib/udev/rules.d/50-udev-default.rules" "$root/lib/udev/rules.d/"
if [ -n "$rules" ]; then
  [ -f "$rules" ] || fail "no udev rules file $rules"
  cp "$rules" "$root/lib/udev/rules.d/"
fi
# The guest's init loads the modules in the order of lib/modules/load, one "name [parameters]" a line.
: >"$root/lib/modules/load"
for entry in "${modules[@]}"; do
  path=${entry%% *}
  params=${entry#"$path"}
  [ -f "$module_root/$path.ko" ] || fail "missing $path.ko in the unpacked kernel package"
  cp "$module_root/$path.ko" "$root/lib/modules/"
  echo "$(basename "$path")$params" >>"$root/lib/modules/load"
done
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
install -m 0755 "$here/init" "$root/init"
initramfs="$work/initramfs.cpio"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) >"$initramfs"
echo "$tier tier: $package, initramfs $(du -h "$initramfs" | cut -f1)"

# --- boot ----------------------------------------------------------------------------------------
# One virtual processor by default: under TCG a wake-up that crosses to the other virtual processor
# costs milliseconds (a register read's round trip went from 0.07 ms to 4-6 ms with two), which the
# updates' ten thousand round trips turn into minutes. TORV_KERNEL_SMP=2 runs the guest on two.
# The guest's wall time is the host's: its figures mean little without the host's load beside them.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
boot_guest "$limit" "${TORV_KERNEL_SMP:-1}" 1024 "$vmlinuz" "$initramfs" \
  "console=ttyS0 quiet panic=-1 rdinit=/init torv.tier=$tier${filter:+ torv.filter=$filter}" TORV_KERNEL_RESULT
start=$start_ns
end=$end_ns
result_ns=$mark_ns

result=$(grep -a '^TORV_KERNEL_RESULT' "$console" | tail -n 1 || true)
echo "----"
grep -a '^TORV_FIGURE' "$console" || true
if [ -n "$result_ns" ]; then
  echo "TORV_FIGURE host_boot_to_result_s $(( (result_ns - start) / 1000000 ))e-3"
fi
echo "TORV_FIGURE host_qemu_wall_s $(( (end - start) / 1000000 ))e-3"
echo "TORV_FIGURE host_load_average processors=$(nproc) before=${load_before// /,} after=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' ',')"
case "$result" in
  "TORV_KERNEL_RESULT PASS") echo "$tier tier: PASS"; exit 0 ;;
  "") fail "no result line from the guest within ${limit} s (see $console)" ;;
  *) fail "guest reported: ${result#TORV_KERNEL_RESULT }" ;;
esac
