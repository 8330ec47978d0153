#!/usr/bin/env bash
# Builds the release files that `velnctl update` installs, from a build directory:
#
#   <out>/<version>/veln-<version>-<os>-<arch>.tar.gz   velnd and velnctl, stripped, mode 0755
#   <out>/<version>/SHA256SUMS                         "<sha256>  <archive name>" per archive
#   <out>/<version>/SHA256SUMS.minisig                 only when a minisign secret key is given
#   <out>/<version>/veln_<version>_<arch>.deb           the Debian package, when DEB_DIR is given
#   <out>/<version>/veln_<version>_<arch>.deb.minisig   its signature, with the key
#
# Upload the files to the release of tag <version> on the release server.
#
# Usage: scripts/release.sh <build-dir> [<out-dir>]   (out-dir defaults to <build-dir>/release)
# Environment: MINISIGN_KEY  minisign secret key file (unsigned release without it)
#              VERSION       the release's version (default: what `velnctl version` prints)
#              SOURCE_DATE_EPOCH  time stamp of the archive entries (default 0)
#              DEB_DIR     where scripts/deb.sh left the package of this version (none without it)
set -euo pipefail

build=$(cd "${1:?usage: release.sh <build-dir> [<out-dir>]}" && pwd)
out=${2:-$build/release}
velnd=$build/cmd/velnd/velnd
velnctl=$build/cmd/velnctl/velnctl
[ -x "$velnd" ] && [ -x "$velnctl" ] || { echo "release: build velnd and velnctl first" >&2; exit 1; }

version=${VERSION:-$("$velnctl" version | awk '{print $2}')}
if ! [[ $version =~ ^[A-Za-z0-9._+~-]+$ ]] || [ "$version" = . ] || [ "$version" = .. ]; then
  echo "release: invalid version \"$version\"" >&2
  exit 1
fi
case "$(uname -s)" in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) echo "release: unsupported OS $(uname -s)" >&2; exit 1 ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "release: unsupported arch $(uname -m)" >&2; exit 1 ;;
esac

dir=$out/$version
name=veln-$version-$os-$arch.tar.gz
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$dir"
install -m 0755 "$velnd" "$velnctl" "$stage/"
strip "$stage/velnd" "$stage/velnctl" 2>/dev/null || true
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@${SOURCE_DATE_EPOCH:-0}" -cf - velnd velnctl | gzip -n -9 >"$dir/$name.tmp"
mv "$dir/$name.tmp" "$dir/$name"

# One line per archive in the directory, so releases for several platforms share one list.
(cd "$dir" && sha256sum --text veln-*.tar.gz >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)

# The Debian package of the same version, signed on its own: apt users check it with minisign -V.
signed=(SHA256SUMS)
if [ -n "${DEB_DIR:-}" ]; then
  debs=("$DEB_DIR"/veln_*.deb)
  [ -f "${debs[0]}" ] || { echo "release: no package in $DEB_DIR (run make deb)" >&2; exit 1; }
  for deb in "${debs[@]}"; do
    if [ "$(dpkg-deb -f "$deb" Version)" != "${version#v}" ]; then
      echo "release: $deb is not version $version" >&2
      exit 1
    fi
    install -m 0644 "$deb" "$dir/"
    signed+=("$(basename "$deb")")
  done
fi
for f in "${signed[@]}"; do rm -f "$dir/$f.minisig"; done
if [ -n "${MINISIGN_KEY:-}" ]; then
  key=$(cd "$(dirname "$MINISIGN_KEY")" && pwd)/$(basename "$MINISIGN_KEY")
  (cd "$dir" && minisign -S -s "$key" -m "${signed[@]}" -t "veln $version")
else
  echo "release: no MINISIGN_KEY given; ${signed[*]} not signed" >&2
fi
echo "release: $dir"
ls -l "$dir"
