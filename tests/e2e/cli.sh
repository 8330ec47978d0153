#!/usr/bin/env bash
# velnd's command line: version, bad flags, and the privilege hint for an unprivileged user.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

expect() {  # expect <want-rc> <want-stderr-substring> cmd...
  local want_rc=$1 want=$2; shift 2
  local rc=0
  "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
  if [ "$rc" != "$want_rc" ] || ! grep -qF -- "$want" "$WORK/err" "$WORK/out"; then
    echo "FAIL: $* -> rc=$rc (want $want_rc), output:" >&2
    cat "$WORK/out" "$WORK/err" >&2
    exit 1
  fi
}

expect 0 "velnd v2.5.0" "$VELND" -version
expect 0 "velnd v2.5.0" "$VELND" --version -config /nonexistent
expect 2 'error: bad -log-level "verbose" (want debug|info|warn|error)' "$VELND" -log-level verbose
expect 2 'error: invalid -ifname "0tun" (want a letter then up to 14 of letters/digits/._-)' "$VELND" -ifname 0tun
expect 2 'error: invalid -ifname "abcdefghijklmnop"' "$VELND" -ifname abcdefghijklmnop
expect 2 "flag provided but not defined: -bogus" "$VELND" -bogus
expect 0 "Usage of" "$VELND" -h
expect 1 "error: " "$VELND" -config "$WORK/missing.toml"

echo "unprivileged start"
e2e_add u 1
mkdir -p "$WORK/nobody"
"$VELNCTL" init -name lonely -out "$WORK/nobody/veln.toml" >/dev/null
chown -R nobody "$WORK/nobody"
chmod 0755 "$WORK"
expect 1 "velnd needs CAP_NET_ADMIN + CAP_NET_BIND_SERVICE (or run as root); see the systemd unit in docs/DEPLOY-VPS.md" \
  ip netns exec "$(e2e_ns u)" runuser -u nobody -- "$VELND" -config "$WORK/nobody/veln.toml" \
  -state "" -control "" -dns=false -ifname veln0
echo "ok"
