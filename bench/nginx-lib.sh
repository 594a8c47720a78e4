# Shared by the benchmark scripts (sourced, not run): a scratch directory, the 1 GiB test file and a
# private nginx serving it on a loopback port. After bench_serve_big_file, $url names the file.
#
#   BENCH_DIR   scratch directory to keep (and reuse the 1 GiB file from); default: a new temporary
#               directory, removed at exit
#
# Callers set `bench_name` (prefix of messages) and `size` (the file size in bytes) first.
# "/capped16m/NAME" and "/capped4m/NAME" serve the same files at 16 MB/s and 4 MB/s per request,
# "/logged/NAME" without a cap, each logging every request's "$request_uri $status $bytes_sent
# "$http_range"" to $scratch/logs/capped16m.log, capped4m.log and logged.log.
#
#   bench_make_video SECONDS       makes $scratch/www/video.mp4 (H.264 in MP4 with its index at the
#                                   end, about 3 Mbit/s, SECONDS long) unless it is there; sets video.
#   relay_start PORT RATE [total]   starts $relay (bench/capping_proxy.cpp, set by the caller) in
#                                   front of 127.0.0.1:PORT, capping each connection at RATE bytes a
#                                   second (with "total": all of them together); sets relay_port.
#                                   bench_cleanup stops it.

bench_nginx=/usr/sbin/nginx
nginx_pid=
scratch=
bench_keep=1
relay_pids=()

relay_start() { # port rate [total] -> sets relay_port
  local file=$scratch/logs/relay-$1-$2${3:+-$3}.port
  rm -f "$file"
  "$relay" "$1" "$2" ${3:+"$3"} > "$file" &
  relay_pids+=("$!")
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.05; done
  relay_port=$(head -1 "$file")
}

bench_make_video() { # seconds -> sets video
  video=$scratch/www/video.mp4
  if [ ! -f "$video" ]; then
    echo "$bench_name: making a $1 s video"
    ffmpeg -v error -y -f lavfi -i "testsrc=duration=$1:size=640x360:rate=25,noise=alls=30:allf=t" \
      -c:v libx264 -preset ultrafast -b:v 3M -g 50 -pix_fmt yuv420p "$video"
  fi
}

bench_cleanup() {
  for p in "${relay_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  relay_pids=()
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "$bench_keep" -eq 0 ] && [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}

# nginx in the foreground as one process (no user switch, so root and normal users alike), on a
# loopback port. Returns 1 when it did not come up (the caller looks at the log).
bench_start_nginx() { # port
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
    log_format bytes '\$request_uri \$status \$bytes_sent "\$http_range" \$msec \$request_time \$connection';
    server {
        listen 127.0.0.1:$port;
        root $scratch/www;
        location / { }
        # The same files served at a capped rate per request (so per connection), each request
        # logged with the bytes nginx sent for it.
        location /capped16m/ { alias $scratch/www/; limit_rate 16m; access_log $scratch/logs/capped16m.log bytes; }
        location /capped4m/ { alias $scratch/www/; limit_rate 4m; access_log $scratch/logs/capped4m.log bytes; }
        location /logged/ { alias $scratch/www/; access_log $scratch/logs/logged.log bytes; }
    }
}
CONF
  : > "$scratch/logs/error.log"
  "$bench_nginx" -p "$scratch/" -c "$scratch/nginx.conf" -e "$scratch/logs/error.log" \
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

# Makes the scratch directory and the file (1 MiB of random bytes repeated: cheap to write, and no
# run of zeros a transport could shortcut), starts nginx on a free port (a port someone else holds
# is retried with another) and sets $url. Installs bench_cleanup as the EXIT trap.
bench_serve_big_file() {
  [ -x "$bench_nginx" ] || { echo "$bench_name: $bench_nginx is missing (run tools/setup.sh)" >&2; exit 2; }
  scratch=${BENCH_DIR:-}
  if [ -z "$scratch" ]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvo-bench.XXXXXX")
    bench_keep=0
  fi
  trap bench_cleanup EXIT
  mkdir -p "$scratch/www" "$scratch/tmp" "$scratch/logs"
  local file=$scratch/www/big.bin
  if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne "$size" ]; then
    echo "$bench_name: generating a $((size / 1048576)) MiB file in $scratch"
    head -c 1048576 /dev/urandom > "$scratch/chunk"
    for _ in $(seq $((size / 1048576))); do cat "$scratch/chunk"; done > "$file"
    rm -f "$scratch/chunk"
  fi
  url=
  local port
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if bench_start_nginx "$port"; then
      url="http://127.0.0.1:$port/big.bin"
      return 0
    fi
    [ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; }
    grep -q "Address already in use" "$scratch/logs/error.log" || {
      echo "$bench_name: nginx did not start:" >&2
      cat "$scratch/logs/error.log" >&2
      exit 1
    }
  done
  echo "$bench_name: no free port for nginx" >&2
  exit 1
}
