#!/bin/bash
# Runs inside a throwaway Debian root, never on a real machine: installs
# lighttpd, then both packages with apt, as an administrator would, starts
# the daemons as their units describe them (no systemd runs here, so
# systemd-socket-activate gives them the units' sockets, as the units' users)
# and presses the page's buttons through lighttpd. The sound card is ALSA's
# file plugin writing into a FIFO that the test reads. Then the sounds
# directory through upgrade, removal and purge.
# Usage: playback.sh QUILLHORN.deb QUILLHORN-PLAYBACK.deb
set -uo pipefail
deb=$1
playback_deb=$2
export DEBIAN_FRONTEND=noninteractive
sounds=/var/lib/quillhorn/sounds
units=/lib/systemd/system
work=/tmp/playback
card=/tmp/card
mkdir -p "$work"
passed=0
failed=0
step=""
ok() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $step: $*"
}
expect() { if [ "$2" == "$3" ]; then ok; else fail "$1: want '$2', got '$3'"; fi; }

run() {
  if ! "$@" >"$work/cmd.log" 2>&1; then
    fail "$*"
    sed 's/^/    /' "$work/cmd.log"
    return 1
  fi
}

wait_for() {
  local i
  for i in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# unit_key FILE KEY: the values of KEY in a unit file, one a line.
unit_key() { sed -n "s/^$2=//p" "$1"; }

# The sample bytes of a wave file of the sample sounds' form (a 44-byte
# header).
samples() { tail -c +45 "$1"; }

# cut_prefix GOT WANT: GOT is the start of WANT's samples, cut short.
cut_prefix() {
  local n
  n=$(stat -c %s "$1")
  samples "$2" >"$work/want"
  [ "$n" -gt 0 ] && [ "$n" -lt "$(stat -c %s "$work/want")" ] &&
    cmp -s -n "$n" "$1" "$work/want"
}

# whole GOT WANT: GOT is all of WANT's samples (and no more than silence
# after them).
whole() {
  local n
  samples "$2" >"$work/want"
  n=$(stat -c %s "$work/want")
  cmp -s -n "$n" "$1" "$work/want" && [ "$(stat -c %s "$1")" -ge "$n" ] &&
    [ -z "$(tail -c +$((n + 1)) "$1" | tr -d '\0' | head -c 1)" ]
}

le32() {
  local v=$1
  printf "\\$(printf %03o $((v & 255)))\\$(printf %03o $((v >> 8 & 255)))"
  printf "\\$(printf %03o $((v >> 16 & 255)))\\$(printf %03o $((v >> 24 & 255)))"
}

# long_wave FILE SECONDS: an administrator's own sound, noise in the sample
# sounds' format (16-bit mono, 22050 Hz).
long_wave() {
  local n=$((44100 * $2))
  {
    printf RIFF
    le32 $((36 + n))
    printf 'WAVEfmt '
    le32 16
    printf '\001\000\001\000'
    le32 22050
    le32 44100
    printf '\002\000\020\000data'
    le32 "$n"
    head -c "$n" /dev/urandom
  } >"$1"
}

# Processes of the daemon's user other than the daemon: it starts none.
players() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(stat -c %U "$p" 2>/dev/null)" = quillhorn ] &&
      [ "$(cat "$p/comm" 2>/dev/null)" != quillhorn-playd ] && echo "${p#/proc/}"
  done
}

press() {
  curl -s -m 10 -o "$work/body" -w '%{http_code}' \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "$1" \
    "http://127.0.0.1/cgi-bin/quillhorn?play"
}

step="apt install of both packages"
# The package lists and lighttpd, the sound libraries and adduser with their
# dependencies are in apt's cache; the root has no network.
run apt-get install -y -q lighttpd
cp "$deb" "$playback_deb" "$work/"
run apt-get install -y -q "$work/${deb##*/}" "$work/${playback_deb##*/}"
if [ "$(dpkg-query -W -f='${Status}|' quillhorn quillhorn-playback 2>&1)" != \
  "install ok installed|install ok installed|" ]; then
  fail "both packages are not installed; nothing else to test"
  exit 1
fi
ok

step="after the install"
expect "the daemon's user, in the audio group" "audio quillhorn" \
  "$(id -nG quillhorn 2>&1 | tr ' ' '\n' | grep -x -e quillhorn -e audio | sort | xargs)"
expect "no login for it" "/nonexistent /usr/sbin/nologin" \
  "$(getent passwd quillhorn | cut -d: -f6,7 | tr : ' ')"
expect "the samples copied" "" \
  "$(diff -r /usr/share/quillhorn/sounds "$sounds" 2>&1)"
expect "the sockets enabled" \
  "quillhorn-admind.socket quillhorn-playd-control.socket quillhorn-playd.socket quillhorn-traced.socket" \
  "$(ls /etc/systemd/system/sockets.target.wants | grep quillhorn | xargs)"
# The keeper of the sounds starts at boot, so the player page follows the list.
expect "quillhorn-admind enabled at boot" "quillhorn-admind.service" \
  "$(ls /etc/systemd/system/multi-user.target.wants | grep quillhorn | xargs)"
for u in quillhorn-playd.socket quillhorn-playd.service quillhorn-traced.socket \
  quillhorn-traced.service quillhorn-admind.socket quillhorn-admind.service; do
  run systemd-analyze verify "$units/$u" && ok
done

step="the daemons started as the units describe them"
# The journal: journald binds its own sockets when systemd gives it none,
# and reads its control group (this root's mounts go with it).
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup
/lib/systemd/systemd-journald >"$work/journald.log" 2>&1 &
wait_for test -S /run/systemd/journal/socket || fail "journald did not start"
start_unit() {
  local name=$1 service=$units/$1.service socket=$units/$1.socket args=() l
  while read -r l; do
    args+=(-l "$l")
    case $l in /*) install -d -m "$(unit_key "$socket" DirectoryMode)" "${l%/*}" ;; esac
  done < <(unit_key "$socket" ListenDatagram)
  local user group supp
  user=$(unit_key "$service" User)
  group=$(unit_key "$service" Group)
  supp=$(unit_key "$service" SupplementaryGroups)
  if grep -qx DynamicUser=yes "$service"; then
    user=65534 group=65534
  fi
  # shellcheck disable=SC2046
  systemd-socket-activate --datagram "${args[@]}" \
    setpriv --reuid="$user" --regid="$group" \
    $([ -n "$supp" ] && echo "--groups=$supp" || echo --clear-groups) -- \
    $(unit_key "$service" ExecStart) >"$work/$name.out" 2>"$work/$name.log" &
  wait_for grep -qs "Listening on ${args[-1]}" "$work/$name.log" ||
    fail "$name: $(cat "$work/$name.log")"
  while read -r l; do
    case $l in
    /*)
      chown "$(unit_key "$socket" SocketUser):$(unit_key "$socket" SocketGroup)" "$l"
      chmod "$(unit_key "$socket" SocketMode)" "$l"
      ;;
    esac
  done < <(unit_key "$socket" ListenDatagram)
}
start_unit quillhorn-traced
start_unit quillhorn-playd
expect "the request socket" "srw-rw---- root www-data" \
  "$(stat -c '%A %U %G' /run/quillhorn/play.sock)"

# The sound card: the file plugin over a null slave, writing the samples
# into a FIFO, which blocks the player until the test reads.
mkdir -p "$card"
mkfifo -m 0666 "$card/out"
cat >/etc/asound.conf <<EOF
pcm.!default {
  type file
  slave.pcm { type null }
  file "$card/out"
  format "raw"
}
EOF

mkdir -p /run/lighttpd /var/log/lighttpd /var/cache/lighttpd/uploads
chown www-data: /var/log/lighttpd /var/cache/lighttpd/uploads
lighttpd -D -f /etc/lighttpd/lighttpd.conf >"$work/lighttpd.log" 2>&1 &
wait_for curl -s -m 5 -o /dev/null http://127.0.0.1/ || fail "lighttpd did not start"

step='"Klang 1" plays conte1.wav'
timeout 20 cat "$card/out" >"$work/got1" &
reader=$!
expect "the page" 200 "$(press S1=1)"
cmp -s "$work/body" /etc/quillhorn/VxMaskeB.htm && ok ||
  fail "no form page in the answer: $(head -c 200 "$work/body")"
wait "$reader" || fail "the sound did not end: $(cat "$work/quillhorn-playd.log")"
whole "$work/got1" "$sounds/conte1.wav" && ok ||
  fail "the card got $(stat -c %s "$work/got1") bytes, not conte1.wav's samples"
wait_for grep -qsx "finished $sounds/conte1.wav" "$work/quillhorn-playd.log" ||
  fail "no 'finished' line: $(cat "$work/quillhorn-playd.log")"

step='"Stopp" cuts a long sound short'
# The administrator's own sound in place of a sample.
long_wave "$sounds/conte6.wav" 30
cp "$sounds/conte6.wav" "$work/own6.wav"
# 8000 bytes, then the rest at about twice the sound's pace, as a card would
# take it: the daemon writes into the FIFO, which holds it back.
timeout 30 sh -c '
  exec <"$2/out"
  dd bs=4000 count=2 iflag=fullblock status=none >"$1/got6"
  : >"$1/begun"
  while dd bs=4000 count=1 iflag=fullblock status=none >"$1/chunk" && [ -s "$1/chunk" ]; do
    cat "$1/chunk" >>"$1/got6"
    sleep 0.05
  done' sh "$work" "$card" &
reader=$!
expect "the page" 200 "$(press S6=6)"
wait_for test -e "$work/begun" || fail "the long sound did not start"
expect "Stopp answers with the page" 200 "$(press STOP=1)"
wait_for grep -qx "stopped $sounds/conte6.wav" "$work/quillhorn-playd.log" ||
  fail "no 'stopped' line: $(cat "$work/quillhorn-playd.log")"
wait "$reader" || fail "the sound did not end"
cut_prefix "$work/got6" "$sounds/conte6.wav" && ok ||
  fail "the card got $(stat -c %s "$work/got6") bytes, not the start of the long sound"
wait_for test -z "$(players)" || fail "players left: $(players)"

step="the traces land in the journal"
line="play_wave_file() cmd=/usr/bin/quillhorn-play $sounds/conte1.wav"
wait_for sh -c 'journalctl -q -t quillhorn -o cat | grep -qF "$1"' sh "$line" ||
  fail "no '$line' in the journal: $(journalctl -q -t quillhorn -o cat | tail -n 5)"
stop=$(journalctl -q -t quillhorn -o cat | grep -c 'STOP')
[ "$stop" -gt 0 ] && ok || fail "no STOP trace in the journal"

# The daemons go, as systemd would stop them before a removal.
kill $(jobs -p) 2>/dev/null
wait 2>/dev/null

step="an upgrade keeps the sounds directory as the administrator left it"
rm "$sounds/conte0.wav"
tree=$work/repack
dpkg-deb -R "$playback_deb" "$tree"
sed -i 's/^Version: .*/Version: 99.1/' "$tree/DEBIAN/control"
dpkg-deb -b "$tree" "$work/up.deb" >/dev/null
run dpkg -i "$work/up.deb"
expect "a removed sample stays removed" no "$([ -e "$sounds/conte0.wav" ] && echo yes || echo no)"
expect "an own sound stays" "" "$(cmp "$sounds/conte6.wav" "$work/own6.wav" 2>&1)"

step="purging quillhorn leaves the sounds alone"
run dpkg -P quillhorn
expect "sounds kept" "conte1.wav conte2.wav conte3.wav conte4.wav conte5.wav conte6.wav" \
  "$(ls "$sounds" | xargs)"

step="removal keeps the sounds"
run dpkg -r quillhorn-playback
expect "sounds kept" "conte1.wav conte2.wav conte3.wav conte4.wav conte5.wav conte6.wav" \
  "$(ls "$sounds" | xargs)"

step="purge takes the unchanged samples, keeps the administrator's"
echo changed >>"$sounds/conte2.wav"
run dpkg -P quillhorn-playback
expect "what is left" "conte2.wav conte6.wav" "$(ls "$sounds" | xargs)"
expect "an own sound stays" "" "$(cmp "$sounds/conte6.wav" "$work/own6.wav" 2>&1)"

step="installing again fills in the missing samples only"
run dpkg -i "$playback_deb"
expect "the samples back, the edited one kept" \
  "conte0.wav conte1.wav conte2.wav conte3.wav conte4.wav conte5.wav conte6.wav changed" \
  "$(ls "$sounds" | xargs) $(tail -c 8 "$sounds/conte2.wav")"
rm "$sounds/conte2.wav" "$sounds/conte6.wav"
run dpkg -P quillhorn-playback
expect "nothing left once only samples were there" "" "$(ls -d /var/lib/quillhorn 2>/dev/null)"

echo "playback: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
