#!/usr/bin/env bash
# Installs, by package name, whatever the build, the program and the tests need and is missing.
# Safe to run again: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache git
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-webengine-dev libgl-dev
  qcoro-qt6-dev libzip-dev libpugixml-dev zlib1g-dev libdeflate-dev
  libmtp-dev libusb-1.0-0-dev libmtp-runtime libimobiledevice-dev libplist-dev
  usbmuxd libimobiledevice-utils
  adb
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth
  xdotool imagemagick
  shellcheck mksh dash
  zip unzip python3
  help2man desktop-file-utils appstream dpkg-dev
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
