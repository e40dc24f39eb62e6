#!/usr/bin/env bash
# CI step for the Debian package: builds it (scripts/build-deb.sh), installs it with apt, checks the
# installed files, runs the installed tools headless, and removes the package again. Rerunnable: a
# package left installed by an interrupted run is removed first.
# Usage: scripts/test-deb.sh [BUILD_DIR]   (default build-deb; CI passes its g++ tree)
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -qq "$@"; }
fail() { echo "test-deb.sh: FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' torv-updater 2>/dev/null | grep -q "install ok installed"; }

deb="$(scripts/build-deb.sh "$@" | tail -n 1)"
echo "== package: $deb"
dpkg-deb --field "$deb" Package Version Depends

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if installed; then apt_get remove torv-updater >/dev/null; fi
apt_get install "$deb" >/dev/null
installed || fail "torv-updater is not installed after apt-get install"

echo "== installed files"
dpkg -L torv-updater | while read -r path; do [ -f "$path" ] && echo "$path"; done | sort
rules=/usr/lib/udev/rules.d/70-torv-updater.rules
desktop=/usr/share/applications/torv-updater.desktop
for f in /usr/bin/torv-updater /usr/bin/torv-customize /usr/bin/torv-package /usr/bin/torv-updater-demo /usr/bin/torv-station \
         /usr/bin/torv-station-demo /usr/share/applications/torv-station.desktop "$rules" "$desktop" \
         /usr/share/icons/hicolor/scalable/apps/torv-updater.svg \
         /usr/share/icons/hicolor/128x128/apps/torv-updater.png; do
  [ -f "$f" ] || fail "$f is not installed"
done
grep -q 'TAG+="uaccess"' "$rules" || fail "$rules grants nothing"
# Besides the seat's user, only the station's service group may open the nodes, never everyone.
if grep -v '^#' "$rules" | grep 'MODE=' | grep -qv 'GROUP="torv-station", MODE="0660"$'; then
  fail "$rules sets a mode other than 0660 for the station's group"
fi

echo "== the station's service: unit, account, installed disabled"
unit=/usr/lib/systemd/system/torv-station.service
for f in "$unit" /usr/lib/sysusers.d/torv-station.conf; do
  [ -f "$f" ] || fail "$f is not installed"
done
getent passwd torv-station >/dev/null || fail "the postinst made no torv-station account"
[ "$(id -gn torv-station)" = torv-station ] || fail "torv-station has no group of its own"
enabled="$(systemctl is-enabled torv-station.service 2>/dev/null || true)"
[ "$enabled" = disabled ] || fail "torv-station.service is '$enabled' after installation, not disabled"
if command -v systemd-analyze >/dev/null; then
  verify="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  systemd-analyze security --offline=true "$unit" | tail -n 1
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" /usr/share/applications/torv-station.desktop
fi
# Documentation: in the package in any case; on disk unless dpkg is told to leave it out (slim
# container images do).
docs=(/usr/share/doc/torv-updater/copyright /usr/share/doc/torv-updater/changelog.Debian.gz)
for page in torv-updater torv-updater-demo torv-customize torv-package torv-station torv-station-demo; do docs+=("/usr/share/man/man1/$page.1.gz"); done
contents="$(dpkg-deb -c "$deb")"
for f in "${docs[@]}"; do
  grep -q " \.$f\$" <<<"$contents" || fail "$f is not in the package"
done
if ! grep -rqs '^path-exclude[= ]/usr/share/\(man\|doc\)' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
  for f in "${docs[@]}"; do [ -f "$f" ] || fail "$f is not installed"; done
  for page in torv-updater torv-updater-demo torv-customize torv-package torv-station torv-station-demo; do
    [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find the page of $page"
  done
fi

echo "== installed torv-updater --print-identity"
default_title="$(sed -n 's/^Name=//p' "$desktop")"
identity="$(env -u DISPLAY -u WAYLAND_DISPLAY torv-updater --print-identity)"
echo "$identity"
grep -qxF "title=$default_title" <<<"$identity" || fail "installed program's title is not the desktop entry's '$default_title'"

echo "== installed torv-customize on a copy of the installed torv-updater"
title="Line 4 QA Station – Prüfplatz 0042"  # UTF-8, as window titles are
torv-customize --title "$title" --customer-id 0x0042 /usr/bin/torv-updater "$work/torv-updater"
identity="$(env -u DISPLAY -u WAYLAND_DISPLAY "$work/torv-updater" --print-identity)"
echo "$identity"
grep -qxF "title=$title" <<<"$identity" || fail "the patched copy does not show the new title"
grep -qxF "customer_id=0042" <<<"$identity" || fail "the patched copy does not show the new customer id"
dpkg --verify torv-updater || fail "installed files differ from the package"

echo "== installed torv-updater-demo, headless"
status=0
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen torv-updater-demo \
   >"$work/demo.out" 2>"$work/demo.err") || status=$?
grep -v '^progress ' "$work/demo.out" || true
last="$(tail -n 1 "$work/demo.out")"
if [ "$status" -ne 0 ] || [[ "$last" != *"Update OK!" ]]; then
  cat "$work/demo.err" >&2
  fail "demo ended with status $status and '$last'"
fi

echo "== installed torv-station-demo, headless on its fast clock"
status=0
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY torv-station-demo --headless --fast --log "$work/station.jsonl" \
   >"$work/station.out" 2>"$work/station.err") || status=$?
grep -E '^summary:' "$work/station.out" || true
if [ "$status" -ne 0 ] || [ "$(wc -l <"$work/station.jsonl")" -ne 8 ]; then
  cat "$work/station.out" "$work/station.err" >&2
  fail "station demo ended with status $status"
fi
torv-station --version

echo "== removal"
apt_get remove torv-updater >/dev/null
! installed || fail "torv-updater is still installed"
for f in /usr/bin/torv-updater "$rules" "$desktop" "$unit"; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
echo "test-deb.sh: package built, installed, smoke-tested and removed"
