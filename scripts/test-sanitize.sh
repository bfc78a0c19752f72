#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UBSan, again with plain char
# unsigned as on ARM, and the process tests once under valgrind's memcheck.
# A sanitizer or memcheck report anywhere, the handler's second process
# included, fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make g++ googletest libgtest-dev libgmock-dev valgrind util-linux
[ -n "${QUILLHORN_ISOLATED:-}" ] || exec scripts/isolate "scripts/${0##*/}" "$@"
jobs=$(nproc)
logs=$(mktemp -d /tmp/qh-memcheck.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# Handler runs as another user write their memcheck logs here too.
chmod 1777 "$logs"

# A report from a process whose status no test sees (the page side) still
# reaches the test's output, which is kept and searched.
suite() { # suite NAME [cmake args...]
  local name=$1; shift
  local log="build/$name/ctest.log"
  echo "--- $name"
  scripts/quiet cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Debug -DQUILLHORN_SANITIZE=ON "$@"
  scripts/quiet cmake --build "build/$name" -j "$jobs"
  if ! ctest --test-dir "build/$name" -j "$jobs" -V >"$log" 2>&1; then
    grep -E '(Passed|Failed|\*\*\*).* sec$' "$log" || true
    tail -120 "$log"
    echo "sanitize: $name failed" >&2
    exit 1
  fi
  if grep -nE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then
    echo "sanitize: reports in $name (full output in $log)" >&2
    exit 1
  fi
  grep -E 'tests passed' "$log"
}

suite asan
suite asan-unsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char

echo "--- valgrind"
vg="/usr/bin/valgrind;--error-exitcode=99;--trace-children=no;--child-silent-after-fork=no"
vg+=";--leak-check=full;--errors-for-leak-kinds=definite;--track-fds=no"
vg+=";--log-file=$logs/vg.%p"
scripts/quiet cmake -S . -B build/valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLHORN_STATIC_PIE=OFF "-DQUILLHORN_TEST_EMULATOR=$vg"
scripts/quiet cmake --build build/valgrind -j "$jobs"
ctest --test-dir build/valgrind -L process --output-on-failure
# ctest shows no output of passing tests: name what was skipped, and why.
awk '/: Skipped$/ { getline reason }
     /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "skipped under valgrind: " $4 ": " reason }' \
  build/valgrind/Testing/Temporary/LastTest.log
# A process that went on to start the player leaves a log without summary.
runs=$(grep -l 'ERROR SUMMARY: 0 errors' "$logs"/vg.* 2>/dev/null | wc -l)
bad=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/vg.* 2>/dev/null || true)
if [ "$runs" -eq 0 ] || [ -n "$bad" ]; then
  for f in $bad; do echo "--- $f"; cat "$f"; done
  echo "sanitize: memcheck found errors (or did not run: $runs logs)" >&2
  exit 1
fi
echo "sanitize: memcheck clean in $runs handler processes"
