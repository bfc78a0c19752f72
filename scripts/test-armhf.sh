#!/usr/bin/env bash
# The box's build: cross-compiled for 32-bit ARM, every test run under
# qemu-arm. GoogleTest is built for the target from Debian's sources.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make gcc gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf \
  qemu-user googletest
[ -n "${QUILLHORN_ISOLATED:-}" ] || exec scripts/isolate "scripts/${0##*/}" "$@"
scripts/quiet cmake --no-warn-unused-cli -S . -B build/armhf \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DCMAKE_BUILD_TYPE=Release
scripts/quiet cmake --build build/armhf -j "$(nproc)"
ctest --test-dir build/armhf -j "$(nproc)" --output-on-failure
# ctest shows no output of passing tests: name what was skipped, and why.
awk '/: Skipped$/ { getline reason }
     /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "skipped in the armhf run: " $4 ": " reason }' \
  build/armhf/Testing/Temporary/LastTest.log
