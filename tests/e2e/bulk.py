#!/usr/bin/env python3
"""Bulk TCP transfer that checks every byte: the client sends SIZE bytes, the server checks them
and sends SIZE other bytes back, which the client checks. Both sides derive the data from fixed
seeds, so a lost, repeated, reordered or damaged segment anywhere shows up as a mismatch.

  bulk.py serve ADDR PORT SIZE [--intervals=FILE]
  bulk.py send ADDR PORT SIZE [--rate=BYTES_PER_SECOND]

--rate paces the client's bytes (unpaced without it). --intervals makes the server write, as a
JSON list, how many of the client's bytes arrived in each 0.1 s from the first one on, so a stall
shows as a run of zeros.
"""
import json
import random
import socket
import sys
import time

INTERVAL = 0.1


def data(seed, size):
    return random.Random(seed).randbytes(size)


def recv_exact(conn, size, buckets=None):
    buf = bytearray()
    start = None
    while len(buf) < size:
        chunk = conn.recv(min(1 << 20, size - len(buf)))
        if not chunk:
            raise SystemExit(f"connection closed after {len(buf)} of {size} bytes")
        buf += chunk
        if buckets is not None:
            now = time.monotonic()
            start = start if start is not None else now
            i = int((now - start) / INTERVAL)
            buckets.extend([0] * (i + 1 - len(buckets)))
            buckets[i] += len(chunk)
    return bytes(buf)


def send_paced(conn, data, rate):
    if not rate:
        conn.sendall(data)
        return
    step = 16 << 10
    start = time.monotonic()
    for off in range(0, len(data), step):
        ahead = start + off / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        conn.sendall(data[off:off + step])


def main():
    mode, addr, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    opts = dict(a[2:].split("=", 1) for a in sys.argv[5:])
    if mode == "serve":
        with socket.create_server((addr, port), family=socket.AF_INET6) as srv:
            srv.settimeout(60)
            conn, _ = srv.accept()
            with conn:
                conn.settimeout(60)
                buckets = [] if "intervals" in opts else None
                if recv_exact(conn, size, buckets) != data(1, size):
                    raise SystemExit("server: received bytes differ from those sent")
                if buckets is not None:
                    with open(opts["intervals"], "w") as f:
                        json.dump(buckets, f)
                conn.sendall(data(2, size))
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
    else:
        payload = data(1, size)  # made before connecting: the server may be timing the transfer
        with socket.create_connection((addr, port), timeout=60) as conn:
            send_paced(conn, payload, int(opts.get("rate", 0)))
            if recv_exact(conn, size) != data(2, size):
                raise SystemExit("client: received bytes differ from those sent")
    print(f"{mode}: {size} bytes each way intact")


if __name__ == "__main__":
    main()
