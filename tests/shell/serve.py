#!/usr/bin/env python3
"""Serves the test pages on the given loopback ports, IPv4 and IPv6."""
import functools
import http.server
import socket
import sys
import threading


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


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
