#!/usr/bin/env bash
# The Debian package, installed and purged in a scratch root.
#
# Builds the package (scripts/deb.sh, which runs lintian) into <build-dir>/deb, then, in a mount
# namespace of its own, makes a scratch root whose /usr, /etc and /var are overlays of the
# host's: dpkg in the root sees the host's packages (so the package's Depends must be met by
# them), and everything the package and its maintainer scripts write lands in the overlays'
# upper layers, never on the host. There it installs the package with dpkg -i, checks the
# programs, the man pages, the completion and the units, creates a node as the package's user,
# purges the package, and then reads the upper layers: what is left must be the operator's
# configuration, the package's system user and dpkg's own records, nothing else.
#
# Usage: tests/pkg/install.sh <build-dir>. Exits 77 (skipped) without root or the tools.
set -euo pipefail

build=$(cd "${1:?usage: install.sh <build-dir>}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg in a scratch root inside a mount namespace)"
for tool in dpkg-buildpackage dh unshare chroot; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs the packaging tools)"
done
grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system"

bash "$src/scripts/deb.sh" "$build/deb"
deb=$(ls "$build"/deb/veln_*_"$(dpkg-architecture -qDEB_HOST_ARCH)".deb)
version=$(dpkg-deb -f "$deb" Version)
# Depends: the libraries the programs link (ICU among them: name cleaning needs it), and ip.
depends=$(dpkg-deb -f "$deb" Depends)
for want in libicu libsodium libssl iproute2; do
  grep -q "$want" <<<"$depends" || { echo "FAIL: Depends lacks $want: $depends" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/veln-pkg.XXXXXX)
trap 'rm -rf "$tmp"' EXIT  # the mounts end with the namespace, before this runs
cp "$deb" "$tmp/veln.deb"

# A release carries the package beside the archive, signed like it.
if command -v minisign >/dev/null; then
  minisign -G -W -p "$tmp/release.pub" -s "$tmp/release.key" >/dev/null
  MINISIGN_KEY=$tmp/release.key DEB_DIR=$build/deb bash "$src/scripts/release.sh" "$build" "$tmp/rel" >"$tmp/release.log" 2>&1 ||
    { cat "$tmp/release.log"; echo "FAIL: release.sh with the package" >&2; exit 1; }
  rel=$tmp/rel/v$version/$(basename "$deb")
  [ -f "$rel" ] && [ -f "$rel.minisig" ] || { echo "FAIL: the release has no $(basename "$deb") with its .minisig" >&2; exit 1; }
  minisign -V -q -p "$tmp/release.pub" -m "$rel" || { echo "FAIL: the package's signature does not verify" >&2; exit 1; }
else
  echo "minisign is missing: the signed release with the package is not checked"
fi

# Everything below runs in the namespace; its exit status is the test's.
unshare --mount --propagation private bash -euo pipefail -s "$tmp" "$version" <<'INNER'
tmp=$1 version=$2
root=$tmp/root
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$root"
for d in usr etc var; do
  mkdir -p "$tmp/upper/$d" "$tmp/work/$d" "$root/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/upper/$d,workdir=$tmp/work/$d" "$root/$d" ||
    { echo "SKIP: cannot mount an overlay with its upper layer in $tmp"; exit 77; }
done
for l in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$l" ]; then
    ln -s "$(readlink "/$l")" "$root/$l"
  elif [ -d "/$l" ]; then
    mkdir -p "$tmp/upper/$l" "$tmp/work/$l" "$root/$l"
    mount -t overlay overlay -o "lowerdir=/$l,upperdir=$tmp/upper/$l,workdir=$tmp/work/$l" "$root/$l"
  fi
done
mkdir -p "$root/proc" "$root/dev" "$root/run" "$root/tmp"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"  # no /run/systemd/system: the scripts start no service
mount -t tmpfs tmpfs "$root/tmp"
cp "$tmp/veln.deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

if in_root dpkg-query -W veln >/dev/null 2>&1; then
  fail "veln is installed on this host already; the scratch root would not start empty"
fi
in_root dpkg -i /tmp/veln.deb || fail "dpkg -i failed (are the package's Depends installed here?)"

# The programs, from their installed paths.
got=$(in_root velnd -version)
[ "$got" = "velnd v$version" ] || fail "velnd -version printed \"$got\", want \"velnd v$version\""
in_root velnctl version | grep -qx "velnctl v$version" || fail "velnctl version"

# The package's user owns the configuration directory; a node made as that user is private.
[ "$(in_root stat -c %U:%a /etc/veln)" = veln:700 ] || fail "/etc/veln: $(in_root stat -c %U:%a /etc/veln)"
[ "$(in_root stat -c %U /var/lib/veln)" = veln ] || fail "/var/lib/veln not owned by veln"
in_root runuser -u veln -- velnctl init -name pkgtest -out /etc/veln/veln.toml >/dev/null ||
  fail "velnctl init as veln"
[ "$(in_root stat -c %U:%a /etc/veln/veln.toml)" = veln:600 ] || fail "veln.toml not veln's with mode 600"
in_root velnctl show -config /etc/veln/veln.toml | grep -q '^name: *pkgtest$' || fail "velnctl show"

# Man pages and completion are where man and bash-completion look.
for page in man8/velnd.8.gz man8/velnctl.8.gz man5/veln.toml.5.gz; do
  [ -s "$root/usr/share/man/$page" ] || fail "no /usr/share/man/$page"
  zcat "$root/usr/share/man/$page" | grep -q '^\.SH NAME' || fail "$page has no NAME section"
done
complete_words() {  # complete_words WORD...: what the installed completion offers for the last
  in_root bash -c 'source /usr/share/bash-completion/completions/velnctl
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velnctl; echo "${COMPREPLY[*]}"' _ "$@"
}
[ "$(complete_words velnctl pe)" = peers ] || fail "completion of 'velnctl pe': $(complete_words velnctl pe)"
[ "$(complete_words velnctl peers '')" = "ls add rm" ] || fail "completion of 'velnctl peers'"
[ "$(complete_words velnctl status -)" = "-control -json -nat" ] || fail "completion of 'velnctl status -'"

# The units: the installed programs' paths, and systemd's own check when it is here.
grep -q '^ExecStart=/usr/bin/velnd .*-control /run/veln/velnd.sock' "$root/lib/systemd/system/velnd.service" ||
  fail "velnd.service does not run /usr/bin/velnd with the control socket in /run/veln"
grep -q '^ExecStart=/usr/bin/velnd -config /etc/veln/%i.toml .*-control /run/veln/%i.sock -ifname veln-%i' \
  "$root/lib/systemd/system/velnd@.service" || fail "velnd@.service is not per instance"
if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
  out=$(in_root systemd-analyze verify velnd.service velnd@net1.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  if grep -i 'velnd' <<<"$out"; then fail "systemd-analyze verify complains about the units"; fi
else
  echo "systemd-analyze is missing: the units are not verified"
fi

in_root dpkg --purge veln >/dev/null || fail "dpkg --purge failed"
in_root dpkg-query -W veln >/dev/null 2>&1 && fail "veln still known to dpkg after the purge"
[ -f "$root/etc/veln/veln.toml" ] || fail "the purge removed the operator's configuration"

# What the install and purge left in the scratch root, beyond the operator's file, the user
# and dpkg's, man-db's and debconf's records.
left=$(cd "$tmp/upper" && find . ! -type d | sed 's|^\./||' | grep -Ev \
  '^etc/veln/veln\.toml$|^etc/(passwd|group|shadow|gshadow)-?$|^etc/\.pwd\.lock$|^var/lib/dpkg/|^var/log/|^var/cache/(man|debconf|ldconfig)/' || true)
[ -z "$left" ] || fail "left behind after the purge: $left"
echo "installed, checked and purged veln $version"
INNER
echo "PASS"
