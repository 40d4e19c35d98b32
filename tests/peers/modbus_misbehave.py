#!/usr/bin/python3
"""A Modbus device that misbehaves on request, for the tests of the replies
the library and the Modbus channel must refuse. Plain sockets and termios,
no pymodbus: pymodbus cannot send a wrong unit, a wrong length or a late
reply.

Framing (one of):
  --tcp                Modbus TCP (MBAP header) on a free loopback port
  --rtu-tcp            RTU frames over TCP on a free loopback port
  --serial PATH        RTU frames on the tty at PATH (one end of a socat pair)
Options: --unit N (default 1).

Prints "ready {"port": P}" (port 0 for --serial), then serves until stdin
closes. Every line read from stdin is a command, answered by "ok <line>":
  mode ok                     right answers
  mode silent                 no answer
  mode late MS [EVERY]        every EVERY-th request (default 1: each) is
                              answered right, MS milliseconds late
  mode unit N                 answered from unit N (0 and 255 with right
                              values, as a device that ignores the unit)
  mode tid                    (TCP) another transaction identifier
  mode mbap N                 (TCP) MBAP length field N
  mode mbap short|long        (TCP) MBAP length one short or one long
  mode bytecount              the byte count says 4 bytes more than follow
  mode function               function code 4 answers a read of code 3
  mode crc                    (RTU) the CRC bytes inverted
  mode bitflip                (RTU) one data bit flipped after the CRC
  mode noise                  three noise bytes before the right answer
  mode trailing               two bytes after the right answer
  mode exception N            exception N
  count                       prints "count N": the requests served

Register image (unit as configured): holding register n holds 1000 + n,
input register n holds 2000 + n. Wrong answers (other unit, transaction,
length, byte count, function, CRC) carry the marker 0xDEAD (57005) in
every register, so a test can tell that none of their values was stored.
Writes (codes 6 and 16) are stored and echoed.
"""
import argparse
import json
import os
import select
import socket
import sys
import termios
import threading
import time
import tty

MARKER = 0xDEAD


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    c = crc16(frame)
    return frame + bytes([c & 0xFF, c >> 8])


class Device:
    def __init__(self, unit, mbap):
        self.unit = unit
        self.mbap = mbap
        self.lock = threading.Lock()
        self.mode = ["ok"]
        self.served = 0
        self.holding = {n: 1000 + n for n in range(0, 400)}

    def set_mode(self, words):
        with self.lock:
            self.mode = words

    def registers(self, fc, addr, n, marker):
        if marker:
            return [MARKER] * n
        base = 1000 if fc == 3 else 2000
        return [self.holding.get(addr + i, base + addr + i) if fc == 3 else base + addr + i for i in range(n)]

    def answer(self, tid, unit, pdu):
        """The bytes to send for one request (unit + PDU), and the delay."""
        with self.lock:
            mode = list(self.mode)
            self.served += 1
            served = self.served
        name = mode[0]
        if name == "silent":
            return b"", 0.0
        delay = 0.0
        if name == "late":
            every = int(mode[2]) if len(mode) > 2 else 1
            if served % every == 0:
                delay = int(mode[1]) / 1000.0
        fc = pdu[0]
        # A device that ignores the unit identifier answers from 0 or 255
        # with right values; any other unit is a wrong answer.
        wrong = name in ("tid", "mbap", "bytecount", "function", "crc") or (name == "unit" and mode[1] not in ("0", "255"))
        reply_unit = int(mode[1]) if name == "unit" else unit
        if name == "exception":
            body = bytes([fc | 0x80, int(mode[1])])
        elif fc in (3, 4):
            addr = (pdu[1] << 8) | pdu[2]
            n = (pdu[3] << 8) | pdu[4]
            data = b"".join(v.to_bytes(2, "big") for v in self.registers(fc, addr, n, wrong))
            count = len(data) + 4 if name == "bytecount" else len(data)
            code = 4 if name == "function" and fc == 3 else fc
            body = bytes([code, count]) + data
        elif fc == 6:
            addr = (pdu[1] << 8) | pdu[2]
            with self.lock:
                self.holding[addr] = (pdu[3] << 8) | pdu[4]
            body = pdu[:5]
        elif fc == 16:
            addr = (pdu[1] << 8) | pdu[2]
            n = (pdu[3] << 8) | pdu[4]
            with self.lock:
                for i in range(n):
                    self.holding[addr + i] = (pdu[6 + 2 * i] << 8) | pdu[7 + 2 * i]
            body = pdu[:5]
        else:
            body = bytes([fc | 0x80, 1])
        unit_pdu = bytes([reply_unit]) + body
        if self.mbap:
            length = len(unit_pdu)
            if name == "mbap":
                length = {"short": length - 1, "long": length + 1}.get(mode[1], None)
                if length is None:
                    length = int(mode[1])
            reply_tid = (tid + 1) & 0xFFFF if name == "tid" else tid
            frame = reply_tid.to_bytes(2, "big") + b"\x00\x00" + (length & 0xFFFF).to_bytes(2, "big") + unit_pdu
        else:
            frame = with_crc(unit_pdu)
            if name == "crc":
                frame = frame[:-2] + bytes([frame[-2] ^ 0xFF, frame[-1] ^ 0xFF])
            elif name == "bitflip":
                frame = frame[:3] + bytes([frame[3] ^ 0x01]) + frame[4:]
        if name == "noise":
            frame = b"\xff\x00\xfe" + frame
        elif name == "trailing":
            frame = frame + b"\xee\xee"
        return frame, delay


def rtu_request_length(buf):
    """The length of the RTU request at the head of buf, or 0 while unknown."""
    if len(buf) < 2:
        return 0
    fc = buf[1]
    if fc in (1, 2, 3, 4, 5, 6):
        return 8
    if fc in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else 0
    return -1


def answer_rtu(buf, device, write):
    """Answers every whole RTU request at the head of buf (a request with a
    bad CRC or for another unit gets none); what is left of buf."""
    while True:
        n = rtu_request_length(buf)
        if n < 0:
            return b""
        if n == 0 or len(buf) < n:
            return buf
        frame, buf = buf[:n], buf[n:]
        if crc16(frame[:-2]) != (frame[-2] | (frame[-1] << 8)) or frame[0] != device.unit:
            continue
        data, delay = device.answer(0, frame[0], frame[1:-2])
        send_later(write, data, delay)


def send_later(write, data, delay):
    if not data:
        return
    if delay <= 0:
        write(data)
        return
    threading.Timer(delay, write, args=(data,)).start()


def serve_stream(conn, device):
    buf = b""
    lock = threading.Lock()

    def write(data):
        with lock:
            try:
                conn.sendall(data)
            except OSError:
                pass

    while True:
        try:
            chunk = conn.recv(512)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk
        if not device.mbap:
            buf = answer_rtu(buf, device, write)
            continue
        while len(buf) >= 7 and len(buf) >= 6 + ((buf[4] << 8) | buf[5]):
            length = (buf[4] << 8) | buf[5]
            frame, buf = buf[:6 + length], buf[6 + length:]
            tid = (frame[0] << 8) | frame[1]
            data, delay = device.answer(tid, frame[6], frame[7:])
            send_later(write, data, delay)


def serve_tcp(listener, device):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_stream, args=(conn, device), daemon=True).start()


def open_serial(path):
    """The tty at path, raw at 9600 baud. Set up before "ready", and without
    the flush tty.setraw does by default: a request that came first stays."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def serve_serial(fd, device):
    lock = threading.Lock()

    def write(data):
        with lock:
            os.write(fd, data)

    buf = b""
    while True:
        # A silence ends whatever came before. Half a second, not the
        # line's 4 ms: the pty pair's relay may split a request, and on a
        # loaded machine its halves can come far apart.
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            buf = b""
            continue
        buf = answer_rtu(buf + os.read(fd, 512), device, write)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    kind = p.add_mutually_exclusive_group(required=True)
    kind.add_argument("--tcp", action="store_true")
    kind.add_argument("--rtu-tcp", action="store_true")
    kind.add_argument("--serial")
    p.add_argument("--unit", type=int, default=1)
    args = p.parse_args()

    device = Device(args.unit, mbap=args.tcp)
    port = 0
    if args.serial:
        threading.Thread(target=serve_serial, args=(open_serial(args.serial), device), daemon=True).start()
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        threading.Thread(target=serve_tcp, args=(listener, device), daemon=True).start()
    print("ready " + json.dumps({"port": port}), flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "mode" and len(words) > 1:
            device.set_mode(words[1:])
        elif words[0] == "count":
            with device.lock:
                print("count %d" % device.served, flush=True)
            continue
        print("ok " + " ".join(words), flush=True)


if __name__ == "__main__":
    main()
