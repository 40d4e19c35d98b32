#!/usr/bin/python3
"""A large Modbus TCP site for the benchmarks: its configuration and its devices.

    scale_site.py generate DIR [--channels N] [--sets K] [--recorded R]
    scale_site.py serve DIR [--step-ms MS] [--exit-on-stdin-eof]

generate writes a site into folder DIR (made when missing): a copy of
examples/demo-site (cabinet, EMS and process settings), then on top of it
N Modbus TCP channels (default 60, at most 62: the daemon keeps two of its
64 channels for the "EMS" device and the local controllers), each "127.0.0.1:PORT" on a port that was
free when it was chosen, with K sets (default 1) of four devices on units
1..4K: a PCS, a BMS, a meter and a PV inverter on units 4s+1..4s+4, one
template each in app/template/ (scale_*.json) and all in
app/config/device_config.json. With R > 0 the history is on and the first
ceil(R / devices) read points of every template are recorded every second
("history": "period", the devices' "period" 1), so about R tags are. The first channel's meter is the
grid meter (child type GRID), the others meter their PCS (child type PCS).
Devices are numbered as the control names them: "PCS", "PCS2", ...
DIR/scale_site.json keeps the ports for serve. The last line of the output
says what was written.

Every template has two interval poll blocks of 64 registers at 1000 ms,
input registers 0..63 (function code 4, the measurements) and holding
registers 0..63 (function code 3: state, alarm words, settings, versions
and the set-points the daemon writes), and 72 points that lie wholly in
them. With the two system tags of a device ("Online", "ChannelLock") that
is 74 tags a device: 17,760 for 60 channels, about 20,000 with the "EMS"
device the daemon builds itself.

serve answers every channel of DIR from this one process (asyncio, no
pymodbus): Modbus TCP with MBAP framing, function codes 3, 4, 6 and 16 on
units 1..4K of each port (64 holding and 64 input registers a device; a
read or write outside them gets exception 2, another function code
exception 1, another unit no answer). The measurements drift slowly
(sine waves of minutes) and are recomputed every --step-ms (1000), so
each poll of the daemon stores new values; written registers keep what
was written. "ready" is printed (and flushed) once every port listens.
SIGTERM or SIGINT stops it with status 0, and with --exit-on-stdin-eof so
does the end of its standard input. A port that cannot be bound ends it
with status 2.
"""
import argparse
import asyncio
import json
import math
import os
import random
import shutil
import signal
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
import site_sim  # noqa: E402  pylint: disable=wrong-import-position

HOST = "127.0.0.1"
DEMO_SITE = os.path.join(SOURCE, "examples", "demo-site")
SITE_FILE = "scale_site.json"
MAX_CHANNELS = 62
BLOCK = 64            # registers in each poll block, and in each table of a device
POINTS = 72           # points of every template
SCAN_RATE = 1000
AREAS = ("ir", "hr")  # the two blocks: input registers (4), holding registers (3)
USER_DEF = "frame_timeout=1000;offline_time_interval=10;"
ALARM = "0:Normal;1:Alarm;"


# ---- point tables --------------------------------------------------------------------------------
# A template is two lists of entries, one per block, laid out from address 0
# in order. An entry is one of:
#   m(tag, name, type, order, scale, base, swing)  a measurement ("realdata"),
#       base + swing x a slow sine
#   s(tag, name, type, order, scale, value)        a fixed "system" value
#   w(tag, name, type, order, scale, value, desc)  a set-point (write point)
#   word([bit(tag, name, first, count, prop, value, desc), ...])  fields of
#       one 16-bit register


def m(tag, name, type_, order, scale, base, swing=0.0):
    return ("m", tag, name, type_, order, scale, base, swing)


def s(tag, name, type_, order, scale, value):
    return ("s", tag, name, type_, order, scale, value)


def w(tag, name, type_, order, scale, value=0, desc=None):
    return ("w", tag, name, type_, order, scale, value, desc)


def bit(tag, name, first, count=1, prop="alarm", value=0, desc=ALARM):
    return (tag, name, first, count, prop, value, desc)


def word(*fields):
    return ("bits", fields)


def alarm_word(*tags_and_names):
    return word(*(bit(tag, name, i) for i, (tag, name) in enumerate(tags_and_names)))


PCS = {
    "ir": [
        m("GridVoltageAB", "Grid line voltage AB (V)", "uint", "AB", 0.1, 400.0, 4.0),
        m("GridVoltageBC", "Grid line voltage BC (V)", "uint", "AB", 0.1, 400.5, 4.0),
        m("GridVoltageCA", "Grid line voltage CA (V)", "uint", "AB", 0.1, 399.5, 4.0),
        m("PhaseACurrent", "Phase A current (A)", "int", "AB", 0.1, 60.0, 40.0),
        m("PhaseBCurrent", "Phase B current (A)", "int", "AB", 0.1, 60.0, 40.0),
        m("PhaseCCurrent", "Phase C current (A)", "int", "AB", 0.1, 60.0, 40.0),
        m("ActivePower", "Active power (kW)", "int", "ABCD", 0.1, 40.0, 30.0),
        m("ReactivePower", "Reactive power (kvar)", "int", "ABCD", 0.1, 2.0, 5.0),
        m("ApparentPower", "Apparent power (kVA)", "uint", "ABCD", 0.1, 42.0, 30.0),
        m("PowerFactor", "Power factor", "int", "AB", 0.001, 0.98, 0.01),
        m("Frequency", "Grid frequency (Hz)", "uint", "AB", 0.01, 50.0, 0.03),
        m("PhaseAPower", "Phase A active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("PhaseBPower", "Phase B active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("PhaseCPower", "Phase C active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("DcVoltage", "DC voltage (V)", "uint", "AB", 0.1, 768.0, 12.0),
        m("DcCurrent", "DC current (A)", "int", "AB", 0.1, 52.0, 40.0),
        m("DcPower", "DC power (kW)", "int", "ABCD", 0.1, 41.0, 30.0),
        m("BusVoltagePos", "Positive bus voltage (V)", "uint", "AB", 0.1, 385.0, 3.0),
        m("BusVoltageNeg", "Negative bus voltage (V)", "uint", "AB", 0.1, 384.0, 3.0),
        m("IgbtTempA", "IGBT temperature phase A (C)", "int", "AB", 0.1, 48.0, 6.0),
        m("IgbtTempB", "IGBT temperature phase B (C)", "int", "AB", 0.1, 47.5, 6.0),
        m("IgbtTempC", "IGBT temperature phase C (C)", "int", "AB", 0.1, 48.5, 6.0),
        m("ReactorTemp", "Reactor temperature (C)", "int", "AB", 0.1, 55.0, 5.0),
        m("AmbientTemp", "Ambient temperature (C)", "int", "AB", 0.1, 28.0, 2.0),
        m("CabinetTemp", "Cabinet temperature (C)", "int", "AB", 0.1, 33.0, 3.0),
        m("FanSpeed", "Fan speed (rpm)", "uint", "AB", 1, 2400, 300),
        m("InsulationRes", "Insulation resistance (kOhm)", "uint", "AB", 1, 3000, 50),
        m("MaxChargePower", "Available charge power (kW)", "uint", "AB", 0.1, 100.0),
        m("MaxDischargePower", "Available discharge power (kW)", "uint", "AB", 0.1, 100.0),
        m("DailyChargeEnergy", "Energy charged today (kWh)", "uint", "CDAB", 0.1, 120.0, 5.0),
        m("DailyDischargeEnergy", "Energy discharged today (kWh)", "uint", "CDAB", 0.1, 110.0, 5.0),
        m("TotalChargeEnergy", "Energy charged in total (kWh)", "uint", "ABCD", 0.1, 81234.5, 5.0),
        m("TotalDischargeEnergy", "Energy discharged in total (kWh)", "uint", "ABCD", 0.1, 76543.2, 5.0),
        m("RunHours", "Running time (h)", "uint", "ABCD", 1, 10512),
    ],
    "hr": [
        w("StartStopCtr", "Start/stop", "uint", "AB", 1, 0xFF00, "255:Off;65280:On;"),
        w("WorkMode", "Work mode", "uint", "AB", 1, 0, "0:PQ;1:VF;2:VSG;"),
        w("setConnect", "Grid connection", "uint", "AB", 1, 1, "0:Off-grid;1:On-grid;"),
        w("FaultRst", "Fault reset", "uint", "AB", 1, 0, "0:Normal;1:Reset;"),
        w("ActPowSet", "Active power set-point (kW)", "int", "ABCD", 0.1),
        w("ReactPowSet", "Reactive power set-point (kvar)", "int", "CDAB", 0.1),
        w("RepowerComp", "Reactive compensation", "uint", "AB", 1, 0, "0:Off;1:On;"),
        w("PowerFactorSet", "Power factor set-point", "int", "AB", 0.001, 1.0),
        w("PhaseASet", "Phase A active power set-point (kW)", "int", "AB", 0.1),
        w("PhaseBSet", "Phase B active power set-point (kW)", "int", "AB", 0.1),
        w("PhaseCSet", "Phase C active power set-point (kW)", "int", "AB", 0.1),
        word(bit("RunStatu", "Run state", 0, 4, "realdata", 1, "0:Stopped;1:Running;2:Fault;3:Standby;"),
             bit("GridState", "Grid state", 4, 2, "realdata", 1, "0:Off-grid;1:On-grid;2:Switching;")),
        word(bit("DevFault", "Device fault", 0), bit("TotalFailure", "Total failure", 1),
             bit("DevWarning", "Device warning", 2)),
        alarm_word(("GridOverVolt", "Grid over-voltage"), ("GridUnderVolt", "Grid under-voltage"),
                   ("GridOverFreq", "Grid over-frequency"), ("GridUnderFreq", "Grid under-frequency"),
                   ("DcOverVolt", "DC over-voltage"), ("DcUnderVolt", "DC under-voltage"),
                   ("AcOverCurrent", "AC over-current"), ("IgbtOverTemp", "IGBT over-temperature"),
                   ("InsulationFault", "Insulation fault"), ("IslandingFault", "Islanding detected"),
                   ("FanFault", "Fan fault"), ("AcContactorFault", "AC contactor fault"),
                   ("EmergencyStop", "Emergency stop"), ("BmsCommFault", "BMS communication lost"),
                   ("PhaseSeqFault", "Phase sequence fault"), ("LeakageCurrent", "Leakage current")),
        s("RatedPower", "Rated power (kW)", "uint", "AB", 0.1, 100.0),
        s("RatedVoltage", "Rated AC voltage (V)", "uint", "AB", 0.1, 400.0),
        s("SoftwareVersion", "Software version", "uint", "AB", 1, 312),
        s("HardwareVersion", "Hardware version", "uint", "AB", 1, 21),
        s("ProtocolVersion", "Protocol version", "uint", "AB", 1, 105),
        w("ActPowRampRate", "Active power ramp rate (%/s)", "uint", "AB", 0.1, 10.0),
    ],
}

BMS = {
    "ir": [
        m("SOC", "SOC (%)", "uint", "AB", 0.1, 55.0, 10.0),
        m("SOH", "SOH (%)", "uint", "AB", 1, 98),
        m("RackVoltage", "Rack voltage (V)", "uint", "AB", 0.1, 768.0, 12.0),
        m("RackCurrent", "Rack current (A)", "int", "AB", 0.1, 52.0, 40.0),
        m("RackPower", "Rack power (kW)", "float", "ABCD", 1, 40.0, 30.0),
        m("RackMaxVoltage", "Highest cell voltage (mV)", "uint", "AB", 1, 3335, 20),
        m("RackMinVoltage", "Lowest cell voltage (mV)", "uint", "AB", 1, 3305, 20),
        m("AvgCellVoltage", "Mean cell voltage (mV)", "uint", "AB", 1, 3320, 20),
        m("MaxVoltCellNo", "Cell of the highest voltage", "uint", "AB", 1, 117),
        m("MinVoltCellNo", "Cell of the lowest voltage", "uint", "AB", 1, 42),
        m("CellVoltDiff", "Cell voltage spread (mV)", "uint", "AB", 1, 30, 4),
        m("RackMaxTemp", "Highest cell temperature (C)", "int", "AB", 0.1, 31.5, 3.0),
        m("RackMinTemp", "Lowest cell temperature (C)", "int", "AB", 0.1, 25.0, 2.0),
        m("AvgCellTemp", "Mean cell temperature (C)", "int", "AB", 0.1, 28.0, 2.5),
        m("MaxTempCellNo", "Cell of the highest temperature", "uint", "AB", 1, 201),
        m("MinTempCellNo", "Cell of the lowest temperature", "uint", "AB", 1, 8),
        m("CellTempDiff", "Cell temperature spread (C)", "uint", "AB", 0.1, 6.5, 1.0),
        m("RackChgCap", "Chargeable energy (kWh)", "uint", "CDAB", 0.1, 90.0, 20.0),
        m("RackDsgCap", "Dischargeable energy (kWh)", "uint", "CDAB", 0.1, 108.0, 20.0),
        m("AllChargeVol", "Charged energy (kWh)", "uint", "ABCD", 0.1, 91234.0, 5.0),
        m("AllDisChargeVol", "Discharged energy (kWh)", "uint", "ABCD", 0.1, 86543.0, 5.0),
        m("CycleCount", "Cycles", "uint", "AB", 1, 812),
        m("InsulationPos", "Insulation resistance + (kOhm)", "uint", "AB", 1, 2800, 40),
        m("InsulationNeg", "Insulation resistance - (kOhm)", "uint", "AB", 1, 2750, 40),
        m("RackMaxChargeCur", "Maximum charge current (A)", "uint", "AB", 0.1, 150.0),
        m("RackMaxDisChaCur", "Maximum discharge current (A)", "uint", "AB", 0.1, 150.0),
        m("MaxChargePower", "Maximum charge power (kW)", "uint", "AB", 0.1, 110.0),
        m("MaxDischargePower", "Maximum discharge power (kW)", "uint", "AB", 0.1, 110.0),
        m("ModuleTemp1", "Module 1 temperature (C)", "int", "AB", 0.1, 27.0, 2.0),
        m("ModuleTemp2", "Module 2 temperature (C)", "int", "AB", 0.1, 27.5, 2.0),
        m("ModuleTemp3", "Module 3 temperature (C)", "int", "AB", 0.1, 28.0, 2.0),
        m("ModuleTemp4", "Module 4 temperature (C)", "int", "AB", 0.1, 28.5, 2.0),
        m("ModuleTemp5", "Module 5 temperature (C)", "int", "AB", 0.1, 28.0, 2.0),
        m("ModuleTemp6", "Module 6 temperature (C)", "int", "AB", 0.1, 27.5, 2.0),
        m("ModuleTemp7", "Module 7 temperature (C)", "int", "AB", 0.1, 27.0, 2.0),
        m("ModuleTemp8", "Module 8 temperature (C)", "int", "AB", 0.1, 26.5, 2.0),
        m("PackFanSpeed", "Rack fan speed (rpm)", "uint", "AB", 1, 1800, 200),
        m("ModuleVoltMax", "Highest module voltage (V)", "uint", "AB", 0.1, 96.3, 1.5),
        m("ModuleVoltMin", "Lowest module voltage (V)", "uint", "AB", 0.1, 95.6, 1.5),
    ],
    "hr": [
        w("Connect", "High-voltage connection", "uint", "AB", 1, 1, "0:Open;1:Closed;"),
        w("BmsFaultRst", "Fault reset", "uint", "AB", 1, 0, "0:Normal;1:Reset;"),
        w("BmsHeartBeat", "Heartbeat from the controller", "uint", "AB", 1, 0),
        word(bit("RackRunState", "Rack state", 0, 4, "realdata", 0, "0:Idle;1:Charging;2:Discharging;3:Fault;"),
             bit("ContactorState", "Main contactor closed", 4, 1, "realdata", 1, "0:Open;1:Closed;"),
             bit("PrechargeState", "Pre-charge done", 5, 1, "realdata", 1, "0:No;1:Yes;")),
        alarm_word(("CellVolHighWarn1", "Cell over-voltage level 1"), ("CellVolHighWarn2", "Cell over-voltage level 2"),
                   ("CellVolHighWarn3", "Cell over-voltage level 3"), ("CellVolLowWarn1", "Cell under-voltage level 1"),
                   ("CellVolLowWarn2", "Cell under-voltage level 2"), ("CellVolLowWarn3", "Cell under-voltage level 3"),
                   ("RackVolHighWarn2", "Rack over-voltage level 2"), ("RackVolHighWarn3", "Rack over-voltage level 3"),
                   ("RackVolLowWarn2", "Rack under-voltage level 2"), ("RackVolLowWarn3", "Rack under-voltage level 3"),
                   ("ChgOverCurWarn2", "Charge over-current level 2"),
                   ("DsgOverCurWarn2", "Discharge over-current level 2"),
                   ("CellTempHighWarn2", "Cell over-temperature level 2"),
                   ("CellTempLowWarn2", "Cell under-temperature level 2"),
                   ("InsulationWarn2", "Insulation low level 2"), ("CellVolDiffWarn2", "Cell voltage spread level 2")),
        alarm_word(("BmuCommFault", "Module unit communication lost"), ("ContactorFault", "Contactor fault"),
                   ("FuseFault", "Fuse blown"), ("PrechargeFault", "Pre-charge failed"),
                   ("CurrentSensorFault", "Current sensor fault"), ("FireAlarm", "Fire alarm")),
        s("CellCount", "Cells in series", "uint", "AB", 1, 240),
        s("ModuleCount", "Modules", "uint", "AB", 1, 8),
        s("RatedCapacity", "Rated energy (kWh)", "uint", "AB", 0.1, 215.0),
        s("BmsSoftwareVersion", "Software version", "uint", "AB", 1, 208),
        s("BmsHardwareVersion", "Hardware version", "uint", "AB", 1, 12),
    ],
}

METER = {
    "ir": [
        m("AphaseVoltage", "Phase A voltage (V)", "uint", "AB", 0.1, 230.1, 2.0),
        m("BphaseVoltage", "Phase B voltage (V)", "uint", "AB", 0.1, 229.8, 2.0),
        m("CphaseVoltage", "Phase C voltage (V)", "uint", "AB", 0.1, 230.4, 2.0),
        m("ABLineVoltage", "Line voltage AB (V)", "uint", "AB", 0.1, 398.6, 3.0),
        m("BCLineVoltage", "Line voltage BC (V)", "uint", "AB", 0.1, 398.2, 3.0),
        m("CALineVoltage", "Line voltage CA (V)", "uint", "AB", 0.1, 399.0, 3.0),
        m("AphaseCurrent", "Phase A current (A)", "uint", "AB", 0.01, 62.0, 40.0),
        m("BphaseCurrent", "Phase B current (A)", "uint", "AB", 0.01, 61.0, 40.0),
        m("CphaseCurrent", "Phase C current (A)", "uint", "AB", 0.01, 63.0, 40.0),
        m("NeutralCurrent", "Neutral current (A)", "uint", "AB", 0.01, 1.2, 0.5),
        m("ActivePower", "Active power (kW)", "float", "ABCD", 1, 40.0, 30.0),
        m("ReactivePower", "Reactive power (kvar)", "float", "ABCD", 1, 8.0, 5.0),
        m("ApparentPower", "Apparent power (kVA)", "float", "ABCD", 1, 41.0, 30.0),
        m("PowerFactor", "Power factor", "int", "AB", 0.001, 0.97, 0.02),
        m("AphaseActivePower", "Phase A active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("BphaseActivePower", "Phase B active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("CphaseActivePower", "Phase C active power (kW)", "int", "AB", 0.1, 13.3, 10.0),
        m("AphaseReactivePower", "Phase A reactive power (kvar)", "int", "AB", 0.1, 2.7, 1.5),
        m("BphaseReactivePower", "Phase B reactive power (kvar)", "int", "AB", 0.1, 2.6, 1.5),
        m("CphaseReactivePower", "Phase C reactive power (kvar)", "int", "AB", 0.1, 2.7, 1.5),
        m("AphaseApparentPower", "Phase A apparent power (kVA)", "int", "AB", 0.1, 13.6, 10.0),
        m("BphaseApparentPower", "Phase B apparent power (kVA)", "int", "AB", 0.1, 13.6, 10.0),
        m("CphaseApparentPower", "Phase C apparent power (kVA)", "int", "AB", 0.1, 13.6, 10.0),
        m("AphasePowerFactor", "Phase A power factor", "int", "AB", 0.001, 0.97, 0.02),
        m("BphasePowerFactor", "Phase B power factor", "int", "AB", 0.001, 0.97, 0.02),
        m("CphasePowerFactor", "Phase C power factor", "int", "AB", 0.001, 0.97, 0.02),
        m("Frequency", "Frequency (Hz)", "uint", "AB", 0.01, 50.0, 0.03),
        m("AphaseVoltageThd", "Phase A voltage THD (%)", "uint", "AB", 0.01, 1.8, 0.3),
        m("BphaseVoltageThd", "Phase B voltage THD (%)", "uint", "AB", 0.01, 1.9, 0.3),
        m("CphaseVoltageThd", "Phase C voltage THD (%)", "uint", "AB", 0.01, 1.7, 0.3),
        m("AphaseCurrentThd", "Phase A current THD (%)", "uint", "AB", 0.01, 3.2, 0.6),
        m("BphaseCurrentThd", "Phase B current THD (%)", "uint", "AB", 0.01, 3.1, 0.6),
        m("CphaseCurrentThd", "Phase C current THD (%)", "uint", "AB", 0.01, 3.3, 0.6),
        m("VoltageUnbalance", "Voltage unbalance (%)", "uint", "AB", 0.01, 0.6, 0.2),
        m("CurrentUnbalance", "Current unbalance (%)", "uint", "AB", 0.01, 2.5, 0.8),
        m("ActiveDemand", "Active power demand (kW)", "float", "ABCD", 1, 38.0, 10.0),
        m("MaxActiveDemand", "Highest active power demand this month (kW)", "float", "ABCD", 1, 96.0),
        m("ReactiveDemand", "Reactive power demand (kvar)", "float", "ABCD", 1, 7.5, 3.0),
    ],
    "hr": [
        m("ActiveEnergy", "Imported energy (kWh)", "uint", "ABCD", 0.01, 123456.78, 2.0),
        m("ReactiveEnergy", "Exported energy (kWh)", "uint", "ABCD", 0.01, 23456.78, 2.0),
        m("ImportEnergyT1", "Imported energy, tariff 1 (kWh)", "uint", "ABCD", 0.01, 30864.2, 0.5),
        m("ImportEnergyT2", "Imported energy, tariff 2 (kWh)", "uint", "ABCD", 0.01, 41152.3, 0.5),
        m("ImportEnergyT3", "Imported energy, tariff 3 (kWh)", "uint", "ABCD", 0.01, 30864.1, 0.5),
        m("ImportEnergyT4", "Imported energy, tariff 4 (kWh)", "uint", "ABCD", 0.01, 20576.1, 0.5),
        m("ExportEnergyT1", "Exported energy, tariff 1 (kWh)", "uint", "ABCD", 0.01, 5864.2, 0.5),
        m("ExportEnergyT2", "Exported energy, tariff 2 (kWh)", "uint", "ABCD", 0.01, 7152.3, 0.5),
        m("ExportEnergyT3", "Exported energy, tariff 3 (kWh)", "uint", "ABCD", 0.01, 5864.1, 0.5),
        m("ExportEnergyT4", "Exported energy, tariff 4 (kWh)", "uint", "ABCD", 0.01, 4576.1, 0.5),
        m("InductiveEnergy", "Inductive reactive energy (kvarh)", "uint", "ABCD", 0.01, 18234.5, 0.5),
        m("CapacitiveEnergy", "Capacitive reactive energy (kvarh)", "uint", "ABCD", 0.01, 3234.5, 0.5),
        m("MonthImportEnergy", "Imported energy this month (kWh)", "uint", "ABCD", 0.01, 8123.4, 1.0),
        m("MonthExportEnergy", "Exported energy this month (kWh)", "uint", "ABCD", 0.01, 1234.5, 1.0),
        word(bit("VoltageLossA", "Phase A voltage lost", 0), bit("VoltageLossB", "Phase B voltage lost", 1),
             bit("VoltageLossC", "Phase C voltage lost", 2), bit("PhaseReverse", "Phase sequence reversed", 3),
             bit("CurrentReverseA", "Phase A current reversed", 4),
             bit("CurrentReverseB", "Phase B current reversed", 5),
             bit("CurrentReverseC", "Phase C current reversed", 6), bit("ClockBatteryLow", "Clock battery low", 7)),
        w("CtRatio", "Current transformer ratio", "uint", "AB", 1, 40),
        w("PtRatio", "Voltage transformer ratio", "uint", "AB", 1, 1),
        w("DemandPeriod", "Demand period (min)", "uint", "AB", 1, 15),
        w("ClearDemand", "Demand reset", "uint", "AB", 1, 0, "0:Normal;1:Reset;"),
        s("MeterSerialNo", "Serial number", "uint", "ABCD", 1, 20240117),
        s("MeterConstant", "Meter constant (imp/kWh)", "uint", "AB", 1, 6400),
        s("MeterSoftwareVersion", "Software version", "uint", "AB", 1, 117),
        s("MeterHardwareVersion", "Hardware version", "uint", "AB", 1, 3),
        s("MeterAddress", "Meter address", "uint", "AB", 1, 1),
        s("AccuracyClass", "Accuracy class", "uint", "AB", 0.1, 0.5),
        s("RatedCurrent", "Rated current (A)", "uint", "AB", 0.1, 1.5),
        s("RatedVoltageLn", "Rated phase voltage (V)", "uint", "AB", 0.1, 220.0),
    ],
}

PV = {
    "ir": [
        m("Pv1Voltage", "String 1 voltage (V)", "uint", "AB", 0.1, 612.0, 25.0),
        m("Pv1Current", "String 1 current (A)", "uint", "AB", 0.01, 9.1, 3.0),
        m("Pv2Voltage", "String 2 voltage (V)", "uint", "AB", 0.1, 608.0, 25.0),
        m("Pv2Current", "String 2 current (A)", "uint", "AB", 0.01, 9.0, 3.0),
        m("Pv3Voltage", "String 3 voltage (V)", "uint", "AB", 0.1, 615.0, 25.0),
        m("Pv3Current", "String 3 current (A)", "uint", "AB", 0.01, 9.2, 3.0),
        m("Pv4Voltage", "String 4 voltage (V)", "uint", "AB", 0.1, 610.0, 25.0),
        m("Pv4Current", "String 4 current (A)", "uint", "AB", 0.01, 9.1, 3.0),
        m("Pv5Voltage", "String 5 voltage (V)", "uint", "AB", 0.1, 605.0, 25.0),
        m("Pv5Current", "String 5 current (A)", "uint", "AB", 0.01, 8.9, 3.0),
        m("Pv6Voltage", "String 6 voltage (V)", "uint", "AB", 0.1, 611.0, 25.0),
        m("Pv6Current", "String 6 current (A)", "uint", "AB", 0.01, 9.0, 3.0),
        m("Pv7Voltage", "String 7 voltage (V)", "uint", "AB", 0.1, 609.0, 25.0),
        m("Pv7Current", "String 7 current (A)", "uint", "AB", 0.01, 9.1, 3.0),
        m("Pv8Voltage", "String 8 voltage (V)", "uint", "AB", 0.1, 613.0, 25.0),
        m("Pv8Current", "String 8 current (A)", "uint", "AB", 0.01, 9.2, 3.0),
        m("Pv9Voltage", "String 9 voltage (V)", "uint", "AB", 0.1, 607.0, 25.0),
        m("Pv9Current", "String 9 current (A)", "uint", "AB", 0.01, 8.9, 3.0),
        m("Pv10Voltage", "String 10 voltage (V)", "uint", "AB", 0.1, 612.0, 25.0),
        m("Pv10Current", "String 10 current (A)", "uint", "AB", 0.01, 9.1, 3.0),
        m("Pv11Voltage", "String 11 voltage (V)", "uint", "AB", 0.1, 606.0, 25.0),
        m("Pv11Current", "String 11 current (A)", "uint", "AB", 0.01, 9.0, 3.0),
        m("Pv12Voltage", "String 12 voltage (V)", "uint", "AB", 0.1, 614.0, 25.0),
        m("Pv12Current", "String 12 current (A)", "uint", "AB", 0.01, 9.2, 3.0),
        m("Mppt1Power", "MPP tracker 1 power (kW)", "uint", "AB", 0.01, 11.1, 4.0),
        m("Mppt2Power", "MPP tracker 2 power (kW)", "uint", "AB", 0.01, 11.0, 4.0),
        m("Mppt3Power", "MPP tracker 3 power (kW)", "uint", "AB", 0.01, 11.2, 4.0),
        m("Mppt4Power", "MPP tracker 4 power (kW)", "uint", "AB", 0.01, 11.1, 4.0),
        m("DcPower", "DC input power (kW)", "uint", "ABCD", 0.01, 44.5, 15.0),
        m("AphaseVoltage", "Phase A voltage (V)", "uint", "AB", 0.1, 230.2, 2.0),
        m("BphaseVoltage", "Phase B voltage (V)", "uint", "AB", 0.1, 229.9, 2.0),
        m("CphaseVoltage", "Phase C voltage (V)", "uint", "AB", 0.1, 230.3, 2.0),
        m("AphaseCurrent", "Phase A current (A)", "uint", "AB", 0.01, 62.5, 20.0),
        m("BphaseCurrent", "Phase B current (A)", "uint", "AB", 0.01, 62.3, 20.0),
        m("CphaseCurrent", "Phase C current (A)", "uint", "AB", 0.01, 62.6, 20.0),
        m("ActivePower", "Active power (kW)", "int", "ABCD", 0.01, 43.2, 15.0),
        m("ReactivePower", "Reactive power (kvar)", "int", "ABCD", 0.01, 0.5, 0.5),
        m("PowerFactor", "Power factor", "int", "AB", 0.001, 0.999, 0.0),
        m("Frequency", "Grid frequency (Hz)", "uint", "AB", 0.01, 50.0, 0.03),
        m("Efficiency", "Conversion efficiency (%)", "uint", "AB", 0.01, 98.4, 0.2),
        m("InternalTemp", "Internal temperature (C)", "int", "AB", 0.1, 41.0, 4.0),
        m("HeatSinkTemp", "Heat sink temperature (C)", "int", "AB", 0.1, 46.0, 5.0),
        m("InsulationRes", "Insulation resistance (kOhm)", "uint", "AB", 1, 2600, 40),
        m("DailyEnergy", "Energy today (kWh)", "uint", "CDAB", 0.1, 212.0, 5.0),
        m("TotalEnergy", "Energy in total (kWh)", "uint", "CDAB", 0.1, 187654.3, 5.0),
        m("TotalRunHours", "Running time (h)", "uint", "CDAB", 1, 9321),
    ],
    "hr": [
        w("PvStartStop", "Start/stop", "uint", "AB", 1, 1, "0:Off;1:On;"),
        w("PvPercentLimit", "Active power limit (%)", "uint", "AB", 0.1, 100.0),
        w("PvPowerSet", "Active power limit (kW)", "uint", "ABCD", 0.01, 110.0),
        w("PvReactPowSet", "Reactive power set-point (kvar)", "int", "ABCD", 0.01),
        w("PvPowerFactorSet", "Power factor set-point", "int", "AB", 0.001, 1.0),
        word(bit("PvRunStatu", "Run state", 0, 4, "realdata", 1, "0:Standby;1:Running;2:Derating;3:Fault;"),
             bit("PvGridState", "Grid connected", 4, 1, "realdata", 1, "0:No;1:Yes;")),
        alarm_word(("PvGridOverVolt", "Grid over-voltage"), ("PvGridUnderVolt", "Grid under-voltage"),
                   ("PvGridOverFreq", "Grid over-frequency"), ("PvGridUnderFreq", "Grid under-frequency"),
                   ("PvStringReverse", "String reversed"), ("PvIsoFault", "Insulation fault"),
                   ("PvOverTemp", "Over-temperature"), ("PvFanFault", "Fan fault"),
                   ("PvArcFault", "DC arc detected"), ("PvLeakage", "Residual current"),
                   ("PvDcOverVolt", "DC over-voltage"), ("PvAcOverCurrent", "AC over-current"),
                   ("PvRelayFault", "Grid relay fault"), ("PvCommFault", "Internal communication fault")),
        s("PvRatedPower", "Rated power (kW)", "uint", "AB", 0.1, 110.0),
        s("PvStringCount", "Strings", "uint", "AB", 1, 12),
        s("PvMpptCount", "MPP trackers", "uint", "AB", 1, 4),
        s("PvSoftwareVersion", "Software version", "uint", "AB", 1, 406),
        s("PvHardwareVersion", "Hardware version", "uint", "AB", 1, 7),
    ],
}

# The devices of a channel by unit: key, table, device class, template file, "info", adapter functions.
ONOFF_MAPS = [{"tagname": "StartStopCtr", "map_in": 1, "map_out": site_sim.PCS_ON},
              {"tagname": "StartStopCtr", "map_in": 0, "map_out": site_sim.PCS_OFF}]
UNITS = {
    1: ("pcs", PCS, "PCS", "scale_pcs.json",
        {"adapter": "common_pcs", "vendor": "Vantor Power", "model": "VPC-100"},
        [{"function": "set_power", "tagname": "ActPowSet"}, {"function": "get_power", "tagname": "ActivePower"},
         {"function": "set_repower", "tagname": "ReactPowSet"},
         {"function": "get_repower", "tagname": "ReactivePower"},
         {"function": "set_onoff", "value_maps": ONOFF_MAPS}, {"function": "get_onoff", "value_maps": ONOFF_MAPS},
         {"function": "set_connect", "tagname": "setConnect"}, {"function": "get_connect", "tagname": "setConnect"},
         {"function": "set_mode", "tagname": "WorkMode"}, {"function": "get_mode", "tagname": "WorkMode"},
         {"function": "fault_rst", "tagname": "FaultRst"},
         {"function": "get_power_A", "tagname": "PhaseAPower"}, {"function": "get_power_B", "tagname": "PhaseBPower"},
         {"function": "get_power_C", "tagname": "PhaseCPower"}, {"function": "set_power_A", "tagname": "PhaseASet"},
         {"function": "set_power_B", "tagname": "PhaseBSet"}, {"function": "set_power_C", "tagname": "PhaseCSet"},
         {"function": "set_repower_comp", "tagname": "RepowerComp"},
         {"function": "set_powerfactor", "tagname": "PowerFactorSet"}]),
    2: ("bms", BMS, "BMS", "scale_bms.json",
        {"adapter": "bms", "vendor": "Vantor Energy", "model": "VBM-215"},
        [{"function": "get_power", "tagname": "RackPower"}, {"function": "set_connect", "tagname": "Connect"},
         {"function": "get_connect", "tagname": "Connect"}]),
    3: ("meter", METER, "METER", "scale_meter.json",
        {"adapter": "grid", "vendor": "Vantor Metering", "model": "VEM-630"},
        [{"function": "get_power", "tagname": "ActivePower"}, {"function": "get_repower", "tagname": "ReactivePower"}]),
    4: ("pv", PV, "PV", "scale_pv.json",
        {"adapter": "absolute_PV", "vendor": "Vantor Solar", "model": "VPV-110"},
        [{"function": "set_power", "tagname": "PvPowerSet"}, {"function": "get_power", "tagname": "ActivePower"}]),
}


# ---- layout --------------------------------------------------------------------------------------

class Laid:
    """A point at its place: the simulator's point record (site_sim.Point,
    for the register codec), its template property, its value model."""

    def __init__(self, point, prop, base, swing):
        self.point, self.prop, self.base, self.swing = point, prop, base, swing


def layout(dev, table):
    """The points of a template with their addresses, block by block."""
    laid = []
    for area in AREAS:
        addr = 0
        for entry in table[area]:
            if entry[0] == "bits":
                for tag, name, first, count, prop, value, desc in entry[1]:
                    p = site_sim.Point(dev, area, addr, tag, "bits", "AB", 1, "r", name, (first, count), desc)
                    laid.append(Laid(p, prop, value, 0.0))
                addr += 1
                continue
            kind, tag, name, type_, order, scale, value = entry[:7]
            access, prop, swing, desc = "r", "realdata", 0.0, None
            if kind == "m":
                swing = entry[7]
            elif kind == "s":
                prop = "system"
            else:
                access, desc = "w", entry[7]
            p = site_sim.Point(dev, area, addr, tag, type_, order, scale, access, name, None, desc)
            laid.append(Laid(p, prop, value, swing))
            addr += p.size
        if addr > BLOCK:
            raise SystemExit(f"scale_site: the {dev} template's {area} points take {addr} registers of {BLOCK}")
    if len(laid) != POINTS:
        raise SystemExit(f"scale_site: the {dev} template has {len(laid)} points, not {POINTS}")
    return laid


def template(unit, recorded=0):
    """The template of a unit's device, as a JSON-able object; its first
    `recorded` read points recorded every period."""
    dev, table, dev_class, _file, info, functions = UNITS[unit]
    read_reg, write_reg = [], []
    for lp in layout(dev, table):
        (write_reg if lp.point.access == "w" else read_reg).append(site_sim.template_point(lp.point, lp.prop))
    info = {"protocol": ["modbus_tcp"], **info, "compatible": [info["model"]], "version": "1.0",
            "type": dev_class, "user_def": {}}
    polls = [{"scan_rate": SCAN_RATE, "prot": [site_sim.FUNCTION_CODE[area], "0", BLOCK]} for area in AREAS]
    for point in read_reg[:recorded]:
        point["history"] = "period"
    return {"info": info, "poll_list": polls, "read_reg": read_reg, "write_reg": write_reg, "adapter": functions}


# ---- generate ------------------------------------------------------------------------------------

def device_no(prefix, channel):
    """As the control numbers devices: the prefix for the first, then prefix and n from 2."""
    return prefix if channel == 1 else f"{prefix}{channel}"


def device_config(ports, sets, recorded):
    classes = {dev_class: [] for _dev, _table, dev_class, *_rest in UNITS.values()}
    for c, port in enumerate(ports, start=1):
        for k in range(sets):
            n = (c - 1) * sets + k + 1
            for unit, (dev, _table, dev_class, file, _info, _functions) in UNITS.items():
                entry = {"channel": f"{HOST}:{port}", "protocol": "modbus_tcp", "addr": f"{len(UNITS) * k + unit}",
                         "no": device_no(dev_class, n), "name": f"{dev_class} {n}", "template": file,
                         "user_def": USER_DEF}
                if recorded:
                    entry["period"] = 1
                if dev == "meter":
                    entry["type"] = "GRID" if n == 1 else "PCS"
                    entry["name"] = "Grid meter" if n == 1 else f"PCS meter {n}"
                classes[dev_class].append(entry)
    lines = ["{", f"  // Written by bench/scale_site.py: {len(ports)} Modbus TCP channels of 127.0.0.1, units",
             f"  // 1..{len(UNITS) * sets} on each: PCS, BMS, meter, PV inverter.", '  "dev_class": [']
    items = list(classes.items())
    for i, (dev_class, devs) in enumerate(items):
        lines.append(f'    {{"type": "{dev_class}", "devs": [')
        for j, d in enumerate(devs):
            lines.append("      " + json.dumps(d, ensure_ascii=False) + ("," if j + 1 < len(devs) else ""))
        lines.append("    ]}" + ("," if i + 1 < len(items) else ""))
    lines += ["  ]", "}"]
    return "\n".join(lines) + "\n"


def free_ports(n):
    """n distinct loopback ports that are free now, below the kernel's range
    for port 0: the simulator binds them later, and a port taken from that
    range could meanwhile go to another program's port 0."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        low = int(f.read().split()[0])
    ports = []
    for _ in range(100 * n):
        if len(ports) == n:
            break
        port = random.randint(10000, max(low, 10000 + 4 * n) - 1)
        if port in ports:
            continue
        with socket.socket() as sock:
            try:
                sock.bind((HOST, port))
            except OSError:
                continue
        ports.append(port)
    if len(ports) < n:
        raise SystemExit(f"scale_site: found only {len(ports)} of {n} free ports")
    return ports


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def generate(folder, channels, sets=1, recorded=0):
    # The demo's settings; its devices and their templates are replaced.
    shutil.copytree(DEMO_SITE, folder, dirs_exist_ok=True,
                    ignore=lambda _dir, names: [n for n in names if n in ("template", "device_config.json")])
    devices = channels * sets * len(UNITS)
    per_template = -(-recorded // devices) if recorded > 0 else 0
    for unit, (_dev, _table, _class, file, _info, _functions) in UNITS.items():
        write_text(os.path.join(folder, "app", "template", file), site_sim.template_file_text(template(unit, per_template), [
            "// Written by bench/scale_site.py (generate); the simulator (serve) answers its",
            "// registers."]))
    ports = free_ports(channels)
    write_text(os.path.join(folder, "app", "config", "device_config.json"), device_config(ports, sets, recorded))
    write_text(os.path.join(folder, SITE_FILE), json.dumps({"ports": ports, "sets": sets}) + "\n")
    if recorded:
        path = os.path.join(folder, "app", "config", "proto_sys.json")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if '"history": 0' not in text:
            raise SystemExit("scale_site: the demo's proto_sys.json has no \"history\": 0 to switch on")
        write_text(path, text.replace('"history": 0', '"history": 1', 1))
        os.makedirs(os.path.join(folder, "mnt", "ssd"), exist_ok=True)
    points = devices * POINTS
    print(f"generated {folder}: {channels} channels, {devices} devices, {points} points "
          f"({points + 2 * devices} tags with Online and ChannelLock, {per_template * devices} recorded), "
          f"ports {ports[0]}..", flush=True)
    return 0


# ---- serve ---------------------------------------------------------------------------------------

class Device:
    """One device's two register tables (big-endian bytes) and its drifting points."""

    PERIOD_S = 300.0  # of the slow sine every measurement follows

    def __init__(self, unit, channel):
        dev, table = UNITS[unit][:2]
        self.tables = {area: bytearray(2 * BLOCK) for area in AREAS}
        self.phase = 0.37 * channel + 1.1 * unit
        self.live = []
        for lp in layout(dev, table):
            if lp.point.type == "bits":
                self.set_bits(lp.point, int(lp.base))
            else:
                self.set(lp.point, lp.base)
                if lp.swing:
                    self.live.append(lp)

    def set(self, p, value):
        regs = site_sim.encode(p, value)
        struct.pack_into(f">{len(regs)}H", self.tables[p.area], 2 * p.addr, *regs)

    def set_bits(self, p, value):
        first, count = p.bits
        mask = ((1 << count) - 1) << first
        t = self.tables[p.area]
        old = struct.unpack_from(">H", t, 2 * p.addr)[0]
        struct.pack_into(">H", t, 2 * p.addr, (old & ~mask) | ((value << first) & mask))

    def step(self, now):
        x = 2.0 * math.pi * now / self.PERIOD_S + self.phase
        for i, lp in enumerate(self.live):
            self.set(lp.point, lp.base + lp.swing * math.sin(x + 0.1 * i))

    def answer(self, pdu):
        """The reply PDU to a request PDU."""
        fc = pdu[0]
        if fc in (3, 4):
            if len(pdu) != 5:
                return bytes([fc | 0x80, 3])
            addr, count = struct.unpack_from(">HH", pdu, 1)
            if not 1 <= count <= 125:
                return bytes([fc | 0x80, 3])
            if addr + count > BLOCK:
                return bytes([fc | 0x80, 2])
            t = self.tables["hr" if fc == 3 else "ir"]
            return bytes([fc, 2 * count]) + t[2 * addr:2 * (addr + count)]
        if fc == 6:
            if len(pdu) != 5:
                return bytes([fc | 0x80, 3])
            addr = struct.unpack_from(">H", pdu, 1)[0]
            if addr >= BLOCK:
                return bytes([fc | 0x80, 2])
            self.tables["hr"][2 * addr:2 * addr + 2] = pdu[3:5]
            return bytes(pdu)
        if fc == 16:
            if len(pdu) < 6:
                return bytes([fc | 0x80, 3])
            addr, count, nbytes = struct.unpack_from(">HHB", pdu, 1)
            if not 1 <= count <= 123 or nbytes != 2 * count or len(pdu) != 6 + nbytes:
                return bytes([fc | 0x80, 3])
            if addr + count > BLOCK:
                return bytes([fc | 0x80, 2])
            self.tables["hr"][2 * addr:2 * (addr + count)] = pdu[6:]
            return bytes(pdu[:5])
        return bytes([fc | 0x80, 1])


async def serve_connection(units, reader, writer):
    try:
        while True:
            head = await reader.readexactly(7)
            tid, proto, length, unit = struct.unpack(">HHHB", head)
            if length < 2 or length > 254:
                break  # not Modbus TCP: the framing is lost
            pdu = await reader.readexactly(length - 1)
            dev = units.get(unit)
            if proto != 0 or dev is None:
                continue  # another protocol, or a unit this port does not have: no answer
            reply = dev.answer(pdu)
            writer.write(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def serve(folder, step_ms, exit_on_stdin_eof):
    with open(os.path.join(folder, SITE_FILE), encoding="utf-8") as f:
        site = json.load(f)
    ports, sets = site["ports"], site.get("sets", 1)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if exit_on_stdin_eof:
        site_sim.watch_stdin(loop, stop)

    devices, servers = [], []
    for c, port in enumerate(ports, start=1):
        units = {len(UNITS) * k + unit: Device(unit, c + 0.5 * k) for k in range(sets) for unit in UNITS}
        devices += units.values()
        try:
            servers.append(await asyncio.start_server(
                lambda r, w, units=units: serve_connection(units, r, w), HOST, port, reuse_address=True))
        except OSError as e:
            print(f"scale_site: cannot listen on {HOST}:{port}: {e}", file=sys.stderr, flush=True)
            for server in servers:
                server.close()
            return 2
    print("ready", flush=True)
    period = step_ms / 1000.0
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), timeout=period)
        except asyncio.TimeoutError:
            pass
        now = loop.time()
        for dev in devices:
            dev.step(now)
    for server in servers:
        server.close()
    return 0


def main():
    p = argparse.ArgumentParser(description="A large Modbus TCP site: generate it, or serve its devices.")
    sub = p.add_subparsers(dest="mode", required=True)
    g = sub.add_parser("generate", help="write a site into a folder")
    g.add_argument("folder")
    g.add_argument("--channels", type=int, default=60, help=f"Modbus TCP channels, 1..{MAX_CHANNELS} (default 60)")
    g.add_argument("--sets", type=int, default=1, help="sets of the four devices on each channel, 1..16 (default 1)")
    g.add_argument("--recorded", type=int, default=0, help="about this many tags recorded every second (default 0)")
    s_ = sub.add_parser("serve", help="serve the devices of a generated site")
    s_.add_argument("folder")
    s_.add_argument("--step-ms", type=int, default=1000, help="period of the measurements' update, ms (default 1000)")
    s_.add_argument("--exit-on-stdin-eof", action="store_true", help="stop when standard input closes")
    a = p.parse_args()
    if a.mode == "generate":
        if not 1 <= a.channels <= MAX_CHANNELS:
            p.error(f"--channels must be 1..{MAX_CHANNELS}")
        if not 1 <= a.sets <= 16:
            p.error("--sets must be 1..16")
        return generate(a.folder, a.channels, a.sets, max(0, a.recorded))
    if a.step_ms <= 0:
        p.error("--step-ms must be positive")
    return asyncio.run(serve(a.folder, a.step_ms, a.exit_on_stdin_eof))


if __name__ == "__main__":
    sys.exit(main())
