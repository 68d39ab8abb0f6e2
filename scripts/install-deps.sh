#!/usr/bin/env bash
# Installs everything Arvolin needs to build, run and test on Debian 12.
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang lld
  libsdl2-dev libsdl2-ttf-dev libsdl2-image-dev libcairo2-dev libfontconfig-dev
  libfluidsynth-dev nlohmann-json3-dev libpugixml-dev libzip-dev libssl-dev
  libcurl4-openssl-dev libsecret-1-dev tk8.6-dev ffmpeg
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  fonts-liberation fonts-dejavu-core
  timgm6mb-soundfont fluid-soundfont-gs fluid-soundfont-gm openttd-openmsx python3-mido
  xvfb xauth x11-utils xdotool imagemagick pulseaudio
  libutf8proc-dev musescore3 python3 openssl libcpp-httplib-dev rapidjson-dev
  dbus gnome-keyring libsecret-tools
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
