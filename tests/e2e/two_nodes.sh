#!/usr/bin/env bash
# Two nodes with literal endpoints: ping both ways, a short TCP run, a restart, an orderly stop.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_mesh a b
# Only declared services are reachable through the overlay: b offers iperf3's port and one for
# a checked bulk transfer.
printf '\n[[services]]\nname = "iperf"\nproto = "tcp"\nport = 5201\n' >>"$WORK/b/veln.toml"
printf '\n[[services]]\nname = "bulk"\nproto = "tcp"\nport = 9000\n' >>"$WORK/b/veln.toml"
A=$(e2e_overlay a)
B=$(e2e_overlay b)

e2e_start a
e2e_start b

echo "ping a -> b ($B)"
e2e_wait_ping a "$B"
e2e_in a ping -6 -c 3 -i 0.2 -W 2 "$B" >/dev/null
echo "ping b -> a ($A)"
e2e_in b ping -6 -c 3 -i 0.2 -W 2 "$A" >/dev/null

echo "iperf3 a -> b"
e2e_in b iperf3 -s -1 -B "$B" >"$WORK/iperf-server.log" 2>&1 &
sleep 0.5
e2e_in a timeout 30 iperf3 -c "$B" -t 2 -f m | tail -4

# Large writes leave the kernel as 64 KiB packets that the daemon cuts into segments, and the
# receiving daemon merges segments back: every byte must arrive as sent, both ways.
echo "bulk transfer a <-> b, checked"
e2e_in b python3 "$E2E_DIR/bulk.py" serve "$B" 9000 $((48 << 20)) &
bulk=$!
sleep 0.5
e2e_in a timeout 60 python3 "$E2E_DIR/bulk.py" send "$B" 9000 $((48 << 20))
wait "$bulk"

echo "restart b"
e2e_stop b
[ "$E2E_RC" = 0 ] || { echo "velnd b exited with $E2E_RC" >&2; exit 1; }
grep -q "velnd stopped" "$WORK/b.log"
# The route went away with the daemon, the cache stayed behind.
if e2e_in b ip -6 route show | grep -q '^fd00::/8'; then echo "route left behind" >&2; exit 1; fi
[ ! -e "$WORK/b/velnd.sock" ] || { echo "control socket left behind" >&2; exit 1; }
# The cache holds the one endpoint b confirmed: a's.
python3 - "$WORK/b/veln.state" "$(e2e_ip 1):7000" <<'PY'
import json, sys
cache = json.load(open(sys.argv[1]))
assert list(cache.values()) == [sys.argv[2]], cache
PY

e2e_start b
e2e_wait_ping a "$B"
e2e_wait_ping b "$A"

echo "orderly stop"
for n in a b; do
  e2e_stop "$n"
  [ "$E2E_RC" = 0 ] || { echo "velnd $n exited with $E2E_RC" >&2; exit 1; }
done
echo "ok"
