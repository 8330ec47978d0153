#!/usr/bin/env python3
"""Small UDP/TCP probe for the NAT lab: runs the steps given as arguments, in order.

Steps (fields separated by ':'; PORT is a local UDP port, bound on the wildcard address on
first use; an IPv6 HOST is written in brackets, "[2001:db8::11]"):
  bind:PORT                      bind now (before a touch: tells others the port is open)
  send:PORT:HOST:DPORT:DATA      send DATA from PORT to HOST:DPORT
  recv:PORT                      wait for one datagram; prints "SRC_IP:SRC_PORT DATA"
  recvuntil:PORT:DATA            prints every datagram as above until one carries DATA
  reply:PORT:FROMPORT:DATA       send DATA from FROMPORT to the source of PORT's last datagram
  punch:PORT:HOST:DPORT:COUNT    hole punching: send "punch" to HOST:DPORT every 50 ms, at most
                                 COUNT times, until a datagram from HOST:DPORT arrives; then send
                                 3 more (so the other side hears us too) and print it as recv
                                 does. Exits 3 if nothing came from HOST:DPORT.
  touch:FILE / wait:FILE         create a file / wait until it exists (to order steps across
                                 namespaces)
  tcpserve:PORT[:FILE]           listen (then touch FILE if given), accept one TCP connection,
                                 echo one line back
  tcpsend:HOST:DPORT:DATA        connect, send DATA, expect it echoed; prints "tcp DATA"
Every wait gives up after NATLAB_PROBE_TIMEOUT seconds (default 10) with exit status 2.
NATLAB_PROBE_FAMILY=6 makes every socket IPv6 only (sources print as "[ADDR]:PORT"); the
default, 4, IPv4 only.
"""
import os
import select
import socket
import sys
import time

TIMEOUT = float(os.environ.get("NATLAB_PROBE_TIMEOUT", "10"))
V6 = os.environ.get("NATLAB_PROBE_FAMILY", "4") == "6"
FAMILY, WILDCARD = (socket.AF_INET6, "::") if V6 else (socket.AF_INET, "0.0.0.0")
socks = {}
last_src = {}


def fail(msg, code=2):
    print("natlab_probe: " + msg, file=sys.stderr, flush=True)
    sys.exit(code)


def sock(port):
    port = int(port)
    if port not in socks:
        s = socket.socket(FAMILY, socket.SOCK_DGRAM)
        if V6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((WILDCARD, port))
        socks[port] = s
    return socks[port]


def recv_one(port, deadline):
    s = sock(port)
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([s], [], [], left)[0]:
        return None
    data, src = s.recvfrom(65535)
    src = src[:2]
    last_src[int(port)] = src
    return data.decode(errors="replace"), src


def show(data, src):
    host = f"[{src[0]}]" if V6 else src[0]
    print(f"{host}:{src[1]} {data}", flush=True)


def punch(port, host, dport, count):
    s, target = sock(port), (host, int(dport))
    for _ in range(int(count)):
        s.sendto(b"punch", target)
        got = recv_one(port, time.monotonic() + 0.05)
        while got and got[1] != target:
            got = recv_one(port, time.monotonic() + 0.05)
        if got:
            for _ in range(3):
                s.sendto(b"punch", target)
            show(*got)
            return
    fail(f"punch: nothing from {host}:{dport} after {count} sends", 3)


def tcpserve(port, ready=None):
    with socket.create_server((WILDCARD, int(port)), family=FAMILY) as srv:
        if ready:
            open(ready, "a").close()
        srv.settimeout(TIMEOUT)
        conn, _ = srv.accept()
        with conn, conn.makefile("rwb") as f:
            f.write(f.readline())
            f.flush()


def tcpsend(host, dport, data):
    with socket.create_connection((host, int(dport)), timeout=TIMEOUT) as c, c.makefile("rwb") as f:
        f.write(data.encode() + b"\n")
        f.flush()
        got = f.readline().decode().rstrip("\n")
    if got != data:
        fail(f"tcp echo: got {got!r}, want {data!r}", 1)
    print("tcp " + got, flush=True)


def fields(step):
    """Splits a step at ':', keeping a bracketed IPv6 address (without its brackets) whole."""
    out, i = [], 0
    while True:
        if step.startswith("[", i) and "]" in step[i:]:
            j = step.index("]", i)
            out.append(step[i + 1 : j])
            i = j + 1
            if i < len(step) and step[i] != ":":
                fail(f"bad step {step!r}: ':' must follow ']'", 64)
        else:
            j = step.find(":", i)
            j = len(step) if j < 0 else j
            out.append(step[i:j])
            i = j
        if i >= len(step):
            return out
        i += 1


def run(step):
    op, *a = fields(step)
    if op == "bind":
        sock(a[0])
    elif op == "send":
        sock(a[0]).sendto(":".join(a[3:]).encode(), (a[1], int(a[2])))
    elif op in ("recv", "recvuntil"):
        deadline = time.monotonic() + TIMEOUT
        want = ":".join(a[1:]) if op == "recvuntil" else None
        while True:
            got = recv_one(a[0], deadline)
            if got is None:
                fail(f"{step}: timed out")
            show(*got)
            if want is None or got[0] == want:
                break
    elif op == "reply":
        src = last_src.get(int(a[0]))
        if src is None:
            fail(f"{step}: nothing received on {a[0]} yet")
        sock(a[1]).sendto(":".join(a[2:]).encode(), src)
    elif op == "punch":
        punch(*a)
    elif op == "touch":
        open(a[0], "a").close()
    elif op == "wait":
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(a[0]):
            if time.monotonic() > deadline:
                fail(f"{step}: timed out")
            time.sleep(0.02)
    elif op == "tcpserve":
        tcpserve(*a[:2])
    elif op == "tcpsend":
        tcpsend(a[0], a[1], ":".join(a[2:]))
    else:
        fail(f"unknown step {step!r}", 64)


for step in sys.argv[1:]:
    run(step)
