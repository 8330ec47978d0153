#!/usr/bin/env bash
# The command lines: velnd's version, bad flags and the privilege hint for an unprivileged user;
# velnctl's help, wrong use and the join messages as an operator sees them.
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
  ip netns exec "$(e2e_ns u)" runuser -u nobody -- "$(e2e_public_copy "$VELND")" -config "$WORK/nobody/veln.toml" \
  -state "" -control "" -dns=false -ifname veln0
echo "velnctl help and wrong use"
expect_out() {  # expect_out <want-rc> <want-stdout-substring> cmd...: the text on standard output
  local want_rc=$1 want=$2; shift 2
  local rc=0
  "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
  if [ "$rc" != "$want_rc" ] || ! grep -qF -- "$want" "$WORK/out"; then
    echo "FAIL: $* -> rc=$rc (want $want_rc), output:" >&2
    cat "$WORK/out" "$WORK/err" >&2
    exit 1
  fi
}
expect_out 0 "  peers add  accept a candidate" "$VELNCTL" help
expect_out 0 "  status     show the running daemon's peers" "$VELNCTL" --help
for cmd in init invite show status reload "peers ls" "peers add" "peers rm" update; do
  # shellcheck disable=SC2086 # "peers ls" is two words
  expect_out 0 "usage: velnctl $cmd " "$VELNCTL" $cmd -h
  [ ! -s "$WORK/err" ] || { echo "FAIL: velnctl $cmd -h wrote to standard error" >&2; exit 1; }
done
expect 2 'error: unknown command "stauts"; did you mean "status"?' "$VELNCTL" stauts
expect 2 "usage: velnctl init -name <name>" "$VELNCTL"
expect 2 'error: status takes no arguments, got "bob" "-control" "X"' "$VELNCTL" status bob -control X
expect 2 'error: -name: config: name "bad name!" holds " "' "$VELNCTL" init -name 'bad name!' -out "$WORK/bad.toml"
[ ! -e "$WORK/bad.toml" ] || { echo "FAIL: a refused name wrote a file" >&2; exit 1; }

echo "velnctl join messages"
"$VELNCTL" init -name anchor -out "$WORK/anchor.toml" >/dev/null
"$VELNCTL" invite -config "$WORK/anchor.toml" -endpoint 192.0.2.1:7000 >"$WORK/invite.toml"
expect_out 0 "velnctl peers add -pubkey " "$VELNCTL" init -name newbie -invite "$WORK/invite.toml" -out "$WORK/newbie.toml"
newbie_key=$("$VELNCTL" show -config "$WORK/newbie.toml" | sed -n 's/^public key: *//p')
expect 1 "error: added newbie to $WORK/anchor.toml but reload failed" "$VELNCTL" peers add -config "$WORK/anchor.toml" -control "$WORK/none.sock" -pubkey "$newbie_key" newbie
grep -qF "name = \"newbie\"" "$WORK/anchor.toml" || { echo "FAIL: peers add -pubkey did not write the peer" >&2; exit 1; }
echo "ok"
