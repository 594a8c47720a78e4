#!/usr/bin/env bash
# korvo-uricat over a persistent cache against a real nginx on loopback:
#   1. first run: `korvo-uricat --cache P --fetch-all` of a 1 GiB file (fresh cache each run)
#      beside `curl -o` of the same file into the same directory (both write 1 GiB to that disk);
#   2. second run over the complete cache (no network) beside `dd` of the ".ddat" file.
# Prints MiB/s (medians of RUNS runs) and the ratios tool / contender.
#
# Usage: bench/uricat-cache-bench.sh [BUILD_DIR]        (default: build/release)
# Environment:
#   RUNS        runs per measurement (default 3)
#   SIZE_MIB    size of the test file in MiB (default 1024; smaller for quick looks)
#   CONNECTIONS passed to korvo-uricat as --connections (default: the tool's own, 4)
#   BENCH_DIR   scratch directory to keep and reuse (default: a new one, removed at exit); the cache
#               and curl's copy are written there, so it names the disk under test
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
tool=$build/tools/korvo-uricat
if [ ! -x "$tool" ]; then
  echo "uricat-cache-bench: $tool not found; build it first:" >&2
  echo "  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >&2
  exit 2
fi
runs=${RUNS:-3}
size=$((${SIZE_MIB:-1024} * 1024 * 1024))
bench_name=uricat-cache-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
bench_serve_big_file

now_ns() { date +%s%N; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mibs() { awk -v ns="$1" -v b="$size" 'BEGIN { printf "%.0f", b / 1048576 / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
timed() { local t0 t1; t0=$(now_ns); "$@" >/dev/null; t1=$(now_ns); echo $((t1 - t0)); }

cache=$scratch/cache
curl_first=() tool_first=() dd_second=() tool_second=()
for _ in $(seq "$runs"); do
  rm -f "$scratch/curl.out" "$cache".ddat "$cache".dmsk "$cache".dnfo
  sync
  curl_first+=("$(mibs "$(timed curl -sf -o "$scratch/curl.out" "$url")")")
  rm -f "$scratch/curl.out"
  sync
  tool_first+=("$(mibs "$(timed "$tool" "$url" --cache "$cache" --fetch-all \
    ${CONNECTIONS:+--connections "$CONNECTIONS"} -o /dev/null)")")
  cmp -s "$cache.ddat" "$scratch/www/big.bin" || { echo "$bench_name: the cache differs from the source" >&2; exit 1; }
  sync
  # Second run: the cache is complete; both read the same file (from the page cache when it fits).
  dd_second+=("$(mibs "$(timed dd if="$cache.ddat" of=/dev/null bs=1M status=none)")")
  tool_second+=("$(mibs "$(timed "$tool" "$url" --cache "$cache" -o /dev/null)")")
done
cf=$(printf '%s\n' "${curl_first[@]}" | median)
tf=$(printf '%s\n' "${tool_first[@]}" | median)
ds=$(printf '%s\n' "${dd_second[@]}" | median)
ts=$(printf '%s\n' "${tool_second[@]}" | median)

echo "== korvo-uricat --cache, nginx on loopback, $((size / 1048576)) MiB (median of $runs; MiB/s)"
printf '%-44s %10s %10s %8s\n' "" "contender" "uricat" "ratio"
printf '%-44s %10s %10s %8s\n' "first run --fetch-all vs curl -o" "$cf" "$tf" "$(ratio "$tf" "$cf")"
printf '%-44s %10s %10s %8s\n' "second run (complete cache) vs dd of .ddat" "$ds" "$ts" "$(ratio "$ts" "$ds")"
echo "(ratio = uricat / contender throughput: 1 is as fast; all runs: curl ${curl_first[*]}," \
  "uricat ${tool_first[*]}, dd ${dd_second[*]}, uricat ${tool_second[*]})"
