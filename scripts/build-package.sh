#!/usr/bin/env bash
# build-package.sh amd64|armhf|arm64: builds the Debian packages for one
# architecture with dpkg-buildpackage in a throwaway Debian 12 root (as root;
# the root is cached): natively for amd64, cross-built with -a for the ARM
# boxes, the test suite run under qemu-user there. The packages land in
# build/debian/ARCH/, whose .deb files it prints. DEB_BUILD_OPTIONS and
# DEB_BUILD_PROFILES are passed on; nocheck skips the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: build-package.sh amd64|armhf|arm64}
case $arch in
  amd64) profiles=() ;;
  armhf | arm64) profiles=(cross) ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "build-package.sh makes its build root with mmdebstrap: run it as root" >&2
  exit 2
fi
# The host's own tools only make the root; everything else is inside.
scripts/ensure-packages mmdebstrap util-linux iproute2
. scripts/lib/debian-root.sh

read -ra options <<<"${DEB_BUILD_OPTIONS:-}"
read -ra extra <<<"${DEB_BUILD_PROFILES:-}"
profiles+=("${extra[@]}")
case " ${options[*]} " in *" nocheck "*) profiles+=(nocheck) ;; esac
grep -q parallel= <<<"${options[*]}" || options+=("parallel=$(nproc)")

# The build dependencies of all three architectures, from debian/control,
# so that one cached root serves every build.
tarball=$(root_tarball build tar --variant=buildd --architectures=amd64,armhf,arm64 \
  --include=crossbuild-essential-armhf,crossbuild-essential-arm64,libc6-dev:armhf,libc6-dev:arm64 \
  --key "$(sed -n '/^Build-Depends:/,/^[^ ]/p' debian/control)" \
  --customize-hook='mkdir -p "$1/root/qh/debian"' \
  --customize-hook='copy-in debian/control /root/qh/debian' \
  --customize-hook='chroot "$1" apt-get -y -q build-dep /root/qh' \
  --customize-hook='chroot "$1" apt-get -y -q -a armhf -P cross build-dep /root/qh' \
  --customize-hook='chroot "$1" apt-get -y -q -a arm64 -P cross build-dep /root/qh' \
  --customize-hook='rm -rf "$1/root/qh"')

out=build/debian/$arch
work=$(mktemp -d "${TMPDIR:-/tmp}/qh-build-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
unpack_root "$tarball" "$work"
mkdir -p "$work/build/quillhorn"
# Builds side by side each pack the tree, which must not gain build/ from
# another meanwhile.
mkdir -p build/debian
tar --exclude=./build --exclude=./.git --exclude=./artifacts --exclude='*/node_modules' \
  -cf - . | tar -C "$work/build/quillhorn" -xf -

profile_list=$(IFS=,; echo "${profiles[*]}")
rm -rf "$out"
mkdir -p "$out"
log=$out/build.log
# The process tests bind fixed loopback ports: the root's own network
# namespace keeps them apart from anything else on the machine.
# The fault tests limit the processes of a spare user, which the kernel
# counts across namespaces: builds side by side each take their own.
case $arch in
  amd64) spare_uid=64990 ;;
  armhf) spare_uid=64991 ;;
  arm64) spare_uid=64992 ;;
esac
if ! in_root "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
  DEB_BUILD_OPTIONS="${options[*]}" QUILLHORN_SPARE_UID="$spare_uid" \
  /bin/sh -c 'cd /build/quillhorn && exec dpkg-buildpackage -b -uc -a"$1" ${2:+-P"$2"}' \
  sh "$arch" "$profile_list" >"$log" 2>&1; then
  tail -n 80 "$log" >&2
  echo "build-package.sh $arch: dpkg-buildpackage failed (last 80 lines above, all in $log)" >&2
  exit 1
fi
cp "$work"/build/*.deb "$work"/build/*.buildinfo "$work"/build/*.changes "$out"/
ls "$out"/*.deb
