#!/usr/bin/env bash
# Forty nodes started together on one bridge, full mesh with literal endpoints. Under the load
# of 1560 handshakes at once, responses arrive after their initiator has retried; every pair must
# still carry frames both ways well before a stale session would be restarted (75 s). Each
# pair is tested with one echo request from the lower-numbered node: the request counts at the
# receiver, the reply at the sender, and both show in their status as received packets.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"
# The kernel's neighbour table is shared by every namespace and holds 1024 entries by default;
# forty hosts on one segment that all talk to each other need 1560. Raised for the run and put
# back afterwards.
NEIGH=net.ipv4.neigh.default
OLD_GC2=$(sysctl -n $NEIGH.gc_thresh2)
OLD_GC3=$(sysctl -n $NEIGH.gc_thresh3)
trap 'rc=$?; sysctl -qw $NEIGH.gc_thresh2="$OLD_GC2" $NEIGH.gc_thresh3="$OLD_GC3"; (exit $rc); e2e_cleanup' EXIT
[ "$OLD_GC3" -ge 4096 ] || sysctl -qw $NEIGH.gc_thresh2=2048 $NEIGH.gc_thresh3=4096
N=${MESH_NODES:-40}
BOUND=${MESH_BOUND:-60}  # seconds of pinging, from the last start, for every pair to answer

name() { printf 'n%02d' "$1"; }

for i in $(seq "$N"); do e2e_add "$(name "$i")" "$i"; done

# Configurations: n01 makes the network, the others join with an invitation (which gives them
# n01 as a peer); then every node lists every other with its literal endpoint.
first=$(name 1)
"$VELNCTL" init -name "$first" -out "$WORK/$first/veln.toml" >/dev/null
"$VELNCTL" invite -config "$WORK/$first/veln.toml" -endpoint "$(e2e_ip 1):7000" >"$WORK/invite.toml"
declare -A STANZA=() OVERLAY=()
for i in $(seq "$N"); do
  n=$(name "$i")
  [ "$i" -gt 1 ] && "$VELNCTL" init -name "$n" -invite "$WORK/invite.toml" \
    -out "$WORK/$n/veln.toml" >/dev/null
  STANZA[$n]=$("$VELNCTL" show -config "$WORK/$n/veln.toml" | sed -n '/^\[\[peers\]\]/,$p')
  OVERLAY[$n]=$(e2e_overlay "$n")
done
for i in $(seq "$N"); do
  n=$(name "$i")
  for j in $(seq "$N"); do
    [ "$i" = "$j" ] && continue
    [ "$j" = 1 ] && [ "$i" != 1 ] && continue  # joiners already hold n01
    m=$(name "$j")
    printf '\n%s\nendpoints = ["%s:7000"]\n' "${STANZA[$m]}" "$(e2e_ip "$j")" >>"$WORK/$n/veln.toml"
  done
done

# Start every daemon without waiting for the one before, then wait for all control sockets.
for i in $(seq "$N"); do
  n=$(name "$i")
  ip netns exec "$(e2e_ns "$n")" "$VELND" -config "$WORK/$n/veln.toml" \
    -state "$WORK/$n/veln.state" -control "$WORK/$n/velnd.sock" -ifname veln0 \
    -log-level "${MESH_LOG_LEVEL:-info}" >>"$WORK/$n.log" 2>&1 &
  E2E_PIDS+=("$!")
done
for i in $(seq "$N"); do
  n=$(name "$i")
  for _ in $(seq 200); do [ -S "$WORK/$n/velnd.sock" ] && break; sleep 0.1; done
  [ -S "$WORK/$n/velnd.sock" ] || { echo "velnd $n did not come up" >&2; exit 1; }
done
start=$(date +%s)
echo "$N daemons up; pinging every pair for up to ${BOUND}s"

# One pinger per node sends an echo request each second to every higher-numbered node that has
# not answered yet, until all have or the bound has passed, and writes each answer with its time.
cat >"$WORK/pingmesh.py" <<'PY'
import select, socket, struct, sys, time
out, bound, targets = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
start = time.monotonic()
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
pending = {socket.inet_pton(socket.AF_INET6, t): t for t in targets}
seq = 0
with open(out, "w") as f:
    while pending and time.monotonic() - start < bound:
        for t in pending.values():
            s.sendto(struct.pack("!BBHHH", 128, 0, 0, 0x7e1, seq & 0xFFFF) + b"mesh", (t, 0))
        seq += 1
        tick = time.monotonic() + 1.0
        while pending and (left := tick - time.monotonic()) > 0:
            if not select.select([s], [], [], left)[0]:
                break
            data, addr = s.recvfrom(2048)
            a = socket.inet_pton(socket.AF_INET6, addr[0].split("%")[0])
            if data[:1] == b"\x81" and a in pending:
                f.write("%s %.1f\n" % (pending.pop(a), time.monotonic() - start))
                f.flush()
PY

pingers=()
for i in $(seq "$N"); do
  n=$(name "$i")
  addrs=()
  for j in $(seq $((i + 1)) "$N"); do addrs+=("${OVERLAY[$(name "$j")]}"); done
  [ ${#addrs[@]} -eq 0 ] && continue
  e2e_in "$n" "$E2E_PYTHON" "$WORK/pingmesh.py" "$WORK/$n.answered" "$BOUND" "${addrs[@]}" \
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
PY
