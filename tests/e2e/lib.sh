# Shared helpers for the end-to-end scenarios: nodes in network namespaces joined by a bridge.
# Every name carries a per-run tag so parallel runs never collide, and cleanup removes all of it.
# Usage: source lib.sh; e2e_init <build-dir>; e2e_node a 1; ...; (cleanup runs on exit)
# natlab.sh builds a NAT lab on e2e_setup and uses the same node helpers (e2e_start, e2e_in...).

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_TAG_GIVEN=${E2E_TAG:+1}
E2E_TAG=${E2E_TAG:-$(printf '%04x' $((RANDOM % 65536)))}
E2E_NS=()
E2E_PIDS=()
E2E_SUBNET=${E2E_SUBNET:-$((RANDOM % 200 + 20))}
# Debian's python3 (setup.sh installs it) starts fastest; a version manager's shim can take a
# second on a busy machine.
E2E_PYTHON=${E2E_PYTHON:-$(command -v /usr/bin/python3 || command -v python3)}

# e2e_require_root: exits 77 (skipped) unless running as root.
e2e_require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: needs root (network namespaces); skipping"
    exit 77
  fi
}

# e2e_pick_tag: a random tag (unless E2E_TAG was given) that no namespace carries yet.
e2e_pick_tag() {
  [ -n "$E2E_TAG_GIVEN" ] && return 0
  local taken='substr($1, length($1) - length(s) + 1) == s {print}'
  while [ -n "$(ip netns list | awk -v s="-$E2E_TAG" "$taken")" ]; do
    E2E_TAG=$(printf '%04x' $((RANDOM % 65536)))
  done
}

# e2e_setup <build-dir>: finds velnd and velnctl, makes WORK and installs the cleanup traps.
e2e_setup() {
  BUILD=$(cd "$1" && pwd)
  VELND=$BUILD/cmd/velnd/velnd
  VELNCTL=$BUILD/cmd/velnctl/velnctl
  [ -x "$VELND" ] && [ -x "$VELNCTL" ] || { echo "e2e: build velnd and velnctl first" >&2; exit 1; }
  e2e_require_root
  e2e_pick_tag
  WORK=$(mktemp -d "/tmp/veln-e2e-$E2E_TAG.XXXXXX")
  chmod 0755 "$WORK"
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# e2e_public_copy BIN: prints the path of a copy of BIN that every user may run. The build tree
# can lie under a directory other users cannot enter (a root user's home, any 0700 directory),
# so a test that runs a program as another user runs this copy, kept in WORK (mode 0755).
e2e_public_copy() {
  mkdir -p "$WORK/bin"
  chmod 0755 "$WORK/bin"
  install -m 0755 "$1" "$WORK/bin/$(basename "$1")"
  echo "$WORK/bin/$(basename "$1")"
}

# e2e_netns_add NS: a namespace that cleanup removes, with its loopback up.
e2e_netns_add() {
  ip netns add "$1"
  E2E_NS+=("$1")
  ip -n "$1" link set lo up
}

e2e_init() {
  e2e_setup "$1"
  E2E_SW="vsw-$E2E_TAG"
  e2e_netns_add "$E2E_SW"
  ip -n "$E2E_SW" link add br0 type bridge
  ip -n "$E2E_SW" link set br0 up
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
  e2e_netns_add "$ns"
  ip link add "ve$idx-$E2E_TAG" type veth peer name "vp$idx-$E2E_TAG"
  ip link set "ve$idx-$E2E_TAG" netns "$ns"
  ip link set "vp$idx-$E2E_TAG" netns "$E2E_SW"
  ip -n "$ns" link set "ve$idx-$E2E_TAG" name eth0
  ip -n "$ns" addr add "10.$E2E_SUBNET.0.$idx/24" dev eth0
  ip -n "$ns" link set eth0 up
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

# e2e_bulk FROM TO ADDR BYTES: BYTES from FROM to TO's overlay address ADDR on port 9000 (a
# declared service of TO), every byte checked; false when either side fails.
e2e_bulk() {
  e2e_in "$2" "$E2E_PYTHON" "$E2E_DIR/bulk.py" serve "$3" 9000 "$4" &
  local srv=$!
  sleep 0.5
  if ! e2e_in "$1" timeout 120 "$E2E_PYTHON" "$E2E_DIR/bulk.py" send "$3" 9000 "$4"; then
    kill "$srv" 2>/dev/null
    wait "$srv" 2>/dev/null
    return 1
  fi
  wait "$srv"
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
      e2e_add_peer "$a" "$b" "$(e2e_ip "$(e2e_idx "$b")"):7000"
    done
  done
}

# e2e_add_peer FROM TO [ENDPOINT...]: appends TO's peer stanza (from velnctl show) to FROM's
# config, with the given literal endpoints (none: FROM only whitelists TO's key).
e2e_add_peer() {
  local from=$1 to=$2; shift 2
  {
    echo
    "$VELNCTL" show -config "$WORK/$to/veln.toml" | sed -n '/^\[\[peers\]\]/,$p'
    if [ $# -gt 0 ]; then
      printf 'endpoints = ['
      local sep="" ep
      for ep in "$@"; do printf '%s"%s"' "$sep" "$ep"; sep=", "; done
      printf ']\n'
    fi
  } >>"$WORK/$from/veln.toml"
}

# e2e_config_set NAME KEY VALUE: sets a top-level key of NAME's config (VALUE is written as TOML,
# so strings need their quotes), replacing the key's line or adding one before the first table.
e2e_config_set() {
  "$E2E_PYTHON" - "$WORK/$1/veln.toml" "$2" "$3" <<'PY'
import re, sys, tomllib
path, key, value = sys.argv[1:]
lines = open(path).read().split("\n")
first_table = next((i for i, l in enumerate(lines) if l.lstrip().startswith("[")), len(lines))
pat = re.compile(r"\s*" + re.escape(key) + r"\s*=")
hit = [i for i in range(first_table) if pat.match(lines[i])]
if hit:
    lines[hit[0]] = f"{key} = {value}"
else:
    lines.insert(first_table, f"{key} = {value}")
text = "\n".join(lines)
tomllib.loads(text)  # refuse to write a file that no longer parses
open(path, "w").write(text)
PY
}

# e2e_status NAME: velnctl status -json of NAME's daemon.
e2e_status() {
  "$VELNCTL" status -json -control "$WORK/$1/velnd.sock"
}

# e2e_peer_field NAME PEER FIELD: one field of PEER's entry in NAME's status (strings bare,
# other values as JSON, a missing field as null); fails if the peer is missing.
e2e_peer_field() { _e2e_status_pick "$1" "$2" "$3"; }
# e2e_node_field NAME FIELD: one field of the "node" object in NAME's status.
e2e_node_field() { _e2e_status_pick "$1" "" "$2"; }
_e2e_status_pick() {
  e2e_status "$1" | "$E2E_PYTHON" -c '
import json, sys
peer, field = sys.argv[1:]
d = json.load(sys.stdin)
if peer:
    p = [p for p in d["peers"] if p["name"] == peer]
    if not p: sys.exit("e2e: no peer %s in status" % peer)
    obj = p[0]
else:
    obj = d["node"]
v = obj.get(field)
print(v if isinstance(v, str) else json.dumps(v))' "$2" "$3"
}

# e2e_wait_peer_field NAME PEER FIELD VALUE [tries]: polls status twice a second until the field
# reads VALUE; on failure prints the last status.
e2e_wait_peer_field() {
  local got=""
  for _ in $(seq "${5:-60}"); do
    got=$(e2e_peer_field "$1" "$2" "$3" 2>/dev/null) || got=""
    [ "$got" = "$4" ] && return 0
    sleep 0.5
  done
  echo "e2e: $1's status for $2: $3 is '$got', want '$4'" >&2
  e2e_status "$1" >&2 || true
  return 1
}

# e2e_wait_log NAME TEXT [tries]: polls NAME's log twice a second until a line contains TEXT.
e2e_wait_log() {
  for _ in $(seq "${3:-60}"); do
    grep -qF -- "$2" "$WORK/$1.log" && return 0
    sleep 0.5
  done
  echo "e2e: $1 never logged '$2'" >&2
  return 1
}

# Node indices are fixed by name order of creation.
declare -A E2E_IDX=()
e2e_idx() { echo "${E2E_IDX[$1]}"; }
e2e_add() { E2E_IDX[$1]=$2; e2e_node "$1" "$2"; }
