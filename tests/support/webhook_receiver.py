#!/usr/bin/env python3
"""A webhook receiver for the tests: takes POSTs on loopback, checks each signature with Python's own
hmac (independently of the station's code), and writes one JSON line per request to --out.

Behaviours (--mode): ok; status:CODE:N (the first N requests get CODE, then 200); refuse-serial:S
(400 for records whose serial is S); redirect (307 to /elsewhere); huge (200 with a 100 MB body);
endless (200, a body without end); hang (never answers); slow:MS (answers 200 after MS ms)."""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--secret-file", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--mode", default="ok")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

with open(args.secret_file, "rb") as f:
    secret = f.read().rstrip(b"\r\n")
if secret.startswith(b"whsec_"):
    secret = base64.b64decode(secret[6:])

lock = threading.Lock()
count = 0
out = open(args.out, "a", buffering=1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        wid = self.headers.get("webhook-id", "")
        ts = self.headers.get("webhook-timestamp", "")
        sig = self.headers.get("webhook-signature", "")
        expected = "v1," + base64.b64encode(
            hmac.new(secret, f"{wid}.{ts}.".encode() + body, hashlib.sha256).digest()).decode()
        sig_ok = any(hmac.compare_digest(expected, s) for s in sig.split(" "))
        fresh = ts.isdigit() and abs(time.time() - int(ts)) < 300
        with lock:
            count += 1
            n = count
        mode = args.mode
        status = 200
        if mode.startswith("status:"):
            _, code, first = mode.split(":")
            if n <= int(first):
                status = int(code)
        elif mode.startswith("refuse-serial:"):
            try:
                if json.loads(body).get("serial") == mode.split(":", 1)[1]:
                    status = 400
            except ValueError:
                status = 400
        elif mode == "redirect" and self.path != "/elsewhere":
            status = 307
        record = {"n": n, "path": self.path, "id": wid, "ts": ts, "sig_ok": sig_ok, "fresh": fresh,
                  "status": status, "type": self.headers.get("Content-Type", ""),
                  "body": body.decode("utf-8", "replace")}
        out.write(json.dumps(record) + "\n")
        if mode == "hang":
            time.sleep(3600)
            return
        if mode.startswith("slow:"):
            time.sleep(int(mode.split(":")[1]) / 1000)
        if mode == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(100 * 1024 * 1024))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(1600):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"y" * 4096)
            except OSError:
                pass
            self.close_connection = True
            return
        answer = b"ok" if status < 300 else b"no: status %d" % status
        self.send_response(status)
        if status == 307:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a sender killed in the middle of a request is what some tests do


server = Server(("127.0.0.1", 0), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = args.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, args.port_file)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
