#!/usr/bin/env bash
# The playback side: quillhorn-playd, quillhorn-play and quillhorn-traced
# with real aplay into ALSA's file plugin, behind lighttpd and the handler,
# under socket activation, and their units. Runs in a network namespace of
# its own (the stop and trace ports are fixed) and needs root for it, for
# another user's requests and for a private journal socket.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QH_PLAYBACK_ISOLATED:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "test-playback: needs root" >&2; exit 1; }
  # Debian starts a server's system instance when it is installed; the tests
  # run their own, so none may start behind their back.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=$policy
    trap 'rm -f "$own_policy"' EXIT
  fi
  scripts/ensure-packages cmake make g++ pkg-config libsystemd-dev systemd \
    alsa-utils lighttpd python3 util-linux iproute2
  [ -z "$own_policy" ] || rm -f "$own_policy"
  trap - EXIT
  echo "building..."
  cmake -S . -B build/playback -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLHORN_PLAYBACK=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/playback -j "$(nproc)" >/dev/null
  rm -rf build/playback/root
  DESTDIR=$PWD/build/playback/root cmake --install build/playback >/dev/null
  export QH_PLAYBACK_ISOLATED=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0"' "$0"
fi
export QUILLHORN_BUILD=$PWD/build/playback QUILLHORN_ROOT=$PWD/build/playback/root
cd tests/playd
exec python3 -m unittest -q test_playd test_traced test_web test_units
