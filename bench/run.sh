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
nginx=/usr/sbin/nginx

[ -x "$nginx" ] || { echo "bench: $nginx is missing (run tools/setup.sh)" >&2; exit 2; }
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
scratch=${BENCH_DIR:-}
keep=1
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvo-bench.XXXXXX")
  keep=0
fi
mkdir -p "$scratch/www" "$scratch/tmp" "$scratch/logs"
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ "$keep" -eq 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT

file=$scratch/www/big.bin
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne "$size" ]; then
  echo "bench: generating a 1 GiB file in $scratch"
  # 1 MiB of random bytes, repeated: cheap to write, and no run of zeros a transport could shortcut.
  head -c 1048576 /dev/urandom > "$scratch/chunk"
  for _ in $(seq 1024); do cat "$scratch/chunk"; done > "$file"
  rm -f "$scratch/chunk"
fi

# nginx in the foreground as one process (no user switch, so root and normal users alike), on a
# loopback port; a port someone else holds is retried with another.
start_nginx() {
  local port=$1
  cat > "$scratch/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $scratch/nginx.pid;
error_log $scratch/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 100000;
    client_body_temp_path $scratch/tmp/body;
    proxy_temp_path $scratch/tmp/proxy;
    fastcgi_temp_path $scratch/tmp/fastcgi;
    uwsgi_temp_path $scratch/tmp/uwsgi;
    scgi_temp_path $scratch/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $scratch/www;
        location / { }
    }
}
CONF
  : > "$scratch/logs/error.log"
  "$nginx" -p "$scratch/" -c "$scratch/nginx.conf" -e "$scratch/logs/error.log" \
    </dev/null >>"$scratch/logs/stdout.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 200); do
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      wait "$nginx_pid" 2>/dev/null || true
      nginx_pid=
      return 1
    fi
    if curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin"; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}
url=
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  if start_nginx "$port"; then
    url="http://127.0.0.1:$port/big.bin"
    break
  fi
  [ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; }
  grep -q "Address already in use" "$scratch/logs/error.log" || {
    echo "bench: nginx did not start:" >&2
    cat "$scratch/logs/error.log" >&2
    exit 1
  }
done
[ -n "$url" ] || { echo "bench: no free port for nginx" >&2; exit 1; }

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
