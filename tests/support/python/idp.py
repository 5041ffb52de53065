"""An identity provider for tests, on 127.0.0.1 only: OpenID configuration and key set
documents of two organisations over HTTPS (and plain HTTP), tokens made on request, the
client-credentials exchange and a small cloud API.

    idp.py FOLDER [PORT ...]

writes FOLDER/ca.pem (the authority that signed its certificate), prints
"READY {"https": port, "http": port}" and serves until it is killed. With PORTs it serves
plain HTTP on each of them too (the first is the "http" port).

    GET  /organizations/<org>/.well-known/openid-configuration
    GET  /organizations/<org>/jwks       org-a: RSA key "a1" and an EC key "ec1"; org-b: RSA key "b1";
                                         org-c: a 1024-bit RSA key "c1" and an RSA key "c2" marked "oct"
         org-slow answers its OpenID document after 30 s; org-redirect's key set is a redirect
         to plain http elsewhere; org-huge's key set is 2 MiB long
    GET  /fetches                        how often each document path was asked for
    GET  /status/<n>, /empty, /notjson, /nokeys, /keysobject, /openid-to/<route>   broken documents
    POST /mint  {"key": "a1", "alg": "RS256" | "HS256-public" | "none", "kid": "...",
                 "claims": {...}, "relative": ["exp", ...]}   -> the token as text
                 (claims named in "relative" are seconds from now)
    POST /organizations/<org>/oauth2/token   client credentials as JSON; the secret decides:
                 "good" a token "token-<org>-<audience>", "nested" the token inside "result",
                 "invalid" 401 invalid_client, "unauthorised" 401 another error, "code7" 400 with
                 the error code 7, "notjson" and "notoken" answers without a token
    GET  /api/v1/organizations/<id>          with a token: 404 "Organizations item not found
                 in database" for "gone", a proxy's bare 404 page for "proxied", else 200;
                 without one 401
    ANY  /api/hardware/...                   echoes the request: method, port, path, fields, body
    GET  /requests                           every token and cloud request so far
"""
import base64
import hashlib
import hmac
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import ssl

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lifetime  # noqa: E402
import testpki  # noqa: E402

folder = sys.argv[1]
rsa_keys = {name: rsa.generate_private_key(public_exponent=65537, key_size=2048) for name in ("a1", "b1", "c2")}
rsa_keys["c1"] = rsa.generate_private_key(public_exponent=65537, key_size=1024)
ec_key = ec.generate_private_key(ec.SECP256R1())


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rsa_jwk(kid):
    numbers = rsa_keys[kid].public_key().public_numbers()
    n = numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big")
    e = numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big")
    return {"kty": "RSA", "use": "sig", "alg": "RS256", "kid": kid, "n": b64url(n), "e": b64url(e)}


def ec_jwk():
    numbers = ec_key.public_key().public_numbers()
    return {"kty": "EC", "crv": "P-256", "kid": "ec1", "x": b64url(numbers.x.to_bytes(32, "big")),
            "y": b64url(numbers.y.to_bytes(32, "big"))}


key_sets = {"org-a": {"keys": [rsa_jwk("a1"), ec_jwk()]}, "org-b": {"keys": [rsa_jwk("b1")]},
            "org-c": {"keys": [rsa_jwk("c1"), dict(rsa_jwk("c2"), kty="oct")]}}
fetches = {}


def mint(request):
    claims = dict(request.get("claims", {}))
    now = int(time.time())
    for name in request.get("relative", []):
        claims[name] = now + claims[name]
    key = request.get("key", "a1")
    header = {"kid": request.get("kid", key)}
    alg = request.get("alg", "RS256")
    if alg == "RS256":
        return jwt.encode(claims, rsa_keys[key], algorithm="RS256", headers=header)
    # Tokens no honest provider makes: signed with the published key as an HMAC secret, or not at all.
    header["alg"] = "HS256" if alg == "HS256-public" else "none"
    header["typ"] = "JWT"
    signed = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    if alg == "none":
        return signed + "."
    public = rsa_keys[key].public_key().public_bytes(serialization.Encoding.PEM,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo)
    return signed + "." + b64url(hmac.new(public, signed.encode(), hashlib.sha256).digest())


requests = []
requests_lock = threading.Lock()


def record(entry):
    with requests_lock:
        requests.append(entry)


def token_answer(org, exchange):
    secret = exchange.get("client_secret")
    if secret == "good":
        return 200, {"access_token": f"token-{org}-{exchange.get('audience')}", "expires_in": 3600}
    if secret == "nested":
        return 200, {"result": {"access_token": f"nested-{org}"}}
    if secret == "invalid":
        return 401, {"error": "invalid_client"}
    if secret == "unauthorised":
        return 401, {"error": "unauthorized_client"}
    if secret == "code7":
        return 400, {"error": {"code": 7, "message": "refused"}}
    if secret == "notjson":
        return 200, b"not json"
    if secret == "notoken":
        return 200, {"token_type": "Bearer"}
    return 400, {"error": "unknown secret"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    base = ""

    def log_message(self, *args):
        pass

    def _answer(self, status, body, kind="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _echo(self, body):
        self._answer(200, {"method": self.command, "port": self.server.server_port, "path": self.path,
                           "authorization": self.headers.get("Authorization"), "accept": self.headers.get("Accept"),
                           "contentType": self.headers.get("Content-Type"), "body": body.decode()})

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        with requests_lock:
            fetches[self.path] = fetches.get(self.path, 0) + 1
        if self.path == "/fetches":
            with requests_lock:
                self._answer(200, fetches)
        elif self.path.startswith("/api/hardware/"):
            self._echo(b"")
        elif self.path == "/requests":
            with requests_lock:
                self._answer(200, requests)
        elif len(parts) == 4 and parts[:3] == ["api", "v1", "organizations"]:
            authorization = self.headers.get("Authorization", "")
            record({"cloud": self.path, "authorization": authorization})
            if not authorization.startswith("Bearer token-"):
                self._answer(401, {"error": "no token"})
            elif parts[3] == "gone":
                self._answer(404, {"error": "Organizations item not found in database"})
            elif parts[3] == "proxied":
                self._answer(404, b"<html><head><title>404 Not Found</title></head><body>Not Found</body></html>",
                             "text/html")
            else:
                self._answer(200, {"id": parts[3]})
        elif len(parts) == 4 and parts[0] == "organizations" and parts[2:] == [".well-known", "openid-configuration"]:
            org = parts[1]
            if org == "org-slow":
                time.sleep(30)
            self._answer(200, {"issuer": f"https://127.0.0.1:{self.server.https_port}/organizations/{org}",
                               "jwks_uri": f"{self.base}/organizations/{org}/jwks",
                               "token_endpoint": f"{self.base}/organizations/{org}/oauth2/token"})
        elif len(parts) == 3 and parts[0] == "organizations" and parts[2] == "jwks" and parts[1] == "org-redirect":
            self.send_response_only(302)
            self.send_header("Location", "http://192.0.2.1/organizations/org-a/jwks")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif len(parts) == 3 and parts[0] == "organizations" and parts[2] == "jwks" and parts[1] == "org-huge":
            self._answer(200, b" " * (2 * 1024 * 1024) + json.dumps(key_sets["org-a"]).encode())
        elif len(parts) == 3 and parts[0] == "organizations" and parts[2] == "jwks" and parts[1] in key_sets:
            self._answer(200, key_sets[parts[1]])
        elif parts[0] == "status":
            self._answer(int(parts[1]), {"status": int(parts[1])})
        elif parts[0] == "empty":
            self._answer(200, b"")
        elif parts[0] == "notjson":
            self._answer(200, b"not json", "text/plain")
        elif parts[0] == "nokeys":
            self._answer(200, {"x": 1})
        elif parts[0] == "keysobject":
            self._answer(200, {"keys": {}})
        elif parts[0] == "openid-to":
            self._answer(200, {"jwks_uri": f"{self.base}/{parts[1]}"})
        else:
            self._answer(404, {"error": "no route"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = self.path.strip("/").split("/")
        if self.path == "/mint":
            self._answer(200, mint(json.loads(body)).encode(), "text/plain")
        elif len(parts) == 4 and parts[0] == "organizations" and parts[2:] == ["oauth2", "token"]:
            exchange = json.loads(body)
            record({"token": parts[1], "body": exchange, "order": list(exchange.keys()),
                    "contentType": self.headers.get("Content-Type")})
            status, answer = token_answer(parts[1], exchange)
            self._answer(status, answer)
        elif self.path.startswith("/api/hardware/"):
            self._echo(body)
        else:
            self._answer(404, {"error": "no route"})


Handler.do_PATCH = Handler.do_POST


def serve(context, port=0):
    handler = type("Bound", (Handler,), {})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    handler.base = f"{'https' if context else 'http'}://127.0.0.1:{server.server_port}"
    return server


def main():
    ca = testpki.make_ca(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*testpki.make_server(folder, "idp", ca, ["localhost", "127.0.0.1"]))
    secure = serve(context)
    ports = [int(port) for port in sys.argv[2:]] or [0]
    servers = [serve(None, port) for port in ports]
    plain = servers[0]
    for server in [secure] + servers:
        server.https_port = secure.server_port
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY " + json.dumps({"https": secure.server_port, "http": plain.server_port}), flush=True)
    lifetime.wait_for_parent()


main()
