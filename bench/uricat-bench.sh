#!/usr/bin/env bash
# korvo-uricat beside curl against a real nginx on loopback:
#   1. throughput: the whole of a 1 GiB file, written to /dev/null;
#   2. seek: 64 KiB at offset 900 MiB (time to first byte and total time, tool vs `curl -r`).
# Prints the figures (medians of RUNS runs) and the ratios tool / curl.
#
# Usage: bench/uricat-bench.sh [BUILD_DIR]        (default: build/release)
# Environment:
#   BENCH_URL   reuse a server that already serves the 1 GiB file at this URL (no nginx started)
#   RUNS        runs per measurement (default 3)
#   BENCH_DIR   scratch directory to keep and reuse (default: a new one, removed at exit)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
tool=$build/tools/korvo-uricat
[ -x "$tool" ] || tool=$build/korvo-uricat
if [ ! -x "$tool" ]; then
  found=$(find "$build" -name korvo-uricat -type f -perm -u+x 2>/dev/null | head -1)
  tool=${found:-}
fi
if [ -z "$tool" ] || [ ! -x "$tool" ]; then
  echo "uricat-bench: korvo-uricat not found under $build; build it first:" >&2
  echo "  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >&2
  exit 2
fi
runs=${RUNS:-3}
size=$((1024 * 1024 * 1024))
seek_offset=$((900 * 1024 * 1024))
seek_length=$((64 * 1024))

if [ -n "${BENCH_URL:-}" ]; then
  url=$BENCH_URL
else
  bench_name=uricat-bench
  # shellcheck source=bench/nginx-lib.sh
  . bench/nginx-lib.sh
  bench_serve_big_file
fi
curl -sf -o /dev/null -r 0-0 "$url" || { echo "uricat-bench: $url does not answer" >&2; exit 1; }

now_ns() { date +%s%N; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Whole file: seconds and CPU seconds (user + system) per run.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"; bench_cleanup 2>/dev/null || true' EXIT
timed() { # command... -> "<seconds> <CPU seconds>"
  local t0 t1
  t0=$(now_ns)
  /usr/bin/time -f '%U %S' -o "$cpu_file" "$@" >/dev/null
  t1=$(now_ns)
  awk -v d=$((t1 - t0)) '{ printf "%.3f %.2f\n", d / 1e9, $1 + $2 }' "$cpu_file"
}
curl_full=() tool_full=() curl_cpu=() tool_cpu=()
for _ in $(seq "$runs"); do
  read -r secs cpu < <(timed curl -sf -o /dev/null "$url")
  curl_full+=("$secs"); curl_cpu+=("$cpu")
  read -r secs cpu < <(timed "$tool" "$url" -o /dev/null)
  tool_full+=("$secs"); tool_cpu+=("$cpu")
done
cf=$(printf '%s\n' "${curl_full[@]}" | median)
tf=$(printf '%s\n' "${tool_full[@]}" | median)
ccpu=$(printf '%s\n' "${curl_cpu[@]}" | median)
tcpu=$(printf '%s\n' "${tool_cpu[@]}" | median)

# Seek: both programs are started the same way and read through a pipe, so that "first byte"
# means the same for both: from process start to the first byte on its standard output.
probe() {
  /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
first = p.stdout.read(1)
t1 = time.monotonic()
n = len(first) + len(p.stdout.read())
t2 = time.monotonic()
if p.wait() != 0 or n == 0:
    sys.exit("probe: %s failed" % sys.argv[1])
print("%.4f %.4f %d" % (t1 - t0, t2 - t0, n))
PY
}
curl_ttfb=() curl_seek=() tool_ttfb=() tool_seek=()
last=$((seek_offset + seek_length - 1))
for _ in $(seq "$runs"); do
  read -r ttfb total n < <(probe curl -sf -r "$seek_offset-$last" "$url")
  curl_ttfb+=("$ttfb"); curl_seek+=("$total")
  read -r ttfb total n < <(probe "$tool" "$url" --offset $seek_offset --length $seek_length)
  [ "$n" -eq $seek_length ] || { echo "uricat-bench: the tool wrote $n bytes, not $seek_length" >&2; exit 1; }
  tool_ttfb+=("$ttfb"); tool_seek+=("$total")
done
cttfb=$(printf '%s\n' "${curl_ttfb[@]}" | median)
cs=$(printf '%s\n' "${curl_seek[@]}" | median)
tttfb=$(printf '%s\n' "${tool_ttfb[@]}" | median)
ts=$(printf '%s\n' "${tool_seek[@]}" | median)

# The bytes must be right, too: the seek window compared with curl's.
cmp <(curl -sf -r "$seek_offset-$last" "$url") <("$tool" "$url" --offset $seek_offset --length $seek_length) \
  || { echo "uricat-bench: the tool's bytes differ from curl's" >&2; exit 1; }

mib=1024
echo "== korvo-uricat vs curl, nginx on loopback, $url (median of $runs)"
printf '%-34s %10s %10s %8s\n' "" "curl" "uricat" "ratio"
printf '%-34s %9ss %9ss %8s\n' "1 GiB whole file, time" "$cf" "$tf" "$(ratio "$tf" "$cf")"
printf '%-34s %10s %10s %8s\n' "1 GiB whole file, MiB/s" \
  "$(awk -v t="$cf" -v m=$mib 'BEGIN{printf "%.0f", m/t}')" \
  "$(awk -v t="$tf" -v m=$mib 'BEGIN{printf "%.0f", m/t}')" \
  "$(ratio "$(awk -v t="$cf" 'BEGIN{print 1/t}')" "$(awk -v t="$tf" 'BEGIN{print 1/t}')")"
printf '%-34s %9ss %9ss %8s\n' "1 GiB whole file, CPU (user+sys)" "$ccpu" "$tcpu" "$(ratio "$tcpu" "$ccpu")"
printf '%-34s %9ss %9ss %8s\n' "seek 64 KiB @ 900 MiB, first byte" "$cttfb" "$tttfb" "$(ratio "$tttfb" "$cttfb")"
printf '%-34s %9ss %9ss %8s\n' "seek 64 KiB @ 900 MiB, total" "$cs" "$ts" "$(ratio "$ts" "$cs")"
echo "(ratio = uricat / curl for times, curl / uricat for throughput: above 1 means slower)"
echo "(both seek figures run from process start; uricat's include its open, which fetches the first block)"
