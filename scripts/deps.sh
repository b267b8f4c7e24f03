#!/usr/bin/env bash
# Installs the Debian packages Korvane needs to build, run and test. Idempotent:
# apt is only called when something is missing, and `apt-get update` only then.
set -euo pipefail

PKGS=(
  g++ cmake make pkg-config clang libclang-rt-14-dev mold
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-gtk3
  libavcodec-dev libavformat-dev libswscale-dev libswresample-dev libavutil-dev
  libsodium-dev libzip-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libssl-dev zlib1g-dev uuid-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
)
# dbus, gnome-keyring, python3-dbus and python3-cryptography: the device proof test's own
# Secret Service, read back over D-Bus, and an independent ECDSA check; python3-gi: the
# save-and-share test's fake file manager on its own session bus; gstreamer1.0-tools:
# gst-launch-1.0, the system media player benchmark's peer; unzip: the QARN route
# benchmark's peer; strace: kills the host at chosen system calls (interrupted updates).
TEST_PKGS=(ffmpeg imagemagick python3-websockets zip unzip nodejs python3-indexed-gzip
  dbus gnome-keyring python3-dbus python3-cryptography python3-gi gstreamer1.0-tools strace)

want=("${PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  # nodejs may come from outside Debian's archive; a working `node` is enough.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#want[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q -o DPkg::Lock::Timeout=600
$SUDO apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
