#!/usr/bin/env bash
# Live reload of a running node (a): a peer (c) added by a hang-up while a checked transfer to
# another peer (b) runs across the reload, a declared service withdrawn, the peer removed again
# with velnctl reload, broken files refused with the running peer set kept, a restart-only key
# reported and kept, and a rename reaching the DNS resolver at once.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_add c 3
e2e_mesh a b
# c joins with the invitation (a is its anchor peer) and knows b too; neither a nor b knows c.
"$VELNCTL" init -name c -invite "$WORK/invite.toml" -out "$WORK/c/veln.toml" >/dev/null
e2e_add_peer c b "$(e2e_ip 2):7000"
# b offers a port for a checked transfer; a offers a TCP service that a reload withdraws later.
printf '\n[[services]]\nname = "bulk"\nproto = "tcp"\nport = 9000\n' >>"$WORK/b/veln.toml"
printf '\n[[services]]\nname = "echo"\nproto = "tcp"\nport = 9100\n' >>"$WORK/a/veln.toml"
A=$(e2e_overlay a); B=$(e2e_overlay b); C=$(e2e_overlay c)
C_KEY=$("$VELNCTL" show -config "$WORK/c/veln.toml" | awk '/^public key:/ {print $3}')
e2e_start a
e2e_start b
e2e_start c

reload_a() { "$VELNCTL" reload -control "$WORK/a/velnd.sock"; }
fail() { echo "e2e: $*" >&2; exit 1; }
# tcp_probe NODE ADDR PORT: connects over TCP within 3 s.
tcp_probe() {
  e2e_in "$1" "$E2E_PYTHON" -c 'import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()' "$2" "$3" 2>/dev/null
}

e2e_wait_ping a "$B"
# The sessions of the start settle first (crossing initiations may replace the first one).
for _ in $(seq 40); do
  [ "$(e2e_peer_field a b session_age)" -gt 6000000000 ] && break
  sleep 0.5
done
echo "before the reload c cannot reach a"
if e2e_in c ping -6 -c 3 -i 0.3 -W 1 "$A" >/dev/null 2>&1; then fail "c reached a before a knew it"; fi

echo "c added to a's file and a hang-up, while a sends 30 MiB to b at 5 MiB/s"
# The receiver checks every byte and counts what arrives in each 0.1 s.
e2e_in b "$E2E_PYTHON" "$E2E_DIR/bulk.py" serve "$B" 9000 $((30 << 20)) \
  --intervals="$WORK/intervals.json" &
server=$!
sleep 0.5
e2e_in a timeout 60 "$E2E_PYTHON" "$E2E_DIR/bulk.py" send "$B" 9000 $((30 << 20)) \
  --rate=$((5 << 20)) &
client=$!
age_before=$(e2e_peer_field a b session_age)
# The hang-up comes once about a second of the transfer has gone through.
tx_start=$(e2e_peer_field a b tx_bytes)
for _ in $(seq 60); do
  [ "$(e2e_peer_field a b tx_bytes)" -gt $((tx_start + (5 << 20))) ] && break
  sleep 0.2
done
e2e_add_peer a c "$(e2e_ip 3):7000"
kill -HUP "$(eval echo "\$PID_a")"
e2e_wait_log a "reload: +1 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay unchanged" 10
# b writes its intervals once it has every byte: the reload came in the middle.
[ ! -e "$WORK/intervals.json" ] || fail "the transfer ended before the reload was applied"
e2e_wait_ping c "$A" 10 || fail "c cannot ping a after the reload"
wait "$client" || fail "the transfer failed"
wait "$server" || fail "the transfer failed at b"
# The stall, from the receiver's own intervals: the longest run in which no byte arrived.
"$E2E_PYTHON" - "$WORK/intervals.json" <<'PY'
import json, sys
buckets = json.load(open(sys.argv[1]))
run = longest = 0
for n in buckets:
    run = run + 1 if n == 0 else 0
    longest = max(longest, run)
print(f"{len(buckets)} intervals of 0.1 s, longest without data {longest / 10:.1f} s")
assert len(buckets) >= 40, "the transfer was too short to span the reload"
assert longest < 10, f"the transfer stalled for {longest / 10:.1f} s: {buckets}"
PY
age_after=$(e2e_peer_field a b session_age)
[ "$age_after" -gt "$age_before" ] || fail "a's session with b restarted (age $age_before -> $age_after)"
[ "$(e2e_peer_field a c state)" = up ] || fail "c is not up at a"

echo "a withdraws its service"
e2e_in a "$E2E_PYTHON" -c 'import socket, sys
s = socket.create_server((sys.argv[1], 9100), family=socket.AF_INET6)
while True: s.accept()[0].close()' "$A" &
for _ in $(seq 20); do tcp_probe c "$A" 9100 && break; sleep 0.25; done
tcp_probe c "$A" 9100 || fail "c cannot reach a's declared service"
sed -i '/^\[\[services\]\]$/,/^port = 9100$/d' "$WORK/a/veln.toml"
got=$(reload_a)
[ "$got" = "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services changed, relay unchanged" ] ||
  fail "reload said '$got'"
drops_before=$(e2e_peer_field a b acl_drops)
if tcp_probe b "$A" 9100; then fail "b reached a withdrawn service"; fi
drops_after=$(e2e_peer_field a b acl_drops)
[ "$drops_after" -gt "$drops_before" ] || fail "a's access-control drops for b did not rise"

echo "c removed from a's file and velnctl reload"
"$E2E_PYTHON" - "$WORK/a/veln.toml" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
# c's stanza is the last one appended.
open(path, "w").write(text[: text.rindex("[[peers]]")])
PY
got=$(reload_a)
[ "$got" = "reload: +0 peers, -1 peers, 0 endpoints updated, 0 renamed, services unchanged, relay unchanged" ] ||
  fail "reload said '$got'"
# A reload through the control socket logs its summary like a hang-up does.
e2e_wait_log a "INFO reload: +0 peers, -1 peers, 0 endpoints updated" 10 || fail "velnctl reload left no log line"
if e2e_in c ping -6 -c 3 -i 0.3 -W 1 "$A" >/dev/null 2>&1; then fail "a still answers c"; fi
e2e_status a >"$WORK/status.json"
"$E2E_PYTHON" - "$WORK/status.json" "$C_KEY" "$C" <<'PY'
import json, sys
path, key, overlay = sys.argv[1:]
text = open(path).read()
d = json.loads(text)
assert [p["name"] for p in d["peers"]] == ["b"], d["peers"]
assert key not in text and overlay not in text, "c still shows in a's status"
PY
e2e_wait_ping a "$B" 5 || fail "a lost b"

echo "broken files are refused and change nothing"
cp "$WORK/a/veln.toml" "$WORK/good.toml"
refuse() {  # refuse WHAT: velnctl reload must fail with the aborted error and keep b up
  local rc=0 err
  err=$("$VELNCTL" reload -control "$WORK/a/velnd.sock" 2>&1 >/dev/null) || rc=$?
  [ "$rc" = 1 ] || fail "$1: velnctl reload exited $rc"
  case "$err" in
    "error: reload failed: reload aborted, config unchanged: "*) echo "  $1: $err" ;;
    *) fail "$1: velnctl reload said '$err'" ;;
  esac
  [ "$(e2e_peer_field a b state)" = up ] || fail "$1: b is no longer up"
  [ "$(e2e_status a | "$E2E_PYTHON" -c 'import json,sys; print(len(json.load(sys.stdin)["peers"]))')" = 1 ] ||
    fail "$1: a's peer set changed"
}
sed -i 's/^pubkey = ".*"$/pubkey = "not-a-key"/' "$WORK/a/veln.toml"
refuse "bad key"
cp "$WORK/good.toml" "$WORK/a/veln.toml"
e2e_add_peer a c
sed -i 's/^name   = "c"$/name   = "B"/' "$WORK/a/veln.toml"
refuse "duplicate name"
# The hang-up path logs the same refusal.
kill -HUP "$(eval echo "\$PID_a")"
e2e_wait_log a 'ERROR reload failed err="reload aborted, config unchanged: ' 10
cp "$WORK/good.toml" "$WORK/a/veln.toml"
got=$(reload_a)
[ "$got" = "reload: no changes" ] || fail "reload of the good file said '$got'"

echo "listen_port changed: reported, the old port kept"
e2e_config_set a listen_port 7100
got=$(reload_a)
[ "$got" = "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay unchanged (ignored: listen_port require restart)" ] ||
  fail "reload said '$got'"
e2e_wait_log a "WARN reload: change requires a restart; ignoring field=listen_port" 4
e2e_in a ss -ulnH | grep -q ':7000 ' || fail "a no longer listens on 7000"
if e2e_in a ss -ulnH | grep -q ':7100 '; then fail "a opened 7100"; fi
got=$(reload_a)
[ "$got" = "reload: no changes" ] || fail "the second reload said '$got'"
e2e_wait_ping a "$B" 5 || fail "a lost b"

echo "b renamed: the new name resolves at once, the old one no longer"
sed -i 's/^name   = "b"$/name   = "bee"/' "$WORK/a/veln.toml"
got=$(reload_a)
[ "$got" = "reload: +0 peers, -0 peers, 0 endpoints updated, 1 renamed, services unchanged, relay unchanged" ] ||
  fail "reload said '$got'"
dig_a() { e2e_in a dig +time=2 +tries=2 @127.0.0.1 -p 5354 "$@"; }
[ "$(dig_a +short bee.veln AAAA)" = "$B" ] || fail "bee.veln does not resolve to b"
dig_a b.veln AAAA | grep -q "status: NXDOMAIN" || fail "b.veln still resolves"
[ "$(e2e_peer_field a bee state)" = up ] || fail "bee is not up"
echo "ok"
