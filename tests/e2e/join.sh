#!/usr/bin/env bash
# New members join through an introducer, as operators do it: a, b and c form a network; d joins
# with an invitation from a and e with one from c, and c's operator names e "d" as well. Once a
# accepts d, a vouches for d to b and c; b sees two candidates named d, needs -fingerprint, adds
# the right one and removes it again; d adds b. b's daemon runs as a service account on a file
# that account owns, while its operator runs velnctl as root: every save must keep the file
# readable by the daemon, or its reloads would fail.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_add c 3
e2e_add d 4
e2e_add e 5
e2e_mesh a b c

# b's directory and file belong to the service account, as under the shipped systemd unit.
SVC=65534
chown -R "$SVC:$SVC" "$WORK/b"
# Hosts give /dev/net/tun mode 0666 (the unit adds DeviceAllow); a lab's may be 0600, so the
# daemon gets a 0666 node of the same device in a mount namespace of its own.
mknod -m 0666 "$WORK/tun" c 10 200
export SVC_TUN="$WORK/tun" SVC_UID=$SVC SVC_BIN=$VELND
cat >"$WORK/velnd-service" <<'EOF'
#!/bin/sh
exec unshare -m sh -c 'mount --bind "$SVC_TUN" /dev/net/tun && exec setpriv --reuid="$SVC_UID" \
  --regid="$SVC_UID" --clear-groups --inh-caps=+net_admin,+net_bind_service \
  --ambient-caps=+net_admin,+net_bind_service "$SVC_BIN" "$@"' velnd "$@"
EOF
chmod 0755 "$WORK/velnd-service"

ctl() { "$VELNCTL" "$@"; }
cfg() { echo "$WORK/$1/veln.toml"; }
sock() { echo "$WORK/$1/velnd.sock"; }
key() { ctl show -config "$(cfg "$1")" | awk '/^public key:/ {print $3}'; }
ovl() { e2e_overlay "$1"; }
fail() { echo "e2e: $*" >&2; exit 1; }
# expect_eq WHAT GOT WANT
expect_eq() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }
owner() { stat -c %u:%g "$1"; }
# The peers ls row of one candidate, as ls prints it with its runs of blanks (the columns are as
# wide as their content) squeezed to one.
row() { echo "$1 $2 $3 $4"; }
ls_of() { ctl peers ls -control "$(sock "$1")" | tr -s ' '; }
HEADER=$(row NAME FINGERPRINT OVERLAY INTRODUCED-BY)
# wait_ls NODE LINE [tries]: polls peers ls on NODE until it prints LINE.
wait_ls() {
  for _ in $(seq "${3:-60}"); do
    ctl peers ls -control "$(sock "$1")" 2>/dev/null | tr -s ' ' | grep -qxF -- "$2" && return 0
    sleep 0.5
  done
  ctl peers ls -control "$(sock "$1")" >&2 || true
  fail "$1's peers ls never printed '$2'"
}

e2e_start a
VELND="$WORK/velnd-service" e2e_start b
e2e_start c
[ "$(stat -c %u /proc/"$PID_b")" = "$SVC" ] || fail "b's daemon does not run as the service account"
e2e_wait_ping a "$(ovl b)" && e2e_wait_ping a "$(ovl c)" && e2e_wait_ping b "$(ovl c)" ||
  fail "a, b and c do not reach each other"
echo "a, b and c form a network"

# d joins with an invitation from a; e with one from c.
ctl invite -config "$(cfg a)" -endpoint "$(e2e_ip 1):7000" >"$WORK/invite-a.toml"
ctl init -name d -invite "$WORK/invite-a.toml" -out "$(cfg d)" >/dev/null
ctl invite -config "$(cfg c)" -endpoint "$(e2e_ip 3):7000" >"$WORK/invite-c.toml"
ctl init -name e -invite "$WORK/invite-c.toml" -out "$(cfg e)" >/dev/null
e2e_start d
e2e_start e
D_KEY=$(key d) D_OVL=$(ovl d) E_KEY=$(key e) E_OVL=$(ovl e) B_KEY=$(key b) B_OVL=$(ovl b)

# a's operator accepts d by the key d's operator read from velnctl show; c accepts e, under the
# name d.
e2e_add_peer a d
printf '\n[[peers]]\nname = "d"\npubkey = "%s"\n' "$E_KEY" >>"$(cfg c)"
ctl reload -control "$(sock a)" >/dev/null
ctl reload -control "$(sock c)" >/dev/null
e2e_wait_ping a "$D_OVL" && e2e_wait_ping d "$(ovl a)" || fail "a and d do not reach each other"
e2e_wait_ping c "$E_OVL" || fail "c and e do not reach each other"
echo "a accepted d, c accepted e (as d)"

# b is introduced to both: one candidate named d by a, one by c.
wait_ls b "$(row d "$D_KEY" "$D_OVL" a)"
wait_ls b "$(row d "$E_KEY" "$E_OVL" c)"
ls_b=$(ls_of b)
expect_eq "b's peers ls" "$(sort <<<"$ls_b")" "$(sort <<<"$HEADER
$(row d "$D_KEY" "$D_OVL" a)
$(row d "$E_KEY" "$E_OVL" c)")"
expect_eq "b's first line" "$(head -1 <<<"$ls_b")" "$HEADER"
# d is introduced to a's other peers.
wait_ls d "$(row b "$B_KEY" "$B_OVL" a)"
wait_ls d "$(row c "$(key c)" "$(ovl c)" a)"
echo "b lists both candidates named d; d lists b and c, introduced by a"

# Two candidates of one name: nothing happens without -fingerprint.
before=$(sha256sum "$(cfg b)")
if out=$(ctl peers add -config "$(cfg b)" -control "$(sock b)" d 2>&1); then fail "ambiguous add succeeded"; fi
tail_msg="); disambiguate with -fingerprint <pubkey|overlay>"
[ "$out" = "error: multiple candidates named d ($D_KEY, $E_KEY$tail_msg" ] ||
  [ "$out" = "error: multiple candidates named d ($E_KEY, $D_KEY$tail_msg" ] ||
  fail "ambiguous add said: $out"
expect_eq "b's file after the refused add" "$(sha256sum "$(cfg b)")" "$before"

# b's operator (root) adds d by its overlay address, d's adds b.
out=$(ctl peers add -fingerprint "$D_OVL" -config "$(cfg b)" -control "$(sock b)" d)
expect_eq "peers add on b" "$out" "added d ($D_KEY, overlay $D_OVL, introduced by a); reloaded."
out=$(ctl peers add -config "$(cfg d)" -control "$(sock d)" b)
expect_eq "peers add on d" "$out" "added b ($B_KEY, overlay $B_OVL, introduced by a); reloaded."
expect_eq "owner of b's file" "$(owner "$(cfg b)")" "$SVC:$SVC"
for pair in "b d $D_KEY" "d b $B_KEY"; do
  set -- $pair
  "$E2E_PYTHON" - "$(cfg "$1")" "$2" "$3" <<'PY'
import sys, tomllib
path, name, key = sys.argv[1:]
with open(path, "rb") as f:
    last = tomllib.load(f)["peers"][-1]
assert last == {"name": name, "pubkey": key}, last
PY
done
e2e_wait_ping b "$D_OVL" 60 || fail "b does not reach d"
e2e_wait_ping d "$B_OVL" 30 || fail "d does not reach b"
# d is a peer of b now, no longer a candidate; e still is.
expect_eq "b's candidates after the add" "$(ls_of b)" "$HEADER
$(row d "$E_KEY" "$E_OVL" c)"
echo "b and d added each other and ping"

# b removes d again: b stops answering d and forgets it; a vouched for d to b before, so it is
# a's slow refresh (one peer a minute, of its three) that makes d a candidate again.
out=$(ctl peers rm -config "$(cfg b)" -control "$(sock b)" d)
expect_eq "peers rm on b" "$out" "removed d; reloaded."
expect_eq "owner of b's file" "$(owner "$(cfg b)")" "$SVC:$SVC"
if e2e_in d ping -6 -c 3 -i 0.3 -W 1 "$B_OVL" >/dev/null 2>&1; then fail "b still answers d"; fi
e2e_status b | grep -qF -e "$D_KEY" -e "$D_OVL" && fail "b's status still shows d"
e2e_status b | "$E2E_PYTHON" -c '
import json, sys
assert [p["name"] for p in json.load(sys.stdin)["peers"]] == ["a", "c"]'
wait_ls b "$(row d "$D_KEY" "$D_OVL" a)" 440
echo "b removed d; d is a candidate again after a's refresh"

# With b's daemon stopped, add fails before touching the file; rm edits it and says the reload
# failed.
e2e_stop b
before=$(sha256sum "$(cfg b)")
if out=$(ctl peers add -fingerprint "$D_KEY" -config "$(cfg b)" -control "$(sock b)" d 2>&1); then
  fail "add without a daemon succeeded"
fi
grep -q "^error: cannot reach velnd at $(sock b): " <<<"$out" || fail "add without a daemon said: $out"
expect_eq "b's file after add without a daemon" "$(sha256sum "$(cfg b)")" "$before"
if out=$(ctl peers rm -config "$(cfg b)" -control "$(sock b)" c 2>&1); then
  fail "rm without a daemon succeeded"
fi
grep -q "^error: removed c from $(cfg b) but reload failed: " <<<"$out" ||
  fail "rm without a daemon said: $out"
"$E2E_PYTHON" - "$(cfg b)" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    assert [p["name"] for p in tomllib.load(f)["peers"]] == ["a"]
PY
expect_eq "owner of b's file" "$(owner "$(cfg b)")" "$SVC:$SVC"
# The daemon's user starts on the edited file.
VELND="$WORK/velnd-service" e2e_start b
e2e_wait_ping b "$(ovl a)" || fail "b does not come back"
echo "ok"
