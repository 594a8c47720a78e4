#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole suite twice, as a
# Release build and as an AddressSanitizer + UndefinedBehaviorSanitizer build, with ctest in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

jobs=$(nproc)
status=0
failed_output=""

# The output of each failed test of the last ctest run in $1 (its last 60 lines), collected for the
# end of the run, where a log cut to its tail still shows why a test failed.
collect_failures() {
  local dir=$1 log=$1/Testing/Temporary/LastTest.log list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -f $list && -f $log ]] || return 0
  local name
  while IFS=: read -r _ name; do
    failed_output+=$'\n'"=== failed in $dir: $name"$'\n'
    failed_output+=$(awk -v name="$name" '
      { t = "Testing: " name; if (!on && substr($0, length($0) - length(t) + 1) == t) on = 1 }
      on { print }
      on && index($0, "\"" name "\" end time") == 1 { exit }' "$log" | tail -n 60)
  done < "$list"
}
for config in release asan; do
  dir=build/$config
  case $config in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_SANITIZE=ON) ;;
  esac
  echo "=== $config: configure and build"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $config: test"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if ! ctest --test-dir "$dir" -j "$((jobs * 2))" --output-on-failure --no-tests=error; then
    status=1
    collect_failures "$dir"
  fi
done
if [[ -n $failed_output ]]; then
  echo "=== output of the failed tests"
  printf '%s\n' "$failed_output"
fi
exit $status
