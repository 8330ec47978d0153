#!/usr/bin/env bash
# Members that cannot reach each other directly meet through a common peer: coordinated hole
# punching. a and d sit on the internet, b behind one easy NAT router and c behind another; every
# member knows every other's key, but b, c and d are configured with a's endpoint only, and a
# with none. Two pairs meet within 30 s of start:
#   b and c, both behind NAT: each one's first initiations die at the other's router; b's punch,
#       passed on by a, makes c send towards b's public mapping while b sends towards c's, and
#       the two routers let the answers in.
#   b and d: b behind NAT, d on the internet, d's endpoint nowhere in b's file.
# Both ends of each pair then show the path as "direct", each at the other's public mapping.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"

natlab_router r1 easy
natlab_router r2 easy
natlab_node a internet
natlab_node b r1
natlab_node c r2
natlab_node d internet
natlab_mesh a b=a c=a d=a

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }  # want WHAT GOT WANTED

# The public mapping of a node: its router keeps the listen port (easy NAT), and a node on the
# internet is its own.
public_ep() { echo "$(natlab_public_ip "$1"):$(_natlab_toml_get "$1" listen_port)"; }
B_PUBLIC=$(public_ep b)
C_PUBLIC=$(public_ep c)
D_PUBLIC=$(public_ep d)
B=$(e2e_overlay b)
C=$(e2e_overlay c)
D=$(e2e_overlay d)

# Read by an independent TOML reader: nobody holds an endpoint of b, c or d.
endpoints_of() {
  "$E2E_PYTHON" -c 'import sys, tomllib
cfg = tomllib.load(open(sys.argv[1], "rb"))
peer = [p for p in cfg["peers"] if p["name"] == sys.argv[2]]
if not peer:
    sys.exit("no peer " + sys.argv[2])
print(",".join(peer[0].get("endpoints", [])))' "$WORK/$1/veln.toml" "$2"
}
for node in a b c d; do
  for other in b c d; do
    [ "$node" = "$other" ] && continue
    want "$node's configured endpoints for $other" "$(endpoints_of "$node" "$other")" ""
  done
done

# ping_by FROM ADDR DEADLINE: pings once a second until an answer arrives or the clock (seconds
# since the epoch) passes DEADLINE.
ping_by() {
  while [ "$(date +%s)" -lt "$3" ]; do
    e2e_in "$1" ping -6 -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

START=$(date +%s)
e2e_start a
e2e_start b
e2e_start c
e2e_start d
DEADLINE=$((START + 30))

echo "b reaches c, both behind NAT, through a's help"
ping_by b "$C" "$DEADLINE" || fail "b cannot ping c within 30 s of start"
echo "b reaches d, which b has no endpoint for"
ping_by b "$D" "$DEADLINE" || fail "b cannot ping d within 30 s of start"
echo "  after $(($(date +%s) - START)) s"

want "b's path to c" "$(e2e_peer_field b c path)" direct
want "b sees c at" "$(e2e_peer_field b c endpoint)" "$C_PUBLIC"
want "c's path to b" "$(e2e_peer_field c b path)" direct
want "c sees b at" "$(e2e_peer_field c b endpoint)" "$B_PUBLIC"
want "b's path to d" "$(e2e_peer_field b d path)" direct
want "b sees d at" "$(e2e_peer_field b d endpoint)" "$D_PUBLIC"
want "d's path to b" "$(e2e_peer_field d b path)" direct
want "d sees b at" "$(e2e_peer_field d b endpoint)" "$B_PUBLIC"

# The first initiation between b and c died at the other's router (which one went first
# depends on what each knew when): it was the punch that opened the way.
grep -q "requesting coordinated hole-punch peer=c" "$WORK/b.log" ||
  fail "b never asked for a hole punch towards c"
[ $(($(natlab_counter r1 unsolicited) + $(natlab_counter r2 unsolicited))) -gt 0 ] ||
  fail "neither router dropped anything"
# Every punch was genuine, fresh and from a member: none refused anywhere.
for n in a b c d; do
  ! grep -E 'reason="(bad punch signature|stale punch timestamp|unwhitelisted punch requester)"' \
    "$WORK/$n.log" || fail "$n refused a punch"
done
e2e_wait_ping c "$B" 5 || fail "c cannot ping b"
echo "ok"
