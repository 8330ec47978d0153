#!/usr/bin/env bash
# NAT lab: an "internet", NAT routers and nodes, each in its own network namespace.
#
# Sourced by scenario scripts (after which lib.sh's helpers are available too):
#   source "$(dirname "$0")/natlab.sh"
#   natlab_init "$1"                 # build dir; root or exit 77; WORK dir; cleanup traps; internet
#   natlab_router r1 easy
#   natlab_node a internet; natlab_node b r1
#   natlab_mesh a b=a; e2e_start a; e2e_start b; e2e_wait_ping b "$(e2e_overlay a)"
# Run by hand (nothing is removed on exit; `down` removes it):
#   natlab.sh up <topology...>       # words: ROUTER:KIND (KIND v6: an IPv6 router), NODE@ROUTER,
#                                    # NODE@internet, NODE@internet6, or a preset
#   natlab.sh down <tag>             # removes every namespace "*-<tag>", its processes, WORK dirs
#
# Addresses: the internet namespace "inet-<tag>" holds bridge br0 and routes between
# 198.51.100.0/24 (nodes on the internet: .11, .12, ... in creation order; gateway .1) and
# 203.0.113.0/24 (routers' internet sides: .11, .12, ...; gateway .1). Router number i (1, 2,
# ... in creation order) has LAN 10.0.i.0/24 with itself at 10.0.i.1 and its nodes at .11, .12...
# Only IPv4 crosses the lab (IPv6 is off on its links; the overlay's TUN device keeps IPv6).
# Routers do not hairpin: a node cannot reach its own router's public address. NAT mappings last
# as long as the router's conntrack entries (by default 30 s for a flow without replies, 120 s
# once replies flow).
#
# Functions (NAME: 1-10 of [a-z0-9], starting with a letter; nodes and routers share one set):
#   natlab_init BUILD_DIR       e2e_setup (VELND, VELNCTL, WORK, traps) then natlab_internet.
#   natlab_internet             creates "inet-<tag>" (done by natlab_init).
#   natlab_router NAME KIND     namespace "r<NAME>-<tag>" with "wan0" (a public address on the
#       internet bridge, default route there) and bridge "lan0" (its LAN gateway address),
#       forwarding on, and table "ip natlab" holding the home-router firewall: packets arriving
#       on wan0 in a new connection are dropped, whether addressed to the router itself (input)
#       or forwarded (unless DNAT made them, for port forwards), counted in counter
#       "unsolicited". Then calls natlab_kind_KIND NAME, which adds the NAT:
#         easy: masquerade keeping the source port: the same public port towards every
#               destination (endpoint-independent mapping) while it is free; conntrack admits
#               replies only from the address and port sent to (address-and-port-dependent
#               filtering);
#         hard: masquerade fully-random: a new random public port per destination;
#         cone: one-to-one NAT for the router's first LAN node (.11): its traffic leaves from
#               the router's address with its own ports, and everything arriving on wan0 is
#               forwarded to it (endpoint-independent mapping and filtering, "full cone").
#       A new kind is a function natlab_kind_<kind> ROUTER; it finds the router's parts with
#       natlab_router_ns, natlab_public_ip, natlab_lan_ip, natlab_lan_cidr and the interface
#       names in NATLAB_WAN_IF / NATLAB_LAN_IF, and adds NAT rules to chain
#       "ip natlab postrouting" (type nat) or its own table.
#   natlab_router NAME KIND UPPER  the same, behind router UPPER instead of on the internet (a
#       home router behind a carrier's NAT): wan0 takes the next LAN address of UPPER, and the
#       router's public address is UPPER's.
#   natlab_readdress ROUTER     gives the router a new internet address (the old one goes, and
#       the NAT's mappings with it, as when a home router gets a new WAN address).
#   natlab_move NODE ROUTER     moves a node from its LAN to ROUTER's LAN (a new address there).
#   natlab_loss PERCENT ADDR... drops PERCENT % of the UDP packets to or from the public
#       IPv4 addresses ADDR (both ways) on the internet, at random; natlab_loss 0 ends it.
#   natlab_node NAME WHERE      WHERE is "internet" or a router: namespace "v<NAME>-<tag>" (what
#       e2e_ns NAME gives, so e2e_in, e2e_start, e2e_stop, e2e_wait_ping... work on it) with
#       "eth0" on the internet bridge or on the router's LAN, a default route to its gateway,
#       and the directory WORK/NAME for velnd's files.
#   natlab_ip NODE              the node's own address.
#   natlab_public_ip NAME       a router's internet address; for a node, the address the
#                               internet sees it from (its router's, or its own).
#   natlab_router_of NODE       the node's router, or "internet".
#   natlab_router_ns ROUTER     the router's namespace; natlab_lan_ip / natlab_lan_cidr ROUTER:
#                               its LAN address (the LAN's gateway) and LAN prefix.
#   natlab_router_in ROUTER CMD...  /  natlab_inet_in CMD...   run a command in that namespace.
#   natlab_counter ROUTER NAME  packets counted so far by the router's counter NAME
#                               ("unsolicited" or "udp_blocked").
#   natlab_block_udp ROUTER on|off  drops (on) or passes again (off) every UDP packet forwarded
#       through the router, both ways, counted in "udp_blocked"; TCP and the router's own
#       traffic are untouched.
#   natlab_mesh SPEC...         SPEC is NAME or NAME=PEER,PEER...: writes WORK/NAME/veln.toml
#       for each node: the first creates the network, the others join with its PSK; every node
#       whitelists every other, with a literal endpoint (natlab_endpoint PEER) only for the
#       PEERs its SPEC lists. Top-level settings: e2e_config_set NAME KEY VALUE.
#   natlab_endpoint NODE        the node's address and velnd's listen port: "ADDR:PORT", or
#                               "[ADDR]:PORT" for an IPv6 node.
#   natlab_probe NODE STEP...   runs natlab_probe.py in the node (UDP/TCP senders, receivers,
#                               hole punching; see its header).
#
# The IPv6 lab is a second internet beside the first, IPv6 only (no IPv4 address or route on its
# links, so nothing can fall back to IPv4), all in 2001:db8::/32. Its namespace "inet6-<tag>"
# holds bridge br0 and routes between 2001:db8::/64 (nodes on it: ::11, ::12...; gateway ::1),
# 2001:db8:ffff::/64 (routers' internet sides: ::11, ::12...; gateway ::1) and the routers' LANs:
# router number i (counted with the IPv4 routers) has the global LAN 2001:db8:i::/64, itself at
# ::1 and its nodes at ::11, ::12... There is no NAT: a node's address is its public address.
#   natlab_internet6            creates "inet6-<tag>" (done by the first of the two below).
#   natlab_router6 NAME         (also natlab_router NAME v6) namespace "r<NAME>-<tag>" like
#       natlab_router's, forwarding IPv6, with table "ip6 natlab" holding the same stateful
#       firewall (packets arriving on wan0 in a new connection are dropped and counted in
#       "unsolicited"; ICMPv6 passes, so neighbour discovery and errors work) and no NAT;
#       natlab_counter and natlab_block_udp work on it. Its LAN is routed on the internet.
#   natlab_node6 NAME WHERE     WHERE is "internet" (the IPv6 one) or an IPv6 router: like
#       natlab_node, with eth0 addressed there. natlab_node NAME internet6, or with an IPv6
#       router, does the same. natlab_ip, natlab_public_ip (the node's own address),
#       natlab_lan_ip, natlab_lan_cidr, natlab_probe and natlab_mesh take IPv6 nodes as well.
#   natlab_is6 NAME             true for an IPv6 node or router.
# lib.sh's helpers for velnd on a lab node: e2e_start NAME [flags] (velnd with a TUN device
# "veln0", log WORK/NAME.log, returns once the control socket is there; PID_NAME),
# e2e_stop NAME, e2e_overlay NAME, e2e_wait_ping FROM ADDR, e2e_status NAME (status -json),
# e2e_peer_field NAME PEER FIELD, e2e_node_field NAME FIELD, e2e_wait_peer_field NAME PEER FIELD
# VALUE, e2e_wait_log NAME TEXT, e2e_config_set NAME KEY VALUE, e2e_add_peer FROM TO [EP...].
# Everything lives in namespaces carrying the run's tag; the cleanup of lib.sh (on exit, also
# on failure, INT, TERM, HUP) kills their processes and deletes them, which removes the veths,
# bridges, nft tables and conntrack state with them; nothing is made in the caller's namespace.

NATLAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$NATLAB_DIR/lib.sh"

NATLAB_WAN_IF=wan0
NATLAB_LAN_IF=lan0
NATLAB_INET=""
NATLAB_ROUTERS=0
NATLAB_INET_NODES=0
NATLAB_READDRESSED=0
declare -A NATLAB_KIND=() NATLAB_RIDX=() NATLAB_LAN_NODES=() NATLAB_WHERE=() NATLAB_IP=()
declare -A NATLAB_UP=() NATLAB_WAN_IP=()
# IPv6 lab: its internet's namespace (empty until made), its node and router counts, and the
# names (nodes and routers) that live in it.
NATLAB_INET6=""
NATLAB_INET6_NODES=0
NATLAB_ROUTERS6=0
declare -A NATLAB_V6=()

natlab_init() {
  e2e_setup "$1"
  natlab_internet
}

_natlab_die() { echo "natlab: $*" >&2; exit 1; }

_natlab_new_name() {
  [[ $1 =~ ^[a-z][a-z0-9]{0,9}$ ]] ||
    _natlab_die "bad name '$1' (want 1-10 of [a-z0-9], a letter first)"
  [ -z "${NATLAB_KIND[$1]:-}" ] && [ -z "${NATLAB_WHERE[$1]:-}" ] ||
    _natlab_die "'$1' exists already"
  [ -n "$NATLAB_INET" ] || _natlab_die "no internet yet (natlab_init or natlab_internet first)"
}

# _natlab_sysctl NS KEY=VALUE...: sysctls inside a namespace.
_natlab_sysctl() {
  local ns=$1; shift
  ip netns exec "$ns" sysctl -qw "$@" >/dev/null
}

# A namespace that forwards: no IPv6, and bridged frames stay out of netfilter (the host may
# have br_netfilter loaded), so a bridge is a plain switch.
_natlab_forwarder_ns() {
  e2e_netns_add "$1"
  _natlab_sysctl "$1" net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
    net.ipv4.ip_forward=1
  if ip netns exec "$1" test -e /proc/sys/net/bridge/bridge-nf-call-iptables; then
    _natlab_sysctl "$1" net.bridge.bridge-nf-call-iptables=0
  fi
}

natlab_internet() {
  NATLAB_INET="inet-$E2E_TAG"
  _natlab_forwarder_ns "$NATLAB_INET"
  # Both prefixes sit on one bridge; traffic between them turns here, without redirects.
  _natlab_sysctl "$NATLAB_INET" net.ipv4.conf.all.send_redirects=0 \
    net.ipv4.conf.default.send_redirects=0
  ip -n "$NATLAB_INET" link add br0 type bridge
  ip -n "$NATLAB_INET" addr add 198.51.100.1/24 dev br0
  ip -n "$NATLAB_INET" addr add 203.0.113.1/24 dev br0
  ip -n "$NATLAB_INET" link set br0 up
}

# _natlab_link HOST_NS PORT BRIDGE NS ADDR/LEN GATEWAY: a veth from bridge BRIDGE in HOST_NS
# (its end named PORT) to NS (its end named IFNAME, default eth0), addressed, with a default route.
_natlab_link() {
  local host=$1 port=$2 bridge=$3 ns=$4 addr=$5 gw=$6 ifname=${7:-eth0}
  ip -n "$host" link add "$port" type veth peer name "$ifname" netns "$ns"
  ip -n "$host" link set "$port" master "$bridge" up
  _natlab_sysctl "$ns" "net.ipv6.conf.$ifname.disable_ipv6=1"
  ip -n "$ns" addr add "$addr" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
  ip -n "$ns" route add default via "$gw"
}

natlab_router() {
  local name=$1 kind=$2 upper=${3:-}
  if [ "$kind" = v6 ] && [ -z "$upper" ]; then natlab_router6 "$name"; return; fi
  _natlab_new_name "$name"
  declare -F "natlab_kind_$kind" >/dev/null || _natlab_die "unknown router kind '$kind'"
  local idx=$((++NATLAB_ROUTERS)) ns="r$name-$E2E_TAG"
  NATLAB_KIND[$name]=$kind
  NATLAB_RIDX[$name]=$idx
  NATLAB_LAN_NODES[$name]=0
  _natlab_forwarder_ns "$ns"
  if [ -z "$upper" ]; then
    NATLAB_WAN_IP[$name]="203.0.113.$((10 + idx))"
    _natlab_link "$NATLAB_INET" "r-$name" br0 "$ns" "${NATLAB_WAN_IP[$name]}/24" 203.0.113.1 \
      "$NATLAB_WAN_IF"
  else
    [ -n "${NATLAB_KIND[$upper]:-}" ] || _natlab_die "no router '$upper'"
    NATLAB_UP[$name]=$upper
    NATLAB_WAN_IP[$name]="10.0.${NATLAB_RIDX[$upper]}.$((10 + ++NATLAB_LAN_NODES[$upper]))"
    _natlab_link "$(natlab_router_ns "$upper")" "r-$name" "$NATLAB_LAN_IF" "$ns" \
      "${NATLAB_WAN_IP[$name]}/24" "$(natlab_lan_ip "$upper")" "$NATLAB_WAN_IF"
  fi
  ip -n "$ns" link add "$NATLAB_LAN_IF" type bridge
  ip -n "$ns" addr add "$(natlab_lan_ip "$name")/24" dev "$NATLAB_LAN_IF"
  ip -n "$ns" link set "$NATLAB_LAN_IF" up
  ip netns exec "$ns" nft -f - <<EOF
table ip natlab {
  counter unsolicited {}
  counter udp_blocked {}
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$NATLAB_WAN_IF" ct state new counter name "unsolicited" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "$NATLAB_WAN_IF" ct state new ct status & dnat == 0 counter name "unsolicited" drop
  }
  chain block {
    type filter hook forward priority filter - 10; policy accept;
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
  }
}
EOF
  "natlab_kind_$kind" "$name"
}

natlab_kind_easy() {
  natlab_router_in "$1" nft add rule ip natlab postrouting oifname "$NATLAB_WAN_IF" masquerade
}

natlab_kind_hard() {
  natlab_router_in "$1" nft add rule ip natlab postrouting oifname "$NATLAB_WAN_IF" \
    masquerade fully-random
}

natlab_kind_cone() {
  local lan_node
  lan_node="10.0.${NATLAB_RIDX[$1]}.11"
  natlab_router_in "$1" nft add rule ip natlab postrouting oifname "$NATLAB_WAN_IF" \
    ip saddr "$lan_node" snat to "$(natlab_public_ip "$1")"
  natlab_router_in "$1" nft add chain ip natlab prerouting \
    '{ type nat hook prerouting priority dstnat; policy accept; }'
  natlab_router_in "$1" nft add rule ip natlab prerouting iifname "$NATLAB_WAN_IF" \
    dnat to "$lan_node"
}

natlab_readdress() {
  local r=$1 old new
  [ -z "${NATLAB_UP[$r]:-}" ] && ! natlab_is6 "$r" ||
    _natlab_die "natlab_readdress $r: only a router on the IPv4 internet"
  old=${NATLAB_WAN_IP[$r]}
  new="203.0.113.$((100 + ++NATLAB_READDRESSED))"
  # Dropping the address flushes the masquerade mappings that used it.
  natlab_router_in "$r" ip addr del "$old/24" dev "$NATLAB_WAN_IF"
  natlab_router_in "$r" ip addr add "$new/24" dev "$NATLAB_WAN_IF"
  natlab_router_in "$r" ip route replace default via 203.0.113.1
  NATLAB_WAN_IP[$r]=$new
  if [ "${NATLAB_KIND[$r]}" = cone ]; then
    natlab_router_in "$r" nft flush chain ip natlab postrouting
    natlab_router_in "$r" nft add rule ip natlab postrouting oifname "$NATLAB_WAN_IF" \
      ip saddr "10.0.${NATLAB_RIDX[$r]}.11" snat to "$new"
  fi
}

natlab_move() {
  local node=$1 to=$2 from ns
  from=$(natlab_router_of "$node")
  [ "$from" != internet ] || _natlab_die "natlab_move $node: not behind a router"
  ! natlab_is6 "$node" || _natlab_die "natlab_move $node: only on the IPv4 lab"
  [ -n "${NATLAB_KIND[$to]:-}" ] || _natlab_die "no router '$to'"
  ns=$(e2e_ns "$node")
  ip -n "$(natlab_router_ns "$from")" link del "n-$node"
  NATLAB_IP[$node]="10.0.${NATLAB_RIDX[$to]}.$((10 + ++NATLAB_LAN_NODES[$to]))"
  NATLAB_WHERE[$node]=$to
  _natlab_link "$(natlab_router_ns "$to")" "n-$node" "$NATLAB_LAN_IF" "$ns" \
    "${NATLAB_IP[$node]}/24" "$(natlab_lan_ip "$to")"
}

natlab_loss() {
  local pct=$1 set
  shift
  natlab_inet_in nft delete table inet natlab_loss 2>/dev/null || true
  natlab_inet_in nft delete table bridge natlab_loss 2>/dev/null || true
  [ "$pct" -gt 0 ] || return 0
  set=$(IFS=,; echo "$*")
  # Traffic between the two internet prefixes is routed in the internet namespace (inet
  # forward); between addresses of one prefix it is only bridged (bridge forward).
  local fam
  for fam in inet bridge; do
    natlab_inet_in nft -f - <<NFT
table $fam natlab_loss {
  chain forward {
    type filter hook forward priority filter; policy accept;
    meta l4proto udp ip saddr { $set } numgen random mod 100 < $pct drop
    meta l4proto udp ip daddr { $set } numgen random mod 100 < $pct drop
  }
}
NFT
  done
}

natlab_node() {
  local name=$1 where=$2 ns="v$1-$E2E_TAG"
  if [ "$where" = internet6 ]; then natlab_node6 "$name" internet; return; fi
  if natlab_is6 "$where"; then natlab_node6 "$name" "$where"; return; fi
  _natlab_new_name "$name"
  if [ "$where" = internet ]; then
    NATLAB_IP[$name]="198.51.100.$((10 + ++NATLAB_INET_NODES))"
    NATLAB_WHERE[$name]=internet
    e2e_netns_add "$ns"
    _natlab_link "$NATLAB_INET" "n-$name" br0 "$ns" "${NATLAB_IP[$name]}/24" 198.51.100.1
  else
    [ -n "${NATLAB_KIND[$where]:-}" ] || _natlab_die "no router '$where'"
    NATLAB_IP[$name]="10.0.${NATLAB_RIDX[$where]}.$((10 + ++NATLAB_LAN_NODES[$where]))"
    NATLAB_WHERE[$name]=$where
    e2e_netns_add "$ns"
    _natlab_link "$(natlab_router_ns "$where")" "n-$name" "$NATLAB_LAN_IF" "$ns" \
      "${NATLAB_IP[$name]}/24" "$(natlab_lan_ip "$where")"
  fi
  _natlab_node_dir "$name"
}

_natlab_node_dir() {
  if [ -n "${WORK:-}" ]; then
    mkdir -p "$WORK/$1"
    chmod 0700 "$WORK/$1"
  fi
}

natlab_ip() { echo "${NATLAB_IP[$1]:?natlab: no node $1}"; }
natlab_router_of() { echo "${NATLAB_WHERE[$1]:?natlab: no node $1}"; }
natlab_router_ns() { : "${NATLAB_KIND[$1]:?natlab: no router $1}"; echo "r$1-$E2E_TAG"; }
natlab_lan_ip() {
  if natlab_is6 "$1"; then echo "2001:db8:${NATLAB_RIDX[$1]}::1"; return; fi
  echo "10.0.${NATLAB_RIDX[$1]:?natlab: no router $1}.1"
}
natlab_lan_cidr() {
  if natlab_is6 "$1"; then echo "2001:db8:${NATLAB_RIDX[$1]}::/64"; return; fi
  echo "10.0.${NATLAB_RIDX[$1]:?natlab: no router $1}.0/24"
}
natlab_is6() { [ -n "${NATLAB_V6[$1]:-}" ]; }
natlab_public_ip() {
  if natlab_is6 "$1" && [ -z "${NATLAB_RIDX[$1]:-}" ]; then
    natlab_ip "$1"  # no NAT on the IPv6 lab
  elif [ -n "${NATLAB_UP[$1]:-}" ]; then
    natlab_public_ip "${NATLAB_UP[$1]}"
  elif [ -n "${NATLAB_RIDX[$1]:-}" ]; then
    echo "${NATLAB_WAN_IP[$1]}"
  elif [ "${NATLAB_WHERE[$1]:-}" = internet ]; then
    natlab_ip "$1"
  else
    natlab_public_ip "$(natlab_router_of "$1")"
  fi
}

natlab_router_in() { local r=$1; shift; ip netns exec "$(natlab_router_ns "$r")" "$@"; }
natlab_inet_in() { ip netns exec "$NATLAB_INET" "$@"; }

# _natlab_family ROUTER: the nft family of the router's table.
_natlab_family() { if natlab_is6 "$1"; then echo ip6; else echo ip; fi; }

natlab_counter() {
  natlab_router_in "$1" nft list counter "$(_natlab_family "$1")" natlab "$2" |
    awk '$1 == "packets" {print $2}'
}

natlab_block_udp() {
  local fam
  fam=$(_natlab_family "$1")
  case $2 in
    on) natlab_router_in "$1" nft add rule "$fam" natlab block meta l4proto udp \
          counter name "udp_blocked" drop ;;
    off) natlab_router_in "$1" nft flush chain "$fam" natlab block ;;
    *) _natlab_die "natlab_block_udp $1: want on or off, not '$2'" ;;
  esac
}

natlab_probe() {
  local node=$1 family=4; shift
  natlab_is6 "$node" && family=6
  e2e_in "$node" env NATLAB_PROBE_FAMILY=$family "$E2E_PYTHON" "$NATLAB_DIR/natlab_probe.py" "$@"
}

natlab_endpoint() {
  local port
  port=$(_natlab_toml_get "$1" listen_port)
  if natlab_is6 "$1"; then echo "[$(natlab_ip "$1")]:$port"; else echo "$(natlab_ip "$1"):$port"; fi
}

natlab_mesh() {
  local spec name names=() first="" a b
  local -A eps=()
  for spec in "$@"; do
    name=${spec%%=*}
    names+=("$name")
    eps[$name]=""
    [[ $spec == *=* ]] && eps[$name]=",${spec#*=},"
  done
  first=${names[0]}
  "$VELNCTL" init -name "$first" -out "$WORK/$first/veln.toml" >/dev/null
  _natlab_toml_get "$first" network_psk >"$WORK/psk"
  for name in "${names[@]:1}"; do
    "$VELNCTL" init -name "$name" -psk-file "$WORK/psk" -out "$WORK/$name/veln.toml" >/dev/null
  done
  rm -f "$WORK/psk"
  for a in "${names[@]}"; do
    for b in "${names[@]}"; do
      [ "$a" = "$b" ] && continue
      if [[ ${eps[$a]} == *",$b,"* ]]; then
        e2e_add_peer "$a" "$b" "$(natlab_endpoint "$b")"
      else
        e2e_add_peer "$a" "$b"
      fi
    done
  done
}

# _natlab_toml_get NAME KEY: a top-level value of NAME's config.
_natlab_toml_get() {
  "$E2E_PYTHON" -c 'import sys, tomllib
print(tomllib.load(open(sys.argv[1], "rb"))[sys.argv[2]])' "$WORK/$1/veln.toml" "$2"
}

# IPv6 lab ------------------------------------------------------------------------------------

# _natlab_forwarder6_ns NS: a namespace that forwards IPv6 only; no duplicate address detection
# (every address is usable at once), no router advertisements taken, bridges are plain switches.
_natlab_forwarder6_ns() {
  e2e_netns_add "$1"
  _natlab_sysctl "$1" net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=1 \
    net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0 \
    net.ipv6.conf.default.accept_ra=0
  if ip netns exec "$1" test -e /proc/sys/net/bridge/bridge-nf-call-ip6tables; then
    _natlab_sysctl "$1" net.bridge.bridge-nf-call-ip6tables=0
  fi
}

natlab_internet6() {
  [ -z "$NATLAB_INET6" ] || return 0
  NATLAB_INET6="inet6-$E2E_TAG"
  _natlab_forwarder6_ns "$NATLAB_INET6"
  _natlab_sysctl "$NATLAB_INET6" net.ipv6.conf.all.accept_redirects=0
  ip -n "$NATLAB_INET6" link add br0 type bridge
  _natlab_sysctl "$NATLAB_INET6" net.ipv6.conf.br0.accept_dad=0
  ip -n "$NATLAB_INET6" addr add 2001:db8::1/64 dev br0 nodad
  ip -n "$NATLAB_INET6" addr add 2001:db8:ffff::1/64 dev br0 nodad
  ip -n "$NATLAB_INET6" link set br0 up
}

# _natlab_link6 HOST_NS PORT BRIDGE NS ADDR/LEN GATEWAY [IFNAME]: _natlab_link for the IPv6 lab.
_natlab_link6() {
  local host=$1 port=$2 bridge=$3 ns=$4 addr=$5 gw=$6 ifname=${7:-eth0}
  ip -n "$host" link add "$port" type veth peer name "$ifname" netns "$ns"
  ip -n "$host" link set "$port" master "$bridge" up
  _natlab_sysctl "$ns" "net.ipv6.conf.$ifname.accept_dad=0" "net.ipv6.conf.$ifname.accept_ra=0"
  ip -n "$ns" addr add "$addr" dev "$ifname" nodad
  ip -n "$ns" link set "$ifname" up
  ip -n "$ns" -6 route add default via "$gw" dev "$ifname"
}

natlab_router6() {
  local name=$1
  natlab_internet6
  _natlab_new_name "$name"
  local idx=$((++NATLAB_ROUTERS)) ns="r$name-$E2E_TAG"
  NATLAB_KIND[$name]=v6
  NATLAB_V6[$name]=1
  NATLAB_RIDX[$name]=$idx
  NATLAB_LAN_NODES[$name]=0
  NATLAB_WAN_IP[$name]="2001:db8:ffff::$((10 + ++NATLAB_ROUTERS6))"
  _natlab_forwarder6_ns "$ns"
  _natlab_link6 "$NATLAB_INET6" "r-$name" br0 "$ns" "${NATLAB_WAN_IP[$name]}/64" \
    2001:db8:ffff::1 "$NATLAB_WAN_IF"
  ip -n "$ns" link add "$NATLAB_LAN_IF" type bridge
  _natlab_sysctl "$ns" "net.ipv6.conf.$NATLAB_LAN_IF.accept_dad=0"
  ip -n "$ns" addr add "$(natlab_lan_ip "$name")/64" dev "$NATLAB_LAN_IF" nodad
  ip -n "$ns" link set "$NATLAB_LAN_IF" up
  ip -n "$NATLAB_INET6" -6 route add "$(natlab_lan_cidr "$name")" via "${NATLAB_WAN_IP[$name]}"
  ip netns exec "$ns" nft -f - <<EOF
table ip6 natlab {
  counter unsolicited {}
  counter udp_blocked {}
  chain input {
    type filter hook input priority filter; policy accept;
    meta l4proto ipv6-icmp accept
    iifname "$NATLAB_WAN_IF" ct state new counter name "unsolicited" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    meta l4proto ipv6-icmp accept
    iifname "$NATLAB_WAN_IF" ct state new counter name "unsolicited" drop
  }
  chain block {
    type filter hook forward priority filter - 10; policy accept;
  }
}
EOF
}

natlab_node6() {
  local name=$1 where=$2 ns="v$1-$E2E_TAG"
  natlab_internet6
  _natlab_new_name "$name"
  if [ "$where" = internet ]; then
    NATLAB_IP[$name]="2001:db8::$((10 + ++NATLAB_INET6_NODES))"
    NATLAB_WHERE[$name]=internet
    NATLAB_V6[$name]=1
    e2e_netns_add "$ns"
    _natlab_link6 "$NATLAB_INET6" "n-$name" br0 "$ns" "${NATLAB_IP[$name]}/64" 2001:db8::1
  else
    natlab_is6 "$where" && [ -n "${NATLAB_KIND[$where]:-}" ] ||
      _natlab_die "no IPv6 router '$where'"
    NATLAB_IP[$name]="2001:db8:${NATLAB_RIDX[$where]}::$((10 + ++NATLAB_LAN_NODES[$where]))"
    NATLAB_WHERE[$name]=$where
    NATLAB_V6[$name]=1
    e2e_netns_add "$ns"
    _natlab_link6 "$(natlab_router_ns "$where")" "n-$name" "$NATLAB_LAN_IF" "$ns" \
      "${NATLAB_IP[$name]}/64" "$(natlab_lan_ip "$where")"
  fi
  _natlab_node_dir "$name"
}

# Manual use ------------------------------------------------------------------------------------

natlab_down() {
  local tag=$1 ns
  [[ $tag =~ ^[A-Za-z0-9]+$ ]] || _natlab_die "bad tag '$tag'"
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^[a-z][a-z0-9]*-$tag\$"); do
    ip netns pids "$ns" | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns"
    echo "removed namespace $ns"
  done
  rm -rf "/tmp/veln-e2e-$tag".*
}

_natlab_up() {
  local words=() w
  for w in "$@"; do
    case $w in
      easy | hard) words+=(a@internet "r1:$w" b@r1) ;;
      two-easy | two-hard) words+=("r1:${w#two-}" "r2:${w#two-}" a@r1 b@r2) ;;
      *) words+=("$w") ;;
    esac
  done
  e2e_require_root
  e2e_pick_tag
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  natlab_internet
  for w in "${words[@]}"; do
    case $w in
      *:*) natlab_router "${w%%:*}" "${w#*:}" ;;
      *@*) natlab_node "${w%%@*}" "${w#*@}" ;;
      *) _natlab_die "bad topology word '$w' (want ROUTER:KIND, NODE@WHERE or a preset)" ;;
    esac
  done
  trap - EXIT INT TERM HUP
  echo "natlab up, tag $E2E_TAG: internet in namespace $NATLAB_INET" \
    "${NATLAB_INET6:+(IPv6 internet in $NATLAB_INET6)}"
  for w in "${!NATLAB_KIND[@]}"; do
    echo "  router $w (${NATLAB_KIND[$w]}): namespace $(natlab_router_ns "$w")," \
      "public $(natlab_public_ip "$w"), LAN $(natlab_lan_cidr "$w")"
  done
  local where
  for w in "${!NATLAB_WHERE[@]}"; do
    where=${NATLAB_WHERE[$w]}
    natlab_is6 "$w" && [ "$where" = internet ] && where=internet6
    echo "  node $w @$where: namespace $(e2e_ns "$w"), address $(natlab_ip "$w")"
  done
  echo "remove it with: $0 down $E2E_TAG"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    up) shift; [ $# -gt 0 ] || _natlab_die "up: give a topology"; _natlab_up "$@" ;;
    down) [ $# -eq 2 ] || _natlab_die "usage: natlab.sh down <tag>"; natlab_down "$2" ;;
    *)
      echo "usage: natlab.sh up <ROUTER:KIND | NODE@ROUTER | NODE@internet | NODE@internet6 |" \
        "easy | hard |" \
        "two-easy | two-hard>... ; natlab.sh down <tag>" >&2
      exit 2
      ;;
  esac
fi
