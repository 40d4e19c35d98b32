#!/usr/bin/env python3
"""Raw opc.tcp traffic for the server's resource tests: what an ordinary
client never sends (connections that stay silent, sessions never activated,
large requests without a session, lying array lengths, an anonymous
activation of another client's session). Only the None policy; every
request is built here from the binary encoding of OPC UA Part 6.

  ua_raw.py --port P silent N             N connections that never send
  ua_raw.py --port P unactivated N        N sessions created, never activated
  ua_raw.py --port P activate TOKEN       ActivateSession (anonymous) of TOKEN
                                          ("ns=1;g=..." or "ns=1;i=...")
  ua_raw.py --port P big-write BYTES      a Write of BYTES in 8 KiB chunks, no session
  ua_raw.py --port P huge-array           a Write whose array says 2^31-1 elements
  ua_raw.py --port P unfinished N BYTES   N connections, each BYTES of an unfinished
                                          message, no session

silent and unactivated print "READY <n>" and hold until standard input
closes; the others print one "RESULT ..." line: "RESULT ERR 0x...." (the
server's ERR message), "RESULT FAULT 0x...." (a ServiceFault), "RESULT GOOD"
(a response with Good), "RESULT CLOSED" (the connection closed without a
word), or for unfinished "RESULT <n refused>/<N>". Loopback only.
"""
import argparse
import socket
import struct
import sys
import uuid

HOST = "127.0.0.1"
POLICY_NONE = b"http://opcfoundation.org/UA/SecurityPolicy#None"

OPEN_SECURE_CHANNEL = 446
CREATE_SESSION = 461
ACTIVATE_SESSION = 467
WRITE = 673
SERVICE_FAULT = 397
ANONYMOUS_TOKEN = 321


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def i32(v):
    return struct.pack("<i", v)


def string(s):
    if s is None:
        return i32(-1)
    b = s if isinstance(s, bytes) else s.encode()
    return i32(len(b)) + b


def numeric_id(n, ns=0):
    if ns == 0 and n < 256:
        return u8(0) + u8(n)
    if ns < 256 and n < 65536:
        return u8(1) + u8(ns) + u16(n)
    return u8(2) + u16(ns) + u32(n)


def node_id(text):
    """ns=N;i=.. or ns=N;g=.. as a binary NodeId."""
    ns = 0
    rest = text
    if text.startswith("ns="):
        head, rest = text.split(";", 1)
        ns = int(head[3:])
    kind, value = rest.split("=", 1)
    if kind == "i":
        return numeric_id(int(value), ns)
    if kind == "g":
        return u8(4) + u16(ns) + uuid.UUID(value).bytes_le
    if kind == "s":
        return u8(3) + u16(ns) + string(value)
    raise ValueError("unsupported node id " + text)


def request_header(token=b"\x00\x00", handle=1):
    return (token + struct.pack("<q", 0) + u32(handle) + u32(0) + string(None) + u32(10000) +
            b"\x00\x00\x00")


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=10)
        self.channel = 0
        self.token = 0
        self.seq = 1
        self.request_id = 1

    def close(self):
        self.sock.close()

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            part = self.sock.recv(n - len(out))
            if not part:
                raise ConnectionError("closed")
            out += part
        return out

    def recv_frame(self):
        head = self.recv_exact(8)
        size = struct.unpack("<I", head[4:8])[0]
        return head[:3], head[3:4], self.recv_exact(size - 8)

    def hello(self):
        url = b"opc.tcp://127.0.0.1"
        body = u32(0) + u32(65535) + u32(65535) + u32(0) + u32(0) + string(url)
        self.sock.sendall(b"HELF" + u32(8 + len(body)) + body)
        kind, _, _ = self.recv_frame()
        if kind != b"ACK":
            raise ConnectionError("no ACK")

    def open(self):
        self.hello()
        body = (numeric_id(OPEN_SECURE_CHANNEL) + request_header() + u32(0) + u32(0) + u32(1) +
                string(None) + u32(600000))
        asym = string(POLICY_NONE) + i32(-1) + i32(-1)
        chunk = u32(0) + asym + u32(self.seq) + u32(self.request_id) + body
        self.seq += 1
        self.request_id += 1
        self.sock.sendall(b"OPNF" + u32(8 + len(chunk)) + chunk)
        kind, _, rest = self.recv_frame()
        if kind != b"OPN":
            raise ConnectionError("no OPN")
        self.channel = struct.unpack("<I", rest[0:4])[0]
        # channel id, policy uri, two null byte strings, sequence header,
        # type id (4 bytes), response header, protocol version, then the
        # token: channel id, token id.
        off = 4 + 4 + len(POLICY_NONE) + 8 + 8 + 4
        off = skip_response_header(rest, off) + 4
        self.token = struct.unpack("<I", rest[off + 4:off + 8])[0]

    def send(self, body, final=b"F"):
        chunk = u32(self.channel) + u32(self.token) + u32(self.seq) + u32(self.request_id) + body
        self.seq += 1
        self.sock.sendall(b"MSG" + final + u32(8 + len(chunk)) + chunk)

    def request(self, body):
        self.send(body)
        self.request_id += 1
        return self.answer()

    def answer(self):
        """The type id and the bytes after it, or ("ERR", code)."""
        kind, _, rest = self.recv_frame()
        if kind == b"ERR":
            return "ERR", struct.unpack("<I", rest[0:4])[0]
        body = rest[16:]
        type_id, off = read_node_id(body, 0)
        return type_id, body[off:]


def read_node_id(b, off):
    enc = b[off]
    if enc == 0:
        return b[off + 1], off + 2
    if enc == 1:
        return struct.unpack("<H", b[off + 2:off + 4])[0], off + 4
    if enc == 2:
        return struct.unpack("<I", b[off + 3:off + 7])[0], off + 7
    if enc == 3:
        n = struct.unpack("<i", b[off + 3:off + 7])[0]
        return None, off + 7 + max(n, 0)
    if enc == 4:
        return None, off + 3 + 16
    if enc == 5:
        n = struct.unpack("<i", b[off + 3:off + 7])[0]
        return None, off + 7 + max(n, 0)
    raise ValueError("node id encoding %d" % enc)


def skip_response_header(b, off):
    off += 8 + 4 + 4  # timestamp, request handle, service result
    mask = b[off]  # diagnostic info: only an empty one is expected
    if mask != 0:
        raise ValueError("diagnostics in the response header")
    off += 1
    n = struct.unpack("<i", b[off:off + 4])[0]
    off += 4
    for _ in range(max(n, 0)):
        off += 4 + max(struct.unpack("<i", b[off:off + 4])[0], 0)
    _, off = read_node_id(b, off)
    return off + 1  # additional header: null body


def service_result(rest):
    return struct.unpack("<I", rest[12:16])[0]


def result_line(answer):
    kind, rest = answer
    if kind == "ERR":
        return "RESULT ERR 0x%08X" % rest
    code = service_result(rest)
    if code == 0 and kind != SERVICE_FAULT:
        return "RESULT GOOD"
    return "RESULT FAULT 0x%08X" % code


def create_session(link, handle):
    body = (numeric_id(CREATE_SESSION, 0) + request_header(handle=handle) +
            string("urn:raw") + string(None) + u8(2) + string("raw") + i32(1) + string(None) +
            string(None) + i32(-1) + string(None) + string("opc.tcp://127.0.0.1") +
            string("raw %d" % handle) + string(b"\x00" * 32) + string(None) +
            struct.pack("<d", 3600000.0) + u32(0))
    return link.request(body)


def anonymous_activation(token):
    token_body = string("anonymous")
    identity = numeric_id(ANONYMOUS_TOKEN, 0) + u8(1) + i32(len(token_body)) + token_body
    return (numeric_id(ACTIVATE_SESSION, 0) + request_header(node_id(token)) + string(None) +
            string(None) + i32(-1) + i32(-1) + identity + string(None) + string(None))


def write_body(nbytes):
    """A Write of as many one-Double WriteValues as fill nbytes."""
    one = (node_id("ns=1;s=Test.Double") + u32(13) + string(None) + u8(1) + u8(11) +
           struct.pack("<d", 1.0))
    n = max(1, nbytes // len(one))
    return numeric_id(WRITE, 0) + request_header(handle=7) + i32(n) + one * n


def send_in_chunks(link, body, size=8192):
    """Sends body as intermediate chunks and a final one; the answer."""
    parts = [body[i:i + size] for i in range(0, len(body), size)]
    try:
        for i, p in enumerate(parts):
            link.send(p, b"F" if i == len(parts) - 1 else b"C")
        return result_line(link.answer())
    except (ConnectionError, OSError):
        return "RESULT CLOSED"


def hold():
    sys.stdout.flush()
    sys.stdin.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("command")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()

    if a.command == "silent":
        socks = [socket.create_connection((HOST, a.port), timeout=10) for _ in range(int(a.args[0]))]
        print("READY %d" % len(socks))
        hold()
        return
    if a.command == "unactivated":
        link = Link(a.port)
        link.open()
        good = 0
        for i in range(int(a.args[0])):
            kind, rest = create_session(link, 100 + i)
            good += kind != "ERR" and service_result(rest) == 0
        print("READY %d" % good)
        hold()
        return
    link = Link(a.port)
    link.open()
    if a.command == "activate":
        print(result_line(link.request(anonymous_activation(a.args[0]))))
    elif a.command == "big-write":
        print(send_in_chunks(link, write_body(int(a.args[0]))))
    elif a.command == "huge-array":
        body = numeric_id(WRITE, 0) + request_header(handle=7) + i32(0x7FFFFFFF) + b"\x01" * 64
        print(result_line(link.request(body)))
    elif a.command == "unfinished":
        links = [link] + [Link(a.port) for _ in range(int(a.args[0]) - 1)]
        refused = 0
        body = write_body(int(a.args[1]))
        for l in links[1:]:
            l.open()
        for l in links:
            # All but the last chunk: the message stays unfinished.
            parts = [body[i:i + 8192] for i in range(0, len(body), 8192)]
            try:
                for p in parts:
                    l.send(p, b"C")
                l.sock.settimeout(0.2)
                kind, code = l.answer()
                refused += kind == "ERR"
            except socket.timeout:
                pass
            except (ConnectionError, OSError):
                refused += 1
        print("RESULT %d/%d" % (refused, len(links)))
    else:
        sys.exit("unknown command " + a.command)


if __name__ == "__main__":
    main()
