#!/usr/bin/python3
"""Site simulator: a grid meter, a PCS and a BMS as three Modbus TCP servers,
the BMS's server also answering for the battery room's thermal-management
unit (TMS) and air conditioner, and with --mppt-port a fourth server: an
MPPT charger (a DC/DC PV converter on the battery's DC bus).

    site_sim.py --meter-port P1 --pcs-port P2 --bms-port P3 [--mppt-port P4]
                [--lc-port P5 [--lc-max-kw A,B] [--lc-delay-s S]] [--pv-inverter]
                [--host ADDR] [--meter-peers FILE] [knobs]
    site_sim.py --print-map          the register map as a table
    site_sim.py --write-templates D  the device templates into folder D
    site_sim.py --write-microgrid-templates D
                                     the same and the DC microgrid site's
                                     BMS template (sim_bms_microgrid.json)
    site_sim.py --write-ac-microgrid-templates D
                                     the AC microgrid site's templates: the
                                     grid meter's, the local controller's
                                     (sim_lc.json) and the PV inverter's
                                     (sim_pv.json)

Each of the servers listens on its own port on 127.0.0.1 only (or
on the one address --host names, e.g. a test's network namespace's) and
answers unit id 1 only (requests to any other unit, 0 included, get no
answer), except that the BMS's also answers the TMS as unit 2 and the air
conditioner as unit 3, as a battery room's gateway would. A port of 0
binds a free port; the bound ports are then printed as one line
"ports {json}" before "ready" (keys "meter", "pcs", "bms" and, with
--mppt-port, "mppt", with --lc-port "lc"). "ready" is printed (and flushed)
once all listen. Without --mppt-port there is no MPPT: no server, no DC
power of its own, the plant as if it did not exist; likewise without
--lc-port no local controller and without --pv-inverter no PV inverter. SIGTERM or SIGINT stops it with status
0; --exit-on-stdin-eof also stops it when its standard input closes. A port that cannot be bound
ends it with status 2.

--pcs-writes FILE appends one line to FILE for each write request to the
PCS (unit 1, function 5, 6, 15 or 16) before it is carried out, flushed at
once: "<time> <function code> <address> <value> ...", the registers as
written (raw 16-bit words), so that a test tells every value the program
ever put into a set-point register, not only the last one.

--meter-peers FILE appends one line to FILE for each request to unit 1 the
meter's server takes, before it answers (a silent meter's requests too), flushed
at once: "<time> <client address> <unit> <function code>", the time in seconds
since the epoch with milliseconds (time.time()), so that a test tells which
clients poll the meter and since when.

Plant model, stepped every --step-ms (200 ms), with dt the time since the
previous step, at most 1 s (so a frozen simulator, SIGSTOP then SIGCONT,
resumes where it stopped instead of jumping):
- PCS: runs while "StartStopCtr" is 65280 (on; 255 is off), its fault word
  is 0 and the BMS contactor ("Connect" coil) is closed. Running, its
  active power follows "ActPowSet" at once (positive discharges), held to
  +-rating, to the BMS current limits (rack voltage x max current) and to
  0 when the battery is empty (discharge) or full (charge); its reactive
  power follows "ReactPowSet" held to +-rating. Stopped, both are 0.
  Whichever changed last rules: "ActPowSet" (a third per phase) or the
  phase set-points "PhaseASet".."PhaseCSet" (each held to a third of the
  rating; the phase powers then follow them). "RepowerComp" and
  "PowerFactorSet" are only kept. "RunStatu" 0 stopped, 1 running,
  2 fault. Writing 1 to "FaultRst" clears the fault word and the simulator
  sets "FaultRst" back to 0.
- MPPT (with --mppt-port): runs while "OnOff" is 1 and its fault word
  is 0. Running, its output "OutPower" follows "PowerSet" at once, held
  to 0..rating (--mppt-rated-kw) and to the PV power available (the
  "PvAvailable" knob, holding registers 8-9, a float; --mppt-pv-kw
  starts it), and to what the DC bus takes: the PCS's DC draw plus the
  battery's charge room (its charge current limit x rack voltage, 0
  when full), so a full battery with an idle PCS curtails it to 0.
  Stopped, 0. "RunStatu" 0 stopped, 1 running, 2 fault; "OutVoltage" is
  the DC bus (the rack voltage), "OutCurrent" = OutPower x 1000 / bus
  voltage, "PvVoltage" 620 V while PV is available, else 0.
- BMS: the battery power P = PCS P - MPPT P (kW, positive discharging:
  the PCS's DC side takes the MPPT's output first). SOC -= P dt / 3600 /
  capacity x 100, held to 0..100. 240 cells in series; cell voltage
  3.0 V + 0.4 V x SOC/100 (max cell +15 mV, min cell -15 mV); rack current
  = P x 1000 / rack voltage. Charge and discharge counters integrate |P|.
  The warning word and the current limits are never changed by the
  simulator: a test writes them.
- Local controllers (with --lc-port: "lc1" and "lc2", units 1 and 2 of
  their server, the cabinets of an AC-coupled site, each its PCS and
  battery as one device): "OnOffStatus" follows "OnOff" and
  "ConnectStatus" follows "SetConnect" --lc-delay-s (2) after the command
  changed; they start stopped and grid-connected. Running, "ActivePower"
  follows "SetPower" at once, held to +-its limit (--lc-max-kw, one each;
  also its "MaxChargePower" and "MaxDischaPower") and to 0 when its
  battery (--capacity-kwh, --soc) is empty or full; a third on each phase.
  Stopped, 0. The phase set-points are only kept; "SysStatus", the
  prohibitions and the limits are a test's to write.
- PV inverter (with --pv-inverter: "pv", unit 2 of the meter's server):
  running while "OnOff" is 1 ("RunStatu" 1), its output "ActivePower"
  is "PowerSet" held to 0..the PV available, the meter's "PvPower" knob,
  which without the inverter is the PV output itself.
- Grid meter: P = load - PCS P - PV - local controllers' P, Q = load Q -
  PCS Q (positive imports); ActiveEnergy counts imported kWh,
  ReactiveEnergy exported kWh.

Knobs: the command line sets the starting values; the knob registers
(below, not in the templates) change them while it runs. The meter's
"Silent" knob (holding register 6, 1 silent, 0 answering; --meter-silent
starts it silent) leaves every read of its input registers (the
measurements) unanswered, as a meter whose line is cut: the request times
out. Its holding registers (the knobs) still answer, so a test clears it.
The PCS and the BMS are not affected (SIGSTOP freezes them all). Its
"Frozen" knob (holding register 7, 1 frozen) keeps every measurement
register at the value it had, as a meter (or a gateway in front of it)
that goes on answering with a stale reading while the site changes: the
plant goes on, and its energy counters too, but nothing of it reaches the
registers until the knob is cleared. The
PCS's "HoldOutput" knob (holding register 28, 1 held) keeps its active and
reactive output as they are whatever its set-points say, as a PCS that no
longer follows its controller; it still stops when switched off, faulted
or disconnected, and the battery limits still hold. The BMS's spare
discrete input "SpareInput" follows its "SpareInputSet" knob (holding
register 12) at each step; its spare coil "SpareCoil" is kept (a test
reads it back as the output the program drove) and drives the discrete
input "SpareCoilState" at each step, as the closed contact of a breaker
on that coil.

TMS and air conditioner: their command registers ("WorkMode" 0 standby,
1 cooling, 2 heating, 3 self-circulation, 4 automatic; the cooling and
heating targets; "OnOff") are only kept: a test reads them back as what
the program commanded. The BMS's "RackTempSet" knob (holding registers
14-15, a float; -1000, its start value, lets the model rule) sets the
highest rack temperature, and the lowest follows it down.

Register map: MAP below is the one place the addresses live; the table
here is its --print-map, the templates are written from it
(--write-templates), and the self-check compares both with it. Areas: co coil (read 1, written 5), di
discrete input (2), hr holding register (read 3, written 6/16), ir input
register (4). Addresses count from 0. Access: r read point, w read-write
point the program writes, t read point whose register a test writes
(warnings, faults, limits), s read point only in the DC microgrid site's
BMS template (--write-microgrid-templates). Register values are raw = value / scale;
"bits" points are fields (first bit, bit count) of one 16-bit word.

dev   area addr type     order scale acc tag
meter ir      0 float    ABCD      1 r   ActivePower (Active power (kW))
meter ir      2 int      CDAB  0.001 r   ReactivePower (Reactive power (kvar))
meter ir      4 float    ABCD      1 r   ApparentPower (Apparent power (kVA))
meter ir      6 int      AB    0.001 r   PowerFactor (Power factor)
meter ir      7 int      AB      0.1 r   AphaseActivePower (Phase A active power (kW))
meter ir      8 int      AB      0.1 r   BphaseActivePower (Phase B active power (kW))
meter ir      9 int      AB      0.1 r   CphaseActivePower (Phase C active power (kW))
meter ir     10 uint     AB      0.1 r   AphaseVoltage (Phase A voltage (V))
meter ir     11 uint     AB      0.1 r   BphaseVoltage (Phase B voltage (V))
meter ir     12 uint     AB      0.1 r   CphaseVoltage (Phase C voltage (V))
meter ir     13 uint     AB     0.01 r   Frequency (Frequency (Hz))
meter ir     14 uint     ABCD   0.01 r   ActiveEnergy (Imported energy (kWh))
meter ir     16 uint     CDAB   0.01 r   ReactiveEnergy (Exported energy (kWh))
meter ir     18 uint     AB      0.1 r   AphaseCurrent (Phase A current (A))
meter ir     19 uint     AB      0.1 r   BphaseCurrent (Phase B current (A))
meter ir     20 uint     AB      0.1 r   CphaseCurrent (Phase C current (A))
meter hr      0 float    ABCD      1 k   LoadPower (Site load (kW))
meter hr      2 float    ABCD      1 k   LoadReactivePower (Site load reactive power (kvar))
meter hr      4 float    ABCD      1 k   PvPower (PV output (kW))
meter hr      6 uint     AB        1 k   Silent (Measurement reads unanswered (1: silent))
meter hr      7 uint     AB        1 k   Frozen (Measurements no longer updated (1: frozen))
pcs   hr      0 uint     AB        1 w   StartStopCtr (Start/stop)
pcs   hr      1 uint     AB        1 w   WorkMode (Work mode)
pcs   hr      2 uint     AB        1 w   setConnect (Grid connection)
pcs   hr      3 uint     AB        1 w   FaultRst (Fault reset)
pcs   hr      4 int      ABCD    0.1 w   ActPowSet (Active power set-point (kW))
pcs   hr      6 int      CDAB    0.1 w   ReactPowSet (Reactive power set-point (kvar))
pcs   hr      8 uint     AB        1 w   RepowerComp (Reactive compensation)
pcs   hr      9 int      AB    0.001 w   PowerFactorSet (Power factor set-point)
pcs   hr     10 int      AB      0.1 w   PhaseASet (Phase A active power set-point (kW))
pcs   hr     11 int      AB      0.1 w   PhaseBSet (Phase B active power set-point (kW))
pcs   hr     12 int      AB      0.1 w   PhaseCSet (Phase C active power set-point (kW))
pcs   hr     16 uint     AB        1 r   RunStatu (Run state)
pcs   hr     17 bits0+1  AB        1 t   DevFault (Device fault)
pcs   hr     17 bits1+1  AB        1 t   TotalFailure (Total failure)
pcs   hr     18 float    ABCD      1 r   ActivePower (Active power (kW))
pcs   hr     20 float    ABCD      1 r   ReactivePower (Reactive power (kvar))
pcs   hr     22 int      AB      0.1 r   PhaseAPower (Phase A active power (kW))
pcs   hr     23 int      AB      0.1 r   PhaseBPower (Phase B active power (kW))
pcs   hr     24 int      AB      0.1 r   PhaseCPower (Phase C active power (kW))
pcs   hr     25 uint     AB     0.01 r   Frequency (Grid frequency (Hz))
pcs   hr     26 int      AB      0.1 r   HeatSinkTemp (Heat sink temperature (C))
pcs   hr     28 uint     AB        1 k   HoldOutput (Output held whatever the set-point (1: held))
bms   ir      0 uint     AB      0.1 r   SOC (SOC (%))
bms   ir      1 uint     AB        1 r   SOH (SOH (%))
bms   ir      2 uint     AB      0.1 r   RackVoltage (Rack voltage (V))
bms   ir      3 int      AB      0.1 r   RackCurrent (Rack current (A))
bms   ir      4 uint     AB        1 r   RackMaxVoltage (Highest cell voltage (mV))
bms   ir      5 uint     AB        1 r   RackMinVoltage (Lowest cell voltage (mV))
bms   ir      6 int      AB      0.1 r   RackMaxTemp (Highest cell temperature (C))
bms   ir      7 int      AB      0.1 r   RackMinTemp (Lowest cell temperature (C))
bms   ir      8 bits0+4  AB        1 r   RackRunState (Rack state)
bms   ir     10 float    ABCD      1 r   RackPower (Rack power (kW))
bms   ir     12 uint     CDAB    0.1 r   RackChgCap (Chargeable energy (kWh))
bms   ir     14 int      ABCD    0.1 r   RackDsgCap (Dischargeable energy (kWh))
bms   ir     16 uint     ABCD  0.001 r   AllChargeVol (Charged energy (kWh))
bms   ir     18 uint     ABCD  0.001 r   AllDisChargeVol (Discharged energy (kWh))
bms   hr      0 uint     AB      0.1 t   RackMaxChargeCur (Maximum charge current (A))
bms   hr      1 uint     AB      0.1 t   RackMaxDisChaCur (Maximum discharge current (A))
bms   hr      2 bits0+1  AB        1 t   CellVolHighWarn2 (Cell over-voltage level 2)
bms   hr      2 bits1+1  AB        1 t   CellVolHighWarn3 (Cell over-voltage level 3)
bms   hr      2 bits2+1  AB        1 t   RackVolHighWarn2 (Rack over-voltage level 2)
bms   hr      2 bits3+1  AB        1 t   RackVolHighWarn3 (Rack over-voltage level 3)
bms   hr      2 bits4+1  AB        1 t   CellVolLowWarn2 (Cell under-voltage level 2)
bms   hr      2 bits5+1  AB        1 t   CellVolLowWarn3 (Cell under-voltage level 3)
bms   hr      2 bits6+1  AB        1 t   RackVolLowWarn2 (Rack under-voltage level 2)
bms   hr      2 bits7+1  AB        1 t   RackVolLowWarn3 (Rack under-voltage level 3)
bms   hr      8 float    ABCD      1 k   SetSoc (SOC override (%, negative: none))
bms   hr     10 uint     AB        1 k   CellMaxOverride (Highest cell voltage override (mV, 0: model))
bms   hr     11 uint     AB        1 k   CellMinOverride (Lowest cell voltage override (mV, 0: model))
bms   hr     12 uint     AB        1 k   SpareInputSet (State of the spare discrete input (0/1))
bms   co      0 bool     A         1 w   Connect (High-voltage connection)
bms   di      0 bool     A         1 r   ContactorState (Contactor closed)
bms   di      1 bool     A         1 r   SpareInput (Spare input)
bms   co      1 bool     A         1 w   SpareCoil (Spare output)
bms   di      2 bool     A         1 s   SpareCoilState (Spare output closed)
bms   hr     14 float    ABCD      1 k   RackTempSet (Highest rack temperature (C, -1000: model))
tms   hr      0 uint     AB        1 w   WorkMode (Work mode)
tms   hr      1 int      AB        1 w   CoolTemp (Cooling target (C))
tms   hr      2 int      AB        1 w   HeatTemp (Heating target (C))
ac    hr      0 uint     AB        1 w   OnOff (Run)
mppt  hr      0 uint     AB        1 w   OnOff (Run)
mppt  hr      2 int      ABCD    0.1 w   PowerSet (Output power set-point (kW))
mppt  hr      4 bits0+1  AB        1 t   DevFault (Device fault)
mppt  hr      8 float    ABCD      1 k   PvAvailable (PV power available (kW))
mppt  ir      0 uint     AB        1 r   RunStatu (Run state)
mppt  ir      2 float    ABCD      1 r   OutPower (Output power (kW))
mppt  ir      4 uint     AB      0.1 r   OutVoltage (Output (DC bus) voltage (V))
mppt  ir      5 int      AB      0.1 r   OutCurrent (Output current (A))
mppt  ir      6 uint     AB      0.1 r   PvVoltage (PV input voltage (V))
lc    hr      0 uint     AB        1 w   OnOff (Start/stop)
lc    hr      1 uint     AB        1 w   SetConnect (Grid connection)
lc    hr      2 int      ABCD    0.1 w   SetPower (Active power set-point (kW))
lc    hr      4 int      ABCD    0.1 w   SetPhaseAPower (Phase A active power set-point (kW))
lc    hr      6 int      ABCD    0.1 w   SetPhaseBPower (Phase B active power set-point (kW))
lc    hr      8 int      ABCD    0.1 w   SetPhaseCPower (Phase C active power set-point (kW))
lc    hr     16 uint     AB        1 r   OnOffStatus (Running)
lc    hr     17 uint     AB        1 r   ConnectStatus (Grid-connected)
lc    hr     18 float    ABCD      1 r   ActivePower (Active power (kW))
lc    hr     20 uint     AB      0.1 r   SOC (SOC (%))
lc    hr     21 uint     AB        1 t   SysStatus (System status (0: usable))
lc    hr     22 uint     AB        1 r   ProhibiteCha (Charging prohibited)
lc    hr     23 uint     AB        1 r   ProhibiteDisc (Discharging prohibited)
lc    hr     24 int      AB        1 r   PhaseAPower (Phase A active power (kW))
lc    hr     25 int      AB        1 r   PhaseBPower (Phase B active power (kW))
lc    hr     26 int      AB        1 r   PhaseCPower (Phase C active power (kW))
lc    hr     27 float    ABCD      1 t   MaxChargePower (Maximum charge power (kW))
lc    hr     29 float    ABCD      1 t   MaxDischaPower (Maximum discharge power (kW))
lc    hr     31 uint     AB        1 r   LcCapacity (Capacity share)
pv    hr      0 uint     AB        1 w   OnOff (Run)
pv    hr      2 int      ABCD    0.1 w   PowerSet (Output power set-point (kW))
pv    hr      8 uint     AB        1 r   RunStatu (Run state)
pv    ir      0 float    ABCD      1 r   ActivePower (Active power (kW))
pv    ir      2 float    ABCD      1 r   ReactivePower (Reactive power (kvar))

How a test raises a BMS warning: write the BMS holding register 2 (unit 1)
with the warning's bit set, e.g. 1 << 0 for "CellVolHighWarn2"; 0 clears
all. A PCS fault: write the PCS holding register 17 (bit 0 "DevFault",
bit 1 "TotalFailure"). An MPPT fault: write the MPPT's holding register 4
(bit 0 "DevFault"); 0 clears it.
"""
import argparse
import asyncio
import json
import logging
import math
import os
import signal
import struct
import sys
import threading
import time
from dataclasses import dataclass
from typing import Optional, Tuple

UNIT = 1
HOST = "127.0.0.1"
PCS_ON = 0xFF00   # 65280
PCS_OFF = 0x00FF  # 255
CELLS = 240
NO_TEMP = -1000.0  # "RackTempSet": the model's temperature


@dataclass(frozen=True)
class Point:
    dev: str     # "meter", "pcs", "bms"
    area: str    # "co", "di", "hr", "ir"
    addr: int
    tag: str
    type: str    # "bool", "int", "uint", "float", "bits"
    order: str   # "A", "AB", "ABCD", "CDAB"
    scale: float
    access: str  # "r", "w", "t" (template points); "k" (knob, not in the templates);
    #              "s" (read point of the microgrid BMS template only)
    name: str
    bits: Optional[Tuple[int, int]] = None  # (first bit, bit count) of a "bits" point
    desc: Optional[str] = None

    @property
    def size(self):
        return 2 if self.order in ("ABCD", "CDAB") else 1

    @property
    def tag_type(self):
        return "float" if self.type == "float" or self.scale != 1 else "int"


P = Point
ONOFF = "0:Normal;1:Alarm;"
MAP = [
    # ---- grid meter ---------------------------------------------------------------------------
    P("meter", "ir", 0, "ActivePower", "float", "ABCD", 1, "r", "Active power (kW)"),
    P("meter", "ir", 2, "ReactivePower", "int", "CDAB", 0.001, "r", "Reactive power (kvar)"),
    P("meter", "ir", 4, "ApparentPower", "float", "ABCD", 1, "r", "Apparent power (kVA)"),
    P("meter", "ir", 6, "PowerFactor", "int", "AB", 0.001, "r", "Power factor"),
    P("meter", "ir", 7, "AphaseActivePower", "int", "AB", 0.1, "r", "Phase A active power (kW)"),
    P("meter", "ir", 8, "BphaseActivePower", "int", "AB", 0.1, "r", "Phase B active power (kW)"),
    P("meter", "ir", 9, "CphaseActivePower", "int", "AB", 0.1, "r", "Phase C active power (kW)"),
    P("meter", "ir", 10, "AphaseVoltage", "uint", "AB", 0.1, "r", "Phase A voltage (V)"),
    P("meter", "ir", 11, "BphaseVoltage", "uint", "AB", 0.1, "r", "Phase B voltage (V)"),
    P("meter", "ir", 12, "CphaseVoltage", "uint", "AB", 0.1, "r", "Phase C voltage (V)"),
    P("meter", "ir", 13, "Frequency", "uint", "AB", 0.01, "r", "Frequency (Hz)"),
    P("meter", "ir", 14, "ActiveEnergy", "uint", "ABCD", 0.01, "r", "Imported energy (kWh)"),
    P("meter", "ir", 16, "ReactiveEnergy", "uint", "CDAB", 0.01, "r", "Exported energy (kWh)"),
    P("meter", "ir", 18, "AphaseCurrent", "uint", "AB", 0.1, "r", "Phase A current (A)"),
    P("meter", "ir", 19, "BphaseCurrent", "uint", "AB", 0.1, "r", "Phase B current (A)"),
    P("meter", "ir", 20, "CphaseCurrent", "uint", "AB", 0.1, "r", "Phase C current (A)"),
    P("meter", "hr", 0, "LoadPower", "float", "ABCD", 1, "k", "Site load (kW)"),
    P("meter", "hr", 2, "LoadReactivePower", "float", "ABCD", 1, "k", "Site load reactive power (kvar)"),
    P("meter", "hr", 4, "PvPower", "float", "ABCD", 1, "k", "PV output (kW)"),
    P("meter", "hr", 6, "Silent", "uint", "AB", 1, "k", "Measurement reads unanswered (1: silent)"),
    P("meter", "hr", 7, "Frozen", "uint", "AB", 1, "k", "Measurements no longer updated (1: frozen)"),
    # ---- PCS: commands ------------------------------------------------------------------------
    P("pcs", "hr", 0, "StartStopCtr", "uint", "AB", 1, "w", "Start/stop", desc="255:Off;65280:On;"),
    P("pcs", "hr", 1, "WorkMode", "uint", "AB", 1, "w", "Work mode"),
    P("pcs", "hr", 2, "setConnect", "uint", "AB", 1, "w", "Grid connection", desc="0:Off-grid;1:On-grid;"),
    P("pcs", "hr", 3, "FaultRst", "uint", "AB", 1, "w", "Fault reset", desc="0:Normal;1:Reset;"),
    P("pcs", "hr", 4, "ActPowSet", "int", "ABCD", 0.1, "w", "Active power set-point (kW)"),
    P("pcs", "hr", 6, "ReactPowSet", "int", "CDAB", 0.1, "w", "Reactive power set-point (kvar)"),
    P("pcs", "hr", 8, "RepowerComp", "uint", "AB", 1, "w", "Reactive compensation", desc="0:Off;1:On;"),
    P("pcs", "hr", 9, "PowerFactorSet", "int", "AB", 0.001, "w", "Power factor set-point"),
    P("pcs", "hr", 10, "PhaseASet", "int", "AB", 0.1, "w", "Phase A active power set-point (kW)"),
    P("pcs", "hr", 11, "PhaseBSet", "int", "AB", 0.1, "w", "Phase B active power set-point (kW)"),
    P("pcs", "hr", 12, "PhaseCSet", "int", "AB", 0.1, "w", "Phase C active power set-point (kW)"),
    # ---- PCS: state ---------------------------------------------------------------------------
    P("pcs", "hr", 16, "RunStatu", "uint", "AB", 1, "r", "Run state", desc="0:Stopped;1:Running;2:Fault;"),
    P("pcs", "hr", 17, "DevFault", "bits", "AB", 1, "t", "Device fault", bits=(0, 1), desc=ONOFF),
    P("pcs", "hr", 17, "TotalFailure", "bits", "AB", 1, "t", "Total failure", bits=(1, 1), desc=ONOFF),
    P("pcs", "hr", 18, "ActivePower", "float", "ABCD", 1, "r", "Active power (kW)"),
    P("pcs", "hr", 20, "ReactivePower", "float", "ABCD", 1, "r", "Reactive power (kvar)"),
    P("pcs", "hr", 22, "PhaseAPower", "int", "AB", 0.1, "r", "Phase A active power (kW)"),
    P("pcs", "hr", 23, "PhaseBPower", "int", "AB", 0.1, "r", "Phase B active power (kW)"),
    P("pcs", "hr", 24, "PhaseCPower", "int", "AB", 0.1, "r", "Phase C active power (kW)"),
    P("pcs", "hr", 25, "Frequency", "uint", "AB", 0.01, "r", "Grid frequency (Hz)"),
    P("pcs", "hr", 26, "HeatSinkTemp", "int", "AB", 0.1, "r", "Heat sink temperature (C)"),
    P("pcs", "hr", 28, "HoldOutput", "uint", "AB", 1, "k", "Output held whatever the set-point (1: held)"),
    # ---- BMS: measurements --------------------------------------------------------------------
    P("bms", "ir", 0, "SOC", "uint", "AB", 0.1, "r", "SOC (%)"),
    P("bms", "ir", 1, "SOH", "uint", "AB", 1, "r", "SOH (%)"),
    P("bms", "ir", 2, "RackVoltage", "uint", "AB", 0.1, "r", "Rack voltage (V)"),
    P("bms", "ir", 3, "RackCurrent", "int", "AB", 0.1, "r", "Rack current (A)"),
    P("bms", "ir", 4, "RackMaxVoltage", "uint", "AB", 1, "r", "Highest cell voltage (mV)"),
    P("bms", "ir", 5, "RackMinVoltage", "uint", "AB", 1, "r", "Lowest cell voltage (mV)"),
    P("bms", "ir", 6, "RackMaxTemp", "int", "AB", 0.1, "r", "Highest cell temperature (C)"),
    P("bms", "ir", 7, "RackMinTemp", "int", "AB", 0.1, "r", "Lowest cell temperature (C)"),
    P("bms", "ir", 8, "RackRunState", "bits", "AB", 1, "r", "Rack state", bits=(0, 4),
      desc="0:Idle;1:Charging;2:Discharging;"),
    P("bms", "ir", 10, "RackPower", "float", "ABCD", 1, "r", "Rack power (kW)"),
    P("bms", "ir", 12, "RackChgCap", "uint", "CDAB", 0.1, "r", "Chargeable energy (kWh)"),
    P("bms", "ir", 14, "RackDsgCap", "int", "ABCD", 0.1, "r", "Dischargeable energy (kWh)"),
    P("bms", "ir", 16, "AllChargeVol", "uint", "ABCD", 0.001, "r", "Charged energy (kWh)"),
    P("bms", "ir", 18, "AllDisChargeVol", "uint", "ABCD", 0.001, "r", "Discharged energy (kWh)"),
    # ---- BMS: limits and warnings (written by tests) ------------------------------------------
    P("bms", "hr", 0, "RackMaxChargeCur", "uint", "AB", 0.1, "t", "Maximum charge current (A)"),
    P("bms", "hr", 1, "RackMaxDisChaCur", "uint", "AB", 0.1, "t", "Maximum discharge current (A)"),
    P("bms", "hr", 2, "CellVolHighWarn2", "bits", "AB", 1, "t", "Cell over-voltage level 2", bits=(0, 1), desc=ONOFF),
    P("bms", "hr", 2, "CellVolHighWarn3", "bits", "AB", 1, "t", "Cell over-voltage level 3", bits=(1, 1), desc=ONOFF),
    P("bms", "hr", 2, "RackVolHighWarn2", "bits", "AB", 1, "t", "Rack over-voltage level 2", bits=(2, 1), desc=ONOFF),
    P("bms", "hr", 2, "RackVolHighWarn3", "bits", "AB", 1, "t", "Rack over-voltage level 3", bits=(3, 1), desc=ONOFF),
    P("bms", "hr", 2, "CellVolLowWarn2", "bits", "AB", 1, "t", "Cell under-voltage level 2", bits=(4, 1), desc=ONOFF),
    P("bms", "hr", 2, "CellVolLowWarn3", "bits", "AB", 1, "t", "Cell under-voltage level 3", bits=(5, 1), desc=ONOFF),
    P("bms", "hr", 2, "RackVolLowWarn2", "bits", "AB", 1, "t", "Rack under-voltage level 2", bits=(6, 1), desc=ONOFF),
    P("bms", "hr", 2, "RackVolLowWarn3", "bits", "AB", 1, "t", "Rack under-voltage level 3", bits=(7, 1), desc=ONOFF),
    P("bms", "hr", 8, "SetSoc", "float", "ABCD", 1, "k", "SOC override (%, negative: none)"),
    P("bms", "hr", 10, "CellMaxOverride", "uint", "AB", 1, "k", "Highest cell voltage override (mV, 0: model)"),
    P("bms", "hr", 11, "CellMinOverride", "uint", "AB", 1, "k", "Lowest cell voltage override (mV, 0: model)"),
    P("bms", "hr", 12, "SpareInputSet", "uint", "AB", 1, "k", "State of the spare discrete input (0/1)"),
    # ---- BMS: contactor -----------------------------------------------------------------------
    P("bms", "co", 0, "Connect", "bool", "A", 1, "w", "High-voltage connection", desc="0:Open;1:Closed;"),
    P("bms", "di", 0, "ContactorState", "bool", "A", 1, "r", "Contactor closed", desc="0:Open;1:Closed;"),
    # ---- BMS: a spare input and output for the site's own wiring (linkage rules) -------------
    P("bms", "di", 1, "SpareInput", "bool", "A", 1, "r", "Spare input", desc="0:Open;1:Closed;"),
    P("bms", "co", 1, "SpareCoil", "bool", "A", 1, "w", "Spare output", desc="0:Open;1:Closed;"),
    P("bms", "di", 2, "SpareCoilState", "bool", "A", 1, "s", "Spare output closed", desc="0:Open;1:Closed;"),
    P("bms", "hr", 14, "RackTempSet", "float", "ABCD", 1, "k", "Highest rack temperature (C, -1000: model)"),
    # ---- TMS (unit 2) and air conditioner (unit 3) on the BMS's server ------------------------
    P("tms", "hr", 0, "WorkMode", "uint", "AB", 1, "w", "Work mode",
      desc="0:Standby;1:Cooling;2:Heating;3:Circulation;4:Automatic;"),
    P("tms", "hr", 1, "CoolTemp", "int", "AB", 1, "w", "Cooling target (C)"),
    P("tms", "hr", 2, "HeatTemp", "int", "AB", 1, "w", "Heating target (C)"),
    P("ac", "hr", 0, "OnOff", "uint", "AB", 1, "w", "Run", desc="0:Off;1:On;"),
    # ---- MPPT charger (a server of its own with --mppt-port) ----------------------------------
    P("mppt", "hr", 0, "OnOff", "uint", "AB", 1, "w", "Run", desc="0:Off;1:On;"),
    P("mppt", "hr", 2, "PowerSet", "int", "ABCD", 0.1, "w", "Output power set-point (kW)"),
    P("mppt", "hr", 4, "DevFault", "bits", "AB", 1, "t", "Device fault", bits=(0, 1), desc=ONOFF),
    P("mppt", "hr", 8, "PvAvailable", "float", "ABCD", 1, "k", "PV power available (kW)"),
    P("mppt", "ir", 0, "RunStatu", "uint", "AB", 1, "r", "Run state", desc="0:Stopped;1:Running;2:Fault;"),
    P("mppt", "ir", 2, "OutPower", "float", "ABCD", 1, "r", "Output power (kW)"),
    P("mppt", "ir", 4, "OutVoltage", "uint", "AB", 0.1, "r", "Output (DC bus) voltage (V)"),
    P("mppt", "ir", 5, "OutCurrent", "int", "AB", 0.1, "r", "Output current (A)"),
    P("mppt", "ir", 6, "PvVoltage", "uint", "AB", 0.1, "r", "PV input voltage (V)"),
    # ---- local controller of a cabinet (units 1 and 2 of a server of its own with --lc-port) --
    P("lc", "hr", 0, "OnOff", "uint", "AB", 1, "w", "Start/stop", desc="0:Off;1:On;"),
    P("lc", "hr", 1, "SetConnect", "uint", "AB", 1, "w", "Grid connection", desc="0:Off-grid;1:On-grid;"),
    P("lc", "hr", 2, "SetPower", "int", "ABCD", 0.1, "w", "Active power set-point (kW)"),
    P("lc", "hr", 4, "SetPhaseAPower", "int", "ABCD", 0.1, "w", "Phase A active power set-point (kW)"),
    P("lc", "hr", 6, "SetPhaseBPower", "int", "ABCD", 0.1, "w", "Phase B active power set-point (kW)"),
    P("lc", "hr", 8, "SetPhaseCPower", "int", "ABCD", 0.1, "w", "Phase C active power set-point (kW)"),
    P("lc", "hr", 16, "OnOffStatus", "uint", "AB", 1, "r", "Running", desc="0:Stopped;1:Running;"),
    P("lc", "hr", 17, "ConnectStatus", "uint", "AB", 1, "r", "Grid-connected", desc="0:Off-grid;1:On-grid;"),
    P("lc", "hr", 18, "ActivePower", "float", "ABCD", 1, "r", "Active power (kW)"),
    P("lc", "hr", 20, "SOC", "uint", "AB", 0.1, "r", "SOC (%)"),
    P("lc", "hr", 21, "SysStatus", "uint", "AB", 1, "t", "System status (0: usable)"),
    P("lc", "hr", 22, "ProhibiteCha", "uint", "AB", 1, "r", "Charging prohibited"),
    P("lc", "hr", 23, "ProhibiteDisc", "uint", "AB", 1, "r", "Discharging prohibited"),
    P("lc", "hr", 24, "PhaseAPower", "int", "AB", 1, "r", "Phase A active power (kW)"),
    P("lc", "hr", 25, "PhaseBPower", "int", "AB", 1, "r", "Phase B active power (kW)"),
    P("lc", "hr", 26, "PhaseCPower", "int", "AB", 1, "r", "Phase C active power (kW)"),
    P("lc", "hr", 27, "MaxChargePower", "float", "ABCD", 1, "t", "Maximum charge power (kW)"),
    P("lc", "hr", 29, "MaxDischaPower", "float", "ABCD", 1, "t", "Maximum discharge power (kW)"),
    P("lc", "hr", 31, "LcCapacity", "uint", "AB", 1, "r", "Capacity share"),
    # ---- PV inverter (unit 2 of the meter's server with --pv-inverter) -------------------------
    P("pv", "hr", 0, "OnOff", "uint", "AB", 1, "w", "Run", desc="0:Off;1:On;"),
    P("pv", "hr", 2, "PowerSet", "int", "ABCD", 0.1, "w", "Output power set-point (kW)"),
    P("pv", "hr", 8, "RunStatu", "uint", "AB", 1, "r", "Run state", desc="0:Stopped;1:Running;"),
    P("pv", "ir", 0, "ActivePower", "float", "ABCD", 1, "r", "Active power (kW)"),
    P("pv", "ir", 2, "ReactivePower", "float", "ABCD", 1, "r", "Reactive power (kvar)"),
]
del P

# Poll blocks of the templates: (device, area, first address, count, scan rate in ms).
POLLS = [
    ("meter", "ir", 0, 21, 1000),
    ("pcs", "hr", 0, 13, 1000),
    ("pcs", "hr", 16, 11, 500),
    ("bms", "ir", 0, 20, 1000),
    ("bms", "hr", 0, 3, 1000),
    ("bms", "co", 0, 2, 2000),
    ("bms", "di", 0, 2, 2000),
    ("tms", "hr", 0, 3, 1000),
    ("ac", "hr", 0, 1, 1000),
    ("mppt", "hr", 0, 5, 1000),
    ("mppt", "ir", 0, 7, 500),
    ("lc", "hr", 0, 10, 1000),
    ("lc", "hr", 16, 16, 500),
    ("pv", "hr", 0, 9, 1000),
    ("pv", "ir", 0, 4, 500),
]

# Size of each device's tables; reads outside them answer exception 2.
TABLES = {
    "meter": {"hr": 8, "ir": 24},
    "pcs": {"hr": 32},
    "bms": {"co": 4, "di": 4, "hr": 16, "ir": 24},
    "tms": {"hr": 8},
    "ac": {"hr": 4},
    "mppt": {"hr": 12, "ir": 8},
    "lc": {"hr": 40},
    "pv": {"hr": 12, "ir": 8},
}

# The devices each server answers for (the first: the server's name), and
# the units that are not 1.
SERVED = {"meter": ("meter", "pv"), "pcs": ("pcs",), "bms": ("bms", "tms", "ac"), "mppt": ("mppt",),
          "lc": ("lc1", "lc2")}
UNITS = {"tms": 2, "ac": 3, "pv": 2, "lc1": 1, "lc2": 2}
# Devices a server answers for only when asked (--pv-inverter), and the
# register layout each simulated device has when it is not its own name.
OPTIONAL = {"pv"}
KIND = {"lc1": "lc", "lc2": "lc"}
LCS = ("lc1", "lc2")


def server_of(dev):
    return next(server for server, devs in SERVED.items() if dev in devs)


def unit_of(dev):
    return UNITS.get(dev, UNIT)

FUNCTION_CODE = {"co": 1, "di": 2, "hr": 3, "ir": 4}

# The device templates: file, device class of "info", adapter name, model, adapter functions.
TEMPLATES = {
    "meter": ("sim_grid_meter.json", "METER", "grid", "SIM-GRID-METER", [
        {"function": "get_power", "tagname": "ActivePower"},
        {"function": "get_repower", "tagname": "ReactivePower"},
    ]),
    "pcs": ("sim_pcs.json", "PCS", "gsstes", "SIM-PCS-100", [
        {"function": "set_power", "tagname": "ActPowSet"},
        {"function": "get_power", "tagname": "ActivePower"},
        {"function": "set_repower", "tagname": "ReactPowSet"},
        {"function": "get_repower", "tagname": "ReactivePower"},
        {"function": "set_onoff", "value_maps": [{"tagname": "StartStopCtr", "map_in": 1, "map_out": PCS_ON},
                                                 {"tagname": "StartStopCtr", "map_in": 0, "map_out": PCS_OFF}]},
        {"function": "get_onoff", "value_maps": [{"tagname": "StartStopCtr", "map_in": 1, "map_out": PCS_ON},
                                                 {"tagname": "StartStopCtr", "map_in": 0, "map_out": PCS_OFF}]},
        {"function": "set_connect", "tagname": "setConnect"},
        {"function": "get_connect", "tagname": "setConnect"},
        {"function": "set_mode", "tagname": "WorkMode"},
        {"function": "get_mode", "tagname": "WorkMode"},
        {"function": "fault_rst", "tagname": "FaultRst"},
        {"function": "get_power_A", "tagname": "PhaseAPower"},
        {"function": "get_power_B", "tagname": "PhaseBPower"},
        {"function": "get_power_C", "tagname": "PhaseCPower"},
        {"function": "set_power_A", "tagname": "PhaseASet"},
        {"function": "set_power_B", "tagname": "PhaseBSet"},
        {"function": "set_power_C", "tagname": "PhaseCSet"},
        {"function": "set_repower_comp", "tagname": "RepowerComp"},
        {"function": "set_powerfactor", "tagname": "PowerFactorSet"},
    ]),
    "bms": ("sim_bms.json", "BMS", "bms", "SIM-BMS-200", [
        {"function": "get_power", "tagname": "RackPower"},
        {"function": "set_connect", "tagname": "Connect"},
        {"function": "get_connect", "tagname": "Connect"},
    ]),
    "tms": ("sim_tms.json", "TMS", "tms", "SIM-TMS-10", [
        {"function": "set_mode", "tagname": "WorkMode"},
        {"function": "get_mode", "tagname": "WorkMode"},
        {"function": "set_cool", "tagname": "CoolTemp"},
        {"function": "set_heat", "tagname": "HeatTemp"},
    ]),
    "ac": ("sim_ac.json", "AC", "ac", "SIM-AC-5", [
        {"function": "set_onoff", "tagname": "OnOff"},
        {"function": "get_onoff", "tagname": "OnOff"},
    ]),
    "mppt": ("sim_mppt.json", "MPPT", "absolute", "SIM-MPPT-50", [
        {"function": "set_power", "tagname": "PowerSet"},
        {"function": "get_power", "tagname": "OutPower"},
        {"function": "set_onoff", "tagname": "OnOff"},
        {"function": "get_onoff", "tagname": "OnOff"},
        {"function": "get_vol", "tagname": "OutVoltage"},
        {"function": "get_cur", "tagname": "OutCurrent"},
    ]),
}


# The AC microgrid site's devices: a cabinet's local controller and a PV
# inverter (--write-ac-microgrid-templates).
AC_TEMPLATES = {
    "lc": ("sim_lc.json", "LC", "lc", "SIM-LC-50", []),
    "pv": ("sim_pv.json", "PV", "absolute_PV", "SIM-PV-50", [
        {"function": "set_power", "tagname": "PowerSet"},
        {"function": "get_power", "tagname": "ActivePower"},
        {"function": "get_repower", "tagname": "ReactivePower"},
        {"function": "set_onoff", "tagname": "OnOff"},
        {"function": "get_onoff", "tagname": "RunStatu"},
    ]),
}
AC_SITE_TEMPLATES = ("meter", "lc", "pv")


def point(dev, tag):
    kind = KIND.get(dev, dev)
    for p in MAP:
        if p.dev == kind and p.tag == tag:
            return p
    raise KeyError(f"{dev}.{tag}")


# ---- register codec ------------------------------------------------------------------------------

def encode(p, value):
    """The register (or bit) values of point p holding value."""
    if p.type == "bool":
        return [bool(value)]
    if p.type == "float":
        hi, lo = struct.unpack(">HH", struct.pack(">f", value / p.scale))
        return [hi, lo] if p.order == "ABCD" else [lo, hi]
    raw = int(round(value / p.scale))
    bits = 16 * p.size
    if p.type == "int":
        raw = max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, raw)) & ((1 << bits) - 1)
    else:
        raw = max(0, min((1 << bits) - 1, raw))
    if p.size == 1:
        return [raw]
    hi, lo = raw >> 16, raw & 0xFFFF
    return [hi, lo] if p.order == "ABCD" else [lo, hi]


def decode(p, regs):
    """The value of point p from its register (or bit) values."""
    if p.type == "bool":
        return 1 if regs[0] else 0
    if p.type == "bits":
        first, count = p.bits
        return (regs[0] >> first) & ((1 << count) - 1)
    words = list(regs[:p.size])
    if p.order == "CDAB":
        words.reverse()
    if p.type == "float":
        return struct.unpack(">f", struct.pack(">HH", *words))[0] * p.scale
    raw = words[0] if p.size == 1 else (words[0] << 16) | words[1]
    bits = 16 * p.size
    if p.type == "int" and raw >= 1 << (bits - 1):
        raw -= 1 << bits
    return raw * p.scale


class Device:
    """One device's register image, read and written by point."""

    def __init__(self, dev, blocks):
        self.dev = dev
        self.blocks = blocks  # area -> data block

    def get(self, tag):
        p = point(self.dev, tag)
        return decode(p, self.blocks[p.area].getValues(p.addr, p.size))

    def set(self, tag, value):
        p = point(self.dev, tag)
        block = self.blocks[p.area]
        if p.type == "bits":
            first, count = p.bits
            mask = ((1 << count) - 1) << first
            word = block.getValues(p.addr, 1)[0]
            block.setValues(p.addr, [(word & ~mask) | ((int(value) << first) & mask)])
        else:
            block.setValues(p.addr, encode(p, value))


# ---- plant model ---------------------------------------------------------------------------------

class LocalController:
    """A cabinet's local controller behind --lc-port: its PCS and battery as
    one device that follows "OnOff" and "SetConnect" after --lc-delay-s and
    "SetPower" at once, within its limit."""

    def __init__(self, dev, args, limit_kw):
        self.dev, self.a, self.limit = dev, args, limit_kw
        self.soc = min(100.0, max(0.0, args.soc))
        self.pending = {}  # status point -> (value, due time)
        self.commanded = {"OnOff": 0, "SetConnect": 1}
        dev.set("OnOff", 0)
        dev.set("SetConnect", 1)
        dev.set("OnOffStatus", 0)
        dev.set("ConnectStatus", 1)
        dev.set("MaxChargePower", limit_kw)
        dev.set("MaxDischaPower", limit_kw)
        dev.set("LcCapacity", 100)
        dev.set("SOC", self.soc)

    def step(self, dt, now):
        """The controller's step: its output (kW, positive discharging)."""
        dev = self.dev
        for command, status in (("OnOff", "OnOffStatus"), ("SetConnect", "ConnectStatus")):
            value = dev.get(command)
            if value != self.commanded[command]:
                self.commanded[command] = value
                self.pending[status] = (value, now + self.a.lc_delay_s)
        for status, (value, due) in list(self.pending.items()):
            if now >= due:
                dev.set(status, value)
                del self.pending[status]
        p_kw = 0.0
        if dev.get("OnOffStatus") == 1:
            p_kw = min(self.limit, max(-self.limit, dev.get("SetPower")))
            if (p_kw > 0 and self.soc <= 0.0) or (p_kw < 0 and self.soc >= 100.0):
                p_kw = 0.0
        self.soc = min(100.0, max(0.0, self.soc - p_kw * dt / 3600.0 / self.a.capacity_kwh * 100.0))
        dev.set("ActivePower", p_kw)
        dev.set("SOC", self.soc)
        for phase in "ABC":
            dev.set(f"Phase{phase}Power", p_kw / 3.0)
        return p_kw


def step_pv_inverter(pv, available):
    """The PV inverter's step: its output (kW), what it is told up to the PV
    available while it runs."""
    running = pv.get("OnOff") == 1
    p_kw = max(0.0, min(pv.get("PowerSet"), available)) if running else 0.0
    pv.set("RunStatu", 1 if running else 0)
    pv.set("ActivePower", p_kw)
    pv.set("ReactivePower", 0.0)
    return p_kw


class Plant:
    def __init__(self, args, meter, pcs, bms, mppt=None, lcs=(), pv=None):
        self.a = args
        self.meter, self.pcs, self.bms, self.mppt = meter, pcs, bms, mppt
        self.lcs = [LocalController(dev, args, limit) for dev, limit in zip(lcs, args.lc_limits)]
        self.pv = pv
        self.clock = 0.0
        self.soc = min(100.0, max(0.0, args.soc))
        self.imported = 0.0
        self.exported = 0.0
        self.charged = 0.0
        self.discharged = 0.0
        self.total_set = 0.0
        self.phase_set = (0.0, 0.0, 0.0)
        self.per_phase = False
        self.p_kw = self.q_kvar = 0.0  # the output of the last step
        meter.set("LoadPower", args.load_kw)
        meter.set("LoadReactivePower", args.load_kvar)
        meter.set("PvPower", args.pv_kw)
        meter.set("Silent", 1 if args.meter_silent else 0)
        pcs.set("StartStopCtr", PCS_ON if args.pcs_on else PCS_OFF)
        pcs.set("setConnect", 1)
        bms.set("RackMaxChargeCur", args.bms_max_current)
        bms.set("RackMaxDisChaCur", args.bms_max_current)
        bms.set("SetSoc", -1.0)
        bms.set("RackTempSet", NO_TEMP)
        bms.set("Connect", 1)
        if mppt is not None:
            mppt.set("PvAvailable", args.mppt_pv_kw)
        self.step(0.0)

    def cell_voltage(self):
        return 3.0 + 0.4 * self.soc / 100.0

    def step_mppt(self, bus_v, bus_room):
        """The MPPT's step: its output (kW), at most bus_room, the power the
        DC bus takes now; 0 without an MPPT."""
        mppt, a = self.mppt, self.a
        if mppt is None:
            return 0.0
        fault = mppt.blocks["hr"].getValues(point("mppt", "DevFault").addr, 1)[0] != 0
        running = mppt.get("OnOff") == 1 and not fault
        available = max(0.0, mppt.get("PvAvailable"))
        p_kw = 0.0
        if running:
            p_kw = max(0.0, min(mppt.get("PowerSet"), a.mppt_rated_kw, available, bus_room))
        mppt.set("RunStatu", 2 if fault else (1 if running else 0))
        mppt.set("OutPower", p_kw)
        mppt.set("OutVoltage", bus_v)
        mppt.set("OutCurrent", p_kw * 1000.0 / bus_v)
        mppt.set("PvVoltage", 620.0 if available > 0 else 0.0)
        return p_kw

    def step(self, dt):
        meter, pcs, bms, a = self.meter, self.pcs, self.bms, self.a
        override = bms.get("SetSoc")
        if override >= 0:
            self.soc = min(100.0, override)
            bms.set("SetSoc", -1.0)
        if pcs.get("FaultRst") == 1:
            pcs.blocks["hr"].setValues(point("pcs", "DevFault").addr, [0])
            pcs.set("FaultRst", 0)
        fault = pcs.blocks["hr"].getValues(point("pcs", "DevFault").addr, 1)[0] != 0
        bms.set("SpareInput", 1 if bms.get("SpareInputSet") else 0)
        bms.set("SpareCoilState", bms.get("SpareCoil"))
        closed = bool(bms.get("Connect"))
        running = pcs.get("StartStopCtr") == PCS_ON and not fault and closed
        rack_v = CELLS * self.cell_voltage()
        # The set-point written last rules: the total, or the three phases.
        total_set = pcs.get("ActPowSet")
        phase_set = tuple(pcs.get(f"Phase{x}Set") for x in "ABC")
        if phase_set != self.phase_set:
            self.per_phase = True
        if total_set != self.total_set:
            self.per_phase = False
        self.total_set, self.phase_set = total_set, phase_set
        third = a.pcs_rated_kw / 3.0
        phases = [min(third, max(-third, v)) for v in phase_set] if self.per_phase else [total_set / 3.0] * 3
        p_kw = q_kvar = 0.0
        if running and pcs.get("HoldOutput"):
            p_kw, q_kvar = self.p_kw, self.q_kvar
        elif running:
            p_kw = min(a.pcs_rated_kw, max(-a.pcs_rated_kw, sum(phases)))
            q_kvar = min(a.pcs_rated_kw, max(-a.pcs_rated_kw, pcs.get("ReactPowSet")))
        if running:
            p_kw = min(p_kw, rack_v * bms.get("RackMaxDisChaCur") / 1000.0)
            p_kw = max(p_kw, -rack_v * bms.get("RackMaxChargeCur") / 1000.0)
            if (p_kw > 0 and self.soc <= 0.0) or (p_kw < 0 and self.soc >= 100.0):
                p_kw = 0.0
        self.p_kw, self.q_kvar = p_kw, q_kvar
        charge_room = rack_v * bms.get("RackMaxChargeCur") / 1000.0 if self.soc < 100.0 else 0.0
        mppt_kw = self.step_mppt(rack_v, max(0.0, p_kw + charge_room))
        battery_kw = p_kw - mppt_kw
        energy = battery_kw * dt / 3600.0  # kWh, positive discharged
        self.soc = min(100.0, max(0.0, self.soc - energy / a.capacity_kwh * 100.0))
        if energy > 0:
            self.discharged += energy
        else:
            self.charged -= energy

        pcs.set("RunStatu", 2 if fault else (1 if running else 0))
        pcs.set("ActivePower", p_kw)
        pcs.set("ReactivePower", q_kvar)
        share = sum(phases)
        for phase, v in zip("ABC", phases):
            pcs.set(f"Phase{phase}Power", p_kw * v / share if abs(share) > 1e-9 else p_kw / 3.0)
        pcs.set("Frequency", 50.0)
        pcs.set("HeatSinkTemp", 30.0 + 15.0 * abs(p_kw) / a.pcs_rated_kw)

        cell_v = self.cell_voltage()
        rack_v = CELLS * cell_v
        current = battery_kw * 1000.0 / rack_v
        cell_max = bms.get("CellMaxOverride") or round(cell_v * 1000.0 + 15)
        cell_min = bms.get("CellMinOverride") or round(cell_v * 1000.0 - 15)
        bms.set("SOC", self.soc)
        bms.set("SOH", a.soh)
        bms.set("RackVoltage", rack_v)
        bms.set("RackCurrent", current)
        bms.set("RackMaxVoltage", cell_max)
        bms.set("RackMinVoltage", cell_min)
        rack_max = bms.get("RackTempSet")
        if rack_max <= NO_TEMP:
            rack_max = 26.5 + 4.0 * abs(p_kw) / a.pcs_rated_kw
        bms.set("RackMaxTemp", rack_max)
        bms.set("RackMinTemp", min(24.0, rack_max))
        bms.set("RackRunState", 0 if abs(current) < 0.5 else (2 if current > 0 else 1))
        bms.set("RackPower", battery_kw)
        bms.set("RackChgCap", (100.0 - self.soc) / 100.0 * a.capacity_kwh)
        bms.set("RackDsgCap", self.soc / 100.0 * a.capacity_kwh * a.soh / 100.0)
        bms.set("AllChargeVol", self.charged)
        bms.set("AllDisChargeVol", self.discharged)
        bms.set("ContactorState", 1 if closed else 0)

        self.clock += dt
        lc_kw = sum(lc.step(dt, self.clock) for lc in self.lcs)
        pv_kw = meter.get("PvPower") if self.pv is None else step_pv_inverter(self.pv, meter.get("PvPower"))
        grid_p = meter.get("LoadPower") - p_kw - pv_kw - lc_kw
        grid_q = meter.get("LoadReactivePower") - q_kvar
        grid_s = math.hypot(grid_p, grid_q)
        if grid_p > 0:
            self.imported += grid_p * dt / 3600.0
        else:
            self.exported -= grid_p * dt / 3600.0
        if meter.get("Frozen"):
            return
        meter.set("ActivePower", grid_p)
        meter.set("ReactivePower", grid_q)
        meter.set("ApparentPower", grid_s)
        meter.set("PowerFactor", grid_p / grid_s if grid_s > 1e-6 else 1.0)
        voltages = {"A": 230.1, "B": 229.8, "C": 230.4}
        for phase, volts in voltages.items():
            meter.set(f"{phase}phaseActivePower", grid_p / 3.0)
            meter.set(f"{phase}phaseVoltage", volts)
            meter.set(f"{phase}phaseCurrent", grid_s / 3.0 * 1000.0 / volts)
        meter.set("Frequency", 50.0)
        meter.set("ActiveEnergy", self.imported)
        meter.set("ReactiveEnergy", self.exported)


# ---- servers -------------------------------------------------------------------------------------

def make_device(dev):
    """The device's register image and its store (one unit of a server)."""
    from pymodbus.datastore import (ModbusSequentialDataBlock,  # pylint: disable=import-outside-toplevel
                                    ModbusSlaveContext)

    class NoTable(ModbusSequentialDataBlock):
        """A table the device does not have: every request is out of range."""

        def validate(self, address, count=1):
            return False

    blocks = {}
    for area in FUNCTION_CODE:
        size = TABLES[KIND.get(dev, dev)].get(area, 0)
        if size == 0:
            blocks[area] = NoTable(0, [0])
        else:
            blocks[area] = ModbusSequentialDataBlock(0, [False if area in ("co", "di") else 0] * size)
    store = ModbusSlaveContext(co=blocks["co"], di=blocks["di"], hr=blocks["hr"], ir=blocks["ir"],
                               zero_mode=True)
    return Device(dev, blocks), store


def silence(meter):
    """The meter's reply filter: no reply to an input-register read (function
    4, or its exception reply) while its "Silent" knob is set."""
    def manipulate(response):
        if meter.get("Silent") and (response.function_code & 0x7F) == FUNCTION_CODE["ir"]:
            response.should_respond = False
        return response, False
    return manipulate


def peer_recorder(path):
    """The request handler of the meter's server with --meter-peers: each
    decoded request adds its line to the file at path."""
    from pymodbus.server.async_io import ModbusConnectedRequestHandler  # pylint: disable=import-outside-toplevel
    out = open(path, "a", encoding="utf-8", buffering=1)  # pylint: disable=consider-using-with

    class Recorded(ModbusConnectedRequestHandler):
        def execute(self, request, *addr):
            out.write(f"{time.time():.3f} {self.client_address[0]} {request.unit_id} {request.function_code}\n")
            super().execute(request, *addr)

    return Recorded


def write_recorder(path):
    """The request handler of the PCS's server with --pcs-writes: each write
    request to unit 1 adds its line to the file at path."""
    from pymodbus.server.async_io import ModbusConnectedRequestHandler  # pylint: disable=import-outside-toplevel
    out = open(path, "a", encoding="utf-8", buffering=1)  # pylint: disable=consider-using-with

    class Recorded(ModbusConnectedRequestHandler):
        def execute(self, request, *addr):
            if request.unit_id == UNIT and request.function_code in (5, 6, 15, 16):
                values = getattr(request, "values", None)
                if values is None:
                    values = [getattr(request, "value", None)]
                words = " ".join(str(int(v)) for v in values if v is not None)
                out.write(f"{time.time():.3f} {request.function_code} {request.address} {words}\n")
            super().execute(request, *addr)

    return Recorded


def watch_stdin(loop, stop):
    def run():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        loop.call_soon_threadsafe(stop.set)
    threading.Thread(target=run, name="stdin", daemon=True).start()


async def run(args):
    from pymodbus.datastore import ModbusServerContext  # pylint: disable=import-outside-toplevel
    from pymodbus.server.async_io import ModbusTcpServer  # pylint: disable=import-outside-toplevel
    from pymodbus.transaction import ModbusSocketFramer  # pylint: disable=import-outside-toplevel

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        watch_stdin(loop, stop)

    devices, servers, tasks = {}, {}, {}
    wanted = [("meter", args.meter_port), ("pcs", args.pcs_port), ("bms", args.bms_port)]
    if args.mppt_port is not None:
        wanted.append(("mppt", args.mppt_port))
    if args.lc_port is not None:
        wanted.append(("lc", args.lc_port))
    asked = {"pv"} if args.pv_inverter else set()
    for dev, port in wanted:
        stores = {}
        for served in SERVED[dev]:
            if served in OPTIONAL and served not in asked:
                continue
            devices[served], stores[unit_of(served)] = make_device(served)
        context = ModbusServerContext(slaves=stores, single=False)
        extra = {}
        if dev == "meter":
            extra["response_manipulator"] = silence(devices[dev])
            if args.meter_peers:
                extra["handler"] = peer_recorder(args.meter_peers)
        if dev == "pcs" and args.pcs_writes:
            extra["handler"] = write_recorder(args.pcs_writes)
        servers[dev] = ModbusTcpServer(context, framer=ModbusSocketFramer, address=(args.host, port),
                                       allow_reuse_address=True, **extra)
        tasks[dev] = asyncio.create_task(servers[dev].serve_forever())
    for dev, server in servers.items():
        await asyncio.wait([server.serving, tasks[dev]], return_when=asyncio.FIRST_COMPLETED)
        if not server.serving.done():
            exc = tasks[dev].exception() if not tasks[dev].cancelled() else None
            print(f"site_sim: cannot listen for the {dev} on {args.host}: {exc}", file=sys.stderr, flush=True)
            for t in tasks.values():
                t.cancel()
            return 2
    ports = {dev: s.server.sockets[0].getsockname()[1] for dev, s in servers.items()}
    if 0 in (port for _, port in wanted):
        print("ports " + json.dumps(ports), flush=True)

    plant = Plant(args, devices["meter"], devices["pcs"], devices["bms"], devices.get("mppt"),
                  [devices[d] for d in LCS if d in devices], devices.get("pv"))
    print("ready", flush=True)
    period = args.step_ms / 1000.0
    last = time.monotonic()
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), timeout=period)
        except asyncio.TimeoutError:
            pass
        now = time.monotonic()
        plant.step(min(1.0, max(0.0, now - last)))
        last = now

    for server in servers.values():
        await server.server_close()
    for t in tasks.values():
        t.cancel()
    await asyncio.gather(*tasks.values(), return_exceptions=True)
    return 0


# ---- map and templates ---------------------------------------------------------------------------

def map_text():
    """The register map as the table at the top of this file."""
    lines = [f"{'dev':5} {'area':4} {'addr':>4} {'type':8} {'order':5} {'scale':>5} acc tag"]
    for p in MAP:
        kind = p.type if p.bits is None else f"bits{p.bits[0]}+{p.bits[1]}"
        lines.append(f"{p.dev:5} {p.area:4} {p.addr:4} {kind:8} {p.order:5} {p.scale:5g} {p.access:3} {p.tag}"
                     f" ({p.name})".rstrip())
    return "\n".join(lines) + "\n"


def template_point(p, prop):
    """The entry of point p in a template's "write_reg" (access "w") or "read_reg"."""
    entry = {"tag": p.tag, "name": p.name, "type": p.tag_type, "property": prop, "scale": p.scale}
    if p.desc:
        entry["desc"] = p.desc
    fc = FUNCTION_CODE[p.area]
    if p.access == "w":
        entry["prot"] = [fc, f"{p.addr}", p.type, p.order]
    else:
        first, count = p.bits if p.bits else (0, 0)
        entry["prot"] = [fc, f"{p.addr}", p.type, p.order, first, count, 0]
    return entry


def template(dev):
    """The template of a device, as a JSON-able object."""
    _, dev_type, adapter, model, functions = TEMPLATES[dev] if dev in TEMPLATES else AC_TEMPLATES[dev]
    info = {"protocol": ["modbus_tcp", "modbus_rtu"], "adapter": adapter, "vendor": "vantor-sim",
            "model": model, "compatible": [model], "version": "1.0", "type": dev_type,
            "user_def": {}}
    read_reg, write_reg = [], []
    for p in MAP:
        if p.dev != dev or p.access in ("k", "s"):
            continue
        entry = template_point(p, "alarm" if p.desc == ONOFF else "realdata")
        (write_reg if p.access == "w" else read_reg).append(entry)
    polls = [{"scan_rate": rate, "prot": [FUNCTION_CODE[area], f"{first}", count]}
             for d, area, first, count, rate in POLLS if d == dev]
    return {"info": info, "poll_list": polls, "read_reg": read_reg, "write_reg": write_reg, "adapter": functions}


def template_text(dev):
    return template_file_text(template(dev), [
        "// Written by tests/peers/site_sim.py --write-templates from its register map;",
        "// change the map there and write the templates again."])


def template_file_text(t, comments):
    """A template object as a file: the comment lines, then one member a line
    and one list item a line."""
    lines = list(comments) + ["{"]
    members = list(t.items())
    for i, (key, value) in enumerate(members):
        end = "," if i + 1 < len(members) else ""
        if isinstance(value, list):
            lines.append(f'  "{key}": [')
            for j, item in enumerate(value):
                lines.append("    " + json.dumps(item, ensure_ascii=False) + ("," if j + 1 < len(value) else ""))
            lines.append("  ]" + end)
        else:
            lines.append(f'  "{key}": {json.dumps(value, ensure_ascii=False)}{end}')
    lines.append("}")
    return "\n".join(lines) + "\n"


# The DC microgrid site's BMS template: the BMS's with the functions the
# microgrid BMS reader asks for and the "s" points (the breaker-closed input
# of its spare coil), in a poll block of their own.
MICROGRID_BMS_TEMPLATE = "sim_bms_microgrid.json"
MICROGRID_BMS_FUNCTIONS = [("SOC", "SOC"), ("get_vol", "RackVoltage"), ("get_cur", "RackCurrent"),
                           ("get_chargecur", "RackMaxChargeCur"), ("get_dischacur", "RackMaxDisChaCur"),
                           ("rackmaxv", "RackMaxVoltage"), ("rackminv", "RackMinVoltage")]


def site_points(dev):
    return [p for p in MAP if p.dev == dev and p.access == "s"]


def microgrid_bms_template():
    t = template("bms")
    t["info"]["model"] = "SIM-BMS-200-MG"
    t["info"]["compatible"] = ["SIM-BMS-200-MG"]
    for p in site_points("bms"):
        t["read_reg"].append(template_point(p, "realdata"))
        t["poll_list"].append({"scan_rate": 1000, "prot": [FUNCTION_CODE[p.area], f"{p.addr}", p.size]})
    t["adapter"] += [{"function": f, "tagname": tag} for f, tag in MICROGRID_BMS_FUNCTIONS]
    return t


def microgrid_bms_template_text():
    return template_file_text(microgrid_bms_template(), [
        "// Written by tests/peers/site_sim.py --write-microgrid-templates from its register map:",
        "// the simulated BMS with the microgrid BMS reader's functions and the breaker-closed input."])


def write_ac_templates(folder):
    """The AC microgrid site's templates: the grid meter, the local
    controller and the PV inverter."""
    os.makedirs(folder, exist_ok=True)
    for dev in AC_SITE_TEMPLATES:
        file = (TEMPLATES.get(dev) or AC_TEMPLATES[dev])[0]
        with open(os.path.join(folder, file), "w", encoding="utf-8") as f:
            f.write(template_text(dev))


def write_templates(folder, microgrid=False):
    os.makedirs(folder, exist_ok=True)
    for dev, (file, *_rest) in TEMPLATES.items():
        with open(os.path.join(folder, file), "w", encoding="utf-8") as f:
            f.write(template_text(dev))
    if microgrid:
        with open(os.path.join(folder, MICROGRID_BMS_TEMPLATE), "w", encoding="utf-8") as f:
            f.write(microgrid_bms_template_text())


def main():
    p = argparse.ArgumentParser(description="Site simulator: grid meter, PCS, BMS and an MPPT over Modbus TCP.")
    p.add_argument("--meter-port", type=int)
    p.add_argument("--pcs-port", type=int)
    p.add_argument("--bms-port", type=int)
    p.add_argument("--mppt-port", type=int, help="serve an MPPT charger on this port (default: no MPPT)")
    p.add_argument("--mppt-pv-kw", type=float, default=40.0,
                   help="PV power available to the MPPT, kW (default 40; knob \"PvAvailable\")")
    p.add_argument("--mppt-rated-kw", type=float, default=50.0, help="MPPT rating, kW (default 50)")
    p.add_argument("--lc-port", type=int,
                   help="serve two cabinets' local controllers, units 1 and 2, on this port (default: none)")
    p.add_argument("--lc-max-kw", default="50,50",
                   help="the two local controllers' charge and discharge limits, kW (default 50,50)")
    p.add_argument("--lc-delay-s", type=float, default=2.0,
                   help="seconds a local controller takes to follow OnOff and SetConnect (default 2)")
    p.add_argument("--pv-inverter", action="store_true",
                   help="a PV inverter as unit 2 of the meter's server; the PvPower knob is then the PV available")
    p.add_argument("--host", default=HOST, help=f"the address the servers listen on (default {HOST})")
    p.add_argument("--meter-peers", metavar="FILE",
                   help="append a line to FILE for each request to the meter: time, client address, unit, function")
    p.add_argument("--pcs-writes", metavar="FILE",
                   help="append a line to FILE for each write to the PCS: time, function, address, words")
    p.add_argument("--load-kw", type=float, default=60.0, help="site load, kW (default 60)")
    p.add_argument("--load-kvar", type=float, default=10.0, help="site load reactive power, kvar (default 10)")
    p.add_argument("--pv-kw", type=float, default=20.0, help="PV output, kW (default 20)")
    p.add_argument("--pcs-rated-kw", type=float, default=100.0, help="PCS rating, kW and kvar (default 100)")
    p.add_argument("--pcs-on", action="store_true", help="start with the PCS switched on")
    p.add_argument("--capacity-kwh", type=float, default=200.0, help="battery capacity, kWh (default 200)")
    p.add_argument("--soc", type=float, default=50.0, help="starting SOC, %% (default 50)")
    p.add_argument("--soh", type=float, default=98.0, help="SOH, %% (default 98)")
    p.add_argument("--bms-max-current", type=float, default=150.0,
                   help="starting charge and discharge current limits, A (default 150)")
    p.add_argument("--meter-silent", action="store_true",
                   help="start with the meter's measurement reads unanswered (knob \"Silent\")")
    p.add_argument("--step-ms", type=int, default=200, help="plant model period, ms (default 200)")
    p.add_argument("--exit-on-stdin-eof", action="store_true", help="stop when standard input closes")
    p.add_argument("--print-map", action="store_true", help="print the register map and exit")
    p.add_argument("--write-templates", metavar="DIR", help="write the device templates into DIR and exit")
    p.add_argument("--write-microgrid-templates", metavar="DIR",
                   help="write the device templates and the DC microgrid site's BMS template into DIR and exit")
    p.add_argument("--write-ac-microgrid-templates", metavar="DIR",
                   help="write the AC microgrid site's templates (grid meter, local controller, PV) into DIR and exit")
    args = p.parse_args()
    if args.print_map:
        sys.stdout.write(map_text())
        return 0
    if args.write_templates:
        write_templates(args.write_templates)
        return 0
    if args.write_microgrid_templates:
        write_templates(args.write_microgrid_templates, microgrid=True)
        return 0
    if args.write_ac_microgrid_templates:
        write_ac_templates(args.write_ac_microgrid_templates)
        return 0
    if None in (args.meter_port, args.pcs_port, args.bms_port):
        p.error("--meter-port, --pcs-port and --bms-port are required")
    if args.capacity_kwh <= 0 or args.pcs_rated_kw <= 0 or args.mppt_rated_kw <= 0 or args.step_ms <= 0:
        p.error("--capacity-kwh, --pcs-rated-kw, --mppt-rated-kw and --step-ms must be positive")
    try:
        limits = [float(x) for x in args.lc_max_kw.split(",")]
    except ValueError:
        limits = []
    if len(limits) != len(LCS) or min(limits) < 0 or args.lc_delay_s < 0:
        p.error("--lc-max-kw takes two limits (kW, not negative) and --lc-delay-s is not negative")
    args.lc_limits = limits
    # Cancelled handlers of closed connections are normal here.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
