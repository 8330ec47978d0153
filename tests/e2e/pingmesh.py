# pingmesh.py OUT BOUND ADDR...: one ICMPv6 echo request a second to every overlay address that
# has not answered yet, until all have or BOUND seconds have passed; writes "ADDR SECONDS" to
# OUT for each answer, SECONDS counted from the start. With MESH_GO set to a path, the pinger
# first waits for that file to appear, so that many can be started ahead and begin together;
# then SECONDS count from the file's writing, and the first line is "# started SECONDS", when
# this pinger began.
import os, select, socket, struct, sys, time
out, bound, targets = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
if "MESH_GO" in os.environ:
    while not os.path.exists(os.environ["MESH_GO"]):
        time.sleep(0.05)
start = time.monotonic()
since = start
if "MESH_GO" in os.environ:
    since = start - (time.time() - os.stat(os.environ["MESH_GO"]).st_mtime)
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
pending = {socket.inet_pton(socket.AF_INET6, t): t for t in targets}
seq = 0
with open(out, "w") as f:
    if since != start:
        f.write("# started %.1f\n" % (start - since))
    while pending and time.monotonic() - start < bound:
        for t in pending.values():
            s.sendto(struct.pack("!BBHHH", 128, 0, 0, 0x7e1, seq & 0xFFFF) + b"mesh", (t, 0))
        seq += 1
        tick = time.monotonic() + 1.0
        while pending and (left := tick - time.monotonic()) > 0:
            if not select.select([s], [], [], left)[0]:
                break
            data, addr = s.recvfrom(2048)
            a = socket.inet_pton(socket.AF_INET6, addr[0].split("%")[0])
            if data[:1] == b"\x81" and a in pending:
                f.write("%s %.1f\n" % (pending.pop(a), time.monotonic() - since))
                f.flush()
