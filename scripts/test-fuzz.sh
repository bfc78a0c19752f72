#!/usr/bin/env bash
# About a minute of libFuzzer over the request input and another over the
# playback daemon's open-and-decode path, each starting from its committed
# corpus (real requests; a tiny file of every sound format). A crash, a
# sanitizer report or a broken page fails the stage; the input that caused
# it is kept in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make clang libclang-rt-dev pkg-config libsndfile1-dev libasound2-dev
seconds=${QUILLHORN_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ scripts/quiet cmake -S . -B build/fuzz -DQUILLHORN_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/quiet cmake --build build/fuzz -j "$(nproc)" --target request_fuzz sound_fuzz
root=$(pwd)
mkdir -p build/fuzz/artifacts
# A small box cannot allocate a body of gigabytes: large allocations fail,
# as they would there, and take the handler's allocation-failure path.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=64"
fuzz() { # fuzz TARGET CORPUS
  local work=build/fuzz/work-$1 log=build/fuzz/$1.log status=0
  rm -rf "$work"
  mkdir -p "$work"
  # The request target changes its directory at start, so every path is
  # absolute.
  "build/fuzz/tests/fuzz/$1" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$root/build/fuzz/artifacts/$1-" \
    "$root/$work" "$root/$2" >"$log" 2>&1 || status=$?
  echo "--- $1"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    echo "fuzz: $1 failed (status $status), inputs in build/fuzz/artifacts/" >&2
    exit 1
  fi
}
fuzz request_fuzz tests/fuzz/corpus
LSAN_OPTIONS="suppressions=$root/tests/fuzz/sound.supp" fuzz sound_fuzz tests/fuzz/sound-corpus
echo "fuzz: no crash in ${seconds} s each"
