#!/usr/bin/env bash
# The main build: installs what is missing, then builds the library and its programs (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "built: build/release/src/libKorvoDownloadManager.so"
