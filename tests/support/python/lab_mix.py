"""A lab's clients on other computers, all with a token, that tell what they lost from what the
service refused or ended gently.

lab_mix.py HOST PORT CAFILE TOKEN SOURCES [--keep-alive N] [--period S] [--per-request N]
           [--subscribers N] [--ready N]

SOURCES: the lab's addresses, comma-separated; its clients take them in turn. Keep-alive
clients each ask for /version over one HTTPS connection every S seconds (1 by default) and open
another when theirs closed; per-request clients open an HTTPS connection for each request, a
tenth of a second apart; subscribers each hold a WebSocket subscribed to "all" and reconnect at
once when it ends.

Prints "first after T" once the first client was answered, "ready after T" once every client
was answered (its subscription made) once, or with --ready N once N were, and on SIGUSR1 "sent N answered A retry R lost L refused C closed K
resent D subscriptions S tryagain T ended E", then a line for each loss ("lost port P ...") and for each
request sent again ("resent port P", P the port of the connection that ended), and ends:
- sent: requests written whole; answered: those answered 200; retry: those answered 503 with
  Retry-After, which the client may send again; lost: those answered otherwise or not at all;
- refused: connections (or their TLS handshakes, or WebSocket handshakes) that failed before a
  request was written, which a client may open again;
- closed: keep-alive connections found closed before the next request was written;
- resent: requests sent again on a new connection as HTTP allows, as the keep-alive connection
  they were written on ended before any byte of their answer (each counts once in sent, and is
  answered, retried or lost by what its second sending met);
- subscriptions: subscriptions made; tryagain: those the service closed with 1013 ("try again
  later"); ended: those that ended otherwise.
What a client tried before its first answer is not counted.
"""
import argparse
import asyncio
import json
import select
import signal
import socket
import ssl
import sys
import time

import websockets

# The lab script beside this one makes its connections the same way.
from lab import bracketed, connected

STATS = dict.fromkeys(["sent", "answered", "retry", "lost", "refused", "closed", "resent", "subscriptions",
                       "tryagain", "ended"], 0)
LOSSES = []
RESENT = []


async def opened(args, source, context, where):
    """A TLS connection from `source` to the service: its reader and writer."""
    sock = await connected(args.host, args.port, source, where)
    return await asyncio.wait_for(asyncio.open_connection(sock=sock, ssl=context, server_hostname=args.host), 20)


async def answer(reader, cut=None):
    """The status line and fields (lower case) of one answer, its body read; None when the
    connection ended first. `cut`, when given, is set when no byte of the answer came before
    the connection ended (not when the wait ran out)."""
    try:
        first = await asyncio.wait_for(reader.read(1), 30)
    except (ConnectionError, ssl.SSLError):
        # The reader raises an error at once, also over bytes it received and holds unread.
        if getattr(reader, "_buffer", b""):
            return None
        first = b""
    except asyncio.TimeoutError:
        return None
    if not first:
        if cut is not None:
            cut["before a byte"] = True
        return None
    try:
        head = first + await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError, ssl.SSLError):
        return None
    fields = head.lower().split(b"\r\n")
    lengths = [f.split(b":")[1] for f in fields if f.startswith(b"content-length")]
    try:
        await asyncio.wait_for(reader.readexactly(int(lengths[0]) if lengths else 0), 30)
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError, ssl.SSLError):
        return None
    return fields


def count(fields, where, first):
    """Counts one answer to a request written (not before the client's first answer);
    whether it was answered 200, and whether the connection stays open after it."""
    ok = fields is not None and fields[0].startswith(b"http/1.1 200")
    kept = fields is not None and b"connection: close" not in fields
    if first:
        return ok, kept
    if fields is None:
        STATS["lost"] += 1
        LOSSES.append("lost port %s: no answer" % where.get("port", "?"))
    elif ok:
        STATS["answered"] += 1
    elif fields[0].startswith(b"http/1.1 503") and any(f.startswith(b"retry-after:") for f in fields):
        STATS["retry"] += 1
    else:
        STATS["lost"] += 1
        LOSSES.append("lost port %s: %s" % (where.get("port", "?"), fields[0].decode(errors="replace")))
    return ok, kept


def closed_meanwhile(reader, writer):
    """Whether the service closed the idle connection: it sends nothing unasked, so anything
    to read (its FIN) says so. Looked at just before the next request is written."""
    if reader.at_eof() or writer.is_closing():
        return True
    sock = writer.get_extra_info("socket")
    return bool(select.select([sock.fileno()], [], [], 0)[0])


async def keep_alive_client(args, source, context, ready, stop):
    request = ("GET /version HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" %
               (bracketed(args.host), args.token)).encode()
    reader = writer = None
    where = {}
    first = True
    while not stop.is_set():
        if writer is not None and closed_meanwhile(reader, writer):
            if not first:
                STATS["closed"] += 1
            writer.close()
            writer = None
        if writer is None:
            where = {}
            answers_on_it = 0
            try:
                reader, writer = await opened(args, source, context, where)
            except Exception:
                if not first:
                    STATS["refused"] += 1
                writer = None
                await asyncio.sleep(0.5)
                continue
        writer.write(request)
        if not first:
            STATS["sent"] += 1
        cut = {}
        fields = await answer(reader, cut)
        if fields is None and cut and answers_on_it > 0 and not first:
            # A connection kept open that ends before any byte of the answer: the service
            # closed it as idle while the request was on its way, and HTTP lets a client send
            # such a request again on a new connection, as clients do. A request the service
            # read and then dropped unanswered fails its own tests.
            RESENT.append("resent port %s" % where.get("port", "?"))
            writer.close()
            writer = None
            where = {}
            try:
                reader, writer = await opened(args, source, context, where)
            except Exception:
                writer = None
            if writer is not None:
                STATS["resent"] += 1
                answers_on_it = 0
                writer.write(request)
                fields = await answer(reader)
        ok, kept = count(fields, where, first)
        if fields is not None:
            answers_on_it += 1
        if first and ok:
            first = False
            ready.release()
        if not kept and writer is not None:
            writer.close()
            writer = None
        try:
            await asyncio.wait_for(stop.wait(), args.period)
        except asyncio.TimeoutError:
            pass
    if writer is not None:
        writer.close()


async def per_request_client(args, source, context, ready, stop):
    request = ("GET /version HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n" %
               (bracketed(args.host), args.token)).encode()
    first = True
    while not stop.is_set():
        where = {}
        writer = None
        try:
            reader, writer = await opened(args, source, context, where)
        except Exception:
            if not first:
                STATS["refused"] += 1
            await asyncio.sleep(0.1)
            continue
        writer.write(request)
        if not first:
            STATS["sent"] += 1
        ok, _ = count(await answer(reader), where, first)
        if first and ok:
            first = False
            ready.release()
        writer.close()
        await asyncio.sleep(0.1)


async def subscriber(args, source, context, ready, stop):
    first = True
    host = bracketed(args.host)
    while not stop.is_set():
        where = {}
        try:
            sock = await connected(args.host, args.port, source, where)
            ws = await websockets.connect("wss://%s:%d/" % (host, args.port), ssl=context, sock=sock,
                                          server_hostname=args.host, subprotocols=["jsonrpc"],
                                          extra_headers={"Authorization": "Bearer " + args.token}, max_size=None,
                                          open_timeout=30)
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "qdrm_notifications", "params": ["all"]}))
            while json.loads(await asyncio.wait_for(ws.recv(), 30)).get("id") != 1:
                pass
        except Exception:
            if not first:
                STATS["refused"] += 1
            await asyncio.sleep(0.1)
            continue
        if first:
            first = False
            ready.release()
        STATS["subscriptions"] += 1
        ended = asyncio.ensure_future(ws.wait_closed())
        stopped = asyncio.ensure_future(stop.wait())
        await asyncio.wait([ended, stopped], return_when=asyncio.FIRST_COMPLETED)
        stopped.cancel()
        if not ended.done():
            ended.cancel()
            await ws.close()
            break
        code = ws.close_code
        if code == 1013:
            STATS["tryagain"] += 1
        else:
            STATS["ended"] += 1
            LOSSES.append("ended port %s: close code %s" % (where.get("port", "?"), code))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("cafile")
    parser.add_argument("token")
    parser.add_argument("sources")
    parser.add_argument("--keep-alive", type=int, default=0)
    parser.add_argument("--period", type=float, default=1.0)
    parser.add_argument("--per-request", type=int, default=0)
    parser.add_argument("--subscribers", type=int, default=0)
    parser.add_argument("--ready", type=int, default=0)
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    sources = args.sources.split(",")
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, stop.set)
    ready = asyncio.Semaphore(0)
    start = time.monotonic()
    tasks = []
    n = 0
    for kind, clients in ((keep_alive_client, args.keep_alive), (per_request_client, args.per_request),
                          (subscriber, args.subscribers)):
        for _ in range(clients):
            tasks.append(asyncio.create_task(kind(args, sources[n % len(sources)], context, ready, stop)))
            n += 1
    for n in range(args.ready or len(tasks)):
        await ready.acquire()
        if n == 0:
            print("first after %.1f" % (time.monotonic() - start), flush=True)
    print("ready after %.1f" % (time.monotonic() - start), flush=True)
    await stop.wait()
    await asyncio.gather(*tasks)
    print(" ".join("%s %d" % (key, value) for key, value in STATS.items()))
    for loss in LOSSES + RESENT:
        print(loss)
    sys.stdout.flush()


asyncio.run(main())
