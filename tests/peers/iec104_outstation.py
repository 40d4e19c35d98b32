#!/usr/bin/python3
"""An IEC 60870-5-104 controlled station (outstation) for the tests of the
engine's controlling station, written from the standard with struct and plain
sockets. It also holds the APCI side that iec104_master.py shares.

  iec104_outstation.py

Listens on a free loopback port, prints "ready {"port": P}", serves one
connection at a time until stdin closes. Every stdin line is a command,
answered by "ok <line>" once done (lines it causes may come before that) or
"err <line>" when unknown:
  mode normal      answers STARTDT/STOPDT/TESTFR act with their con,
                   confirms interrogations (cause 7, then cause 10) and
                   commands (cause 7), acknowledges every I-frame it does
                   not answer with an S-frame
  mode hold        as normal, but neither answers nor acknowledges
                   I-frames (U frames are still confirmed)
  mode silent      answers and acknowledges nothing at all
  ack              sends an S-frame acknowledging every I-frame received
  monitor CA       sends the monitoring table below under common address CA
  send HEX         sends the ASDU HEX in an I-frame
  raw HEX          sends the bytes HEX as they are
  bad nr           sends an S-frame whose N(R) is 5 past the frames received
  startdt | stopdt | testfr   sends that act
  confirm HOW      how commands (45, 46, 48, 49, 50) are answered from now on:
                   positive (the default: cause 7), negative (cause 7 with
                   P/N set), unknown (cause 47, unknown IOA, P/N set) or
                   none (only acknowledged with an S-frame); also for the
                   next connection

What it prints (one line each, hex in lower case without spaces):
  connected                     a connection was accepted
  u NAME                        a U frame arrived (STARTDT_ACT, TESTFR_CON, ...)
  s NR                          an S-frame arrived with N(R)
  rx NS NR HEX                  an I-frame arrived: its N(S), N(R), ASDU
  bad REASON                    the peer's frame broke the rules; it closes
  closed                        the connection ended

The monitoring table ("monitor CA"): for each type 1, 3, 9, 11, 13, 15, 30,
35, 36 one ASDU with SQ 0 holding objects j = 0, 1 at IOAs 1001 and 1003,
then one with SQ 1 holding objects j = 0, 1, 2 from IOA 2001; cause 3
(spontaneous), originator 0. Object j carries:
  1  SIQ (j & 1) | 0x80 when j == 2 (invalid)
  3  DIQ j % 3 + 1
  9  NVA [16384, -32768, 32767][j], QDS 0x01 (overflow) when j == 1
  11 SVA [1234, -1234, 32767][j], QDS 0
  13 float [12.5, -0.25, 1e6][j], QDS 0x10 (blocked) when j == 2
  15 BCR [100000, -5, 0][j], sequence byte j
  30, 35, 36 as 1, 11, 13, each with CP56Time2a 2026-01-02 03:04:05.678
     (minute 4, hour 3, day 2, month 1, year 26; no flags)
"""
import json
import socket
import struct
import sys
import threading

U_NAMES = {0x07: "STARTDT_ACT", 0x0B: "STARTDT_CON", 0x13: "STOPDT_ACT", 0x23: "STOPDT_CON",
           0x43: "TESTFR_ACT", 0x83: "TESTFR_CON"}
U_CODES = {v: k for k, v in U_NAMES.items()}
MONITOR_TYPES = (1, 3, 9, 11, 13, 15, 30, 35, 36)

out_lock = threading.Lock()


def say(text):
    with out_lock:
        print(text, flush=True)


def cp56(ms=5678, minute=4, hour=3, day=2, month=1, year=26):
    return struct.pack("<HBBBBB", ms, minute, hour, day, month, year)


def element(type_id, j):
    """The information element (without IOA) of object j of the table."""
    siq = (j & 1) | (0x80 if j == 2 else 0)
    sva = struct.pack("<hB", [1234, -1234, 32767][j], 0)
    flt = struct.pack("<fB", [12.5, -0.25, 1e6][j], 0x10 if j == 2 else 0)
    if type_id == 1:
        return bytes([siq])
    if type_id == 3:
        return bytes([j % 3 + 1])
    if type_id == 9:
        return struct.pack("<hB", [16384, -32768, 32767][j], 0x01 if j == 1 else 0)
    if type_id == 11:
        return sva
    if type_id == 13:
        return flt
    if type_id == 15:
        return struct.pack("<iB", [100000, -5, 0][j], j)
    if type_id == 30:
        return bytes([siq]) + cp56()
    if type_id == 35:
        return sva + cp56()
    if type_id == 36:
        return flt + cp56()
    raise ValueError(type_id)


def ioa(n):
    return struct.pack("<I", n)[:3]


def asdu_header(type_id, count, sq, cause, ca, negative=False, originator=0):
    return struct.pack("<BBBBH", type_id, count | (0x80 if sq else 0), cause | (0x40 if negative else 0),
                       originator, ca)


def monitor_asdus(ca):
    for t in MONITOR_TYPES:
        body = b"".join(ioa(a) + element(t, j) for j, a in enumerate((1001, 1003)))
        yield asdu_header(t, 2, False, 3, ca) + body
        body = ioa(2001) + b"".join(element(t, j) for j in range(3))
        yield asdu_header(t, 3, True, 3, ca) + body


class Peer:
    """One connection's APCI: sequence numbers, U frames, acknowledgements.
    answer(asdu) (a role's hook) returns the ASDUs to send back."""

    def __init__(self, sock, answer=None):
        self.sock = sock
        self.answer = answer
        self.lock = threading.Lock()
        self.mode = "normal"
        self.vs = 0
        self.vr = 0
        self.unacked = 0
        self.open = True

    def write(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def send_u(self, name):
        self.write(bytes([0x68, 4, U_CODES[name], 0, 0, 0]))

    def send_s(self, nr=None):
        with self.lock:
            nr = self.vr if nr is None else nr
            self.unacked = 0
        self.write(struct.pack("<BBHH", 0x68, 4, 1, (nr % 32768) << 1))

    def send_i(self, asdu):
        with self.lock:
            frame = struct.pack("<BBHH", 0x68, 4 + len(asdu), self.vs << 1, self.vr << 1) + asdu
            self.vs = (self.vs + 1) % 32768
            self.unacked = 0
        self.write(frame)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def close(self, reason=None):
        if reason:
            say("bad " + reason)
        self.open = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self):
        try:
            while self.open:
                start, length = self.read_exact(2)
                if start != 0x68:
                    return self.close("start byte %02x" % start)
                if length < 4 or length > 253:
                    return self.close("length %d" % length)
                apdu = self.read_exact(length)
                if not self.frame(apdu):
                    return
        except (EOFError, OSError):
            pass
        finally:
            self.open = False
            say("closed")
            self.sock.close()

    def frame(self, apdu):
        c1, c2, c3, c4 = apdu[:4]
        if c1 & 1 == 0:
            ns = (c1 | c2 << 8) >> 1
            nr = (c3 | c4 << 8) >> 1
            asdu = apdu[4:]
            say("rx %d %d %s" % (ns, nr, asdu.hex()))
            with self.lock:
                self.vr = (self.vr + 1) % 32768
                self.unacked += 1
                mode = self.mode
            if mode != "normal":
                return True
            replies = list(self.answer(asdu)) if self.answer else []
            for r in replies:
                self.send_i(r)
            if not replies:
                self.send_s()
            return True
        if len(apdu) != 4:
            self.close("control field with %d bytes behind it" % (len(apdu) - 4))
            return False
        if c1 == 0x01 and c2 == 0:
            say("s %d" % ((c3 | c4 << 8) >> 1))
            return True
        name = U_NAMES.get(c1) if (c2, c3, c4) == (0, 0, 0) else None
        if name is None:
            self.close("control field %s" % apdu.hex())
            return False
        say("u " + name)
        if name.endswith("_ACT") and self.mode != "silent":
            self.send_u(name.replace("_ACT", "_CON"))
        return True

    def command(self, words):
        """Commands both roles share; False when words is not one of them."""
        if words[0] == "mode":
            with self.lock:
                self.mode = words[1]
        elif words[0] == "ack":
            self.send_s()
        elif words[0] == "send":
            self.send_i(bytes.fromhex(words[1]))
        elif words[0] == "raw":
            self.write(bytes.fromhex(words[1]))
        elif words == ["bad", "nr"]:
            self.send_s(self.vr + 5)
        elif words[0] in ("startdt", "stopdt", "testfr"):
            self.send_u(words[0].upper() + "_ACT")
        else:
            return False
        return True


COMMAND_ANSWERS = {"positive": [7], "negative": [7 | 0x40], "unknown": [47 | 0x40], "none": []}
command_answer = {"how": "positive"}


def outstation_answer(asdu):
    """Confirms interrogations (then terminates them) and commands."""
    if len(asdu) < 6:
        return []
    type_id, cause = asdu[0], asdu[2] & 0x3F
    if cause != 6:
        return []
    con = asdu[:2] + bytes([7]) + asdu[3:]
    if type_id in (100, 101):
        return [con, asdu[:2] + bytes([10]) + asdu[3:]]
    if type_id in (45, 46, 48, 49, 50):
        return [asdu[:2] + bytes([c]) + asdu[3:] for c in COMMAND_ANSWERS[command_answer["how"]]]
    if type_id == 103:
        return [con]
    return []


def run_commands(current, extra=None):
    """Reads stdin commands until it closes; current() is the live Peer."""
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        peer = current()
        done = extra(peer, words) if extra else False
        if not done and peer is not None:
            done = peer.command(words)
        say(("ok " if done else "err ") + " ".join(words))


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    state = {"peer": None, "mode": "normal"}

    def accept_loop():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer = Peer(sock, outstation_answer)
            peer.mode = state["mode"]
            state["peer"] = peer
            say("connected")
            threading.Thread(target=peer.serve, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    say("ready " + json.dumps({"port": listener.getsockname()[1]}))

    def extra(peer, words):
        if words[0] == "mode":
            state["mode"] = words[1]  # also for the next connection
            if peer is not None:
                peer.command(words)
            return True
        if words[0] == "confirm" and len(words) == 2 and words[1] in COMMAND_ANSWERS:
            command_answer["how"] = words[1]
            return True
        if words[0] == "monitor" and peer is not None:
            for a in monitor_asdus(int(words[1], 0)):
                peer.send_i(a)
            return True
        return False

    run_commands(lambda: state["peer"], extra)
    listener.close()


if __name__ == "__main__":
    main()
