"""Servers for the HTTP client's tests, on loopback addresses only. Prints one line
"READY <json>" with the ports, then serves until it is killed or the process that started it ends.

Plain HTTP on 127.0.0.1 and 127.0.0.2 (with /big?size=N and /slow?seconds=S answers), HTTPS on 127.0.0.1 with a certificate for
127.0.0.1 and localhost, HTTPS with a certificate for another name only, a TCP server
that resets every connection after reading the request, and an HTTPS server that sends
its answer followed by bytes that are no TLS record."""
import gzip
import json
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, sys.argv[2])
import lifetime  # noqa: E402
import testpki  # noqa: E402

folder = sys.argv[1]
counts = {"reset": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"", fields=()):
        self.send_response_only(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1") if length else ""
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        route = parts.path
        if route.startswith("/echo"):
            echo = {"method": self.command, "target": self.path, "version": self.request_version, "headers": list(self.headers.items()), "body": body}
            self._answer(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])
        elif route == "/redirect":
            fields = [("Location", query["to"][0])] if "to" in query else []
            self._answer(int(query.get("code", ["302"])[0]), b"moved", fields)
        elif route == "/redirect-empty":
            self._answer(301, b"", [("Location", "")])
        elif route == "/loop":
            self._answer(302, b"", [("Location", f"http://127.0.0.1:{self.server.server_port}/loop")])
        elif route == "/coded":
            data = b"inflated text " * 40
            packed = gzip.compress(data) if query.get("format", ["gzip"])[0] == "gzip" else zlib.compress(data)
            self._answer(200, packed, [("Content-Encoding", query["encoding"][0])])
        elif route.startswith("/status/"):
            code = int(route[len("/status/"):])
            self._answer(code, f"body {code}".encode())
        elif route == "/big":
            self._answer(200, b"b" * int(query["size"][0]))
        elif route == "/slow":
            time.sleep(float(query["seconds"][0]))
            self._answer(200, b"late")
        elif route == "/twice":
            self._answer(200, b"", [("X-Twice", "first"), ("x-twice", "second")])
        elif route == "/count":
            with lock:
                self._answer(200, json.dumps(counts).encode())
        else:
            self._answer(404, b"no route")

    do_GET = do_POST = do_PUT = do_DELETE = _any


def serve_http(address, context=None):
    server = ThreadingHTTPServer((address, 0), Handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_port


def server_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


def listen():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def resetting(s):
    while True:
        conn, _ = s.accept()
        with lock:
            counts["reset"] += 1
        conn.recv(65536)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()


def garbage_after_answer(s, context):
    while True:
        conn, _ = s.accept()
        try:
            tls = context.wrap_socket(conn, server_side=True)
            tls.recv(65536)
            tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\ncomplete")
            # Bytes that are no TLS record: the client's closing of TLS fails on them.
            raw = socket.fromfd(tls.fileno(), socket.AF_INET, socket.SOCK_STREAM)
            raw.sendall(b"\x00\x01garbage that is not a record")
            raw.close()
        except (OSError, ssl.SSLError):
            pass


def main():
    ca = testpki.make_ca(folder)
    good = server_context(*testpki.make_server(folder, "loopback", ca, ["localhost", "127.0.0.1"]))
    other = server_context(*testpki.make_server(folder, "other", ca, ["other.example"]))
    reset_socket = listen()
    garbage_socket = listen()
    threading.Thread(target=resetting, args=(reset_socket,), daemon=True).start()
    threading.Thread(target=garbage_after_answer, args=(garbage_socket, good), daemon=True).start()
    ports = {
        "plain": serve_http("127.0.0.1"),
        "second": serve_http("127.0.0.2"),
        "tls": serve_http("127.0.0.1", good),
        "wrongname": serve_http("127.0.0.1", other),
        "reset": reset_socket.getsockname()[1],
        "garbage": garbage_socket.getsockname()[1],
    }
    print("READY " + json.dumps(ports), flush=True)
    lifetime.wait_for_parent()


main()
