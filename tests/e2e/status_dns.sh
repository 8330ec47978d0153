#!/usr/bin/env bash
# A running two-node network seen through velnctl status (table and JSON), the control
# socket's access check, and the overlay DNS resolver answering dig.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_mesh a b
# b offers a web service; a's stanza for b (its last peer) declares it too.
printf '\n[[services]]\nname = "web"\nproto = "tcp"\nport = 8080\n' >>"$WORK/b/veln.toml"
printf '\n[[peers.services]]\nname = "web"\nproto = "tcp"\nport = 8080\n' >>"$WORK/a/veln.toml"
A=$(e2e_overlay a); B=$(e2e_overlay b)
e2e_start a
e2e_start b -dns=false
e2e_wait_ping a "$B"
e2e_wait_ping b "$A"

echo "velnctl status (table)"
out=$("$VELNCTL" status -control "$WORK/a/velnd.sock")
echo "$out"
echo "$out" | grep -E "^\s*b\s" | grep -q "up" || { echo "b is not up in the table" >&2; exit 1; }
echo "$out" | grep -q "direct" || { echo "no direct path in the table" >&2; exit 1; }

echo "velnctl status -json"
"$VELNCTL" status -json -control "$WORK/a/velnd.sock" >"$WORK/status.json"
python3 - "$WORK/status.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
assert list(d) == ["node", "peers"], list(d)
node_keys = ["mac1_drops", "replay_drops", "sig_drops", "relay_drops", "relay_throttle_drops", "stale_index_drops",
             "handshake_rate_drops"]
assert [k for k in d["node"] if k != "mapped_endpoint"] == node_keys, list(d["node"])
p = d["peers"][0]
want = ["name", "overlay", "pubkey", "state", "session_age", "endpoint", "last_recv_age", "path",
        "tx_pkts", "tx_bytes", "rx_pkts", "rx_bytes", "tx_drops", "rx_drops", "acl_drops", "tx_clamped"]
# Every key as it was, in its place; the newer ones only after them.
assert list(p) == want + ["health", "last_handshake_age", "candidates", "rtt"], list(p)
assert p["name"] == "b" and p["state"] == "up" and p["path"] == "direct", p
assert p["health"] == "ok" and 0 < p["last_handshake_age"] < 600e9, p
assert p["endpoint"] in p["candidates"], p
assert 0 < p["session_age"] < 600e9 and p["last_recv_age"] < 120e9, p
assert p["rx_pkts"] > 0 and p["tx_pkts"] > 0, p
print("json ok:", p["state"], p["path"], p["endpoint"])
PY

echo "access check: another user"
chmod 0755 "$WORK" "$WORK/a"
PUBLIC_VELNCTL=$(e2e_public_copy "$VELNCTL")
rc=0
out=$(runuser -u nobody -- "$PUBLIC_VELNCTL" status -control "$WORK/a/velnd.sock" 2>&1) || rc=$?
echo "$out"
[ "$rc" = 1 ] || { echo "nobody got exit $rc" >&2; exit 1; }
# Even where the socket's mode lets them connect, the daemon refuses other users.
chmod 0666 "$WORK/a/velnd.sock"
rc=0
out=$(runuser -u nobody -- "$PUBLIC_VELNCTL" status -control "$WORK/a/velnd.sock" 2>&1) || rc=$?
echo "$out"
[ "$rc" = 1 ] && [ "$out" = "error: access denied" ] || { echo "nobody: exit $rc, '$out'" >&2; exit 1; }
chmod 0600 "$WORK/a/velnd.sock"
chmod 0700 "$WORK/a"

echo "dig against a's resolver"
dig_a() { e2e_in a dig +time=2 +tries=2 @127.0.0.1 -p 5354 "$@"; }
got=$(dig_a +short b.veln AAAA)
[ "$got" = "$B" ] || { echo "b.veln AAAA: got '$got', want $B" >&2; exit 1; }
got=$(dig_a +short A.VELN AAAA)
[ "$got" = "$A" ] || { echo "A.VELN AAAA: got '$got', want $A" >&2; exit 1; }
srv=$(dig_a _web._tcp.b.veln SRV)
echo "$srv" | grep -E '^_web\._tcp\.b\.veln\.\s+[0-9]+\s+IN\s+SRV\s+[0-9]+ [0-9]+ 8080 b\.veln\.' >/dev/null ||
  { echo "SRV answer missing: $srv" >&2; exit 1; }
echo "$srv" | sed -n '/ADDITIONAL SECTION/,/^$/p' | grep -q "$B" ||
  { echo "SRV additional AAAA missing: $srv" >&2; exit 1; }
dig_a nope.veln AAAA | grep -q "status: NXDOMAIN"
got=$(dig_a +short -x "$B")
[ "$got" = "b.veln." ] || { echo "PTR of $B: got '$got', want b.veln." >&2; exit 1; }
dig_a -x fd00::dead | grep -q "status: NXDOMAIN"
dig_a example.com A | grep -q "status: REFUSED"
if dig_a b.veln AAAA | grep -E '^;; flags:' | grep -qw ra; then echo "recursion-available set" >&2; exit 1; fi
echo "resolver ok"

echo "velnctl hosts: the same names for hosts without a resolver for veln"
"$VELNCTL" hosts -config "$WORK/a/veln.toml" | grep -qxF "$B	b.veln" ||
  { echo "velnctl hosts has no line for b" >&2; exit 1; }

echo "-dns=false: nothing listens on 5354 in b"
if e2e_in b ss -ulnH | grep -q ':5354 '; then echo "b listens on 5354" >&2; exit 1; fi
e2e_in a ss -ulnH | grep -q '127.0.0.1:5354 '
echo "ok"
