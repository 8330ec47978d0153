#!/usr/bin/env bash
# The veln demo: three nodes in the NAT lab (network namespaces). alpha sits on the internet
# and relays; beta is behind a home router that keeps ports ("easy" NAT), gamma behind one that
# picks a new port for every destination ("hard" NAT). alpha creates a network, beta and gamma
# join it with an invitation, alpha accepts them, alpha's vouches introduce them to each other
# and they accept each other with velnctl peers add. alpha reaches both directly; beta and gamma
# cannot punch through the hard NAT and reach each other through alpha. Everything is removed at
# the end.
BUILD=${1:-build}

source "$(dirname "$0")/../tests/e2e/natlab.sh"
natlab_init "$BUILD"

bold=$(tput bold 2>/dev/null || true); dim=$(tput dim 2>/dev/null || true); off=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$off"; }
show() { printf '%s$ %s%s\n' "$dim" "$*" "$off"; }

step "three hosts: one on the internet, two behind home routers"
natlab_router home1 easy
natlab_router home2 hard
natlab_node alpha internet
natlab_node beta home1
natlab_node gamma home2
echo "  alpha  $(natlab_ip alpha)  on the internet"
echo "  beta   $(natlab_ip beta)  behind router home1 ($(natlab_public_ip home1)): easy NAT, keeps ports"
echo "  gamma  $(natlab_ip gamma)  behind router home2 ($(natlab_public_ip home2)): hard NAT, a new port per destination"
echo "  (both routers drop packets nobody asked for, like home routers do)"

step "alpha creates a network (as a relay) and invites the others"
show "velnctl init -name alpha -relay"
"$VELNCTL" init -name alpha -relay -out "$WORK/alpha/veln.toml" | sed -n '1,3p'
show "velnctl invite -endpoint $(natlab_ip alpha):7000 > invite.toml"
"$VELNCTL" invite -config "$WORK/alpha/veln.toml" -endpoint "$(natlab_ip alpha):7000" >"$WORK/invite.toml"
for n in beta gamma; do
  show "[$n] velnctl init -name $n -invite invite.toml"
  "$VELNCTL" init -name "$n" -invite "$WORK/invite.toml" -out "$WORK/$n/veln.toml" | sed -n '1,3p'
done

step "velnd starts on every node"
for n in alpha beta gamma; do e2e_start "$n" -log-level info; grep "velnd up" "$WORK/$n.log" | sed 's/^/  /'; done

step "the anchor accepts the newcomers by key (from their velnctl show) and reloads"
for n in beta gamma; do
  key=$("$VELNCTL" show -config "$WORK/$n/veln.toml" | awk '/^public key:/ {print $3}')
  printf '\n[[peers]]\nname = "%s"\npubkey = "%s"\n' "$n" "$key" >>"$WORK/alpha/veln.toml"
  echo "  [[peers]] name = \"$n\" pubkey = \"$key\""
done
show "[alpha] velnctl reload"
"$VELNCTL" reload -control "$WORK/alpha/velnd.sock" | sed 's/^/  /'
e2e_wait_ping beta "$(e2e_overlay alpha)" 20
e2e_wait_ping gamma "$(e2e_overlay alpha)" 20

step "alpha vouches for each to the other: they see each other as join candidates"
for _ in $(seq 40); do
  "$VELNCTL" peers ls -control "$WORK/beta/velnd.sock" | grep -q '^gamma ' && break
  sleep 0.5
done
show "[beta] velnctl peers ls"
"$VELNCTL" peers ls -control "$WORK/beta/velnd.sock" | sed 's/^/  /'

step "beta and gamma accept each other"
show "[beta] velnctl peers add gamma"
"$VELNCTL" peers add -config "$WORK/beta/veln.toml" -control "$WORK/beta/velnd.sock" gamma | sed 's/^/  /'
show "[gamma] velnctl peers add beta"
"$VELNCTL" peers add -config "$WORK/gamma/veln.toml" -control "$WORK/gamma/velnd.sock" beta | sed 's/^/  /'

step "pings over the overlay"
for pair in "beta alpha" "gamma alpha" "beta gamma" "gamma beta"; do
  set -- $pair
  to=$(e2e_overlay "$2")
  show "[$1] ping -6 -c 3 $to   # $2"
  # The first packets between beta and gamma wait until alpha has passed on their endpoint
  # records and the punch has failed (a few seconds).
  e2e_wait_ping "$1" "$to" 90
  e2e_in "$1" ping -6 -c 3 -i 0.2 "$to" | sed -n 's/^/  /; /bytes from/p; /rtt/p'
done

step "names: every node answers <name>.veln on 127.0.0.1:5354"
show "[beta] dig +short @127.0.0.1 -p 5354 gamma.veln AAAA"
e2e_in beta dig +short +time=2 @127.0.0.1 -p 5354 gamma.veln AAAA | sed 's/^/  /'

for n in alpha beta gamma; do
  step "velnctl status on $n"
  "$VELNCTL" status -control "$WORK/$n/velnd.sock" | sed 's/^/  /'
done

step "stopping (interrupt)"
for n in alpha beta gamma; do
  e2e_stop "$n"
  echo "  $n: $(grep -o 'velnd stopped' "$WORK/$n.log" | tail -1) (exit $E2E_RC)"
done
step "done; namespaces removed"
