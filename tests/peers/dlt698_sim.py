#!/usr/bin/python3
"""A DL/T 698.45 electricity meter for the tests (Python 3 standard library).

Serves TCP on 127.0.0.1 (a free port) and, with --pty, a pseudo-terminal
whose slave path it prints. Prints one line "ready {json: tcp, pty}" and
serves until stdin closes.

Link frame: 68, L (2 bytes, low first: the bytes from L to the end of the
FCS), control, address type ((n - 1) & 0x0F for a single address of n
bytes), the server address (last configured byte first), the client
address, HCS, APDU, FCS, 16. HCS and FCS are the FCS-16 of RFC 1662 (init
0xFFFF, reflected polynomial 0x8408, complemented, low byte first), HCS
over L to the client address, FCS over L to the end of the APDU. 0xFE and
other bytes before a 68 are skipped; a frame whose end byte, HCS or FCS
is wrong prints "bad end|hcs|fcs" and is not answered.

Answers GET-Request-Normal (05 01 PIID OI-hi OI-lo attr index 00) sent
with control 0x43 to its own address with Get-Response-Normal (85 01 PIID
OAD, then 01 Data or 00 DAR, then follow-report 00 and time-tag 00) in a
frame with control 0xC3, the request's address type, address and client
address. Prints for each request "get <oad> piid <n>" (the OAD as eight
hex digits, the PIID byte in decimal); an OAD not in the table gets DAR 06
(object undefined) and prints "dar <oad>"; a request to another address
gets no answer and prints "foreign <address hex, as configured>"; any
other APDU prints "unsupported <apdu hex>".

--addr TEXT: the server address as written in configuration: an even
number (2 to 32) of characters; all decimal digits give BCD pairs, else
each pair is a hexadecimal byte ("000000000001" by default).

Items (OAD: the 32-bit number in hexadecimal, "0x" optional; TYPE by name
or number: double-long 5, double-long-unsigned 6, integer 15, long 16,
unsigned 17, long-unsigned 18; values are integers as they go on the
wire, decimal or 0x-hexadecimal):
  --value OAD=TYPE:V        a primitive;
  --value OAD=TYPE:V1,V2,.. an array (tag 1, count byte) of them;
  --struct OAD=TYPE:V1,...  a structure (tag 2, count byte); the element
                            "datetime" is a date-time-s (tag 28: year
                            (2 bytes), month, day, hour, minute, second)
                            holding the simulator's local time.
Options shape the replies: --preamble N puts N 0xFE in front, --late MS
waits before answering, --chunk N --chunk-gap MS sends in chunks, --garble
spoils the FCS of every reply, --silent never answers (requests are still
printed).
"""
import argparse
import time

from sim_serve import add_shaping, serve

# name, tag, width, signed
TYPES = [
    ("double-long", 5, 4, True),
    ("double-long-unsigned", 6, 4, False),
    ("integer", 15, 1, True),
    ("long", 16, 2, True),
    ("unsigned", 17, 1, False),
    ("long-unsigned", 18, 2, False),
]
TAG_ARRAY = 1
TAG_STRUCT = 2
TAG_DATETIME_S = 28
DAR_UNDEFINED = 0x06
CTRL_REQUEST = 0x43
CTRL_RESPONSE = 0xC3
MAX_L = 512  # longer length fields are junk, not a request


def _fcs_table():
    table = []
    for byte in range(256):
        v = byte
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        table.append(v)
    return table


FCS_TABLE = _fcs_table()


def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs = (fcs >> 8) ^ FCS_TABLE[(fcs ^ b) & 0xFF]
    return fcs ^ 0xFFFF


def check_against_crcmod(samples):
    """Exit when crcmod's X.25 CRC (same algorithm) disagrees with fcs16."""
    try:
        import crcmod.predefined
    except ImportError:
        return
    x25 = crcmod.predefined.mkPredefinedCrcFun("x-25")
    for sample in samples:
        if x25(sample) != fcs16(sample):
            raise SystemExit(f"fcs16 disagrees with crcmod x-25 on {sample.hex()}: "
                             f"{fcs16(sample):04x} != {x25(sample):04x}")


def parse_addr(text):
    if not 2 <= len(text) <= 32 or len(text) % 2:
        raise ValueError(f"address {text!r}: 2 to 32 characters, an even number")
    pairs = [text[i:i + 2] for i in range(0, len(text), 2)]
    # All digits: BCD, whose bytes read like hexadecimal pairs.
    if not all(c in "0123456789abcdefABCDEF" for c in text):
        raise ValueError(f"address {text!r}: decimal digits or hexadecimal pairs")
    return bytes(int(p, 16) for p in pairs)


def parse_int(text):
    return int(text, 16) if text.lower().startswith(("0x", "-0x")) else int(text)


def find_type(text):
    for name, tag, width, signed in TYPES:
        if text == name or text == str(tag):
            return tag, width, signed
    raise ValueError(f"unknown type {text!r}; one of " + ", ".join(f"{n} ({t})" for n, t, _, _ in TYPES))


def encode_primitive(kind, text):
    tag, width, signed = kind
    value = parse_int(text)
    lo, hi = (-(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1) if signed else (0, (1 << (8 * width)) - 1)
    if not lo <= value <= hi:
        raise ValueError(f"{text} does not fit type {tag}")
    return bytes([tag]) + value.to_bytes(width, "big", signed=signed)


def encode_datetime_s():
    t = time.localtime()
    return bytes([TAG_DATETIME_S]) + t.tm_year.to_bytes(2, "big") + bytes(
        [t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec])


def parse_item(opt, struct):
    """OAD=TYPE:V1,... -> (oad number, element encoders)."""
    oad_text, rest = opt.split("=", 1)
    type_text, values = rest.split(":", 1)
    kind = find_type(type_text)
    elements = []
    for v in values.split(","):
        if struct and v == "datetime":
            elements.append(encode_datetime_s)
        else:
            encoded = encode_primitive(kind, v)
            elements.append(lambda encoded=encoded: encoded)
    if len(elements) > 255:
        raise ValueError(f"{oad_text}: at most 255 elements")
    return int(oad_text, 16), struct or len(elements) > 1, elements


def frame(ctrl, addr_type, addr_wire, ca, apdu, preamble=0, garble=False):
    length = 2 + 1 + 1 + len(addr_wire) + 1 + 2 + len(apdu) + 2
    head = length.to_bytes(2, "little") + bytes([ctrl, addr_type]) + addr_wire + bytes([ca])
    body = head + fcs16(head).to_bytes(2, "little") + apdu
    fcs = fcs16(body)
    if garble:
        fcs ^= 0x5A5A
    return bytes([0xFE] * preamble + [0x68]) + body + fcs.to_bytes(2, "little") + b"\x16"


def check(f):
    """A complete candidate frame -> None when sound, else the reason."""
    l = int.from_bytes(f[1:3], "little")
    if f[l + 1] != 0x16:
        return "end"
    n = (f[4] & 0x0F) + 1
    if n + 7 >= l - 1:
        return "header"
    if fcs16(f[1:6 + n]) != int.from_bytes(f[6 + n:8 + n], "little"):
        return "hcs"
    if fcs16(f[1:l - 1]) != int.from_bytes(f[l - 1:l + 1], "little"):
        return "fcs"
    return None


def take_frames(buf):
    """Complete, sound frames out of buf (a bytearray, consumed)."""
    frames = []
    while True:
        while buf and buf[0] != 0x68:
            del buf[0]
        if len(buf) < 3:
            return frames
        l = int.from_bytes(buf[1:3], "little")
        if l < 12 or l > MAX_L:
            del buf[0]
            continue
        if len(buf) < l + 2:
            return frames
        f = bytes(buf[:l + 2])
        reason = check(f)
        if reason is None:
            frames.append(f)
            del buf[:l + 2]
        else:
            print(f"bad {reason}", flush=True)
            del buf[0]


class Meter:
    def __init__(self, args):
        self.args = args
        self.addr = parse_addr(args.addr)
        self.items = {}
        for opt in args.value:
            oad, aggregate, elements = parse_item(opt, False)
            self.items[oad] = (TAG_ARRAY if aggregate else None, elements)
        for opt in args.struct:
            oad, _, elements = parse_item(opt, True)
            self.items[oad] = (TAG_STRUCT, elements)

    def data_of(self, oad):
        item = self.items.get(oad)
        if item is None:
            return None
        tag, elements = item
        data = b"".join(e() for e in elements)
        return data if tag is None else bytes([tag, len(elements)]) + data

    def answer(self, f):
        l = int.from_bytes(f[1:3], "little")
        ctrl, addr_type = f[3], f[4]
        n = (addr_type & 0x0F) + 1
        addr_wire, ca = f[5:5 + n], f[5 + n]
        apdu = f[8 + n:l - 1]
        if ctrl != CTRL_REQUEST:
            return None
        if addr_type != len(self.addr) - 1 or addr_wire[::-1] != self.addr:
            print(f"foreign {addr_wire[::-1].hex().upper()}", flush=True)
            return None
        if len(apdu) != 8 or apdu[:2] != b"\x05\x01" or apdu[7] != 0:
            print(f"unsupported {apdu.hex()}", flush=True)
            return None
        piid, oad_bytes = apdu[2], apdu[3:7]
        oad = int.from_bytes(oad_bytes, "big")
        print(f"get {oad:08x} piid {piid}", flush=True)
        data = self.data_of(oad)
        if data is None:
            print(f"dar {oad:08x}", flush=True)
            result = bytes([0x00, DAR_UNDEFINED])
        else:
            result = b"\x01" + data
        if self.args.silent:
            return None
        reply = b"\x85\x01" + bytes([piid]) + oad_bytes + result + b"\x00\x00"
        return frame(CTRL_RESPONSE, addr_type, addr_wire, ca, reply, self.args.preamble, self.args.garble)

    def self_check(self):
        # Our own reply for an OAD of the table, or a DAR, and the request for it.
        oad = next(iter(self.items), 0x00100200)
        data = self.data_of(oad)
        result = b"\x01" + data if data is not None else bytes([0x00, DAR_UNDEFINED])
        wire = self.addr[::-1]
        at = len(wire) - 1
        request = b"\x05\x01\x01" + oad.to_bytes(4, "big") + b"\x00"
        reply = b"\x85\x01\x01" + oad.to_bytes(4, "big") + result + b"\x00\x00"
        samples = [b"123456789", frame(CTRL_REQUEST, at, wire, 0, request)[1:-3],
                   frame(CTRL_RESPONSE, at, wire, 0, reply)[1:-3]]
        check_against_crcmod(samples)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--addr", default="000000000001",
                   help="as written in configuration: digits (BCD) or hexadecimal pairs")
    p.add_argument("--value", action="append", default=[], help="OAD=TYPE:V1[,V2...]")
    p.add_argument("--struct", action="append", default=[], help="OAD=TYPE:V1,...[,datetime]")
    p.add_argument("--preamble", type=int, default=0)
    p.add_argument("--garble", action="store_true", help="spoil the FCS of every reply")
    p.add_argument("--silent", action="store_true", help="never answer")
    add_shaping(p)
    args = p.parse_args()
    try:
        meter = Meter(args)
    except ValueError as e:
        p.error(str(e))
    meter.self_check()

    serve(args, take_frames, meter.answer, udp=False)

if __name__ == "__main__":
    main()
