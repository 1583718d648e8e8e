#!/usr/bin/env python3
"""Serves the test pages on the given loopback ports, IPv4 and IPv6.

Besides the files: /redirect?to=URL answers 302 to URL; /hold?key=K&page=P
answers with the page P once /release?key=K has been asked for (or after
30 s), so a test can keep a navigation in flight as long as it needs;
/held?key=K answers "yes" while such a request waits; /sandboxed?page=P
answers with the page P under "Content-Security-Policy: sandbox allow-scripts",
which gives its document an opaque origin.
"""
import functools
import http.server
import socket
import sys
import threading
import urllib.parse

releases = {}
held = set()
releases_lock = threading.Lock()


def release_event(key):
    with releases_lock:
        return releases.setdefault(key, threading.Event())


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extra_headers = ()

    def log_message(self, *args):
        pass

    def end_headers(self):
        for name, value in self.extra_headers:
            self.send_header(name, value)
        super().end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", query.get("to", "/"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/release":
            release_event(query.get("key", "")).set()
            self.send_response(204)
            self.end_headers()
        elif url.path == "/held":
            with releases_lock:
                body = b"yes" if query.get("key", "") in held else b"no"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif url.path == "/hold":
            key = query.get("key", "")
            with releases_lock:
                held.add(key)
            release_event(key).wait(30)
            with releases_lock:
                held.discard(key)
            self.path = "/" + query.get("page", "page.html")
            super().do_GET()
        elif url.path == "/sandboxed":
            self.extra_headers = (("Content-Security-Policy", "sandbox allow-scripts"),)
            self.path = "/" + query.get("page", "page.html")
            super().do_GET()
        else:
            super().do_GET()


def main():
    root, ports = sys.argv[1], [int(port) for port in sys.argv[2:]]
    handler = functools.partial(QuietHandler, directory=root)
    servers = [DualStackServer(("::", port), handler) for port in ports]
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("serving", flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
