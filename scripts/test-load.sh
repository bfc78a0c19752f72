#!/usr/bin/env bash
# The handler behind lighttpd on a loopback port, run unprivileged: 2,000
# requests, 16 at a time, mixing play, stop and error requests. Fails unless
# every response is right, every stop arrives, every play starts the
# stand-in player and no handler process is left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages cmake make g++ lighttpd python3 util-linux
[ -n "${QUILLHORN_ISOLATED:-}" ] || exec scripts/isolate "scripts/${0##*/}" "$@"

# The handler alone, which needs no test libraries; the unit stage's build
# when there is one.
build=build/host
if [ ! -f "$build/CMakeCache.txt" ]; then
  build=build/load
  scripts/quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
fi
scripts/quiet cmake --build "$build" -j "$(nproc)" --target quillhorn

# Short, because the player's path holds at most 23 characters.
dir=$(mktemp -d /tmp/qhl.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"
mkdir -p "$dir/htdocs/cgi-bin" "$dir/log"
chmod 777 "$dir/log"
cp "$build/cgi/quillhorn" "$dir/htdocs/cgi-bin/quillhorn"
cp tests/load/VxMaskeB.htm "$dir/htdocs/"
printf '#!/bin/sh\necho "$1" >> %s/starts\n' "$dir" > "$dir/p"
chmod 755 "$dir/p"
: > "$dir/starts"
chmod 666 "$dir/starts"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QH_LOAD_DIR="$dir" QH_LOAD_PORT="$port" QH_LOAD_PLAYER="$dir/p"
uid_args=()
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  # A user of its own, so that every process it leaves is the test's.
  uid=64998
  run_as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  uid_args=(--uid "$uid")
fi
"${run_as[@]}" lighttpd -D -f tests/load/lighttpd.conf &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

status=0
timeout 300 python3 tests/load/drive.py --port "$port" --page "$dir/htdocs/VxMaskeB.htm" \
  --starts "$dir/starts" --exe "$dir/htdocs/cgi-bin/quillhorn" "${uid_args[@]}" \
  --requests 2000 --parallel 16 || status=$?
if [ "$status" -ne 0 ]; then
  tail -20 "$dir/log/error.log" 2>/dev/null || true
  echo "load: failed" >&2
  exit 1
fi
echo "load: passed"
