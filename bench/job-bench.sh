#!/usr/bin/env bash
# A download job with the built-in URI plug-in beside curl, both writing a 1 GiB file from a
# private nginx on loopback to the same disk in the same run:
#   1. throughput: MiB/s of each, the ratio, and the CPU time of the job's process;
#   2. far chunk: the time from a reader's request for a chunk at 7/8 of the file (written at
#      N + 8 of the resume block) to that chunk's bit being set.
# Prints medians of RUNS runs. The machine's cores are shared: expect noise of 10-20 %.
#
# Usage: bench/job-bench.sh [BUILD_DIR]        (default: build/release)
# Environment: RUNS (default 3), BENCH_DIR (scratch directory to keep and reuse).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
tool=$(find "$build" -name korvo_job_bench -type f -perm -u+x 2>/dev/null | head -1)
if [ -z "$tool" ]; then
  echo "job-bench: korvo_job_bench not found under $build; build it first:" >&2
  echo "  cmake --build $build --target korvo_job_bench" >&2
  exit 2
fi
runs=${RUNS:-3}
size=$((1024 * 1024 * 1024))
bench_name=job-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
bench_serve_big_file
out=$scratch/out
rm -rf "$out"
mkdir -p "$out"

now_ns() { date +%s%N; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

curl_s=() job_s=() job_cpu=() far_ms=()
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  curl -sf -o "$out/curl.bin" "$url"
  t1=$(now_ns)
  curl_s+=("$(awk -v d=$((t1 - t0)) 'BEGIN{printf "%.3f", d / 1e9}')")
  rm -f "$out/curl.bin"
  read -r secs cpu bytes < <("$tool" "$url" "$out")
  [ "$bytes" -eq "$size" ] || { echo "job-bench: the job stored $bytes bytes" >&2; exit 1; }
  cmp -s "$out/big.bin" "$scratch/www/big.bin" || { echo "job-bench: the output differs" >&2; exit 1; }
  job_s+=("$secs"); job_cpu+=("$cpu")
  rm -f "$out"/big.bin*
  far_ms+=("$("$tool" "$url" "$out" far)")
  rm -f "$out"/big.bin*
done
cs=$(printf '%s\n' "${curl_s[@]}" | median)
js=$(printf '%s\n' "${job_s[@]}" | median)
jc=$(printf '%s\n' "${job_cpu[@]}" | median)
fm=$(printf '%s\n' "${far_ms[@]}" | median)
echo "== download job vs curl -o, 1 GiB from nginx on loopback to $out (median of $runs)"
printf '%-36s %10s %10s\n' "" "curl -o" "job"
printf '%-36s %9ss %9ss\n' "time" "$cs" "$js"
printf '%-36s %10s %10s\n' "MiB/s" "$(awk -v t="$cs" 'BEGIN{printf "%.0f", 1024/t}')" \
  "$(awk -v t="$js" 'BEGIN{printf "%.0f", 1024/t}')"
echo "job / curl throughput ratio: $(awk -v a="$cs" -v b="$js" 'BEGIN{printf "%.2f", a/b}')"
echo "job CPU time (user+sys): ${jc}s"
echo "far chunk (7/8 of the file) requested -> bit set: ${fm} ms"
echo "all runs: curl ${curl_s[*]} | job ${job_s[*]} | cpu ${job_cpu[*]} | far ${far_ms[*]}"
