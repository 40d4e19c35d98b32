#!/usr/bin/python3
"""Frames of the raw-Ethernet group transport (EtherType 0x8110) as a
test wants them, whole or broken on purpose, sent from any source MAC;
and the check of captured frames. Python standard library only.

    raw_forge.py send --iface IF --src-mac MAC --name NAME [payload] [breakage]
                      [--count N] [--interval S] [--times]
    raw_forge.py print --src-mac MAC --name NAME [payload] [breakage]
    raw_forge.py check --name NAME [--src-mac MAC] [--kind meter|disc|record]
                       [--others] < frames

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

The payload of the controller discovery (channel "CCLCDISC-V0.1", no group
prefix), --disc announce|setip|reboot: a 40-byte header, gw_type (uint32
LE: --disc-type ems 0x807ffa81, lc 0x807ffa82, or a number), dmi_sn (32
bytes, --disc-sn, the sender; "SN-FORGE"), dmi_type (uint16 LE: 0x2401
announce, 0x2402 set-IP, 0x2403 reboot), dmi_len (uint16 LE, --disc-len;
default: the body's length), then the body:
  announce (44)  ipaddr[20] --disc-ip, softver[20] --disc-softver
                 ("2.11.1_000"), fire int32 --disc-fire (0)
  setip (72)     sn[32] --disc-target, gwip[20] --disc-gw, ipaddr[20]
                 --disc-ip (empty address or gateway: DHCP)
  reboot (40)    reboot_magic uint32 --disc-magic (0x56425254), sn[32]
                 --disc-target, sys_reboot --disc-sys (0), app_reboot
                 --disc-app (0), two zero bytes
Texts are NUL-terminated inside their fields (cut to the field less one).

The payload of the cabinet group broadcast (channel "<cnt_id>-DISCOVER-V1.0"),
--record: the 153-byte record, little endian, floats single precision:
  sn[32] --rec-sn ("SN-FORGE"), capacity i32 --rec-capacity (100), power
  i32 --rec-power (installed power, 50), fire u8 --rec-fire (0), K3 i32
  --rec-k3 (1), status i32 --rec-status (0), pcs_val f32 --rec-pcs (0),
  pcs_a/b/c_val f32 --rec-pcs-abc A,B,C (0,0,0), LPID[64] --rec-lpid (""),
  soc f32 --rec-soc (50), sys_sta i32 --rec-sys-sta (0), pro_char i32
  --rec-pro-char (0), pro_dischar i32 --rec-pro-dischar (0),
  chargeMaxPower i32 --rec-charge-max (0), dischargeMaxPower i32
  --rec-discharge-max (0).

--cut N cuts whatever payload was built to its first N bytes (a short
record or message; the frame around it stays whole).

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
broadcast address, carrying a payload of --kind (meter by default); it
prints one line for each, or the first fault and exits 1:
  meter   a shared meter block whose L is its data length:
          "ok <frame length> <index> <L> <slave> <data hex>"
  disc    a discovery message whose dmi_len is the body it carries:
          "ok <frame length> <src MAC> <type> <sender sn> <gw_type> <dmi_len>
          <fields>", type announce|setip|reboot|0x<dmi_type>, fields
          "ip=.. softver=.. fire=N", "target=.. gw=.. ip=..",
          "magic=0x.. target=.. sys=N app=N" or the body in hex
  record  a broadcast record of 153 bytes: "ok <frame length> <src MAC>
          <sn> fire=N k3=N pcs=F soc=F lpid=.."
With --others a frame of another channel (the name is what comes before the
fill) prints "other <frame length> <src MAC> <name>" instead of failing the
check; --src-mac still applies to the frames of NAME.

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


DISC_GW_TYPES = {"ems": 0x807FFA81, "lc": 0x807FFA82}
DISC_TYPES = {"announce": 0x2401, "setip": 0x2402, "reboot": 0x2403}
DISC_HEADER = 40
DISC_SOFTVER = "2.11.1_000"
DISC_REBOOT_MAGIC = 0x56425254
RECORD_LEN = 153


def text_field(text, size):
    """text as a field of size bytes: cut to size - 1, NUL-terminated, zero-filled."""
    raw = (text or "").encode()[:size - 1]
    return raw.ljust(size, b"\0")


def field_text(raw):
    """The text of a field: up to its first NUL."""
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def number(text):
    """A number given as decimal or 0x hexadecimal."""
    return int(text, 0)


def disc_payload(kind, sn="SN-FORGE", gw_type="ems", ip="", gw="", target="", softver=DISC_SOFTVER, fire=0,
                 magic=DISC_REBOOT_MAGIC, sys_reboot=0, app_reboot=0, dmi_len=None):
    """A controller discovery message: the header and the body of kind."""
    if kind == "announce":
        body_ = text_field(ip, 20) + text_field(softver, 20) + struct.pack("<i", fire)
    elif kind == "setip":
        body_ = text_field(target, 32) + text_field(gw, 20) + text_field(ip, 20)
    elif kind == "reboot":
        body_ = struct.pack("<I", magic) + text_field(target, 32) + bytes([sys_reboot & 0xFF, app_reboot & 0xFF, 0, 0])
    else:
        raise ValueError(f"no discovery message {kind}")
    gw_value = DISC_GW_TYPES[gw_type] if gw_type in DISC_GW_TYPES else number(gw_type)
    length = len(body_) if dmi_len is None else dmi_len
    return struct.pack("<I", gw_value & 0xFFFFFFFF) + text_field(sn, 32) + struct.pack(
        "<HH", DISC_TYPES[kind], length & 0xFFFF) + body_


def parse_disc(payload):
    """(type name, sender sn, gw_type, dmi_len, fields text) of a discovery
    message whose dmi_len is the body it carries; else ValueError."""
    if len(payload) < DISC_HEADER:
        raise ValueError(f"discovery message of {len(payload)} bytes")
    gw_type, = struct.unpack_from("<I", payload)
    sn = field_text(payload[4:36])
    dmi_type, dmi_len = struct.unpack_from("<HH", payload, 36)
    d = payload[DISC_HEADER:]
    if len(d) != dmi_len:
        raise ValueError(f"dmi_len {dmi_len} for a body of {len(d)} bytes")
    names = {v: k for k, v in DISC_TYPES.items()}
    name = names.get(dmi_type, f"0x{dmi_type:04x}")
    if name == "announce" and dmi_len == 44:
        fields = f"ip={field_text(d[0:20])} softver={field_text(d[20:40])} fire={struct.unpack_from('<i', d, 40)[0]}"
    elif name == "setip" and dmi_len == 72:
        fields = f"target={field_text(d[0:32])} gw={field_text(d[32:52])} ip={field_text(d[52:72])}"
    elif name == "reboot" and dmi_len == 40:
        fields = (f"magic=0x{struct.unpack_from('<I', d)[0]:08x} target={field_text(d[4:36])} sys={d[36]} "
                  f"app={d[37]}")
    else:
        fields = d.hex() or "-"
    return name, sn or "-", f"0x{gw_type:08x}", dmi_len, fields


def record_payload(sn="SN-FORGE", capacity=100, power=50, fire=0, k3=1, status=0, pcs=0.0, pcs_abc=(0.0, 0.0, 0.0),
                   lpid="", soc=50.0, sys_sta=0, pro_char=0, pro_dischar=0, charge_max=0, discharge_max=0):
    """The 153-byte record of the cabinet group broadcast."""
    rec = (text_field(sn, 32) + struct.pack("<iiBii", capacity, power, fire & 0xFF, k3, status) +
           struct.pack("<ffff", pcs, *pcs_abc) + text_field(lpid, 64) +
           struct.pack("<fiiiii", soc, sys_sta, pro_char, pro_dischar, charge_max, discharge_max))
    assert len(rec) == RECORD_LEN
    return rec


def parse_record(payload):
    """The text of a whole broadcast record; else ValueError."""
    if len(payload) != RECORD_LEN:
        raise ValueError(f"record of {len(payload)} bytes")
    fire, k3 = payload[40], struct.unpack_from("<i", payload, 41)[0]
    pcs, = struct.unpack_from("<f", payload, 49)
    soc, = struct.unpack_from("<f", payload, 129)
    return (f"{field_text(payload[0:32]) or '-'} fire={fire} k3={k3} pcs={pcs:g} soc={soc:g} "
            f"lpid={field_text(payload[65:129])}")


def frame_name(raw):
    """The channel name of a captured frame: the body from offset 1 up to the fill."""
    b = raw[HEADER:]
    end = b.find(b"\xff", 1)
    return b[1:end if end > 0 else len(b)].decode("utf-8", "replace")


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
    elif a.disc is not None:
        payload = disc_payload(a.disc, sn=a.disc_sn, gw_type=a.disc_type, ip=a.disc_ip, gw=a.disc_gw,
                               target=a.disc_target, softver=a.disc_softver, fire=a.disc_fire, magic=a.disc_magic,
                               sys_reboot=a.disc_sys, app_reboot=a.disc_app, dmi_len=a.disc_len)
    elif a.record:
        abc = tuple(float(v) for v in a.rec_pcs_abc.split(","))
        if len(abc) != 3:
            raise ValueError("--rec-pcs-abc takes A,B,C")
        payload = record_payload(sn=a.rec_sn, capacity=a.rec_capacity, power=a.rec_power, fire=a.rec_fire, k3=a.rec_k3,
                                 status=a.rec_status, pcs=a.rec_pcs, pcs_abc=abc, lpid=a.rec_lpid, soc=a.rec_soc,
                                 sys_sta=a.rec_sys_sta, pro_char=a.rec_pro_char, pro_dischar=a.rec_pro_dischar,
                                 charge_max=a.rec_charge_max, discharge_max=a.rec_discharge_max)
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
    if a.cut is not None:
        payload = payload[:a.cut]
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
        if a.others and len(raw) > HEADER and frame_name(raw).encode() != name:
            print(f"other {len(raw)} {mac_text(raw[6:12])} {frame_name(raw)}", flush=True)
            continue
        try:
            payload = check_frame(raw, name, a.src_mac)
            if a.kind == "disc":
                kind, sn, gw_type, dmi_len, fields = parse_disc(payload)
                text = f"{mac_text(raw[6:12])} {kind} {sn} {gw_type} {dmi_len} {fields}"
            elif a.kind == "record":
                text = f"{mac_text(raw[6:12])} {parse_record(payload)}"
            else:
                index, length, slave, data = parse_payload(payload)
                if length != len(data):
                    raise ValueError(f"L {length} for {len(data)} data bytes")
                text = f"{index} {length} {slave} {data.hex()}"
        except ValueError as e:
            print(f"bad frame ({e}): {raw.hex()}", flush=True)
            return 1
        print(f"ok {len(raw)} {text}", flush=True)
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
    forge.add_argument("--disc", choices=sorted(DISC_TYPES), help="a controller discovery message")
    forge.add_argument("--disc-sn", default="SN-FORGE", help="the sender's serial number (dmi_sn)")
    forge.add_argument("--disc-type", default="ems", help="gw_type: ems, lc or a number")
    forge.add_argument("--disc-ip", default="", help="announce: the sender's address; setip: the new address")
    forge.add_argument("--disc-gw", default="", help="setip: the new gateway")
    forge.add_argument("--disc-target", default="", help="setip, reboot: the target's serial number")
    forge.add_argument("--disc-softver", default=DISC_SOFTVER)
    forge.add_argument("--disc-fire", type=int, default=0)
    forge.add_argument("--disc-magic", type=number, default=DISC_REBOOT_MAGIC, help="reboot: the guard word")
    forge.add_argument("--disc-sys", type=int, default=0, help="reboot: sys_reboot")
    forge.add_argument("--disc-app", type=int, default=0, help="reboot: app_reboot")
    forge.add_argument("--disc-len", type=int, help="dmi_len (default: the body's length)")
    forge.add_argument("--record", action="store_true", help="a record of the cabinet group broadcast")
    forge.add_argument("--rec-sn", default="SN-FORGE")
    forge.add_argument("--rec-capacity", type=int, default=100)
    forge.add_argument("--rec-power", type=int, default=50, help="the installed power")
    forge.add_argument("--rec-fire", type=int, default=0)
    forge.add_argument("--rec-k3", type=int, default=1)
    forge.add_argument("--rec-status", type=int, default=0)
    forge.add_argument("--rec-pcs", type=float, default=0.0, help="pcs_val, the PCS active power")
    forge.add_argument("--rec-pcs-abc", default="0,0,0", metavar="A,B,C")
    forge.add_argument("--rec-lpid", default="")
    forge.add_argument("--rec-soc", type=float, default=50.0)
    forge.add_argument("--rec-sys-sta", type=int, default=0)
    forge.add_argument("--rec-pro-char", type=int, default=0)
    forge.add_argument("--rec-pro-dischar", type=int, default=0)
    forge.add_argument("--rec-charge-max", type=int, default=0)
    forge.add_argument("--rec-discharge-max", type=int, default=0)
    forge.add_argument("--cut", type=int, help="cut the payload to its first N bytes")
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
    c.add_argument("--kind", choices=["meter", "disc", "record"], default="meter")
    c.add_argument("--others", action="store_true", help="report frames of other channels instead of failing")
    a = p.parse_args()
    if a.cmd == "check":
        return check(a)
    blocks = a.meter or a.data_hex is not None or a.data_len is not None
    if sum([a.payload_hex is not None, a.disc is not None, a.record]) > 1:
        p.error("--payload-hex, --disc and --record go alone")
    if a.payload_hex is not None and blocks:
        p.error("--payload-hex goes alone, without the block builders")
    if (a.disc is not None or a.record) and blocks:
        p.error("--disc and --record go without the block builders")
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
