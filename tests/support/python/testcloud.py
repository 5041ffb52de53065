"""A cloud inventory for tests and for trying the service by hand, on 127.0.0.1 only: the
identity documents and token endpoint of every organisation, and the hardware inventory
(hubs, devices, the service ping) and computer records the API service keeps current.
Every request is recorded; answers can be scripted.

    testcloud.py FOLDER [--port N] [--control-port N]

writes FOLDER/ca.pem (the authority that signed its certificate; give it to the service as
SSL_CERT_FILE), prints "READY {"https": port, "http": port}" and serves until it is
killed. The same routes answer over plain HTTP on the second port, which tests use for
the control routes. An organisation entry of organisation.json for organisation ORG:

    "ORG": {"id": "ORG", "secret": "good",
            "jwks_uri": "https://127.0.0.1:<https port>/organizations/ORG/.well-known/openid-configuration"}

Identity: GET /organizations/<org>/.well-known/openid-configuration names the token
endpoint POST /organizations/<org>/oauth2/token, which gives a token for any client
secret except "bad" (401 invalid_client, as identity providers refuse a wrong secret) and
"policy" (401 unauthorized_client: the grant is not allowed to the client). The token remembers the organisation, the
audience, the scope and the client id (the installation GUID). A rule (see /_test/rules) whose path names the token
endpoint ("/organizations/...") answers a token request instead, with its status and body, a redirect or no answer
("hang"); no other rule does.

Inventory, each with a token (401 without), in the organisation of the token:
    GET    /api/v1/organizations/<org>                       200; 404 "Organizations item not found in
                                                             database" for an organisation of the
                                                             config's "unknownOrgs"
    PATCH  /api/v1/organizations/<org>/computers/<machine>   the computer record
    POST   /api/hardware/v1/service                          the ping
    GET    /api/hardware/v1/hub-products                     {"result": [{"name", "id"}, ...]}
    POST   /api/hardware/v1/hub                              a new hub; its id is its serial
                                                             number (config "hubIds": "serial")
                                                             or "hub-<n>" ("counter")
    GET, PATCH /api/hardware/v1/hubs/<id>                    404 "Resource Not Found" when unknown
    POST   /api/hardware/v1/hubs/<hub serial>/device         a device (its "id" kept when known,
                                                             else "dev-<n>"); 404 for an unknown hub
    GET, PATCH /api/hardware/v1/devices/<id>
    GET    /api/hardware/v1/hubs?limit=N[&token=T], /api/hardware/v1/devices?...   paged lists
Every inventory route answers under "/moved" too (the target of a redirect rule).
Posts and patches set "service"."id" to the client id of the token, as the real cloud does.
Path segments are percent-decoded before they are looked up; the record keeps the raw path.

Control (no token):
    GET  /_test/requests    every request so far: {"kind": "identity"|"token"|"api", "method",
                            "path", "org", "audience", "scope", "client", "body", "status"}
    POST /_test/clear       forgets the requests and the peak
    POST /_test/reset       forgets the requests, rules, inventories and configuration
    POST /_test/rules       [{"method", "path" (prefix of the decoded path), "bodyHas" (text
                            the request's body holds), "skip": n (the first n matching
                            requests pass), "status", "body", "times" (default: always),
                            "hang": true (no answer until /_test/release), "delay": seconds,
                            "delayAfter": seconds, "cut": true, "redirect": prefix,
                            "contentType": text (default "application/json")}]: the
                            first matching rule answers instead (after its delay); a rule
                            with a delay and no status delays the usual answer; "delayAfter"
                            makes the usual answer from the inventory at once and sends it
                            that much later; "cut" sends the answer's header and half its
                            body, then closes; "redirect" answers 302 (or its status) with
                            the location <base><prefix><request target>
    GET  /_test/inflight    {"peak": the most inventory requests answered at once}
    POST /_test/release     ends every hanging request without an answer
    POST /_test/config      merges {"hubIds": "serial"|"counter", "pageSize": n,
                            "repeatToken": true, "metadata": false, "products": [...],
                            "unknownOrgs": [org, ...]}
    GET  /_test/state       {"<org>": {"hubs": {id: record}, "devices": {...}, "computers": {...}}}
    POST /_test/state       merges {"<org>": {"hubs": [record, ...], "devices": [record, ...]}}
    POST /_test/remove      forgets one record: {"org", "kind": "hubs"|"devices", "id"}
"""
import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import ssl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lifetime  # noqa: E402
import testpki  # noqa: E402

lock = threading.Lock()
release = threading.Event()
requests = []
rules = []
tokens = {}
orgs = {}
DEFAULT_CONFIG = {"hubIds": "serial", "pageSize": 0, "repeatToken": False, "metadata": True, "unknownOrgs": [],
                  "products": [{"name": name, "id": "product-" + name.lower()}
                               for name in ("Velquor8S", "Velquor15S", "Tarnvex15", "Kestrin8 Charger", "Marwen-C4",
                                            "Brisolt2-16", "Brisolt3-16", "Brisolt3-C10", "Z8S-1U", "Ostrafil",
                                            "Z16S")]}
config = dict(DEFAULT_CONFIG)
counters = {"hub": 0, "device": 0, "token": 0}
inflight = {"now": 0, "peak": 0}


def org_state(org):
    return orgs.setdefault(org, {"hubs": {}, "devices": {}, "computers": {}})


def next_id(kind):
    counters[kind] += 1
    return f"{kind}-{counters[kind]}"


def now_ms():
    return int(time.time() * 1000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    base = ""

    def log_message(self, *args):
        pass

    def _answer(self, status, body, fields=(), cut=False, content_type="application/json"):
        data = body if isinstance(body, bytes) else (body.encode() if isinstance(body, str) else json.dumps(body).encode())
        self.send_response_only(status)
        self.send_header("Content-Type", content_type)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:len(data) // 2] if cut else data)
        if cut:
            self.wfile.flush()
            self.close_connection = True
        return status

    def _body(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        try:
            return raw, json.loads(raw) if raw else None
        except ValueError:
            return raw, raw.decode(errors="replace")

    def _route(self):
        target = urllib.parse.urlsplit(self.path)
        raw = target.path.strip("/").split("/")
        return [urllib.parse.unquote(part) for part in raw], dict(urllib.parse.parse_qsl(target.query))

    def _handle(self):
        parts, query = self._route()
        raw, body = self._body() if self.command in ("POST", "PATCH", "PUT") else (b"", None)
        if parts[0] == "_test":
            return self._control(parts[1:], body)
        if parts[0] == "organizations":
            return self._identity(parts, raw, body)
        rule_path = "/".join([""] + parts)
        if parts[0] == "moved":
            parts = parts[1:] or [""]
        entry = {"kind": "api", "method": self.command, "path": self.path, "body": body}
        authorization = self.headers.get("Authorization", "")
        grant = tokens.get(authorization[7:]) if authorization.startswith("Bearer ") else None
        if grant:
            entry.update({"org": grant["org"], "audience": grant["audience"], "scope": grant["scope"],
                          "client": grant["client"]})
        with lock:
            requests.append(entry)
            rule = self._rule(rule_path, raw.decode(errors="replace"))
            inflight["now"] += 1
            inflight["peak"] = max(inflight["peak"], inflight["now"])
        try:
            self._reply(entry, rule, grant, parts, query, body)
        finally:
            with lock:
                inflight["now"] -= 1

    def _reply(self, entry, rule, grant, parts, query, body):
        rule = rule or {}
        delay_after = rule.get("delayAfter", 0)
        cut = rule.get("cut", False)
        if rule.get("delay"):
            time.sleep(rule["delay"])
        if rule.get("hang"):
            release.wait(3600)
            self.close_connection = True
            entry["status"] = 0
            return
        if rule.get("redirect"):
            location = self.base + rule["redirect"] + self.path
            entry["status"] = self._answer(rule.get("status", 302), {}, [("Location", location)])
            return
        if "status" in rule or (rule and not (rule.get("delay") or delay_after or cut)):
            status, answer = rule.get("status", 200), rule.get("body", {})
        elif grant is None:
            status, answer = 401, {"error": "no token"}
        else:
            with lock:
                status, answer = self._api(grant, parts, query, body)
        if delay_after:
            time.sleep(delay_after)
        entry["status"] = self._answer(status, answer, cut=cut, content_type=rule.get("contentType", "application/json"))
        if cut:
            entry["cut"] = True

    def _rule(self, path, raw, named=""):
        for rule in rules:
            if rule.get("method", self.command) != self.command or not path.startswith(rule.get("path", "")):
                continue
            if not rule.get("path", "").startswith(named):
                continue
            if rule.get("bodyHas", "") not in raw:
                continue
            if rule.get("skip", 0) > 0:
                rule["skip"] -= 1
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None

    def _identity(self, parts, raw, body):
        if len(parts) == 4 and parts[2:] == [".well-known", "openid-configuration"]:
            org = parts[1]
            with lock:
                requests.append({"kind": "identity", "method": self.command, "path": self.path, "org": org})
            return self._answer(200, {"issuer": f"{self.base}/organizations/{org}",
                                      "jwks_uri": f"{self.base}/organizations/{org}/jwks",
                                      "token_endpoint": f"{self.base}/organizations/{org}/oauth2/token"})
        if len(parts) == 4 and parts[2:] == ["oauth2", "token"] and self.command == "POST":
            exchange = body if isinstance(body, dict) else {}
            org = parts[1]
            entry = {"kind": "token", "method": "POST", "path": self.path, "org": org,
                     "audience": exchange.get("audience"), "scope": exchange.get("scope"),
                     "client": exchange.get("client_id")}
            with lock:
                requests.append(entry)
                rule = self._rule("/".join([""] + parts), raw.decode(errors="replace"), "/organizations/")
            if rule:
                return self._reply(entry, rule, None, parts, {}, body)
            with lock:
                if exchange.get("client_secret") == "bad":
                    entry["status"] = 401
                    return self._answer(401, {"error": "invalid_client"})
                if exchange.get("client_secret") == "policy":
                    entry["status"] = 401
                    return self._answer(401, {"error": "unauthorized_client"})
                counters["token"] += 1
                token = f"tok-{counters['token']}"
                tokens[token] = {"org": org, "audience": entry["audience"], "scope": entry["scope"],
                                 "client": entry["client"]}
            entry["status"] = 200
            return self._answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600})
        return self._answer(404, {"error": "no route"})

    def _page(self, records, query):
        limit = int(query.get("limit", "50"))
        if config["pageSize"]:
            limit = config["pageSize"]
        start = int(query.get("token", "page 0").split(" ")[-1]) if "token" in query else 0
        items = list(records.values())
        page = items[start:start + limit]
        answer = {"result": page}
        if config["metadata"]:
            more = start + limit < len(items)
            token = "" if not more else f"next/page & {start if config['repeatToken'] and start else start + limit}"
            answer["_metadata"] = {"continuationToken": token, "total": len(items)}
        return 200, answer

    def _api(self, grant, parts, query, body):
        org = grant["org"]
        state = org_state(org)
        method = self.command
        if parts[:2] == ["api", "v1"] and len(parts) >= 4 and parts[2] == "organizations":
            if len(parts) == 4 and method == "GET":
                if parts[3] in config["unknownOrgs"]:
                    return 404, {"error": {"code": 404, "message": "Organizations item not found in database"}}
                return 200, {"result": {"id": parts[3]}}
            if len(parts) == 6 and parts[4] == "computers" and method == "PATCH":
                state["computers"][parts[5]] = body
                return 200, {"result": body}
            return 404, {"error": "no route"}
        if parts[:3] != ["api", "hardware", "v1"]:
            return 404, {"error": "no route"}
        rest = parts[3:]
        not_found = {"error": {"code": 404, "message": "Resource Not Found"}}
        if rest == ["service"] and method == "POST":
            return 200, {"result": {"id": (body or {}).get("id"), "updated": now_ms()}}
        if rest == ["hub-products"] and method == "GET":
            return 200, {"result": config["products"]}
        if rest == ["hub"] and method == "POST":
            record = dict(body or {})
            record["id"] = record.get("serialNumber", "") if config["hubIds"] == "serial" else next_id("hub")
            record["service"] = {"id": grant["client"]}
            state["hubs"][record["id"]] = record
            return 200, {"result": record}
        if rest in (["hubs"], ["devices"]) and method == "GET":
            return self._page(state[rest[0]], query)
        if len(rest) == 2 and rest[0] in ("hubs", "devices"):
            records = state[rest[0]]
            if rest[1] not in records:
                return 404, not_found
            if method == "GET":
                return 200, {"result": records[rest[1]]}
            if method == "PATCH":
                record = dict(body or {})
                record["id"] = rest[1]
                record["service"] = {"id": grant["client"]}
                records[rest[1]] = record
                return 200, {"result": record}
        if len(rest) == 3 and rest[0] == "hubs" and rest[2] == "device" and method == "POST":
            if not any(hub.get("serialNumber") == rest[1] for hub in state["hubs"].values()):
                return 404, not_found
            record = dict(body or {})
            if record.get("id") not in state["devices"]:
                record["id"] = next_id("device")
            record["service"] = {"id": grant["client"]}
            record["hubSerialNumber"] = rest[1]
            state["devices"][record["id"]] = record
            return 200, {"result": record}
        return 404, {"error": "no route"}

    def _control(self, parts, body):
        with lock:
            if parts == ["requests"]:
                return self._answer(200, requests)
            if parts == ["inflight"]:
                return self._answer(200, {"peak": inflight["peak"]})
            if parts == ["clear"]:
                requests.clear()
                inflight["peak"] = inflight["now"]
            elif parts == ["reset"]:
                requests.clear()
                inflight["peak"] = inflight["now"]
                rules.clear()
                orgs.clear()
                config.clear()
                config.update(DEFAULT_CONFIG)
                release.set()
                release.clear()
            elif parts == ["rules"]:
                rules[:] = body or []
            elif parts == ["release"]:
                release.set()
            elif parts == ["config"]:
                config.update(body or {})
            elif parts == ["state"] and self.command == "GET":
                return self._answer(200, orgs)
            elif parts == ["state"]:
                for org, kinds in (body or {}).items():
                    state = org_state(org)
                    for kind, records in kinds.items():
                        for record in records:
                            state[kind][record["id"]] = record
            elif parts == ["remove"]:
                org_state(body["org"])[body["kind"]].pop(body["id"], None)
            else:
                return self._answer(404, {"error": "no route"})
        return self._answer(200, {"ok": True})

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle


def serve(context, port):
    handler = type("Bound", (Handler,), {})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    if context:
        # The handshake happens in the request's thread: a client that never finishes it
        # holds up no one else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    handler.base = f"{'https' if context else 'http'}://127.0.0.1:{server.server_port}"
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    arguments = parser.parse_args()
    ca = testpki.make_ca(arguments.folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*testpki.make_server(arguments.folder, "cloud", ca, ["127.0.0.1", "localhost"]))
    secure = serve(context, arguments.port)
    plain = serve(None, arguments.control_port)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY " + json.dumps({"https": secure.server_port, "http": plain.server_port}), flush=True)
    lifetime.wait_for_parent()


main()
