"""Serving a simulated meter to the tests (Python 3 standard library).

A simulator gives a frame splitter (takes the complete frames out of a
bytearray, consuming them) and an answerer (a frame in, the reply bytes or
None out); serve() listens on TCP at 127.0.0.1 (a free port), optionally on
UDP and on a pseudo-terminal whose slave path it reports, prints one line
"ready {json}" with the ports ("pty": the slave's path or null) and serves
until stdin closes. The shaping options delay and chunk the replies.
"""
import json
import os
import selectors
import socket
import sys
import time
import tty


def add_shaping(parser):
    parser.add_argument("--late", type=int, default=0, help="ms before a reply")
    parser.add_argument("--chunk", type=int, default=0, help="bytes a chunk")
    parser.add_argument("--chunk-gap", type=int, default=0, help="ms between chunks")
    parser.add_argument("--pty", action="store_true", help="serve a pseudo-terminal too")


def send_shaped(args, write, reply):
    if args.late:
        time.sleep(args.late / 1000)
    step = args.chunk or len(reply)
    for i in range(0, len(reply), step):
        if i and args.chunk_gap:
            time.sleep(args.chunk_gap / 1000)
        write(reply[i:i + step])


def serve(args, take_frames, answer, udp=False):
    def reply_to(buf, write):
        for f in take_frames(buf):
            reply = answer(f)
            if reply:
                send_shaped(args, write, reply)

    sel = selectors.DefaultSelector()
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    sel.register(lst, selectors.EVENT_READ, "listen")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    ready = {"tcp": lst.getsockname()[1]}
    if udp:
        dgram = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dgram.bind(("127.0.0.1", 0))
        sel.register(dgram, selectors.EVENT_READ, "udp")
        ready["udp"] = dgram.getsockname()[1]
    ready["pty"] = None
    pty_buf = bytearray()
    if args.pty:
        master, slave = os.openpty()
        tty.setraw(slave)
        ready["pty"] = os.ttyname(slave)
        sel.register(master, selectors.EVENT_READ, "pty")
    buffers = {}
    print("ready " + json.dumps(ready), flush=True)

    while True:
        for key, _ in sel.select():
            what = key.data
            if what == "stdin":
                if not sys.stdin.readline():
                    return
            elif what == "listen":
                conn, _ = lst.accept()
                buffers[conn] = bytearray()
                sel.register(conn, selectors.EVENT_READ, "tcp")
            elif what == "tcp":
                conn = key.fileobj
                try:
                    chunk = conn.recv(512)
                except OSError:
                    chunk = b""
                if not chunk:
                    sel.unregister(conn)
                    buffers.pop(conn, None)
                    conn.close()
                    continue
                buffers[conn] += chunk
                reply_to(buffers[conn], conn.sendall)
            elif what == "udp":
                chunk, peer = key.fileobj.recvfrom(512)
                reply_to(bytearray(chunk), lambda b, peer=peer, s=key.fileobj: s.sendto(b, peer))
            elif what == "pty":
                pty_buf += os.read(key.fd, 512)
                reply_to(pty_buf, lambda b, fd=key.fd: os.write(fd, b))
