#!/usr/bin/env python3
"""The backend of the first-page-load scenario: a small application server of the common kind,
one thread per connection, HTTP/1.1 keep-alive, and the standard library's accept backlog of 5.
A proxy that opens many backend connections at once overflows that backlog; the kernel then drops
the extra connection attempts and the proxy waits for its own SYN retransmission (a second or
more), which is what the scenario measures.

Usage: page_backend.py PORT ACCEPT_LOG
Serves /asset/1 .. /asset/62 (bodies of 0.5 to 30 KiB, like a page's scripts, styles and images)
and appends one line to ACCEPT_LOG for every connection it accepts."""

import http.server
import sys

ASSETS = 62
BACKLOG = 5  # the default of socketserver's request_queue_size, stated so that it cannot drift
bodies = {f"/asset/{i}": bytes([97 + i % 26]) * (512 + (i * 7919) % 30208) for i in range(1, ASSETS + 1)}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so that a proxy can pool what it opened

    def do_GET(self):
        body = bodies.get(self.path.split("?", 1)[0])
        if body is None:
            self.send_response(404)
            body = b"not found\n"
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = BACKLOG
    daemon_threads = True

    def verify_request(self, request, client_address):
        accepts.write("accept\n")
        accepts.flush()
        return True


if __name__ == "__main__":
    accepts = open(sys.argv[2], "a")
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
