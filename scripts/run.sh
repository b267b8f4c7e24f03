#!/usr/bin/env bash
# Starts Korvane from a build folder; under Xvfb when there is no display.
set -euo pipefail
BUILD=${1:-build}
if [ -x "$BUILD/korvane" ]; then
  cmd=("$BUILD/korvane")
  what="the Korvane application"
else
  cmd=("$BUILD/kvn-headless-host" --resources "$BUILD/resources")
  what="the headless host (bridge and subsystems without windows; the GTK application is not built yet)"
fi
echo "run: starting $what"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, starting under Xvfb (xvfb-run -a)"
  exec xvfb-run -a "${cmd[@]}"
fi
exec "${cmd[@]}"
