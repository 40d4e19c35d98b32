#!/usr/bin/python3
"""Self-check of the site simulator (site_sim.py), run by hand or by ctest.

    site_sim_selftest.py

Starts the simulator on three free loopback ports, talks to it with the
pymodbus client and checks: the committed demo templates and the register
table at the top of site_sim.py are its register map; only unit 1
answers; set-point -> PCS power -> grid power and SOC; the rating, the
phase set-points and the knobs; a BMS warning raised by a write stays as
written; a PCS fault and its reset; the contactor; a frozen simulator
(SIGSTOP, SIGCONT) answers again and takes new connections; the meter's
"Silent" and "Frozen" knobs and the PCS's "HoldOutput"; many
reconnecting clients; SIGTERM ends it with status 0. A second run on
another loopback address (--host 127.0.0.2) with --meter-peers and
--pcs-writes: it listens
there only, and the file names each meter request's client (a socket bound
to 127.0.0.3), unit and function code, and no request to a unit it does not
serve, and the second names each write to the PCS with its registers.
A third run with --mppt-port (every port 0): the "ports" line names
the four servers, and the MPPT follows its set-point and switch up to the
PV available and its rating, feeds the battery beside the PCS (the rack
power is the PCS's minus the MPPT's; the grid meter does not see it), is
curtailed by a full battery to what the PCS draws, and stops on its fault
word. A fourth run with --lc-port and --pv-inverter: the two local
controllers answer as units 1 and 2 of their server, follow "OnOff" and
"SetConnect" only after their delay and "SetPower" at once within their own
limits, and the PV inverter behind the meter's port follows its switch and
set-point up to the PV available; the grid meter sees both. The AC
microgrid site's templates are the register map. Every wait is a generous
poll, never a timed assertion. Prints "ok" and exits 0, or the
first failure and exits 1.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import site_sim as sim  # noqa: E402  pylint: disable=wrong-import-position

from site_client import Failure, Site, check  # noqa: E402  pylint: disable=wrong-import-position

TEMPLATE_DIR = os.path.join(HERE, "..", "..", "examples", "demo-site", "app", "template")
MICROGRID_TEMPLATE_DIR = os.path.join(HERE, "..", "..", "examples", "dc-microgrid-site", "app", "template")
AC_TEMPLATE_DIR = os.path.join(HERE, "..", "..", "examples", "ac-microgrid-site", "app", "template")
WAIT = 15.0  # seconds any single condition may take to come true


def start_sim(args):
    """A simulator on port 0 for its meter, PCS and BMS with the further
    arguments args, once it is ready: (process, [meter, pcs, bms ports]).
    Ports picked here and bound there could be taken in between."""
    cmd = [sys.executable, os.path.join(HERE, "site_sim.py"), "--meter-port", "0", "--pcs-port", "0",
           "--bms-port", "0"] + args
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("ports "):
        proc.kill()
        proc.wait()
        raise Failure(f"simulator did not say its ports: {line!r}, status {proc.poll()}")
    ports = json.loads(line[len("ports "):])
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        proc.wait()
        raise Failure(f"simulator did not get ready: {line!r}, status {proc.poll()}")
    return proc, [ports["meter"], ports["pcs"], ports["bms"]]


def near(a, b, tol=0.6):
    return abs(a - b) <= tol


def check_templates():
    check(sim.map_text() in sim.__doc__, "the register table at the top of site_sim.py is not its MAP")
    for dev, (file, *_rest) in sim.TEMPLATES.items():
        with open(os.path.join(TEMPLATE_DIR, file), encoding="utf-8") as f:
            text = f.read()
        check(text == sim.template_text(dev),
              f"{file} differs from the register map: run site_sim.py --write-templates {TEMPLATE_DIR}")
    # The DC microgrid site's templates: the same, and its BMS template.
    expected = {file: sim.template_text(dev) for dev, (file, *_rest) in sim.TEMPLATES.items()}
    expected[sim.MICROGRID_BMS_TEMPLATE] = sim.microgrid_bms_template_text()
    for file, want in expected.items():
        with open(os.path.join(MICROGRID_TEMPLATE_DIR, file), encoding="utf-8") as f:
            check(f.read() == want, f"{file} of the DC microgrid site differs from the register map: run"
                  f" site_sim.py --write-microgrid-templates {MICROGRID_TEMPLATE_DIR}")
    # The AC microgrid site's templates.
    for dev in sim.AC_SITE_TEMPLATES:
        file = (sim.TEMPLATES.get(dev) or sim.AC_TEMPLATES[dev])[0]
        with open(os.path.join(AC_TEMPLATE_DIR, file), encoding="utf-8") as f:
            check(f.read() == sim.template_text(dev), f"{file} of the AC microgrid site differs from the register"
                  f" map: run site_sim.py --write-ac-microgrid-templates {AC_TEMPLATE_DIR}")
    # Every point lies inside one poll block of its device and area (the
    # microgrid BMS template's for the "s" points), and inside the tables.
    microgrid_polls = [(p["prot"][0], int(p["prot"][1]), p["prot"][2])
                       for p in sim.microgrid_bms_template()["poll_list"]]
    for p in sim.MAP:
        if p.access == "k":
            continue
        if p.access == "s":
            check(any(fc == sim.FUNCTION_CODE[p.area] and first <= p.addr and p.addr + p.size <= first + count
                      for fc, first, count in microgrid_polls), f"{p.dev}.{p.tag} is in no microgrid poll block")
            continue
        check(any(d == p.dev and a == p.area and first <= p.addr and p.addr + p.size <= first + count
                  for d, a, first, count, _ in sim.POLLS), f"{p.dev}.{p.tag} is in no poll block")
    for dev, area, first, count, _ in sim.POLLS:
        check(first + count <= sim.TABLES[dev].get(area, 0), f"poll block {dev} {area} {first}+{count} too long")


def check_codec():
    for p, v in ((sim.point("pcs", "ActPowSet"), -1234.5), (sim.point("pcs", "ReactPowSet"), -77.7),
                 (sim.point("meter", "ReactivePower"), -12.345), (sim.point("meter", "ActiveEnergy"), 123456.78),
                 (sim.point("meter", "ActivePower"), -3.25), (sim.point("bms", "RackCurrent"), -130.2)):
        check(near(sim.decode(p, sim.encode(p, v)), v, 1e-3), f"codec round trip of {p.tag}")
    # The byte orders as the program reads them: 1000 as int "CDAB" is 0x03E8 0x0000.
    check(sim.encode(sim.point("pcs", "ReactPowSet"), 100.0) == [0x03E8, 0], "CDAB layout")
    check(sim.encode(sim.point("pcs", "ActPowSet"), 100.0) == [0, 0x03E8], "ABCD layout")
    check(sim.encode(sim.point("meter", "ActivePower"), 1.0) == [0x3F80, 0], "float ABCD layout")


def run_checks(site, proc):
    s = site
    # Only unit 1 answers.
    check(s.raw("pcs", "hr", 0, 1, unit=1) is not None, "unit 1 does not answer")
    check(s.raw("pcs", "hr", 0, 1, unit=2) is None, "unit 2 answers")
    check(s.raw("pcs", "hr", 40, 1) is None, "an address outside the table answers")

    # Starting state: PCS off, grid = load - PV.
    check(s.get("pcs", "StartStopCtr") == sim.PCS_OFF, "PCS does not start off")
    check(s.get("pcs", "RunStatu") == 0, "PCS run state not stopped")
    s.wait("grid power = load - PV", lambda: near(s.get("meter", "ActivePower"), 60 - 20))
    check(s.get("bms", "Connect") == 1 and s.get("bms", "ContactorState") == 1, "contactor not closed")

    # Discharge: set-point -> PCS power -> grid power, SOC falls.
    s.put("bms", "SetSoc", 50.0)
    s.wait("SOC override", lambda: near(s.get("bms", "SOC"), 50.0, 0.2) and s.get("bms", "SetSoc") < 0)
    s.put("pcs", "ActPowSet", 30.0)
    check(near(s.get("pcs", "ActPowSet"), 30.0, 0.01), "set-point reads back")
    check(s.get("pcs", "ActivePower") == 0.0, "PCS delivers power while off")
    s.put("pcs", "StartStopCtr", sim.PCS_ON)
    s.wait("PCS follows its set-point", lambda: near(s.get("pcs", "ActivePower"), 30.0, 0.01))
    check(s.get("pcs", "RunStatu") == 1, "PCS run state not running")
    check(near(s.get("pcs", "PhaseAPower"), 10.0, 0.1), "phase power")
    s.wait("grid power = load - PCS - PV", lambda: near(s.get("meter", "ActivePower"), 60 - 30 - 20))
    s.wait("SOC falls while discharging", lambda: s.get("bms", "SOC") <= 49.0)
    check(s.get("bms", "RackCurrent") > 0 and s.get("bms", "RackRunState") == 2, "rack current discharging")
    check(near(s.get("bms", "RackPower"), 30.0, 0.01), "rack power")

    # Charge: SOC rises, the grid imports the charge.
    soc = s.get("bms", "SOC")
    s.put("pcs", "ActPowSet", -40.0)
    s.wait("PCS charges", lambda: near(s.get("pcs", "ActivePower"), -40.0, 0.01))
    s.wait("grid imports the charge", lambda: near(s.get("meter", "ActivePower"), 60 + 40 - 20))
    s.wait("SOC rises while charging", lambda: s.get("bms", "SOC") >= soc + 1.0)
    check(s.get("bms", "RackCurrent") < 0 and s.get("bms", "RackRunState") == 1, "rack current charging")
    check(s.get("bms", "AllChargeVol") > 0 and s.get("bms", "AllDisChargeVol") > 0, "energy counters")

    # Rating, reactive power and the knobs.
    s.put("pcs", "ActPowSet", 500.0)
    s.wait("PCS held to its rating", lambda: near(s.get("pcs", "ActivePower"), 100.0, 0.01))
    s.put("pcs", "ReactPowSet", -15.0)
    s.wait("PCS follows its reactive set-point", lambda: near(s.get("pcs", "ReactivePower"), -15.0, 0.01))
    s.wait("grid reactive power", lambda: near(s.get("meter", "ReactivePower"), 10 + 15, 0.01))
    s.put("meter", "LoadPower", 150.0)
    s.put("meter", "PvPower", 0.0)
    s.wait("load knob", lambda: near(s.get("meter", "ActivePower"), 150 - 100))
    s.put("bms", "RackMaxDisChaCur", 50.0)
    s.wait("discharge held to the BMS current limit",
           lambda: near(s.get("pcs", "ActivePower"), s.get("bms", "RackVoltage") * 50.0 / 1000.0, 0.2))
    s.put("bms", "RackMaxDisChaCur", 150.0)
    # Phase set-points rule once written, until the total set-point changes.
    s.put("pcs", "PhaseASet", 10.0)
    s.put("pcs", "PhaseBSet", 5.0)
    s.wait("PCS follows its phase set-points",
           lambda: near(s.get("pcs", "ActivePower"), 15.0, 0.01) and near(s.get("pcs", "PhaseAPower"), 10.0, 0.1))
    s.put("pcs", "ActPowSet", 30.0)
    s.wait("PCS follows its total set-point again", lambda: near(s.get("pcs", "PhaseBPower"), 10.0, 0.1))
    # A held output stays whatever the set-point, and follows it again once released.
    s.put("pcs", "HoldOutput", 1)
    s.put("pcs", "ActPowSet", 5.0)
    time.sleep(0.5)
    check(near(s.get("pcs", "ActivePower"), 30.0, 0.01), "a held PCS followed its set-point")
    s.put("pcs", "HoldOutput", 0)
    s.wait("released PCS follows its set-point", lambda: near(s.get("pcs", "ActivePower"), 5.0, 0.01))
    s.put("pcs", "ActPowSet", 30.0)
    s.wait("PCS back at 30 kW", lambda: near(s.get("pcs", "ActivePower"), 30.0, 0.01))

    # A BMS warning raised by a test stays as written.
    warn = sim.point("bms", "CellVolHighWarn3")
    s.put("bms", "CellVolHighWarn3", 1 << warn.bits[0])
    s.wait("warning raised", lambda: s.get("bms", "CellVolHighWarn3") == 1)
    time.sleep(0.5)  # a few plant steps
    check(s.get("bms", "CellVolHighWarn3") == 1 and s.get("bms", "CellVolHighWarn2") == 0, "warning kept")
    s.put("bms", "CellVolHighWarn3", 0)
    check(s.get("bms", "CellVolHighWarn3") == 0, "warning cleared")
    s.put("bms", "CellMaxOverride", 4300)
    s.wait("cell voltage override", lambda: s.get("bms", "RackMaxVoltage") == 4300)
    s.put("bms", "CellMaxOverride", 0)
    s.wait("cell voltage model", lambda: s.get("bms", "RackMaxVoltage") < 4000)

    # The rack temperature knob; the TMS and the air conditioner answer as units 2 and 3 of the BMS's server.
    s.put("bms", "RackTempSet", 35.0)
    s.wait("rack temperature set", lambda: near(s.get("bms", "RackMaxTemp"), 35.0, 0.01))
    s.put("bms", "RackTempSet", 20.0)
    s.wait("lowest temperature follows down", lambda: near(s.get("bms", "RackMinTemp"), 20.0, 0.01))
    s.put("bms", "RackTempSet", sim.NO_TEMP)
    s.wait("rack temperature model", lambda: near(s.get("bms", "RackMinTemp"), 24.0, 0.01))
    s.put("tms", "WorkMode", 1)
    s.put("ac", "OnOff", 1)
    check(s.get("tms", "WorkMode") == 1 and s.get("ac", "OnOff") == 1, "TMS and AC commands kept")
    check(s.get("bms", "RackRunState") is not None and s.raw("bms", "hr", 0, 1, unit=2) == [1],
          "unit 2 of the BMS's server is not the TMS")
    check(s.raw("pcs", "hr", 0, 1, unit=3) is None, "the PCS's server answers unit 3")

    # PCS fault and its reset.
    s.put("pcs", "DevFault", 1)
    s.wait("fault stops the PCS", lambda: s.get("pcs", "RunStatu") == 2 and s.get("pcs", "ActivePower") == 0)
    check(s.get("pcs", "DevFault") == 1 and s.get("pcs", "TotalFailure") == 0, "fault bits")
    s.put("pcs", "FaultRst", 1)
    s.wait("fault reset", lambda: s.get("pcs", "DevFault") == 0 and s.get("pcs", "FaultRst") == 0)
    s.wait("PCS runs again", lambda: near(s.get("pcs", "ActivePower"), 30.0, 0.01))

    # The contactor, then off.
    s.put("bms", "Connect", 0)
    s.wait("open contactor stops the PCS",
           lambda: s.get("bms", "ContactorState") == 0 and s.get("pcs", "ActivePower") == 0)
    s.put("bms", "Connect", 1)
    s.wait("closed contactor", lambda: near(s.get("pcs", "ActivePower"), 30.0, 0.01))
    s.put("pcs", "StartStopCtr", sim.PCS_OFF)
    s.wait("PCS off", lambda: s.get("pcs", "ActivePower") == 0 and s.get("pcs", "RunStatu") == 0)

    # The spare input follows its knob; the breaker-closed input follows the spare coil.
    for state in (1, 0):
        s.put("bms", "SpareInputSet", state)
        s.wait(f"spare input {state}", lambda: s.get("bms", "SpareInput") == state)
        check(s.get("bms", "SpareCoilState") == 1 - state, "the spare coil's input moved with the spare input")
        s.put("bms", "SpareCoil", state)
        s.wait(f"spare coil's input {state}", lambda: s.get("bms", "SpareCoilState") == state)

    # Frozen: no answer; thawed: answers on the old and on new connections.
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        check(s.raw("meter", "ir", 0, 2) is None, "a frozen simulator answers")
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    s.connect()
    s.wait("thawed simulator answers", lambda: s.raw("meter", "ir", 0, 2) is not None)
    s.put("pcs", "StartStopCtr", sim.PCS_ON)
    s.wait("thawed plant runs", lambda: near(s.get("pcs", "ActivePower"), 30.0, 0.01))

    # The silenced meter: its measurements go unanswered, its knobs, the
    # PCS and the BMS still answer, and clearing the knob ends it.
    s.put("meter", "Silent", 1)
    check(s.raw("meter", "ir", 0, 2) is None, "a silent meter answers a measurement read")
    check(s.get("meter", "Silent") == 1, "a silent meter's knob does not answer")
    check(s.get("pcs", "RunStatu") == 1, "the PCS is silent with the meter")
    s.put("meter", "Silent", 0)
    s.connect()
    s.wait("meter answers again", lambda: s.raw("meter", "ir", 0, 2) is not None)

    # The frozen meter: its measurements stay as they were while the plant
    # goes on, and clearing the knob shows the plant again.
    load = s.get("meter", "LoadPower")
    before = s.get("meter", "ActivePower")
    s.put("meter", "Frozen", 1)
    frozen = s.get("meter", "ActivePower")
    s.put("meter", "LoadPower", 10.0)
    time.sleep(0.6)  # three plant steps: none may reach the registers
    check(s.get("meter", "ActivePower") == frozen, "a frozen meter's reading moves")
    check(near(frozen, before), f"the knob moved the reading: {before} -> {frozen}")
    s.put("meter", "Frozen", 0)
    s.wait("a thawed meter shows the load", lambda: near(s.get("meter", "ActivePower"), frozen + 10.0 - load))
    s.put("meter", "LoadPower", load)

    # Clients that come and go.
    for _ in range(20):
        s.connect()
        s.get("bms", "SOC")
    # One that leaves half a request behind.
    with socket.create_connection(("127.0.0.1", s.ports["pcs"])) as half:
        half.sendall(b"\x00\x01\x00\x00\x00\x06\x01")
    s.connect()
    check(s.get("pcs", "RunStatu") == 1, "answers after a half request")


def read_request(unit, function, addr, count):
    """A Modbus TCP read request (transaction 1)."""
    return struct.pack(">HHHBBHH", 1, 0, 6, unit, function, addr, count)


def listening_addresses(pid):
    """The (address, port) of every TCP socket that process pid listens
    on, from /proc: what it bound, whatever other processes bind."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    out = []
    with open(f"/proc/{pid}/net/tcp", encoding="ascii") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state != "0A" or inode not in inodes:  # 0A: LISTEN
                continue
            addr, port = local.split(":")
            out.append((socket.inet_ntoa(struct.pack("<I", int(addr, 16))), int(port, 16)))
    return out


def check_host_and_peers():
    """--host, --meter-peers and --pcs-writes on a simulator of their own."""
    host, client = "127.0.0.2", "127.0.0.3"
    with tempfile.TemporaryDirectory() as tmp:
        peers = os.path.join(tmp, "peers")
        writes = os.path.join(tmp, "writes")
        proc, ports = start_sim(["--host", host, "--meter-peers", peers, "--pcs-writes", writes])
        try:
            # Its own sockets: a test beside it may listen on 127.0.0.1
            # at one of the same port numbers.
            bound = listening_addresses(proc.pid)
            for dev, port in zip(("meter", "pcs", "bms"), ports):
                check((host, port) in bound, f"the {dev} does not listen on {host}:{port} ({bound})")
                check(("127.0.0.1", port) not in bound and ("0.0.0.0", port) not in bound,
                      f"the {dev} listens on another address than {host} ({bound})")
            site = Site(ports, host=host)
            try:
                check(near(site.get("pcs", "Frequency"), 50.0, 0.01), f"the PCS does not answer on {host}")
                site.put("pcs", "ActPowSet", 12.5)  # 125 in two words, ABCD
                site.put("pcs", "StartStopCtr", sim.PCS_OFF)
            finally:
                site.close()
            with open(writes, encoding="utf-8") as f:
                written = [line.split()[1:] for line in f.read().splitlines()]
            act = sim.point("pcs", "ActPowSet").addr
            start_stop = sim.point("pcs", "StartStopCtr").addr
            check(written == [["16", str(act), "0", "125"], ["6", str(start_stop), str(sim.PCS_OFF)]],
                  f"--pcs-writes lines: {written}")
            start = time.time()
            with socket.create_connection((host, ports[0]), timeout=WAIT, source_address=(client, 0)) as c:
                # Measurements (4) of unit 1; unit 5: no answer, no line; knobs (3) of unit 1.
                for unit, function in ((1, 4), (5, 4), (1, 3)):
                    c.sendall(read_request(unit, function, 0, 2))
                    c.settimeout(WAIT if unit == 1 else 0.5)
                    try:
                        answer = c.recv(256)
                    except TimeoutError:
                        answer = b""
                    check((len(answer) >= 9) == (unit == 1), f"answer to unit {unit}: {answer!r}")
            lines = []
            deadline = time.monotonic() + WAIT
            while len(lines) < 2 and time.monotonic() < deadline:
                with open(peers, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                time.sleep(0.05)
            check(len(lines) == 2, f"--meter-peers lines: {lines}")
            for text, function in zip(lines, ("4", "3")):
                when, addr, unit, fc = text.split()
                check(start - 1 <= float(when) <= time.time() + 1, f"time of {text!r}")
                check((addr, unit, fc) == (client, "1", function), f"--meter-peers line {text!r}")
        finally:
            proc.terminate()
            proc.wait(timeout=WAIT)


def run_own(extra, what, run):
    """A simulator of its own on free ports with the arguments extra: its
    "ports" line names the servers of what (beside the meter, PCS and BMS),
    run(site) checks it."""
    cmd = [sys.executable, os.path.join(HERE, "site_sim.py"), "--meter-port", "0", "--pcs-port", "0",
           "--bms-port", "0"] + extra
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    site = None
    try:
        line = proc.stdout.readline().strip()
        check(line.startswith("ports "), f"no ports line with {what}: {line!r}, status {proc.poll()}")
        ports = json.loads(line[len("ports "):])
        check(sorted(ports) == sorted(["bms", "meter", "pcs", what]), f"ports line {line!r}")
        check(proc.stdout.readline().strip() == "ready", f"simulator with {what} did not get ready")
        site = Site([ports["meter"], ports["pcs"], ports["bms"]])
        site.ports[what] = ports[what]
        site.connect()
        run(site)
    finally:
        if site is not None:
            site.close()
        proc.terminate()
        proc.wait(timeout=WAIT)


def check_mppt():
    """The MPPT charger on a simulator of its own started with --mppt-port."""
    run_own(["--mppt-port", "0", "--capacity-kwh", "1", "--load-kw", "60", "--pv-kw", "20", "--mppt-pv-kw", "40",
             "--mppt-rated-kw", "50"], "mppt", run_mppt_checks)


def run_mppt_checks(s):
    check(s.raw("mppt", "ir", 0, 1, unit=2) is None, "the MPPT's server answers unit 2")
    check(s.get("mppt", "OnOff") == 0 and s.get("mppt", "RunStatu") == 0, "the MPPT does not start off")
    check(s.get("mppt", "OutPower") == 0.0, "a stopped MPPT delivers power")
    check(near(s.get("mppt", "PvVoltage"), 620.0, 0.01), "PV voltage while PV is available")

    # Running with the PCS off: it charges the battery alone, the grid does not see it.
    s.put("bms", "SetSoc", 50.0)
    s.put("mppt", "PowerSet", 30.0)
    check(near(s.get("mppt", "PowerSet"), 30.0, 0.01), "MPPT set-point reads back")
    s.put("mppt", "OnOff", 1)
    s.wait("MPPT follows its set-point", lambda: near(s.get("mppt", "OutPower"), 30.0, 0.01))
    check(s.get("mppt", "RunStatu") == 1, "MPPT run state not running")
    s.wait("the battery takes the MPPT's power", lambda: near(s.get("bms", "RackPower"), -30.0, 0.01))
    check(s.get("bms", "RackCurrent") < 0 and s.get("bms", "RackRunState") == 1, "rack current not charging")
    check(near(s.get("mppt", "OutVoltage"), s.get("bms", "RackVoltage"), 1.0), "MPPT output voltage is not the bus")
    check(near(s.get("mppt", "OutCurrent"), 30.0 * 1000.0 / s.get("mppt", "OutVoltage"), 0.2), "MPPT current")
    check(near(s.get("meter", "ActivePower"), 60 - 20), "the grid meter sees the MPPT")
    soc = s.get("bms", "SOC")
    s.wait("SOC rises on PV", lambda: s.get("bms", "SOC") >= soc + 1.0)

    # Held to the PV available and to the rating.
    s.put("mppt", "PowerSet", 45.0)
    s.wait("MPPT held to the PV available", lambda: near(s.get("mppt", "OutPower"), 40.0, 0.01))
    s.put("mppt", "PvAvailable", 10.0)
    s.wait("PV available knob", lambda: near(s.get("mppt", "OutPower"), 10.0, 0.01))
    s.put("mppt", "PvAvailable", 0.0)
    s.wait("no PV, no output", lambda: s.get("mppt", "OutPower") == 0.0 and s.get("mppt", "PvVoltage") == 0.0)
    s.put("mppt", "PvAvailable", 100.0)
    s.put("mppt", "PowerSet", 80.0)
    s.wait("MPPT held to its rating", lambda: near(s.get("mppt", "OutPower"), 50.0, 0.01))

    # Beside a discharging PCS the battery gives the difference.
    s.put("bms", "SetSoc", 50.0)
    s.put("mppt", "PowerSet", 30.0)
    s.put("pcs", "ActPowSet", 20.0)
    s.put("pcs", "StartStopCtr", sim.PCS_ON)
    s.wait("rack power = PCS - MPPT", lambda: near(s.get("pcs", "ActivePower"), 20.0, 0.01)
           and near(s.get("bms", "RackPower"), 20.0 - 30.0, 0.01))
    s.wait("the grid sees the PCS only", lambda: near(s.get("meter", "ActivePower"), 60 - 20 - 20))

    # A full battery takes nothing: the MPPT gives what the PCS draws.
    s.put("bms", "SetSoc", 100.0)
    s.wait("full battery curtails the MPPT to the PCS's draw",
           lambda: near(s.get("mppt", "OutPower"), 20.0, 0.01) and near(s.get("bms", "RackPower"), 0.0, 0.01))
    check(s.get("mppt", "RunStatu") == 1, "a curtailed MPPT is not running")
    s.put("pcs", "StartStopCtr", sim.PCS_OFF)
    s.wait("full battery, idle PCS: MPPT at 0", lambda: s.get("mppt", "OutPower") == 0.0)
    time.sleep(0.5)  # a few plant steps
    check(near(s.get("bms", "SOC"), 100.0, 0.01), "a full battery charged past 100")

    # Its fault word stops it; cleared, it runs again.
    s.put("bms", "SetSoc", 50.0)
    s.wait("MPPT runs again below full", lambda: near(s.get("mppt", "OutPower"), 30.0, 0.01))
    s.put("mppt", "DevFault", 1)
    s.wait("fault stops the MPPT", lambda: s.get("mppt", "RunStatu") == 2 and s.get("mppt", "OutPower") == 0.0)
    s.put("mppt", "DevFault", 0)
    s.wait("cleared MPPT runs", lambda: near(s.get("mppt", "OutPower"), 30.0, 0.01))
    s.put("mppt", "OnOff", 0)
    s.wait("MPPT off", lambda: s.get("mppt", "OutPower") == 0.0 and s.get("mppt", "RunStatu") == 0)
    s.wait("battery idle again", lambda: near(s.get("bms", "RackPower"), 0.0, 0.01))


def check_ac():
    """The local controllers and the PV inverter on a simulator of their own."""
    run_own(["--lc-port", "0", "--lc-max-kw", "50,30", "--lc-delay-s", "1", "--pv-inverter", "--load-kw", "60",
             "--pv-kw", "20"], "lc", run_ac_checks)


def run_ac_checks(s):
    check(s.raw("lc1", "hr", 16, 1, unit=3) is None, "the local controllers' server answers unit 3")
    for lc, limit in (("lc1", 50.0), ("lc2", 30.0)):
        check(s.get(lc, "OnOffStatus") == 0 and s.get(lc, "ConnectStatus") == 1, f"{lc} does not start stopped, connected")
        check(near(s.get(lc, "MaxDischaPower"), limit, 0.01) and near(s.get(lc, "MaxChargePower"), limit, 0.01),
              f"{lc} limits")
        check(s.get(lc, "LcCapacity") == 100 and s.get(lc, "SysStatus") == 0, f"{lc} capacity and status")
    s.wait("grid power = load - PV", lambda: near(s.get("meter", "ActivePower"), 60 - 0))

    # A command is followed only after the delay; the set-point at once, within the limit.
    s.put("lc1", "SetPower", 40.0)
    s.put("lc2", "SetPower", 40.0)
    s.put("lc1", "OnOff", 1)
    s.put("lc2", "OnOff", 1)
    time.sleep(0.3)
    check(s.get("lc1", "OnOffStatus") == 0, "lc1 followed its on/off at once")
    check(s.get("lc1", "ActivePower") == 0.0, "a stopped controller delivers power")
    s.wait("both run", lambda: s.get("lc1", "OnOffStatus") == 1 and s.get("lc2", "OnOffStatus") == 1)
    s.wait("each follows its set-point within its limit",
           lambda: near(s.get("lc1", "ActivePower"), 40.0, 0.01) and near(s.get("lc2", "ActivePower"), 30.0, 0.01))
    check(s.get("lc1", "PhaseAPower") in (13, 14), "lc1 phase power")
    s.wait("grid power = load - controllers", lambda: near(s.get("meter", "ActivePower"), 60 - 70))
    s.put("lc2", "SetPower", -20.0)
    s.wait("lc2 charges", lambda: near(s.get("lc2", "ActivePower"), -20.0, 0.01))
    soc = s.get("lc1", "SOC")
    s.wait("lc1's SOC falls while it discharges", lambda: s.get("lc1", "SOC") < soc)
    s.put("lc1", "SetConnect", 0)
    time.sleep(0.3)
    check(s.get("lc1", "ConnectStatus") == 1, "lc1 followed its connection at once")
    s.wait("lc1 islands", lambda: s.get("lc1", "ConnectStatus") == 0)
    check(s.get("lc2", "ConnectStatus") == 1, "lc2 followed lc1's command")

    # The PV inverter beside the meter: its switch and set-point, up to the PV available.
    check(s.get("pv", "RunStatu") == 0 and s.get("pv", "ActivePower") == 0.0, "the PV inverter does not start off")
    s.put("pv", "PowerSet", 10.0)
    s.put("pv", "OnOff", 1)
    s.wait("PV follows its set-point", lambda: near(s.get("pv", "ActivePower"), 10.0, 0.01) and s.get("pv", "RunStatu") == 1)
    s.put("pv", "PowerSet", 35.0)
    s.wait("PV held to the PV available", lambda: near(s.get("pv", "ActivePower"), 20.0, 0.01))
    s.wait("the grid sees the PV", lambda: near(s.get("meter", "ActivePower"), 60 - 20 - 40 + 20))
    s.put("lc1", "OnOff", 0)
    s.wait("lc1 stops after its delay", lambda: s.get("lc1", "OnOffStatus") == 0 and s.get("lc1", "ActivePower") == 0.0)


def main():
    check_templates()
    check_codec()
    proc, ports = start_sim(["--capacity-kwh", "1", "--load-kw", "60", "--pv-kw", "20", "--load-kvar", "10"])
    site = None
    try:
        site = Site(ports)
        run_checks(site, proc)
        site.close()
        site = None
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired as exc:
            raise Failure("SIGTERM did not stop the simulator") from exc
        check(rc == 0, f"simulator exited with {rc} on SIGTERM")
    finally:
        if site is not None:
            site.close()
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGCONT)
            proc.kill()
            proc.wait()
    check_host_and_peers()
    check_mppt()
    check_ac()
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAILED: {e}", flush=True)
        sys.exit(1)
