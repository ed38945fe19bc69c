#!/usr/bin/python3
"""A local stand-in for the forum, for tests of the HTTP client and of
everything built on it.

Start it (one line; prints its ports and CA file as one JSON line, then
takes JSON commands on standard input, one per line, until standard input
ends):

    /usr/bin/python3 core/tests/fake_forum/fake_forum.py

What it serves, all on 127.0.0.1:
  * HTTPS (HTTP/1.1, keep-alive) with a certificate from a throw-away CA that
    the `openssl` command makes at start-up; the certificate covers
    localhost, 127.0.0.1, ::1, forum.example, forum.test and every name
    directly under forum.example, kelmar.example and forum.test. Clients
    trust it through SSL_CERT_FILE=<ca_file>.
  * DNS over HTTPS at /dns-query on that server, and DNS over TLS on a port of
    its own, answering from a table that tests fill.

  * The same answers on a second HTTPS port, and over plain HTTP on a
    third, so that tests can redirect across origins.
  * HTTP/2 on a port of its own that resets every stream (RST_STREAM) and
    keeps the connection open.

The first line on standard output:
    {"https_port": P, "https_port2": P2, "http_port": H, "h2_port": R, "dot_port": Q,
     "ca_file": "...", "dir": "..."}

Commands (each answered by one JSON line; "ok" is true unless it failed):
    {"cmd": "script", "path": "/api/x", "responses": [R, ...]}
        answers the next requests of that path in turn (a query string
        does not count as part of the path)
    {"cmd": "default", "path": "/api/x", "response": R}
        answers the path whenever its script is used up
    {"cmd": "requests", "path": "/api/x"}        -> {"requests": [record...]}
        every request seen (all paths without "path"), in arrival order;
        a record has method, port (where it arrived), path, query, headers (name -> value, names in
        lower case), body (as text), body_b64 (the exact bytes, base64), and
        once answered, sent_bytes and complete
    {"cmd": "wait_requests", "path": p, "count": n, "timeout_ms": t}
        -> {"count": seen}; returns as soon as n requests of p arrived
    {"cmd": "release", "gate": g, "count": n}    lets n held answers go on
    {"cmd": "dns", "name": n, "a": [...], "aaaa": [...]}
    {"cmd": "dns_delay", "ms": m}                delays every DNS answer
    {"cmd": "reset"}                             forgets scripts and records

A response R: {"status": 200, "headers": {...}, "body": "text" (or
"body_b64": bytes in base64),
"gzip": false, "delay_ms": 0, "hold": gate (the head waits for a release),
"hold_body": gate (the head goes out, the body waits for a release),
"stream": {"chunk": "text", "count": n} (a chunked body of n chunks instead
of "body"), "cut_after": n (the whole body's length announced, n bytes sent,
then the connection reset)}. Paths without a script or a default answer 404.

Python tests may also use the FakeForum class directly (a context manager
with the same commands as methods).
"""
import base64
import gzip as gzip_module
import http.server
import json
import os
import pathlib
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SAN = ("DNS:localhost,IP:127.0.0.1,IP:::1,DNS:forum.example,DNS:*.forum.example,"
       "DNS:*.kelmar.example,DNS:forum.test,DNS:*.forum.test")


def make_certificates(directory: pathlib.Path):
    """A CA and a server certificate signed by it, made by the openssl command."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=orvel throw-away test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "server.ext").write_text(
        f"subjectAltName={SAN}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


# ---- DNS ----

def dns_answer(query: bytes, table, ) -> bytes:
    if len(query) < 12:
        return b""
    qid, _flags, qdcount = struct.unpack(">HHH", query[:6])
    pos = 12
    labels = []
    while pos < len(query) and query[pos] != 0:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    pos += 1
    qtype, _qclass = struct.unpack(">HH", query[pos:pos + 4])
    question = query[12:pos + 4]
    name = ".".join(labels).lower()
    entry = table.get(name)
    if entry is None:
        return struct.pack(">HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question
    records = []
    if qtype == 1:
        for a in entry.get("a", []):
            records.append(struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_pton(socket.AF_INET, a))
    elif qtype == 28:
        for a in entry.get("aaaa", []):
            records.append(struct.pack(">HHHIH", 0xC00C, 28, 1, 60, 16) + socket.inet_pton(socket.AF_INET6, a))
    return struct.pack(">HHHHHH", qid, 0x8180, 1, len(records), 0, 0) + question + b"".join(records)


class FakeForum:
    def __init__(self, directory=None):
        self._tmp = None
        if directory is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="fake_forum_")
            directory = self._tmp.name
        self.dir = pathlib.Path(directory)
        self.ca_file, cert, key = make_certificates(self.dir)
        self.lock = threading.Condition()
        self.scripts = {}
        self.defaults = {}
        self.records = []
        self.gates = {}
        self.dns_table = {}
        self.dns_delay = 0.0
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)

        forum = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                forum._serve(self)

            do_POST = do_GET
            do_PUT = do_GET
            do_DELETE = do_GET
            do_HEAD = do_GET

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 128

            def handle_error(self, request, client_address):
                pass  # clients hang up on purpose (caps, time-outs)

            def get_request(self):
                sock, addr = self.socket.accept()
                return forum.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

        class PlainServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 128

            def handle_error(self, request, client_address):
                pass

        self.https = Server(("127.0.0.1", 0), Handler)
        self.https_port = self.https.server_address[1]
        # A second origin (another port) and a plain-http one, for what a
        # client must or must not carry across a redirect.
        self.https2 = Server(("127.0.0.1", 0), Handler)
        self.https_port2 = self.https2.server_address[1]
        self.http = PlainServer(("127.0.0.1", 0), Handler)
        self.http_port = self.http.server_address[1]

        class DotHandler(socketserver.BaseRequestHandler):
            def handle(self):
                tls = forum.context.wrap_socket(self.request, server_side=True)
                try:
                    while True:
                        head = _read_exact(tls, 2)
                        if not head:
                            return
                        query = _read_exact(tls, struct.unpack(">H", head)[0])
                        if query is None:
                            return
                        reply = forum._dns(query, "dot")
                        tls.sendall(struct.pack(">H", len(reply)) + reply)
                except (OSError, ssl.SSLError):
                    return

        class DotServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass

        self.dot = DotServer(("127.0.0.1", 0), DotHandler)
        self.dot_port = self.dot.server_address[1]

        # An HTTP/2 server that resets every stream it is sent, then keeps
        # the connection open: a client must end the call at the reset.
        h2_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        h2_context.load_cert_chain(cert, key)
        h2_context.set_alpn_protocols(["h2"])

        class ResetHandler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    tls = h2_context.wrap_socket(self.request, server_side=True)
                    if _read_exact(tls, 24) is None:
                        return
                    tls.sendall(_h2_frame(4, 0, 0, b""))  # our SETTINGS
                    while True:
                        head = _read_exact(tls, 9)
                        if not head:
                            return
                        length = int.from_bytes(head[:3], "big")
                        kind, flags = head[3], head[4]
                        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                        if length and _read_exact(tls, length) is None:
                            return
                        if kind == 4 and not flags & 1:
                            tls.sendall(_h2_frame(4, 1, 0, b""))  # SETTINGS ack
                        if kind == 1:
                            with forum.lock:
                                forum.records.append({"method": "H2", "path": "h2:reset", "query": "",
                                                      "headers": {}, "body": ""})
                                forum.lock.notify_all()
                            tls.sendall(_h2_frame(3, 0, stream, struct.pack(">I", 2)))  # RST_STREAM
                            time.sleep(15)  # holds the connection, reading nothing more
                            return
                except (OSError, ssl.SSLError):
                    return

        self.h2 = DotServer(("127.0.0.1", 0), ResetHandler)
        self.h2_port = self.h2.server_address[1]
        self._threads = [threading.Thread(target=s.serve_forever, daemon=True)
                         for s in (self.https, self.https2, self.http, self.dot, self.h2)]
        for t in self._threads:
            t.start()

    # ---- the commands ----

    def script(self, path, responses):
        with self.lock:
            self.scripts.setdefault(path, []).extend(responses)

    def default(self, path, response):
        with self.lock:
            self.defaults[path] = response

    def requests(self, path=None):
        with self.lock:
            return [dict(r) for r in self.records if path is None or r["path"] == path]

    def wait_requests(self, path, count, timeout_ms=10000):
        deadline = time.monotonic() + timeout_ms / 1000
        with self.lock:
            while True:
                seen = sum(1 for r in self.records if path is None or r["path"] == path)
                left = deadline - time.monotonic()
                if seen >= count or left <= 0:
                    return seen
                self.lock.wait(left)

    def release(self, gate, count=1):
        with self.lock:
            self.gates[gate] = self.gates.get(gate, 0) + count
            self.lock.notify_all()

    def set_dns(self, name, a=(), aaaa=()):
        with self.lock:
            self.dns_table[name.lower().rstrip(".")] = {"a": list(a), "aaaa": list(aaaa)}

    def set_dns_delay(self, ms):
        with self.lock:
            self.dns_delay = ms / 1000

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.defaults.clear()
            self.records.clear()
            self.gates.clear()
            self.dns_table.clear()
            self.dns_delay = 0.0

    def close(self):
        for s in (self.https, self.https2, self.http, self.dot, self.h2):
            s.shutdown()
            s.server_close()
        with self.lock:
            self.gates = {g: 1 << 30 for g in self.gates}
            self.lock.notify_all()
        if self._tmp is not None:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def handle_command(self, command):
        cmd = command.get("cmd")
        if cmd == "script":
            self.script(command["path"], command["responses"])
        elif cmd == "default":
            self.default(command["path"], command["response"])
        elif cmd == "requests":
            return {"ok": True, "requests": self.requests(command.get("path"))}
        elif cmd == "wait_requests":
            return {"ok": True, "count": self.wait_requests(command.get("path"), command["count"],
                                                             command.get("timeout_ms", 10000))}
        elif cmd == "release":
            self.release(command["gate"], command.get("count", 1))
        elif cmd == "dns":
            self.set_dns(command["name"], command.get("a", []), command.get("aaaa", []))
        elif cmd == "dns_delay":
            self.set_dns_delay(command["ms"])
        elif cmd == "reset":
            self.reset()
        else:
            return {"ok": False, "error": f"unknown command {cmd!r}"}
        return {"ok": True}

    # ---- serving ----

    def _wait_gate(self, gate):
        with self.lock:
            while self.gates.get(gate, 0) <= 0:
                self.lock.wait()
            self.gates[gate] -= 1

    def _dns(self, query, transport):
        with self.lock:
            delay = self.dns_delay
            table = dict(self.dns_table)
            self.records.append({"method": "DNS", "path": f"dns:{transport}", "query": "", "headers": {},
                                 "body": ""})
            self.lock.notify_all()
        if delay:
            time.sleep(delay)
        return dns_answer(query, table)

    def _serve(self, handler):
        parsed = urllib.parse.urlsplit(handler.path)
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        record = {"method": handler.command, "port": handler.server.server_address[1],
                  "path": parsed.path, "query": parsed.query,
                  "headers": {k.lower(): v for k, v in handler.headers.items()},
                  "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode()}
        if parsed.path == "/dns-query":
            with self.lock:
                self.records.append(record)
                self.lock.notify_all()
            reply = self._dns(body, "doh")
            handler.send_response(200)
            handler.send_header("Content-Type", "application/dns-message")
            handler.send_header("Content-Length", str(len(reply)))
            handler.end_headers()
            handler.wfile.write(reply)
            return
        with self.lock:
            self.records.append(record)
            self.lock.notify_all()
            queue = self.scripts.get(parsed.path)
            if queue:
                response = queue.pop(0)
            else:
                response = self.defaults.get(parsed.path, {"status": 404, "body": "not found"})
        sent, complete = self._answer(handler, response)
        with self.lock:
            record["sent_bytes"] = sent
            record["complete"] = complete

    def _answer(self, handler, r):
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000)
        if r.get("hold"):
            self._wait_gate(r["hold"])
        sent = 0
        try:
            handler.send_response(r.get("status", 200))
            for k, v in r.get("headers", {}).items():
                handler.send_header(k, v)
            stream = r.get("stream")
            if stream:
                handler.send_header("Transfer-Encoding", "chunked")
                handler.end_headers()
                handler.wfile.flush()
                if r.get("hold_body"):
                    self._wait_gate(r["hold_body"])
                chunk = stream["chunk"].encode()
                frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
                for _ in range(stream["count"]):
                    handler.wfile.write(frame)
                    sent += len(chunk)
                handler.wfile.write(b"0\r\n\r\n")
                handler.wfile.flush()
                return sent, True
            data = base64.b64decode(r["body_b64"]) if "body_b64" in r else r.get("body", "").encode()
            if r.get("gzip"):
                data = gzip_module.compress(data)
                handler.send_header("Content-Encoding", "gzip")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.flush()
            if r.get("hold_body"):
                self._wait_gate(r["hold_body"])
            if r.get("cut_after") is not None:
                # The announced length, then a reset after the first bytes.
                handler.wfile.write(data[:r["cut_after"]])
                handler.wfile.flush()
                time.sleep(0.1)  # the client has the head and is reading the body
                handler.close_connection = True
                handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                handler.connection.close()
                return r["cut_after"], False
            if handler.command != "HEAD":
                handler.wfile.write(data)
                sent = len(data)
            handler.wfile.flush()
            return sent, True
        except (OSError, ssl.SSLError):
            handler.close_connection = True
            return sent, False


def _h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            return None if data else b""
        data += part
    return data


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else None
    forum = FakeForum(directory)
    print(json.dumps({"https_port": forum.https_port, "https_port2": forum.https_port2,
                      "http_port": forum.http_port, "h2_port": forum.h2_port, "dot_port": forum.dot_port,
                      "ca_file": str(forum.ca_file), "dir": str(forum.dir)}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = forum.handle_command(json.loads(line))
        except Exception as e:  # a bad command must not take the server down
            reply = {"ok": False, "error": str(e)}
        print(json.dumps(reply), flush=True)
    forum.close()


if __name__ == "__main__":
    main()
