#!/bin/sh
# The service tier's guest side, run by torv-service-test.service once the guest has reached
# multi-user.target: loads the USB stack with dummy_hcd's four ports and the gadget framework, runs
# the guest test program, prints one result line and powers the guest off.
uptime_s() { cut -d' ' -f1 /proc/uptime; }
# Prints the result and powers the guest off at once (nothing in it is worth keeping).
finish() {
  echo "TORV_SERVICE_RESULT $1"
  sync
  systemctl poweroff --force --force
  sleep 10
  exit 0
}
multi_user_us=$(systemctl show -p ActiveEnterTimestampMonotonic --value multi-user.target)
echo "TORV_FIGURE guest_multi_user_reached_s $(awk -v us="$multi_user_us" 'BEGIN { printf "%.1f", us / 1e6 }')"
echo "TORV_GUEST systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), kernel $(uname -r), at $(uptime_s) s"
failed=$(systemctl --failed --plain --no-legend | grep -v torv-service-test || true)
[ -z "$failed" ] || echo "TORV_GUEST failed units at boot: $failed"

# hid first: the station's unit allows the hidraw device class, which exists once hid is loaded.
modprobe -a hid hid-generic usbhid configfs libcomposite usb_f_hid || finish "FAIL modprobe"
modprobe dummy_hcd num=4 || finish "FAIL modprobe dummy_hcd"
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config || finish "FAIL configfs"
waited=0
while [ ! -e /sys/class/udc/dummy_udc.3 ] && [ $waited -lt 100 ]; do sleep 0.05; waited=$((waited + 1)); done
[ -e /sys/class/udc/dummy_udc.3 ] || finish "FAIL dummy_hcd made no four device controllers"
udevadm settle --timeout=30

filter=$(sed -n 's/.*torv\.filter=\([^ ]*\).*/\1/p' /proc/cmdline)
echo "TORV_GUEST tests start at $(uptime_s) s"
/torv_service_guest --gtest_color=no ${filter:+--gtest_filter=$filter}
status=$?
echo "TORV_FIGURE guest_uptime_at_result_s $(uptime_s)"
if [ $status -eq 0 ]; then finish PASS; fi
echo "TORV_GUEST the station's journal:"
journalctl --no-pager -u torv-station -n 80
finish "FAIL exit $status"
