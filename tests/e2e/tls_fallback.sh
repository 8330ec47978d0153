#!/usr/bin/env bash
# The stream-link fallback in the NAT lab. a is on the internet, relays and listens for stream
# links (tls_listen); c is on the internet too; b sits behind a router that drops every UDP
# packet, with a's tls_endpoint in its stanza for a.
#
#   1. Within a minute b dials a's stream link and runs its session with a over it: b's status
#      shows a's path "tls", a's shows b's "tls"; pings go both ways and a checked bulk transfer
#      crosses the link. Meanwhile x, an outsider without the network key, holds as many links
#      to a's port as it can from 16 addresses and opens a new one for each that a closes: b's
#      first dial still comes up.
#   2. b reaches c through a as relay, over the link: b's status shows c's path "relay(a)".
#   3. UDP passes again: b goes back to a direct path with a by itself, while a ping runs across
#      the switch and loses no more than a few packets.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"
BULK=${TLS_FALLBACK_BULK:-$((8 << 20))}
TLS_PORT=8443

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }  # want WHAT GOT WANTED

natlab_router r1 easy
natlab_node a internet
natlab_node c internet
natlab_node b r1
natlab_node x internet
natlab_mesh a b=a,c c=a
e2e_config_set a relay true
e2e_config_set a tls_listen "\"0.0.0.0:$TLS_PORT\""
TLS_ENDPOINT="$(natlab_ip a):$TLS_PORT"

# add_tls_endpoint NODE PEER ADDR: puts tls_endpoint = ADDR into PEER's stanza in NODE's config.
add_tls_endpoint() {
  "$E2E_PYTHON" - "$WORK/$1/veln.toml" "$2" "$3" <<'PY'
import re, sys, tomllib
path, peer, addr = sys.argv[1:]
lines = open(path).read().split("\n")
at = next(i for i, l in enumerate(lines) if re.fullmatch(r'\s*name\s*=\s*"%s"\s*' % re.escape(peer), l)
          and any(lines[j].strip() == "[[peers]]" for j in range(max(0, i - 3), i)))
lines.insert(at + 1, f'tls_endpoint = "{addr}"')
text = "\n".join(lines)
assert any(p.get("tls_endpoint") == addr for p in tomllib.loads(text)["peers"])
open(path, "w").write(text)
PY
}
add_tls_endpoint b a "$TLS_ENDPOINT"
for n in a b c; do
  printf '\n[[services]]\nname = "bulk"\nproto = "tcp"\nport = 9000\n' >>"$WORK/$n/veln.toml"
done
declare -A OVERLAY=()
for n in a b c; do OVERLAY[$n]=$(e2e_overlay "$n"); done

natlab_block_udp r1 on
for n in a c b; do e2e_start "$n"; done

# The outsider: 8 links from each of 16 addresses, a new one for each that a closes; it writes
# how many it has opened so far to outsider.count.
OUTSIDER_IPS=("$(natlab_ip x)")
for i in $(seq 1 15); do
  OUTSIDER_IPS+=("198.51.100.$((200 + i))")
  ip -n "$(e2e_ns x)" addr add "198.51.100.$((200 + i))/24" dev eth0
done
cat >"$WORK/outsider.py" <<'PY'
import selectors, socket, ssl, sys
host, port, count_file, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sel = selectors.DefaultSelector()
held, opened = {}, 0
while True:
    for slot in [(src, i) for src in sources for i in range(8)]:
        if slot in held:
            continue
        try:
            conn = ctx.wrap_socket(socket.create_connection((host, port), 5, (slot[0], 0)))
        except OSError:
            continue
        held[slot] = conn
        sel.register(conn, selectors.EVENT_READ, slot)
        opened += 1
    with open(count_file, "w") as f:
        f.write(f"{opened}\n")
    for key, _ in sel.select(0.2):  # readable: a closed it
        sel.unregister(key.fileobj)
        key.fileobj.close()
        del held[key.data]
PY
e2e_in x "$E2E_PYTHON" "$WORK/outsider.py" "$(natlab_ip a)" "$TLS_PORT" "$WORK/outsider.count" \
  "${OUTSIDER_IPS[@]}" >>"$WORK/x.log" 2>&1 &
OUTSIDER=$!
E2E_PIDS+=("$OUTSIDER")
e2e_wait_peer_field c a state up 30 || fail "c has no session with a"

echo "== b dials a's stream link"
e2e_wait_peer_field b a path tls 120 || fail "b's path to a is not tls within a minute"
want "b's state for a" "$(e2e_peer_field b a state)" up
e2e_wait_peer_field a b path tls 20 || fail "a did not adopt b's link"
e2e_wait_log b "INFO no session over UDP; dialing TLS fallback peer=a endpoint=$TLS_ENDPOINT" 1 ||
  fail "b did not log its dial"
e2e_wait_log a "INFO path changed peer=b from=direct to=tls" 1 || fail "a did not log b's path"
want "b's dials before its link came up" \
  "$(grep -cF "dialing TLS fallback" "$WORK/b.log")" 1
outsider_opened=$(cat "$WORK/outsider.count" 2>/dev/null || echo 0)
echo "the outsider opened $outsider_opened links meanwhile"
[ "$outsider_opened" -gt 128 ] || fail "the outsider opened only $outsider_opened links"
e2e_wait_log a "DEBUG closing tls link: making room for a new one" 1 ||
  fail "a never closed an outsider's link to make room"
kill "$OUTSIDER" 2>/dev/null || true
[ "$(natlab_counter r1 udp_blocked)" -gt 0 ] || fail "r1 blocked no UDP"
e2e_in b ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[a]}" >/dev/null || fail "ping b -> a"
e2e_in a ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[b]}" >/dev/null || fail "ping a -> b"

# bulk FROM TO: BULK bytes over the overlay, every byte checked.
bulk() {
  e2e_bulk "$1" "$2" "${OVERLAY[$2]}" "$BULK" || fail "bulk transfer $1 -> $2"
}
bulk b a
bulk a b
want "b's path to a after the transfers" "$(e2e_peer_field b a path)" tls

echo "== b reaches c through a, over the link"
e2e_wait_ping b "${OVERLAY[c]}" 60 || fail "b cannot ping c"
e2e_wait_ping c "${OVERLAY[b]}" 10 || fail "c cannot ping b"
want "b's path to c" "$(e2e_peer_field b c path)" "relay(a)"
want "c's path to b" "$(e2e_peer_field c b path)" "relay(a)"
want "a's path to b" "$(e2e_peer_field a b path)" tls
want "a's relay rate drops" "$(e2e_node_field a relay_drops)" 0

echo "== UDP passes again: b goes back to a direct path with a"
PINGS=300
e2e_in b ping -6 -c "$PINGS" -i 0.1 -W 1 "${OVERLAY[a]}" >"$WORK/switch.ping" 2>&1 &
pinger=$!
sleep 2
natlab_block_udp r1 off
e2e_wait_peer_field b a path direct 120 || fail "b did not go back to a direct path"
e2e_wait_peer_field a b path direct 20 || fail "a did not go back to a direct path"
e2e_wait_log b "INFO path changed peer=a from=tls to=direct" 1 || fail "b did not log the switch"
wait "$pinger" || true
received=$(awk '/packets transmitted/ {print $4}' "$WORK/switch.ping")
[ -n "$received" ] || fail "ping across the switch: no summary"
echo "ping across the switch: $received of $PINGS answered"
# A stall of a few seconds at most: loosely bounded, since the machine may be busy.
[ "$received" -ge $((PINGS - 50)) ] || fail "ping across the switch lost $((PINGS - received))"
e2e_in b ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[a]}" >/dev/null || fail "ping b -> a after the switch"
e2e_in b ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[c]}" >/dev/null || fail "ping b -> c after the switch"

echo "== every daemon stops cleanly"
for n in a b c; do
  e2e_stop "$n"
  want "velnd $n's exit status" "$E2E_RC" 0
done
echo "ok"
