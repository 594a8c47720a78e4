#!/usr/bin/env bash
# Installs the Debian packages that building, testing (tools/tsan.sh included) and benchmarking
# need. Idempotent, and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjansson-dev libgtest-dev
  libssl-dev openssl
  nginx curl
  libtsan2
  libtorrent-rasterbar-dev aria2 opentracker
  libmicrohttpd-dev ffmpeg chromium fuse3 libfuse3-dev
  libavformat-dev libavcodec-dev libavutil-dev
)
# Callers that need more (tools/fuzz.sh needs clang) name the extra packages as arguments.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# A package installed by hand must never start a system-wide server (nginx would take port 80):
# the tests start their own instances on loopback ports.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ $made_policy -eq 1 ] && $SUDO rm -f "$policy"
exit 0
