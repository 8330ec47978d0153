#!/usr/bin/env bash
# Overlay benchmark: iperf3 TCP over the overlay for 10 s in each direction and ping RTT,
# beside the same over the plain veth path between the same namespaces, as ratios, and beside
# them TCP with four streams, the rate at which 64-byte UDP datagrams from one unpaced sender
# arrive, and ping RTT during a TCP bulk transfer (with the RTT the overlay adds); TCP a->b
# again while a third host floods b with a replayed initiation at 20,000 per second; TCP between
# two nodes through a relay, as a ratio to the direct overlay figure; the relay's per-peer rate
# limit as observed; and the resident memory of an idle velnd.
#
# Everything sits on one LAN. a and b talk directly; c only floods. In a second network, r
# relays (relay = true) and p and q drop every datagram between them, so they talk through r.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"
SECS=${BENCH_SECONDS:-10}
# The relay's per-peer rate for the rate figure, in bytes per second.
RATE=${BENCH_RELAY_RATE:-2097152}

e2e_add a 1
e2e_add b 2
e2e_add c 3  # the flooder: no daemon, only a captured initiation
e2e_add r 4
e2e_add p 5
e2e_add q 6
e2e_mesh a b
e2e_mesh r p q  # the first node is the relay
FLOOD_RATE=${BENCH_FLOOD_RATE:-20000}

# b's namespace records the first initiation that reaches its UDP port, mac1 and all, as anyone
# on the path could.
cat >"$WORK/capture.py" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("eth0", 0))
while True:
    f, addr = s.recvfrom(4096)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    ip = f[14:]
    if ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    dport = struct.unpack("!H", udp[2:4])[0]
    payload = udp[8:]
    if dport == int(sys.argv[2]) and payload[:1] == b"\x01":
        open(sys.argv[1], "wb").write(payload)
        break
PY
e2e_in b "$E2E_PYTHON" "$WORK/capture.py" "$WORK/init.bin" 7000 &
capture=$!
sleep 0.3
printf '\n[[services]]\nname = "iperf"\nproto = "tcp"\nport = 5201\n' >>"$WORK/b/veln.toml"
printf '\n[[services]]\nname = "iperf-udp"\nproto = "udp"\nport = 5201\n' >>"$WORK/b/veln.toml"
printf '\n[[services]]\nname = "iperf"\nproto = "tcp"\nport = 5201\n' >>"$WORK/q/veln.toml"
printf '\n[[services]]\nname = "iperf-udp"\nproto = "udp"\nport = 5201\n' >>"$WORK/q/veln.toml"
e2e_in p nft -f - <<EOF
table inet bench {
  chain out { type filter hook output priority filter; ip daddr $(e2e_ip 6) udp dport 7000 drop; }
  chain in { type filter hook input priority filter; ip saddr $(e2e_ip 6) udp sport 7000 drop; }
}
EOF
A=$(e2e_overlay a); B=$(e2e_overlay b); Q=$(e2e_overlay q)
e2e_start a -log-level warn
e2e_start b -log-level warn
e2e_wait_ping a "$B"
wait "$capture"
for n in r p q; do e2e_start "$n" -log-level warn; done
e2e_wait_ping p "$Q" 60
path=$(e2e_peer_field p q path)
[ "$path" = "relay(r)" ] || { echo "p reaches q on path '$path', not through r" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
sleep 2
echo "idle velnd resident memory: $(rss_kb "$PID_a") kB (a), $(rss_kb "$PID_b") kB (b)"

tcp() {  # tcp FROM TO_ADDR [-R] -> Mbit/s; the server runs on b, or on q for p
  local server=b
  [ "$1" = p ] && server=q
  e2e_in "$server" iperf3 -s -1 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  e2e_in "$1" iperf3 -c "$2" -t "$SECS" -J ${3:-} |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
  wait "$srv" 2>/dev/null || true
}
rtt() {  # rtt FROM TO_ADDR [COUNT] -> average ms of COUNT pings (300), 5 ms apart
  e2e_in "$1" ping -c "${3:-300}" -i 0.005 -q "$2" | awk -F/ '/^rtt|^round-trip/ {print $5}'
}
# Datagrams of 64 bytes from one unpaced iperf3 sender on a for SECS seconds: how many a second
# reach the receiver on b (sent minus lost, as the receiver counts them).
udp_pps() {  # udp_pps TO_ADDR -> datagrams delivered per second
  e2e_in b iperf3 -s -1 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  e2e_in a iperf3 -c "$1" -u -l 64 -b 0 -t "$SECS" -J |
    python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print("%.0f" % ((s["packets"]-s["lost_packets"])/s["seconds"]))'
  wait "$srv" 2>/dev/null || true
}
# Ping RTT a->b while a sends b a TCP bulk transfer along the same path: pings 5 ms apart from
# the transfer's second second to its last.
loaded_rtt() {  # loaded_rtt TO_ADDR -> average ms
  e2e_in b iperf3 -s -1 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  e2e_in a iperf3 -c "$1" -t "$SECS" >/dev/null 2>&1 &
  local cli=$!
  sleep 1
  rtt a "$1" $(( SECS > 3 ? (SECS - 2) * 200 : 200 ))
  wait "$cli" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
}

PLAIN_B=$(e2e_ip 2)
plain_up=$(tcp a "$PLAIN_B"); plain_down=$(tcp a "$PLAIN_B" -R)
over_up=$(tcp a "$B"); over_down=$(tcp a "$B" -R)
plain_rtt=$(rtt a "$PLAIN_B"); over_rtt=$(rtt a "$B")
relay_up=$(tcp p "$Q"); relay_down=$(tcp p "$Q" -R)
relay_rtt=$(rtt p "$Q")
tcp4_plain=$(tcp a "$PLAIN_B" "-P 4"); tcp4_over=$(tcp a "$B" "-P 4")
udp_plain=$(udp_pps "$PLAIN_B"); udp_over=$(udp_pps "$B")
loaded_plain=$(loaded_rtt "$PLAIN_B"); loaded_over=$(loaded_rtt "$B")

# The flood: the recorded initiation sent to b from c, FLOOD_RATE a second, paced per millisecond.
cat >"$WORK/flood.py" <<'PY'
import socket, sys, time
msg = open(sys.argv[1], "rb").read()
dst = (sys.argv[2], 7000)
rate, secs = int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
per_tick, tick = max(rate // 1000, 1), 0.001
start = time.monotonic()
sent, n = 0, 0
while time.monotonic() - start < secs:
    for _ in range(per_tick):
        try:
            s.sendto(msg, dst)
            sent += 1
        except OSError:
            pass
    n += 1
    delay = start + n * tick - time.monotonic()
    if delay > 0:
        time.sleep(delay)
print("%.0f" % (sent / (time.monotonic() - start)))
PY
rate_before=$(e2e_node_field b handshake_rate_drops)
e2e_in c "$E2E_PYTHON" "$WORK/flood.py" "$WORK/init.bin" "$PLAIN_B" "$FLOOD_RATE" $((SECS + 2)) \
  >"$WORK/flood.out" &
flood=$!
sleep 1
flood_up=$(tcp a "$B")
wait "$flood"
flood_sent=$(cat "$WORK/flood.out")
rate_drops=$(( $(e2e_node_field b handshake_rate_drops) - rate_before ))

ratio() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1])/float(sys.argv[2])))" "$1" "$2"; }
printf '%-22s %12s %12s %8s\n' "" "veth" "overlay" "ratio"
printf '%-22s %12s %12s %8s\n' "TCP a->b (Mbit/s)" "$plain_up" "$over_up" "$(ratio "$over_up" "$plain_up")"
printf '%-22s %12s %12s %8s\n' "TCP b->a (Mbit/s)" "$plain_down" "$over_down" "$(ratio "$over_down" "$plain_down")"
printf '%-22s %12s %12s %8s\n' "ping RTT (ms)" "$plain_rtt" "$over_rtt" "$(ratio "$over_rtt" "$plain_rtt")"
printf '%-22s %12s %12s %8s\n' "TCP a->b -P 4 (Mbit/s)" "$tcp4_plain" "$tcp4_over" "$(ratio "$tcp4_over" "$tcp4_plain")"
printf '%-22s %12s %12s %8s\n' "UDP 64 B (pkt/s)" "$udp_plain" "$udp_over" "$(ratio "$udp_over" "$udp_plain")"
printf '%-22s %12s %12s %8s\n' "ping RTT, bulk (ms)" "$loaded_plain" "$loaded_over" "$(ratio "$loaded_over" "$loaded_plain")"
added() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1])-float(sys.argv[2])))" "$1" "$2"; }
echo "RTT the overlay adds: $(added "$over_rtt" "$plain_rtt") ms idle," \
  "$(added "$loaded_over" "$loaded_plain") ms beside a TCP bulk transfer"
printf '%-22s %12s %12s %8s\n' "TCP a->b, flooded" "$plain_up" "$flood_up" "$(ratio "$flood_up" "$plain_up")"
echo "flooded TCP a->b is $(ratio "$flood_up" "$over_up") of the unflooded figure; the flood:" \
  "a replayed initiation from one host at $flood_sent/s, $rate_drops dropped over the handshake" \
  "rate limit"
echo
printf '%-22s %12s %12s %8s %8s\n' "" "direct" "relayed" "ratio" "to veth"
printf '%-22s %12s %12s %8s %8s\n' "TCP p->q (Mbit/s)" "$over_up" "$relay_up" "$(ratio "$relay_up" "$over_up")" "$(ratio "$relay_up" "$plain_up")"
printf '%-22s %12s %12s %8s %8s\n' "TCP q->p (Mbit/s)" "$over_down" "$relay_down" "$(ratio "$relay_down" "$over_down")" "$(ratio "$relay_down" "$plain_down")"
printf '%-22s %12s %12s %8s %8s\n' "ping RTT (ms)" "$over_rtt" "$relay_rtt" "$(ratio "$relay_rtt" "$over_rtt")" "$(ratio "$relay_rtt" "$plain_rtt")"
echo "(direct: a and b; relayed: p and q seal and open twice per packet and r once more, all"
echo " three on one thread each way; relayed packets are held to 1280 bytes, so segments are smaller)"
echo "busy velnd resident memory: $(rss_kb "$PID_a") kB (a), $(rss_kb "$PID_b") kB (b), $(rss_kb "$PID_r") kB (r)"

# The per-peer rate: r restarts with relay_rate_per_peer set, and p offers more UDP than that.
# The rate of relayed outer messages (what the limiter counts) is read from q's counters for p
# over SECS seconds in the middle of the run: each delivered packet arrived in a data message
# 33 bytes longer (header, kind byte, tag).
e2e_stop r
e2e_config_set r relay_rate_per_peer "\"$RATE\""
e2e_start r -log-level warn
e2e_wait_ping p "$Q" 60
e2e_in q iperf3 -s -1 >/dev/null 2>&1 &
srv=$!
sleep 0.3
offered=$((RATE * 8 * 5 / 2))  # bits per second: two and a half times the rate
e2e_in p iperf3 -c "$Q" -u -b "$offered" -l 1200 -t $((SECS + 4)) >/dev/null 2>&1 &
client=$!
counters() {  # counters -> "rx_pkts rx_bytes time" of q for p
  e2e_status q | python3 -c 'import json, sys, time
p = [p for p in json.load(sys.stdin)["peers"] if p["name"] == "p"][0]
print(p["rx_pkts"], p["rx_bytes"], time.monotonic())'
}
sleep 2
read -r p0 b0 t0 < <(counters)
sleep "$SECS"
read -r p1 b1 t1 < <(counters)
wait "$client" 2>/dev/null || true
wait "$srv" 2>/dev/null || true
python3 - "$RATE" "$p0" "$b0" "$t0" "$p1" "$b1" "$t1" <<'PY'
import sys
rate = float(sys.argv[1])
p0, b0, t0, p1, b1, t1 = map(float, sys.argv[2:])
relayed = ((b1 - b0) + 33 * (p1 - p0)) / (t1 - t0)
print("relay_rate_per_peer %d B/s: relayed %.0f B/s of messages (%.3f of the rate)"
      % (rate, relayed, relayed / rate))
PY
echo "relay drops at r: $(e2e_node_field r relay_drops)"

# Stream link: TCP between two nodes whose session runs over the TLS stream link, beside the
# direct overlay figure. l relays and listens for links; m drops every datagram to and from l,
# so its fallback dials l's link (after the 25 s start grace) and everything goes over it.
e2e_add l 7
e2e_add m 8
e2e_mesh l m  # the first node relays
e2e_config_set l tls_listen '"0.0.0.0:8443"'
"$E2E_PYTHON" - "$WORK/m/veln.toml" "$(e2e_ip 7):8443" <<'PY'
import sys, tomllib
path, addr = sys.argv[1:]
lines = open(path).read().split("\n")
at = lines.index("[[peers]]")  # m's only peer is l
lines.insert(at + 1, f'tls_endpoint = "{addr}"')
text = "\n".join(lines)
assert tomllib.loads(text)["peers"][0]["tls_endpoint"] == addr
open(path, "w").write(text)
PY
printf '\n[[services]]\nname = "iperf"\nproto = "tcp"\nport = 5201\n' >>"$WORK/l/veln.toml"
e2e_in m nft -f - <<EOF2
table inet bench {
  chain out { type filter hook output priority filter; ip daddr $(e2e_ip 7) meta l4proto udp drop; }
  chain in { type filter hook input priority filter; ip saddr $(e2e_ip 7) meta l4proto udp drop; }
}
EOF2
L=$(e2e_overlay l)
for n in l m; do e2e_start "$n" -log-level warn; done
e2e_wait_peer_field m l path tls 120 || { echo "m never reached l over its stream link" >&2; exit 1; }
e2e_wait_ping m "$L" 30
link_tcp() {  # link_tcp [-R] -> Mbit/s, m to l (or back with -R)
  e2e_in l iperf3 -s -1 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  e2e_in m iperf3 -c "$L" -t "$SECS" -J ${1:-} |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
  wait "$srv" 2>/dev/null || true
}
link_up=$(link_tcp); link_down=$(link_tcp -R)
link_rtt=$(rtt m "$L")
echo
printf '%-22s %12s %12s %8s %8s\n' "" "udp" "tls link" "ratio" "to veth"
printf '%-22s %12s %12s %8s %8s\n' "TCP m->l (Mbit/s)" "$over_up" "$link_up" "$(ratio "$link_up" "$over_up")" "$(ratio "$link_up" "$plain_up")"
printf '%-22s %12s %12s %8s %8s\n' "TCP l->m (Mbit/s)" "$over_down" "$link_down" "$(ratio "$link_down" "$over_down")" "$(ratio "$link_down" "$plain_down")"
printf '%-22s %12s %12s %8s %8s\n' "ping RTT (ms)" "$over_rtt" "$link_rtt" "$(ratio "$link_rtt" "$over_rtt")" "$(ratio "$link_rtt" "$plain_rtt")"
echo "(udp: a and b directly; tls link: m and l over one TCP connection, packets held to 1280"
echo " bytes and encrypted twice (session and TLS); the receiving link's one reader thread opens"
echo " both layers and hands each receive's packets to the TUN device together)"

# Resident memory after traffic: a and b are idle again; b serves a minute (BENCH_SECONDS
# shortens it) of iperf3 from a at full speed over the overlay, then both are measured once the
# run has ended.
MEM_SECS=${BENCH_SECONDS:-60}
e2e_in b iperf3 -s -1 >/dev/null 2>&1 &
mem_srv=$!
sleep 0.3
e2e_in a iperf3 -c "$B" -t "$MEM_SECS" >/dev/null
wait "$mem_srv" 2>/dev/null || true
sleep 1
echo "velnd resident memory after ${MEM_SECS}s of full-speed TCP: $(rss_kb "$PID_a") kB (a)," \
  "$(rss_kb "$PID_b") kB (b)"
