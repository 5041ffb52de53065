"""Many clients of the service with a token at once, from other computers, held until SIGUSR1.

flood.py MODE HOST PORT CAFILE TOKEN COUNT SOURCE...

MODE "tls-idle": COUNT HTTPS connections each ask qdrm_apiversion once and stay open (keep-alive).
MODE "websocket": COUNT WebSockets over TLS each send 20 batches of 100 qdrm_apiversion and read nothing.
MODE "websocket-batches": the same with 6 batches of 100 qdrm_discover("all").
MODE "batches": COUNT HTTPS connections each pipeline 20 requests of a batch of 100 qdrm_discover("all")
(a GET with the batch as its body) and read nothing.
Either way, a wave of them asks for more answers than the service has room for.
The clients take their source addresses in turn from the SOURCEs. Prints "held N" (N: clients that
got in) once all have tried, then waits for SIGUSR1, closes every client and prints "closed".
"""
import asyncio
import resource
import signal
import socket
import ssl
import sys

import websockets

VERSION = '{"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"}'
BATCH = "[" + ",".join('{"jsonrpc":"2.0","id":%d,"method":"qdrm_apiversion"}' % i for i in range(100)) + "]"
DISCOVER = "[" + ",".join('{"jsonrpc":"2.0","id":%d,"method":"qdrm_discover","params":["all"]}' % i
                          for i in range(100)) + "]"


async def tls_idle(host, port, context, token, source):
    reader, writer = await asyncio.open_connection(host, port, ssl=context, local_addr=(source, 0))
    request = ("GET /?jsonrpc=%s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
               % (VERSION.replace('"', "%22"), host, token))
    writer.write(request.encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.decode(errors="replace"))
    length = int([line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")][0])
    await reader.readexactly(length)
    return writer


async def websocket(host, port, context, token, source, batch=BATCH, count=20):
    # One message queued at most and a small read limit: the client soon reads nothing more.
    ws = await websockets.connect("wss://%s:%d/" % (host, port), ssl=context, subprotocols=["jsonrpc"],
                                  extra_headers={"Authorization": "Bearer " + token}, local_addr=(source, 0),
                                  max_queue=1, read_limit=1024, max_size=None, open_timeout=60)
    for _ in range(count):
        await ws.send(batch)
    return ws


async def websocket_batches(host, port, context, token, source):
    return await websocket(host, port, context, token, source, DISCOVER, 6)


async def batches(host, port, context, token, source):
    # A small receive buffer: what the service answers soon waits unwritten in the service.
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.setblocking(False)
    raw.bind((source, 0))
    await asyncio.get_running_loop().sock_connect(raw, (host, port))
    reader, writer = await asyncio.open_connection(sock=raw, ssl=context, server_hostname=host)
    request = ("GET / HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n%s" % (host, token, len(DISCOVER), DISCOVER))
    # Written as the service reads, never waited for.
    writer.write(request.encode() * 20)
    return writer


async def main():
    mode, host, port, cafile, token, count = sys.argv[1:7]
    sources = sys.argv[7:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    context = ssl.create_default_context(cafile=cafile)
    client = {"tls-idle": tls_idle, "websocket": websocket, "websocket-batches": websocket_batches,
              "batches": batches}[mode]
    tries = [client(host, int(port), context, token, sources[i % len(sources)]) for i in range(int(count))]
    held = [result for result in await asyncio.gather(*tries, return_exceptions=True)
            if not isinstance(result, BaseException)]
    done = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, done.set)
    print("held %d" % len(held), flush=True)
    await done.wait()
    for each in held:
        each.transport.abort()
    print("closed", flush=True)


asyncio.run(main())
