#!/usr/bin/env bash
# Mesh benchmark: forty nodes on one bridge, full mesh with literal endpoints, all started at
# once (the set-up of mesh40.sh). From the moment every daemon is up, each node pings every
# other node once a second until it answers: the figures are how long until every ordered pair
# has had an answer, how many pairs took longer than 30 s, and the resident memory of each
# daemon afterwards (minimum, median, maximum). Then the mesh idles for MESH_IDLE seconds (30):
# the bytes each node sends (its control traffic: nothing else runs) and the CPU each daemon
# spends, per second (median and maximum). MESH_NODES sets the size (40); MESH_ONE_ENDPOINT=1
# gives every node only the first node's endpoint, so the rest is learned by gossip.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"
source "$(dirname "$0")/mesh_lib.sh"
N=${MESH_NODES:-40}
BOUND=${MESH_BOUND:-90}  # seconds of pinging before a pair counts as failed
WITHIN=30                # every pair should answer within this many seconds of the start

mesh_setup "$N"
# The pingers start ahead (forty Python processes take a while on a small machine) and wait
# for the go file, written once every daemon is up; their times count from its writing.
pingers=()
for i in $(seq "$N"); do
  n=$(mesh_name "$i")
  addrs=()
  for j in $(seq "$N"); do [ "$i" != "$j" ] && addrs+=("${OVERLAY[$(mesh_name "$j")]}"); done
  MESH_GO=$WORK/go e2e_in "$n" "$E2E_PYTHON" "$MESH_PING" "$WORK/$n.answered" "$BOUND" \
    "${addrs[@]}" >"$WORK/$n.pinger" 2>&1 &
  pingers+=("$!")
done
launch=$(date +%s.%N)
mesh_start "$N"
touch "$WORK/go"
up=$(date +%s.%N)
for pid in "${pingers[@]}"; do wait "$pid" || true; done
sleep 2

rss=()
for pid in "${MESH_PIDS[@]}"; do rss+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"); done

# Idle: bytes sent on each node's link and CPU ticks of each daemon over the window.
IDLE=${MESH_IDLE:-30}
idle_sample() {
  local i
  for i in $(seq "$N"); do
    echo "$(e2e_in "$(mesh_name "$i")" cat /sys/class/net/eth0/statistics/tx_bytes)" \
      "$(awk '{print $14 + $15}' "/proc/${MESH_PIDS[$((i - 1))]}/stat")"
  done
}
idle_sample >"$WORK/idle.before"
sleep "$IDLE"
idle_sample >"$WORK/idle.after"
cat "$WORK"/*.answered | "$E2E_PYTHON" -c '
import statistics, sys
n, within, bound, start_secs = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
rss = sorted(int(x) for x in sys.argv[5:])
lines = [l.split() for l in sys.stdin if l.strip()]
starts = [float(l[2]) for l in lines if l[0] == "#"]
times = sorted(float(l[1]) for l in lines if l[0] != "#")
pairs = n * (n - 1)
print("%d nodes, full mesh; every daemon up %.1f s after the first was started" % (n, start_secs))
print("the pingers started %.1f to %.1f s after that" % (min(starts), max(starts)))
print("ordered pairs answered: %d of %d (within %d s: %d)" % (
    len(times), pairs, within, sum(t <= within for t in times)))
if len(times) == pairs:
    print("every ordered pair answered; half after %.1f s, the last after %.1f s" % (
        statistics.median(times), times[-1]))
else:
    print("%d ordered pairs had no answer within %s s" % (pairs - len(times), bound))
print("velnd resident memory across the %d daemons: min %d kB, median %d kB, max %d kB" % (
    len(rss), rss[0], statistics.median(rss), rss[-1]))
' "$N" "$WITHIN" "$BOUND" "$(awk -v a="$up" -v b="$launch" 'BEGIN {print a - b}')" "${rss[@]}"
paste "$WORK/idle.before" "$WORK/idle.after" | "$E2E_PYTHON" -c '
import os, statistics, sys
idle, hz = float(sys.argv[1]), os.sysconf("SC_CLK_TCK")
rows = [[int(x) for x in l.split()] for l in sys.stdin if l.strip()]
sent = sorted((r[2] - r[0]) / idle / 1000 for r in rows)
cpu = sorted((r[3] - r[1]) / hz / idle * 100 for r in rows)
print("idle for %.0f s: sent per node %.2f kB/s median, %.2f max (node 1: %.2f); "
      "CPU per daemon %.2f %% of a core median, %.2f max" % (
          idle, statistics.median(sent), sent[-1], (rows[0][2] - rows[0][0]) / idle / 1000,
          statistics.median(cpu), cpu[-1]))
' "$IDLE"
