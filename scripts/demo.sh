#!/usr/bin/env bash
# The veln demo: three nodes in network namespaces on one virtual LAN. alpha creates a network,
# beta and gamma join it with an invitation, alpha accepts them, alpha's vouches introduce them
# to each other and they accept each other with velnctl peers add; then they ping each other
# over the overlay. Everything is removed at the end.
BUILD=${1:-build}

source "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_init "$BUILD"

bold=$(tput bold 2>/dev/null || true); dim=$(tput dim 2>/dev/null || true); off=$(tput sgr0 2>/dev/null || true)
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$off"; }
show() { printf '%s$ %s%s\n' "$dim" "$*" "$off"; }

step "three hosts on a virtual LAN"
e2e_add alpha 1
e2e_add beta 2
e2e_add gamma 3
for n in alpha beta gamma; do echo "  $n  $(e2e_ip "$(e2e_idx $n)")  (namespace $(e2e_ns $n))"; done

step "alpha creates a network and invites the others"
show "velnctl init -name alpha -relay"
"$VELNCTL" init -name alpha -relay -out "$WORK/alpha/veln.toml" | sed -n '1,3p'
show "velnctl invite -endpoint $(e2e_ip 1):7000 > invite.toml"
"$VELNCTL" invite -config "$WORK/alpha/veln.toml" -endpoint "$(e2e_ip 1):7000" >"$WORK/invite.toml"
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
for pair in "alpha beta" "beta gamma" "gamma alpha"; do
  set -- $pair
  to=$(e2e_overlay "$2")
  show "[$1] ping -6 -c 3 $to   # $2"
  e2e_wait_ping "$1" "$to" 40
  e2e_in "$1" ping -6 -c 3 -i 0.2 "$to" | sed -n 's/^/  /; /bytes from/p; /rtt/p'
done

step "names: every node answers <name>.veln on 127.0.0.1:5354"
show "[alpha] dig +short @127.0.0.1 -p 5354 gamma.veln AAAA"
e2e_in alpha dig +short +time=2 @127.0.0.1 -p 5354 gamma.veln AAAA | sed 's/^/  /'

step "velnctl status on alpha"
"$VELNCTL" status -control "$WORK/alpha/velnd.sock" | sed 's/^/  /'

step "stopping (interrupt)"
for n in alpha beta gamma; do
  e2e_stop "$n"
  echo "  $n: $(grep -o 'velnd stopped' "$WORK/$n.log" | tail -1) (exit $E2E_RC)"
done
step "done; namespaces removed"
