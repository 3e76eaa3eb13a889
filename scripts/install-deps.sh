#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building, running and packaging Nordvella need (`make build`, `make run`,
# `make package`): no desktop shell, compositor, browser or other test peer; those come with
# scripts/install-test-deps.sh.
# Idempotent and non-interactive: it only runs apt-get when something is missing.
set -euo pipefail
. "$(dirname "$0")/apt-install-missing.sh"

PACKAGES=(
  # build (dpkg-dev, in build-essential, gives the package its dependencies through dpkg-shlibdeps; CPack looks at
  # the files with `file`)
  build-essential cmake ninja-build pkg-config git ccache file
  # core libraries
  libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libvips-dev libjpeg-dev libx11-dev libxrandr-dev libxext-dev libxss-dev
  # Wayland desktops (client library, wayland-scanner, protocol descriptions)
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols
  # desktop D-Bus services
  libsdbus-c++-dev
  # user interface
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland libgl-dev fonts-noto-cjk fonts-noto-color-emoji
  # the test and benchmark programs, built by the default build
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # the manual page and reference (python3), the package's icons (rsvg-convert); at run time the system's CA store
  # and the desktop's opener
  python3 librsvg2-bin ca-certificates xdg-utils
)

apt_install_missing install-deps "${PACKAGES[@]}"
