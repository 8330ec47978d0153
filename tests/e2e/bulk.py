#!/usr/bin/env python3
"""Bulk TCP transfer that checks every byte: the client sends SIZE bytes, the server checks them
and sends SIZE other bytes back, which the client checks. Both sides derive the data from fixed
seeds, so a lost, repeated, reordered or damaged segment anywhere shows up as a mismatch.

  bulk.py serve ADDR PORT SIZE
  bulk.py send ADDR PORT SIZE
"""
import random
import socket
import sys


def data(seed, size):
    return random.Random(seed).randbytes(size)


def recv_exact(conn, size):
    buf = bytearray()
    while len(buf) < size:
        chunk = conn.recv(min(1 << 20, size - len(buf)))
        if not chunk:
            raise SystemExit(f"connection closed after {len(buf)} of {size} bytes")
        buf += chunk
    return bytes(buf)


def main():
    mode, addr, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if mode == "serve":
        with socket.create_server((addr, port), family=socket.AF_INET6) as srv:
            srv.settimeout(60)
            conn, _ = srv.accept()
            with conn:
                conn.settimeout(60)
                if recv_exact(conn, size) != data(1, size):
                    raise SystemExit("server: received bytes differ from those sent")
                conn.sendall(data(2, size))
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
    else:
        with socket.create_connection((addr, port), timeout=60) as conn:
            conn.sendall(data(1, size))
            if recv_exact(conn, size) != data(2, size):
                raise SystemExit("client: received bytes differ from those sent")
    print(f"{mode}: {size} bytes each way intact")


if __name__ == "__main__":
    main()
