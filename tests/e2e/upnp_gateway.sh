# A home router for the end-to-end scenarios: Debian's miniupnpd (nftables build) answering PCP
# and NAT-PMP on the LAN side of a router namespace. Sourced after lib.sh; not a scenario itself.
#
#   upnp_gateway_check                      skip (exit 77) unless miniupnpd, natpmpc and nft run
#   upnp_gateway_setup NS WAN LAN CIDR DIR  nftables table and chains, miniupnpd.conf in DIR
#   upnp_gateway_start NS DIR               start miniupnpd (log: DIR.log); returns once it listens
#   upnp_gateway_stop NS DIR                stop it (SIGTERM) and wait
#   upnp_gateway_reset NS DIR               forget every mapping, as a rebooted router does (it
#                                           is stopped; miniupnpd leaves its rules behind)
#   upnp_gateway_pcp NS on|off              off: the router drops PCP requests, so only NAT-PMP
#                                           answers (miniupnpd has no switch for PCP alone)
#   upnp_gateway_rules NS                   the port-forwarding rules miniupnpd holds
#
# Two things this miniupnpd needs: its nftables table and chains must exist before it starts
# (Debian's 2.3 package ships no working helper to create them), and it refuses to serve when
# the WAN address lies in a private, shared or documentation range, so the scenario gives the
# router's internet side an ordinary public-looking range (the lab is isolated namespaces; no
# packet leaves them).
#
# Knobs, read by upnp_gateway_setup: UPNP_MIN_LIFETIME and UPNP_MAX_LIFETIME bound the PCP
# lifetimes it grants (miniupnpd's defaults are 120 and 86400 seconds).

# The router's nftables table; the run's tag is settled once e2e_setup has run.
upnp_table() { echo "veln_upnp_$E2E_TAG"; }

upnp_gateway_check() {
  local tool
  for tool in miniupnpd natpmpc nft; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "e2e: $tool is not installed (scripts/setup.sh installs miniupnpd-nftables, natpmpc" \
        "and nftables); skipping"
      exit 77
    fi
  done
  # A namespace of our own to see whether this kernel has nf_tables at all.
  local probe="vup-$E2E_TAG"
  ip netns add "$probe"
  if ! ip netns exec "$probe" nft add table inet veln_probe 2>/dev/null; then
    ip netns del "$probe"
    echo "e2e: this kernel offers no nftables, which miniupnpd needs; skipping"
    exit 77
  fi
  ip netns del "$probe"
}

# upnp_gateway_setup NS WAN_IF LAN_IF LAN_CIDR DIR
upnp_gateway_setup() {
  local ns=$1 wan=$2 lan=$3 cidr=$4 dir=$5 table
  table=$(upnp_table)
  mkdir -p "$dir"
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  # The chains miniupnpd fills (forward filter, prerouting DNAT, postrouting), hooked into a
  # router that forwards LAN traffic out with masquerading and lets in only what is answered
  # or mapped.
  ip netns exec "$ns" nft -f - <<EOF
table inet $table {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept;
    iifname "$lan" oifname "$wan" accept;
    jump miniupnpd;
  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd;
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd;
    oifname "$wan" masquerade;
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
EOF
  cat >"$dir/miniupnpd.conf" <<EOF
ext_ifname=$wan
listening_ip=$lan
enable_natpmp=yes
enable_upnp=no
secure_mode=yes
min_lifetime=${UPNP_MIN_LIFETIME:-120}
max_lifetime=${UPNP_MAX_LIFETIME:-86400}
upnp_table_name=$table
upnp_nat_table_name=$table
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
lease_file=$dir/leases
uuid=6f1d2c3b-4a59-4e68-8a7b-9c0d1e2f3a4b
allow 1024-65535 $cidr 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
}

# upnp_gateway_start NS DIR: miniupnpd in the foreground of its own job, logging to DIR.log
# (appended across restarts); returns once it listens on the PCP/NAT-PMP port.
upnp_gateway_start() {
  local ns=$1 dir=$2 pid
  ip netns exec "$ns" miniupnpd -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" -d \
    >>"$dir.log" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  echo "$pid" >"$dir/pid"
  for _ in $(seq 50); do
    if ip netns exec "$ns" ss -ulnH 'sport = :5351' | grep 5351 >/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "miniupnpd did not come up in $ns:" >&2
  tail -20 "$dir.log" >&2
  return 1
}

upnp_gateway_stop() {
  local ns=$1 dir=$2 pid
  pid=$(cat "$dir/pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  while ip netns exec "$ns" ss -ulnH 'sport = :5351' | grep 5351 >/dev/null; do sleep 0.1; done
}

upnp_gateway_reset() {
  local ns=$1 dir=$2 chain
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    ip netns exec "$ns" nft flush chain inet "$(upnp_table)" "$chain"
  done
  rm -f "$dir/leases"
}

# upnp_gateway_pcp NS on|off
upnp_gateway_pcp() {
  local ns=$1 mode=$2
  ip netns exec "$ns" nft flush chain inet "$(upnp_table)" input
  if [ "$mode" = off ]; then
    # PCP requests carry version 2 in their first byte (NAT-PMP: 0); @th,64,8 is that byte, just
    # past the 8-byte UDP header.
    ip netns exec "$ns" nft add rule inet "$(upnp_table)" input udp dport 5351 @th,64,8 2 drop
  fi
}

upnp_gateway_rules() {
  ip netns exec "$1" nft list chain inet "$(upnp_table)" prerouting_miniupnpd
}
