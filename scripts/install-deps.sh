#!/usr/bin/env bash
# Installs every Debian/Ubuntu package that building and testing Nordvella needs.
# Idempotent and non-interactive: it only runs apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format-14 ccache
  # core libraries
  libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libvips-dev libjpeg-dev libx11-dev libxrandr-dev libxext-dev libxss-dev
  # Wayland desktops (client library, wayland-scanner, protocol descriptions)
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols
  # user interface
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland libgl-dev fonts-noto-cjk fonts-noto-color-emoji
  # desktop D-Bus services: sdbus-c++, and the GNOME Shell and KWin sessions the tests start
  libsdbus-c++-dev dbus dbus-bin libglib2.0-bin util-linux
  gnome-shell mutter xdg-desktop-portal xdg-desktop-portal-gnome pipewire wireplumber
  kwin-wayland libkf5service-bin xdg-desktop-portal-kde
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  sqlite3 rclone python3 python3-aiosmtpd python3-pil openssl ca-certificates xdg-utils
  xvfb xauth xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils xdotool
  imagemagick tint2 chromium
  sway swaybg weston wayland-utils grim
  # packaging checks
  lintian desktop-file-utils appstream librsvg2-bin man-db
)
# Node.js drives the browser tests; a machine may already have it from elsewhere.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -E); fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
