"""The demo LAN's web server: serves a folder on ADDRESS port 80.

http.server's own server looks up the host's fully qualified name as it
binds, which in a namespace without a name server waits for the lookup to
time out; this one binds and serves at once.

    python3 lan-web-server.py ADDRESS FOLDER
"""
import functools
import http.server
import socketserver
import sys


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    address, folder = sys.argv[1], sys.argv[2]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    with Server((address, 80), handler) as server:
        print(f"Serving {folder} on http://{address}/", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
