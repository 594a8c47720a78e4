#!/usr/bin/env bash
# A reader of one download while the service is killed again and again, on a capped link: a private
# nginx serves a SIZE_MIB file through bench/capping_proxy.cpp in its "total" mode (every
# connection shares RATE bytes a second, like a capped line); korvo-service fetches it; a reader
# process (tests/service/SoakReader.cpp) reads it in order with blocking reads and opens it again
# after each kill. KILLS times, at random moments (one in three soon after the restart, while the
# reader opens again), the service gets kill -9 and is started again. Prints, for each of RUNS
# runs, the reader's summary (its longest blocking call, and every call that waited longer than
# BOUND_MS: a stall) and the bytes nginx sent against the file's size. Exit status 1 when a run's
# reader failed or stalled.
#
# Usage: bench/kill-soak.sh [BUILD_DIR]        (default: build/release)
# Environment: SIZE_MIB (default 256), RATE (default 8000000), KILLS (default 20), RUNS (default 2),
#              READS ("cat": sized as `korvo cat` does, the default; "64k"), BOUND_MS (default
#              3000), BENCH_DIR (scratch directory to keep)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
service=$build/tools/korvo-service
korvo=$build/tools/korvo
reader=$(find "$build" -name soak_reader -type f -perm -u+x 2>/dev/null | head -1)
relay=$(find "$build" -name korvo_capping_proxy -type f -perm -u+x 2>/dev/null | head -1)
if [ ! -x "$service" ] || [ ! -x "$korvo" ] || [ -z "$reader" ] || [ -z "$relay" ]; then
  echo "kill-soak: build korvo, korvo-service, soak_reader and korvo_capping_proxy:" >&2
  echo "  cmake --build $build --target korvo korvo-service soak_reader korvo_capping_proxy" >&2
  exit 2
fi
size=$((${SIZE_MIB:-256} * 1048576))
rate=${RATE:-8000000}
kills=${KILLS:-20}
runs=${RUNS:-2}
reads=${READS:-cat}
bound=${BOUND_MS:-3000}
bench_name=kill-soak
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
bench_serve_big_file
port=${url##*:}
port=${port%%/*}

service_pid= reader_pid=
finish() {
  for p in $reader_pid $service_pid; do kill -9 "$p" 2>/dev/null || true; done
  bench_cleanup
}
trap finish EXIT
relay_start "$port" "$rate" total
source_url=http://127.0.0.1:$relay_port/logged/big.bin

mkdir -p "$scratch/korvo/run" "$scratch/korvo/registry"
chmod 700 "$scratch/korvo/run"
export XDG_RUNTIME_DIR=$scratch/korvo/run KORVO_REGISTRY_ROOT=$scratch/korvo/registry
start_service() {
  "$service" start --work "$scratch/korvo/work" --downloads "$scratch/korvo/downloads" \
    2>>"$scratch/logs/service.log" &
  service_pid=$!
  for _ in $(seq 500); do "$korvo" service status >/dev/null 2>&1 && return 0; sleep 0.01; done
  echo "kill-soak: the service did not start (see $scratch/logs/service.log)" >&2
  exit 1
}

status=0
gap=$((size * 1000 / rate / kills)) # ms: the kills spread over the time the download would take
for run in $(seq "$runs"); do
  rm -rf "$scratch/korvo/work" "$scratch/korvo/downloads"
  : > "$scratch/logs/logged.log"
  start_service
  "$reader" "$source_url" "$size" "$bound" 600 "$reads" "$scratch/www/big.bin" \
    > "$scratch/reader.out" &
  reader_pid=$!
  done_kills=0
  while [ "$done_kills" -lt "$kills" ] && kill -0 "$reader_pid" 2>/dev/null; do
    if [ $((RANDOM % 3)) -eq 0 ]; then
      sleep "0.0$((10 + RANDOM % 90))"
    else
      sleep "$(awk -v g="$gap" -v r="$RANDOM" 'BEGIN { printf "%.3f", (g / 4 + r % (g * 3 / 2 + 1)) / 1000 }')"
    fi
    kill -0 "$reader_pid" 2>/dev/null || break
    kill -9 "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    start_service
    done_kills=$((done_kills + 1))
  done
  reader_status=0
  wait "$reader_pid" || reader_status=$?
  reader_pid=
  "$korvo" service stop >/dev/null 2>&1 || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  sleep 1 # nginx writes a request's line when it ends
  sent=$(awk '{ s += $3 } END { print s + 0 }' "$scratch/logs/logged.log")
  echo "== run $run of $runs: $((size / 1048576)) MiB at $rate B/s in all, $done_kills kills, $reads reads"
  cat "$scratch/reader.out"
  echo "bytes sent / file size: $(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.2f", a / b }'), reader exit status $reader_status"
  [ "$reader_status" -eq 0 ] || status=1
done
exit "$status"
