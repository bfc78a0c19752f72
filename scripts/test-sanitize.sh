#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UBSan, again with plain char
# unsigned as on ARM, and the process tests once under valgrind's memcheck.
# A sanitizer or memcheck report anywhere, the handler's second process
# included, fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make g++ googletest libgtest-dev libgmock-dev valgrind util-linux
jobs=$(nproc)
logs=$(mktemp -d /tmp/qh-sanitize.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# Runs as another user write their reports here too.
chmod 1777 "$logs"

# Reports go to files, so that one from a process whose status no test sees
# (the page side, or a player start) still counts.
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1"

reports() {
  local found
  found=$(find "$logs" -maxdepth 1 -type f -name "$1*" | sort)
  if [ -n "$found" ]; then
    for f in $found; do echo "--- $f"; cat "$f"; done
    echo "sanitize: reports in $2" >&2
    exit 1
  fi
}

suite() { # suite NAME [cmake args...]
  local name=$1; shift
  echo "--- $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Debug -DQUILLHORN_SANITIZE=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs" >/dev/null
  ctest --test-dir "build/$name" -j "$jobs" --output-on-failure
  reports asan "$name"
  reports ubsan "$name"
}

suite asan
suite asan-unsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char

echo "--- valgrind"
unset ASAN_OPTIONS UBSAN_OPTIONS
vg="/usr/bin/valgrind;--error-exitcode=99;--trace-children=no;--child-silent-after-fork=no"
vg+=";--leak-check=full;--errors-for-leak-kinds=definite;--track-fds=no"
vg+=";--log-file=$logs/vg.%p"
cmake -S . -B build/valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DQUILLHORN_TEST_EMULATOR=$vg" >/dev/null
cmake --build build/valgrind -j "$jobs" >/dev/null
ctest --test-dir build/valgrind -L process --output-on-failure
# A process that went on to start the player leaves a log without summary.
runs=$(grep -l 'ERROR SUMMARY: 0 errors' "$logs"/vg.* 2>/dev/null | wc -l)
bad=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/vg.* 2>/dev/null || true)
if [ "$runs" -eq 0 ] || [ -n "$bad" ]; then
  for f in $bad; do echo "--- $f"; cat "$f"; done
  echo "sanitize: memcheck found errors (or did not run: $runs logs)" >&2
  exit 1
fi
echo "sanitize: memcheck clean in $runs handler processes"
