#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the
# station client needs. Idempotent: quiet and quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build clang-format
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libvlc-dev vlc-plugin-base libswscale-dev libavutil-dev
  libzmq3-dev cppzmq-dev
  libspdlog-dev libfmt-dev
  libbenchmark-dev
  xvfb xauth openbox xcompmgr x11-utils xdotool wmctrl imagemagick
  ffmpeg python3 python3-zmq fonts-dejavu-core
  gdb libx11-dev
  libsystemd-dev systemd dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
