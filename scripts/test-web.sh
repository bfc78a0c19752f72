#!/usr/bin/env bash
# Integration tests: the handler behind lighttpd, Apache 2.4 and nginx with
# fcgiwrap, each started for real on a free loopback port, and the form page
# in headless Chromium. QUILLHORN_CGI and QUILLHORN_FORM_PAGE name other files
# to test than the build output and deploy/htdocs/VxMaskeB.htm.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ lighttpd apache2 nginx fcgiwrap chromium fonts-dejavu-core)
# A machine may bring Node.js with npm from elsewhere; Debian's is the fallback.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# Debian starts a server's system instance when it is installed; the tests
# run their own, so none may start (and take port 80) behind their back.
policy=/usr/sbin/policy-rc.d
if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
scripts/ensure-packages "${packages[@]}"

if [ -z "${QUILLHORN_CGI:-}" ]; then
  # The unit stage's build when there is one; otherwise a build of the
  # program alone, which needs no test libraries.
  if [ -f build/host/CMakeCache.txt ]; then
    dir=build/host
  else
    dir=build/web
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  fi
  cmake --build "$dir" --target quillhorn -j "$(nproc)"
  export QUILLHORN_CGI="$PWD/$dir/cgi/quillhorn"
fi

cd tests/integration
# The browser driver is the only dependency; it is installed anew only when
# the installed one is not the locked version.
locked_ok=$(node -e '
  const want = require("./package-lock.json").packages["node_modules/playwright-core"].version;
  let have = "";
  try { have = require("./node_modules/playwright-core/package.json").version; } catch {}
  console.log(want === have ? "yes" : "no");')
[ "$locked_ok" = yes ] || npm ci --no-audit --no-fund --loglevel=error
# One test file at a time: each catches the fixed ports 9514 and 9515. As
# root the tests run in a network namespace of their own, with the client
# addresses of the address tests on its loopback device; elsewhere those
# tests are skipped.
run=(node --test --test-concurrency=1)
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  addresses=$(node -e 'console.log(require("./lib/addresses").toAdd().join(" "))')
  # shellcheck disable=SC2016
  unshare -n bash -c 'set -e
    ip link set lo up
    for a in $0; do ip addr add "$a" dev lo; done
    exec "$@"' "$addresses" "${run[@]}"
else
  "${run[@]}"
fi
