#!/usr/bin/env bash
# velnctl update against a local release server (tests/e2e/release_server.py on 127.0.0.1): a
# release built by scripts/release.sh and signed with a minisign key made here, installed into a
# temporary directory; tampered, foreign-signed, unsigned, unsafe and private releases; and a
# server that answers slowly, too much, in circles or with broken JSON. Needs no root.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
VELNCTL=$BUILD/cmd/velnctl/velnctl
[ -x "$VELNCTL" ] && [ -x "$BUILD/cmd/velnd/velnd" ] || { echo "update: build velnd and velnctl first" >&2; exit 1; }
if ! command -v minisign >/dev/null; then
  echo "update: minisign is not installed (scripts/setup.sh); skipping"
  exit 77
fi

W=$(mktemp -d /tmp/veln-update-e2e.XXXXXX)
SERVER_PID=
cleanup() {
  local rc=$?
  set +e
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  if [ $rc -ne 0 ] && [ -f "$W/server.log" ]; then echo "---- server log"; tail -30 "$W/server.log"; fi
  rm -rf "$W"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

# --- Keys, the release, the server's directory. ---
minisign -G -W -p "$W/good.pub" -s "$W/good.key" >/dev/null
minisign -G -W -p "$W/other.pub" -s "$W/other.key" >/dev/null
PUB=$(sed -n 2p "$W/good.pub")
[ ${#PUB} -eq 56 ] || fail "unexpected public key text: $PUB"

VERSION=v2.5.0 MINISIGN_KEY="$W/good.key" bash "$SRC/scripts/release.sh" "$BUILD" "$W/rel" >/dev/null 2>&1 \
  || fail "release.sh failed"
REL=$W/rel/v2.5.0
# An older, genuinely signed release (the same executables under an older version).
VERSION=v2.4.0 MINISIGN_KEY="$W/good.key" bash "$SRC/scripts/release.sh" "$BUILD" "$W/rel" >/dev/null 2>&1 \
  || fail "release.sh v2.4.0 failed"
ARCHIVE=$(cd "$REL" && ls veln-v2.5.0-*.tar.gz)
[ "$ARCHIVE" = "veln-v2.5.0-$(uname -s | tr A-Z a-z)-amd64.tar.gz" ] || [ "$(uname -m)" != x86_64 ] \
  || fail "archive name $ARCHIVE"
[ -f "$REL/SHA256SUMS.minisig" ] || fail "release.sh wrote no signature"
mkdir -p "$W/unpacked"
tar -C "$W/unpacked" -xzf "$REL/$ARCHIVE"

SRV=$W/srv
# repo OWNER/NAME [FILES...]: a repository whose latest release v2.5.0 holds copies of FILES.
repo() {
  local r=$1; shift
  mkdir -p "$SRV/$r/v2.5.0"
  echo v2.5.0 >"$SRV/$r/latest"
  [ $# -gt 0 ] && cp "$@" "$SRV/$r/v2.5.0/"
  return 0
}
# sign DIR KEY: writes DIR/SHA256SUMS for the archive there and signs it.
sign() {
  (cd "$1" && sha256sum "$ARCHIVE" >SHA256SUMS && minisign -S -s "$2" -m SHA256SUMS >/dev/null)
}

repo veln/good "$REL/$ARCHIVE" "$REL/SHA256SUMS" "$REL/SHA256SUMS.minisig"
repo priv/repo "$REL/$ARCHIVE" "$REL/SHA256SUMS" "$REL/SHA256SUMS.minisig"
repo veln/tampered "$REL/$ARCHIVE" "$REL/SHA256SUMS" "$REL/SHA256SUMS.minisig"
printf 'x' | dd of="$SRV/veln/tampered/v2.5.0/$ARCHIVE" bs=1 seek=100 conv=notrunc 2>/dev/null
repo veln/otherkey "$REL/$ARCHIVE"
sign "$SRV/veln/otherkey/v2.5.0" "$W/other.key"
repo veln/unsigned "$REL/$ARCHIVE" "$REL/SHA256SUMS"
mkdir -p "$SRV/veln/old/v2.4.0"
echo v2.4.0 >"$SRV/veln/old/latest"
cp "$W/rel/v2.4.0/"* "$SRV/veln/old/v2.4.0/"
repo dl/huge "$REL/$ARCHIVE" "$REL/SHA256SUMS.minisig"
repo dl/slow
repo dl/loop

# Archives that try to leave the temporary directory, each correctly listed and signed.
evil() {  # evil NAME KIND ENTRY
  repo "evil/$1"
  python3 - "$SRV/evil/$1/v2.5.0/$ARCHIVE" "$2" "$3" "$W/unpacked" <<'EOF'
import io, sys, tarfile
out, kind, entry, unpacked = sys.argv[1:]
with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as t:
    if kind == "file":
        data = b"escaped\n"
        info = tarfile.TarInfo(entry)
        info.size, info.mode = len(data), 0o755
        t.addfile(info, io.BytesIO(data))
    elif kind == "symlink":
        info = tarfile.TarInfo(entry)
        info.type, info.linkname, info.mode = tarfile.SYMTYPE, "/bin/sh", 0o777
        t.addfile(info)
    for name in ("velnd", "velnctl"):
        if kind == "symlink" and name == entry:
            continue
        t.add(f"{unpacked}/{name}", arcname=name)
EOF
  sign "$SRV/evil/$1/v2.5.0" "$W/good.key"
}
evil dotdot file "../x"
evil abs file "/etc/veln-update-e2e-x"
evil climb file "a/../../x"
evil symlink symlink velnd
tar -tzPf "$SRV/evil/abs/v2.5.0/$ARCHIVE" | grep -x /etc/veln-update-e2e-x >/dev/null || fail "absolute entry not stored as such"

python3 "$SRC/tests/e2e/release_server.py" "$SRV" "$W/port" 2>"$W/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do [ -f "$W/port" ] && break; sleep 0.1; done
[ -f "$W/port" ] || fail "release server did not start"
BASE=http://127.0.0.1:$(cat "$W/port")

# --- Running velnctl update. ---
# The run's temporary directory goes under $TMPD, beside a canary where "../x" would land.
TMPD=$W/tmp
mkdir -p "$TMPD"
echo canary >"$TMPD/x"
INST=$W/inst

reset_install() {
  rm -rf "$INST"
  mkdir -p "$INST"
  echo "old velnd" >"$INST/velnd"
  echo "old velnctl" >"$INST/velnctl"
}

# update REPO [ARGS...]: runs velnctl update into $INST; output in $W/out, $W/err, status in RC.
update() {
  local r=$1; shift
  RC=0
  env TMPDIR="$TMPD" VELN_UPDATE_TEST_TIMEOUT_MS=2000 \
    "$VELNCTL" update -gitea-base "$BASE/" -repo "$r" -install-dir "$INST" "$@" \
    >"$W/out" 2>"$W/err" || RC=$?
}

# Nothing left in the temporary directory but the canary, which is unchanged.
check_tmp() {
  [ "$(ls -A "$TMPD")" = x ] || fail "$1: left in the temporary directory: $(ls -A "$TMPD")"
  [ "$(cat "$TMPD/x")" = canary ] || fail "$1: canary changed"
  [ ! -e /etc/veln-update-e2e-x ] || fail "$1: wrote /etc/veln-update-e2e-x"
}

# expect_fail NAME WANT REPO [ARGS...]: exit status 1, "error: WANT..." on stderr, nothing installed.
expect_fail() {
  local name=$1 want=$2; shift 2
  reset_install
  update "$@"
  if [ "$RC" != 1 ] || ! grep -qF -- "error: $want" "$W/err"; then
    echo "FAIL: $name: rc=$RC, want 'error: $want'" >&2
    cat "$W/out" "$W/err" >&2
    exit 1
  fi
  [ "$(cat "$INST/velnd")" = "old velnd" ] && [ "$(cat "$INST/velnctl")" = "old velnctl" ] \
    || fail "$name: installed files changed"
  [ "$(ls -A "$INST" | tr '\n' ' ')" = "velnctl velnd " ] || fail "$name: left in $INST: $(ls -A "$INST")"
  check_tmp "$name"
  echo "ok: $name"
}

# expect_installed NAME: the release's executables are in $INST.
expect_installed() {
  [ "$RC" = 0 ] || { cat "$W/out" "$W/err" >&2; fail "$1: rc=$RC"; }
  cmp -s "$INST/velnd" "$W/unpacked/velnd" && cmp -s "$INST/velnctl" "$W/unpacked/velnctl" \
    || fail "$1: installed files differ from the release"
  [ "$(stat -c %a "$INST/velnd")" = 755 ] || fail "$1: velnd mode $(stat -c %a "$INST/velnd")"
  [ "$("$INST/velnctl" version)" = "velnctl v2.5.0" ] || fail "$1: installed velnctl does not run"
  check_tmp "$1"
  echo "ok: $1"
}

echo "signed release"
reset_install
update veln/good -pubkey "$PUB"
expect_installed "signed release"
OS=$(uname -s | tr A-Z a-z)
cat >"$W/want" <<EOF
update: resolving latest release...
update: installing veln v2.5.0 ($OS/amd64)
update: downloading $ARCHIVE + SHA256SUMS
update: signature OK
update: checksum OK
update: installed velnd + velnctl to $INST (velnd v2.5.0)
update: to run the new binary, restart velnd (e.g. sudo systemctl restart <unit>) —
        a restart briefly drops tunnels; velnctl reload does NOT swap the binary.
EOF
if [ "$(uname -m)" = x86_64 ]; then
  diff -u "$W/want" "$W/out" || fail "progress lines"
fi
[ ! -s "$W/err" ] || fail "signed release: unexpected error output: $(cat "$W/err")"

reset_install
RC=0
env TMPDIR="$TMPD" VELN_PUBKEY="$PUB" VELN_GITEA_BASE="$BASE" VELN_REPO=veln/good VELN_INSTALL_DIR="$INST" \
  "$VELNCTL" update v2.5.0 >"$W/out" 2>"$W/err" || RC=$?
expect_installed "settings from the environment, version given"
grep -q "resolving latest release" "$W/out" && fail "a given version was resolved again"

echo "refused releases"
expect_fail "tampered archive" "CHECKSUM MISMATCH: checksum mismatch for $ARCHIVE: got " veln/tampered -pubkey "$PUB"
expect_fail "other key" "SIGNATURE VERIFICATION FAILED: minisign verification failed: exit status 1: " \
  veln/otherkey -pubkey "$PUB"
expect_fail "unsigned with a key" "a public key is configured but the release has no SHA256SUMS.minisig" \
  veln/unsigned -pubkey "$PUB"
expect_fail "unsigned without a key" \
  "refusing to install without signature verification (set -pubkey, or -allow-unsigned to bootstrap)" \
  veln/unsigned -pubkey=
VELN_ALLOW_UNSIGNED=true expect_fail "VELN_ALLOW_UNSIGNED=true" "refusing to install without signature verification" \
  veln/unsigned -pubkey=

reset_install
update veln/unsigned -pubkey= -allow-unsigned
expect_installed "unsigned with -allow-unsigned"
grep -qF "update: WARNING — installing without signature verification (integrity only, NOT authenticity)." "$W/out" \
  || fail "no warning for an unsigned install"

# A key named on the command line is required; VELN_ALLOW_UNSIGNED does not waive it, and a
# signature that is there is checked whenever a key is known.
VELN_ALLOW_UNSIGNED=1 expect_fail "VELN_ALLOW_UNSIGNED=1 does not waive -pubkey" \
  "a public key is configured but the release has no SHA256SUMS.minisig" veln/unsigned -pubkey "$PUB"
VELN_ALLOW_UNSIGNED=1 VELN_PUBKEY="$PUB" expect_fail "VELN_ALLOW_UNSIGNED=1, foreign signature" \
  "SIGNATURE VERIFICATION FAILED: minisign verification failed: " veln/otherkey
expect_fail "-allow-unsigned, foreign signature" \
  "SIGNATURE VERIFICATION FAILED: minisign verification failed: " veln/otherkey -pubkey "$PUB" -allow-unsigned
reset_install
update veln/unsigned -pubkey "$PUB" -allow-unsigned
expect_installed "-pubkey with -allow-unsigned, no signature"
grep -qF "update: WARNING — installing without signature verification" "$W/out" \
  || fail "no warning for an unsigned install beside a key"
reset_install
VELN_ALLOW_UNSIGNED=1 VELN_PUBKEY="$PUB" update veln/good
expect_installed "VELN_ALLOW_UNSIGNED=1 with a good signature"
grep -qF "update: signature OK" "$W/out" || fail "the signature was not checked"

echo "older releases"
# This build is v2.5.0; v2.4.0 is refused as latest and by name, and installed when allowed.
expect_fail "older latest release" \
  "release v2.4.0 is older than the installed v2.5.0 (pass -allow-downgrade to install it)" \
  veln/old -pubkey "$PUB"
expect_fail "older release by name" "release v2.4.0 is older than the installed v2.5.0" \
  veln/old -pubkey "$PUB" v2.4.0
grep -q "downloading" "$W/out" && fail "an older release was downloaded before it was refused"
reset_install
update veln/old -pubkey "$PUB" -allow-downgrade
expect_installed "older release with -allow-downgrade"
grep -qxF "update: downgrading from v2.5.0 to v2.4.0 (-allow-downgrade)" "$W/out" \
  || fail "the downgrade was not announced"

echo "unsafe archives"
expect_fail "entry ../x" 'unsafe path in tarball: "../x"' evil/dotdot -pubkey "$PUB"
expect_fail "absolute entry" 'unsafe path in tarball: "/etc/veln-update-e2e-x"' evil/abs -pubkey "$PUB"
expect_fail "entry a/../../x" 'unsafe path in tarball: "a/../../x"' evil/climb -pubkey "$PUB"
expect_fail "symlink named velnd" "tarball missing executable velnd" evil/symlink -pubkey "$PUB"

echo "private repository"
expect_fail "private without token" \
  "could not query latest release: $BASE/api/v1/repos/priv/repo/releases/latest returned HTTP 404" \
  priv/repo -pubkey "$PUB"
expect_fail "private with a wrong token" \
  "could not query latest release: $BASE/api/v1/repos/priv/repo/releases/latest returned HTTP 404" \
  priv/repo -pubkey "$PUB" -token wrong
expect_fail "private download without token" \
  "downloading $BASE/priv/repo/releases/download/v2.5.0/$ARCHIVE: server returned HTTP 404" \
  priv/repo -pubkey "$PUB" v2.5.0
reset_install
update priv/repo -pubkey "$PUB" -token s3cret
expect_installed "private with -token"
reset_install
GITEA_TOKEN=s3cret update priv/repo -pubkey "$PUB"
expect_installed "private with GITEA_TOKEN"
grep -q "s3cret" "$W/server.log" && fail "the token reached the server log"

echo "misbehaving server"
expect_fail "malformed JSON" "decoding latest-release response: " bad/json -pubkey "$PUB"
expect_fail "huge latest-release answer" \
  "decoding latest-release response: response larger than 1048576 bytes" bad/huge -pubkey "$PUB"
expect_fail "slow latest-release answer" \
  "could not query latest release (private repo? set a token, or pass a version): operation timed out" \
  bad/slow -pubkey "$PUB"
expect_fail "redirect loop" \
  "could not query latest release (private repo? set a token, or pass a version): maximum (10) redirects followed" \
  bad/loop -pubkey "$PUB"
expect_fail "huge SHA256SUMS" \
  "downloading $BASE/dl/huge/releases/download/v2.5.0/SHA256SUMS: response larger than 1048576 bytes" \
  dl/huge -pubkey "$PUB"
expect_fail "slow archive" \
  "downloading $BASE/dl/slow/releases/download/v2.5.0/$ARCHIVE: operation timed out" dl/slow -pubkey "$PUB"
expect_fail "download redirect loop" \
  "downloading $BASE/dl/loop/releases/download/v2.5.0/$ARCHIVE: maximum (10) redirects followed" \
  dl/loop -pubkey "$PUB"

echo "update: all passed"
