#!/usr/bin/env bash
# build-package.sh amd64|armhf: builds the stripped release program and its
# Debian package build/pkg-ARCH/quillhorn_VERSION_ARCH.deb, and prints the
# package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: build-package.sh amd64|armhf}
dir=build/pkg-$arch
case $arch in
  amd64) toolchain=() ;;
  armhf) toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake) ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
rm -f "$dir"/quillhorn_*.deb
cmake --no-warn-unused-cli -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DQUILLHORN_DEB_PACKAGE=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
(cd "$dir" && cpack >/dev/null)
ls "$dir"/quillhorn_*_"$arch".deb
