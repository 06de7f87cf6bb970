#!/usr/bin/env python3
"""An update server with the quirks the update check must survive.

Serves the files of --root and answers a few fixed paths with redirects;
prints "PATH <path>" for every request, as the request line gave the path
(still percent-encoded). With --cert and --key it speaks TLS.
"""
import argparse
import http.server
import os
import ssl
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--root", required=True)
parser.add_argument("--list", required=True, help="path of the release list")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--downgrade-to", default="", help="URL that /r/downgrade redirects to")
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *unused):
        pass

    def redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        print("PATH " + self.path, flush=True)
        routes = {
            "/r/chain1": "/r/chain2",
            "/r/chain2": "/r/chain3",
            "/r/chain3": args.list,
            "/r/loop": "/r/loop",
            "/r/downgrade": args.downgrade_to,
        }
        if self.path in routes:
            self.redirect(routes[self.path])
            return
        if self.path == "/r/nolocation":
            self.send_response(302)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.join(args.root, self.path.lstrip("/"))
        if not os.path.isfile(local):
            self.send_error(404)
            return
        with open(local, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
