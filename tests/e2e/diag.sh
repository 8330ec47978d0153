#!/usr/bin/env bash
# The operator's diagnostics on a running two-node network: velnctl ping through the overlay,
# velnctl status NAME with the path history after the peer moves to another port, and
# velnctl status -nat.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_mesh a b
B=$(e2e_overlay b)
e2e_start a
e2e_start b
e2e_wait_ping a "$B"
SOCK_A="$WORK/a/velnd.sock"

echo "velnctl ping"
rc=0
out=$(e2e_in a "$VELNCTL" ping -c 3 -i 0.2 -control "$SOCK_A" b) || rc=$?
echo "$out"
[ "$rc" = 0 ] || { echo "ping exited $rc" >&2; exit 1; }
echo "$out" | head -1 | grep -qx "PING b ($B): path direct" || { echo "no PING line" >&2; exit 1; }
echo "$out" | grep -qE '^reply from b: seq=[0-9]+ time=[0-9.]+ ms path=direct$' ||
  { echo "no reply line" >&2; exit 1; }
echo "$out" | tail -1 | grep -qE '^3 sent, [1-3] received$' || { echo "no summary" >&2; exit 1; }
rc=0
out=$(e2e_in a "$VELNCTL" ping -c 1 -control "$SOCK_A" nobody 2>&1) || rc=$?
[ "$rc" = 1 ] && [ "$out" = 'error: no peer named "nobody"' ] || { echo "nobody: $rc '$out'" >&2; exit 1; }

echo "b moves to another port; a follows it"
old_port=$("$E2E_PYTHON" -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["listen_port"])' \
  "$WORK/b/veln.toml")
new_port=$((old_port + 7))
e2e_stop b
e2e_config_set b listen_port "$new_port"
e2e_start b
want_ep="$(e2e_ip 2):$new_port"
e2e_wait_peer_field a b endpoint "$want_ep"

echo "velnctl status b"
out=$("$VELNCTL" status -control "$SOCK_A" b)
echo "$out"
echo "$out" | grep -qE '^peer: +b$' || { echo "no peer line" >&2; exit 1; }
echo "$out" | grep -qE "^  $want_ep +confirmed " || { echo "new endpoint not confirmed" >&2; exit 1; }
echo "$out" | grep -qE "^  $(e2e_ip 2):$old_port +(remembered|configured) " ||
  { echo "old endpoint not listed" >&2; exit 1; }
echo "$out" | grep -qE "direct -> direct +$want_ep +authenticated frame from a new endpoint$" ||
  { echo "the move is not in the path history" >&2; exit 1; }

"$VELNCTL" status -json -control "$SOCK_A" b >"$WORK/b.json"
"$E2E_PYTHON" - "$WORK/b.json" "$want_ep" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
want = ["name", "overlay", "pubkey", "state", "session_age", "endpoint", "last_recv_age", "path",
        "tx_pkts", "tx_bytes", "rx_pkts", "rx_bytes", "tx_drops", "rx_drops", "acl_drops", "tx_clamped",
        "health", "last_handshake_age", "candidates", "rtt", "endpoints", "path_history"]
assert list(d) == want, list(d)
assert d["name"] == "b" and d["state"] == "up" and d["path"] == "direct", d
assert d["endpoints"][0] == {"endpoint": sys.argv[2], "source": "confirmed", "age": d["endpoints"][0]["age"]}, d
last = d["path_history"][-1]
assert last["to"] == "direct" and last["endpoint"] == sys.argv[2], last
assert last["reason"] == "authenticated frame from a new endpoint", last
print("detail json ok:", last)
PY
rc=0
out=$("$VELNCTL" status -control "$SOCK_A" nobody 2>&1) || rc=$?
[ "$rc" = 1 ] && [ "$out" = 'error: no peer named "nobody"' ] || { echo "nobody: $rc '$out'" >&2; exit 1; }

echo "velnctl status -nat"
got=""
for _ in $(seq 60); do
  got=$("$VELNCTL" status -nat -control "$SOCK_A")
  echo "$got" | grep -q "^no endpoint reported" || break
  sleep 0.5
done
echo "$got"
# Both nodes sit on one LAN: b sees a at a's own address and port.
echo "$got" | grep -qE "^  $(e2e_ip 1):[0-9]+ +private " || { echo "a's observed endpoint missing" >&2; exit 1; }
echo "$got" | grep -qx "no NAT seen" || { echo "verdict missing" >&2; exit 1; }
echo "$got" | grep -qx "port mapping: none" || { echo "port mapping line missing" >&2; exit 1; }
echo "diagnostics ok"
