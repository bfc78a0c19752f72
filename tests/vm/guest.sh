#!/bin/bash
# Runs in the test guest, never on a real machine: started at boot by the
# oneshot unit qh-vm.service from the data disk, it does what an owner does
# with both packages and reports every check on the console as
# "qh-vm: ok STEP: CHECK" or "qh-vm: FAIL STEP: CHECK: DETAIL". Its state is
# kept on the root disk across the reboot: phase 1 installs and presses,
# then reboots; phase 2 presses again, breaks the sound device, presses 200
# times, removes, purges, installs the previous release, upgrades twice and
# powers off. A short guest goes on from phase 1 to the broken device and
# ends with the purge. "qh-vm: sound BOOT NAME" tells the host which sounds the
# capture of that boot holds, in order.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
data=/mnt/qh
state=/var/lib/qh-vm
debs=/tmp/qh
sounds=/var/lib/quillhorn/sounds
mkdir -p "$state"
phase=$(cat "$state/phase" 2>/dev/null || echo 1)
# A guest emulated instruction by instruction (the host says so on the
# kernel's command line) runs many times slower than any box: its daemon
# gets a device buffer that rides out the emulator's stalls, and keeps the
# device open through a whole burst.
keep=2
dropins=/etc/systemd/system/quillhorn-playd.service.d
if grep -qw qh.emulated /proc/cmdline; then
  keep=10
  if [ ! -e "$dropins/slow.conf" ]; then
    mkdir -p "$dropins"
    printf '[Service]\nExecStart=\nExecStart=/usr/sbin/quillhorn-playd --buffer=500 --keep-open=%d\n' \
      $((keep * 1000)) >"$dropins/slow.conf"
    systemctl daemon-reload
  fi
fi
# Over QEMU's emulated cards the first pass of a freshly started dmix ring
# comes out with a click where it wraps, for aplay as for the daemon: the
# ring here (2.7 s on the HDA card, which takes at most 32 periods, and the
# 2 s that the USB card allows) is longer than the sounds measured, so that
# the measure judges the daemon.
printf 'defaults.dmix.%s.period_size 4096\ndefaults.dmix.%s.periods 32\n' \
  Audio Audio Intel Intel >/etc/asound.conf
# A short guest, told so by the host, leaves what its maintainer scripts and
# units do the same on every architecture to the other guest: it does not
# reboot, and ends with the purge.
short() { grep -qw qh.short /proc/cmdline; }
step=""
say() { echo "qh-vm: $*"; }
ok() { say "ok $step: $1"; }
fail() { say "FAIL $step: $1${2:+: $2}"; }
# check WHAT CMD...: CMD succeeds. On a failure the detail is $detail, or
# what the shell code in $why prints then.
check() {
  local what=$1 d
  shift
  if "$@"; then
    ok "$what"
    detail="" why=""
  else
    d=${detail:-}
    [ -z "${why:-}" ] || d=$(eval "$why" 2>&1 | tail -n 8 | tr '\n' '|')
    fail "$what" "$d"
    detail="" why=""
    return 1
  fi
}
expect() { if [ "$2" == "$3" ]; then ok "$1"; else fail "$1" "want '$2', got '$3'"; fi; }

# The guest runs emulated, where starting a program costs a good part of a
# second: the loops that poll wait with bash's read on a FIFO that never
# delivers, not with sleep, and presses are sent from bash itself.
mkfifo "$state/never" 2>/dev/null || [ -p "$state/never" ]
exec {never}<>"$state/never"
snooze() { read -r -t "$1" -u "$never" || true; }

# wait_for SECONDS CMD...: CMD succeeds within SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    snooze 0.2
  done
}

# The daemon's log and the trace lines since the last mark: the lines after
# as many as there were then.
playd_all() { journalctl -q -o cat -u quillhorn-playd.service; }
traces_all() { journalctl -q -o cat -t quillhorn; }
mark() {
  playd_all | wc -l >"$state/mark-playd"
  traces_all | wc -l >"$state/mark-traces"
}
playd_log() { playd_all | tail -n +"$(($(cat "$state/mark-playd") + 1))"; }
traces() { traces_all | tail -n +"$(($(cat "$state/mark-traces") + 1))"; }
# Not grep -q: under pipefail the reader killed by SIGPIPE would fail it.
logged() { playd_log | grep -x -- "$1" >/dev/null; }
traced() { traces | grep -F -- "$1" >/dev/null; }
is_active() { [ "$(active "$1")" = active ]; }
# The device's message follows the file, not only an exit status.
fault_logged() {
  playd_log | grep -E "^device hw:7 failed on $sounds/conte3\.wav: " | grep -v "exit status" >/dev/null
}
trace_lines_at_least() { [ "$(traces | wc -l)" -ge "$1" ]; }
last_finished() { playd_log | tail -n 1 | grep "^finished " >/dev/null; }
# Every playback substream of the card closed: no program holds the device.
device_closed() { ! cat /proc/asound/card*/pcm*p/sub*/status | grep -vx closed >/dev/null; }

# lighttpd takes connections: its unit counts as started before it listens.
listening() { (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; }

# press BODY: the form's POST through lighttpd; prints the status code, 000
# when no answer came within 60 s.
press() {
  local fd code=000 line
  exec {fd}<>/dev/tcp/127.0.0.1/80 || { echo 000; return; }
  printf 'POST /cgi-bin/quillhorn?play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#1}" "$1" >&"$fd"
  if read -r -t 60 -u "$fd" line; then
    code=${line#* }
    code=${code%% *}
  fi
  # The whole answer, so that the server ends the request as it would for a
  # browser.
  while read -r -t 60 -u "$fd" line; do :; done
  exec {fd}<&-
  echo "$code"
}

# press_and_hear N: "Klang N" through lighttpd, and the daemon says it
# played the whole sound.
press_and_hear() {
  mark
  expect "Klang $1 answers with the page" 200 "$(press "S$1=$1")"
  why='playd_log'
  check "conte$1.wav played to its end" wait_for 60 logged "finished $sounds/conte$1.wav"
  underruns
}

# The daemon's count of the device's underruns during the sound, if any,
# for a reader of a capture that lost some of it.
underruns() {
  local line
  playd_log | grep '^underruns ' | while read -r line; do say "note: $line"; done
}

# apt_clean WHAT ARGS...: apt as an owner types it, with no error or warning
# from apt, dpkg or a maintainer script. apt's note on its command line
# interface is for scripts, not for the packages.
apt_clean() {
  local what=$1 rc=0
  shift
  apt "$@" -y >"$state/apt.log" 2>&1 || rc=$?
  grep -v -x 'WARNING: apt does not have a stable CLI interface. Use with caution in scripts.' \
    "$state/apt.log" | grep -i -E '^(W|E):|warn|error|fail' >"$state/apt-bad.log"
  if [ "$rc" = 0 ] && [ ! -s "$state/apt-bad.log" ]; then
    ok "$what"
  else
    fail "$what" "apt exit status $rc"
    sed 's/^/    | /' "$state/apt.log"
  fi
}

active() { systemctl is-active "$1" 2>/dev/null; }
main_pid() { systemctl show -p MainPID --value "$1"; }

# The processes running a program of the packages, deleted or not.
package_processes() {
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2>/dev/null) || continue
    case $e in /usr/sbin/quillhorn-* | /usr/bin/quillhorn-* | /usr/lib/cgi-bin/quillhorn*)
      echo "${p#/proc/} $e" ;;
    esac
  done
}
package_sockets() {
  ss -Hxlp 2>/dev/null | grep quillhorn
  ss -Hulpn 2>/dev/null | grep -E ':951[45][[:space:]]'
  find /run/quillhorn -type s 2>/dev/null
}

# The daemons running, as they are after a press.
daemons_running() {
  press_and_hear 1
  expect "the playback daemon runs" active "$(active quillhorn-playd.service)"
  why='active quillhorn-traced.service'
  check "the trace collector runs" wait_for 20 is_active quillhorn-traced.service
}

phase1() {
  say "phase 1 on $(uname -m), $(nproc) CPU"

  step="apt install of both packages"
  apt_clean "apt install ./quillhorn_*.deb ./quillhorn-playback_*.deb" install \
    "$debs"/current/quillhorn_*.deb "$debs"/current/quillhorn-playback_*.deb
  expect "both installed" "ii ii " "$(dpkg-query -W -f='${db:Status-Abbrev}' quillhorn quillhorn-playback)"

  step="the page through the system's lighttpd"
  expect "lighttpd runs" active "$(active lighttpd.service)"
  expect "GET /VxMaskeB.htm" 200 \
    "$(curl -s -m 30 -o "$state/page" -w '%{http_code}' http://127.0.0.1/VxMaskeB.htm)"
  # quillhorn-admind makes the page from the sound list, the sample sounds
  # first among them.
  check "the page is the one made from the sound list" cmp -s "$state/page" \
    /var/lib/quillhorn/VxMaskeB.htm ||
    { ls -l /var/lib/quillhorn; journalctl -q -u quillhorn-admind.service | tail -n 10; }
  check "the page has the sample sounds' buttons" grep -q 'Klang 1' "$state/page" ||
    { ls -l /etc/lighttpd/conf-enabled; journalctl -q -u lighttpd.service | tail -n 10; }

  step="socket activation"
  expect "the sockets listen" "active active" \
    "$(active quillhorn-playd.socket) $(active quillhorn-traced.socket)"
  expect "no daemon before the first press" "inactive inactive" \
    "$(active quillhorn-playd.service) $(active quillhorn-traced.service)"
  step="Klang 1"
  press_and_hear 1
  say "sound 1 conte1"
  say "ring: $(grep -h -E '^(period|buffer)_size' /proc/asound/card*/pcm*p/sub*/hw_params | tr '\n' ' ')"
  expect "the daemon runs after the press" active "$(active quillhorn-playd.service)"
  # Again at once: the host measures both, the daemon's first sound after
  # its start and one on the device it keeps open.
  press_and_hear 1
  say "sound 1 conte1"
  why='traces'
  check "the press's trace lines in the journal" wait_for 20 \
    traced "play_wave_file() cmd=/usr/bin/quillhorn-play $sounds/conte1.wav"
  traces | wc -l >"$state/lines-per-press"

  step="aplay -l"
  aplay -l >"$state/aplay.log" 2>&1
  detail=$(tr '\n' '|' <"$state/aplay.log")
  check "the guest's sound card is listed" grep -qE '^card [0-9]+: ' "$state/aplay.log"
  say "card: $(grep -m1 -E '^card [0-9]+: ' "$state/aplay.log")"

  step="Stopp during a long sound"
  install -m 0644 "$data/long.wav" "$sounds/conte6.wav"
  mark
  expect "Klang 6 answers with the page" 200 "$(press S6=6)"
  check "the long sound plays" wait_for 60 logged "playing $sounds/conte6.wav"
  snooze 1
  expect "Stopp answers with the page" 200 "$(press STOP=1)"
  why='playd_log'
  check "the daemon stopped it" wait_for 60 logged "stopped $sounds/conte6.wav"
  underruns
  say "sound 1 long"
  check "the Stopp trace in the journal" wait_for 20 traced STOP

  if short; then
    say "the reboot, the install after the purge, the previous release and the upgrades: left to the other guest"
    rest
    return
  fi
  echo 2 >"$state/phase"
  sync
  say "end reboot"
  systemctl --no-block reboot
}

phase2() {
  say "phase 2, after the reboot"
  step="after the reboot"
  expect "no daemon yet" "active inactive" \
    "$(active quillhorn-playd.socket) $(active quillhorn-playd.service)"
  why='systemctl status --no-pager lighttpd.service'
  check "lighttpd takes connections" wait_for 60 listening
  press_and_hear 2
  say "sound 2 conte2"
  # The daemon logs a sound's end when the device counts it played; what
  # the mixer and the emulated card still hold then plays out before the
  # next step stops the daemon.
  snooze 2
  rest
}

# The playback failure, the burst, removal and purge; then, unless the
# guest is short, the install after them and the upgrades.
rest() {
  step="a playback failure shows its cause"
  # The device setting names a card the guest does not have.
  mkdir -p "$dropins"
  printf '[Service]\nExecStart=\nExecStart=/usr/sbin/quillhorn-playd --device=hw:7\n' \
    >"$dropins/zz-fault.conf"
  systemctl daemon-reload
  systemctl stop quillhorn-playd.service
  mark
  expect "Klang 3 answers with the page" 200 "$(press S3=3)"
  why='playd_log'
  check "the device's own message in the journal" wait_for 30 fault_logged
  say "fault: $(playd_log | grep -m1 'failed on')"
  rm "$dropins/zz-fault.conf"
  systemctl daemon-reload
  systemctl stop quillhorn-playd.service
  systemctl reset-failed quillhorn-playd.service quillhorn-playd.socket
  systemctl start quillhorn-playd.socket

  step="200 presses, 20 at a time"
  local per_press codes i j
  per_press=$(cat "$state/lines-per-press")
  mark
  : >"$state/codes"
  (
    local f k v n
    while [ ! -e "$state/burst-done" ]; do
      n=0
      for f in /proc/asound/card*/pcm*p/sub*/status; do
        while read -r k v; do
          [ "$k $v" != "state: RUNNING" ] || n=$((n + 1))
        done <"$f"
      done
      echo "$n"
      snooze 0.1
    done >"$state/running"
  ) &
  local sampler=$!
  local pids
  for ((i = 1; i <= 10; i++)); do
    pids=()
    for ((j = 1; j <= 20; j++)); do
      k=$(((i + j) % 6 + 1))
      press "S$k=$k" >>"$state/codes" &
      pids+=($!)
    done
    wait "${pids[@]}"
  done
  touch "$state/burst-done"
  wait "$sampler"
  rm -f "$state/burst-done"
  codes=$(grep -o 200 "$state/codes" | wc -l)
  expect "every press answered with the page" 200 "$codes"
  why='echo "$(traces | wc -l) of $((200 * per_press)) lines"'
  check "every press's trace lines in the journal ($per_press each)" wait_for 120 \
    trace_lines_at_least "$((200 * per_press))"
  why='playd_log'
  check "the last sound plays to its end" wait_for 60 last_finished
  why='cat /proc/asound/card*/pcm*p/sub*/status'
  check "the device is closed after the keep time" wait_for $((keep + 10)) device_closed
  playd_log >"$state/burst.log"
  detail=$(grep -c '^playing ' "$state/burst.log")
  check "sounds played" [ "$detail" -gt 0 ]
  detail=$(awk '
      /^playing / { if (cur != "") { print "playing " $2 " while " cur; exit 1 } cur = $2 }
      /^(stopped|finished) / { cur = "" }
      /failed/ { print; exit 1 }' "$state/burst.log")
  check "one sound at a time, by the daemon's log" [ -z "$detail" ]
  detail=$(grep -E 'Main process exited|Failed with result|terminated' "$state/burst.log" | tr '\n' '|')
  check "the daemon lived through it" [ -z "$detail" ]
  detail="$(sort -n "$state/running" | tail -n 1) at most"
  check "at most one stream on the card" [ "$(sort -n "$state/running" | tail -n 1)" -le 1 ]
  say "burst: $(grep -c '^playing ' "$state/burst.log") sounds started"

  step="remove with the daemons running"
  daemons_running
  apt_clean "apt remove" remove quillhorn quillhorn-playback
  detail=$(package_processes | tr '\n' '|')
  check "no process of the packages left" [ -z "$detail" ]
  detail=$(package_sockets | tr '\n' '|')
  check "no socket of the packages left, socket files included" [ -z "$detail" ]

  step="purge"
  # The administrator's own sound would stay, as it should.
  rm "$sounds/conte6.wav"
  apt_clean "apt purge" purge quillhorn quillhorn-playback
  expect "both gone from dpkg" "" "$(dpkg-query -W -f='${db:Status-Abbrev}' quillhorn quillhorn-playback 2>/dev/null)"
  detail=$(ls -d /etc/quillhorn /var/lib/quillhorn /usr/share/quillhorn /run/quillhorn \
    /usr/lib/cgi-bin/quillhorn /usr/sbin/quillhorn-* /usr/bin/quillhorn-* \
    /lib/systemd/system/quillhorn-* /etc/systemd/system/*/quillhorn-* \
    /etc/lighttpd/conf-*/*quillhorn* 2>/dev/null | tr '\n' ' ')
  check "nothing of them left" [ -z "$detail" ]
  check "but the system user" getent passwd quillhorn >/dev/null

  if short; then
    finish
    return
  fi

  step="install the previous release, upgrade to this one"
  apt_clean "apt install of the previous release" install "$debs"/previous/*.deb
  apt_clean "apt install of this release over it" install \
    "$debs"/current/quillhorn_*.deb "$debs"/current/quillhorn-playback_*.deb
  press_and_hear 4

  step="upgrade with the daemons running"
  daemons_running
  local old_playd old_traced pid e
  old_playd=$(main_pid quillhorn-playd.service)
  old_traced=$(main_pid quillhorn-traced.service)
  apt_clean "apt install of a newer version" install "$debs"/next/*.deb
  expect "the newer version installed" "$(dpkg-deb -f "$debs"/next/quillhorn-playback_*.deb Version)" \
    "$(dpkg-query -W -f='${Version}' quillhorn-playback)"
  for unit in quillhorn-playd:$old_playd quillhorn-traced:$old_traced; do
    pid=$(main_pid "${unit%%:*}.service")
    e=$(readlink "/proc/$pid/exe" 2>/dev/null)
    expect "${unit%%:*} runs the new program" "/usr/sbin/${unit%%:*} new" \
      "$e $([ "$pid" != "${unit#*:}" ] && echo new || echo "old pid $pid")"
  done
  press_and_hear 5
  finish
}

finish() {
  echo done >"$state/phase"
  sync
  say "end poweroff"
  systemctl --no-block poweroff
}

# Where apt's unprivileged downloader may read them, as a user's files are.
rm -rf "$debs"
cp -r "$data/debs" "$debs"
chmod -R a+rX "$debs"

case $phase in
  1) phase1 ;;
  2) phase2 ;;
  *) say "nothing to do in phase $phase"; say "end poweroff"; systemctl --no-block poweroff ;;
esac
