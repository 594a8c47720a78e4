#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer programs with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz and runs them.
#
#   tools/fuzz.sh                  list the targets
#   tools/fuzz.sh all [SECONDS]    run every target for SECONDS each (default 60)
#   tools/fuzz.sh TARGET [SECONDS] run one target
#
# Each run starts from the target's seed corpus (tests/<subsystem>/fuzz/corpus/<target>/, never
# written) and grows a working corpus in build/fuzz/corpus/<target>/. Crashing inputs land in
# build/fuzz/findings/<target>/; copy the ones worth keeping into the seed corpus, where the suite
# replays them on every run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh clang libclang-rt-14-dev

dir=build/fuzz
mapfile -t harnesses < <(ls tests/*/fuzz/*.cpp 2>/dev/null | sort)
names=()
for h in "${harnesses[@]}"; do names+=("$(basename "$h" .cpp)"); done

if [ $# -eq 0 ]; then
  echo "targets: ${names[*]}"
  echo "usage: tools/fuzz.sh all|TARGET [SECONDS]"
  exit 0
fi

target=$1
seconds=${2:-60}
if [ "$target" = all ]; then
  selected=("${names[@]}")
else
  selected=("$target")
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVO_SANITIZE=ON -DKORVO_FUZZ=ON >/dev/null
status=0
for name in "${selected[@]}"; do
  harness=$(ls tests/*/fuzz/"$name".cpp 2>/dev/null | head -n1 || true)
  if [ -z "$harness" ]; then
    echo "fuzz: no target $name (targets: ${names[*]})" >&2
    exit 2
  fi
  seeds=$(dirname "$harness")/corpus/$name
  cmake --build "$dir" --target "fuzz_$name" -j "$(nproc)" >/dev/null
  mkdir -p "$dir/corpus/$name" "$dir/findings/$name"
  echo "=== $name: $seconds s"
  # -fork keeps going after a finding, so one run reports every distinct crash it meets.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$dir/tests/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/findings/$name/" -print_final_stats=1 \
      "$dir/corpus/$name" "$seeds" 2>"$dir/findings/$name.log"; then
    status=1
    echo "fuzz: $name found a fault; see $dir/findings/$name/ and $dir/findings/$name.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$dir/findings/$name.log" || true
done
exit $status
