#!/usr/bin/env python3
"""Writes src/north/sort_lists_builtin.cpp: the twelve built-in north sort lists.

The lists are fixed: every station system relies on the leading points of a
device kind sitting at the same offsets. They are kept here as data and the
C++ file is generated once from them and committed; change the data here and
run the script again rather than editing the output.

Usage: scripts/gen_north_sort_lists.py [output]  (default: src/north/sort_lists_builtin.cpp)
"""

import os
import sys

INT = (0, 1.0)  # data_type 0, scale 1
FLT = (1, 0.1)  # data_type 1, scale 0.1

METER = [
    ("Online", "在线", INT),
    ("AphaseVoltage", "A相电压(V)", FLT),
    ("BphaseVoltage", "B相电压(V)", FLT),
    ("CphaseVoltage", "C相电压(V)", FLT),
    ("AphaseCurrent", "A相电流(A)", FLT),
    ("BphaseCurrent", "B相电流(A)", FLT),
    ("CphaseCurrent", "C相电流(A)", FLT),
    ("ActivePower", "总有功功率(kW)", FLT),
    ("AphaseActivePower", "A相有功功率(kW)", FLT),
    ("BphaseActivePower", "B相有功功率(kW)", FLT),
    ("CphaseActivePower", "C相有功功率(kW)", FLT),
    ("ReactivePower", "总无功功率(Kvar)", FLT),
    ("AphaseReactivePower", "A相无功功率(Kvar)", FLT),
    ("BphaseReactivePower", "B相无功功率(Kvar)", FLT),
    ("CphaseReactivePower", "C相无功功率(Kvar)", FLT),
    ("ApparentPower", "总视在功率(KVA)", FLT),
    ("AphaseApparentPower", "A相视在功率(KVA)", FLT),
    ("BphaseApparentPower", "B相视在功率(KVA)", FLT),
    ("CphaseApparentPower", "C相视在功率(KVA)", FLT),
    ("PowerFactor", "总功率因数", FLT),
    ("AphasePowerFactor", "A相功率因数", FLT),
    ("BphasePowerFactor", "B相功率因数", FLT),
    ("CphasePowerFactor", "C相功率因数", FLT),
    ("ActiveEnergy", "正向有功总电能(KWH)", FLT),
    # The display name is the one the stations know, odd as it reads.
    ("ReactiveEnergy", "反向有功总电能(KWH)", FLT),
]

# The PCS list shares rows 0-7 and 11-18 with the meter list.
PCS = METER[0:8] + [
    ("AphaseActPower", "A相有功功率(kW)", FLT),
    ("BphaseActPower", "B相有功功率(kW)", FLT),
    ("CphaseActPower", "C相有功功率(kW)", FLT),
] + METER[11:19] + [
    ("Factor", "总功率因数", FLT),
    ("AphaseFactor", "A相功率因数", FLT),
    ("BphaseFactor", "B相功率因数", FLT),
    ("CphaseFactor", "C相功率因数", FLT),
    ("Frequency", "电网频率(Hz)", FLT),
    ("RunStatu", "运行状态", INT),
    ("SysGridstatus", "并网状态", INT),
    ("SysOffGridstatus", "离网状态", INT),
    ("ControlMode", "远程/就地状态", INT),
    ("HeatSinkTemp", "散热器温度(℃)", FLT),
]

BMS = [
    ("Online", "在线", INT),
    ("SOC", "SOC(%)", FLT),
    ("SOH", "SOH(%)", INT),
    ("RackVoltage", "电池总电压(V)", FLT),
    ("RackCurrent", "总电流(A)", FLT),
    ("RackMaxVoltage", "Rack单体电压最高值(mV)", INT),
    ("RackMaxVolCellId", "Rack单体电压最高节序号", INT),
    ("RackMinVoltage", "Rack单体电压最低值(mV)", INT),
    ("RackMinVolCellId", "Rack单体电压最低节序号", INT),
    ("RackMaxTemp", "Rack单体温度最高值(℃)", FLT),
    ("RackMaxTempCellId", "Rack单体温度最高节序号", INT),
    ("RackMinTemp", "Rack单体温度最低值(℃)", FLT),
    ("RackMinTempCellId", "Rack单体温度最低节序号", INT),
    ("RackRunState", "Rack运行状态", INT),
    ("RackInsulatValue", "Rack绝缘值(KΩ)", INT),
    ("RackPosInsulatVal", "Rack正极绝缘值(KΩ)", INT),
    ("RackNegInsulatVal", "Rack负极绝缘值(KΩ)", INT),
    ("RackChgCap", "可充电量(KWh)", FLT),
    ("RackDsgCap", "可放电量(KWh)", FLT),
    ("RackOneChgCap", "单次充电电量(KWh)", FLT),
    ("RackOneDisCap", "单次放电电量(KWh)", FLT),
    ("AllChargeVol", "累计充电电量(KWh)", FLT),
    ("AllDisChargeVol", "累计放电电量(KWh)", FLT),
]

ONLINE_ONLY = [("Online", "在线", INT)]

AC = [
    ("Online", "在线", INT),
    ("UnitSta", "设备工作状态", INT),
    ("IndoorTemp", "柜内温度(℃)", FLT),
    ("IndoorHum", "柜内湿度", FLT),
    ("HeaterSta", "电加热状态", INT),
    ("CoolSta", "制冷状态", INT),
    ("RefrigerationPoint", "制冷设定点(℃)", FLT),
    ("RefrigerationBand", "制冷偏差(℃)", FLT),
    ("HeatingPoint", "加热设定点(℃)", FLT),
    ("HeatingBand", "加热偏差(℃)", FLT),
    ("OnOff", "开关机", INT),
]

TMS = [
    ("Online", "在线", INT),
    ("UnitSta", "机组运行状态", INT),
    ("InflowTemp", "循环进水温度(℃)", FLT),
    ("EffluentTemp", "循环出水温度(℃)", FLT),
    ("RefPreTemp", "制冷预设温度(℃)", FLT),
    ("RefRetDiff", "制冷回差(℃)", FLT),
    ("HeatPreTemp", "制热预设温度(℃)", FLT),
    ("HeatRetDiff", "制热回差(℃)", FLT),
]

PV = [
    ("Online", "在线", INT),
    ("RunStatu", "运行状态", INT),
    ("ActivePower", "有功功率(kW)", FLT),
    ("ReactivePower", "无功功率(kW)", FLT),
]

MPPT = PV[0:3]

DG = [
    ("Online", "在线", INT),
    ("OnOff", "开关机状态", INT),
    ("RunStatu", "运行状态", INT),
    ("RphaseVoltage", "R相电压(V)", FLT),
    ("SphaseVoltage", "S相电压(V)", FLT),
    ("TphaseVoltage", "T相电压(V)", FLT),
    ("RphaseCurrent", "R相电流(A)", FLT),
    ("SphaseCurrent", "S相电流(A)", FLT),
    ("TphaseCurrent", "T相电流(A)", FLT),
    ("ActivePower", "总有功功率(kW)", FLT),
    ("RphaseActivePower", "R相有功功率(kW)", FLT),
    ("SphaseActivePower", "S相有功功率(kW)", FLT),
    ("TphaseActivePower", "T相有功功率(kW)", FLT),
    ("ReactivePower", "总无功功率(Kvar)", FLT),
    ("RphaseReactivePower", "R相无功功率(Kvar)", FLT),
    ("SphaseReactivePower", "S相无功功率(Kvar)", FLT),
    ("TphaseReactivePower", "T相无功功率(Kvar)", FLT),
    ("ApparentPower", "总视在功率(KVA)", FLT),
    ("RphaseApparentPower", "R相视在功率(KVA)", FLT),
    ("SphaseApparentPower", "S相视在功率(KVA)", FLT),
    ("TphaseApparentPower", "T相视在功率(KVA)", FLT),
    ("PowerFactor", "总功率因数", FLT),
    ("RphasePowerFactor", "R相功率因数", FLT),
    ("SphasePowerFactor", "S相功率因数", FLT),
    ("TphasePowerFactor", "T相功率因数", FLT),
    ("OilLevel", "油位", FLT),
    ("OilPress", "燃油压力(kPa)", FLT),
    ("OilTemp", "燃油温度(°C)", FLT),
    ("EngineSpeed", "发动机转速(r/min)", INT),
    ("GenPower", "发电量(kwh)", FLT),
    ("GenFrequency", "发电频率(Hz)", FLT),
]

FIRE = [(n, d, INT) for n, d in [
    ("Online", "在线"),
    ("WarnStatus", "预警状态字"),
    ("NtcTemp", "NTC温度"),
    ("CO", "CO浓度"),
    ("PM2.5", "PM2.5浓度"),
    ("CableRelease", "舱级喷放"),
    ("BottleValve", "瓶组电磁阀"),
    ("AreaValve", "全淹没区电磁阀"),
    ("SlAlarm", "声光报警"),
    ("OneAlarm", "一级告警"),
    ("TwoAlarm", "二级告警"),
    ("FaultAlarm", "故障告警"),
]]


def ems_rows():
    rows = [
        ("ControlMode", "设置工作模式", INT),
        ("StratagyType", "设置策略模式", INT),
        ("OnOff", "开关机", INT),
        ("Iec104Heartbeat", "Iec104心跳位", INT),
        ("ModbusTcpHeartbeat", "ModbusTcp心跳位", INT),
        ("SetPower", "设置有功功率(kW)", FLT),
        ("SetRePower", "设置无功功率(kVar)", FLT),
    ]
    # The 96 period segments of the time-of-use schedule, eight rows each.
    for n in range(1, 97):
        rows += [
            (f"S{n}StHour", f"第{n}段策略开始小时", INT),
            (f"S{n}StMin", f"第{n}段策略开始分钟", INT),
            (f"S{n}EnHour", f"第{n}段策略结束小时", INT),
            (f"S{n}EnMin", f"第{n}段策略结束分钟", INT),
            (f"S{n}Power", f"第{n}段执行功率(-充 +放)", INT),
            (f"S{n}RePower", f"第{n}段执行无功功率", INT),
            (f"S{n}SOCUpperLimit", f"第{n}段策略SOC上限", INT),
            (f"S{n}SOCLowerLimit", f"第{n}段策略SOC下限", INT),
        ]
    for m in range(1, 13):
        rows.append((f"DemandThreshold{m}", f"{m}月需量控制门限(kW)", INT))
    rows += [
        ("DemandStartHour", "需量充电开始小时", INT),
        ("DemandStartMin", "需量充电开始分钟", INT),
        ("DemandEndHour", "需量充电结束小时", INT),
        ("DemandEndMin", "需量充电结束分钟", INT),
        ("chargeStartPower", "开始充电功率(kW)", INT),
        ("dischargeThreshold", "开始放电功率(kW)", INT),
    ]
    return rows


EMS = ems_rows()

EMS_BLACKLIST = [
    "SetConnect", "SysStoped", "UserAlarm1", "UserAlarm2", "UserAlarm3", "UserStop1", "UserStop2",
    "UserStop3", "UserAlarm", "TempCtrlErr", "EMSPower", "CellThresholdAlarm", "UserStopCha1",
    "UserStopDisCha1", "UserStopCha2", "UserStopDisCha2", "UserStopCha3", "UserStopDisCha3",
    "EMSCpuHigh", "EMSMemHigh", "EmmcDiskHigh", "SsdDiskHigh", "UserNoticeAlarm", "UserVitalAlarm",
    "UseServerAlarm", "GridPower", "LoadPower", "ExpectPower", "LocalCtrlPower", "AlarmCnt",
    "LastChaDiscSta", "DcTotalVolLow", "MaxChargePower", "MaxDischaPower", "PvCurPercent",
    "EMSCircleBeat", "PcsActivePower", "PcsReactivePower", "RefuseState", "ResetRefuseStateTimes",
    "Online", "Pmlmax", "EnBmsAlarm", "MeterInvert", "Trip", "SetPvPower",
]

EMS_SPECIAL = [
    ("SysStatus", "系统运行状态", INT),
    ("AvgSOC", "平均SOC(%)", FLT),
    ("TotalActivePower", "总有功功率(kW)", FLT),
    ("TotalReactivePower", "总无功功率(kVar)", FLT),
    ("UpAdjustPower", "可上调功率(kW)", FLT),
    ("DownAdjustPower", "可下调功率(kW)", FLT),
    ("RechargeableEnergy", "可充电能(kWh)", FLT),
    ("DischargeableEnergy", "可放电能(kWh)", FLT),
]

# (list, device types, rows, black list, special rows), in lookup order.
LISTS = [
    ("meter", ["METER"], METER, None, None),
    ("pcs", ["PCS"], PCS, None, None),
    ("bms", ["BMS"], BMS, None, None),
    ("cell", ["CELL"], ONLINE_ONLY, None, None),
    ("ac", ["AC", "AIRCOND"], AC, None, None),
    ("tms", ["TMS", "LIQUID_COOL"], TMS, None, None),
    ("pv", ["PV"], PV, None, None),
    ("mppt", ["MPPT"], MPPT, None, None),
    ("dg", ["DG"], DG, None, None),
    ("fire", ["FIRE"], FIRE, None, None),
    ("ems", ["EMS"], EMS, EMS_BLACKLIST, EMS_SPECIAL),
    ("other", ["OTHER", "OTHERS"], ONLINE_ONLY, None, None),
]

SIZES = {"meter": 25, "pcs": 29, "bms": 23, "cell": 1, "ac": 11, "tms": 8, "pv": 4, "mppt": 3,
         "dg": 31, "fire": 12, "ems": 793, "other": 1}


def c_string(text):
    out = '"'
    for ch in text:
        if ch in '"\\':
            out += "\\" + ch
        else:
            out += ch
    return out + '"'


def row(name, disp_name, kind):
    data_type, scale = kind
    return (f"    {{.name = {c_string(name)}, .desc = nullptr, .disp_name = {c_string(disp_name)}, "
            f".scale = {scale!r}, .data_type = {data_type}, .property = 0, .active = 1}},")


def names(items):
    return ", ".join(c_string(n) for n in items)


def check():
    for key, _types, rows, _black, _special in LISTS:
        if len(rows) != SIZES[key]:
            raise SystemExit(f"list {key}: {len(rows)} rows, expected {SIZES[key]}")
        for name, disp_name, _ in rows + (_special or []):
            if len(name.encode()) > 63 or len(disp_name.encode()) > 63:
                raise SystemExit(f"list {key}: row {name} longer than 63 bytes")
    if len(EMS_BLACKLIST) != 46 or len(EMS_SPECIAL) != 8:
        raise SystemExit("EMS black list or special rows miscounted")
    if EMS[774][0] != "S96SOCLowerLimit" or EMS[775][0] != "DemandThreshold1":
        raise SystemExit("EMS period rows misplaced")


def generate():
    check()
    out = []
    w = out.append
    w("// Generated by scripts/gen_north_sort_lists.py; do not edit by hand.")
    w("//")
    w("// The built-in north sort lists. A row is a tag_t used as a descriptor:")
    w("// only the members named carry meaning, every other member is zero.")
    w('#include "north/sort_lists.h"')
    w("")
    w("// A descriptor row names only the members it uses and leaves the rest")
    w("// zero on purpose, so the warning about unnamed members says nothing here.")
    w("#pragma GCC diagnostic push")
    w('#pragma GCC diagnostic ignored "-Wmissing-field-initializers"')
    w("")
    w("namespace {")
    w("")
    w("const char *const empty_black_list[] = {nullptr};")
    for key, types, rows, black, special in LISTS:
        w("")
        w(f"const char *const {key}_types[] = {{{names(types)}, nullptr}};")
        w(f"constinit const tag_t {key}_rows[] = {{")
        for name, disp_name, kind in rows:
            w(row(name, disp_name, kind))
        w("};")
        if black is not None:
            w(f"const char *const {key}_blacklist[] = {{")
            for i in range(0, len(black), 6):
                w("    " + names(black[i:i + 6]) + ",")
            w("    nullptr,")
            w("};")
        if special is not None:
            w(f"constinit const tag_t {key}_special_tags[] = {{")
            for name, disp_name, kind in special:
                w(row(name, disp_name, kind))
            w("};")
            w(f"constinit const special_list_t {key}_special_list = {{.size = {len(special)}, "
              f".sort_tags = {key}_special_tags}};")
    w("")
    w("}  // namespace")
    w("")
    for key, _types, rows, black, special in LISTS:
        black_name = f"{key}_blacklist" if black is not None else "empty_black_list"
        special_ref = f"&{key}_special_list" if special is not None else "nullptr"
        w(f"constinit const mq_north_tag_sort_t _{key}_sort = {{.dev_type = {key}_types, .size = {len(rows)}, "
          f".sort_tags = {key}_rows, .black_list = {black_name}, .special_list = {special_ref}}};")
    w("")
    w("#pragma GCC diagnostic pop")
    return "\n".join(out) + "\n"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "north", "sort_lists_builtin.cpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write(generate())


if __name__ == "__main__":
    main()
