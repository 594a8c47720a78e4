# shellcheck shell=bash
# Shared by the benchmark scripts that drive `korvo` (sourced, not run): timing, medians, ratios,
# and a private korvo service.
#
# Callers set `bench_name` (prefix of messages), `korvo` (the korvo command) and, before
# korvo_start_service, `scratch` (bench/nginx-lib.sh's bench_serve_big_file sets it).
#
#   now_ns                      the wall clock in nanoseconds
#   timed COMMAND...            runs COMMAND, prints its wall time in seconds ("%.3f")
#   median                      the median of the numbers on stdin, one a line
#   ratio A B                   B / A to two places ("n/a" when A is not positive): with times,
#                               how fast A's subject is against B's; with rates, A against B
#   korvo_start_service         starts korvo's own service: its runtime, registry, work and
#                               download directories under $scratch/korvo, nothing of the user's
#                               service, settings or cache; sets $downloads
#   korvo_stop_service          stops it (quietly; nothing when it is not running)
#   korvo_forget                empties the service's cache (`korvo clear`) and waits until the
#                               service has dropped the files, so the next run downloads afresh

# The clock is read from bash's own $EPOCHREALTIME: spawning `date` would add a process start
# (about a millisecond) to every millisecond-scale measurement.
now_ns() { local t=$EPOCHREALTIME; echo "${t/./}000"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
timed() { # command... -> seconds
  local t0 t1
  t0=$EPOCHREALTIME
  "$@"
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }

korvo_start_service() {
  mkdir -p "$scratch/korvo/run" "$scratch/korvo/registry"
  chmod 700 "$scratch/korvo/run"
  export XDG_RUNTIME_DIR=$scratch/korvo/run KORVO_REGISTRY_ROOT=$scratch/korvo/registry
  downloads=$scratch/korvo/downloads
  "$korvo" service start --work "$scratch/korvo/work" --downloads "$downloads" >/dev/null
}
korvo_stop_service() { "$korvo" service stop >/dev/null 2>&1 || true; }

korvo_forget() {
  "$korvo" clear >/dev/null
  for _ in $(seq 200); do
    "$korvo" ls | grep -q '^0 downloads$' && [ -z "$(ls -A "$downloads" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  echo "$bench_name: the service kept the download after korvo clear:" >&2
  "$korvo" ls >&2 || true
  ls -lA "$downloads" >&2 || true
  exit 1
}
