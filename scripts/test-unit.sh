#!/usr/bin/env bash
# Unit and process tests of the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make g++ googletest libgtest-dev libgmock-dev
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/host -j "$(nproc)"
ctest --test-dir build/host -j "$(nproc)" --output-on-failure
