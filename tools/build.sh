#!/usr/bin/env bash
# The main build: installs what is missing, builds the library and its programs (Release), then
# runs `korvo demo`, the whole job on a private nginx and service. --no-demo only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "built: build/release/src/libKorvoDownloadManager.so and build/release/tools/korvo"
if [ "${1:-}" != "--no-demo" ]; then
  build/release/tools/korvo demo
fi
