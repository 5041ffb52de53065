"""Requests from another computer whose bodies are announced and sent in part only, each
on a TLS connection of its own, held open until SIGUSR1.

held_bodies.py HOST PORT CAFILE SOURCE SPEC...

SPEC: TOKEN,TARGET,LENGTH,SENT: a POST of TARGET with TOKEN ("-" for none) announcing LENGTH
bytes, of which SENT are sent. For each, in order, prints "answer N STATUS" once its answer
came, or "waiting N" when none came within 3 s of the last byte sent; then "held". On SIGUSR1
it closes every connection and prints "closed".
"""
import signal
import socket
import ssl
import sys
import threading

PIECE = 64 * 1024


def run(number, host, port, context, source, spec, results, connections):
    token, target, length, sent = spec.split(",")
    length, sent = int(length), int(sent)
    raw = socket.create_connection((host, port), timeout=30, source_address=(source, 0))
    connection = context.wrap_socket(raw, server_hostname=host)
    connections.append(connection)
    head = "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n" % (
        target, host, length)
    if token != "-":
        head += "Authorization: Bearer %s\r\n" % token
    try:
        connection.sendall((head + "\r\n").encode())
        while sent > 0:
            piece = min(PIECE, sent)
            connection.sendall(b"x" * piece)
            sent -= piece
    except OSError:
        pass
    connection.settimeout(3)
    try:
        answer = connection.recv(4096)
        results[number] = "answer %d %s" % (number, answer.split(b" ")[1].decode() if answer else "closed")
    except (socket.timeout, ssl.SSLError, OSError):
        results[number] = "waiting %d" % number


def main():
    host, port, cafile, source = sys.argv[1:5]
    specs = sys.argv[5:]
    context = ssl.create_default_context(cafile=cafile)
    results = [None] * len(specs)
    connections = []
    threads = [threading.Thread(target=run, args=(n, host, int(port), context, source, spec, results, connections))
               for n, spec in enumerate(specs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        print(result)
    done = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: done.set())
    print("held", flush=True)
    done.wait()
    for connection in connections:
        connection.close()
    print("closed", flush=True)


main()
