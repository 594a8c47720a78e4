#!/usr/bin/env bash
# `korvo mount` against a private nginx on loopback, in paired runs:
#   1. a complete 1 GiB download read through the mount with `dd bs=1M`, against `dd` of the
#      download's own file (in the page cache, as the mount's source is): (a) the first read of a
#      fresh mount, every byte through the file system, (b) a second read, from the page cache the
#      kernel keeps for a finished download;
#   2. ffprobe of a video (H.264 in MP4 with its index at the end, VIDEO_SECONDS long) that a
#      server caps at 2 MiB/s per connection (bench/capping_proxy.cpp): (a) reading the origin over
#      HTTP through the cap, (b) reading the mounted file of a fresh download of it, (c) the floor:
#      ffprobe reading the file from the disk (its own start, which no file system takes away).
# Prints the medians of RUNS runs and the ratios. The machine's cores are shared: expect noise.
#
# Usage: bench/mount-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 3), VIDEO_SECONDS (default 300), BENCH_DIR (scratch directory to
#              keep), SKIP (items to leave out, "1" or "2")
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
relay=$(find "$build" -name korvo_capping_proxy -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$korvo" ] || [ ! -x "$korvo" ] || [ -z "$relay" ]; then
  echo "mount-bench: build korvo, korvo-service and korvo_capping_proxy:" >&2
  echo "  cmake --build $build --target korvo korvo-service korvo_capping_proxy" >&2
  exit 2
fi
[ -e /dev/fuse ] || { echo "mount-bench: /dev/fuse is missing: FUSE is not available here" >&2; exit 2; }
bash tools/setup.sh
runs=${RUNS:-3}
seconds=${VIDEO_SECONDS:-300}
skip=" ${SKIP:-} "
size=$((1024 * 1024 * 1024))
bench_name=mount-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file
base=${url%/big.bin}

bench_make_video "$seconds"

korvo_start_service # first: loading the library opens its objects in the runtime directory
"$korvo" mount --help >/dev/null 2>&1 || { echo "mount-bench: this korvo has no mount" >&2; exit 2; }
port=${base##*:}
relay_start "$port" $((2 * 1048576))
capped=http://127.0.0.1:$relay_port
mnt=$scratch/mnt
mkdir -p "$mnt"

unmount() { if mountpoint -q "$mnt"; then "$korvo" umount "$mnt"; fi; }
finish() {
  unmount || true
  korvo_stop_service
  rm -rf "$scratch/korvo"
  bench_cleanup
}
trap finish EXIT

# Mounts with `--open URL`; sets $file to the path printed.
mount_open() { # url
  file=$("$korvo" mount "$mnt" --open "$1")
  [ -n "$file" ] || { echo "mount-bench: korvo mount did not start" >&2; exit 1; }
}
# Waits until the mounted $file is downloaded whole (its blocks in use are the bytes held).
wait_complete() {
  for _ in $(seq 6000); do
    [ "$(stat -c '%s' "$file")" -gt 0 ] && [ $(( $(stat -c '%b' "$file") * 512 )) -ge "$(stat -c '%s' "$file")" ] && return 0
    sleep 0.1
  done
  echo "mount-bench: the download did not complete" >&2
  exit 1
}
read_all() { dd if="$1" of=/dev/null bs=1M status=none; }

if [[ "$skip" != *" 1 "* ]]; then
  korvo_forget
  mount_open "$url"
  wait_complete
  payload=$downloads/big.bin
  [ -f "$payload" ] || { echo "mount-bench: no payload file at $payload" >&2; exit 1; }
  : > "$scratch/dd_payload"; : > "$scratch/dd_first"; : > "$scratch/dd_again"
  read_all "$payload"
  for _ in $(seq "$runs"); do
    # A fresh mount: nothing of the file in the mount's own page cache.
    unmount
    mount_open "$url"
    timed read_all "$payload" >> "$scratch/dd_payload"
    timed read_all "$file" >> "$scratch/dd_first"
    timed read_all "$file" >> "$scratch/dd_again"
  done
  unmount
  dp=$(median < "$scratch/dd_payload") d1=$(median < "$scratch/dd_first") d2=$(median < "$scratch/dd_again")
  rate() { awk -v t="$1" 'BEGIN { printf "%.0f", 1024 / t }'; }
  echo "1. 1 GiB, complete, dd bs=1M, medians of $runs runs:"
  printf '   the payload file %s s (%s MiB/s); through the mount: first read %s s (%s MiB/s, x%s), again %s s (%s MiB/s, x%s)\n' \
    "$dp" "$(rate "$dp")" "$d1" "$(rate "$d1")" "$(ratio "$d1" "$dp")" "$d2" "$(rate "$d2")" "$(ratio "$d2" "$dp")"
fi

if [[ "$skip" != *" 2 "* ]]; then
  probe() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" >/dev/null; }
  : > "$scratch/probe_origin"; : > "$scratch/probe_mount"; : > "$scratch/probe_local"
  for run in $(seq "$runs"); do
    timed probe "$video" >> "$scratch/probe_local"
    timed probe "$capped/video.mp4" >> "$scratch/probe_origin"
    korvo_forget
    mount_open "$capped/video.mp4"
    timed probe "$file" >> "$scratch/probe_mount"
    unmount
    echo "mount-bench: ffprobe run $run of $runs done"
  done
  po=$(median < "$scratch/probe_origin") pm=$(median < "$scratch/probe_mount") pl=$(median < "$scratch/probe_local")
  echo "2. $(stat -c %s "$video") byte video, 2 MiB/s per connection, ffprobe, medians of $runs runs:"
  printf '   origin over HTTP %s s, the mounted download in progress %s s (x%s); the floor, from the disk, %s s (x%s)\n' \
    "$po" "$pm" "$(ratio "$po" "$pm")" "$pl" "$(ratio "$po" "$pl")"
fi
