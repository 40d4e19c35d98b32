#!/usr/bin/python3
"""Frames of the raw-Ethernet group transport (EtherType 0x8110) as a
test wants them, whole or broken on purpose, sent from any source MAC;
and the check of captured frames. Python standard library only.

    raw_forge.py send --iface IF --src-mac MAC --name NAME [payload] [breakage]
                      [--count N] [--interval S] [--times]
    raw_forge.py print --src-mac MAC --name NAME [payload] [breakage]
    raw_forge.py check --name NAME [--src-mac MAC] < frames

A frame: destination ff:ff:ff:ff:ff:ff (--dst-mac), the source MAC, the
EtherType 0x8110, then the body: a length byte ((N + 41 + P) mod 256), the
channel's name (N bytes, "<group>-<channel>", e.g. "demo-10.77.0.1:1502"),
40 fill bytes 0xFF, the payload's length (P mod 256), the payload (P
bytes), and the 8-bit sum of every body byte before it. On the wire that is
57 + N + P bytes.

The payload of a shared meter block: the block's index (uint16 little
endian: its place among the channel's interval poll blocks, from 0), L (uint16
LE, the count of data bytes), the meter's slave address (1 byte), then the L
data bytes, each 16-bit register least significant byte first (a bit block:
one byte a bit). Builders (--payload-hex gives the payload as it stands
instead):
  --index I (0), --slave S (1), --length L (the L field; default: the
  data's length), and the data, one of
  --meter TAG=VALUE ...  the simulated grid meter's first poll block
                         (site_sim.py: input registers 0..20, 42 bytes)
                         with those points, the others 0: what a cabinet
                         polling that meter broadcasts for its block
  --data-hex HEX         the data bytes as they stand
  and --data-len N cuts the data to N bytes or pads it with zeros.
Breakage (each leaves the rest of the frame whole):
  --bad-sum     the sum one more than it should be
  --bad-length  the length byte one more than the body holds (the sum
                counts the byte as sent, so only the length is wrong)

send sends the frame --count times (1), --interval seconds apart (0.1), on
an AF_PACKET socket bound to IF (root); --times prints the time of each send
on a line (seconds since the epoch, with milliseconds). print writes it as hex on one line.
check reads frames as hex (one a line, ':' or spaces allowed; blank lines
skipped), as tshark gives them, and checks each one is a frame of channel
NAME (from --src-mac when given) as the transport builds it, to the
broadcast address, carrying a shared meter block payload whose L is its data
length; it prints "ok <frame length> <index> <L> <slave> <data hex>" for
each, or the first fault and exits 1.

Exit status: 0 done, 1 a frame failed the check, 2 usage.
"""
import argparse
import os
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ETHER_TYPE = 0x8110
BROADCAST = "ff:ff:ff:ff:ff:ff"
FILL = 40
HEADER = 14


def mac_bytes(text):
    parts = text.replace("-", ":").split(":")
    if len(parts) != 6:
        raise ValueError(f"not a MAC: {text}")
    return bytes(int(p, 16) for p in parts)


def mac_text(raw):
    return ":".join(f"{b:02x}" for b in raw)


def csum(data):
    return sum(data) & 0xFF


def body(name, payload, bad_sum=False, bad_length=False):
    """The body of a frame of channel name carrying payload."""
    n, p = len(name), len(payload)
    b = bytearray([(n + 41 + p) & 0xFF]) + name + b"\xff" * FILL + bytes([p & 0xFF]) + payload
    if bad_length:
        b[0] = (b[0] + 1) & 0xFF
    s = csum(b)
    b.append((s + 1) & 0xFF if bad_sum else s)
    return bytes(b)


def frame(src, name, payload, dst=BROADCAST, **breakage):
    return mac_bytes(dst) + mac_bytes(src) + struct.pack(">H", ETHER_TYPE) + body(name, payload, **breakage)


def block_payload(index, slave, data, length=None):
    return struct.pack("<HHB", index, len(data) if length is None else length, slave) + data


def meter_block(values):
    """The data of the simulated meter's first poll block with the points
    in values (tag -> value), the other registers 0."""
    sys.path.insert(0, HERE)
    import site_sim as sim  # pylint: disable=import-outside-toplevel
    _dev, area, first, count, _rate = next(b for b in sim.POLLS if b[0] == "meter")
    regs = [0] * count
    for tag, value in values.items():
        p = sim.point("meter", tag)
        if p.area != area or not first <= p.addr < first + count:
            raise ValueError(f"meter.{tag} is not in the meter's first poll block")
        if p.type == "bits":
            raise ValueError(f"meter.{tag}: bit fields are not built")
        regs[p.addr - first:p.addr - first + p.size] = sim.encode(p, value)
    return b"".join(struct.pack("<H", r & 0xFFFF) for r in regs)


def parse_payload(payload):
    """(index, L, slave, data) of a shared meter block payload."""
    if len(payload) < 5:
        raise ValueError(f"payload of {len(payload)} bytes")
    index, length, slave = struct.unpack_from("<HHB", payload)
    return index, length, slave, payload[5:]


def check_frame(raw, name, src=None):
    """The payload of raw when it is a whole frame of channel name (from
    src when given) as the transport builds it; else ValueError."""
    if len(raw) < HEADER + 43 + len(name):
        raise ValueError(f"frame of {len(raw)} bytes")
    if raw[0:6] != mac_bytes(BROADCAST):
        raise ValueError(f"destination {mac_text(raw[0:6])}")
    if src is not None and raw[6:12] != mac_bytes(src):
        raise ValueError(f"source {mac_text(raw[6:12])}")
    if struct.unpack_from(">H", raw, 12)[0] != ETHER_TYPE:
        raise ValueError(f"EtherType 0x{struct.unpack_from('>H', raw, 12)[0]:04x}")
    b = raw[HEADER:]
    n = len(name)
    if b[1:1 + n] != name or b[1 + n:1 + n + FILL] != b"\xff" * FILL:
        raise ValueError(f"name and fill: {b[1:1 + n + FILL].hex()}")
    p = b[41 + n]
    if len(b) != 43 + n + p:
        raise ValueError(f"body of {len(b)} bytes for a payload of {p}")
    payload = b[42 + n:42 + n + p]
    if b != body(name, payload):
        raise ValueError(f"length byte {b[0]} or sum {b[-1]} is not the transport's")
    return payload


def parse_hex(text):
    return bytes.fromhex(text.replace(":", "").replace(" ", ""))


def build(a):
    if a.payload_hex is not None:
        payload = parse_hex(a.payload_hex)
    else:
        if a.data_hex is not None:
            data = parse_hex(a.data_hex)
        else:
            values = {}
            for item in a.meter or []:
                tag, _, value = item.partition("=")
                values[tag] = float(value)
            data = meter_block(values)
        if a.data_len is not None:
            data = data[:a.data_len].ljust(a.data_len, b"\0")
        payload = block_payload(a.index, a.slave, data, a.length)
    return frame(a.src_mac, a.name.encode(), payload, a.dst_mac, bad_sum=a.bad_sum, bad_length=a.bad_length)


def send(a, raw):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHER_TYPE))
    try:
        s.bind((a.iface, 0))
        for i in range(a.count):
            if i:
                time.sleep(a.interval)
            s.send(raw)
            if a.times:
                print(f"{time.time():.3f}", flush=True)
    finally:
        s.close()


def check(a):
    name = a.name.encode()
    for line in sys.stdin:
        if not line.strip():
            continue
        raw = parse_hex(line.strip())
        try:
            index, length, slave, data = parse_payload(check_frame(raw, name, a.src_mac))
            if length != len(data):
                raise ValueError(f"L {length} for {len(data)} data bytes")
        except ValueError as e:
            print(f"bad frame ({e}): {raw.hex()}", flush=True)
            return 1
        print(f"ok {len(raw)} {index} {length} {slave} {data.hex()}", flush=True)
    return 0


def main():
    p = argparse.ArgumentParser(description="Forges and checks frames of the raw-Ethernet group transport.")
    sub = p.add_subparsers(dest="cmd", required=True)
    forge = argparse.ArgumentParser(add_help=False)
    forge.add_argument("--src-mac", required=True)
    forge.add_argument("--dst-mac", default=BROADCAST)
    forge.add_argument("--name", required=True, help="the channel's name, <group>-<channel>")
    forge.add_argument("--payload-hex")
    forge.add_argument("--index", type=int, default=0)
    forge.add_argument("--slave", type=int, default=1)
    forge.add_argument("--length", type=int, help="the L field (default: the data's length)")
    forge.add_argument("--meter", nargs="+", metavar="TAG=VALUE")
    forge.add_argument("--data-hex")
    forge.add_argument("--data-len", type=int)
    forge.add_argument("--bad-sum", action="store_true")
    forge.add_argument("--bad-length", action="store_true")
    s = sub.add_parser("send", parents=[forge])
    s.add_argument("--iface", required=True)
    s.add_argument("--count", type=int, default=1)
    s.add_argument("--interval", type=float, default=0.1)
    s.add_argument("--times", action="store_true")
    sub.add_parser("print", parents=[forge])
    c = sub.add_parser("check")
    c.add_argument("--name", required=True)
    c.add_argument("--src-mac")
    a = p.parse_args()
    if a.cmd == "check":
        return check(a)
    if a.payload_hex is not None and (a.meter or a.data_hex is not None or a.data_len is not None):
        p.error("--payload-hex goes alone, without the block builders")
    if a.meter and a.data_hex is not None:
        p.error("--meter or --data-hex, not both")
    try:
        raw = build(a)
    except (ValueError, KeyError) as e:
        p.error(str(e))
    if a.cmd == "print":
        print(raw.hex(), flush=True)
        return 0
    send(a, raw)
    return 0


if __name__ == "__main__":
    sys.exit(main())
