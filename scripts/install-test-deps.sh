#!/usr/bin/env bash
# Installs the peers the tests, the benchmarks and CI run against: private X servers, the Wayland desktops (sway,
# GNOME Shell, KWin) and their portals, the browser, the SMTP server, rclone, the formatter and the package checks.
# `make test`, the sanitizer targets, `make bench` and CI call it; building and packaging do not need it.
# Idempotent and non-interactive: it only runs apt-get when something is missing.
set -euo pipefail
. "$(dirname "$0")/apt-install-missing.sh"

PACKAGES=(
  # the formatting check (the project's layout is clang-format 14's)
  clang-format-14
  # D-Bus sessions, and the GNOME Shell and KWin sessions the tests start
  dbus dbus-bin libglib2.0-bin util-linux
  gnome-shell mutter xdg-desktop-portal xdg-desktop-portal-gnome pipewire wireplumber
  kwin-wayland libkf5service-bin xdg-desktop-portal-kde
  # peers and tools of the tests and benchmarks
  sqlite3 rclone python3 python3-aiosmtpd python3-pil openssl ca-certificates
  xvfb xauth xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils xdotool
  imagemagick tint2 chromium
  sway swaybg weston wayland-utils grim
  # package checks (tests/package/check_package.sh)
  lintian desktop-file-utils appstream man-db
)
# Node.js drives the browser tests; a machine may already have it from elsewhere.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

apt_install_missing install-test-deps "${PACKAGES[@]}"
