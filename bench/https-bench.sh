#!/usr/bin/env bash
# HTTPS benchmark: a 1 GiB file from nginx over TLS on loopback (a private CA and certificate made
# for the run with the openssl command), fetched in the same run by curl, korvo-uricat and
# `korvo get`, each through the same TLS. Prints MiB/s (median of RUNS runs), the ratio to curl,
# the CPU seconds (user + system) per GiB of curl and korvo-uricat (both to /dev/null; korvo get,
# which writes its file, against curl writing one), and the time a fresh process
# takes to its first byte (curl -r 0-0 against korvo-uricat --length 1, median of 7), with the CA
# as the only certificate file and with it in a certificate directory beside the system's bundle.
#
# Usage: bench/https-bench.sh [BUILD_DIR]   (default build/release, built beforehand)
# Environment: RUNS (default 3), BENCH_DIR (scratch directory to keep and reuse the file from).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${RUNS:-3}
size=$((1024 * 1024 * 1024))
korvo=$build/tools/korvo
uricat=$build/tools/korvo-uricat
for p in "$korvo" "$uricat" "$build/tools/korvo-service"; do
  [ -x "$p" ] || { echo "https-bench: $p is missing; build $build first" >&2; exit 2; }
done
command -v curl >/dev/null && command -v openssl >/dev/null ||
  { echo "https-bench: curl or openssl is missing (run tools/setup.sh)" >&2; exit 2; }

bench_name=https-bench
# shellcheck source=bench/nginx-lib.sh
. bench/nginx-lib.sh
# shellcheck source=bench/korvo-lib.sh
. bench/korvo-lib.sh
bench_serve_big_file # the file, and a plain nginx that is not used further

# --- A private CA, a certificate for localhost, nginx serving HTTPS --------------------------------
tls=$scratch/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

tls_pid=
tls_port=
for _ in $(seq 20); do
  tls_port=$((20000 + RANDOM % 40000))
  sed -e "s|listen 127.0.0.1:[0-9]*;|listen 127.0.0.1:$tls_port ssl; ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key; ssl_protocols TLSv1.2 TLSv1.3;|" \
      -e "s|pid .*;|pid $tls/nginx.pid;|" "$scratch/nginx.conf" > "$tls/nginx.conf"
  "$bench_nginx" -p "$scratch/" -c "$tls/nginx.conf" -e "$tls/error.log" </dev/null \
    >>"$tls/stdout.log" 2>&1 &
  tls_pid=$!
  for _ in $(seq 200); do
    curl -sf --cacert "$tls/ca.pem" -o /dev/null -r 0-0 "https://localhost:$tls_port/big.bin" && break 2
    kill -0 "$tls_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$tls_pid" 2>/dev/null || true
  wait "$tls_pid" 2>/dev/null || true
  tls_pid=
done
[ -n "$tls_pid" ] || { echo "https-bench: nginx with TLS did not start" >&2; cat "$tls/error.log" >&2; exit 1; }
url=https://localhost:$tls_port/big.bin
export SSL_CERT_FILE=$tls/ca.pem

# korvo's own world: nothing of the user's service, settings or cache is touched.
mkdir -p "$scratch/korvo/got"
korvo_start_service
finish() {
  korvo_stop_service
  [ -z "$tls_pid" ] || { kill "$tls_pid" 2>/dev/null || true; wait "$tls_pid" 2>/dev/null || true; }
  rm -rf "$scratch/korvo" "$tls"
  bench_cleanup
}
trap finish EXIT

# "<wall seconds> <CPU seconds>" of a command.
timed_cpu() {
  local t0 t1
  t0=$(now_ns)
  /usr/bin/time -f '%U %S' -o "$scratch/cpu" "$@" >/dev/null || return 1
  t1=$(now_ns)
  awk -v d=$((t1 - t0)) '{ printf "%.4f %.2f\n", d / 1e9, $1 + $2 }' "$scratch/cpu"
}
mibps() { awk -v s="$1" -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

r_curl=() c_curl=() r_uricat=() c_uricat=() r_korvo=() r_curlfile=()
for run in $(seq "$runs"); do
  read -r wall cpu < <(timed_cpu curl -sf --cacert "$tls/ca.pem" -o /dev/null "$url")
  r_curl+=("$(mibps "$wall")") c_curl+=("$cpu")
  read -r wall cpu < <(timed_cpu "$uricat" "$url" -o /dev/null)
  r_uricat+=("$(mibps "$wall")") c_uricat+=("$cpu")
  # korvo get writes the file: its peer is curl writing one beside it.
  read -r wall _ < <(timed_cpu curl -sf --cacert "$tls/ca.pem" -o "$scratch/curl.out" "$url")
  r_curlfile+=("$(mibps "$wall")")
  rm -f "$scratch/curl.out"
  korvo_forget
  t0=$(now_ns)
  path=$("$korvo" get "$url" --dir "$scratch/korvo/got")
  t1=$(now_ns)
  r_korvo+=("$(awk -v d=$((t1 - t0)) -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 / (d / 1e9) }')")
  if [ "$run" -eq 1 ]; then
    cmp "$path" "$scratch/www/big.bin" || { echo "https-bench: korvo get delivered other bytes" >&2; exit 1; }
  fi
  rm -f "$path" # handed over: the file is ours to remove
  echo "https-bench: run $run: curl ${r_curl[-1]}, korvo-uricat ${r_uricat[-1]}, curl -o file ${r_curlfile[-1]}, korvo get ${r_korvo[-1]} MiB/s" >&2
done
korvo_forget

# First byte of a fresh process, twice: the CA as the only certificate file (curl --cacert,
# SSL_CERT_FILE), and the CA in a certificate directory beside the system's bundle, as a CA a user
# trusts system-wide is found (curl --capath, which keeps its default bundle; SSL_CERT_DIR for
# korvo-uricat, with the system bundle as its file).
mkdir -p "$tls/dir"
cp "$tls/ca.pem" "$tls/dir/$(openssl x509 -hash -noout -in "$tls/ca.pem").0"
f_curl=() f_uricat=() c_fcurl=() c_furicat=() d_curl=() d_uricat=() c_dcurl=() c_duricat=()
for _ in 1 2 3 4 5 6 7; do
  read -r wall cpu < <(timed_cpu curl -sf --cacert "$tls/ca.pem" -r 0-0 -o /dev/null "$url")
  f_curl+=("$wall") c_fcurl+=("$cpu")
  read -r wall cpu < <(timed_cpu "$uricat" "$url" --length 1 -o /dev/null)
  f_uricat+=("$wall") c_furicat+=("$cpu")
  read -r wall cpu < <(timed_cpu curl -sf --capath "$tls/dir" -r 0-0 -o /dev/null "$url")
  d_curl+=("$wall") c_dcurl+=("$cpu")
  read -r wall cpu < <(timed_cpu env -u SSL_CERT_FILE SSL_CERT_DIR="$tls/dir" \
    "$uricat" "$url" --length 1 -o /dev/null)
  d_uricat+=("$wall") c_duricat+=("$cpu")
done

m() { printf '%s\n' "$@" | median; }
curl_rate=$(m "${r_curl[@]}")
echo "== 1 GiB over HTTPS from nginx on loopback, median of $runs run(s)"
printf '%-16s %10s %8s %14s\n' "" "MiB/s" "vs curl" "CPU s per GiB"
printf '%-16s %10s %8s %14s\n' curl "$curl_rate" 1.00 "$(m "${c_curl[@]}")"
printf '%-16s %10s %8s %14s\n' korvo-uricat "$(m "${r_uricat[@]}")" "$(ratio "$curl_rate" "$(m "${r_uricat[@]}")")" "$(m "${c_uricat[@]}")"
curl_rate=$(m "${r_curlfile[@]}")
printf '%-16s %10s %8s %14s\n' "curl -o file" "$curl_rate" 1.00 ""
printf '%-16s %10s %8s %14s\n' "korvo get" "$(m "${r_korvo[@]}")" "$(ratio "$curl_rate" "$(m "${r_korvo[@]}")")" "(in the service)"
ms() { awk -v s="$(m "$@")" 'BEGIN { printf "%.1f", s * 1000 }'; }
echo "first byte of a fresh process, median of 7 (wall ms, CPU ms in steps of 10):"
printf '  %-28s curl %6s %5s   korvo-uricat %6s %5s\n' "CA file only" \
  "$(ms "${f_curl[@]}")" "$(ms "${c_fcurl[@]}")" "$(ms "${f_uricat[@]}")" "$(ms "${c_furicat[@]}")"
printf '  %-28s curl %6s %5s   korvo-uricat %6s %5s\n' "CA dir + system bundle" \
  "$(ms "${d_curl[@]}")" "$(ms "${c_dcurl[@]}")" "$(ms "${d_uricat[@]}")" "$(ms "${c_duricat[@]}")"
echo "(korvo get runs from process start and includes starting the download in the service)"
