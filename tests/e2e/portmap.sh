#!/usr/bin/env bash
# Router port mapping against a real gateway. B sits on a LAN behind a router namespace running
# miniupnpd; B's velnd has port_mapping = true.
#   - PCP: B's status shows a mapped endpoint on the router's public address, the router's
#     nftables rules forward it to B, natpmpc beside the daemon sees the same public address, and
#     a datagram sent from the internet side to that endpoint reaches B's daemon.
#   - The router reboots (miniupnpd stops and its rules are gone): B logs the loss and its status
#     drops the mapped endpoint; miniupnpd starts again: the mapping comes back without a restart
#     of B.
#   - The router drops PCP (NAT-PMP only): a freshly started B falls back to NAT-PMP and still
#     gets its mapping.
#   - A and C on the internet side: B and A know only C's endpoint, C none of theirs. B's signed
#     endpoint record reaches A through C, and A reaches B directly at the mapped endpoint.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/upnp_gateway.sh"
e2e_init "$1"
upnp_gateway_check

S=$E2E_SUBNET
# The router's internet side: 25.0.0.0/8 is public address space, but nothing here leaves the
# namespaces; miniupnpd refuses private and documentation ranges on its WAN side.
WAN_IP=25.$S.0.1
NET_IP=25.$S.0.2
LAN_GW=192.168.$S.1
B_IP=192.168.$S.2
# Short PCP leases so renewals and a lost gateway show within seconds, and a short wait after a
# failed cycle so the restarted gateway is picked up within the test's time.
export UPNP_MIN_LIFETIME=2 UPNP_MAX_LIFETIME=4
export VELN_PORTMAP_RETRY_FOR_TEST=2

A_IP=25.$S.0.3
C_IP=25.$S.0.4
for n in router net b a c; do e2e_netns_add "$(e2e_ns "$n")"; done
R=$(e2e_ns router)
# Internet side: the router's wan0 and a host "net" on lib.sh's bridge.
for pair in "router wan0 $WAN_IP" "net eth0 $NET_IP" "a eth0 $A_IP" "c eth0 $C_IP"; do
  set -- $pair
  ip link add "w$1-$E2E_TAG" type veth peer name "s$1-$E2E_TAG"
  ip link set "w$1-$E2E_TAG" netns "$(e2e_ns "$1")"
  ip link set "s$1-$E2E_TAG" netns "$E2E_SW"
  ip -n "$(e2e_ns "$1")" link set "w$1-$E2E_TAG" name "$2"
  ip -n "$(e2e_ns "$1")" addr add "$3/24" dev "$2"
  ip -n "$(e2e_ns "$1")" link set "$2" up
  ip -n "$E2E_SW" link set "s$1-$E2E_TAG" master br0
  ip -n "$E2E_SW" link set "s$1-$E2E_TAG" up
done
ip -n "$R" route add default via "$NET_IP"
# B's LAN: one cable between the router's lan0 and B's eth0.
ip link add "lr-$E2E_TAG" type veth peer name "lb-$E2E_TAG"
ip link set "lr-$E2E_TAG" netns "$R"
ip link set "lb-$E2E_TAG" netns "$(e2e_ns b)"
ip -n "$R" link set "lr-$E2E_TAG" name lan0
ip -n "$(e2e_ns b)" link set "lb-$E2E_TAG" name eth0
ip -n "$R" addr add "$LAN_GW/24" dev lan0
ip -n "$(e2e_ns b)" addr add "$B_IP/24" dev eth0
ip -n "$R" link set lan0 up
ip -n "$(e2e_ns b)" link set eth0 up
ip -n "$(e2e_ns b)" route add default via "$LAN_GW"
for n in a b c; do mkdir -p "$WORK/$n" && chmod 0700 "$WORK/$n"; done

GW_DIR=$WORK/router
upnp_gateway_setup "$R" wan0 lan0 "192.168.$S.0/24" "$GW_DIR"
upnp_gateway_start "$R" "$GW_DIR"

# One network: C creates it and invites A and B with its own endpoint; C whitelists both without
# endpoints, and A and B whitelist each other without endpoints.
"$VELNCTL" init -name c -out "$WORK/c/veln.toml" >/dev/null
"$VELNCTL" invite -config "$WORK/c/veln.toml" -endpoint "$C_IP:7000" >"$WORK/invite.toml"
for n in a b; do
  "$VELNCTL" init -name "$n" -invite "$WORK/invite.toml" -out "$WORK/$n/veln.toml" >/dev/null
done
e2e_add_peer c a
e2e_add_peer c b
e2e_add_peer a b
e2e_add_peer b a
e2e_config_set b port_mapping true

# pm_mapped: B's "mapped_endpoint", empty without one.
pm_mapped() {
  local ep
  ep=$(e2e_node_field b mapped_endpoint) || return 1
  [ "$ep" = null ] || echo "$ep"
}
# pm_wait_mapped present|absent [seconds]
pm_wait_mapped() {
  local want=$1 tries=$((${2:-20} * 5)) got
  for _ in $(seq "$tries"); do
    got=$(pm_mapped) || got=""
    if { [ "$want" = present ] && [ -n "$got" ]; } || { [ "$want" = absent ] && [ -z "$got" ]; }; then
      echo "$got"
      return 0
    fi
    sleep 0.2
  done
  echo "mapped endpoint still '${got}', want it $want" >&2
  return 1
}
# pm_log_since LINE: B's log from line LINE on.
pm_log_since() { tail -n "+$1" "$WORK/b.log"; }
pm_log_mark() { echo $(($(wc -l <"$WORK/b.log") + 1)); }
# pm_expect_log FROM TEXT...: each text appears in B's log from line FROM on.
pm_expect_log() {
  local from=$1 t
  shift
  for t in "$@"; do
    grep -F -- "$t" <(pm_log_since "$from") >/dev/null || { echo "b's log lacks: $t" >&2; return 1; }
  done
}
# pm_expect_rule ENDPOINT: the router forwards the endpoint's port to B's daemon.
pm_expect_rule() {
  local port=${1##*:} rules
  rules=$(upnp_gateway_rules "$R")
  grep -E "dport $port .*dnat ip to $B_IP:7000" <<<"$rules" >/dev/null ||
    { echo "no forwarding rule for $1 on the router:"; echo "$rules"; return 1; } >&2
}
# pm_expect_natpmpc ENDPOINT: natpmpc in B's namespace sees the endpoint's address as public.
pm_expect_natpmpc() {
  local out
  out=$(e2e_in b natpmpc -g "$LAN_GW")
  grep -x "Public IP address : ${1%:*}" <<<"$out" >/dev/null ||
    { echo "natpmpc disagrees with ${1%:*}:"; echo "$out"; return 1; } >&2
}

echo "PCP: B maps its port through the router"
: >"$WORK/b.log"
e2e_start b -dns=false
EP=$(pm_wait_mapped present)
echo "mapped endpoint: $EP"
case $EP in "$WAN_IP":*) ;; *) echo "mapped endpoint $EP is not on $WAN_IP" >&2; exit 1 ;; esac
pm_expect_log 1 "port mapping active external=$EP proto=pcp lease=4s" \
  "router port mapping advertised endpoint=$EP"
pm_expect_rule "$EP"
pm_expect_natpmpc "$EP"
grep -F "port-mapped:$EP" <("$VELNCTL" status -control "$WORK/b/velnd.sock") >/dev/null ||
  { echo "velnctl status does not show port-mapped:$EP" >&2; exit 1; }

echo "the mapping carries datagrams from the internet side to B's daemon"
before=$(e2e_node_field b mac1_drops)
# A handshake-shaped datagram with a wrong mac1: B's daemon counts it, which it can only do if
# the router forwarded it.
e2e_in net "$E2E_PYTHON" - "$WAN_IP" "${EP##*:}" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"\x01\x00\x00\x00" + os.urandom(128), (sys.argv[1], int(sys.argv[2])))
PY
for _ in $(seq 50); do
  after=$(e2e_node_field b mac1_drops)
  [ "$after" -gt "$before" ] && break
  sleep 0.1
done
[ "$after" -gt "$before" ] || { echo "nothing arrived through $EP (mac1_drops $after)" >&2; exit 1; }

echo "A, which knows no endpoint of B, reaches B at the mapped endpoint after gossip through C"
: >"$WORK/a.log"
: >"$WORK/c.log"
e2e_start c -dns=false
e2e_start a -dns=false
# A starts a handshake when it has something to send to B; until B's record has come through C it
# has nowhere to send it, so the first pings go unanswered.
e2e_wait_ping a "$(e2e_overlay b)" 120 || { echo "a cannot ping b" >&2; exit 1; }
[ "$(e2e_peer_field a b path)" = direct ] ||
  { echo "a's path to b is $(e2e_peer_field a b path), not direct" >&2; exit 1; }
[ "$(e2e_peer_field a b endpoint)" = "$EP" ] ||
  { echo "a reaches b at $(e2e_peer_field a b endpoint), not at the mapped $EP" >&2; exit 1; }

echo "the router reboots: B withdraws the mapping"
mark=$(pm_log_mark)
upnp_gateway_stop "$R" "$GW_DIR"
upnp_gateway_reset "$R" "$GW_DIR"
pm_wait_mapped absent >/dev/null
pm_expect_log "$mark" "port mapping attempt failed" "router port mapping lost; no longer advertised"

echo "miniupnpd starts again: the mapping comes back without a restart of B"
if grep dnat <(upnp_gateway_rules "$R") >/dev/null; then echo "rules left on the router" >&2; exit 1; fi
mark=$(pm_log_mark)
upnp_gateway_start "$R" "$GW_DIR"
EP2=$(pm_wait_mapped present)
echo "mapped endpoint: $EP2"
case $EP2 in "$WAN_IP":*) ;; *) echo "mapped endpoint $EP2 is not on $WAN_IP" >&2; exit 1 ;; esac
pm_expect_log "$mark" "router port mapping advertised endpoint=$EP2"
pm_expect_rule "$EP2"
kill -0 "$PID_b" || { echo "velnd b is gone" >&2; exit 1; }

echo "NAT-PMP only: the router drops PCP, a fresh B falls back"
e2e_stop b
upnp_gateway_stop "$R" "$GW_DIR"
upnp_gateway_reset "$R" "$GW_DIR"
upnp_gateway_pcp "$R" off
upnp_gateway_start "$R" "$GW_DIR"
mark=$(pm_log_mark)
e2e_start b -dns=false
EP3=$(pm_wait_mapped present)
echo "mapped endpoint: $EP3"
case $EP3 in "$WAN_IP":*) ;; *) echo "mapped endpoint $EP3 is not on $WAN_IP" >&2; exit 1 ;; esac
pm_expect_log "$mark" "pcp mapping failed; trying nat-pmp gateway=$LAN_GW" \
  "port mapping active external=$EP3 proto=natpmp" "router port mapping advertised endpoint=$EP3"
if grep -F "proto=pcp" <(pm_log_since "$mark") >/dev/null; then echo "PCP got through the drop rule" >&2; exit 1; fi
pm_expect_rule "$EP3"
pm_expect_natpmpc "$EP3"

e2e_stop b
[ "$E2E_RC" = 0 ] || { echo "velnd b exited with $E2E_RC" >&2; exit 1; }
echo "ok"
