#!/usr/bin/env bash
# Reading through the file functions of the library, with a korvo-service host and a private nginx
# serving a 1 GiB file on loopback:
#   1. a completed download read whole with PYRFileRead (blocks of BLOCK bytes) beside dd of the
#      same output file with the same block size, both from the page cache;
#   2. the wait of a blocking 64 KiB read 900 MiB ahead of a download that has just started,
#      beside `curl -r` of the same 64 KiB.
# Prints medians of RUNS runs. The machine's cores are shared: expect noise.
#
# Usage: bench/file-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 5), BLOCK (default 1048576), BENCH_DIR (scratch directory to keep).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
find_tool() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -1; }
tool=$(find_tool korvo_file_bench)
service=$(find_tool korvo-service)
if [ -z "$tool" ] || [ -z "$service" ]; then
  echo "file-bench: build korvo_file_bench and korvo-service first:" >&2
  echo "  cmake --build $build --target korvo_file_bench korvo-service" >&2
  exit 2
fi
runs=${RUNS:-5}
block=${BLOCK:-1048576}
size=$((1024 * 1024 * 1024))
bench_name=file-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
bench_serve_big_file

# A private service: its own shared-object directory, settings hives and directories.
priv=$scratch/service
rm -rf "$priv"
mkdir -p "$priv/run" "$priv/registry" "$priv/work" "$priv/dl" "$priv/plugins"
chmod 700 "$priv/run"
export XDG_RUNTIME_DIR=$priv/run KORVO_REGISTRY_ROOT=$priv/registry TMP=$priv
"$service" start --work "$priv/work" --downloads "$priv/dl" --plugins "$priv/plugins" \
  2>"$priv/service.log" &
service_pid=$!
stop_service() { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
trap 'stop_service; bench_cleanup' EXIT
sleep 0.5

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now_ns() { date +%s%N; }

out=$("$tool" prepare "$url")
cmp -s "$out" "$scratch/www/big.bin" || { echo "file-bench: the output differs" >&2; exit 1; }
dd if="$out" of=/dev/null bs="$block" 2>/dev/null # into the page cache

dd_mibps=() lib_mibps=()
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  dd if="$out" of=/dev/null bs="$block" 2>/dev/null
  t1=$(now_ns)
  dd_mibps+=("$(awk -v d=$((t1 - t0)) 'BEGIN{printf "%.1f", 1024 / (d / 1e9)}')")
  read -r _ mibps < <("$tool" read "$url" "$block")
  lib_mibps+=("$mibps")
done

far=$((900 * 1024 * 1024))
curl_ms=() lib_ms=()
for run in $(seq "$runs"); do
  curl_ms+=("$(curl -sf -o /dev/null -r "$far-$((far + 65535))" -w '%{time_total}' "$url" |
    awk '{printf "%.2f", $1 * 1000}')")
  # A new download each time (another address for the same file).
  lib_ms+=("$("$tool" ahead "$url?run=$run" "$far")")
  sleep 1.5 # the service retires the removed download
done

dm=$(printf '%s\n' "${dd_mibps[@]}" | median)
lm=$(printf '%s\n' "${lib_mibps[@]}" | median)
cm=$(printf '%s\n' "${curl_ms[@]}" | median)
am=$(printf '%s\n' "${lib_ms[@]}" | median)
echo "== completed 1 GiB download, read whole in blocks of $block bytes (median of $runs)"
printf '%-28s %10s MiB/s   (runs: %s)\n' "dd" "$dm" "${dd_mibps[*]}"
printf '%-28s %10s MiB/s   (runs: %s)\n' "PYRFileRead" "$lm" "${lib_mibps[*]}"
echo "PYRFileRead / dd: $(awk -v a="$lm" -v b="$dm" 'BEGIN{printf "%.2f", a/b}')"
echo "== 64 KiB at 900 MiB of a download that has just started (median of $runs)"
printf '%-28s %10s ms   (runs: %s)\n' "curl -r" "$cm" "${curl_ms[*]}"
printf '%-28s %10s ms   (runs: %s)\n' "blocking PYRFileRead" "$am" "${lib_ms[*]}"
