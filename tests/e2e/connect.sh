#!/usr/bin/env bash
# How fast members meet and heal, row by row, in one NAT lab. Each row is a network of its own:
# a relay member "a<row>" on the internet and two members b<row> and c<row> that know only a's
# endpoint. All three daemons of a row start together; b pings c's overlay address from the
# moment its daemon is up (every 50 ms), and the row records
#   first:  the time from the start to b's first reply from c;
#   path:   the path b shows for c at the end, and the time until it first showed it;
#   gap:    for the fault rows, how long b's replies stopped after the fault (or its end).
#
#   row  b behind                 c behind    fault                        final path
#   ee   easy NAT                 easy NAT    -                            direct
#   eh   easy NAT                 hard NAT    -                            relay(a)
#   hh   hard NAT                 hard NAT    -                            relay(a)
#   ce   full cone (1:1) NAT      easy NAT    -                            direct
#   de   easy behind carrier NAT  easy NAT    -                            direct
#   sr   one router with c, no hairpin        -                            direct
#   v6   IPv6 firewall, no NAT    the same    -   (IPv6 only: a too)       direct
#   ra   easy NAT                 easy NAT    b's router: new WAN address  direct
#   rm   easy NAT                 easy NAT    b moves behind another NAT   direct
#   rl   hard NAT                 hard NAT    the relay in use is killed   relay(the other)
#   pt   easy NAT                 easy NAT    60 s partition of b's router direct
#   l1-3 easy NAT                 easy NAT    30 % loss on the internet    direct
#
# As a test it asserts every row's final path (except the loss rows') within limits
# generous enough for a loaded machine; CONNECT_BENCH=1 (connect_bench.sh, run by make bench)
# prints the figures instead of failing on a slow row. CONNECT_PARTITION sets the partition's
# length in seconds (60); CONNECT_LOGS=DIR keeps the daemons' logs there.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"
BENCH=${CONNECT_BENCH:-}
PARTITION=${CONNECT_PARTITION:-60}
LOSS=30

fail() { echo "FAIL: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }

# Limits (seconds) of the test; the bench waits as long but reports instead of failing. On 15
# cores every row's first reply comes within 0.5 s, its final path within 6 s and every gap
# ends within 3 s; the limits leave room for a loaded 2-core machine. The loss rows, which are
# only reported, wait as long as before.
FIRST_LIMIT=5
PATH_LIMIT=30
GAP_LIMIT=15
LOSS_FIRST_LIMIT=60
LOSS_PATH_LIMIT=120

# row_net ROW B_ROUTER C_ROUTER [RELAY...]: nodes a<ROW> (internet, relay), b<ROW> and c<ROW>
# behind the given routers (which must exist), one network; b and c know the relays' endpoints.
# The relays are on ROW_INET (internet, or internet6 for a row of the IPv6 lab).
row_net() {
  local row=$1 rb=$2 rc=$3
  shift 3
  local relays=("$@")
  [ ${#relays[@]} -gt 0 ] || relays=("a$row")
  local r list
  for r in "${relays[@]}"; do natlab_node "$r" "${ROW_INET:-internet}"; done
  natlab_node "b$row" "$rb"
  natlab_node "c$row" "$rc"
  list=$(IFS=,; echo "${relays[*]}")
  local mesh=("${relays[0]}")
  for r in "${relays[@]:1}"; do mesh+=("$r"); done
  natlab_mesh "${mesh[@]}" "b$row=$list" "c$row=$list"
  for r in "${relays[@]}"; do e2e_config_set "$r" relay true; done
  ROW_NODES[$row]="${relays[*]} b$row c$row"
}

# row_start ROW: starts the row's daemons, then b's pinger; notes the start time.
row_start() {
  local row=$1 n c_addr
  c_addr=$(e2e_overlay "c$row")
  echo "$(now_ms)" >"$WORK/t0.$row"
  for n in ${ROW_NODES[$row]}; do e2e_start "$n"; done
  e2e_in "b$row" stdbuf -oL ping -6 -D -n -i 0.05 -W 1 -w 900 "$c_addr" >"$WORK/ping.$row" 2>&1 &
}

# reply_after ROW MS: milliseconds from MS to b's first reply after MS (empty: none yet).
reply_after() {
  awk -v t="$2" '/bytes from/ { gsub(/[\[\]]/, "", $1); ms = int($1 * 1000);
                 if (ms > t) { print ms - t; exit } }' "$WORK/ping.$1"
}

# wait_reply ROW MS LIMIT: waits up to LIMIT s for a reply after MS; prints its delay in ms.
wait_reply() {
  local d deadline=$(($(now_ms) + $3 * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    d=$(reply_after "$1" "$2")
    [ -n "$d" ] && { echo "$d"; return 0; }
    sleep 0.1
  done
  return 1
}

# wait_path ROW WANT FROM_MS LIMIT: polls b's path to c until it reads WANT (a pattern); prints
# the milliseconds from FROM_MS.
wait_path() {
  local got deadline=$(($(now_ms) + $4 * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    got=$(e2e_peer_field "b$1" "c$1" path 2>/dev/null) || got=""
    # shellcheck disable=SC2053
    if [[ $got == $2 ]]; then echo "$(($(now_ms) - $3))"; return 0; fi
    sleep 0.2
  done
  return 1
}

# report ROW FIELD VALUE: one result of a row, read back by the summary.
report() { echo "$3" >"$WORK/res.$1.$2"; }
result() { cat "$WORK/res.$1.$2" 2>/dev/null || echo "-"; }
secs() { [[ $1 =~ ^[0-9]+$ ]] && awk -v ms="$1" 'BEGIN { printf "%.2f s", ms / 1000 }' || echo "$1"; }

# measure_first ROW WANT: first reply and final path of a row since its start.
measure_first() {
  local row=$1 want=$2 t0 d
  t0=$(cat "$WORK/t0.$row")
  d=$(wait_reply "$row" "$t0" "$FIRST_LIMIT") || { report "$row" first never; return 1; }
  report "$row" first "$d"
  d=$(wait_path "$row" "$want" "$t0" "$PATH_LIMIT") || {
    report "$row" path "$(e2e_peer_field "b$row" "c$row" path 2>/dev/null || echo '?')"
    return 1
  }
  report "$row" path "$(e2e_peer_field "b$row" "c$row" path)"
  report "$row" path_ms "$d"
}

# fault_gap ROW WANT FAULT...: once the row is on its final path WANT, runs FAULT (a command)
# and measures how long b's replies stop, from the fault's end, and the path afterwards.
fault_gap() {
  local row=$1 want=$2 t0 tf d
  shift 2
  measure_first "$row" "$want" || return 1
  t0=$(cat "$WORK/t0.$row")
  # Replies flowing on the final path before the fault.
  wait_reply "$row" "$(now_ms)" 10 >/dev/null || { report "$row" gap "no replies before"; return 1; }
  "$@"
  tf=$(now_ms)
  d=$(wait_reply "$row" "$tf" "$GAP_LIMIT") || { report "$row" gap never; return 1; }
  report "$row" gap "$d"
  local want_after=${FAULT_WANT:-$want}
  d=$(wait_path "$row" "$want_after" "$tf" "$PATH_LIMIT") || {
    report "$row" path_after "$(e2e_peer_field "b$row" "c$row" path 2>/dev/null || echo '?')"
    return 1
  }
  report "$row" path_after "$(e2e_peer_field "b$row" "c$row" path)"
}

partition() {
  natlab_block_udp "$1" on
  sleep "$PARTITION"  # the fault itself lasts this long; the gap counts from its end
  natlab_block_udp "$1" off
}

# kill_relay ROW: kills (-9) the relay b's path to c goes through; the path must then move to
# the other relay.
kill_relay() {
  local path relay pid
  path=$(e2e_peer_field "b$1" "c$1" path)
  relay=${path#relay(}
  relay=${relay%)}
  pid=$(eval echo "\$PID_$relay")
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$relay" >"$WORK/killed.$1"
}

declare -A ROW_NODES=() ROW_WANT=()

# The first-contact rows.
natlab_router ee1 easy; natlab_router ee2 easy; row_net ee ee1 ee2; ROW_WANT[ee]=direct
natlab_router eh1 easy; natlab_router eh2 hard; row_net eh eh1 eh2; ROW_WANT[eh]="relay(aeh)"
natlab_router hh1 hard; natlab_router hh2 hard; row_net hh hh1 hh2; ROW_WANT[hh]="relay(ahh)"
natlab_router ce1 cone; natlab_router ce2 easy; row_net ce ce1 ce2; ROW_WANT[ce]=direct
natlab_router de0 easy; natlab_router de1 easy de0; natlab_router de2 easy
row_net de de1 de2; ROW_WANT[de]=direct
natlab_router sr1 easy; row_net sr sr1 sr1; ROW_WANT[sr]=direct
natlab_router6 v6r1; natlab_router6 v6r2; ROW_INET=internet6 row_net v6 v6r1 v6r2
ROW_WANT[v6]=direct
# The fault rows.
natlab_router ra1 easy; natlab_router ra2 easy; row_net ra ra1 ra2; ROW_WANT[ra]=direct
natlab_router rm1 easy; natlab_router rm2 easy; natlab_router rm3 easy
row_net rm rm1 rm2; ROW_WANT[rm]=direct
natlab_router rl1 hard; natlab_router rl2 hard; row_net rl rl1 rl2 arl1 arl2
ROW_WANT[rl]="relay(arl[12])"
natlab_router pt1 easy; natlab_router pt2 easy; row_net pt pt1 pt2; ROW_WANT[pt]=direct
loss_addrs=()
for i in 1 2 3; do
  natlab_router "l${i}r1" easy; natlab_router "l${i}r2" easy
  row_net "l$i" "l${i}r1" "l${i}r2"; ROW_WANT[l$i]=direct
  loss_addrs+=("$(natlab_public_ip "l${i}r1")" "$(natlab_public_ip "l${i}r2")" "$(natlab_ip "al$i")")
done
natlab_loss "$LOSS" "${loss_addrs[@]}"

ROWS=(ee eh hh ce de sr v6 ra rm rl pt l1 l2 l3)
echo "starting ${#ROWS[@]} rows on $(nproc) cores"
for row in "${ROWS[@]}"; do row_start "$row"; done

pids=()
for row in ee eh hh ce de sr v6; do
  measure_first "$row" "${ROW_WANT[$row]}" &
  pids+=($!)
done
# The loss rows are reported, not asserted yet: under 30 % loss a pair may still take longer
# than the limits.
loss_pids=()
for row in l1 l2 l3; do
  FIRST_LIMIT=$LOSS_FIRST_LIMIT PATH_LIMIT=$LOSS_PATH_LIMIT measure_first "$row" "${ROW_WANT[$row]}" &
  loss_pids+=($!)
done
fault_gap ra direct natlab_readdress ra1 & pids+=($!)
fault_gap rm direct natlab_move brm rm3 & pids+=($!)
FAULT_WANT="relay(arl[12])" fault_gap rl "relay(arl[12])" kill_relay rl & pids+=($!)
fault_gap pt direct partition pt1 & pids+=($!)
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
# The bench waits for the loss rows' results; the test shows them as far as they got.
if [ -n "$BENCH" ]; then
  for p in "${loss_pids[@]}"; do wait "$p" || true; done
else
  kill "${loss_pids[@]}" 2>/dev/null || true
  wait "${loss_pids[@]}" 2>/dev/null || true
fi

# The relay row must end on the relay that is still alive.
if [ -f "$WORK/killed.rl" ] && [ "$(result rl path_after)" = "relay($(cat "$WORK/killed.rl"))" ]; then
  report rl path_after "still relay($(cat "$WORK/killed.rl"))"
  failed=1
fi

printf '%-5s %-12s %-22s %-14s %-10s %s\n' row first-reply path time-to-path gap path-after
for row in "${ROWS[@]}"; do
  printf '%-5s %-12s %-22s %-14s %-10s %s\n' "$row" "$(secs "$(result "$row" first)")" \
    "$(result "$row" path)" "$(secs "$(result "$row" path_ms)")" \
    "$(secs "$(result "$row" gap)")" "$(result "$row" path_after)"
done
[ -n "${CONNECT_LOGS:-}" ] && mkdir -p "$CONNECT_LOGS" && cp "$WORK"/*.log "$CONNECT_LOGS"/
if [ -n "$BENCH" ]; then
  echo "connect: loss $LOSS %, partition $PARTITION s, $(nproc) cores"
  exit 0
fi
[ "$failed" = 0 ] || fail "a row did not reach its path in time (table above)"
echo "ok"
