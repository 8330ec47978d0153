#!/usr/bin/env bash
# The NAT lab behaves as its scenarios assume: mappings and filtering of easy and hard routers,
# the routers' firewall, hole punching between two easy routers but not two hard ones, the UDP
# switch; then velnd behind an easy router reaches a node on the internet directly.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"

natlab_router e1 easy
natlab_router e2 easy
natlab_router h1 hard
natlab_router h2 hard
natlab_node x internet
natlab_node y internet
natlab_node l1 e1
natlab_node l2 e2
natlab_node m1 h1
natlab_node m2 h2
natlab_node a internet
natlab_node b e1
X=$(natlab_ip x)
Y=$(natlab_ip y)
E1=$(natlab_public_ip e1)
H1=$(natlab_public_ip h1)

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }         # want WHAT GOT WANTED
want_more() { [ "$2" -gt "$3" ] || fail "$1: got $2, want more than $3"; }  # ... GOT THAN
out() { cat "$WORK/$1.out"; }

# observe NODE PORT: NODE sends from PORT to x and to y; SEEN_X / SEEN_Y are the sources they saw.
observe() {
  rm -f "$WORK"/ready-*
  natlab_probe x bind:5000 touch:"$WORK/ready-x" recv:5000 >"$WORK/x.out" &
  local px=$!
  natlab_probe y bind:5000 touch:"$WORK/ready-y" recv:5000 >"$WORK/y.out" &
  local py=$!
  natlab_probe "$1" wait:"$WORK/ready-x" wait:"$WORK/ready-y" \
    send:"$2:$X:5000:to-x" send:"$2:$Y:5000:to-y"
  wait "$px"
  wait "$py"
  SEEN_X=$(out x | awk '$2 == "to-x" {print $1}')
  SEEN_Y=$(out y | awk '$2 == "to-y" {print $1}')
}

echo "easy router: the private source port, the same towards every destination"
observe l1 40000
want "l1 -> x" "$SEEN_X" "$E1:40000"
want "l1 -> y" "$SEEN_Y" "$E1:40000"

echo "hard router: a new public port per destination"
observe m1 40000
want "m1 -> x address" "${SEEN_X%:*}" "$H1"
want "m1 -> y address" "${SEEN_Y%:*}" "$H1"
[ "${SEEN_X#*:}" != "${SEEN_Y#*:}" ] || fail "m1 got port ${SEEN_X#*:} twice"
echo "  $SEEN_X towards x, $SEEN_Y towards y"

# Packets on one path keep their order: l1 collects everything until "good", so the unsolicited
# packet and the one from x's other port, both sent before it, would be there had they passed.
echo "easy router: unsolicited packets stop at the router; only the port sent to may answer"
rm -f "$WORK"/ready-*
drops=$(natlab_counter e1 unsolicited)
natlab_probe l1 bind:40002 touch:"$WORK/ready-l1" wait:"$WORK/ready-x" \
  send:"40002:$X:5000:hello" recvuntil:40002:good >"$WORK/l1.out" &
pl=$!
natlab_probe x bind:5000 bind:5001 bind:5002 wait:"$WORK/ready-l1" \
  send:"5002:$E1:40002:unsolicited" touch:"$WORK/ready-x" \
  recv:5000 reply:5000:5001:wrong-port reply:5000:5000:good >"$WORK/x.out"
wait "$pl"
want "x hears l1" "$(out x)" "$E1:40002 hello"
want "l1 hears" "$(out l1)" "$X:5000 good"
want_more "e1's unsolicited drops" "$(natlab_counter e1 unsolicited)" $((drops + 1))

# punch NODE1 NODE2 PORT COUNT: both learn their public endpoint from x, then punch towards
# each other's at the same moment; RC1 / RC2 are their exit statuses, WORK/punch-NODE.out what
# they heard.
punch() {
  rm -f "$WORK"/ready-*
  natlab_probe x bind:3478 touch:"$WORK/ready-x" recv:3478 recv:3478 >"$WORK/x.out" &
  local px=$! p1 p2 ep1 ep2
  natlab_probe "$1" wait:"$WORK/ready-x" send:"$3:$X:3478:$1"
  natlab_probe "$2" wait:"$WORK/ready-x" send:"$3:$X:3478:$2"
  wait "$px"
  ep1=$(out x | awk -v n="$1" '$2 == n {print $1}')
  ep2=$(out x | awk -v n="$2" '$2 == n {print $1}')
  echo "  $1 is $ep1, $2 is $ep2"
  natlab_probe "$1" bind:"$3" wait:"$WORK/ready-go" \
    punch:"$3:${ep2%:*}:${ep2#*:}:$4" >"$WORK/punch-$1.out" &
  p1=$!
  natlab_probe "$2" bind:"$3" wait:"$WORK/ready-go" \
    punch:"$3:${ep1%:*}:${ep1#*:}:$4" >"$WORK/punch-$2.out" &
  p2=$!
  sleep 0.2
  touch "$WORK/ready-go"
  RC1=0 RC2=0
  wait "$p1" || RC1=$?
  wait "$p2" || RC2=$?
  PUNCH_EP1=$ep1 PUNCH_EP2=$ep2
}

echo "hole punching between two easy routers"
punch l1 l2 41000 40
want "l1 punch status" "$RC1" 0
want "l2 punch status" "$RC2" 0
want "l1 hears" "$(out punch-l1)" "$PUNCH_EP2 punch"
want "l2 hears" "$(out punch-l2)" "$PUNCH_EP1 punch"

echo "no hole punching between two hard routers"
d1=$(natlab_counter h1 unsolicited)
d2=$(natlab_counter h2 unsolicited)
punch m1 m2 42000 20 2>/dev/null
want "m1 punch status" "$RC1" 3
want "m2 punch status" "$RC2" 3
want_more "h1's unsolicited drops" "$(natlab_counter h1 unsolicited)" "$d1"
want_more "h2's unsolicited drops" "$(natlab_counter h2 unsolicited)" "$d2"

echo "UDP switch: UDP stops at the router, TCP passes"
rm -f "$WORK"/ready-*
natlab_block_udp e1 on
natlab_probe x bind:5003 touch:"$WORK/ready-x" recvuntil:5003:marker >"$WORK/x.out" &
px=$!
natlab_probe x tcpserve:6000:"$WORK/ready-tcp" >/dev/null &
pt=$!
natlab_probe l1 wait:"$WORK/ready-x" send:"43000:$X:5003:blocked" \
  wait:"$WORK/ready-tcp" tcpsend:"$X:6000:through"
wait "$pt"
natlab_block_udp e1 off
natlab_probe l1 send:"43000:$X:5003:marker"
wait "$px"
want "x hears" "$(out x)" "$E1:43000 marker"
want_more "e1's blocked UDP" "$(natlab_counter e1 udp_blocked)" 0

echo "velnd: b behind e1 with a's endpoint, a on the internet without b's"
natlab_mesh a b=a
A=$(e2e_overlay a)
B=$(e2e_overlay b)
e2e_start a
e2e_start b
e2e_wait_ping b "$A" || fail "b cannot ping a"
e2e_wait_ping a "$B" || fail "a cannot ping b"
want "a's path to b" "$(e2e_peer_field a b path)" direct
want "a sees b at" "$(e2e_peer_field a b endpoint)" "$E1:7000"
want "b's path to a" "$(e2e_peer_field b a path)" direct
want "b sees a at" "$(e2e_peer_field b a endpoint)" "$(natlab_ip a):7000"
echo "ok"
