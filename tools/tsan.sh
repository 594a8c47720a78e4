#!/usr/bin/env bash
# ThreadSanitizer run: builds the suite with -fsanitize=thread into build/tsan and runs the test
# labels whose code uses threads and processes. Not part of tools/test.sh (it is slow); run it by
# hand after touching locks, threads or shared objects.
#
#   tools/tsan.sh                 labels os, service, http, urifile, engine, client, tools
#   tools/tsan.sh 'os|service'    the labels matching a ctest label regex
#
# Exit status: ctest's (0 when every test passed and no race was reported).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

labels=${1:-'^(os|service|http|urifile|engine|client|tools)$'}
dir=build/tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
jobs=$(nproc)

echo "=== tsan: configure and build ($dir)"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  >/dev/null
cmake --build "$dir" -j "$jobs"

echo "=== tsan: test (labels $labels)"
# A report fails the test that produced it: the program ends with status 66 at its first race.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
ctest --test-dir "$dir" -L "$labels" -j "$jobs" --output-on-failure --no-tests=error
