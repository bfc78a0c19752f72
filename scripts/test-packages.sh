#!/usr/bin/env bash
# Builds the Debian packages for the box (armhf) and for amd64 and checks what
# is in them: the control fields, the files and their modes, the program
# itself, and the lighttpd snippet serving the extracted program from a real
# lighttpd. The integration tests then run against the extracted amd64 tree.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian starts a server's system instance when it is installed; this stage
# runs its own, so none may start (and take port 80) behind its back.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=$policy
fi
trap '[ -z "$own_policy" ] || rm -f "$own_policy"' EXIT
scripts/ensure-packages cmake make g++ gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf \
  qemu-user binutils lighttpd curl

version=$(sed -n 's/^project(quillhorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
snippet=etc/lighttpd/conf-available/50-quillhorn.conf
# Short on purpose: the stand-in player's path must fit in 23 characters.
work=$(mktemp -d /tmp/qhpXXXXXX)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
  [ -z "$own_policy" ] || rm -f "$own_policy"
}
trap cleanup EXIT

passed=0
failed=0
# check NAME WANT GOT: compares two texts and reports a difference.
check() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' || true
  fi
}

# check_file NAME WANT_FILE GOT_FILE: compares two files byte for byte.
check_file() {
  if cmp -s "$2" "$3"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1"
    diff "$2" "$3" | head -20 | sed 's/^/    /' || true
  fi
}

error_page() {
  printf '<HTML>\n<BODY>\n<H3>Fehler: URL nicht erkannt, query_string=%s</H3><P>\n</BODY>\n</HTML>\n' "$1"
}

# The highest C library version that a binary asks for.
glibc_needed() {
  readelf -V "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1
}

check_package() {
  local arch=$1 deb=$2 root=$work/$1
  local bin=$root/usr/lib/cgi-bin/quillhorn
  echo "--- $deb"
  check "$arch: file name" "quillhorn_${version}_$arch.deb" "$(basename "$deb")"
  check "$arch: control fields" \
    "quillhorn
$version
$arch
libc6 (>= 2.34)" \
    "$(dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^[A-Za-z]*: //')"
  check "$arch: files, modes and owners" \
    "-rw-r--r-- root/root ./$snippet
-rwxr-xr-x root/root ./usr/lib/cgi-bin/quillhorn
-rw-r--r-- root/root ./var/www/html/VxMaskeB.htm
lrwxrwxrwx root/root ./var/www/html/cgi-bin/quillhorn -> ../../../../usr/lib/cgi-bin/quillhorn" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $3 = $4 = $5 = ""; print }' |
       sed 's/   */ /' | sort -k3)"
  mkdir -p "$root" "$work/control-$arch"
  dpkg-deb -e "$deb" "$work/control-$arch"
  check "$arch: conffiles" "/$snippet" "$(cat "$work/control-$arch/conffiles")"
  check "$arch: maintainer scripts" "postinst prerm" \
    "$(cd "$work/control-$arch" && find postinst prerm -perm -0755 | tr '\n' ' ' | sed 's/ $//')"

  dpkg-deb -x "$deb" "$root"
  check_file "$arch: form page" deploy/htdocs/VxMaskeB.htm "$root/var/www/html/VxMaskeB.htm"
  local machine=("Advanced Micro Devices X86-64") run=()
  if [ "$arch" = armhf ]; then
    machine=("ARM")
    run=(qemu-arm -L /usr/arm-linux-gnueabihf)
    check "$arch: hard-float ABI" "hard-float ABI" \
      "$(readelf -h "$bin" | grep -o 'hard-float ABI')"
  fi
  check "$arch: machine" "${machine[0]}" \
    "$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')"
  check "$arch: stripped" "" "$(readelf -S "$bin" | grep -o '\.symtab' || true)"
  # The C++ runtime is linked in: the box needs only its C library.
  check "$arch: shared libraries" "libc.so.6" \
    "$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  check "$arch: C library the Depends names" "2.34" "$(glibc_needed "$bin")"
  { printf 'Status: 400 Bad Request\nContent-type: text/html\n\n'; error_page x; } >"$work/want"
  env -i QUERY_STRING=x "${run[@]}" "$bin" >"$work/got"
  check_file "$arch: program runs" "$work/want" "$work/got"
  echo "$arch program: $(stat -c %s "$bin") bytes"
}

scripts/build-package.sh armhf >/dev/null
scripts/build-package.sh amd64 >/dev/null
check_package armhf "build/pkg-armhf/quillhorn_${version}_armhf.deb"
check_package amd64 "build/pkg-amd64/quillhorn_${version}_amd64.deb"
check_file "one snippet for both" "$work/armhf/$snippet" "$work/amd64/$snippet"

# The snippet in a lighttpd set up as Debian's is, alone and beside Debian's
# own CGI snippet, serving the extracted tree. Its settings are changed to a
# stand-in player that records its arguments.
echo "--- lighttpd with the snippet"
root=$work/amd64
cat >"$work/p" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" > "${0%/*}/args"
EOF
chmod 755 "$work/p"
sed -e "s|\"QUILLHORN_PLAYER\" *=> \"[^\"]*\"|\"QUILLHORN_PLAYER\" => \"$work/p\"|" \
    -e "s|\"QUILLHORN_WAVE_FILE\" *=> \"[^\"]*\"|\"QUILLHORN_WAVE_FILE\" => \"$work/w?.wav\"|" \
    "$root/$snippet" >"$work/snippet.conf"
check "snippet settings moved" 2 "$(grep -c "$work" "$work/snippet.conf")"
error_page x >"$work/error-page"
for with_cgi in no yes; do
  cgi_conf=""
  [ $with_cgi = no ] || cgi_conf="include \"/etc/lighttpd/conf-available/10-cgi.conf\""
  cat >"$work/lighttpd.conf" <<EOF
server.modules = ( "mod_indexfile", "mod_access", "mod_alias", "mod_redirect" )
server.document-root = "$root/var/www/html"
server.bind = "$work/sock"
server.errorlog = "$work/error.log"
$cgi_conf
include "$work/snippet.conf"
server.modules += ( "mod_staticfile" )
EOF
  rm -f "$work/sock" "$work/args"
  lighttpd -D -f "$work/lighttpd.conf" &
  server_pid=$!
  for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.05; done
  url=http://localhost/cgi-bin/quillhorn
  status=$(curl -s --unix-socket "$work/sock" -o "$work/got" -w '%{http_code}' -d S5 "$url?play" || true)
  check "lighttpd ($with_cgi 10-cgi): play status" 200 "$status"
  check_file "lighttpd ($with_cgi 10-cgi): play answers with the form page" \
    "$root/var/www/html/VxMaskeB.htm" "$work/got"
  for _ in $(seq 100); do [ -s "$work/args" ] && break; sleep 0.05; done
  check "lighttpd ($with_cgi 10-cgi): player started on the wave file" "$work/w5.wav" \
    "$(cat "$work/args" 2>/dev/null)"
  status=$(curl -s --unix-socket "$work/sock" -o "$work/got" -w '%{http_code}' "$url?x" || true)
  check "lighttpd ($with_cgi 10-cgi): other query status" 400 "$status"
  check_file "lighttpd ($with_cgi 10-cgi): other query gets the error page" \
    "$work/error-page" "$work/got"
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
done

# The real install, on a throwaway machine only (CI, or asked for): the
# package enables its snippet, lighttpd accepts the configuration, and the
# removal takes both away again.
if [ "$(id -u)" -eq 0 ] && { [ "${CI:-}" = true ] || [ "${QUILLHORN_TEST_INSTALL:-}" = 1 ]; } &&
  ! dpkg-query -W quillhorn >/dev/null 2>&1; then
  echo "--- dpkg install and removal of the amd64 package"
  enabled=/etc/lighttpd/conf-enabled/50-quillhorn.conf
  dpkg -i "build/pkg-amd64/quillhorn_${version}_amd64.deb" >/dev/null
  check "install: snippet enabled" "../conf-available/50-quillhorn.conf" "$(readlink "$enabled" || true)"
  check "install: lighttpd accepts the configuration" 0 \
    "$(lighttpd -tt -f /etc/lighttpd/lighttpd.conf >/dev/null 2>&1; echo $?)"
  check "install: program in place" yes "$([ -x /usr/lib/cgi-bin/quillhorn ] && echo yes)"
  dpkg -r quillhorn >/dev/null
  check "removal: snippet disabled" no "$([ -e "$enabled" ] && echo yes || echo no)"
  check "removal: program gone" no "$([ -e /usr/lib/cgi-bin/quillhorn ] && echo yes || echo no)"
  dpkg -P quillhorn >/dev/null
else
  echo "--- dpkg install skipped: runs as root with CI=true or QUILLHORN_TEST_INSTALL=1 only"
fi

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

if [ -d tests/integration ]; then
  echo "--- integration tests against the unpacked amd64 package"
  QUILLHORN_CGI=$root/usr/lib/cgi-bin/quillhorn \
    QUILLHORN_FORM_PAGE=$root/var/www/html/VxMaskeB.htm \
    scripts/test-web.sh
fi
