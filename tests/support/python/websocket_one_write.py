"""Opens a WebSocket as an eager client does: the upgrade request and a first text frame
(masked, as a client's must be) go in one write, before the server's answer. Prints the
status line of the answer and the first text the server sends, or the error that ended
the exchange ("error ...").

websocket_one_write.py URL CAFILE TEXT
"""
import base64
import os
import socket
import ssl
import struct
import sys
import urllib.parse


def frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_exactly(connection, count, held):
    while len(held) < count:
        more = connection.recv(65536)
        if not more:
            raise EOFError("the server closed the connection")
        held += more
    return held[:count], held[count:]


def main():
    url, cafile, text = sys.argv[1:4]
    parts = urllib.parse.urlsplit(url)
    connection = socket.create_connection((parts.hostname, parts.port), timeout=30)
    if parts.scheme == "wss":
        context = ssl.create_default_context(cafile=cafile)
        connection = context.wrap_socket(connection, server_hostname=parts.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    upgrade = (f"GET {parts.path or '/'} HTTP/1.1\r\nHost: {parts.hostname}\r\nConnection: Upgrade\r\n"
               f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Protocol: jsonrpc\r\n\r\n")
    try:
        connection.sendall(upgrade.encode() + frame(text))
        held = b""
        while b"\r\n\r\n" not in held:
            more = connection.recv(65536)
            if not more:
                raise EOFError("the server closed the connection before its answer")
            held += more
        header, held = held.split(b"\r\n\r\n", 1)
        status = header.split(b"\r\n", 1)[0].decode(errors="replace")
        # The server's frames are not masked; only a text frame is expected.
        (first, length), held = read_exactly(connection, 2, held)
        if length == 126:
            extended, held = read_exactly(connection, 2, held)
            length = struct.unpack("!H", extended)[0]
        elif length == 127:
            extended, held = read_exactly(connection, 8, held)
            length = struct.unpack("!Q", extended)[0]
        payload, held = read_exactly(connection, length, held)
        print(status, hex(first), payload.decode(errors="replace"))
    except Exception as error:
        print("error", repr(error))


main()
