#!/usr/bin/env bash
# The command lines: velnd's version, bad flags and the privilege hint for an unprivileged user;
# the control socket: one default path in velnd, velnctl and the service unit, a socket held by a
# running daemon that a second one refuses to take over, stale sockets and files in the way;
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

echo "default control socket"
DEFAULT=/run/veln/velnd.sock
expect 0 "(default \"$DEFAULT\")" "$VELND" -h
for cmd in "status" "reload" "peers ls"; do
  # shellcheck disable=SC2086  # the words of the command
  env -u VELN_CONTROL "$VELNCTL" $cmd -h >"$WORK/out" || true
  grep -qF "(default \"$DEFAULT\")" "$WORK/out" || { echo "FAIL: velnctl $cmd default" >&2; cat "$WORK/out" >&2; exit 1; }
done
grep -q -- "^ExecStart=.* -control $DEFAULT\( \|\$\)" "$E2E_DIR/../../packaging/systemd/velnd.service" \
  || { echo "FAIL: the service unit does not use $DEFAULT" >&2; exit 1; }
echo "ok"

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
expect 2 'error: status takes at most one argument, a peer'"'"'s name (none with -nat); got "bob" "-control" "X"' "$VELNCTL" status bob -control X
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

echo "control socket in use, stale, in the way"
e2e_add a 2
e2e_add b 3
"$VELNCTL" init -name a -out "$WORK/a/veln.toml" >/dev/null
"$VELNCTL" init -name b -out "$WORK/b/veln.toml" >/dev/null
e2e_start a -dns=false
SOCK=$WORK/a/velnd.sock
"$VELNCTL" status -control "$SOCK" >/dev/null
# A second daemon given the same socket stops at start and leaves the socket to the first.
expect 1 "control socket $SOCK is in use by another velnd" \
  e2e_in b "$VELND" -config "$WORK/b/veln.toml" -state "" -dns=false -ifname veln0 -control "$SOCK"
[ -S "$SOCK" ] || { echo "FAIL: the second daemon removed the socket" >&2; exit 1; }
out=$(VELN_CONTROL="$SOCK" "$VELNCTL" status) || { echo "FAIL: first daemon unreachable" >&2; exit 1; }
[ "$out" = "no peers configured" ] || { echo "FAIL: status: $out" >&2; exit 1; }
e2e_stop a
[ "$E2E_RC" = 0 ] || { echo "FAIL: velnd a exited $E2E_RC" >&2; exit 1; }
[ ! -e "$SOCK" ] || { echo "FAIL: socket left behind" >&2; exit 1; }

# A socket nobody listens on any more is replaced.
"$E2E_PYTHON" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$SOCK"
[ -S "$SOCK" ]
e2e_start a -dns=false  # returns at once: the stale socket is already there
for _ in $(seq 100); do "$VELNCTL" status -control "$SOCK" >/dev/null 2>&1 && break; sleep 0.1; done
"$VELNCTL" status -control "$SOCK" >/dev/null
[ "$(stat -c %a "$SOCK")" = 600 ] || { echo "FAIL: socket mode $(stat -c %a "$SOCK")" >&2; exit 1; }
e2e_stop a

# Anything else at the path is left alone, a symbolic link too.
echo "keep me" >"$WORK/a/keep"
ln -s "$WORK/a/keep" "$SOCK"
expect 1 "control: listen $SOCK: file exists and is not a socket (left alone)" \
  e2e_in b "$VELND" -config "$WORK/b/veln.toml" -state "" -dns=false -ifname veln0 -control "$SOCK"
[ -L "$SOCK" ] && [ "$(cat "$WORK/a/keep")" = "keep me" ] || { echo "FAIL: the link was touched" >&2; exit 1; }
rm "$SOCK"

# The default path: its directory is created (0755) and velnctl finds it without -control. The
# daemon gets a /run of its own so the host's is never touched.
e2e_in b unshare -m --propagation private bash -c '
  set -euo pipefail
  mount -t tmpfs -o mode=0755 veln-e2e-run /run
  "$1" -config "$3" -state "" -dns=false -ifname veln0 >"$4" 2>&1 &
  pid=$!
  trap "kill -INT $pid 2>/dev/null; wait $pid" EXIT
  for _ in $(seq 100); do [ -S /run/veln/velnd.sock ] && break; sleep 0.1; done
  [ -S /run/veln/velnd.sock ] || { echo "FAIL: no socket at the default path" >&2; exit 1; }
  [ "$(stat -c "%a %u" /run/veln)" = "755 0" ] || { echo "FAIL: /run/veln: $(stat -c "%a %u" /run/veln)" >&2; exit 1; }
  [ "$(env -u VELN_CONTROL "$2" status)" = "no peers configured" ]
  VELN_CONTROL= "$2" status >/dev/null
  if VELN_CONTROL=/run/veln/other.sock "$2" status 2>/dev/null; then
    echo "FAIL: VELN_CONTROL not used" >&2; exit 1
  fi
  VELN_CONTROL=/run/veln/other.sock "$2" status -control /run/veln/velnd.sock >/dev/null
  echo "ok: default path, VELN_CONTROL, -control"
' default-run "$VELND" "$VELNCTL" "$WORK/b/veln.toml" "$WORK/b.log"
echo "ok"
