#!/usr/bin/python3
"""A DL/T 645 electricity meter for the tests (Python 3 standard library).

Serves TCP and UDP on 127.0.0.1 (free ports) and, with --pty, a pseudo-
terminal whose slave path it prints. Prints one line
"ready {json: tcp, udp, pty}" and serves until stdin closes.

Frames: 68, address (6 bytes, lowest digits first), 68, control, L, data
(each byte + 0x33), sum, 16; 0xFE in front of a request are skipped.
Answers:
  read 2007 (0x11, L 4) and read 1997 (0x01, L 2) to its own address or
      AA AA AA AA AA AA: 0x91 / 0x81 with the identifier and the item's
      data; an identifier not in the table gets the abnormal reply 0xD1 /
      0xC1 with error byte 02 (no such data);
  read address (0x13, to AA AA AA AA AA AA): 0x93, L 6, its address;
  broadcast time set (0x08 to 99 99 99 99 99 99): no answer; prints
      "timeset 20YY-MM-DD hh:mm:ss" and appends that line to --timeset-log;
  write 2007 (0x14, to its own address: identifier, password, operator
      code, data): the data become the item's (a tariff table written is
      read back), 0x94 with L 0; prints "write <identifier>".
Options shape the replies: --preamble N puts N 0xFE in front, --late MS
waits before answering, --chunk N --chunk-gap MS sends in chunks, --garble
spoils the sum of every reply, --mute-addr leaves address reads
unanswered (a meter without the broadcast address read), --filler ID:START:COUNT sends data bytes
START..START+COUNT-1 of an item as FF on the wire.

Items: --item ID=HEX gives the data bytes (decoded, least significant
first) of identifier ID (hexadecimal); --value ID=WIDTH:PLACES:KIND:V1,V2,..
encodes decimal values as BCD (KIND u or s; a signed value keeps its sign
in bit 7 of its top byte). 1997 reads look up the 16-bit identifier.
"""
import argparse

from sim_serve import add_shaping, serve

BROADCAST = bytes([0x99] * 6)
WILDCARD = bytes([0xAA] * 6)


def bcd_value(value, width, places, signed):
    n = round(abs(value) * 10 ** places)
    out = bytearray()
    for _ in range(width):
        out.append((n // 10 % 10) << 4 | n % 10)
        n //= 100
    if signed and value < 0:
        out[-1] |= 0x80
    return bytes(out)


def frame(addr, ctrl, data, preamble=0, garble=False):
    body = bytes([0x68]) + addr + bytes([0x68, ctrl, len(data)]) + bytes((b + 0x33) & 0xFF for b in data)
    s = sum(body) & 0xFF
    if garble:
        s ^= 0x5A
    return bytes([0xFE] * preamble) + body + bytes([s, 0x16])


def take_frames(buf):
    """Complete frames out of buf (a bytearray, consumed); junk is dropped."""
    frames = []
    while True:
        while buf and buf[0] != 0x68:
            del buf[0]
        if len(buf) < 10:
            return frames
        need = buf[9] + 12
        if len(buf) < need:
            return frames
        f = bytes(buf[:need])
        if f[7] == 0x68 and f[-1] == 0x16 and sum(f[:-2]) & 0xFF == f[-2]:
            frames.append(f)
            del buf[:need]
        else:
            del buf[0]


class Meter:
    def __init__(self, args):
        self.args = args
        digits = args.addr
        self.addr = bytes(int(digits[i:i + 2], 16) for i in range(10, -1, -2))
        self.items = {}
        for opt in args.item:
            ident, hexdata = opt.split("=", 1)
            self.items[int(ident, 16)] = bytes.fromhex(hexdata)
        for opt in args.value:
            ident, rest = opt.split("=", 1)
            width, places, kind, values = rest.split(":", 3)
            data = b"".join(bcd_value(float(v), int(width), int(places), kind == "s") for v in values.split(","))
            self.items[int(ident, 16)] = data
        self.filler = {}
        for opt in args.filler:
            ident, start, count = opt.split(":")
            self.filler[int(ident, 16)] = (int(start), int(count))

    def data_of(self, ident):
        data = self.items.get(ident)
        if data is None:
            return None
        start, count = self.filler.get(ident, (0, 0))
        # FF on the wire: 0xCC before the 0x33 is added.
        return bytes(0xCC if start <= i < start + count else b for i, b in enumerate(data))

    def answer(self, f):
        addr, ctrl, l = f[1:7], f[8], f[9]
        data = bytes((b - 0x33) & 0xFF for b in f[10:10 + l])
        a = self.args
        if ctrl == 0x08 and addr == BROADCAST and l == 6:
            s, mi, h, d, mo, y = (((b >> 4) * 10 + (b & 0x0F)) for b in data)
            line = f"timeset 20{y:02d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{s:02d}"
            print(line, flush=True)
            if a.timeset_log:
                with open(a.timeset_log, "a", encoding="ascii") as out:
                    out.write(line + "\n")
            return None
        if ctrl == 0x13 and addr == WILDCARD:
            if a.mute_addr:
                print("addr-read", flush=True)
                return None
            return frame(self.addr, 0x93, self.addr, a.preamble, a.garble)
        if addr not in (self.addr, WILDCARD):
            return None
        if ctrl == 0x14 and addr == self.addr and l > 12:
            ident = int.from_bytes(data[:4], "little")
            self.items[ident] = data[12:]
            print(f"write {ident:08x}", flush=True)
            return frame(self.addr, 0x94, b"", a.preamble, a.garble)
        # read control: (identifier length, normal reply, abnormal reply)
        reads = {0x11: (4, 0x91, 0xD1), 0x01: (2, 0x81, 0xC1)}
        if ctrl in reads and l == reads[ctrl][0]:
            _, normal, abnormal = reads[ctrl]
            value = self.data_of(int.from_bytes(data, "little"))
            if value is None:
                return frame(self.addr, abnormal, b"\x02", a.preamble, a.garble)
            return frame(self.addr, normal, data + value, a.preamble, a.garble)
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--addr", default="000000000001", help="12 digits, as printed on the meter")
    p.add_argument("--item", action="append", default=[])
    p.add_argument("--value", action="append", default=[])
    p.add_argument("--filler", action="append", default=[])
    p.add_argument("--preamble", type=int, default=0)
    p.add_argument("--garble", action="store_true")
    p.add_argument("--timeset-log")
    p.add_argument("--mute-addr", action="store_true",
                   help="leave address reads unanswered, printing \"addr-read\" for each")
    add_shaping(p)
    args = p.parse_args()
    meter = Meter(args)

    serve(args, take_frames, meter.answer, udp=True)

if __name__ == "__main__":
    main()
