"""POSTs a body with python's http.client, which sends a body whole before it reads the
answer, as most clients do; prints the answer's status and body, or the error that ended
the exchange ("error ...").

post_whole.py URL CAFILE SOURCE LENGTH [HEADER...]

SOURCE: the address to send from ("-": any). LENGTH: "N" sends N bytes with their
Content-Length, "chunked:N" sends them in chunks. HEADER: "Name: value".
"""
import http.client
import ssl
import sys
import urllib.parse

PIECE = 64 * 1024


def main():
    url, cafile, source, length = sys.argv[1:5]
    headers = dict(header.split(": ", 1) for header in sys.argv[5:])
    parts = urllib.parse.urlsplit(url)
    source_address = None if source == "-" else (source, 0)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=60,
                                                 source_address=source_address)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60, source_address=source_address)
    size = int(length.split(":")[-1])
    if length.startswith("chunked:"):
        # An iterable body without a length goes in chunks.
        body = (b"x" * min(PIECE, size - at) for at in range(0, size, PIECE))
    else:
        body = b"x" * size
    try:
        connection.request("POST", parts.path, body=body, headers=headers)
        answer = connection.getresponse()
        print(answer.status, answer.read().decode(errors="replace"))
    except Exception as error:
        print("error", repr(error))


main()
