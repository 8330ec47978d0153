#!/usr/bin/env bash
# Overlay benchmark: iperf3 TCP over the overlay for 10 s in each direction and ping RTT,
# beside the same over the plain veth path between the same namespaces, as ratios; and the
# resident memory of an idle velnd.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"
SECS=${BENCH_SECONDS:-10}

e2e_add a 1
e2e_add b 2
e2e_mesh a b
printf '\n[[services]]\nname = "iperf"\nproto = "tcp"\nport = 5201\n' >>"$WORK/b/veln.toml"
A=$(e2e_overlay a); B=$(e2e_overlay b)
e2e_start a -log-level warn
e2e_start b -log-level warn
e2e_wait_ping a "$B"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
sleep 2
echo "idle velnd resident memory: $(rss_kb "$PID_a") kB (a), $(rss_kb "$PID_b") kB (b)"

tcp() {  # tcp FROM TO_ADDR [-R] -> Mbit/s
  e2e_in b iperf3 -s -1 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  e2e_in a iperf3 -c "$2" -t "$SECS" -J ${3:-} |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
  wait "$srv" 2>/dev/null || true
}
rtt() {  # rtt FROM TO_ADDR -> average ms
  e2e_in "$1" ping -c 20 -i 0.05 -q "$2" | awk -F/ '/^rtt|^round-trip/ {print $5}'
}

PLAIN_B=$(e2e_ip 2)
plain_up=$(tcp a "$PLAIN_B"); plain_down=$(tcp a "$PLAIN_B" -R)
over_up=$(tcp a "$B"); over_down=$(tcp a "$B" -R)
plain_rtt=$(rtt a "$PLAIN_B"); over_rtt=$(rtt a "$B")

ratio() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1])/float(sys.argv[2])))" "$1" "$2"; }
printf '%-22s %12s %12s %8s\n' "" "veth" "overlay" "ratio"
printf '%-22s %12s %12s %8s\n' "TCP a->b (Mbit/s)" "$plain_up" "$over_up" "$(ratio "$over_up" "$plain_up")"
printf '%-22s %12s %12s %8s\n' "TCP b->a (Mbit/s)" "$plain_down" "$over_down" "$(ratio "$over_down" "$plain_down")"
printf '%-22s %12s %12s %8s\n' "ping RTT (ms)" "$plain_rtt" "$over_rtt" "$(ratio "$over_rtt" "$plain_rtt")"
echo "busy velnd resident memory: $(rss_kb "$PID_a") kB (a), $(rss_kb "$PID_b") kB (b)"
