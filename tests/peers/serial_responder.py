#!/usr/bin/env python3
"""A scripted serial device for the channel tests: one responder, one mode
per protocol.

    serial_responder.py --serial PATH --mode MODE

opens PATH (a tty: one end of a socat pair) raw, prints "ready {}" and
serves until stdin closes. Every request frame it receives is printed as
"rx <hex>" (lower case, no blanks), every answer as "tx <hex>". Each stdin
line is a command of the mode, answered by "ok <line>" (or "err <line>"
when the mode does not take it).

Where modes go: a mode is a class with
    terminator  bytes that end a request frame, or None: a frame ends after
                --gap-ms of silence
    answer(frame) -> bytes or None (silence)
    command(words) -> bool (True: taken)
registered in MODES below under its --mode name. Add a protocol's mode as
one more class and one more MODES entry; leave the others alone.

Mode "custom" (raw byte frames, ended by silence):
    reply REQHEX ANSWERHEX   answer the request whose bytes are exactly
                             REQHEX with ANSWERHEX (replaces an earlier one)
    forget REQHEX            no answer to it from now on
A request without a reply set gets none.

Mode "ydt1363" (YD/T 1363.3 frames, ended by their EOI, CR); answers are
kept per CID2 (two hex digits, the request's characters 7-8):
    frame CID2 RTN INFOHEX   a well-formed answer: the request's VER, ADR
                             and CID1, RTN, INFOHEX ("-": empty INFO), with
                             its LENGTH, CHKSUM and EOI
    raw CID2 TEXT            TEXT as it stands, a CR appended
    silent CID2              no answer from now on

Mode "ups" (text commands, ended by silence: a write carries no line end);
answers are kept per command prefix, the longest one that starts the
command answers:
    answer PREFIX TEXT...    the rest of the line, \\r and \\n written as such
                             (runs of blanks become one)
    silent PREFIX            no answer from now on
"""

import argparse
import json
import os
import select
import sys
import termios
import tty


class CustomMode:
    terminator = None

    def __init__(self):
        self.replies = {}

    def answer(self, frame):
        return self.replies.get(frame)

    def command(self, words):
        if len(words) == 3 and words[0] == "reply":
            self.replies[bytes.fromhex(words[1])] = bytes.fromhex(words[2])
            return True
        if len(words) == 2 and words[0] == "forget":
            self.replies.pop(bytes.fromhex(words[1]), None)
            return True
        return False


def unescape(text):
    return text.replace("\\r", "\r").replace("\\n", "\n")


def ydt1363_frame(ver, adr, cid1, rtn, info):
    lenid = 2 * len(info)
    lchksum = -((lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF)) & 0xF
    body = ("%02X%02X%02X%02X%04X" % (ver, adr, cid1, rtn, (lchksum << 12) | lenid) + info.hex().upper()).encode()
    return b"~" + body + b"%04X\r" % (-sum(body) & 0xFFFF)


class Ydt1363Mode:
    terminator = b"\r"

    def __init__(self):
        self.answers = {}

    def answer(self, frame):
        if len(frame) < 9 or frame[:1] != b"~":
            return None
        a = self.answers.get(frame[7:9].decode("ascii", "replace").upper())
        if a is None or a[0] == "raw":
            return a[1] if a else None
        head = bytes.fromhex(frame[1:7].decode("ascii", "replace"))
        return ydt1363_frame(head[0], head[1], head[2], a[1], a[2])

    def command(self, words):
        if len(words) == 4 and words[0] == "frame":
            info = b"" if words[3] == "-" else bytes.fromhex(words[3])
            self.answers[words[1].upper()] = ("frame", int(words[2], 16), info)
            return True
        if len(words) == 3 and words[0] == "raw":
            self.answers[words[1].upper()] = ("raw", unescape(words[2]).encode() + b"\r")
            return True
        if len(words) == 2 and words[0] == "silent":
            self.answers.pop(words[1].upper(), None)
            return True
        return False


class UpsMode:
    terminator = None

    def __init__(self):
        self.answers = {}

    def answer(self, frame):
        text = frame.decode("ascii", "replace")
        hits = [p for p in self.answers if text.startswith(p)]
        return self.answers[max(hits, key=len)] if hits else None

    def command(self, words):
        if len(words) >= 3 and words[0] == "answer":
            self.answers[unescape(words[1])] = unescape(" ".join(words[2:])).encode()
            return True
        if len(words) == 2 and words[0] == "silent":
            self.answers.pop(unescape(words[1]), None)
            return True
        return False


MODES = {
    "custom": CustomMode,
    "ydt1363": Ydt1363Mode,
    "ups": UpsMode,
}


def open_line(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def out(line):
    print(line, flush=True)


def serve(fd, mode, gap_s):
    pending = b""
    stdin_open = True
    while stdin_open:
        wait = gap_s if pending and mode.terminator is None else None
        ready, _, _ = select.select([fd, sys.stdin], [], [], wait)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
                continue
            line = line.strip()
            out(("ok " if mode.command(line.split()) else "err ") + line)
        if fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                return
            pending += chunk
        frames = []
        if mode.terminator is None:
            if pending and not ready:  # the gap passed: the frame is complete
                frames, pending = [pending], b""
        else:
            while mode.terminator in pending:
                end = pending.index(mode.terminator) + len(mode.terminator)
                frames.append(pending[:end])
                pending = pending[end:]
        for frame in frames:
            out("rx " + frame.hex())
            reply = mode.answer(frame)
            if reply:
                os.write(fd, reply)
                out("tx " + reply.hex())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial", required=True)
    p.add_argument("--mode", required=True, choices=sorted(MODES))
    p.add_argument("--gap-ms", type=int, default=20, help="silence that ends a frame (silence-framed modes)")
    args = p.parse_args()
    fd = open_line(args.serial)
    out("ready " + json.dumps({}))
    serve(fd, MODES[args.mode](), args.gap_ms / 1000.0)


if __name__ == "__main__":
    main()
