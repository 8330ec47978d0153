#!/usr/bin/env bash
# The metrics endpoint and the service manager's notifications: a serves /metrics on its
# loopback and reports to a notification socket the test owns (READY, RELOADING and READY again
# on a hang-up, STOPPING); b serves its metrics on every address, with a warning. Both pages are
# scraped while pings flow, promtool checks them where it is installed, and a counter grows.
source "$(dirname "$0")/lib.sh"
e2e_init "$1"

e2e_add a 1
e2e_add b 2
e2e_mesh a b
B=$(e2e_overlay b)

# The service manager's side: one line per notification, its assignments joined by blanks.
"$E2E_PYTHON" - "$WORK/notify.sock" "$WORK/notify.txt" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[2], "w").close()
while True:
    msg = s.recv(4096).decode()
    with open(sys.argv[2], "a") as out:
        out.write(msg.replace("\n", " ") + "\n")
PY
E2E_PIDS+=("$!")
for _ in $(seq 50); do [ -S "$WORK/notify.sock" ] && break; sleep 0.1; done

# wait_notified N: until N notifications have arrived.
wait_notified() {
  for _ in $(seq 100); do
    [ "$(wc -l <"$WORK/notify.txt")" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "e2e: expected $1 notifications, got:" >&2
  cat "$WORK/notify.txt" >&2
  return 1
}

NOTIFY_SOCKET=$WORK/notify.sock e2e_start a -metrics 127.0.0.1:9464
e2e_start b -metrics 0.0.0.0:9464
e2e_wait_log b "metrics endpoint listens beyond loopback"
wait_notified 1
grep -qx 'READY=1 STATUS=running' "$WORK/notify.txt"

# scrape NODE URL: the page, or a failure when the endpoint does not answer 200.
scrape() {
  e2e_in "$1" "$E2E_PYTHON" -c '
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=5) as r:
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers
    sys.stdout.write(r.read().decode())' "$2"
}
# sample FILE SERIES: the value of one series in a scraped page.
sample() { awk -v s="$2" '$1 == s {print $2}' "$1"; }

echo "ping a -> b ($B)"
e2e_wait_ping a "$B"
e2e_in a ping -6 -c 200 -i 0.05 -W 1 "$B" >/dev/null &
pings=$!

scrape a http://127.0.0.1:9464/metrics >"$WORK/a1.prom"
scrape a "http://$(e2e_ip 2):9464/metrics" >"$WORK/b1.prom"
[ "$(sample "$WORK/a1.prom" 'veln_peer_state{peer="b",state="up"}')" = 1 ]
[ "$(sample "$WORK/a1.prom" 'veln_peer_path{peer="b",path="direct"}')" = 1 ]
[ "$(sample "$WORK/b1.prom" 'veln_peer_state{peer="a",state="up"}')" = 1 ]
if command -v promtool >/dev/null; then
  for f in a1 b1; do promtool check metrics <"$WORK/$f.prom"; done
else
  echo "promtool not installed; format check skipped"
fi

echo "counters grow while the pings flow"
before=$(sample "$WORK/a1.prom" 'veln_peer_tx_packets_total{peer="b"}')
grown=""
for _ in $(seq 50); do
  scrape a http://127.0.0.1:9464/metrics >"$WORK/a2.prom"
  after=$(sample "$WORK/a2.prom" 'veln_peer_tx_packets_total{peer="b"}')
  if [ "$after" -gt "$before" ]; then grown=1; break; fi
  sleep 0.2
done
[ -n "$grown" ] || { echo "veln_peer_tx_packets_total stayed at $before" >&2; exit 1; }
echo "tx packets $before -> $after"
wait "$pings"

echo "only GET /metrics is served"
code=$(e2e_in a "$E2E_PYTHON" -c '
import urllib.error, urllib.request
try:
    urllib.request.urlopen("http://127.0.0.1:9464/", timeout=5)
except urllib.error.HTTPError as e:
    print(e.code)')
[ "$code" = 404 ] || { echo "GET / answered $code" >&2; exit 1; }

echo "reload and stop are announced"
kill -HUP "$PID_a"
wait_notified 3
e2e_stop a
[ "$E2E_RC" = 0 ] || { echo "velnd a exited with $E2E_RC" >&2; exit 1; }
wait_notified 4
"$E2E_PYTHON" - "$WORK/notify.txt" <<'PY'
import re, sys
got = open(sys.argv[1]).read().splitlines()
want = [r"READY=1 STATUS=running",
        r"RELOADING=1 MONOTONIC_USEC=\d+ STATUS=reloading the configuration",
        r"READY=1 STATUS=reload: no changes",
        r"STOPPING=1 STATUS=shutting down"]
assert len(got) == len(want) and all(re.fullmatch(w, g) for w, g in zip(want, got)), got
PY
e2e_stop b
[ "$E2E_RC" = 0 ] || { echo "velnd b exited with $E2E_RC" >&2; exit 1; }
echo "ok"
