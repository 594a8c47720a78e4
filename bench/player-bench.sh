#!/usr/bin/env bash
# A libavformat player written against the library's C API (bench/player_bench.cpp), against a
# private nginx on loopback behind a relay that caps each connection at 2 MiB/s
# (bench/capping_proxy.cpp), in paired runs on a video that ffmpeg makes (H.264 in MP4 with its
# index at the end, VIDEO_SECONDS long, about 3 Mbit/s):
#   (a) libavformat's own HTTP client reading the origin through the cap (one connection);
#   (b) the player through the library, a fresh download of the same address (four connections);
#   (c) the same once the download is complete.
# Each run times the first decoded frame from the open, then the first frame after a seek to 75 %.
# Prints the medians of RUNS runs and the ratios. The machine's cores are shared: expect noise.
#
# Usage: bench/player-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 5), VIDEO_SECONDS (default 300), BENCH_DIR (scratch directory to keep),
#              KORVO_PLAYER_STEPS (set: each run also tells on standard error when the open, the
#              container's header and its streams were done)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
player=$(realpath "$build/bench/korvo_player_bench" 2>/dev/null || true)
relay=$(find "$build" -name korvo_capping_proxy -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$korvo" ] || [ ! -x "$korvo" ] || [ -z "$player" ] || [ ! -x "$player" ] || [ -z "$relay" ]; then
  echo "player-bench: build korvo, korvo-service, korvo_player_bench and korvo_capping_proxy:" >&2
  echo "  cmake --build $build --target korvo korvo-service korvo_player_bench korvo_capping_proxy" >&2
  exit 2
fi
bash tools/setup.sh
runs=${RUNS:-5}
seconds=${VIDEO_SECONDS:-300}
size=$((1024 * 1024 * 1024))
bench_name=player-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file
base=${url%/big.bin}

bench_make_video "$seconds"
seek=$((seconds * 3 / 4))

korvo_start_service
port=${base##*:}
relay_start "$port" $((2 * 1048576))
capped=http://127.0.0.1:$relay_port/video.mp4
finish() {
  korvo_stop_service
  rm -rf "$scratch/korvo"
  bench_cleanup
}
trap finish EXIT

# Waits until the service holds the whole download of $capped.
wait_complete() {
  for _ in $(seq 6000); do
    "$korvo" ls | awk -v u="$capped" '$NF == u && / 100% / { found = 1 } END { exit !found }' && return 0
    sleep 0.1
  done
  echo "player-bench: the download did not complete" >&2
  exit 1
}

for name in http fresh done; do : > "$scratch/$name"; done
for run in $(seq "$runs"); do
  "$player" --http "$capped" "$seek" >> "$scratch/http"
  korvo_forget
  "$player" "$capped" "$seek" >> "$scratch/fresh"
  # The download goes on with a reader holding it while the rest arrives.
  "$korvo" cat "$capped" > /dev/null
  wait_complete
  "$player" "$capped" "$seek" >> "$scratch/done"
  echo "player-bench: run $run of $runs done"
done
column() { awk -v c="$1" '{ print $c }' "$2" | median; }
hf=$(column 1 "$scratch/http") hs=$(column 2 "$scratch/http")
ff=$(column 1 "$scratch/fresh") fs=$(column 2 "$scratch/fresh")
df=$(column 1 "$scratch/done") ds=$(column 2 "$scratch/done")
echo "$(stat -c %s "$video") byte video, 2 MiB/s per connection, medians of $runs runs (ms):"
printf '  first frame: libavformat over HTTP %s, the C API on a fresh download %s (x%s), complete %s (x%s)\n' \
  "$hf" "$ff" "$(ratio "$hf" "$ff")" "$df" "$(ratio "$hf" "$df")"
printf '  first frame after a seek to %s s: libavformat over HTTP %s, the C API %s (x%s), complete %s (x%s)\n' \
  "$seek" "$hs" "$fs" "$(ratio "$hs" "$fs")" "$ds" "$(ratio "$hs" "$ds")"
