#!/usr/bin/env bash
# The NAT lab behaves as its scenarios assume: mappings and filtering of easy, hard and cone
# routers, a router behind a router, the routers' firewall, hole punching between two easy
# routers but not two hard ones, the UDP switch, loss; the IPv6 lab's firewall routers (no NAT,
# no IPv4, unsolicited packets dropped, hole punching); then velnd behind an easy router, and
# behind an IPv6 firewall, reaches a node on the internet directly.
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
natlab_router c1 cone
natlab_node k1 c1
natlab_router d0 easy
natlab_router d1 easy d0
natlab_node n1 d1
natlab_node a internet
natlab_node b e1
natlab_router6 f1
natlab_router6 f2
natlab_node6 x6 internet
natlab_node6 p1 f1
natlab_node6 p2 f2
natlab_node6 a6 internet
natlab_node6 b6 f1
X=$(natlab_ip x)
Y=$(natlab_ip y)
E1=$(natlab_public_ip e1)
H1=$(natlab_public_ip h1)
C1=$(natlab_public_ip c1)
D0=$(natlab_public_ip d0)
X6="[$(natlab_ip x6)]"
P1="[$(natlab_ip p1)]"

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }         # want WHAT GOT WANTED
want_more() { [ "$2" -gt "$3" ] || fail "$1: got $2, want more than $3"; }  # ... GOT THAN
out() { cat "$WORK/$1.out"; }

# observe NODE PORT: NODE sends from PORT to x and to y; SEEN_X / SEEN_Y are the sources they saw
# (x and y are on the IPv4 internet).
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

# firewall ROUTER NODE PUBLIC SERVER SERVER_HOST: NODE (behind ROUTER, seen as PUBLIC) sends to
# SERVER (at SERVER_HOST); SERVER sends it an unsolicited packet, then answers from a port NODE
# did not send to and from the one it did. Packets on one path keep their order: NODE collects
# everything until "good", so the unsolicited packet and the wrong port's, both sent before it,
# would be there had they passed.
firewall() {
  local r=$1 node=$2 pub=$3 srv=$4 host=$5 drops pn
  rm -f "$WORK"/ready-*
  drops=$(natlab_counter "$r" unsolicited)
  natlab_probe "$node" bind:40002 touch:"$WORK/ready-n" wait:"$WORK/ready-s" \
    send:"40002:$host:5000:hello" recvuntil:40002:good >"$WORK/node.out" &
  pn=$!
  natlab_probe "$srv" bind:5000 bind:5001 bind:5002 wait:"$WORK/ready-n" \
    send:"5002:$pub:40002:unsolicited" touch:"$WORK/ready-s" \
    recv:5000 reply:5000:5001:wrong-port reply:5000:5000:good >"$WORK/srv.out"
  wait "$pn"
  want "$srv hears $node" "$(out srv)" "$pub:40002 hello"
  want "$node hears" "$(out node)" "$host:5000 good"
  want_more "$r's unsolicited drops" "$(natlab_counter "$r" unsolicited)" $((drops + 1))
}

echo "easy router: unsolicited packets stop at the router; only the port sent to may answer"
firewall e1 l1 "$E1" x "$X"

echo "cone router: the node's own ports on the router's address; unsolicited packets reach it"
observe k1 40000
want "k1 -> x" "$SEEN_X" "$C1:40000"
want "k1 -> y" "$SEEN_Y" "$C1:40000"
rm -f "$WORK"/ready-*
natlab_probe k1 bind:44000 touch:"$WORK/ready-k1" recv:44000 >"$WORK/k1.out" &
pk=$!
natlab_probe y bind:5002 wait:"$WORK/ready-k1" send:"5002:$C1:44000:unsolicited"
wait "$pk"
want "k1 hears" "$(out k1)" "$Y:5002 unsolicited"

echo "router behind a router: the internet sees the upper router's address"
want "d1's public address" "$(natlab_public_ip d1)" "$D0"
want "n1's public address" "$(natlab_public_ip n1)" "$D0"
observe n1 40000
want "n1 -> x" "$SEEN_X" "$D0:40000"
want "n1 -> y" "$SEEN_Y" "$D0:40000"

# punch NODE1 NODE2 PORT COUNT [SERVER SERVER_HOST]: both learn their public endpoint from
# SERVER (x), then punch towards each other's at the same moment; RC1 / RC2 are their exit
# statuses, WORK/punch-NODE.out what they heard.
punch() {
  local srv=${5:-x} host=${6:-$X}
  rm -f "$WORK"/ready-*
  natlab_probe "$srv" bind:3478 touch:"$WORK/ready-x" recv:3478 recv:3478 >"$WORK/x.out" &
  local px=$! p1 p2 ep1 ep2
  natlab_probe "$1" wait:"$WORK/ready-x" send:"$3:$host:3478:$1"
  natlab_probe "$2" wait:"$WORK/ready-x" send:"$3:$host:3478:$2"
  wait "$px"
  ep1=$(out x | awk -v n="$1" '$2 == n {print $1}')
  ep2=$(out x | awk -v n="$2" '$2 == n {print $1}')
  echo "  $1 is $ep1, $2 is $ep2"
  natlab_probe "$1" bind:"$3" wait:"$WORK/ready-go" \
    punch:"$3:${ep2%:*}:${ep2##*:}:$4" >"$WORK/punch-$1.out" &
  p1=$!
  natlab_probe "$2" bind:"$3" wait:"$WORK/ready-go" \
    punch:"$3:${ep1%:*}:${ep1##*:}:$4" >"$WORK/punch-$2.out" &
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

# 100 datagrams towards y under 50 % loss: about half arrive (outside 20-80 is six standard
# deviations away); once the loss ends, the marker does.
echo "loss: a share of the packets to and from an address is dropped"
rm -f "$WORK"/ready-*
natlab_probe y bind:5004 touch:"$WORK/ready-y" recvuntil:5004:marker >"$WORK/y.out" &
py=$!
sends=()
for i in $(seq 100); do sends+=(send:"44100:$Y:5004:n$i"); done
natlab_loss 50 "$Y"
natlab_probe x wait:"$WORK/ready-y" "${sends[@]}"
natlab_loss 0
natlab_probe x send:"44100:$Y:5004:marker"
wait "$py"
got=$(out y | grep -c " n" || true)
echo "  $got of 100 arrived"
[ "$got" -gt 20 ] && [ "$got" -lt 80 ] || fail "loss 50 %: $got of 100 arrived"

echo "IPv6 lab: no IPv4 on its links; the node's own address, no NAT"
want "p1's IPv4 addresses" "$(e2e_in p1 ip -4 -o addr show scope global)" ""
want "p1's IPv4 routes" "$(e2e_in p1 ip -4 route show)" ""
want "p1's public address" "$(natlab_public_ip p1)" "$(natlab_ip p1)"

echo "IPv6 firewall: unsolicited packets stop at the router; only the port sent to may answer"
firewall f1 p1 "$P1" x6 "$X6"

echo "hole punching between two IPv6 firewalls"
punch p1 p2 41000 40 x6 "$X6"
want "p1 punch status" "$RC1" 0
want "p2 punch status" "$RC2" 0
want "p1 hears" "$(out punch-p1)" "$PUNCH_EP2 punch"
want "p2 hears" "$(out punch-p2)" "$PUNCH_EP1 punch"
want "p1 seen as" "$PUNCH_EP1" "$P1:41000"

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

echo "velnd over IPv6: b6 behind f1 with a6's endpoint, a6 on the internet without b6's"
natlab_mesh a6 b6=a6
A6=$(e2e_overlay a6)
B6=$(e2e_overlay b6)
e2e_start a6
e2e_start b6
e2e_wait_ping b6 "$A6" || fail "b6 cannot ping a6"
e2e_wait_ping a6 "$B6" || fail "a6 cannot ping b6"
want "a6's path to b6" "$(e2e_peer_field a6 b6 path)" direct
want "a6 sees b6 at" "$(e2e_peer_field a6 b6 endpoint)" "[$(natlab_ip b6)]:7000"
want "b6's path to a6" "$(e2e_peer_field b6 a6 path)" direct
want "b6 sees a6 at" "$(e2e_peer_field b6 a6 endpoint)" "[$(natlab_ip a6)]:7000"
echo "ok"
