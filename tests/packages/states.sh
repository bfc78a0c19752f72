#!/bin/bash
# Runs inside a throwaway Debian root, never on a real machine: takes the
# quillhorn package through every state dpkg knows, with lighttpd installed,
# removed and installed again, and after each step asks a freshly started
# lighttpd for the page and a button press. Where the snippet is enabled both
# give the form page; where not, no URL may give any file of the package.
# Then quillhorn-playback in this root without systemd.
# Usage: states.sh QUILLHORN.deb LIGHTTPD-DEB-DIR PREVIOUS-RELEASE.deb
#        QUILLHORN-PLAYBACK.deb ITS-DEPENDENCIES-DEB-DIR
set -uo pipefail
deb=$1
lighttpd_debs=$2
previous=$3
playback_deb=$4
playback_debs=$5
export DEBIAN_FRONTEND=noninteractive
page=/etc/quillhorn/VxMaskeB.htm
snippet=/etc/lighttpd/conf-available/50-quillhorn.conf
enabled=/etc/lighttpd/conf-enabled/50-quillhorn.conf
work=/tmp/states
mkdir -p "$work"
passed=0
failed=0

ok() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $step: $*"
}
expect() { if [ "$2" == "$3" ]; then ok; else fail "$1: want '$2', got '$3'"; fi; }

# dpkg with its output kept for a failure report.
run_dpkg() {
  if ! dpkg "$@" >"$work/dpkg.log" 2>&1; then
    fail "dpkg $*"
    sed 's/^/    /' "$work/dpkg.log"
  fi
}

# A copy of the package with another version and, optionally, a preinst.
repack() {
  local version=$1 preinst=$2 out=$3 tree=$work/repack
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  if [ -n "$preinst" ]; then
    printf '#!/bin/sh\n%s\n' "$preinst" >"$tree/DEBIAN/preinst"
    chmod 755 "$tree/DEBIAN/preinst"
  fi
  dpkg-deb -b "$tree" "$out" >/dev/null
}

# Every file of the package by checksum, to recognise one in an answer.
dpkg-deb -x "$deb" "$work/files"
find "$work/files" -type f -exec md5sum {} + | cut -d' ' -f1 >"$work/package-sums"
cp "$work/files$page" "$work/page"

# served on|off: starts lighttpd with its own configuration, asks for the
# page and presses a button; "on" wants the installed page from both, "off"
# wants neither to answer with a file of the package, nor any other URL.
served() {
  local want=$1 pid status url
  if [ ! -x /usr/sbin/lighttpd ]; then
    expect "no lighttpd, so the snippet is off" off "$want"
    return
  fi
  if ! lighttpd -tt -f /etc/lighttpd/lighttpd.conf >"$work/lt.log" 2>&1; then
    fail "lighttpd refuses its configuration: $(cat "$work/lt.log")"
    return
  fi
  mkdir -p /run/lighttpd /var/log/lighttpd /var/cache/lighttpd/uploads
  chown www-data: /var/log/lighttpd /var/cache/lighttpd/uploads
  lighttpd -D -f /etc/lighttpd/lighttpd.conf >"$work/lt.log" 2>&1 &
  pid=$!
  local up=no
  for _ in $(seq 100); do
    curl -s -m 5 -o /dev/null http://127.0.0.1/ && up=yes && break
    sleep 0.05
  done
  [ $up = yes ] || fail "lighttpd did not answer within 5 s: $(cat "$work/lt.log")"
  for url in /VxMaskeB.htm "/cgi-bin/quillhorn?play" /cgi-bin/quillhorn /cgi-bin/ \
    /quillhorn /usr/lib/cgi-bin/quillhorn /conf-available/50-quillhorn.conf; do
    local data=()
    [ "$url" != "/cgi-bin/quillhorn?play" ] || data=(-d S5=1)
    status=$(curl -s -m 10 -o "$work/body" -w '%{http_code}' "${data[@]}" "http://127.0.0.1$url")
    if [ "$want" = on ] && { [ "$url" = /VxMaskeB.htm ] || [ "$url" = "/cgi-bin/quillhorn?play" ]; }; then
      if [ "$status" = 200 ] && cmp -s "$work/body" "$(cat "$work/want-page")"; then ok; else
        fail "$url: want the page with 200, got $status: $(head -c 200 "$work/body")"
      fi
    elif grep -qx "$(md5sum <"$work/body" | cut -d' ' -f1)" "$work/package-sums"; then
      fail "$url serves a file of the package (status $status)"
    else
      ok
    fi
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
}

nothing_dangling() {
  local links
  links=$(find /etc/lighttpd -xtype l 2>/dev/null)
  expect "no dangling links" "" "$links"
}

install_lighttpd() { run_dpkg -i "$lighttpd_debs"/*.deb; }
echo "$page" >"$work/want-page"

step="lighttpd installed"
install_lighttpd

step="upgrade from the previous release keeps an edited page"
run_dpkg -i "$previous"
# Before the page was a configuration file, it lay in /var/www/html.
old_page=/var/www/html/VxMaskeB.htm
[ -f "$old_page" ] || old_page=$page
echo '<!-- edited before the upgrade -->' >>"$old_page"
cp "$old_page" "$work/old-edit"
run_dpkg -i --force-confold "$deb"
expect "edited page carried over" "" "$(cmp "$page" "$work/old-edit" 2>&1)"
echo "$work/old-edit" >"$work/want-page"
served on
run_dpkg -P quillhorn
echo "$page" >"$work/want-page"
expect "nothing left after the purge" "" "$(ls -A /etc/quillhorn /var/lib/quillhorn 2>/dev/null)"

step="first install, lighttpd present"
run_dpkg -i "$deb"
served on
expect "snippet enabled" ../conf-available/50-quillhorn.conf "$(readlink $enabled)"

step="upgrade keeps an edited page and snippet"
echo '<!-- edited by the administrator -->' >>"$page"
cp "$page" "$work/edited-page"
sed -i 's|^\(# The quillhorn handler\)|# edited\n\1|' "$snippet"
repack 99.1 "" "$work/up1.deb"
run_dpkg -i --force-confold "$work/up1.deb"
expect "edited page kept" "" "$(cmp "$page" "$work/edited-page" 2>&1)"
expect "edited snippet kept" 1 "$(grep -c '^# edited' "$snippet")"
echo "$work/edited-page" >"$work/want-page"
served on

step="upgrade keeps the administrator's disabling"
lighty-disable-mod quillhorn >/dev/null
repack 99.2 "" "$work/up2.deb"
run_dpkg -i "$work/up2.deb"
expect "snippet still disabled" no "$([ -e $enabled ] && echo yes || echo no)"
served off
lighty-enable-mod quillhorn >/dev/null
served on

step="abort-upgrade"
repack 99.3 "exit 1" "$work/bad.deb"
dpkg -i "$work/bad.deb" >/dev/null 2>&1 && fail "the failing upgrade succeeded"
expect "old version still installed" "install ok installed 99.2" \
  "$(dpkg-query -W -f='${Status} ${Version}' quillhorn)"
served on

step="abort-remove"
prerm=/var/lib/dpkg/info/quillhorn.prerm
cp "$prerm" "$work/prerm"
sed -i 's/^exit 0$/exit 1/' "$prerm"
dpkg -r quillhorn >/dev/null 2>&1 && fail "the failing removal succeeded"
cp "$work/prerm" "$prerm"
expect "still installed" installed "$(dpkg-query -W -f="\${db:Status-Status}" quillhorn)"
served on

step="remove"
run_dpkg -r quillhorn
expect "snippet disabled" no "$([ -e $enabled ] && echo yes || echo no)"
nothing_dangling
served off

step="install again after removal"
run_dpkg -i "$work/up2.deb"
served on

# The snippet stays in conf-available after a removal, so the administrator
# may enable it before the package comes back; lighty-enable-mod then exits 2.
step="install again while the snippet is enabled"
run_dpkg -r quillhorn
lighty-enable-mod quillhorn >/dev/null
expect "enabled by hand" ../conf-available/50-quillhorn.conf "$(readlink $enabled)"
run_dpkg -i "$work/up2.deb"
served on
lighty-disable-mod quillhorn >/dev/null
repack 99.4 "" "$work/up4.deb"
run_dpkg -i "$work/up4.deb"
expect "a later upgrade keeps the disabling" no "$([ -e $enabled ] && echo yes || echo no)"
served off

step="purge"
run_dpkg -P quillhorn
expect "nothing of the package left" "" \
  "$(ls -d /etc/quillhorn /var/lib/quillhorn $snippet $enabled /usr/lib/cgi-bin/quillhorn 2>/dev/null)"
nothing_dangling
served off

step="lighttpd goes first, then the package"
echo "$page" >"$work/want-page"
run_dpkg -i "$deb"
served on
run_dpkg -P lighttpd
run_dpkg -r quillhorn
nothing_dangling
run_dpkg -P quillhorn
nothing_dangling
expect "nothing left in /etc/lighttpd" "" "$(find /etc/lighttpd 2>/dev/null)"

step="package first, lighttpd later"
run_dpkg -i "$deb"
served off
step="lighttpd installed"
install_lighttpd
expect "snippet enabled by the trigger" ../conf-available/50-quillhorn.conf "$(readlink $enabled)"
served on

step="quillhorn-playback where systemd is not"
if command -v systemd-sysusers >/dev/null; then
  fail "this root has systemd-sysusers"
else
  run_dpkg -i "$playback_debs"/*.deb "$playback_deb"
  expect "the daemon's user, made by adduser, in the audio group" "audio quillhorn" \
    "$(id -nG quillhorn 2>&1 | tr ' ' '\n' | grep -x -e quillhorn -e audio | sort | xargs)"
fi

echo "package states: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
