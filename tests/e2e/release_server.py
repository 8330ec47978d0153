#!/usr/bin/env python3
"""A release server for the update scenario, on 127.0.0.1 only.

Serves, from a directory ROOT laid out as ROOT/<owner>/<name>/latest (the tag, one line) and
ROOT/<owner>/<name>/<version>/<file>:

  GET /api/v1/repos/<owner>/<name>/releases/latest   {"tag_name": "<tag>"}
  GET /<owner>/<name>/releases/download/<version>/<file>

The owner "priv" answers 404 unless the request carries "Authorization: token s3cret". The
repositories bad/json, bad/huge, bad/slow and bad/loop misbehave on the latest-release query;
dl/huge, dl/slow and dl/loop on the downloads (a SHA256SUMS of 2 MiB, an archive that comes
after 30 s, a redirect to itself).

Usage: release_server.py ROOT PORT_FILE   (the chosen port is written to PORT_FILE)
"""
import http.server
import json
import os
import re
import sys
import time

ROOT = sys.argv[1]
PORT_FILE = sys.argv[2]
TOKEN = "token s3cret"
SLOW_SECONDS = 30

API = re.compile(r"^/api/v1/repos/([^/]+)/([^/]+)/releases/latest$")
DOWNLOAD = re.compile(r"^/([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("release-server: " + (fmt % args) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def misbehave(self, kind):
        if kind == "json":
            self.answer(200, b'{"tag_name": "v2.5.0",')
        elif kind == "huge":
            chunk = b"x" * 65536
            self.send_response(200)
            self.send_header("Content-Length", str(len(chunk) * 32 + 16))
            self.end_headers()
            self.wfile.write(b'{"tag_name": "')
            for _ in range(32):
                self.wfile.write(chunk)
        elif kind == "slow":
            time.sleep(SLOW_SECONDS)
            self.answer(200, b'{"tag_name": "v2.5.0"}')
        elif kind == "loop":
            self.answer(302, headers=[("Location", self.path)])

    def do_GET(self):
        try:
            self.route()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def route(self):
        m = API.match(self.path)
        d = DOWNLOAD.match(self.path)
        owner = (m or d).group(1) if (m or d) else ""
        if owner == "priv" and self.headers.get("Authorization") != TOKEN:
            return self.answer(404, b'{"message":"not found"}')
        if m:
            owner, name = m.groups()
            if owner == "bad":
                return self.misbehave(name)
            try:
                with open(os.path.join(ROOT, owner, name, "latest")) as f:
                    tag = f.read().strip()
            except OSError:
                return self.answer(404, b'{"message":"not found"}')
            return self.answer(200, json.dumps({"tag_name": tag, "name": tag}).encode())
        if d:
            owner, name, version, file = d.groups()
            if owner == "dl" and (name != "huge" or file == "SHA256SUMS") and \
                    (name != "slow" or file.endswith(".tar.gz")):
                return self.misbehave(name)
            path = os.path.join(ROOT, owner, name, version, file)
            if ".." in (owner, name, version, file) or not os.path.isfile(path):
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                return self.answer(200, f.read(), [("Content-Type", "application/octet-stream")])
        self.answer(404, b"not found")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
