#!/usr/bin/env bash
# Members that were never given each other's endpoints find each other through signed endpoint
# records relayed by a common peer. a and b sit on the internet, c behind an easy NAT router;
# b and c know each other's keys but only a's endpoint, and a knows neither of theirs. a tells c
# the public endpoint c's router gives it, b and c each sign a record of their endpoints, a passes
# the records on, and c reaches b directly at b's own address.
source "$(dirname "$0")/natlab.sh"
natlab_init "$1"

natlab_router r1 easy
natlab_node a internet
natlab_node b internet
natlab_node c r1
natlab_mesh a b=a c=a

fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }  # want WHAT GOT WANTED

B=$(e2e_overlay b)
C=$(e2e_overlay c)
B_EP="$(natlab_ip b):$(_natlab_toml_get b listen_port)"
C_PUBLIC="$(natlab_public_ip r1):$(_natlab_toml_get c listen_port)"  # the easy router keeps the port

# Read by an independent TOML reader: b and c hold no endpoint of each other, a none of theirs.
endpoints_of() {
  "$E2E_PYTHON" -c 'import sys, tomllib
cfg = tomllib.load(open(sys.argv[1], "rb"))
peer = [p for p in cfg["peers"] if p["name"] == sys.argv[2]]
if not peer:
    sys.exit("no peer " + sys.argv[2])
print(",".join(peer[0].get("endpoints", [])))' "$WORK/$1/veln.toml" "$2"
}
while read -r node other; do
  want "$node's configured endpoints for $other" "$(endpoints_of "$node" "$other")" ""
done <<<"b c
c b
a b
a c"
want "c's configured endpoints for a" "$(endpoints_of c a)" "$(natlab_ip a):$(_natlab_toml_get a listen_port)"

e2e_start a
e2e_start b
e2e_start c

echo "c learns its router's public endpoint from a"
e2e_wait_log c "learned observed endpoint endpoint=$C_PUBLIC scope=public" 120 ||
  fail "c did not learn its public endpoint within a minute"

echo "c reaches b directly, at the endpoint b advertised through a"
# b's record reaches c within two gossip rounds (30 s each) of b learning its own endpoint.
e2e_wait_ping c "$B" 120 || fail "c cannot ping b"
want "c's path to b" "$(e2e_peer_field c b path)" direct
want "c sees b at" "$(e2e_peer_field c b endpoint)" "$B_EP"
e2e_wait_ping b "$C" 10 || fail "b cannot ping c"
want "b's path to c" "$(e2e_peer_field b c path)" direct
want "b sees c at" "$(e2e_peer_field b c endpoint)" "$C_PUBLIC"
echo "ok"
