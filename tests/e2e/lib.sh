# Shared helpers for the end-to-end scenarios: nodes in network namespaces joined by a bridge.
# Every name carries a per-run tag so parallel runs never collide, and cleanup removes all of it.
# Usage: source lib.sh; e2e_init <build-dir>; e2e_node a 1; ...; (cleanup runs on exit)

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_TAG=${E2E_TAG:-$(printf '%04x' $((RANDOM % 65536)))}
E2E_NS=()
E2E_PIDS=()
E2E_SUBNET=${E2E_SUBNET:-$((RANDOM % 200 + 20))}

e2e_init() {
  BUILD=$(cd "$1" && pwd)
  VELND=$BUILD/cmd/velnd/velnd
  VELNCTL=$BUILD/cmd/velnctl/velnctl
  [ -x "$VELND" ] && [ -x "$VELNCTL" ] || { echo "e2e: build velnd and velnctl first" >&2; exit 1; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: needs root (network namespaces); skipping"
    exit 77
  fi
  WORK=$(mktemp -d /tmp/veln-e2e.XXXXXX)
  chmod 0755 "$WORK"
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
  E2E_SW="vsw-$E2E_TAG"
  ip netns add "$E2E_SW"
  E2E_NS+=("$E2E_SW")
  ip -n "$E2E_SW" link add br0 type bridge
  ip -n "$E2E_SW" link set br0 up
  ip -n "$E2E_SW" link set lo up
}

e2e_cleanup() {
  local rc=$?
  set +e
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  for ns in "${E2E_NS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  if [ $rc -ne 0 ] && [ -n "${WORK:-}" ]; then
    for f in "$WORK"/*.log; do
      [ -f "$f" ] || continue
      echo "---- $f"; tail -40 "$f"
    done
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  exit $rc
}

# e2e_node NAME INDEX: a namespace with eth0 on the bridge, address 10.<subnet>.0.<index>/24.
e2e_node() {
  local name=$1 idx=$2 ns="v$1-$E2E_TAG"
  ip netns add "$ns"
  E2E_NS+=("$ns")
  ip link add "ve$idx-$E2E_TAG" type veth peer name "vp$idx-$E2E_TAG"
  ip link set "ve$idx-$E2E_TAG" netns "$ns"
  ip link set "vp$idx-$E2E_TAG" netns "$E2E_SW"
  ip -n "$ns" link set "ve$idx-$E2E_TAG" name eth0
  ip -n "$ns" addr add "10.$E2E_SUBNET.0.$idx/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$E2E_SW" link set "vp$idx-$E2E_TAG" master br0
  ip -n "$E2E_SW" link set "vp$idx-$E2E_TAG" up
  mkdir -p "$WORK/$name"
  chmod 0700 "$WORK/$name"
}

e2e_ns() { echo "v$1-$E2E_TAG"; }
e2e_ip() { echo "10.$E2E_SUBNET.0.$1"; }
e2e_in() { local n=$1; shift; ip netns exec "$(e2e_ns "$n")" "$@"; }

# e2e_start NAME [extra velnd flags...]: starts velnd in the node's namespace, logs to WORK/NAME.log.
e2e_start() {
  local name=$1; shift
  ip netns exec "$(e2e_ns "$name")" "$VELND" -config "$WORK/$name/veln.toml" \
    -state "$WORK/$name/veln.state" -control "$WORK/$name/velnd.sock" -ifname veln0 \
    -log-level debug "$@" >>"$WORK/$name.log" 2>&1 &
  local pid=$!
  E2E_PIDS+=("$pid")
  eval "PID_$name=$pid"
  # Up once the control socket answers to its name: the daemon opens it first thing in Run.
  for _ in $(seq 100); do
    if [ -S "$WORK/$name/velnd.sock" ]; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "velnd $name exited early" >&2; cat "$WORK/$name.log" >&2; return 1; }
    sleep 0.1
  done
  echo "velnd $name did not come up" >&2
  return 1
}

# e2e_stop NAME: interrupt and wait; the exit status lands in E2E_RC.
e2e_stop() {
  local name=$1 pid
  pid=$(eval echo "\$PID_$name")
  kill -INT "$pid"
  E2E_RC=0
  wait "$pid" || E2E_RC=$?
}

# e2e_overlay NAME: the node's overlay address, from velnctl show.
e2e_overlay() {
  "$VELNCTL" show -config "$WORK/$1/veln.toml" | awk '/^overlay addr:/ {print $3}'
}

# e2e_wait_ping FROM TO_ADDR [tries]: pings until one answer arrives.
e2e_wait_ping() {
  local from=$1 addr=$2 tries=${3:-30}
  for _ in $(seq "$tries"); do
    if e2e_in "$from" ping -6 -c 1 -W 1 "$addr" >/dev/null 2>&1; then return 0; fi
  done
  return 1
}

# e2e_mesh NAME...: creates a network on the first node and joins the others with an
# invitation; then every pair whitelists each other with literal endpoints.
e2e_mesh() {
  local first=$1 n
  "$VELNCTL" init -name "$first" -relay -out "$WORK/$first/veln.toml" >/dev/null
  "$VELNCTL" invite -config "$WORK/$first/veln.toml" \
    -endpoint "$(e2e_ip "$(e2e_idx "$first")"):7000" >"$WORK/invite.toml"
  for n in "${@:2}"; do
    "$VELNCTL" init -name "$n" -invite "$WORK/invite.toml" -out "$WORK/$n/veln.toml" >/dev/null
  done
  local a b
  for a in "$@"; do
    for b in "$@"; do
      [ "$a" = "$b" ] && continue
      # The joiners already hold the first node as their anchor peer.
      if [ "$b" = "$first" ] && [ "$a" != "$first" ]; then continue; fi
      {
        echo
        "$VELNCTL" show -config "$WORK/$b/veln.toml" | sed -n '/^\[\[peers\]\]/,$p'
        echo "endpoints = [\"$(e2e_ip "$(e2e_idx "$b")"):7000\"]"
      } >>"$WORK/$a/veln.toml"
    done
  done
}

# Node indices are fixed by name order of creation.
declare -A E2E_IDX=()
e2e_idx() { echo "${E2E_IDX[$1]}"; }
e2e_add() { E2E_IDX[$1]=$2; e2e_node "$1" "$2"; }
