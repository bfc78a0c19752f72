#!/usr/bin/env bash
# The packages stage, as Debian checks a package: builds the packages for
# amd64, armhf and arm64 (scripts/build-package.sh, each with its test
# suite), runs lintian --pedantic on every one, piuparts on the two amd64
# packages (install and purge, install-purge-install, with Recommends, and
# the upgrade from the previous release), the package states in a throwaway
# root with lighttpd answering after each step, both packages installed with
# apt in another with a sound played and stopped through lighttpd, and the
# integration tests against the unpacked amd64 package. Needs root; nothing
# is installed on this machine but the tools, and every root, mount and
# process of a run goes with it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "the packages stage makes throwaway roots and runs piuparts: run it as root" >&2
  exit 2
fi
work=$(mktemp -d /tmp/qh-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
scripts/ensure-packages mmdebstrap piuparts lintian util-linux iproute2 dpkg-dev \
  git cmake make g++
. scripts/lib/debian-root.sh
. scripts/lib/previous-release.sh
start=$(date +%s)
elapsed() { echo "$(($(date +%s) - start)) s"; }

passed=0
failed=0
result() {
  if [ "$1" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $2"
    [ -z "${3:-}" ] || sed 's/^/    /' "$3"
  fi
}

# All three builds at once; each has a root and a network of its own.
echo "--- build (amd64, armhf, arm64)"
pids=()
for arch in amd64 armhf arm64; do
  scripts/build-package.sh "$arch" >"$work/build-$arch.log" 2>&1 &
  pids+=($!)
done
i=0
for arch in amd64 armhf arm64; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  result "$rc" "build for $arch" "$work/build-$arch.log"
  i=$((i + 1))
  [ "$rc" != 0 ] || awk -v arch="$arch" '/% tests passed/ { print arch ": " $0 }' \
    "build/debian/$arch/build.log"
done
[ "$failed" -eq 0 ] || { echo "packages: $passed passed, $failed failed"; exit 1; }
deb=$(ls build/debian/amd64/quillhorn_*_amd64.deb)
playback_deb=$(ls build/debian/amd64/quillhorn-playback_*_amd64.deb)
echo "built in $(elapsed)"

echo "--- lintian --pedantic"
for d in build/debian/*/*.deb; do
  rc=0
  lintian --pedantic --fail-on error,warning "$d" >"$work/lintian.log" 2>&1 || rc=$?
  grep -E '^[EW]: ' "$work/lintian.log" >"$work/lintian-ew.log" || true
  [ -s "$work/lintian-ew.log" ] && rc=1
  result "$rc" "lintian $(basename "$d")" "$work/lintian.log"
done

echo "--- piuparts"
base=$(root_tarball piuparts tar.gz --variant=minbase --include=eatmydata)
old=$(previous_packages amd64 | grep /quillhorn_)
echo "upgrade from $(basename "$old")"
repo=$work/previous-repo
mkdir -p "$repo"
cp "$old" "$repo/"
(cd "$repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
mirror_args=()
first=1
while read -r _ uri suite comps; do
  if [ $first = 1 ]; then
    mirror_args+=(--mirror "$uri $comps")
    first=0
  else
    mirror_args+=(--extra-repo "deb $uri $suite $comps")
  fi
done < <(root_source_lines)
# piuparts mounts inside its chroot; a mount namespace of its own takes
# those away however piuparts ends, and a process namespace its children.
piuparts_run() {
  local name=$1
  shift
  unshare --mount --pid --fork --kill-child --propagation private -- \
    piuparts --basetgz "$base" -d bookworm "${mirror_args[@]}" --tmpdir "$work" \
    "$@" "$deb" "$playback_deb" >"$work/piuparts-$name.log" 2>&1
}
pids=()
names=(install-purge install-purge-install install-recommends upgrade)
piuparts_run install-purge --no-upgrade-test &
pids+=($!)
piuparts_run install-purge-install --no-upgrade-test --install-purge-install &
pids+=($!)
piuparts_run install-recommends --no-upgrade-test --install-recommends &
pids+=($!)
# The previous release is "in the archive" through a local repository, so
# that piuparts' own upgrade test installs it and upgrades to this package,
# quillhorn-playback coming new with it.
piuparts_run upgrade --no-install-purge-test --bindmount "$repo" \
  --extra-repo "deb [trusted=yes] file://$repo ./" &
pids+=($!)
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  grep -q '^.*PASS: All tests' "$work/piuparts-${names[$i]}.log" || rc=1
  if [ "$rc" = 0 ]; then
    result 0 ""
    echo "piuparts ${names[$i]}: PASS"
  else
    tail -n 60 "$work/piuparts-${names[$i]}.log" >"$work/piuparts-tail.log"
    result 1 "piuparts ${names[$i]}" "$work/piuparts-tail.log"
  fi
done
echo "piuparts done at $(elapsed)"

echo "--- package states in a throwaway root"
states=$(root_tarball states tar --variant=minbase --include=curl \
  --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
  --customize-hook='chroot "$1" apt-get -y -q install --download-only lighttpd' \
  --customize-hook='mkdir "$1/opt/lighttpd-debs" && mv "$1"/var/cache/apt/archives/*.deb "$1/opt/lighttpd-debs/"' \
  --customize-hook='chroot "$1" apt-get -y -q install --download-only --no-install-recommends libasound2 libsndfile1 adduser' \
  --customize-hook='mkdir "$1/opt/playback-debs" && mv "$1"/var/cache/apt/archives/*.deb "$1/opt/playback-debs/"')
root=$work/states-root
unpack_root "$states" "$root"
mkdir -p "$root/opt/qh"
cp "$old" "$root/opt/qh/previous.deb"
cp "$deb" "$playback_deb" tests/packages/states.sh "$root/opt/qh/"
rc=0
in_root "$root" /bin/bash /opt/qh/states.sh "/opt/qh/$(basename "$deb")" /opt/lighttpd-debs \
  /opt/qh/previous.deb "/opt/qh/$(basename "$playback_deb")" /opt/playback-debs \
  >"$work/states.log" 2>&1 || rc=$?
cat "$work/states.log"
result "$rc" "package states"
rm -rf "$root"

echo "--- both packages installed with apt, a sound played and stopped"
# The package lists stay, and what the packages need is in apt's cache, so
# that apt installs them in the root without a network.
playback=$(root_tarball playback tar --variant=minbase --include=curl,systemd \
  --skip=cleanup/apt \
  --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
  --customize-hook='chroot "$1" apt-get -y -q -o APT::Install-Recommends=1 install --download-only lighttpd libasound2 libsndfile1 adduser')
root=$work/playback-root
unpack_root "$playback" "$root"
mkdir -p "$root/opt/qh"
cp "$deb" "$playback_deb" tests/packages/playback.sh "$root/opt/qh/"
rc=0
in_root "$root" /bin/bash /opt/qh/playback.sh "/opt/qh/$(basename "$deb")" \
  "/opt/qh/$(basename "$playback_deb")" >"$work/playback.log" 2>&1 || rc=$?
cat "$work/playback.log"
result "$rc" "both packages with a sound"
rm -rf "$root"

echo "packages: $passed passed, $failed failed ($(elapsed))"
[ "$failed" -eq 0 ]

if [ -d tests/integration ]; then
  echo "--- integration tests against the unpacked amd64 package"
  tree=$work/amd64
  dpkg-deb -x "$deb" "$tree"
  QUILLHORN_CGI=$tree/usr/lib/cgi-bin/quillhorn \
    QUILLHORN_FORM_PAGE=$tree/etc/quillhorn/VxMaskeB.htm \
    QUILLHORN_LIGHTTPD_SNIPPET=$tree/etc/lighttpd/conf-available/50-quillhorn.conf \
    scripts/test-web.sh
fi
echo "packages stage: $(elapsed)"
