#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole suite twice, as a
# Release build and as an AddressSanitizer + UndefinedBehaviorSanitizer build, with ctest in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

jobs=$(nproc)
status=0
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
  fi
done
exit $status
