#!/usr/bin/env python3
"""A push relay for tests: HTTPS on 127.0.0.1, one JSON line per request into a log file.

usage: relay.py CERT KEY LOG ANSWER
ANSWER: an HTTP status, or "never" to stay silent; or a file holding one, read at each request.
Prints the port it listens on, then serves until killed.
"""
import http.server
import json
import os
import ssl
import sys
import threading

cert, key, log_path, answer = sys.argv[1:5]
lock = threading.Lock()


class Relay(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock, open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path,
                                  "contentType": self.headers.get("content-type"),
                                  "body": body}) + "\n")
        status = answer
        if os.path.isfile(answer):
            with open(answer) as f:
                status = f.read().strip()
        if status == "never":
            threading.Event().wait()
        self.send_response(int(status))
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
