# Throwaway Debian 12 roots for building and testing the packages, sourced by
# the scripts that need one. A root is made once by mmdebstrap from the
# machine's Debian sources, kept as a tarball in the cache for a week, and
# unpacked anew for every use, so that nothing a run does stays in it.

root_cache=${QUILLHORN_ROOT_CACHE:-/var/cache/quillhorn}

# The machine's own Debian sources, for the same mirror and suites.
root_mirrors() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    echo /etc/apt/sources.list.d/debian.sources
  elif [ -s /etc/apt/sources.list ]; then
    echo /etc/apt/sources.list
  else
    echo "deb http://deb.debian.org/debian bookworm main"
  fi
}

# Every root starts no service on install, and knows localhost by name.
root_setup='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d"
chmod 755 "$1/usr/sbin/policy-rc.d"
[ -s "$1/etc/hosts" ] || printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"'

# root_tarball NAME EXT [MMDEBSTRAP-OPTION...]: prints the cached tarball
# made with these options (and the text given after --key, such as the build
# dependencies a hook installs), making it first when it is missing or a
# week old. One maker at a time.
root_tarball() {
  local name=$1 ext=$2 key=""
  shift 2
  local opts=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --key ]; then
      key+=$2
      shift 2
    else
      opts+=("$1")
      shift
    fi
  done
  local mirror
  mirror=$(root_mirrors)
  [ ! -f "$mirror" ] || key+=$(sha256sum "$mirror")
  key=$(printf "%s\n" "${opts[@]}" "$root_setup" "$key" | sha256sum | cut -c1-16)
  local tar=$root_cache/$name-$key.$ext part=$root_cache/$name-$key.part.$ext
  mkdir -p "$root_cache"
  (
    flock 9
    if [ -z "$(find "$tar" -mtime -7 2>/dev/null)" ]; then
      # Another key's root may be unpacking for a run beside this one: only
      # those left alone for an hour go.
      find "$root_cache" -maxdepth 1 -name "$name-*.$ext" -mmin +60 -delete
      echo "making the $name root (mmdebstrap, cached in $root_cache)" >&2
      if ! mmdebstrap --quiet --mode=root "${opts[@]}" \
        --customize-hook="$root_setup" \
        bookworm "$part" "$mirror" >"$root_cache/$name.log" 2>&1; then
        cat "$root_cache/$name.log" >&2
        rm -f "$part"
        exit 1
      fi
      mv "$part" "$tar"
    fi
  ) 9>"$root_cache/$name.lock"
  echo "$tar"
}

# in_root DIR CMD...: runs CMD chrooted in the unpacked root DIR, in mount,
# process and network namespaces of its own (only a loopback device). The
# kernel ends every process and mount of the run with its namespaces, also
# when a step fails or the run is killed. The root is bound onto itself, so
# that its / is a mount point that a test may make private. The shell stays
# as the namespace's init and reaps the orphans that CMD leaves, which a
# command such as dpkg-buildpackage never waits for.
in_root() {
  local dir=$1
  shift
  unshare --mount --pid --net --fork --kill-child --propagation private -- \
    /bin/sh -c '
      ip link set lo up &&
      mount --bind "$0" "$0" &&
      mount -t proc proc "$0/proc" &&
      mkdir -p "$0/dev/shm" &&
      mount -t tmpfs -o mode=1777 tmpfs "$0/dev/shm" || exit 1
      exec 3<&0
      chroot "$0" "$@" <&3 3<&- &
      exec 3<&-
      wait $!' "$dir" "$@"
}

# unpack_root TARBALL DIR: a fresh copy of the root.
unpack_root() {
  mkdir -p "$2"
  tar -C "$2" -xf "$1"
}

# The machine's Debian sources as one-line "deb URI SUITE COMPONENTS...".
root_source_lines() {
  local mirror
  mirror=$(root_mirrors)
  if [ ! -f "$mirror" ]; then
    echo "$mirror"
  elif [[ $mirror == *.sources ]]; then
    awk '/^Types:/ { deb = / deb( |$)/ }
         /^URIs:/ { uri = $2 } /^Suites:/ { $1 = ""; suites = $0 }
         /^Components:/ { $1 = ""; comps = $0 }
         /^$/ { flush() } END { flush() }
         function flush(  n, s, i) {
           if (deb && uri != "") { n = split(suites, s, " ")
             for (i = 1; i <= n; i++) print "deb " uri " " s[i] comps }
           deb = 0; uri = ""
         }' "$mirror"
  else
    grep '^deb ' "$mirror"
  fi
}
