#!/usr/bin/env bash
# Installs what Arvolin needs to build and run on Debian 12; with --tests, also what its tests need.
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

# What the app needs to build and run.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsdl2-dev libsdl2-ttf-dev libsdl2-image-dev libcairo2-dev libfontconfig-dev
  libfluidsynth-dev nlohmann-json3-dev libpugixml-dev libzip-dev libssl-dev
  libcurl4-openssl-dev libsecret-1-dev tk8.6-dev ffmpeg libutf8proc-dev rapidjson-dev
  fonts-liberation fonts-dejavu-core pulseaudio
)
# With --tests, what the test command needs beside it: compilers for the sanitizer builds, the test
# and benchmark libraries, real inputs (SoundFonts, MIDI files, MuseScore for MusicXML), the
# synthesizer's own command-line player to measure beside the app, a private
# X server and its tools, the HTTPS stand-in and the credential store.
if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=(
    clang lld googletest libgtest-dev libgmock-dev libbenchmark-dev
    timgm6mb-soundfont fluid-soundfont-gs fluid-soundfont-gm fluidsynth openttd-openmsx python3-mido
    xvfb xauth x11-utils xdotool imagemagick
    musescore3 python3 openssl libcpp-httplib-dev
    dbus gnome-keyring libsecret-tools
  )
fi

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
