#!/usr/bin/python3
"""A client of the site simulator (site_sim.py): reads and writes its points
by name, and waits on the plant from the shell.

    site_client.py [--host ADDR] [--lc-port P] --ports METER PCS BMS get DEV TAG [DEV TAG ...]
    site_client.py --ports METER PCS BMS put DEV TAG VALUE
    site_client.py --ports METER PCS BMS settle EXPR [--hold S] [--within S]
    site_client.py --ports METER PCS BMS watch [--every S] [DEV.TAG ...]

--host is the simulator's address (its --host; default 127.0.0.1);
--lc-port the port of its local controllers (its --lc-port), which makes
the devices lc1 and lc2 known; the PV inverter (its --pv-inverter) is the
device pv. get
prints one value a line. put writes one point (a "bits" point writes its
whole word). settle evaluates the Python expression EXPR about every 0.2 s
over the names meter, pcs and bms, whose attributes are the points of that
device (meter.ActivePower, pcs.ActPowSet, ...), each read when EXPR uses
it; it exits 0 once EXPR has held for --hold seconds (default 5) on end,
and 1 when that has not happened within --within seconds (default 60),
printing the readings of the last evaluation. A device that does not
answer reads as None there, so an EXPR on it is false (or an error, which
counts as false). watch prints the points named (by default the grid
power, the PCS set-point and output and the SOC) on one line every --every
seconds (default 2) until interrupted; a point that does not answer shows
as "-". Exit status 2 is a usage error.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import site_sim as sim  # noqa: E402  pylint: disable=wrong-import-position

from pymodbus.client import ModbusTcpClient  # noqa: E402  pylint: disable=wrong-import-position

DEVICES = ("meter", "pcs", "bms")
# Devices of the simulator's optional servers and units.
MORE_DEVICES = ("pv", "lc1", "lc2")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Site:
    """One persistent connection to each simulated server (a device's unit
chosen per request)."""

    def __init__(self, ports, wait=15.0, host=sim.HOST, lc_port=None):
        self.host = host
        self.ports = dict(zip(DEVICES, ports))
        if lc_port is not None:
            self.ports["lc"] = lc_port
        self.timeout = wait
        self.clients = {}
        self.connect()

    def connect(self):
        for c in self.clients.values():
            c.close()
        self.clients = {d: ModbusTcpClient(self.host, port=p, timeout=2, retries=0) for d, p in self.ports.items()}
        for dev, c in self.clients.items():
            check(c.connect(), f"cannot connect to the {dev}")

    def close(self):
        for c in self.clients.values():
            c.close()

    def raw(self, dev, area, addr, count, unit=None):
        c = self.clients[sim.server_of(dev)]
        unit = sim.unit_of(dev) if unit is None else unit
        call = {"hr": c.read_holding_registers, "ir": c.read_input_registers,
                "co": c.read_coils, "di": c.read_discrete_inputs}[area]
        r = call(addr, count, slave=unit)
        if r.isError():
            return None
        return r.registers if area in ("hr", "ir") else r.bits[:count]

    def get(self, dev, tag):
        p = sim.point(dev, tag)
        regs = self.raw(dev, p.area, p.addr, p.size)
        check(regs is not None, f"no answer reading {dev}.{tag}")
        return sim.decode(p, regs)

    def put(self, dev, tag, value):
        p = sim.point(dev, tag)
        c = self.clients[sim.server_of(dev)]
        unit = sim.unit_of(dev)
        if p.area == "co":
            r = c.write_coil(p.addr, bool(value), slave=unit)
        elif p.type == "bits":
            r = c.write_register(p.addr, int(value), slave=unit)  # the whole word
        else:
            regs = sim.encode(p, value)
            r = c.write_registers(p.addr, regs, slave=unit) if len(regs) > 1 else \
                c.write_register(p.addr, regs[0], slave=unit)
        check(not r.isError(), f"write of {dev}.{tag} refused: {r}")

    def wait(self, what, cond):
        deadline = time.monotonic() + self.timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = cond()
                if last:
                    return
            except Failure as e:
                last = e
            time.sleep(0.1)
        raise Failure(f"{what} (last: {last})")


class Reader:
    """One device's points as attributes, each read when asked for and kept."""

    def __init__(self, site, dev, seen):
        self._site, self._dev, self._seen = site, dev, seen

    def __getattr__(self, tag):
        key = f"{self._dev}.{tag}"
        if key not in self._seen:
            try:
                self._seen[key] = self._site.get(self._dev, tag)
            except Failure:
                self._seen[key] = None
        return self._seen[key]


def settle(site, expr, hold, within):
    code = compile(expr, "<settle>", "eval")
    deadline = time.monotonic() + within
    since = None
    seen = {}
    while time.monotonic() < deadline:
        seen = {}
        names = {dev: Reader(site, dev, seen) for dev in DEVICES + MORE_DEVICES}
        try:
            ok = bool(eval(code, {"__builtins__": {"abs": abs, "min": min, "max": max}}, names))  # pylint: disable=eval-used
        except TypeError:  # a point that did not answer
            ok = False
        now = time.monotonic()
        if not ok:
            since = None
        elif since is None:
            since = now
        if since is not None and now - since >= hold:
            return 0
        time.sleep(0.2)
    shown = ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in seen.items())
    print(f"not settled within {within:g} s: {expr} (last: {shown})", file=sys.stderr)
    return 1


WATCHED = ("meter.ActivePower", "pcs.ActPowSet", "pcs.ActivePower", "bms.SOC")


def watch(site, names, every):
    points = []
    for n in names:
        dev, _, tag = n.partition(".")
        sim.point(dev, tag)  # a KeyError names a point the simulator does not have
        points.append((dev, tag))
    try:
        while True:
            cells = []
            for dev, tag in points:
                try:
                    cells.append(f"{dev}.{tag} {site.get(dev, tag):.1f}")
                except Failure:
                    site.connect()
                    cells.append(f"{dev}.{tag} -")
            print(time.strftime("%H:%M:%S "), "  ".join(cells), flush=True)
            time.sleep(every)
    except KeyboardInterrupt:
        return 0


def main():
    p = argparse.ArgumentParser(description="Reads, writes and waits on the site simulator's points.")
    p.add_argument("--ports", type=int, nargs=3, required=True, metavar=("METER", "PCS", "BMS"))
    p.add_argument("--host", default=sim.HOST, help=f"the simulator's address (default {sim.HOST})")
    p.add_argument("--lc-port", type=int, help="the port of the simulator's local controllers (its --lc-port)")
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("get")
    g.add_argument("points", nargs="+", metavar="DEV TAG")
    w = sub.add_parser("put")
    w.add_argument("dev", choices=DEVICES + MORE_DEVICES)
    w.add_argument("tag")
    w.add_argument("value", type=float)
    s = sub.add_parser("settle")
    s.add_argument("expr")
    s.add_argument("--hold", type=float, default=5.0)
    s.add_argument("--within", type=float, default=60.0)
    v = sub.add_parser("watch")
    v.add_argument("--every", type=float, default=2.0)
    v.add_argument("points", nargs="*", default=list(WATCHED), metavar="DEV.TAG")
    a = p.parse_args()
    site = Site(a.ports, host=a.host, lc_port=a.lc_port)
    try:
        if a.cmd == "get":
            if len(a.points) % 2:
                p.error("get takes pairs of DEV TAG")
            for dev, tag in zip(a.points[::2], a.points[1::2]):
                print(site.get(dev, tag))
            return 0
        if a.cmd == "put":
            site.put(a.dev, a.tag, a.value)
            return 0
        if a.cmd == "watch":
            return watch(site, a.points, a.every)
        return settle(site, a.expr, a.hold, a.within)
    finally:
        site.close()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, KeyError) as e:
        print(f"site_client: {e}", file=sys.stderr)
        sys.exit(1)
