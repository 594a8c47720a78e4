#!/usr/bin/env bash
# (HTTPS against curl over the same TLS: bench/https-bench.sh.)
# Download benchmark: a 1 GiB file from nginx on loopback, fetched by curl and by the library's own
# programs in the same run, each to /dev/null. Prints every throughput in MiB/s (median of RUNS
# runs), its ratio to curl's and the CPU seconds (user + system) each spent per GiB.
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
#   korvo_transfer_bench URL CONNECTIONS 32 65536   the transfer stream at its default options;
#                                                   its last output line ends in MiB/s
#   korvo-uricat URL -o /dev/null                   the command-line reader; timed from outside
# To add one, write a run_<name> function that prints "<MiB/s> <CPU s per GiB>" and add it to
# `labels` and `commands`.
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
# Every contender runs once per round, rounds one after another, so that load from elsewhere on the
# machine falls on all of them alike; each figure is the median over the rounds.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now_ns() { date +%s%N; }

# Runs a command; prints "<wall seconds> <CPU seconds (user + system)>" and leaves its standard
# output in $scratch/out.
timed() {
  local t0 t1
  t0=$(now_ns)
  timeout "$run_timeout" /usr/bin/time -f '%U %S' -o "$scratch/cpu" "$@" >"$scratch/out" || return 1
  t1=$(now_ns)
  awk -v d=$((t1 - t0)) '{ printf "%.4f %.2f\n", d / 1e9, $1 + $2 }' "$scratch/cpu"
}

# Each run_<name> prints "<MiB/s> <CPU seconds per GiB>".
per_gib() { awk -v c="$1" -v b="$size" 'BEGIN { printf "%.2f", c * 1073741824 / b }'; }
mibps() { awk -v s="$1" -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

run_curl() {
  local wall cpu
  read -r wall cpu < <(timed curl -sf -o /dev/null "$url") || return 1
  echo "$(mibps "$wall") $(per_gib "$cpu")"
}

transfer_bench=$(find_program korvo_transfer_bench)
run_transfer() { # connections
  local wall cpu
  # The stream's default options: 32 blocks of 64 KiB.
  read -r wall cpu < <(timed "$transfer_bench" "$url" "$1" 32 65536) || return 1
  echo "$(tail -1 "$scratch/out" | awk '{ print $NF }') $(per_gib "$cpu")"
}

uricat=$(find_program korvo-uricat)
run_uricat() {
  local wall cpu
  read -r wall cpu < <(timed "$uricat" "$url" -o /dev/null) || return 1
  echo "$(mibps "$wall") $(per_gib "$cpu")"
}

labels=("curl")
commands=("run_curl")
if [ -n "$transfer_bench" ]; then
  for c in $connections; do
    labels+=("transfer stream, $c connection(s)")
    commands+=("run_transfer $c")
  done
else
  echo "bench: korvo_transfer_bench not built; skipped"
fi
if [ -n "$uricat" ]; then
  labels+=("korvo-uricat")
  commands+=("run_uricat")
else
  echo "bench: korvo-uricat not built; skipped"
fi

declare -A rates=() cpus=() failed=()
for round in $(seq "$runs"); do
  for i in "${!labels[@]}"; do
    [ -z "${failed[$i]:-}" ] || continue
    if ! value=$(${commands[$i]}) || [ -z "$value" ]; then
      echo "bench: ${labels[$i]} failed or took over ${run_timeout}s" >&2
      failed[$i]=1
      continue
    fi
    read -r rate cpu <<<"$value"
    rates[$i]+="$rate "
    cpus[$i]+="$cpu "
    echo "bench: round $round: ${labels[$i]}: $rate MiB/s, $cpu CPU s/GiB" >&2
  done
done

figure() { # list of numbers
  if [ -z "$1" ]; then echo failed; else printf '%s\n' $1 | median; fi
}
curl_mibps=$(figure "${rates[0]:-}")

echo "== 1 GiB from nginx on loopback ($url), median of $runs run(s)"
printf '%-36s %10s %10s %14s\n' "" "MiB/s" "vs curl" "CPU s per GiB"
for i in "${!labels[@]}"; do
  rate=failed cpu=failed
  if [ -z "${failed[$i]:-}" ]; then
    rate=$(figure "${rates[$i]:-}")
    cpu=$(figure "${cpus[$i]:-}")
  fi
  ratio=$(awk -v a="$rate" -v b="$curl_mibps" \
    'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-36s %10s %10s %14s\n' "${labels[$i]}" "$rate" "$ratio" "$cpu"
done
echo "(vs curl = throughput / curl's throughput: below 1 is slower than curl; CPU = user + system)"
echo "(every row: the stream's default options, 32 blocks of 64 KiB; the transfer stream asks for"
echo " ranges of 256 KiB up to 1 MiB ahead and reads 256 KiB at a time; korvo-uricat uses the in-memory"
echo " URI file with its default options and reads 256 KiB at a time)"
