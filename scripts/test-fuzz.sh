#!/usr/bin/env bash
# About a minute of libFuzzer over the request input, starting from the
# committed corpus of real requests. A crash, a sanitizer report or a broken
# page fails the stage; the input that caused it is kept in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make clang libclang-rt-dev
seconds=${QUILLHORN_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ scripts/quiet cmake -S . -B build/fuzz -DQUILLHORN_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/quiet cmake --build build/fuzz -j "$(nproc)" --target request_fuzz
root=$(pwd)
work=build/fuzz/work
rm -rf "$work"
mkdir -p "$work" build/fuzz/artifacts
# A small box cannot allocate a body of gigabytes: large allocations fail,
# as they would there, and take the handler's allocation-failure path.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=64"
# The target changes its directory at start, so every path is absolute.
status=0
build/fuzz/tests/fuzz/request_fuzz -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$root/build/fuzz/artifacts/" \
  "$root/$work" "$root/tests/fuzz/corpus" >build/fuzz/fuzz.log 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' build/fuzz/fuzz.log || true
if [ "$status" -ne 0 ]; then
  tail -60 build/fuzz/fuzz.log
  echo "fuzz: failed (status $status), inputs in build/fuzz/artifacts/" >&2
  exit 1
fi
echo "fuzz: no crash in ${seconds} s"
