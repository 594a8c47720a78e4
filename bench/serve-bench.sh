#!/usr/bin/env bash
# `korvo serve` for players, against a private nginx on loopback, in paired runs:
#   1. a video that ffmpeg makes (H.264 in MP4 with its index at the end, VIDEO_SECONDS long, about
#      3 Mbit/s) from a server that caps each connection at 2 MiB/s (bench/capping_proxy.cpp):
#      ffmpeg's wall time to the first decoded frame, and to the first frame after a seek to 75 %,
#      (a) reading the origin itself through the cap, (b) reading `korvo serve`'s stream of a fresh
#      download of it (the service has four connections where ffmpeg has one), (c) the same stream
#      once the download is complete, (d) the floor: ffmpeg reading the file from the disk (its own
#      start and decode, which no server can take away);
#   2. the complete 1 GiB file through the stream with `curl -o /dev/null`, against curl from nginx.
# Prints the medians of RUNS runs and the ratios. The machine's cores are shared: expect noise.
#
# Usage: bench/serve-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 3), VIDEO_SECONDS (default 300), BENCH_DIR (scratch directory to
#              keep), SKIP (items to leave out, "1" or "2")
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
relay=$(find "$build" -name korvo_capping_proxy -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$korvo" ] || [ ! -x "$korvo" ] || [ -z "$relay" ]; then
  echo "serve-bench: build korvo, korvo-service and korvo_capping_proxy:" >&2
  echo "  cmake --build $build --target korvo korvo-service korvo_capping_proxy" >&2
  exit 2
fi
bash tools/setup.sh
runs=${RUNS:-3}
seconds=${VIDEO_SECONDS:-300}
skip=" ${SKIP:-} "
size=$((1024 * 1024 * 1024))
bench_name=serve-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file
base=${url%/big.bin}

bench_make_video "$seconds"
seek=$((seconds * 3 / 4))

korvo_start_service # first: loading the library opens its objects in the runtime directory
"$korvo" serve --help >/dev/null 2>&1 || { echo "serve-bench: this korvo has no serve" >&2; exit 2; }
port=${base##*:}
serve_pid=
relay_start "$port" $((2 * 1048576))
capped=http://127.0.0.1:$relay_port

stop_serve() {
  if [ -n "$serve_pid" ]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=
  fi
}
finish() {
  stop_serve
  korvo_stop_service
  rm -rf "$scratch/korvo"
  bench_cleanup
}
trap finish EXIT

# Starts `korvo serve --open URL` on a free port; sets $stream to the printed address.
start_serve() { # url
  local out=$scratch/logs/serve.out
  : > "$out"
  "$korvo" serve --listen 127.0.0.1:0 --open "$1" > "$out" 2>"$scratch/logs/serve.err" &
  serve_pid=$!
  for _ in $(seq 400); do [ "$(wc -l < "$out")" -ge 2 ] && break; sleep 0.025; done
  stream=$(sed -n 2p "$out")
  [ -n "$stream" ] || { echo "serve-bench: korvo serve did not start:" >&2; cat "$scratch/logs/serve.err" >&2; exit 1; }
}
# Waits until the service holds the whole download of the stream.
wait_complete() {
  local api=${stream%%/stream/*}/api/downloads
  for _ in $(seq 6000); do
    curl -s "$api" | grep -q '"size":\([0-9]*\),"valid":\1,' && return 0
    sleep 0.1
  done
  echo "serve-bench: the download did not complete" >&2
  exit 1
}
first_frame() { ffmpeg -v error -i "$1" -frames:v 1 -f null -; }
seek_frame() { ffmpeg -v error -ss "$seek" -i "$1" -frames:v 1 -f null -; }

if [[ "$skip" != *" 1 "* ]]; then
  for name in direct_first direct_seek serve_first serve_seek done_first done_seek local_first local_seek; do : > "$scratch/$name"; done
  for run in $(seq "$runs"); do
    # The floor: ffmpeg's own start and decode, reading the file from the disk.
    timed first_frame "$video" >> "$scratch/local_first"
    timed seek_frame "$video" >> "$scratch/local_seek"
    timed first_frame "$capped/video.mp4" >> "$scratch/direct_first"
    timed seek_frame "$capped/video.mp4" >> "$scratch/direct_seek"
    korvo_forget
    start_serve "$capped/video.mp4"
    timed first_frame "$stream" >> "$scratch/serve_first"
    stop_serve
    korvo_forget
    start_serve "$capped/video.mp4"
    timed seek_frame "$stream" >> "$scratch/serve_seek"
    wait_complete
    timed first_frame "$stream" >> "$scratch/done_first"
    timed seek_frame "$stream" >> "$scratch/done_seek"
    stop_serve
    echo "serve-bench: video run $run of $runs done"
  done
  df=$(median < "$scratch/direct_first") ds=$(median < "$scratch/direct_seek")
  sf=$(median < "$scratch/serve_first") ss=$(median < "$scratch/serve_seek")
  cf=$(median < "$scratch/done_first") cs=$(median < "$scratch/done_seek")
  lf=$(median < "$scratch/local_first") ls=$(median < "$scratch/local_seek")
  echo "1. $(stat -c %s "$video") byte video, 2 MiB/s per connection, medians of $runs runs (s):"
  printf '   first frame: origin %s, korvo serve %s (x%s), complete %s (x%s)\n' \
    "$df" "$sf" "$(ratio "$df" "$sf")" "$cf" "$(ratio "$df" "$cf")"
  printf '   seek to %s s: origin %s, korvo serve %s (x%s), complete %s (x%s)\n' \
    "$seek" "$ds" "$ss" "$(ratio "$ds" "$ss")" "$cs" "$(ratio "$ds" "$cs")"
  printf '   the floor, ffmpeg reading the file from the disk: first frame %s (x%s), seek %s (x%s)\n' \
    "$lf" "$(ratio "$df" "$lf")" "$ls" "$(ratio "$ds" "$ls")"
fi

if [[ "$skip" != *" 2 "* ]]; then
  korvo_forget
  start_serve "$url"
  wait_complete
  : > "$scratch/curl_nginx"; : > "$scratch/curl_serve"
  for _ in $(seq "$runs"); do
    timed curl -sf -o /dev/null "$url" >> "$scratch/curl_nginx"
    timed curl -sf -o /dev/null "$stream" >> "$scratch/curl_serve"
  done
  stop_serve
  cn=$(median < "$scratch/curl_nginx") cv=$(median < "$scratch/curl_serve")
  printf '2. 1 GiB, complete, curl -o /dev/null: nginx %s s (%.0f MiB/s), korvo serve %s s (%.0f MiB/s): x%s of nginx'"'"'s rate\n' \
    "$cn" "$(awk -v t="$cn" 'BEGIN { print 1024 / t }')" "$cv" "$(awk -v t="$cv" 'BEGIN { print 1024 / t }')" \
    "$(ratio "$cv" "$cn")"
fi
