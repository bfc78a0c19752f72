# The previous release's packages, sourced by the stages that upgrade from
# it: the newest tag below this version, or, before the first tag, the last
# commit whose package CPack made. Built from its own tree by its own build
# script, it is exactly what an upgraded box has.

# previous_packages ARCH: prints the previous release's .deb files for ARCH,
# building them once into build/previous/.
previous_packages() {
  local arch=$1 version rev dir
  version=$(dpkg-parsechangelog -S Version)
  rev=$(git tag -l 'v*' --merged HEAD --sort=-version:refname |
    while read -r t; do [ "${t#v}" = "$version" ] || { echo "$t"; break; }; done)
  [ -n "$rev" ] || rev=4194e31
  if ! git rev-parse -q --verify "$rev^{commit}" >/dev/null; then
    echo "the previous release $rev is not in this clone (a shallow one?)" >&2
    return 1
  fi
  dir=build/previous/$(git rev-parse --short "$rev^{commit}")
  mkdir -p "$dir"
  (
    flock 9
    if ! ls "$dir"/out/*_"$arch".deb >/dev/null 2>&1; then
      rm -rf "$dir/src-$arch"
      mkdir -p "$dir/src-$arch" "$dir/out"
      git archive "$rev" | tar -C "$dir/src-$arch" -xf -
      if [ -d "$dir/src-$arch/debian" ]; then
        DEB_BUILD_OPTIONS=nocheck "$dir/src-$arch/scripts/build-package.sh" "$arch" >/dev/null
        cp "$dir/src-$arch"/build/debian/"$arch"/*_"$arch".deb "$dir/out/"
        rm -f "$dir"/out/*-dbgsym_*.deb
      else
        "$dir/src-$arch/scripts/build-package.sh" "$arch" >/dev/null
        cp "$dir/src-$arch"/build/pkg-"$arch"/quillhorn_*.deb "$dir/out/"
      fi
      rm -rf "$dir/src-$arch"
    fi
  ) 9>"$dir/$arch.lock"
  ls "$dir"/out/*_"$arch".deb
}
