#!/usr/bin/env python3
"""Serves a folder over HTTPS on 127.0.0.1 for the update tests.
Usage: https_server.py FOLDER CERT KEY. Prints the port, then serves until
standard input closes. A path under /cut/ announces the whole file but sends
half of it and closes the connection, as a download cut in the middle; one
under /to-http/ redirects to the same path over plain http."""

import http.server
import os
import ssl
import sys
import threading

folder, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/to-http/"):
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{self.server.server_address[1]}/{self.path[len('/to-http/'):]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not self.path.startswith("/cut/"):
            return super().do_GET()
        try:
            with open(os.path.join(folder, self.path[len("/cut/"):]), "rb") as f:
                data = f.read()
        except OSError:
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
