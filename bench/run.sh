#!/usr/bin/env bash
# Download benchmark: a 1 GiB file from nginx on loopback, fetched by curl and by the library's own
# programs in the same run, each to /dev/null. Prints every throughput in MiB/s (median of RUNS
# runs) and its ratio to curl's.
#
# Usage: bench/run.sh [BUILD_DIR]           (default build/release; configured and built as Release
#                                            when needed)
# Environment:
#   RUNS         runs per measurement (default 3)
#   BENCH_DIR    scratch directory to keep (and reuse the 1 GiB file from); default: a new temporary
#                directory, removed at exit
#   CONNECTIONS  connection counts for the transfer-stream program (default "1 4")
#   RUN_TIMEOUT  seconds one download may take before it counts as failed (default 300)
#
# Contenders beside curl (each is skipped with a note when its program is not built):
#   korvo_transfer_bench URL CONNECTIONS   the transfer stream; its last output line ends in MiB/s
#   korvo-uricat URL -o /dev/null          the command-line reader; timed from outside
# To add one, write a run_<name> function that prints MiB/s and list it in `contenders`.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${RUNS:-3}
run_timeout=${RUN_TIMEOUT:-300}
connections=${CONNECTIONS:-"1 4"}
size=$((1024 * 1024 * 1024))
command -v curl >/dev/null || { echo "bench: curl is missing (run tools/setup.sh)" >&2; exit 2; }

# --- Release build --------------------------------------------------------------------------------
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
elif ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "bench: $build is not a Release build; give a Release build directory" >&2
  exit 2
fi
# Only the benchmark programs that exist as targets (nothing else needs building here).
targets=()
for t in korvo_transfer_bench korvo-uricat; do
  ninja -C "$build" -t query "$t" >/dev/null 2>&1 && targets+=("$t")
done
if [ ${#targets[@]} -gt 0 ] &&
   ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  echo "bench: the build failed" >&2
  exit 1
fi

find_program() {
  find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -1
}

# --- Scratch directory, the file, nginx -----------------------------------------------------------
bench_name=bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
bench_serve_big_file

# --- Measurements ---------------------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mibps_from_seconds() { awk -v s="$1" -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
now_ns() { date +%s%N; }

run_curl() {
  # curl's own average speed, in bytes per second.
  local speed
  speed=$(timeout "$run_timeout" curl -sf -o /dev/null -w '%{speed_download}' "$url") || return 1
  awk -v s="$speed" 'BEGIN { printf "%.1f", s / 1048576 }'
}

transfer_bench=$(find_program korvo_transfer_bench)
run_transfer() { # connections
  local out
  out=$(timeout "$run_timeout" "$transfer_bench" "$url" "$1") || return 1
  printf '%s\n' "$out" | tail -1 | awk '{ print $NF }'
}

uricat=$(find_program korvo-uricat)
run_uricat() {
  local t0 t1
  t0=$(now_ns)
  timeout "$run_timeout" "$uricat" "$url" -o /dev/null || return 1
  t1=$(now_ns)
  mibps_from_seconds "$(awk -v d=$((t1 - t0)) 'BEGIN { print d / 1e9 }')"
}

# The median MiB/s of `runs` runs of a command, or "failed" when any run fails or times out.
measure() { # label, command...
  local label=$1
  shift
  local values=() value
  for _ in $(seq "$runs"); do
    if ! value=$("$@") || [ -z "$value" ]; then
      echo "bench: $label failed or took over ${run_timeout}s" >&2
      echo failed
      return 0
    fi
    values+=("$value")
  done
  printf '%s\n' "${values[@]}" | median
}

declare -a labels=() figures=()
add() { labels+=("$1"); figures+=("$2"); }

add "curl" "$(measure curl run_curl)"
curl_mibps=${figures[0]}

if [ -n "$transfer_bench" ]; then
  for c in $connections; do
    add "transfer stream, $c connection(s)" "$(measure transfer run_transfer "$c")"
  done
else
  echo "bench: korvo_transfer_bench not built; skipped"
fi
if [ -n "$uricat" ]; then
  add "korvo-uricat" "$(measure uricat run_uricat)"
else
  echo "bench: korvo-uricat not built; skipped"
fi

echo "== 1 GiB from nginx on loopback ($url), median of $runs run(s)"
printf '%-36s %12s %10s\n' "" "MiB/s" "vs curl"
for i in "${!labels[@]}"; do
  ratio=$(awk -v a="${figures[$i]}" -v b="$curl_mibps" \
    'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-36s %12s %10s\n' "${labels[$i]}" "${figures[$i]}" "$ratio"
done
echo "(vs curl = throughput / curl's throughput: below 1 is slower than curl)"
