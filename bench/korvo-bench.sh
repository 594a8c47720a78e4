#!/usr/bin/env bash
# `korvo` beside curl and aria2c against a real nginx on loopback, on a 1 GiB file, in one run:
#   1. download to a file: `curl -o`, `aria2c` (its defaults) and `korvo get`;
#   2. read while downloading, to /dev/null: `korvo cat URL` against `curl URL` (and `korvo get`,
#      the same download without a reader);
#   3. first bytes, whole processes with the service running, against `curl -r` of the same range:
#      a 64 KiB read 900 MiB ahead of a running `korvo get` (`korvo cat --offset 900M --length
#      64K`; also curl -r during the same get, the same load), and fresh 64 KiB reads of a
#      download nobody started yet, at 900 MiB and at 0;
#   4. reading the completed download: `korvo cat URL > /dev/null` against `dd` of the same file.
# Prints the medians of RUNS runs in MiB/s and the ratios against curl and aria2c, and for 1 and 2
# the service's CPU time (user + system) during `korvo get` / `korvo cat` and the CPUs that keeps
# busy. korvo runs with
# a private service (its own work and download directories, its own shared-object directory and
# settings) that is emptied before every run, so every run downloads the whole file.
#
# Usage: bench/korvo-bench.sh [BUILD_DIR]        (default: build/release)
# Environment:
#   RUNS        runs per measurement (default 3)
#   ITEMS       the measurements to run, by number, e.g. "2 4" (default: all four)
#   BENCH_DIR   scratch directory to keep and reuse (default: a new one, removed at exit)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
korvo=$(realpath "$build/tools/korvo" 2>/dev/null || true)
if [ -z "$korvo" ] || [ ! -x "$korvo" ] || [ ! -x "$build/tools/korvo-service" ]; then
  echo "korvo-bench: korvo or korvo-service not found in $build/tools; build them first:" >&2
  echo "  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >&2
  exit 2
fi
runs=${RUNS:-3}
items=" ${ITEMS:-1 2 3 4} "
want() { [[ "$items" == *" $1 "* ]]; }
if want 1; then bash tools/setup.sh aria2; fi
size=$((1024 * 1024 * 1024))

bench_name=korvo-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file

# korvo's own world: nothing of the user's service, settings or cache is touched.
mkdir -p "$scratch/out"
korvo_start_service
# The service's CPU time (user + system, seconds), for the CPUs it keeps busy while downloading.
service_pid=
find_service() { # ours: the one with this run's runtime directory
  local p
  for p in $(pgrep -x korvo-service || true); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
      service_pid=$p
    fi
  done
}
clk_tck=$(getconf CLK_TCK)
service_cpu() {
  if [ -z "$service_pid" ] || [ ! -r "/proc/$service_pid/stat" ]; then
    find_service
  fi
  if [ -n "$service_pid" ] && [ -r "/proc/$service_pid/stat" ]; then
    awk -v hz="$clk_tck" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$service_pid/stat"
  else
    echo 0
  fi
}
cpu_since() { awk -v a="$1" -v b="$(service_cpu)" 'BEGIN { printf "%.3f\n", b - a }'; }
finish() {
  korvo_stop_service
  rm -rf "$scratch/out" "$scratch/korvo"
  bench_cleanup
}
trap finish EXIT

out=$scratch/out
get_curl() { curl -sf -o "$out/curl.bin" "$url"; }
get_aria() { aria2c -q --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
               -d "$out" -o aria.bin "$url"; }
get_korvo() { "$korvo" get "$url" --dir "$out" >"$out/korvo.path" 2>/dev/null; }
cat_curl() { curl -sf "$url" >/dev/null; }
cat_korvo() { "$korvo" cat "$url" >/dev/null; }

far=$((900 * 1048576))
far_last=$((far + 65535))
far_curl() { curl -sf -r "$far-$far_last" "$url" >/dev/null; }
far_korvo() { "$korvo" cat "$url" --offset 900M --length 64K >/dev/null; }
first_curl() { curl -sf -r 0-65535 "$url" >/dev/null; }
first_korvo() { "$korvo" cat "$url" --length 64K >/dev/null; }
# The completed file is read from the page cache by both.
done_korvo() { "$korvo" cat "$url" >/dev/null; }
done_dd() { dd if="$(done_path)" of=/dev/null bs=4M status=none; }
done_path() { find "$downloads" -maxdepth 1 -type f -name 'big*' ! -name '*.dd?' | head -1; }
done_ready() { # the service's completed copy, renamed from its payload
  for _ in $(seq 100); do
    [ -n "$(done_path)" ] && return 0
    sleep 0.05
  done
  echo "korvo-bench: no completed file in $downloads" >&2
  ls -lA "$downloads" >&2 || true
  exit 1
}

t_curl=() t_aria=() t_korvo=() t_ccat=() t_kcat=() t_fcurl=() t_fkorvo=() t_dkorvo=() t_dd=() t_kget=()
t_ffkorvo=() t_0curl=() t_0korvo=() t_lcurl=() c_korvo=() c_kcat=()
for run in $(seq "$runs"); do
  echo "korvo-bench: run $run of $runs"
  if want 1; then
    t_curl+=("$(timed get_curl)"); rm -f "$out/curl.bin"
    t_aria+=("$(timed get_aria)"); rm -f "$out/aria.bin"
    korvo_forget
    c0=$(service_cpu)
    t_korvo+=("$(timed get_korvo)")
    c_korvo+=("$(cpu_since "$c0")")
    if [ "$run" -eq 1 ]; then
      cmp "$(cat "$out/korvo.path")" "$scratch/www/big.bin" \
        || { echo "korvo-bench: korvo get delivered different bytes" >&2; exit 1; }
    fi
    rm -f "$(cat "$out/korvo.path")"
    korvo_forget
  fi
  if want 2; then
    t_ccat+=("$(timed cat_curl)")
    c0=$(service_cpu)
    t_kcat+=("$(timed cat_korvo)")
    c_kcat+=("$(cpu_since "$c0")")
    korvo_forget
    # The download alone (no reader), for what the reader itself costs.
    t_kget+=("$(timed get_korvo)")
    rm -f "$(cat "$out/korvo.path")"
    korvo_forget
    if [ "$run" -eq 1 ]; then
      # The bytes read while the download ran are the file's.
      "$korvo" cat "$url" | cmp - "$scratch/www/big.bin" \
        || { echo "korvo-bench: korvo cat delivered different bytes" >&2; exit 1; }
    fi
    korvo_forget
  fi
  if want 4; then
    # The service's own completed copy comes from a `korvo cat`; both read it from the page cache.
    "$korvo" cat "$url" >/dev/null
    done_ready
    t_dkorvo+=("$(timed done_korvo)")
    t_dd+=("$(timed done_dd)")
    korvo_forget
  fi
  if want 3; then
    # Fresh reads: the service runs, the download does not exist yet; each beside its curl.
    t_fcurl+=("$(timed far_curl)")
    t_ffkorvo+=("$(timed far_korvo)")
    korvo_forget
    t_0curl+=("$(timed first_curl)")
    t_0korvo+=("$(timed first_korvo)")
    korvo_forget
    "$korvo" get "$url" --dir "$out" >/dev/null 2>&1 &
    getter=$!
    sleep 0.3 # the download is running, far from 900 MiB
    # The same range by curl under the same load, first or second by turns.
    if [ $((run % 2)) -eq 1 ]; then
      t_fkorvo+=("$(timed far_korvo)")
      t_lcurl+=("$(timed far_curl)")
    else
      t_lcurl+=("$(timed far_curl)")
      t_fkorvo+=("$(timed far_korvo)")
    fi
    wait "$getter"
    rm -f "$out/big.bin"
    korvo_forget
  fi
done

# "service CPU <median seconds> s = <CPUs busy over the median time>": cpu_note SECONDS CPU...
cpu_note() {
  local wall=$1 c
  shift
  c=$(printf '%s\n' "$@" | median)
  awk -v c="$c" -v t="$wall" 'BEGIN { printf "service CPU %.2f s = %.2f CPUs", c, (t > 0 ? c / t : 0) }'
}
mibs() { awk -v t="$1" -v s="$size" 'BEGIN { printf "%.0f", s / 1048576 / t }'; }
curl_s=$(printf '%s\n' "${t_curl[@]}" | median)
aria_s=$(printf '%s\n' "${t_aria[@]}" | median)
korvo_s=$(printf '%s\n' "${t_korvo[@]}" | median)
ccat_s=$(printf '%s\n' "${t_ccat[@]}" | median)
kcat_s=$(printf '%s\n' "${t_kcat[@]}" | median)
kget_s=$(printf '%s\n' "${t_kget[@]}" | median)
fcurl_s=$(printf '%s\n' "${t_fcurl[@]}" | median)
fkorvo_s=$(printf '%s\n' "${t_fkorvo[@]}" | median)
lcurl_s=$(printf '%s\n' "${t_lcurl[@]}" | median)
dkorvo_s=$(printf '%s\n' "${t_dkorvo[@]}" | median)
dd_s=$(printf '%s\n' "${t_dd[@]}" | median)
ms() { awk -v t="$1" 'BEGIN { printf "%.1f ms", t * 1000 }'; }
ffkorvo_s=$(printf '%s\n' "${t_ffkorvo[@]}" | median)
c0_s=$(printf '%s\n' "${t_0curl[@]}" | median)
k0_s=$(printf '%s\n' "${t_0korvo[@]}" | median)
# Time ratio for the short reads: korvo's time / curl's (1.00 as fast, above 1 slower).
slower() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f x curl", a / b; else print "n/a" }'; }

echo "== korvo vs curl and aria2c, 1 GiB from nginx on loopback, $url (median of $runs)"
printf '%-28s %8s %8s   %s\n' "" "seconds" "MiB/s" "speed relative to"
if want 1; then
  printf '%-28s %8s %8s\n' "curl -o FILE" "$curl_s" "$(mibs "$curl_s")"
  printf '%-28s %8s %8s   curl %s\n' "aria2c" "$aria_s" "$(mibs "$aria_s")" \
    "$(ratio "$aria_s" "$curl_s")"
  printf '%-28s %8s %8s   curl %s, aria2c %s   (%s)\n' "korvo get" "$korvo_s" \
    "$(mibs "$korvo_s")" "$(ratio "$korvo_s" "$curl_s")" "$(ratio "$korvo_s" "$aria_s")" \
    "$(cpu_note "$korvo_s" "${c_korvo[@]}")"
fi
if want 2; then
  printf '%-28s %8s %8s\n' "curl URL > /dev/null" "$ccat_s" "$(mibs "$ccat_s")"
  printf '%-28s %8s %8s   curl %s   (runs: %s / curl %s; %s)\n' "korvo cat URL > /dev/null" \
    "$kcat_s" "$(mibs "$kcat_s")" "$(ratio "$kcat_s" "$ccat_s")" "${t_kcat[*]}" "${t_ccat[*]}" \
    "$(cpu_note "$kcat_s" "${c_kcat[@]}")"
  printf '%-28s %8s %8s   (korvo cat / korvo get: %s)\n' "korvo get, same runs" "$kget_s" \
    "$(mibs "$kget_s")" "$(ratio "$kcat_s" "$kget_s")"
fi
if want 4; then
  printf '%-28s %8s %8s\n' "dd of the completed file" "$dd_s" "$(mibs "$dd_s")"
  printf '%-28s %8s %8s   dd %s\n' "korvo cat, completed file" "$dkorvo_s" "$(mibs "$dkorvo_s")" \
    "$(ratio "$dkorvo_s" "$dd_s")"
fi
if want 3; then
  printf '%-28s %17s\n' "curl -r, 64 KiB @ 900 MiB" "$(ms "$fcurl_s")"
  printf '%-28s %17s   %s, fresh download\n' "korvo cat, 64 KiB @ 900 MiB" "$(ms "$ffkorvo_s")" \
    "$(slower "$ffkorvo_s" "$fcurl_s")"
  printf '%-28s %17s   %s, during a running korvo get\n' "korvo cat, 64 KiB @ 900 MiB" \
    "$(ms "$fkorvo_s")" "$(slower "$fkorvo_s" "$fcurl_s")"
  printf '%-28s %17s   %s\n' "curl -r, 64 KiB @ 900 MiB" "$(ms "$lcurl_s")" \
    "during the same korvo get (korvo cat: $(slower "$fkorvo_s" "$lcurl_s"))"
  printf '%-28s %17s\n' "curl -r, first 64 KiB" "$(ms "$c0_s")"
  printf '%-28s %17s   %s, fresh download\n' "korvo cat, first 64 KiB" "$(ms "$k0_s")" \
    "$(slower "$k0_s" "$c0_s")"
fi
echo "(relative speed = other's time / korvo's time: 1.00 is as fast, below 1 slower)"
echo "(korvo's times run from process start and include starting the download in the service)"
