"""A lab's clients on another computer, all with a token and from one address: keep-alive
HTTPS clients that each ask for the hubs once a second, and a WebSocket subscribed to "all".

lab.py HOST PORT CAFILE TOKEN SOURCE CLIENTS [per-request|hold|hold-subscribed]

Prints "ready" once every client was answered and the subscription holds. On SIGUSR1 the
subscriber asks for the API's version once more, and the script prints
"requests N failed F subscriber S" (S: "open", or how it ended) and every failure, then ends.

With "per-request" each client opens a new HTTPS connection for each request, one after
the other, and the subscriber reconnects over and over (a new WebSocket that subscribes
and asks for the version); what each tried before its first answer, as a lab whose address
the service has not seen yet, does not count. The last line is then
"requests N failed F subscriptions M failed G", then every failure, each naming the local
port of its connection ("requests port P ...") once it had one.

With "hold" there is no subscriber, and each client asks once over a keep-alive connection and
then keeps it idle; half a second after the service ends it (or refuses it) the client opens
another and asks again. "ready" comes once every client tried once; the last line is then
"held N ended E" (N: connections held at the end, E: held connections the service ended).
With "hold-subscribed" the one request of each is a JSON-RPC call over HTTP that subscribes
to "all", which no HTTP connection can deliver.
"""
import asyncio
import json
import signal
import socket
import ssl
import sys
import urllib.parse

import websockets


async def read_answer(reader):
    """Reads one HTTP answer whole; gives its head and its header fields in lower case."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
    fields = head.lower().split(b"\r\n")
    length = int([f.split(b":")[1] for f in fields if f.startswith(b"content-length")][0])
    await asyncio.wait_for(reader.readexactly(length), 20)
    return head, fields


async def keep_alive_client(host, port, context, token, source, stats, answered, stop):
    request = ("GET /api/v1/hubs HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" %
               (bracketed(host), token)).encode()
    reader = writer = None
    first = True
    while not stop.is_set():
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection(host, port, ssl=context, local_addr=(source, 0))
            writer.write(request)
            await writer.drain()
            head, fields = await read_answer(reader)
            stats["requests"] += 1
            if not head.startswith(b"HTTP/1.1 200"):
                stats["failures"].append(head.split(b"\r\n")[0].decode(errors="replace"))
            if b"connection: close" in fields:
                writer.close()
                writer = None
        except Exception as error:
            stats["requests"] += 1
            stats["failures"].append(repr(error))
            writer = None
        if first:
            first = False
            answered.release()
        try:
            await asyncio.wait_for(stop.wait(), 1)
        except asyncio.TimeoutError:
            pass


async def holding_client(host, port, context, token, source, stats, tried, stop, target="/version"):
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" %
               (target, bracketed(host), token)).encode()
    first = True
    while not stop.is_set():
        writer = None
        held = False
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=context, local_addr=(source, 0)), 20)
            writer.write(request)
            await writer.drain()
            head, _ = await read_answer(reader)
            held = head.startswith(b"HTTP/1.1 200")
        except Exception:
            pass
        if first:
            first = False
            tried.release()
        if held:
            stats["held"] += 1
            ended = asyncio.ensure_future(reader.read(1))
            stopped = asyncio.ensure_future(stop.wait())
            await asyncio.wait([ended, stopped], return_when=asyncio.FIRST_COMPLETED)
            stats["held"] -= 1
            if ended.done():
                stats["ended"] += 1
            else:
                ended.cancel()
            stopped.cancel()
        if writer is not None:
            writer.close()
        try:
            await asyncio.wait_for(stop.wait(), 0.5)
        except asyncio.TimeoutError:
            pass


async def holding_lab(host, port, context, token, source, clients, target="/version"):
    stats = {"held": 0, "ended": 0}
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, stop.set)
    tried = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(holding_client(host, port, context, token, source, stats, tried, stop, target))
             for _ in range(clients)]
    for _ in tasks:
        await tried.acquire()
    print("ready", flush=True)
    await stop.wait()
    held = stats["held"]
    await asyncio.gather(*tasks)
    print("held %d ended %d" % (held, stats["ended"]), flush=True)


def bracketed(host):
    return "[%s]" % host if ":" in host else host


async def connected(host, port, source, where):
    """A TCP connection from `source`, made here so that its local port is known (kept in
    `where`) however the attempt ends."""
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        sock.bind((source, 0))
        where["port"] = sock.getsockname()[1]
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (host, port)), 20)
    except BaseException:
        sock.close()
        raise
    return sock


async def repeat(attempt, kind, stats, answered, stop, pause):
    """Runs `attempt` over and over until stopped, counting each under `kind`; what failed
    before its first success does not count. `attempt` is given a dict in which it names
    the local port of its connection."""
    first = True
    while not stop.is_set():
        where = {}
        try:
            await attempt(where)
            if first:
                first = False
                answered.release()
            else:
                stats[kind] += 1
        except Exception as error:
            if not first:
                stats[kind] += 1
                port = "port %d " % where["port"] if "port" in where else ""
                stats["failures"].append("%s %s%r" % (kind, port, error))
        await asyncio.sleep(pause)


async def per_request_lab(host, port, context, token, source, clients):
    request = ("GET /version HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n" %
               (bracketed(host), token)).encode()

    async def one_request(where):
        sock = await connected(host, port, source, where)
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(sock=sock, ssl=context, server_hostname=host), 20)
        try:
            writer.write(request)
            await writer.drain()
            head, _ = await read_answer(reader)
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(head.split(b"\r\n")[0].decode(errors="replace"))
        finally:
            writer.close()

    async def one_subscription(where):
        ws = await subscriber(host, port, context, token, source, await connected(host, port, source, where))
        try:
            await ask(ws, 2, "qdrm_apiversion")
        finally:
            await ws.close()

    stats = {"requests": 0, "subscriptions": 0, "failures": []}
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, stop.set)
    answered = asyncio.Semaphore(0)
    # Each client pauses a tenth of a second between requests: several are still on their
    # way to a request whenever the service makes room, so that a wrong order of making room
    # ends as large a part of them as with pauses of 20 ms, at half the handshakes.
    tasks = [asyncio.create_task(repeat(one_request, "requests", stats, answered, stop, 0.1)) for _ in range(clients)]
    tasks.append(asyncio.create_task(repeat(one_subscription, "subscriptions", stats, answered, stop, 0.2)))
    for _ in tasks:
        await answered.acquire()
    print("ready", flush=True)
    await stop.wait()
    await asyncio.gather(*tasks)
    failed = [f for f in stats["failures"] if f.startswith("requests ")]
    print("requests %d failed %d subscriptions %d failed %d" %
          (stats["requests"], len(failed), stats["subscriptions"], len(stats["failures"]) - len(failed)))
    for failure in stats["failures"]:
        print(failure)
    sys.stdout.flush()


async def subscriber(host, port, context, token, source, sock=None):
    """A WebSocket subscribed to "all", over `sock` when given (connected from `source`)."""
    where = {"sock": sock, "server_hostname": host} if sock else {"local_addr": (source, 0)}
    ws = await websockets.connect("wss://%s:%d/" % (bracketed(host), port), ssl=context, subprotocols=["jsonrpc"],
                                  extra_headers={"Authorization": "Bearer " + token}, max_size=None,
                                  open_timeout=30, **where)
    await ask(ws, 1, "qdrm_notifications", ["all"])
    return ws


async def ask(ws, ident, method, params=None):
    request = {"jsonrpc": "2.0", "id": ident, "method": method}
    if params is not None:
        request["params"] = params
    await ws.send(json.dumps(request))
    while True:
        reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if reply.get("id") == ident:
            if "result" not in reply:
                raise RuntimeError(json.dumps(reply))
            return reply


async def main():
    host, port, cafile, token, source, clients = sys.argv[1:7]
    port, clients = int(port), int(clients)
    context = ssl.create_default_context(cafile=cafile)
    if sys.argv[7:] == ["per-request"]:
        await per_request_lab(host, port, context, token, source, clients)
        return
    if sys.argv[7:] == ["hold"]:
        await holding_lab(host, port, context, token, source, clients)
        return
    if sys.argv[7:] == ["hold-subscribed"]:
        subscribe = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "qdrm_notifications", "params": ["all"]})
        await holding_lab(host, port, context, token, source, clients,
                          "/?jsonrpc=" + urllib.parse.quote(subscribe, safe=""))
        return
    stats = {"requests": 0, "failures": []}
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, stop.set)
    ws = await subscriber(host, port, context, token, source)
    answered = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(keep_alive_client(host, port, context, token, source, stats, answered, stop))
             for _ in range(clients)]
    for _ in range(clients):
        await answered.acquire()
    print("ready", flush=True)
    await stop.wait()
    await asyncio.gather(*tasks)
    try:
        await ask(ws, 2, "qdrm_apiversion")
        state = "open"
    except Exception as error:
        state = repr(error).replace(" ", "_")
    print("requests %d failed %d subscriber %s" % (stats["requests"], len(stats["failures"]), state))
    for failure in stats["failures"][:20]:
        print(failure)
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main())
