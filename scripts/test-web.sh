#!/usr/bin/env bash
# Integration tests: the handler behind lighttpd, Apache 2.4 and nginx with
# fcgiwrap, each started for real on a free loopback port (and, in a network
# of its own, on port 80 of a LAN address), and the form page in headless
# Chromium; the owner's page with quillhorn-admind and the playback daemon in
# Chromium too. QUILLHORN_CGI, QUILLHORN_OWNER and QUILLHORN_FORM_PAGE name
# other files to test than the build output and deploy/htdocs/VxMaskeB.htm.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ lighttpd apache2 nginx fcgiwrap chromium fonts-dejavu-core
  pkg-config libsystemd-dev libsndfile1-dev libasound2-dev libcrypt-dev python3)
# A machine may bring Node.js with npm from elsewhere; Debian's is the fallback.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
scripts/ensure-packages "${packages[@]}"

if [ -z "${QUILLHORN_CGI:-}" ]; then
  # The unit stage's build when there is one; otherwise a build of the
  # program alone, which needs no test libraries.
  if [ -f build/host/CMakeCache.txt ]; then
    dir=build/host
  else
    dir=build/web
    scripts/quiet cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  fi
  scripts/quiet cmake --build "$dir" --target quillhorn -j "$(nproc)"
  export QUILLHORN_CGI="$PWD/$dir/cgi/quillhorn"
fi

# The owner's side and the playback daemon, for owner.test.js: the playback
# stage's build when there is one, else a build of their own.
if [ -z "${QUILLHORN_OWNER_BUILD:-}" ]; then
  owner=build/playback
  if [ ! -f "$owner/CMakeCache.txt" ]; then
    owner=build/web-owner
    scripts/quiet cmake -S . -B "$owner" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DQUILLHORN_PLAYBACK=ON
  else
    # Made for older sources, its targets come only from a configure of
    # their own, not from one that the build starts halfway.
    scripts/quiet cmake -S . -B "$owner"
  fi
  scripts/quiet cmake --build "$owner" -j "$(nproc)" --target quillhorn quillhorn-owner \
    quillhorn-admind quillhorn-passwd qh_make_sound quillhorn-playd quillhorn-play qh_sounds
  export QUILLHORN_OWNER_BUILD="$PWD/$owner"
fi

cd tests/integration
# The browser driver is the only dependency; it is installed anew only when
# the installed one is not the locked version.
locked_ok=$(node -e '
  const want = require("./package-lock.json").packages["node_modules/playwright-core"].version;
  let have = "";
  try { have = require("./node_modules/playwright-core/package.json").version; } catch {}
  console.log(want === have ? "yes" : "no");')
[ "$locked_ok" = yes ] || ../../scripts/quiet npm ci --no-audit --no-fund
cd ../..
# The tests need the registry no more: they run in a network of their own.
[ -n "${QUILLHORN_ISOLATED:-}" ] || exec scripts/isolate "scripts/${0##*/}" "$@"

cd tests/integration
# In a network of its own the loopback device takes the client addresses of
# the address tests and the LAN addresses of the browser tests, whose servers
# (run unprivileged) listen on port 80 there; elsewhere those tests are
# skipped.
if [ "${QUILLHORN_ISOLATED:-}" = netns ]; then
  for a in $(node -e 'console.log(require("./lib/addresses").toAdd().join(" "))'); do
    ip addr add "$a" dev lo
  done
  echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start
fi
# One test file at a time, since each catches the fixed ports 9514 and
# 9515; a runner per file, because Node.js 18 has no --test-concurrency.
echo "web: Node.js $(node --version), $("${QUILLHORN_CHROMIUM:-chromium}" --version 2>/dev/null)"
failed=()
for f in *.test.js; do
  node --test --test-reporter=tap "$f" || failed+=("$f")
done
[ ${#failed[@]} -eq 0 ] || { echo "web: failed: ${failed[*]}" >&2; exit 1; }
