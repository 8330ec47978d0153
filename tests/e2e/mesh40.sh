#!/usr/bin/env bash
# Forty nodes started together on one bridge, full mesh with literal endpoints. Under the load
# of 1560 handshakes at once, responses arrive after their initiator has retried; every pair must
# still carry frames both ways well before a stale session would be restarted (75 s). Each
# pair is tested with one echo request from the lower-numbered node: the request counts at the
# receiver, the reply at the sender, and both show in their status as received packets.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"
source "$(dirname "$0")/mesh_lib.sh"
N=${MESH_NODES:-40}
BOUND=${MESH_BOUND:-60}  # seconds of pinging, from the last start, for every pair to answer

name() { mesh_name "$1"; }

mesh_setup "$N"
mesh_start "$N"
start=$MESH_START
echo "$N daemons up; pinging every pair for up to ${BOUND}s"

# One pinger per node sends an echo request each second to every higher-numbered node that has
# not answered yet, until all have or the bound has passed, and writes each answer with its time.
pingers=()
for i in $(seq "$N"); do
  n=$(name "$i")
  addrs=()
  for j in $(seq $((i + 1)) "$N"); do addrs+=("${OVERLAY[$(name "$j")]}"); done
  [ ${#addrs[@]} -eq 0 ] && continue
  e2e_in "$n" "$E2E_PYTHON" "$MESH_PING" "$WORK/$n.answered" "$BOUND" "${addrs[@]}" \
    >"$WORK/$n.pinger" 2>&1 &
  pingers+=("$!")
done
for pid in "${pingers[@]}"; do wait "$pid" || true; done
echo "pinging done after $(($(date +%s) - start))s"

missing=0
for i in $(seq "$N"); do
  n=$(name "$i")
  for j in $(seq $((i + 1)) "$N"); do
    m=$(name "$j")
    if ! grep -q "^${OVERLAY[$m]} " "$WORK/$n.answered" 2>/dev/null; then
      echo "  $n -> $m: no answer within ${BOUND}s" >&2
      missing=$((missing + 1))
    fi
  done
done
if [ "$missing" -gt 0 ]; then
  cat "$WORK"/*.pinger >&2
  [ -n "${MESH_KEEP_LOGS:-}" ] && mkdir -p "$MESH_KEEP_LOGS" && cp "$WORK"/*.log "$MESH_KEEP_LOGS"/
  echo "$missing of $((N * (N - 1) / 2)) pairs did not answer within ${BOUND}s" >&2
  exit 1
fi
slowest=$(cat "$WORK"/*.answered | sort -k2 -n | tail -1 | awk '{print $2}')
echo "every pair answered; the slowest after ${slowest}s of pinging"

# The status agrees: every node has every other up and has received packets from it.
for i in $(seq "$N"); do e2e_status "$(name "$i")" >"$WORK/$(name "$i").status.json"; done
"$E2E_PYTHON" - "$WORK" "$N" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
names = ["n%02d" % i for i in range(1, n + 1)]
bad = []
for a in names:
    st = json.load(open(f"{work}/{a}.status.json"))
    peers = {p["name"]: p for p in st["peers"]}
    for b in names:
        if a == b:
            continue
        p = peers.get(b)
        if p is None or p["state"] != "up" or p["rx_pkts"] == 0:
            bad.append((a, b, p and p["state"], p and p["rx_pkts"]))
if bad:
    for b in bad[:20]:
        print("  %s sees %s: state %s rx_pkts %s" % b, file=sys.stderr)
    sys.exit("%d of %d directions have received nothing" % (len(bad), n * (n - 1)))
print("every one of the %d directions has received packets" % (n * (n - 1)))
# A healthy mesh refuses no signed statement: the copies every member passes on each round
# are not counted.
refused = {a: json.load(open(f"{work}/{a}.status.json"))["node"]["sig_drops"] for a in names}
if any(refused.values()):
    sys.exit("signed statements refused: %s" % {a: d for a, d in refused.items() if d})
print("no signed statement refused")
PY
