#!/usr/bin/env bash
# The playback side: quillhorn-playd, quillhorn-play and quillhorn-traced,
# the daemon playing every common format (made here with Debian's encoders)
# into ALSA's file plugin, behind lighttpd and the handler, under socket
# activation, and their units; the owner's page behind lighttpd with
# quillhorn-admind. Needs root, for a network of its
# own (the stop and trace ports are fixed), another user's requests and a
# private journal socket.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QUILLHORN_ISOLATED:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "test-playback: needs root" >&2; exit 1; }
  scripts/ensure-packages cmake make g++ pkg-config libsystemd-dev systemd \
    libsndfile1-dev libasound2-dev libcrypt-dev lighttpd python3 util-linux iproute2 \
    sox flac vorbis-tools opus-tools lame
  scripts/quiet cmake -S . -B build/playback -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUILLHORN_PLAYBACK=ON -DBUILD_TESTING=OFF
  scripts/quiet cmake --build build/playback -j "$(nproc)"
  # The daemon as under its unit's seccomp filter, where openat2 is missing.
  cc -O2 -Wall -Wextra -o build/playback/no-openat2 tests/support/no_openat2.c
  # The device reporting an underrun as dmix does on a real card.
  cc -O2 -Wall -Wextra -shared -fPIC -o build/playback/pcm-xrun.so tests/support/pcm_xrun.c -ldl
  # The device whose start threshold is never reached.
  cc -O2 -Wall -Wextra -shared -fPIC -o build/playback/pcm-nostart.so tests/support/pcm_nostart.c -ldl
  # The device playing slower than its rate, or stuck.
  cc -O2 -Wall -Wextra -shared -fPIC -o build/playback/pcm-slow.so tests/support/pcm_slow.c -ldl
  rm -rf build/playback/root
  DESTDIR=$PWD/build/playback/root scripts/quiet cmake --install build/playback
  exec scripts/isolate "scripts/${0##*/}" "$@"
fi
[ "$QUILLHORN_ISOLATED" = netns ] || { echo "test-playback: no network namespace" >&2; exit 1; }
export QUILLHORN_BUILD=$PWD/build/playback QUILLHORN_ROOT=$PWD/build/playback/root
cd tests/playd
# Verbose: each test is named as it starts and its result as it ends, so a
# failure shows at once and a stage stopped for its time names the test.
exec python3 -m unittest -v test_playd test_control test_sound test_traced test_web test_units \
  test_owner
