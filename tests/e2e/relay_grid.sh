#!/usr/bin/env bash
# The connectivity grid: which path two members end up on, for each kind of NAT in front of
# them, with a relay member "a" on the internet. Every member knows only a's endpoint; the others
# learn each other's endpoints from the signed records a passes on.
#
#   B behind   C behind   B-C path        nodes
#   easy NAT   easy NAT   direct          easy1 - easy2   (hole punching through a)
#   easy NAT   hard NAT   relay(a)        easy1 - hard1
#   hard NAT   hard NAT   relay(a)        hard1 - hard2
#   internet   hard NAT   direct          inet  - hard2
#
# Each row asserts the path word on both sides from velnctl status -json, pings both ways and
# moves a checked bulk transfer over the overlay. Then a restarts with relay = false: the relayed
# pairs lose their path (after 75 s without a frame through a) and their status says
# "handshaking" without a path, while the direct pairs keep working; no daemon dies.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"
BULK=${RELAY_GRID_BULK:-$((8 << 20))}

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }  # want WHAT GOT WANTED

natlab_router e1 easy
natlab_router e2 easy
natlab_router h1 hard
natlab_router h2 hard
natlab_node a internet
natlab_node inet internet
natlab_node easy1 e1
natlab_node easy2 e2
natlab_node hard1 h1
natlab_node hard2 h2
NODES=(a inet easy1 easy2 hard1 hard2)
mesh=(a)
for n in "${NODES[@]:1}"; do mesh+=("$n=a"); done
natlab_mesh "${mesh[@]}"
e2e_config_set a relay true
# The bulk transfer's port is a declared service of the receiving side.
for n in "${NODES[@]}"; do
  printf '\n[[services]]\nname = "bulk"\nproto = "tcp"\nport = 9000\n' >>"$WORK/$n/veln.toml"
done
declare -A OVERLAY=()
for n in "${NODES[@]}"; do OVERLAY[$n]=$(e2e_overlay "$n"); done

for n in "${NODES[@]}"; do e2e_start "$n"; done
for n in "${NODES[@]:1}"; do
  e2e_wait_peer_field "$n" a state up 60 || fail "$n has no session with a"
done

# bulk FROM TO: BULK bytes each way over the overlay, every byte checked.
bulk() {
  e2e_bulk "$1" "$2" "${OVERLAY[$2]}" "$BULK" || fail "bulk transfer $1 -> $2"
}

# row B C PATH: B speaks first (a member behind a hard NAT is always B here, see the table), then
# both sides must show PATH for each other; pings both ways and the bulk transfer.
row() {
  local b=$1 c=$2 path=$3
  echo "== $b ($(natlab_router_of "$b")) - $c ($(natlab_router_of "$c")): want $path"
  # The members met through a as soon as each had a session with it; the path moves to direct
  # once the records that carry the other's endpoints have come, where the NATs allow.
  e2e_wait_ping "$b" "${OVERLAY[$c]}" 120 || fail "$b cannot ping $c"
  e2e_wait_ping "$c" "${OVERLAY[$b]}" 10 || fail "$c cannot ping $b"
  e2e_wait_peer_field "$b" "$c" path "$path" 60 ||
    fail "$b's path to $c: got '$(e2e_peer_field "$b" "$c" path)', want '$path'"
  e2e_wait_peer_field "$c" "$b" path "$path" 60 ||
    fail "$c's path to $b: got '$(e2e_peer_field "$c" "$b" path)', want '$path'"
  e2e_in "$b" ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[$c]}" >/dev/null || fail "ping $b -> $c"
  e2e_in "$c" ping -6 -c 3 -i 0.2 -W 2 "${OVERLAY[$b]}" >/dev/null || fail "ping $c -> $b"
  bulk "$b" "$c"
  want "$b's path to $c after the transfer" "$(e2e_peer_field "$b" "$c" path)" "$path"
}

# A public member cannot open a hard NAT by itself: the member behind it speaks first, and its
# initiation reaches the public one directly.
row hard2 inet direct
row easy1 hard1 "relay(a)"
row hard1 hard2 "relay(a)"
row easy1 easy2 direct
want "a's relay rate drops" "$(e2e_node_field a relay_drops)" 0

echo "== a restarts with relay = false"
e2e_stop a
want "velnd a's exit status" "$E2E_RC" 0
e2e_config_set a relay false
e2e_start a
# Nothing arrives through a any more: the relayed sessions turn quiet (shown as such, still on
# the relayed path), and after 75 s without a frame each end says the relay is lost and starts
# a new handshake.
for pair in "easy1 hard1" "hard1 easy1" "hard1 hard2" "hard2 hard1"; do
  set -- $pair
  e2e_wait_peer_field "$1" "$2" health quiet 240 || fail "$1 still shows $2 healthy"
  want "$1's path to $2" "$(e2e_peer_field "$1" "$2" path)" "relay(a)"
done
e2e_wait_log easy1 "relayed path lost; re-handshaking peer=hard1 relay=a" 120 ||
  fail "easy1 did not log the lost relay"
if e2e_in easy1 ping -6 -c 2 -W 1 "${OVERLAY[hard1]}" >/dev/null 2>&1; then
  fail "easy1 still reaches hard1"
fi
want "a's relay rate drops" "$(e2e_node_field a relay_drops)" 0
want "a's relay throttle drops" "$(e2e_node_field a relay_throttle_drops)" 0
# The direct pairs never needed a.
e2e_in hard2 ping -6 -c 2 -i 0.2 -W 2 "${OVERLAY[inet]}" >/dev/null || fail "ping hard2 -> inet"
want "inet's path to hard2" "$(e2e_peer_field inet hard2 path)" direct
e2e_in easy1 ping -6 -c 2 -i 0.2 -W 2 "${OVERLAY[easy2]}" >/dev/null || fail "ping easy1 -> easy2"
want "easy1's path to easy2" "$(e2e_peer_field easy1 easy2 path)" direct

echo "== every daemon is still running and stops cleanly"
for n in "${NODES[@]}"; do
  pid=$(eval echo "\$PID_$n")
  kill -0 "$pid" 2>/dev/null || fail "velnd $n died"
done
for n in "${NODES[@]}"; do
  e2e_stop "$n"
  want "velnd $n's exit status" "$E2E_RC" 0
done
echo "ok"
