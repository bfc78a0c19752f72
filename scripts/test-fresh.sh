#!/usr/bin/env bash
# The test command as a new user meets it: a minimal Debian 12 root (the
# minbase variant with git and ca-certificates, this machine's apt sources, a
# standard /etc/hosts) gets a clone of the committed HEAD, and runs the
# test command in it as CI does. Then `scripts/test load` and the demo, each
# alone in a root of its own. After each root: nothing it started still runs
# and no service is left enabled at boot. Everything in the roots comes from
# the Debian mirror and the npm registry.
#
# QUILLHORN_FRESH_ROOTS picks the roots (default "test load demo");
# QUILLHORN_FRESH_STAGES gives the first root's stages (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
if [ -n "${QUILLHORN_FRESH_ROOT:-}" ]; then
  # The run inside a fresh root: one level of roots proves it.
  echo "fresh: this is a fresh root already"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "fresh: needs root (it builds and enters Debian roots)" >&2; exit 1; }
scripts/ensure-packages mmdebstrap git curl util-linux
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "fresh: note: the roots test the committed HEAD, not the uncommitted changes"

roots=${QUILLHORN_FRESH_ROOTS:-test load demo}
cache=build/fresh
tarball=$cache/minbase.tar
archives=$cache/archives
mkdir -p "$archives/partial"
work=$(mktemp -d /var/tmp/qh-fresh.XXXXXX)

# The processes whose root directory lies in a root of this stage.
procs_in() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $r == "$1" || $r == "$1"/* ]] && echo "${p#/proc/}"
  done
  return 0
}

cleanup() {
  local pids
  pids=$(procs_in "$work")
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  # The mounts live in each root's own mount namespace, gone with its
  # processes; no mount of this namespace points into the roots.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

elapsed() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# One minimal root for all three, made again after a day so that it follows
# the mirror.
start=$SECONDS
if [ -z "$(find "$tarball" -mmin -1440 2>/dev/null)" ]; then
  echo "--- minbase root from the mirror"
  scripts/quiet mmdebstrap --variant=minbase --include=git,ca-certificates --quiet \
    bookworm "$cache/minbase.new.tar" /etc/apt/sources.list.d/*.sources
  mv "$cache/minbase.new.tar" "$tarball"
  echo "fresh: minbase root made in $(elapsed $((SECONDS - start)))"
fi

# Proxy settings, where the machine has any, reach the roots the same way.
proxy_env=()
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -z "${!v:-}" ] || proxy_env+=("$v=${!v}")
done
apt_proxy=$(apt-config dump 2>/dev/null | grep -iE '^Acquire::(https?|ftp)::Proxy' || true)

# make_root DIR: the minimal root with the machine's settings a Debian
# installer would have written, and a clone of the committed HEAD.
make_root() {
  local root=$1 f
  mkdir -p "$root"
  tar -C "$root" -xf "$tarball"
  printf 'quillhorn-fresh\n' >"$root/etc/hostname"
  cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	quillhorn-fresh

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  [ -z "$apt_proxy" ] || printf '%s\n' "$apt_proxy" >"$root/etc/apt/apt.conf.d/95proxy"
  # The authorities this machine trusts beyond Debian's own set (a proxy's,
  # say) are added as a local authority is.
  mkdir -p "$root/usr/local/share/ca-certificates"
  cat /usr/share/ca-certificates/*/*.crt 2>/dev/null >"$root.debian-cas" || true
  awk -v dir="$root/usr/local/share/ca-certificates" -v known="$root.debian-cas" '
    BEGIN { while ((getline l < known) > 0) { c = c l "\n"; if (l ~ /^-----END/) { have[c] = 1; c = "" } } }
    { c = c $0 "\n" }
    /^-----END/ { if (!(c in have)) { n++; printf "%s", c > (dir "/host-" n ".crt") } c = "" }
  ' /etc/ssl/certs/ca-certificates.crt
  if [ -n "$(ls "$root/usr/local/share/ca-certificates")" ]; then
    chroot "$root" update-ca-certificates >/dev/null 2>&1
  fi
  git clone -q --no-checkout "$repo" "$root/root/quillhorn"
  git -C "$root/root/quillhorn" checkout -q --detach "$(git rev-parse HEAD)"
  boot_links "$root" >"$root.boot-before"
}

# boot_links DIR: the servers a root starts at boot, as systemd's wants links
# of the multi-user and sockets targets (no systemd runs in a root to ask).
boot_links() {
  {
    find "$1/etc/systemd/system/multi-user.target.wants" -name '*.service' 2>/dev/null || true
    find "$1/etc/systemd/system/sockets.target.wants" -name '*.socket' 2>/dev/null || true
  } | sed "s|^$1||" | sort
}

# in_root DIR CMD...: runs CMD in the root as root with CI=true and no
# standard input, in a mount namespace of its own that has /proc, /sys, /dev
# (with devpts and shm) and /run as a machine's; the namespace, and with it
# every mount, ends with the command.
in_root() {
  local root=$1; shift
  unshare -m --propagation private bash -euc '
    root=$1; archives=$2; shift 2
    # The root is a mount of its own, as / is on a machine: tests that make
    # their mounts private start from it.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
    for n in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
      read -r name major minor <<<"$n"
      mknod -m 666 "$root/dev/$name" c "$major" "$minor"
    done
    mkdir -m 755 "$root/dev/pts"
    mkdir -m 1777 "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
    mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
    # Downloads are shared between the roots: a package comes from the
    # mirror once per run.
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" "$@"
  ' in_root "$root" "$PWD/$archives" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true QUILLHORN_FRESH_ROOT=1 "${proxy_env[@]}" \
    ${QUILLHORN_FUZZ_SECONDS:+QUILLHORN_FUZZ_SECONDS=$QUILLHORN_FUZZ_SECONDS} "$@" </dev/null
}

failed=()

# The packages in a root and their installed size.
installed() {
  chroot "$1" dpkg-query -W -f '${Installed-Size}\n' |
    awk '{ n++; s += $1 } END { printf "%d packages, %d MiB", n, s / 1024 }'
}

# check_root NAME DIR: nothing runs in the root, no service was enabled
# at boot, and what the run installed.
check_root() {
  local name=$1 root=$2 pids new
  pids=$(procs_in "$root")
  if [ -n "$pids" ]; then
    echo "FAIL: $name: still running after the run:"
    ps -o pid,args -p "$(echo $pids | tr ' ' ,)" | sed 's/^/    /' || true
    kill -KILL $pids 2>/dev/null || true
    failed+=("$name: processes left")
  fi
  new=$(comm -13 "$root.boot-before" <(boot_links "$root"))
  if [ -n "$new" ]; then
    echo "FAIL: $name: enabled at boot by the run:"
    printf '    %s\n' $new
    failed+=("$name: services enabled")
  fi
  echo "fresh: $name: $(installed "$root") installed in the end," \
    "$(du -sxm "$root" | cut -f1) MiB on disk"
}

# run_part NAME CMD...: a fresh root runs one command.
run_part() {
  local name=$1; shift
  local root=$work/$name status=0 t=$SECONDS
  echo "--- fresh root: $name"
  make_root "$root"
  echo "fresh: $name: $(installed "$root") installed in the minbase root"
  in_root "$root" "$@" || status=$?
  [ "$status" -eq 0 ] || failed+=("$name: status $status")
  check_root "$name" "$root"
  echo "fresh: $name: $(elapsed $((SECONDS - t)))"
  rm -rf --one-file-system "$root"
}

# The demo, driven as a person does: it serves, a sound is pressed and
# stopped, then Ctrl-C.
demo_part() {
  local root=$work/demo log=$work/demo.log t=$SECONDS pid url=http://127.0.0.1:8080 ok=yes
  echo "--- fresh root: demo"
  make_root "$root"
  # A session of its own, so that its process group gets the Ctrl-C as a
  # terminal's foreground group would; and SIGINT as a terminal leaves it,
  # not ignored as a shell leaves it for what it starts in the background.
  in_root "$root" perl -e '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die "exec: $!\n"' \
    bash -c 'cd /root/quillhorn && exec setsid scripts/demo' >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 900); do
    curl -sf -m 10 -o /dev/null "$url/" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  demo_check() { # demo_check WHAT PATTERN
    local i
    for i in $(seq 50); do grep -q -- "$2" "$log" && return 0; sleep 0.1; done
    echo "FAIL: demo: $1 (no line matching \"$2\")"
    ok=no
  }
  if curl -sf -m 10 -o /dev/null "$url/VxMaskeB.htm"; then
    curl -sf -m 10 -o /dev/null -d S3=3 "$url/cgi-bin/quillhorn?play" || { echo "FAIL: demo: press of S3"; ok=no; }
    demo_check "the press is traced" '^trace | .*play_wave_file'
    demo_check "the playback side plays the sound" '^sound | .*conte3\.wav'
    curl -sf -m 10 -o /dev/null -d STOP=1 "$url/cgi-bin/quillhorn?play" || { echo "FAIL: demo: press of STOP"; ok=no; }
    demo_check "the stop reaches the playback side" '^sound | \(stopped\|STOP: nothing\)'
  else
    echo "FAIL: demo: never served $url/VxMaskeB.htm"
    ok=no
  fi
  # Ctrl-C: SIGINT to the demo's process group, which is its session's
  # first: the demo leads both.
  local pgid
  pgid=$(procs_in "$root" | while read -r p; do ps -o pid=,sid= -p "$p"; done |
    awk '$1 == $2 { print $1; exit }')
  [ -z "$pgid" ] || kill -INT -- "-$pgid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: demo: still running 30 s after Ctrl-C"
    ok=no
    kill -KILL $(procs_in "$root") 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  demo_check "Ctrl-C ends the demo" '^demo ended'
  sed 's/^/  | /' "$log" | tail -40
  [ "$ok" = yes ] || failed+=("demo")
  # Debian's own servers, running or enabled, were what the demo must not
  # leave; check_root also sees any other process and boot link.
  for s in lighttpd apache2 nginx; do
    if ls "$root"/etc/systemd/system/*.wants/"$s".service >/dev/null 2>&1; then
      echo "FAIL: demo: $s.service enabled at boot"
    fi
  done
  check_root demo "$root"
  echo "fresh: demo: $(elapsed $((SECONDS - t)))"
  rm -rf --one-file-system "$root"
}

for r in $roots; do
  case $r in
    test) run_part test bash -c "cd /root/quillhorn && exec scripts/test ${QUILLHORN_FRESH_STAGES:-}" ;;
    load) run_part load bash -c 'cd /root/quillhorn && exec scripts/test load' ;;
    demo) demo_part ;;
    *) echo "fresh: unknown root: $r" >&2; exit 2 ;;
  esac
done

echo "fresh: $(elapsed $((SECONDS - start))) in all"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'fresh: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "fresh: passed: $roots"
