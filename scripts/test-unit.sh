#!/usr/bin/env bash
# Unit and process tests of the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make g++ googletest libgtest-dev libgmock-dev
[ -n "${QUILLHORN_ISOLATED:-}" ] || exec scripts/isolate "scripts/${0##*/}" "$@"
scripts/quiet cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release
scripts/quiet cmake --build build/host -j "$(nproc)"
ctest --test-dir build/host -j "$(nproc)" --output-on-failure
