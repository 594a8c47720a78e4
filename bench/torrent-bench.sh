#!/usr/bin/env bash
# The torrent plug-in against aria2c on a private loopback swarm, on a 1 GiB single-file torrent:
#   1. `korvo get` of the torrent, then `aria2c` downloading the same torrent, both from the same
#      libtorrent seeder (found through a local opentracker), in the same run;
#   2. with the seeder limited to 20 MB/s: the time from a reader's far request (`korvo cat
#      --offset <7/8 of the size> --length 64K` during a running `korvo get`, process start included) to its
#      bytes, also in piece-times (piece length / 20 MB/s);
#   3. the peak memory (VmHWM) of the service process and of aria2c.
# Nothing leaves 127.0.0.1; DHT, local discovery and port mapping are off everywhere.
#
# Usage: bench/torrent-bench.sh [BUILD_DIR]        (default: build/release)
# Environment:
#   SIZE_MIB    file size in MiB (default 1024)
#   PIECE_KIB   piece length in KiB (default 1024)
#   BENCH_DIR   scratch directory to keep (default: a new one, removed at exit)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
seeder=$(realpath "$build/tools/korvo-seed" 2>/dev/null || true)
plugin=$(realpath "$build/src/korvo/plugins/torrent.so" 2>/dev/null || true)
if [ -z "$korvo" ] || [ -z "$seeder" ] || [ -z "$plugin" ] || [ ! -x "$seeder" ]; then
  echo "torrent-bench: korvo, korvo-seed or torrent.so missing in $build; build first" >&2
  exit 2
fi
bash tools/setup.sh
size_mib=${SIZE_MIB:-1024}
piece=$((${PIECE_KIB:-1024} * 1024))
size=$((size_mib * 1048576))
scratch=${BENCH_DIR:-$(mktemp -d /tmp/torrent-bench.XXXXXX)}
mkdir -p "$scratch"
pids=()
finish() {
  "$korvo" service stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$scratch"
}
trap finish EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
seconds() { awk -v d=$(($2 - $1)) 'BEGIN { printf "%.3f", d / 1e9 }'; }

# The content, its torrent and the tracker.
mkdir -p "$scratch/seed" "$scratch/tracker" "$scratch/aria" "$scratch/korvo/run" "$scratch/plugins"
[ -f "$scratch/seed/movie.bin" ] || head -c "$size" /dev/urandom >"$scratch/seed/movie.bin"
tport=$(free_port)
"$seeder" make "$scratch/seed/movie.bin" "$piece" "$scratch/movie.torrent" \
  "http://127.0.0.1:$tport/announce" >"$scratch/tracker/whitelist"
chmod 755 "$scratch/tracker"; chmod 644 "$scratch/tracker/whitelist"
wl=$scratch/tracker/whitelist
[ "$(id -u)" -eq 0 ] && wl=/whitelist # opentracker changes its root to -d when run as root
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$scratch/tracker" -w "$wl" >/dev/null 2>&1 &
pids+=($!)

start_seeder() { # [rate]
  rm -f "$scratch/seed/status"
  "$seeder" seed "$scratch/seed/movie.bin" "$scratch/movie.torrent" "$scratch/seed/status" "$@" &
  pids+=($!)
  seeder_pid=$!
  for _ in $(seq 200); do [ -s "$scratch/seed/status" ] && return 0; sleep 0.05; done
  echo "torrent-bench: the seeder did not start" >&2; exit 1
}
stop_seeder() { kill "$seeder_pid" 2>/dev/null || true; wait "$seeder_pid" 2>/dev/null || true; }

# korvo's own world, with the plug-in in its plug-in directory.
cp "$plugin" "$scratch/plugins/torrent.so"
chmod 700 "$scratch/korvo/run"
export XDG_RUNTIME_DIR=$scratch/korvo/run KORVO_REGISTRY_ROOT=$scratch/korvo/registry
downloads=$scratch/korvo/downloads
korvo_start() {
  rm -rf "$downloads" "$scratch/korvo/work"
  "$korvo" service start --work "$scratch/korvo/work" --downloads "$downloads" \
    --plugins "$scratch/plugins" >/dev/null
}
service_hwm() {
  local pid
  pid=$(pgrep -n -f "korvo-service.*$scratch/korvo/work" || true)
  [ -n "$pid" ] && awk '/VmHWM/ {print $2 / 1024 " MiB"}' "/proc/$pid/status" || echo "n/a"
}
uri=file://$scratch/movie.torrent

echo "torrent-bench: $size_mib MiB, pieces of $((piece / 1024)) KiB, scratch $scratch"
start_seeder
korvo_start
mkdir -p "$scratch/got" "$scratch/got-far"
# get hands the file over in a directory of the scratch (by default it would be the current one).
t0=$(now_ns); "$korvo" get "$uri" --dir "$scratch/got" >"$scratch/korvo.path"; t1=$(now_ns)
korvo_s=$(seconds "$t0" "$t1")
korvo_mem=$(service_hwm)
cmp "$(cat "$scratch/korvo.path")" "$scratch/seed/movie.bin" \
  || { echo "torrent-bench: korvo get delivered different bytes" >&2; exit 1; }
"$korvo" service stop >/dev/null

t0=$(now_ns)
/usr/bin/env time -f '%M' -o "$scratch/aria.mem" aria2c -q --seed-time=0 --enable-dht=false \
  --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --file-allocation=none --allow-overwrite=true -d "$scratch/aria" "$scratch/movie.torrent" \
  2>/dev/null || aria2c -q --seed-time=0 --enable-dht=false --enable-dht6=false \
  --bt-enable-lpd=false --enable-peer-exchange=false --file-allocation=none \
  --allow-overwrite=true -d "$scratch/aria" "$scratch/movie.torrent"
t1=$(now_ns)
aria_s=$(seconds "$t0" "$t1")
aria_mem=$(awk '{print $1 / 1024 " MiB"}' "$scratch/aria.mem" 2>/dev/null || echo "n/a")
stop_seeder

# The far read at 20 MB/s.
rate=20000000
start_seeder "$rate"
korvo_start
"$korvo" get "$uri" --dir "$scratch/got-far" >/dev/null 2>&1 &
getter=$!
sleep 1
far=$((size / 8 * 7))
t0=$(now_ns); "$korvo" cat "$uri" --offset "$far" --length 64K >/dev/null; t1=$(now_ns)
far_s=$(seconds "$t0" "$t1")
kill "$getter" 2>/dev/null || true; wait "$getter" 2>/dev/null || true
stop_seeder

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }
mibs() { awk -v t="$1" -v s="$size" 'BEGIN { printf "%.0f", s / 1048576 / t }'; }
piece_time=$(awk -v p="$piece" -v r="$rate" 'BEGIN { printf "%.4f", p / r }')
echo "== torrent, $size_mib MiB from one libtorrent seeder on loopback"
printf '%-34s %8s %8s %12s\n' "" "seconds" "MiB/s" "peak memory"
printf '%-34s %8s %8s %12s\n' "aria2c" "$aria_s" "$(mibs "$aria_s")" "$aria_mem"
printf '%-34s %8s %8s %12s   aria2c %s\n' "korvo get" "$korvo_s" "$(mibs "$korvo_s")" \
  "$korvo_mem" "$(ratio "$korvo_s" "$aria_s")"
printf '%-34s %8s   = %s piece-times (seeder at 20 MB/s)\n' "korvo cat 64 KiB @ 7/8 of the file" \
  "$far_s" "$(awk -v f="$far_s" -v p="$piece_time" 'BEGIN { printf "%.1f", f / p }')"
echo "(relative speed = aria2c's time / korvo's time: 1.00 is as fast; the far read includes"
echo " starting korvo; the service's peak memory is its whole process)"
