#!/usr/bin/env bash
# Builds the Debian package of this tree with dpkg-buildpackage and checks it with lintian:
#
#   <out>/veln_<version>_<arch>.deb   (and its .buildinfo and .changes)
#
# The sources are copied to <out>/src/veln-<version> first (the files git knows, tracked or
# not ignored; every file but the build trees outside a git checkout), so the package comes
# from a clean tree and dpkg-buildpackage writes nothing next to the checkout. The package's
# cmake tree, <out>/obj, is kept between runs: a rebuild compiles only what changed.
#
# Usage: scripts/deb.sh <out-dir>
# Environment: LINTIAN=0 skips the lintian check.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:?usage: deb.sh <out-dir>}"
out=$(cd "$1" && pwd)
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || { echo "deb: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# The package's version is the project's: a release bump must reach debian/changelog too.
version=$(sed -n 's/^project(veln VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if [ "$deb_version" != "$version" ]; then
  echo "deb: debian/changelog is at $deb_version but CMakeLists.txt at $version; add a changelog entry" >&2
  exit 1
fi

tree=$out/src/veln-$version
rm -rf "$out/src"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$tree" -xf -
fi

# -nc: the copy is clean already, and a pre-clean would remove the kept cmake tree. ccache sees
# paths relative to <out> (compile directory, sources, include paths), so packages built in
# other places share its cache.
# debhelper gives the build a HOME of its own: name the cache, or each build starts an empty one.
export CCACHE_BASEDIR=$out CCACHE_NOHASHDIR=true
if command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir)
  export CCACHE_DIR
fi
(cd "$tree" && VELN_DEB_BUILDDIR="$out/obj" dpkg-buildpackage -b -nc -us -uc -j"$(nproc)") \
  >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log" >&2; echo "deb: dpkg-buildpackage failed; log: $out/build.log" >&2; exit 1; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
rm -f "$out"/veln*_"$version"_*
mv "$out/src"/veln*_"$version"_* "$out/"  # the package, its debug symbols, .buildinfo, .changes
deb=$out/veln_${version}_$arch.deb

if [ "${LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
fi
echo "deb: $deb"
