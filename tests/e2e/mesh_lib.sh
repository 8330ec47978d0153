# Many nodes on one bridge in a full mesh with literal endpoints, for mesh40.sh and
# mesh_bench.sh. Source after lib.sh and e2e_init:
#   mesh_setup N     nodes n01..nN; n01 makes the network, the others join with an invitation,
#                    then every node lists every other with its literal endpoint (with
#                    MESH_ONE_ENDPOINT set, only n01's; the others are learned by gossip)
#   mesh_start N     starts every daemon without waiting for the one before, then waits for all
#                    control sockets; MESH_START is the time (date +%s) they were all up
#   e2e_in NODE "$E2E_PYTHON" "$MESH_PING" OUT BOUND ADDR...
#                    one echo request a second to every address that has not answered yet, for
#                    up to BOUND seconds; writes "ADDR SECONDS" to OUT for each answer
# OVERLAY[nXX] holds each node's overlay address. The kernel's neighbour table is shared by every
# namespace and holds 1024 entries by default; forty hosts on one segment that all talk to each
# other need 1560 (a hundred need 9900), so mesh_setup raises it for the run as far as the size
# needs, and the exit trap puts it back.

NEIGH=net.ipv4.neigh.default
# Inside a container the table's limits are the host's and not visible: nothing says that forty
# hosts fit, so the scenario is skipped rather than failed.
if ! OLD_GC2=$(sysctl -n $NEIGH.gc_thresh2 2>/dev/null) ||
  ! OLD_GC3=$(sysctl -n $NEIGH.gc_thresh3 2>/dev/null); then
  echo "e2e: $NEIGH.gc_thresh2/3 cannot be read here (a container without the host's ARP" \
    "settings?); a full mesh needs a neighbour table larger than the default; skipping"
  exit 77
fi
trap 'rc=$?; sysctl -qw $NEIGH.gc_thresh2="$OLD_GC2" $NEIGH.gc_thresh3="$OLD_GC3"; (exit $rc); e2e_cleanup' EXIT
declare -A STANZA=() OVERLAY=()
MESH_PIDS=()
MESH_PING=$E2E_DIR/pingmesh.py

mesh_name() { printf 'n%02d' "$1"; }

mesh_setup() {
  local n=$1 first i j a b
  # Every node talks to every other: n(n - 1) entries, with room to spare.
  local need=$((n * n > 2048 ? n * n : 2048))
  if [ "$OLD_GC3" -lt $((2 * need)) ] &&
    ! sysctl -qw $NEIGH.gc_thresh2="$need" $NEIGH.gc_thresh3=$((2 * need)) 2>/dev/null; then
    echo "e2e: cannot raise $NEIGH.gc_thresh3 to $((2 * need)) here (it is $OLD_GC3); $n nodes on" \
      "one segment need more neighbour entries than that; skipping"
    exit 77
  fi
  for i in $(seq "$n"); do e2e_add "$(mesh_name "$i")" "$i"; done
  first=$(mesh_name 1)
  "$VELNCTL" init -name "$first" -out "$WORK/$first/veln.toml" >/dev/null
  "$VELNCTL" invite -config "$WORK/$first/veln.toml" -endpoint "$(e2e_ip 1):7000" >"$WORK/invite.toml"
  for i in $(seq "$n"); do
    a=$(mesh_name "$i")
    [ "$i" -gt 1 ] && "$VELNCTL" init -name "$a" -invite "$WORK/invite.toml" \
      -out "$WORK/$a/veln.toml" >/dev/null
    STANZA[$a]=$("$VELNCTL" show -config "$WORK/$a/veln.toml" | sed -n '/^\[\[peers\]\]/,$p')
    OVERLAY[$a]=$(e2e_overlay "$a")
  done
  for i in $(seq "$n"); do
    a=$(mesh_name "$i")
    for j in $(seq "$n"); do
      [ "$i" = "$j" ] && continue
      [ "$j" = 1 ] && [ "$i" != 1 ] && continue  # joiners already hold n01
      b=$(mesh_name "$j")
      if [ -n "${MESH_ONE_ENDPOINT:-}" ] && [ "$j" != 1 ]; then
        printf '\n%s\n' "${STANZA[$b]}" >>"$WORK/$a/veln.toml"
      else
        printf '\n%s\nendpoints = ["%s:7000"]\n' "${STANZA[$b]}" "$(e2e_ip "$j")" >>"$WORK/$a/veln.toml"
      fi
    done
  done
}

mesh_start() {
  local n=$1 i a
  for i in $(seq "$n"); do
    a=$(mesh_name "$i")
    ip netns exec "$(e2e_ns "$a")" "$VELND" -config "$WORK/$a/veln.toml" \
      -state "$WORK/$a/veln.state" -control "$WORK/$a/velnd.sock" -ifname veln0 \
      -log-level "${MESH_LOG_LEVEL:-info}" >>"$WORK/$a.log" 2>&1 &
    E2E_PIDS+=("$!")
    MESH_PIDS+=("$!")
  done
  for i in $(seq "$n"); do
    a=$(mesh_name "$i")
    for _ in $(seq 200); do [ -S "$WORK/$a/velnd.sock" ] && break; sleep 0.1; done
    [ -S "$WORK/$a/velnd.sock" ] || { echo "velnd $a did not come up" >&2; exit 1; }
  done
  MESH_START=$(date +%s)
}
