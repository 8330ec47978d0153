#!/usr/bin/env bash
# Builds the release files that `velnctl update` installs, from a build directory:
#
#   <out>/<version>/veln-<version>-<os>-<arch>.tar.gz   velnd and velnctl, stripped, mode 0755
#   <out>/<version>/SHA256SUMS                         "<sha256>  <archive name>" per archive
#   <out>/<version>/SHA256SUMS.minisig                 only when a minisign secret key is given
#
# Upload the three files to the release of tag <version> on the release server.
#
# Usage: scripts/release.sh <build-dir> [<out-dir>]   (out-dir defaults to <build-dir>/release)
# Environment: MINISIGN_KEY  minisign secret key file (unsigned release without it)
#              VERSION       the release's version (default: what `velnctl version` prints)
#              SOURCE_DATE_EPOCH  time stamp of the archive entries (default 0)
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
rm -f "$dir/SHA256SUMS.minisig"
if [ -n "${MINISIGN_KEY:-}" ]; then
  key=$(cd "$(dirname "$MINISIGN_KEY")" && pwd)/$(basename "$MINISIGN_KEY")
  (cd "$dir" && minisign -S -s "$key" -m SHA256SUMS -t "veln $version")
else
  echo "release: no MINISIGN_KEY given; SHA256SUMS is not signed" >&2
fi
echo "release: $dir"
ls -l "$dir"
