#!/usr/bin/env bash
# Several connections per download and many readers of one download, against a private nginx on
# loopback, in one run:
#   1. 128 MiB from a server that caps each connection at 16 MiB/s: `korvo get` beside
#      `aria2c -x4 -s4 -k1M` and `curl -o`, (a) with nginx's `limit_rate 16m` and (b) through
#      bench/capping_proxy.cpp, which caps every byte of a connection (limit_rate gives each
#      request its first second's worth at full speed, so short range requests escape it);
#   2. 1 GiB on loopback without a cap: `korvo get` beside `curl -o`;
#   3. 8 processes x 4 threads reading 64 KiB at random offsets of one 64 MiB download from a
#      server at 4 MiB/s per connection (bench/readers_bench.cpp) until it is complete, (a) nginx
#      `limit_rate 4m`, (b) through the capping relay: the bytes nginx sent for it (its access
#      log, $bytes_sent) against the file's size, the MiB asked for more than once (64 KiB blocks
#      of the file in several requests, from the same log), and the longest single read against
#      the time curl needs for the whole file there.
# Prints the medians of RUNS paired runs. The machine's cores are shared: expect noise.
#
# Usage: bench/lanes-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 3), READER_RUNS (default 2), BENCH_DIR (scratch directory to keep),
#              SKIP (items to leave out, e.g. "2" or "1 3")
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
readers=$(find "$build" -name korvo_readers_bench -type f -perm -u+x 2>/dev/null | head -1)
relay=$(find "$build" -name korvo_capping_proxy -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$korvo" ] || [ ! -x "$korvo" ] || [ -z "$readers" ] || [ -z "$relay" ]; then
  echo "lanes-bench: build korvo, korvo-service, korvo_readers_bench and korvo_capping_proxy:" >&2
  echo "  cmake --build $build --target korvo korvo-service korvo_readers_bench korvo_capping_proxy" >&2
  exit 2
fi
bash tools/setup.sh aria2
runs=${RUNS:-3}
reader_runs=${READER_RUNS:-2}
skip=" ${SKIP:-} "
size=$((1024 * 1024 * 1024))
bench_name=lanes-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file
base=${url%/big.bin}
mid=$((128 * 1048576)) small=$((64 * 1048576))
[ "$(stat -c %s "$scratch/www/mid.bin" 2>/dev/null || echo 0)" -eq "$mid" ] ||
  head -c "$mid" "$scratch/www/big.bin" > "$scratch/www/mid.bin"
[ "$(stat -c %s "$scratch/www/small.bin" 2>/dev/null || echo 0)" -eq "$small" ] ||
  head -c "$small" "$scratch/www/big.bin" > "$scratch/www/small.bin"

mkdir -p "$scratch/out"
korvo_start_service
# Relays capping every connection at 16 MiB/s and 4 MiB/s, in front of the same nginx.
port=${base##*:}
relay_start "$port" $((16 * 1048576)); relay16=http://127.0.0.1:$relay_port
relay_start "$port" $((4 * 1048576)); relay4=http://127.0.0.1:$relay_port
finish() {
  korvo_stop_service
  rm -rf "$scratch/out" "$scratch/korvo"
  bench_cleanup
}
trap finish EXIT

out=$scratch/out
get_curl() { curl -sf -o "$out/curl.bin" "$1"; }
get_aria() { aria2c -q -x4 -s4 -k1M --allow-overwrite=true --auto-file-renaming=false \
               --file-allocation=none -d "$out" -o aria.bin "$1"; }
get_korvo() { "$korvo" get "$1" --dir "$out" >"$out/korvo.path" 2>/dev/null; }
mibs() { awk -v t="$1" -v s="$2" 'BEGIN { printf "%.1f", s / 1048576 / t }'; }

capped_item() { # title url
  local title=$1 capped=$2 c_curl=() c_aria=() c_korvo=()
  for run in $(seq "$runs"); do
    echo "lanes-bench: $title, run $run of $runs"
    c_curl+=("$(timed get_curl "$capped")"); rm -f "$out/curl.bin"
    c_aria+=("$(timed get_aria "$capped")"); rm -f "$out/aria.bin"
    korvo_forget
    c_korvo+=("$(timed get_korvo "$capped")")
    if [ "$run" -eq 1 ]; then
      cmp "$(cat "$out/korvo.path")" "$scratch/www/mid.bin" ||
        { echo "lanes-bench: korvo get delivered different bytes" >&2; exit 1; }
    fi
    rm -f "$(cat "$out/korvo.path")"
    korvo_forget
  done
  local cc ca ck
  cc=$(printf '%s\n' "${c_curl[@]}" | median)
  ca=$(printf '%s\n' "${c_aria[@]}" | median)
  ck=$(printf '%s\n' "${c_korvo[@]}" | median)
  echo "== 1. 128 MiB, $title (median of $runs)"
  printf '%-30s %8s s %8s MiB/s   (runs: %s)\n' "curl -o" "$cc" "$(mibs "$cc" "$mid")" "${c_curl[*]}"
  printf '%-30s %8s s %8s MiB/s   (runs: %s)\n' "aria2c -x4 -s4 -k1M" "$ca" "$(mibs "$ca" "$mid")" "${c_aria[*]}"
  printf '%-30s %8s s %8s MiB/s   (runs: %s)\n' "korvo get" "$ck" "$(mibs "$ck" "$mid")" "${c_korvo[*]}"
  echo "korvo get / aria2c: $(ratio "$ck" "$ca")   korvo get / curl: $(ratio "$ck" "$cc")"
}
if [[ $skip != *" 1 "* ]]; then
  capped_item "nginx limit_rate 16m per request" "$base/capped16m/mid.bin"
  capped_item "relay capping each connection at 16 MiB/s" "$relay16/mid.bin"
fi

if [[ $skip != *" 2 "* ]]; then
  l_curl=() l_korvo=()
  for run in $(seq "$runs"); do
    echo "lanes-bench: loopback run $run of $runs"
    l_curl+=("$(timed get_curl "$url")"); rm -f "$out/curl.bin"
    korvo_forget
    l_korvo+=("$(timed get_korvo "$url")")
    rm -f "$(cat "$out/korvo.path")"
    korvo_forget
  done
  lc=$(printf '%s\n' "${l_curl[@]}" | median)
  lk=$(printf '%s\n' "${l_korvo[@]}" | median)
  echo "== 2. 1 GiB on loopback, no cap (median of $runs)"
  printf '%-30s %8s s %8s MiB/s   (runs: %s)\n' "curl -o" "$lc" "$(mibs "$lc" "$size")" "${l_curl[*]}"
  printf '%-30s %8s s %8s MiB/s   (runs: %s)\n' "korvo get" "$lk" "$(mibs "$lk" "$size")" "${l_korvo[*]}"
  echo "korvo get / curl: $(ratio "$lk" "$lc")"
fi

readers_item() { # title url log
  local title=$1 slow=$2 log=$3 t_whole factors=() worsts=() medians=() requests=() agains=()
  t_whole=$(timed get_curl "$slow"); rm -f "$out/curl.bin"
  for run in $(seq "$reader_runs"); do
    echo "lanes-bench: $title, readers run $run of $reader_runs"
    : > "$log"
    sleep 0.2
    read -r reads worst med secs < <("$readers" "$slow?readers=$run" 8 4 65536)
    korvo_forget
    sleep 1 # nginx writes a request's line when it ends
    local sent n
    sent=$(awk -v r="readers=$run" 'index($1, r) { s += $3 } END { print s + 0 }' "$log")
    n=$(awk -v r="readers=$run" 'index($1, r) { n++ } END { print n + 0 }' "$log")
    # Waste by kind: 64 KiB blocks of the file asked for more than once, over all requests.
    local again
    again=$(awk -v r="readers=$run" 'index($1, r) && match($0, /"bytes=[0-9]+-[0-9]+"/) {
        split(substr($0, RSTART + 7, RLENGTH - 8), x, "-")
        for (k = int(x[1] / 65536); k <= int(x[2] / 65536); k++) if (seen[k]++) a++
      } END { printf "%.1f", a * 65536 / 1048576 }' "$log")
    agains+=("$again")
    factors+=("$(awk -v a="$sent" -v b="$small" 'BEGIN { printf "%.2f", a / b }')")
    worsts+=("$(awk -v w="$worst" 'BEGIN { printf "%.2f", w / 1000 }')")
    medians+=("$med")
    requests+=("$n")
    echo "lanes-bench:   $reads reads in $secs s, worst $worst ms, median $med ms, $sent bytes in $n requests"
  done
  echo "== 3. 32 readers (8 processes x 4 threads), 64 KiB at random offsets of one 64 MiB download, $title"
  echo "curl, whole file at that rate:   $t_whole s"
  echo "bytes sent / file size:          $(printf '%s\n' "${factors[@]}" | median)   (runs: ${factors[*]})"
  echo "worst single read:               $(printf '%s\n' "${worsts[@]}" | median) s   (runs: ${worsts[*]})"
  echo "median single read (ms):         $(printf '%s\n' "${medians[@]}" | median)   (runs: ${medians[*]})"
  echo "range requests:                  ${requests[*]}"
  echo "MiB asked for again:             ${agains[*]}   (64 KiB blocks in more than one request)"
}
if [[ $skip != *" 3 "* ]]; then
  # nginx appends to its logs (opened with O_APPEND), so emptying one in place is safe.
  readers_item "nginx limit_rate 4m per request" "$base/capped4m/small.bin" "$scratch/logs/capped4m.log"
  readers_item "relay capping each connection at 4 MiB/s" "$relay4/logged/small.bin" "$scratch/logs/logged.log"
fi
