"""Notification consumer for the event tests: an HTTP server that keeps
every request it gets.

  consumer.py PORT DIR

Each request becomes DIR/N.head (request line and headers) and DIR/N.xml
(body), N counting from 1, and the line "POST N PATH" on standard output;
every request is answered 200 with no body. "ready" is printed once the
socket listens.
"""
import http.server
import os
import sys

COUNT = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        COUNT[0] += 1
        k = COUNT[0]
        d = self.server.out_dir
        with open(os.path.join(d, "%d.head" % k), "w") as f:
            f.write(self.requestline + "\n" + str(self.headers))
        with open(os.path.join(d, "%d.xml" % k), "wb") as f:
            f.write(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        print("POST %d %s" % (k, self.path), flush=True)

    def log_message(self, *args):
        pass


def main(argv):
    srv = http.server.HTTPServer(("0.0.0.0", int(argv[0])), Handler)
    srv.out_dir = argv[1]
    os.makedirs(argv[1], exist_ok=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
