#!/usr/bin/python3
"""Peers for the tests of the file transfers, all on free loopback ports.

Serves the folder given by --dir:
    http   plain HTTP (http.server) for downloads, plus the upload handler;
    https  the same wrapped in TLS with a self-signed certificate made by
           the openssl tool for "localhost";
    ftp    pyftpdlib with the user "vb", password "secret", home <dir>/ftp,
           and the user "ro", password "secret", who may only list and
           read there (every upload refused);
    stall  accepts connections and never reads or answers.
Prints one line "ready {json of the ports}" and serves until stdin closes.

HTTP paths:
    GET  /redirect        302 to /data.bin
    GET  /redirect-to?U   302 to the URL U (percent-decoded), e.g. file:///...
    GET  /slow/S/NAME     the file <dir>/www/NAME in 10 equal pieces spread
                          over S seconds (a whole number), its length
                          announced first
    GET  anything else    the file under <dir>/www (404 when missing)
    POST /ok              200
    POST /fail            500
    POST /auth            401 with a Basic challenge unless the request
                          carries an Authorization header, then 200
Every POST is recorded in <dir>/last_post.json: path, the Authorization
header ("" when absent), and per form part its field name, file name and
content as hexadecimal digits.
"""
import argparse
import http.server
import json
import logging
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from email.parser import BytesParser
from email.policy import default as default_policy

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer


def make_handler(root):
    www = os.path.join(root, "www")

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=www, **kwargs)

        def log_message(self, *args):  # keep the test output quiet
            pass

        def do_GET(self):
            if self.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "/data.bin")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/slow/"):
                self.slow(self.path[len("/slow/"):])
                return
            if self.path.startswith("/redirect-to?"):
                self.send_response(302)
                self.send_header("Location", urllib.parse.unquote(self.path.split("?", 1)[1]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            super().do_GET()

        def slow(self, rest):
            seconds, _, name = rest.partition("/")
            path = os.path.join(www, os.path.basename(name))
            if not seconds.isdigit() or not os.path.isfile(path):
                self.answer(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            pieces = 10
            step = (len(data) + pieces - 1) // pieces or 1
            for i in range(pieces):
                time.sleep(int(seconds) / pieces)
                chunk = data[i * step:(i + 1) * step]
                if chunk:
                    self.wfile.write(chunk)
                    self.wfile.flush()

        def do_POST(self):
            body = self.read_body()
            if body is None:
                # The client gave up mid-body (a local file that cannot be
                # read): no POST arrived, and none is recorded.
                self.close_connection = True
                return
            auth = self.headers.get("Authorization", "")
            parts = []
            ctype = self.headers.get("Content-Type", "")
            if ctype.startswith("multipart/"):
                msg = BytesParser(policy=default_policy).parsebytes(
                    b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
                for part in msg.iter_parts():
                    parts.append({
                        "name": part.get_param("name", header="content-disposition") or "",
                        "filename": part.get_filename() or "",
                        "content": (part.get_payload(decode=True) or b"").hex(),
                    })
            if self.path == "/auth" and not auth:
                self.answer(401, {"WWW-Authenticate": 'Basic realm="test"'})
                return
            with open(os.path.join(root, "last_post.json.tmp"), "w") as f:
                json.dump({"path": self.path, "auth": auth, "parts": parts}, f)
            os.replace(os.path.join(root, "last_post.json.tmp"), os.path.join(root, "last_post.json"))
            self.answer(500 if self.path == "/fail" else 200)

        def read_body(self):
            """The whole request body (by Content-Length or chunked), or None
            when the client stopped before its end."""
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = b""
                while True:
                    line = self.rfile.readline()
                    if not line.endswith(b"\n"):
                        return None
                    try:
                        size = int(line.split(b";")[0].strip() or b"x", 16)
                    except ValueError:
                        return None
                    if size == 0:
                        self.rfile.readline()  # the empty line after the last chunk
                        return body
                    data = self.rfile.read(size + 2)
                    if len(data) < size + 2:
                        return None
                    body += data[:size]
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            return body if len(body) == length else None

        def answer(self, status, headers=None):
            text = b"status %d\n" % status
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

    return Handler


def http_server(root, tls_dir=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(root))
    server.daemon_threads = True
    if tls_dir:
        cert = os.path.join(tls_dir, "server.crt")
        key = os.path.join(tls_dir, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def ftp_server(root):
    home = os.path.join(root, "ftp")
    os.makedirs(home, exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_user("vb", "secret", home, perm="elradfmw")
    authorizer.add_user("ro", "secret", home, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.auth_failed_timeout = 0.01  # answer a wrong password at once
    quiet = logging.getLogger("pyftpdlib")  # with a handler, pyftpdlib leaves its logging alone
    quiet.addHandler(logging.NullHandler())
    quiet.propagate = False
    return ThreadedFTPServer(("127.0.0.1", 0), handler)


def stall_server():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    held = []

    def run():
        while True:
            conn, _ = sock.accept()
            held.append(conn)  # never read, never answered, never closed

    threading.Thread(target=run, daemon=True).start()
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.dir, "www"), exist_ok=True)
    tls_dir = os.path.join(args.dir, "tls")
    os.makedirs(tls_dir, exist_ok=True)

    plain = http_server(args.dir)
    secure = http_server(args.dir, tls_dir)
    ftp = ftp_server(args.dir)
    stall = stall_server()
    for target in (plain.serve_forever, secure.serve_forever, ftp.serve_forever):
        threading.Thread(target=target, daemon=True).start()
    ports = {
        "http": plain.server_address[1],
        "https": secure.server_address[1],
        "ftp": ftp.address[1],
        "stall": stall.getsockname()[1],
    }
    print("ready " + json.dumps(ports), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
