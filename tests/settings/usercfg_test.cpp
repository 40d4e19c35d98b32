// EMS user configuration: the key table, the three layers, the parser's
// rules, the save and its round trip, failures and killed writers.
#include "settings/usercfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;

namespace {

// The record and the segment limit are globals shared by the whole test program, so both are put
// back before and after each test. Without this a test would depend on which ones ran earlier.
void reset_records() {
  usercfg_set_builtin(&g_usercfg_variant);
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
}

class UserCfg : public ::testing::Test {
 protected:
  void SetUp() override { reset_records(); }
  void TearDown() override { reset_records(); }
  vb::test::LogLevelGuard levels_;
};

// ---- the key table -------------------------------------------------------------

using FieldRef = std::variant<vb::atomic_field<int> *, vb::atomic_field<float> *, vb::atomic_field<int64_t> *>;
// The key is written without the "EMS." prefix the table carries. The function returns a typed
// pointer into the record it is given, so one entry yields both the field's position and its type.
struct Expect {
  const char *key;
  std::function<FieldRef(usercfg_variant_t &)> field;
};

// The variant alternative follows from the member's declared type, so int, float or int64 is never
// written by hand here. A member of another type does not compile. Nested members and array
// elements work as well, since expr is simply appended to the record.
#define F(k, expr) \
  Expect { k, [](usercfg_variant_t &c) -> FieldRef { return &c.expr; } }

// The file's key order, each key with the field it fills
// (written here independently of the table under test).
const std::vector<Expect> &expected_rows() {
  // Position counts: entry i is compared with row i of ems_config_tab. A new key therefore has to
  // go in at the same place in both lists, and the counts of 139 rows and 141 saved keys checked
  // below change with it.
  static const std::vector<Expect> rows = {
      F("EnDraughtFanPower", EnDraughtFanFlowPower),
      F("DFanPowerThreShold", DraughtFanFlowPowerThreShold),
      F("EnDraughtFanTem", EnDraughtFanFlowTem),
      F("DFanTemThreShold", DraughtFanFlowTemThreShold),
      F("DeadTime", DeadTime),
      F("EnTraceLoad", EnTraceLoad),
      F("EnProtectReverse", EnProtectReverse),
      F("ProtectReverseWin", ProtectReverseWin),
      F("DemandWin", DemandWin),
      F("EnProtectTransf", EnProtectTransf),
      F("StratagyType", StratagyType),
      F("EnProtectDOD", EnProtectDOD),
      F("ControlMode", ControlMode),
      F("EnBmsAlarm", EnBmsAlarm),
      F("Pmlmax", Pmlmax),
      F("K1", K1),
      F("K2", K2),
      F("K3", K3),
      F("SOCmax", SOCmax),
      F("SOCmin", SOCmin),
      F("Pset", Pset),
      F("CabPower", cab_power),
      F("CabCapacity", cab_capacity),
      F("Adjpreriod", Adjpreriod),
      F("TempThreshold", tempThreshold),
      F("LoadTrackingLimit", loadTrackingLimit),
      F("NumPCS", numOfPcs),
      F("MeterInvert", meter_invert),
      F("BmsPowerLimit", en_bms_power_limit),
      F("EnProtectTrasLV", EnProtectTrasLV),
      F("PLVmlmax", PLVmlmax),
      F("K4", K4),
      F("EnIoProtect", EnIoProtect),
      F("PcsAutoTurn", PcsAutoTurn),
      F("PcsAutoTurnOffTime", PcsAutoTurnOffTime),
      F("ENRPComp", EnPcsRpComp),
      F("WorkSamplePeriod", WorkSamplePeriod),
      F("IdleSamplePeriod", IdleSamplePeriod),
      F("MaxDemand", MaxDemand),
      F("DemandMargin", DemandMargin),
      F("DynamicAugmentation", DynamicAugmentation),
      F("PvMaxPower", PvMaxPower),
      F("Installedcab_coeff", Installedcab_coeff),
      F("SingleVoltageTime", SingleVoltageTime),
      F("EnDynamicPowerFactorCorrection", EnDynamicPowerFactorCorrection),
      F("PowerFactorTargetValue", PowerFactorTargetValue),
      F("PowerFactorDeviation", PowerFactorDeviation),
      F("PowerFactorAdjustmentPeriod", PowerFactorAdjustmentPeriod),
      F("EnableSinglePhaseReverse", EnableSinglePhaseReverse),
      F("SurplusPower", SurplusPower),
      F("EnNotOtherConnectTest", EnNorthboundConnectTest),
      F("ReversePowerChargMargin", res_power_charg_margin),
      F("AirCondDelayTime", AirCondDelayTime),
      F("EnableAirCond", EnableAirCond),
      F("AirCondAheadTime", AirCondAheadTime),
      F("EnableAutoCool", EnableAutoCool),
      F("StartSelfLoopDiff", StartSelfLoopDiff),
      F("EndSelfLoopDiff", EndSelfLoopDiff),
      F("EnSelfLoopDiff", En_SelfLoopDiff),
      F("HeatCtrCycle", HeatCtrCycle),
      F("WStartHot", WStartHot),
      F("WEndHot", WEndHot),
      F("WStartCool", WStartCool),
      F("WEndCool", WEndCool),
      F("SStartHot", SStartHot),
      F("SEndHot", SEndHot),
      F("SStartCool", SStartCool),
      F("SEndCool", SEndCool),
      F("WDistHot", WDistHot),
      F("WDistCool", WDistCool),
      F("SDistHot", SDistHot),
      F("SDistCool", SDistCool),
      F("DemandThreshold1", demand_param.demand_threshold[0]),
      F("DemandThreshold2", demand_param.demand_threshold[1]),
      F("DemandThreshold3", demand_param.demand_threshold[2]),
      F("DemandThreshold4", demand_param.demand_threshold[3]),
      F("DemandThreshold5", demand_param.demand_threshold[4]),
      F("DemandThreshold6", demand_param.demand_threshold[5]),
      F("DemandThreshold7", demand_param.demand_threshold[6]),
      F("DemandThreshold8", demand_param.demand_threshold[7]),
      F("DemandThreshold9", demand_param.demand_threshold[8]),
      F("DemandThreshold10", demand_param.demand_threshold[9]),
      F("DemandThreshold11", demand_param.demand_threshold[10]),
      F("DemandThreshold12", demand_param.demand_threshold[11]),
      F("chargeStartPower", demand_param.charge_startpower),
      F("dischargeThreshold", demand_param.discharge_threshold),
      F("DemandStartHour", demand_param.tou_seg[0].StHour),
      F("DemandStartMin", demand_param.tou_seg[0].StMin),
      F("DemandEndHour", demand_param.tou_seg[0].EnHour),
      F("DemandEndMin", demand_param.tou_seg[0].EnMin),
      F("singleMaxVoltage", SingleMaxVoltage),
      F("singleMinVoltage", SingleMinVoltage),
      F("enSingleVoltage", EnCellVoltProtect),
      F("EnDataCollect", EnDataCollect),
      F("singleMaxVoltageErr", SingleMaxVoltageErr),
      F("singleMinVoltageErr", SingleMinVoltageErr),
      F("SOCminErr", SOCminErr),
      F("SOCmaxErr", SOCmaxErr),
      F("chargeMaxPower", chargeMaxPower),
      F("dischargeMaxPower", dischargeThreshold),
      F("Accident_tgi", Accident_tgi),
      F("Accident_en", Accident_en),
      F("SOCmaxNetDead", SOCmaxNetDead),
      F("SOCminNetDead", SOCminNetDead),
      F("SOCmaxNet", SOCmaxNet),
      F("SOCminNet", SOCminNet),
      F("DGRatedPower", DGRatedPower),
      F("DGBootSoc", DGBootSoc),
      F("DGOffSoc", DGOffSoc),
      F("SocAlarmThreshold", SocAlarmThreshold),
      F("DgDiff", DgDiff),
      F("ActionTimeout", action_timeout),
      F("DG_Capacity_protection", DG_Capacity_protection),
      F("PvKm", pv_km),
      F("PvMode", pv_mode),
      F("DeadNight", dead_night),
      F("PvIsctrl", pv_isctrl),
      F("EnPvPrectrl", EnPvPrectrl),
      F("micro_check", micro_check),
      F("EnMicroAutoRecovery", en_micro_auto_recovery),
      F("G100Enable", g100Enable),
      F("G100UnlockTime", g100UnlockTime),
      F("G100ResetMaxCount", g100LockMaxCount),
      F("G100BabnormalCount10Min", g100BackflowCount10Min),
      F("G100BabnormalCountDay", g100BackflowCountDay),
      F("G100BackflowLimit", g100BackflowLimit),
      F("G100BackflowSec", g100BackflowSec),
      F("G100BackflowLockTime", g100BackflowLockTime),
      F("G100OverloadLimit", g100OverloadLimit),
      F("G100OverloadSec", g100OverloadSec),
      F("G100OverloadLockTime", g100OverloadLockTime),
      F("Mppt_EQ", Mppt_eq),
      F("Mppt_EQ_TL", Mppt_eq_tl),
      F("Mppt_EQ_RATIO", Mppt_eq_rt),
      F("EnSwD2C", EnSwD2C),
      F("EnSwC2D", EnSwC2D),
      F("ud_log", udlog),
      F("EnBatteryNet", EnBatteryNet),
      F("SOCNetLimit", SOCNetLimit),
  };
  return rows;
}
#undef F

// A second, hand-written statement of which keys are floats. The field types alone would not show
// that a member had been changed from float to int, because the references above follow the
// record's declaration.
const std::set<std::string> kFloatKeys = {
    "SOCmax",           "SOCmin",           "PowerFactorTargetValue", "PowerFactorDeviation", "singleMaxVoltage",
    "singleMinVoltage", "singleMaxVoltageErr", "singleMinVoltageErr", "SOCminErr",           "SOCmaxErr",
    "DGRatedPower",     "DGBootSoc",        "DGOffSoc",               "SocAlarmThreshold",    "DgDiff",
    "Mppt_EQ",          "Mppt_EQ_TL",       "Mppt_EQ_RATIO"};

// Byte distance from the start of the record to the field, the same measure as member_ofs in the
// table. The visit drops the field's type, as only the address matters here.
std::ptrdiff_t offset_of(const usercfg_variant_t &c, const FieldRef &r) {
  const void *p = std::visit([](auto *f) -> const void * { return f; }, r);
  return static_cast<const char *>(p) - reinterpret_cast<const char *>(&c);
}

TEST_F(UserCfg, KeyTableHas139RowsInFileOrderWithTheRightFields) {
  // Both sizes are asserted before the loop, which indexes the two lists with the same i and would
  // otherwise run past the shorter one.
  ASSERT_EQ(ems_config_tab_count_g, 139);
  const auto &rows = expected_rows();
  ASSERT_EQ(rows.size(), 139u);
  // A few fixed positions are pinned down by number as well, since later tests address rows 15 and
  // 18 directly.
  EXPECT_STREQ(ems_config_tab[0].nod, "EMS.EnDraughtFanPower");
  EXPECT_STREQ(ems_config_tab[10].nod, "EMS.StratagyType");
  EXPECT_STREQ(ems_config_tab[18].nod, "EMS.SOCmax");
  EXPECT_STREQ(ems_config_tab[72].nod, "EMS.DemandThreshold1");
  EXPECT_STREQ(ems_config_tab[136].nod, "EMS.ud_log");
  EXPECT_STREQ(ems_config_tab[138].nod, "EMS.SOCNetLimit");

  usercfg_variant_t &c = g_usercfg_variant;
  std::set<int> offsets;
  int floats = 0;
  for (int i = 0; i < ems_config_tab_count_g; ++i) {
    const ems_cfg_info_t &row = ems_config_tab[i];
    SCOPED_TRACE(row.nod);
    EXPECT_EQ(std::string(row.nod), std::string("EMS.") + rows[i].key);
    EXPECT_STREQ(ems_cfg_row_key(&row), rows[i].key);
    const FieldRef ref = rows[i].field(c);
    EXPECT_EQ(row.member_ofs, offset_of(c, ref));
    offsets.insert(row.member_ofs);
    const bool is_float = std::holds_alternative<vb::atomic_field<float> *>(ref);
    const bool is_int64 = std::holds_alternative<vb::atomic_field<int64_t> *>(ref);
    // A 64-bit row is declared EMS_POINT_INT like any other integer, so data_type alone does not
    // tell the width. Code that reads or writes a row must also ask ems_cfg_row_is_int64.
    EXPECT_EQ(row.data_type, is_float ? EMS_POINT_FLOAT : EMS_POINT_INT);
    EXPECT_EQ(kFloatKeys.count(rows[i].key) == 1, is_float);
    EXPECT_EQ(ems_cfg_row_is_int64(&row), is_int64);
    floats += is_float;
  }
  // The set drops duplicates, so two rows pointing at one field would leave 138 offsets.
  EXPECT_EQ(offsets.size(), 139u);  // every row its own field
  EXPECT_EQ(floats, 18);
}

TEST_F(UserCfg, BuiltInValuesAndTheirRestore) {
  usercfg_variant_t &c = g_usercfg_variant;
  EXPECT_EQ(c.ProtectReverseWin, 1);
  EXPECT_EQ(c.WorkSamplePeriod, 10);
  EXPECT_EQ(c.Pmlmax, 1000);
  EXPECT_EQ(c.K1, 100);
  EXPECT_EQ(c.K4, 0);
  EXPECT_EQ(c.cab_power, 2000);
  EXPECT_EQ(c.loadTrackingLimit, 1);
  EXPECT_EQ(c.SOCmaxNetDead, 95);
  EXPECT_EQ(c.g100Enable, 1);
  EXPECT_EQ(c.g100UnlockTime, 240);
  EXPECT_EQ(c.g100BackflowLockTime, 62);
  EXPECT_EQ(c.Installedcab_coeff, 100);
  EXPECT_EQ(c.PowerFactorAdjustmentPeriod, 5);
  // This field has a built-in value but no row in the key table, so the table checks do not cover
  // it.
  EXPECT_FLOAT_EQ(c.PcsPowerFactor, 0.95f);
  EXPECT_FLOAT_EQ(c.SOCmax, 100.0f);
  EXPECT_FLOAT_EQ(c.SingleMaxVoltage, 4.2f);
  EXPECT_FLOAT_EQ(c.PowerFactorDeviation, 0.03f);
  EXPECT_EQ(c.udlog, 0);
  // Index 95 is the last segment, which shows that the reset reaches the end of the array.
  EXPECT_EQ(c.tou[95].SocUp, 0);
  EXPECT_EQ(c.TOU_template_num, 0);

  // One value is changed in each kind of storage: a table field, a plain segment, a user-defined
  // value inside a segment and a template's text pointer. A restore that went through the key
  // table alone would leave the last three behind.
  c.K1 = 5;
  c.tou[3].Power = 77;
  c.TOU_info[2].userdef[1].value = 3.5;
  c.TOU_template[0].id = vb::settings::intern_text("x");
  usercfg_set_builtin(&c);
  EXPECT_EQ(c.K1, 100);
  EXPECT_EQ(c.tou[3].Power, 0);
  EXPECT_EQ(c.TOU_info[2].userdef[1].value, 0.0);
  EXPECT_EQ(c.TOU_template[0].id.load(), nullptr);
}

TEST_F(UserCfg, TableKeysIgnoreCaseTouAndTouNewAreExact) {
  usercfg_variant_t &c = g_usercfg_variant;
  vb::LogCapture cap;
  // 5000000000 does not fit in 32 bits, so ud_log also checks that the parser stores the full
  // 64-bit value.
  paser_cfg_file(&c, R"({"k1": 7, "socMAX": 55.5, "ud_LOG": 5000000000,
                         "TOU": [{"StHour": 3, "Power": 9}],
                         "TOU_new": [{"StHour": 4}]})");
  EXPECT_EQ(c.K1, 7);
  EXPECT_FLOAT_EQ(c.SOCmax, 55.5f);
  EXPECT_EQ(c.udlog, 5000000000LL);
  EXPECT_EQ(c.tou[0].StHour, 0);  // "TOU" is not "tou"
  EXPECT_EQ(c.tou[0].Power, 0);
  EXPECT_EQ(c.TOU_info[0].StHour, 0);  // "tou" absent: "TOU_new" is not looked at
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "get nodes_cfg failed"), 1);

  // "tou" is found this time, so the untouched TOU_info can only be due to the spelling of
  // "tou_new".
  paser_cfg_file(&c, R"({"tou": [{"StHour": 3}], "tou_new": [{"StHour": 4}]})");
  EXPECT_EQ(c.tou[0].StHour, 3);
  EXPECT_EQ(c.TOU_info[0].StHour, 0);  // "tou_new" is not "TOU_new"
  // An empty "tou" list is enough for "TOU_new" to be read; the key has to be present but needs no
  // entries.
  paser_cfg_file(&c, R"({"tou": [], "TOU_new": [{"StHour": 4}]})");
  EXPECT_EQ(c.TOU_info[0].StHour, 4);

  // The lookup takes the key with or without its "EMS." prefix and ignores case in both forms.
  EXPECT_EQ(ems_cfg_find_row("ems.k1"), &ems_config_tab[15]);
  EXPECT_EQ(ems_cfg_find_row("socmax"), &ems_config_tab[18]);
  EXPECT_EQ(ems_cfg_find_row("PcsPowerFactor"), nullptr);
}

TEST_F(UserCfg, ValueRules) {
  usercfg_variant_t &c = g_usercfg_variant;
  // A wrong type is not skipped: it overwrites the field. K2 falls from its built-in 100 to 0
  // because of the text, and a string holding a digit is not converted either. A boolean counts as
  // 1 in an int field but gives 0 in a float field.
  paser_cfg_file(&c, R"({"SOCmax": 95.5, "K1": 12.7, "K2": "text", "K3": true, "SOCmin": "7",
                         "DGBootSoc": true, "Pmlmax": -3.9,
                         "tou": [{"StHour": 300, "StMin": -1, "EnHour": 6, "EnMin": 30,
                                  "Power": 50.9, "RePower": -2, "SOCUpperLimit": 90, "SOCLowerLimit": 10}]})");
  EXPECT_FLOAT_EQ(c.SOCmax, 95.5f);
  // Fractions are cut towards zero, not rounded: 12.7 gives 12 here and -3.9 gives -3 below.
  EXPECT_EQ(c.K1, 12);
  EXPECT_EQ(c.K2, 0);
  EXPECT_EQ(c.K3, 1);
  EXPECT_FLOAT_EQ(c.SOCmin, 0.0f);
  EXPECT_FLOAT_EQ(c.DGBootSoc, 0.0f);
  EXPECT_EQ(c.Pmlmax, -3);
  const tou_seg_t &s = c.tou[0];
  // The clock fields hold one byte and wrap: 300 - 256 = 44, and -1 becomes 255. No range check
  // stops such values.
  EXPECT_EQ(s.StHour, 44);
  EXPECT_EQ(s.StMin, 255);
  EXPECT_EQ(s.EnHour, 6);
  EXPECT_EQ(s.EnMin, 30);
  EXPECT_EQ(s.Power, 50);
  EXPECT_EQ(s.RePower, -2);
  EXPECT_EQ(s.SocUp, 90);
  EXPECT_EQ(s.SocLower, 10);
}

TEST_F(UserCfg, SegmentKeysAbsentLeaveFieldsAndSegmentsBeyondTheArrayStay) {
  usercfg_variant_t &c = g_usercfg_variant;
  // Nonzero values are set first, since a parser that cleared a segment before filling it would go
  // unnoticed on a fresh record.
  c.tou[0].Power = 11;
  c.tou[0].SocUp = 80;
  c.tou[1].Power = 22;
  // A shorter list is merged into the array and does not replace it. Old segments past its end
  // stay active in the record, so a file cannot remove them by leaving them out.
  paser_cfg_file(&c, R"({"tou": [{"StHour": 1}]})");
  EXPECT_EQ(c.tou[0].StHour, 1);
  EXPECT_EQ(c.tou[0].Power, 11);
  EXPECT_EQ(c.tou[0].SocUp, 80);
  EXPECT_EQ(c.tou[1].Power, 22);
}

// Power is the index plus one, so each segment can be told apart and none equals the built-in 0.
// StHour wraps at 24 to stay a valid hour.
std::string seg_list(int n, const char *extra = "") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"StHour\":" + std::to_string(i % 24) + ",\"Power\":" + std::to_string(i + 1) + extra + "}";
  }
  return s + "]";
}

TEST_F(UserCfg, TooManySegmentsTakeTheFirst96) {
  usercfg_variant_t &c = g_usercfg_variant;
  vb::LogCapture cap;
  // Both lists exceed the 96 places, by 4 and by 24, and the surplus must neither be written past
  // the arrays nor make the parser reject the list.
  paser_cfg_file(&c, ("{\"tou\":" + seg_list(100) + ",\"TOU_new\":" + seg_list(120) + "}").c_str());
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Too many tou segment: 100, max: 96"), 1);
  EXPECT_EQ(c.tou[0].Power, 1);
  // Power 96 belongs to index 95, so the last place holds the 96th entry and was not overwritten
  // by a later one.
  EXPECT_EQ(c.tou[95].Power, 96);
  EXPECT_EQ(c.TOU_info[0].Power, 1);
  EXPECT_EQ(c.TOU_info[95].Power, 96);
}

TEST_F(UserCfg, TouNewFieldsAndUserDefsMatchOnlyDeclaredIds) {
  usercfg_variant_t &c = g_usercfg_variant;
  // The ids have to be declared before the settings are parsed, as UserDefs entries only fill
  // slots that already exist. Here u1 takes slot 0 and u2 slot 1.
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [{"id": "u1", "name": "U1", "tag": "T1", "type": "float"},
                                            {"id": "u2", "tag": "T2", "type": "int"}]})"),
            0);
  ASSERT_EQ(c.TOU_info[0].userdefNum, 2);
  vb::LogCapture cap;
  // The numbers 1 to 14 are all different, so two keys stored in each other's fields would show.
  // Of the four UserDefs only "u2" can match; the others have an unknown id, no id and an id that
  // is not text.
  paser_cfg_file(&c, R"({"tou": [], "TOU_new": [
      {"StHour": 1, "StMin": 2, "EnHour": 3, "EnMin": 4, "Power": 5, "StratagyType": 6, "SOCUpperLimit": 7,
       "SOCLowerLimit": 8, "SurplusToGrid": 9, "EnBatteryNet": 10, "ChargePower": 11, "DischargePower": 12,
       "ChargeGrid": 13, "ChargeDG": 14,
       "UserDefs": [{"id": "u2", "value": 2.5}, {"id": "nope", "value": 9}, {"value": 1}, {"id": 5, "value": 1}]},
      {"Power": 1}]})");
  const TOU_local_info_t &s = c.TOU_info[0];
  EXPECT_EQ(s.StHour, 1);
  EXPECT_EQ(s.StMin, 2);
  EXPECT_EQ(s.EnHour, 3);
  EXPECT_EQ(s.EnMin, 4);
  EXPECT_EQ(s.Power, 5);
  EXPECT_EQ(s.strategy, 6);
  EXPECT_EQ(s.SOCUpperLimit, 7);
  EXPECT_EQ(s.SOCLowerLimit, 8);
  EXPECT_EQ(s.SurplusToGrid, 9);
  EXPECT_EQ(s.EnBatteryNet, 10);
  EXPECT_EQ(s.ChargePower, 11);
  EXPECT_EQ(s.DischargePower, 12);
  EXPECT_EQ(s.ChargeGrid, 13);
  EXPECT_EQ(s.ChargeDG, 14);
  // u1 is declared but not mentioned in the segment, so it keeps its 0, while the value for u2
  // lands in slot 1 although it comes first in the list. Matching goes by id, not by position.
  EXPECT_EQ(s.userdef[0].value, 0.0);
  EXPECT_EQ(s.userdef[1].value, 2.5);
  EXPECT_EQ(s.userdefNum, 2);  // never adds entries
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "TOU_info[0] UserDefs[1] id=nope no match in tou->userdef"), 1);
  // A segment without UserDefs is accepted but logged, once for this segment.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "TOU_info[1] has no UserDefs field in json"), 1);
}

// ---- layers ---------------------------------------------------------------------------

TEST_F(UserCfg, LayersSystemThenUser) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  // The comment inside the text is deliberate input: the settings parser has to accept // lines.
  spit(root.path("/app/config/ems_cfg.json"), R"({
    // the system layer
    "K1": 10, "K2": 20, "SOCmax": 90,
    "tou": [{"StHour": 22, "StMin": 0, "EnHour": 6, "EnMin": 0, "Power": -100}],
    "TOU_new": [{"StHour": 8, "Power": 7}]
  })");
  spit(root.path("/app/config/ems_user_cfg.json"),
       R"({"K1": 50, "TOU_new": [{"StHour": 9, "Power": 99}]})");
  vb::LogCapture cap;
  // The order of the two loads makes the layers. Each one overwrites just the keys its file holds,
  // so K1 goes from 100 to 10 to 50, K2 stops at 20 and K3 stays at its built-in 100. Loaded the
  // other way round, the system's K1 would win.
  EXPECT_EQ(load_ems_sys_cfg(&c), 0);
  EXPECT_EQ(load_ems_user_cfg(&c), 0);
  EXPECT_EQ(c.K1, 50);
  EXPECT_EQ(c.K2, 20);
  EXPECT_FLOAT_EQ(c.SOCmax, 90.0f);
  EXPECT_EQ(c.K3, 100);  // built in
  EXPECT_EQ(c.tou[0].StHour, 22);
  EXPECT_EQ(c.tou[0].Power, -100);
  EXPECT_EQ(c.TOU_info[0].StHour, 8);  // "tou" absent in the user layer: its "TOU_new" is ignored
  EXPECT_EQ(c.TOU_info[0].Power, 7);
}

TEST_F(UserCfg, UserFileWithOnlyK1ChangesOnlyK1) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  // A value that is not built in, so a loader that first reset the record would be caught by the
  // segment comparison at the end.
  c.tou[5].Power = 3;
  const usercfg_variant_t before = c;
  spit(root.path("/app/config/ems_user_cfg.json"), R"({"K1": 50})");
  EXPECT_EQ(load_ems_user_cfg(&c), 0);
  EXPECT_EQ(c.K1, 50);
  // K1 is put back after its own check, so the loop over the table can compare all rows without an
  // exception for it.
  c.K1 = before.K1;
  // Every other field: compare the whole record field by field via the table
  // and the segments.
  for (const ems_cfg_info_t &row : ems_config_tab)
    EXPECT_EQ(ems_cfg_get_float(&c, &row), ems_cfg_get_float(&before, &row)) << row.nod;
  for (int i = 0; i < USERCFG_TOU_SEG_MAX; ++i) EXPECT_EQ(c.tou[i].Power, before.tou[i].Power);
}

TEST_F(UserCfg, MissingFilesReadAsMinusOneAndLeaveTheLayersBelow) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  // 42 is neither the built-in value nor in a file, so it survives only if a failed load writes
  // nothing.
  c.K1 = 42;
  vb::LogCapture cap;
  EXPECT_EQ(load_ems_sys_cfg(&c), -1);
  EXPECT_EQ(load_ems_user_cfg(&c), -1);
  EXPECT_EQ(c.K1, 42);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "read cfg file"), 2);
  // A missing file is not a damaged one, so no copy is set aside for it.
  EXPECT_FALSE(vb::test::exists(root.path("/app/config/ems_user_cfg.json.bad")));
}

TEST_F(UserCfg, UserFileNotJsonIsKeptCopiedAsideAndTheLowerLayersStay) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  spit(root.path("/app/config/ems_cfg.json"), R"({"K1": 10})");
  // The text breaks off only after a readable K1. If the parser applied keys as it went, K1 would
  // be 50 and not the 10 from the system layer.
  const std::string broken = "{\"K1\": 50, \"tou\": [ oops\n";
  const std::string user = root.path("/app/config/ems_user_cfg.json");
  spit(user, broken);
  vb::LogCapture cap;
  EXPECT_EQ(load_ems_sys_cfg(&c), 0);
  // Text that cannot be parsed still returns 0; -1 is kept for a file that cannot be read. A
  // caller therefore cannot learn from the return value that the user's settings were dropped,
  // only from the log and the copy.
  EXPECT_EQ(load_ems_user_cfg(&c), 0);
  EXPECT_EQ(c.K1, 10);
  // The user's file has to stay byte for byte as it was, with the copy beside it, so that
  // hand-written settings can be recovered.
  EXPECT_EQ(slurp(user), broken);
  EXPECT_EQ(slurp(user + ".bad"), broken);
  // The error has to name the full path, so that whoever reads the log can find the file
  // concerned.
  bool named = false;
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == LOG_ERR && l.text.find(user) != std::string::npos) named = true;
  EXPECT_TRUE(named);

  // The system layer gets no copy.
  const std::string sys = root.path("/app/config/ems_cfg.json");
  spit(sys, "not json");
  EXPECT_EQ(load_ems_sys_cfg(&c), 0);
  EXPECT_EQ(slurp(sys), "not json");
  EXPECT_FALSE(vb::test::exists(sys + ".bad"));
}

// ---- saving ---------------------------------------------------------------------------

TEST_F(UserCfg, SaveWritesKeysInOrderAndRoundTrips) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  // This limit decides how many segments the save writes: 24 of the 96 in the record.
  get_pcs_ctrl_var()->tou_max_num = 24;
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [{"id": "u1", "tag": "T1", "type": "float"},
                                            {"id": "u2", "tag": "T2"}]})"),
            0);
  // The values are picked for the round trip: 95.5 is exact in binary, 4.2f and 0.03f are not, and
  // 123456789012 needs more than 32 bits. Threshold index 11 is the last of its array.
  c.K1 = 12;
  c.SOCmax = 95.5f;
  c.SingleMaxVoltage = 4.2f;
  c.PowerFactorDeviation = 0.03f;
  c.udlog = 123456789012LL;
  c.demand_param.demand_threshold[11] = 1212;
  c.en_micro_auto_recovery = 1;
  // All 96 segments are filled although 24 will be saved, so a save that ignored the limit would
  // show up as longer lists in the file.
  for (int i = 0; i < USERCFG_TOU_SEG_MAX; ++i) {
    c.tou[i].StHour = static_cast<uint8_t>(i % 24);
    c.tou[i].Power = i + 1;
    c.tou[i].SocUp = 90;
    c.tou[i].SocLower = 10;
    c.TOU_info[i].strategy = i;
    c.TOU_info[i].ChargeDG = 2 * i;
  }
  c.TOU_info[3].userdef[0].value = 1.25;
  c.TOU_info[3].userdef[1].value = 7;
  ASSERT_EQ(save_ems_user_cfg(&c), 0);

  const std::string path = root.path("/app/config/ems_user_cfg.json");
  const std::string text = slurp(path);
  vb::JsonPtr doc(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(doc);
  // cJSON's formatted style.
  vb::JsonText again(cJSON_Print(doc.get()));
  // Printing the parsed file again must give the same bytes, which fixes the layout and leaves no
  // room for extra text such as a final newline.
  EXPECT_EQ(text, again.get());
  // Every table key in table order, then "tou" and "TOU_new".
  std::vector<std::string> keys;
  for (const cJSON *k = doc->child; k; k = k->next) keys.push_back(k->string);
  // The 139 table keys plus the two segment lists.
  ASSERT_EQ(keys.size(), 141u);
  for (int i = 0; i < ems_config_tab_count_g; ++i) EXPECT_EQ(keys[i], ems_cfg_row_key(&ems_config_tab[i]));
  EXPECT_EQ(keys[139], "tou");
  EXPECT_EQ(keys[140], "TOU_new");
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "K1")->valuedouble, 12);
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "SOCmax")->valuedouble, 95.5);
  // The file holds the float widened to double, about 4.1999998, not the decimal 4.2. Comparing
  // with a plain 4.2 would fail.
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "singleMaxVoltage")->valuedouble, static_cast<double>(4.2f));
  const cJSON *tou = cJSON_GetObjectItem(doc.get(), "tou");
  const cJSON *tou_new = cJSON_GetObjectItem(doc.get(), "TOU_new");
  ASSERT_EQ(cJSON_GetArraySize(tou), 24);
  ASSERT_EQ(cJSON_GetArraySize(tou_new), 24);
  std::vector<std::string> seg_keys;
  for (const cJSON *k = cJSON_GetArrayItem(tou, 0)->child; k; k = k->next) seg_keys.push_back(k->string);
  // Comparing whole vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(seg_keys, (std::vector<std::string>{"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower",
                                                "SOCUpperLimit", "SOCLowerLimit"}));
  seg_keys.clear();
  for (const cJSON *k = cJSON_GetArrayItem(tou_new, 0)->child; k; k = k->next) seg_keys.push_back(k->string);
  EXPECT_EQ(seg_keys, (std::vector<std::string>{"StHour", "StMin", "EnHour", "EnMin", "Power", "StratagyType",
                                                "SOCUpperLimit", "SOCLowerLimit", "SurplusToGrid", "EnBatteryNet",
                                                "ChargePower", "DischargePower", "ChargeGrid", "ChargeDG",
                                                "UserDefs"}));
  // Both declared ids are written, in the order of their declaration.
  const cJSON *defs = cJSON_GetObjectItem(cJSON_GetArrayItem(tou_new, 3), "UserDefs");
  ASSERT_EQ(cJSON_GetArraySize(defs), 2);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(defs, 0), "id")->valuestring, "u1");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(defs, 0), "value")->valuedouble, 1.25);

  // Reload into a record whose later segments differ: they stay.
  const usercfg_variant_t saved = c;
  usercfg_set_builtin(&c);
  // UserDefs fill declared slots only, so after the reset the same ids are declared again before
  // the file is loaded.
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [{"id": "u1", "tag": "T1", "type": "float"},
                                            {"id": "u2", "tag": "T2"}]})"),
            0);
  // Marker values in the segments the file does not hold. They differ from both the built-in 0 and
  // the values filled in before the save, so a load that touched these segments would be noticed.
  for (int i = 24; i < USERCFG_TOU_SEG_MAX; ++i) {
    c.tou[i].Power = -7;
    c.TOU_info[i].ChargeDG = -8;
  }
  ASSERT_EQ(load_ems_user_cfg(&c), 0);
  // Each row is read back through the getter for its own type, so integers, including the 64-bit
  // one, are compared as integers.
  for (const ems_cfg_info_t &row : ems_config_tab) {
    if (row.data_type == EMS_POINT_FLOAT)
      EXPECT_EQ(ems_cfg_get_float(&c, &row), ems_cfg_get_float(&saved, &row)) << row.nod;  // floats stay floats
    else
      EXPECT_EQ(ems_cfg_get_int(&c, &row), ems_cfg_get_int(&saved, &row)) << row.nod;
  }
  // Exact comparison on purpose: the saved text has to carry enough digits to give back the same
  // float, not just a close one.
  EXPECT_EQ(c.SingleMaxVoltage.load(), 4.2f);
  EXPECT_EQ(c.PowerFactorDeviation.load(), 0.03f);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(c.tou[i].Power, i + 1);
    EXPECT_EQ(c.tou[i].StHour, i % 24);
    EXPECT_EQ(c.TOU_info[i].strategy, i);
    EXPECT_EQ(c.TOU_info[i].ChargeDG, 2 * i);
  }
  for (int i = 24; i < USERCFG_TOU_SEG_MAX; ++i) {
    EXPECT_EQ(c.tou[i].Power, -7);
    EXPECT_EQ(c.TOU_info[i].ChargeDG, -8);
  }
  EXPECT_EQ(c.TOU_info[3].userdef[0].value, 1.25);
  EXPECT_EQ(c.TOU_info[3].userdef[1].value, 7.0);
}

TEST_F(UserCfg, SaveFailureIsReported) {
  TempRoot root;
  // A regular file occupies the folder's place, so the save cannot create anything below it.
  // Unlike removed permissions, this also stops a test run by root.
  spit(root.path("/app/config"), "a file where the folder should be");
  vb::LogCapture cap;
  EXPECT_EQ(save_ems_user_cfg(&g_usercfg_variant), -1);
  EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, "ems_user_cfg.json"), 1);
  // A null record is refused with the same -1 as a failed write.
  EXPECT_EQ(save_ems_user_cfg(nullptr), -1);
}

TEST_F(UserCfg, KilledWritersLeaveAWholeFile) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  const std::string dir = root.path("/app/config");
  const std::string path = dir + "/ems_user_cfg.json";
  // One complete save comes first, so even a writer killed before it finishes anything leaves a
  // whole file to be read.
  ASSERT_EQ(save_ems_user_cfg(&c), 0);
  int k = 0;
  vb::test::kill_loop(
      200,
      [&] {
        // A new K1 each time makes successive saves differ in content.
        c.K1 = ++k;
        save_ems_user_cfg(&c);
      },
      [&](int round) {
        const std::string text = slurp(path);
        vb::JsonPtr doc(cJSON_Parse(text.c_str()));
        ASSERT_TRUE(doc) << "round " << round;
        // Text that parses is not enough, so each table key has to be present too. A failed ASSERT
        // in here leaves only this function, not the test itself.
        for (const ems_cfg_info_t &row : ems_config_tab)
          ASSERT_NE(cJSON_GetObjectItemCaseSensitive(doc.get(), ems_cfg_row_key(&row)), nullptr)
              << "round " << round << " " << row.nod;
        // A killed writer may leave its temporary file behind, but leftovers must not pile up over
        // the 200 rounds.
        ASSERT_LE(vb::test::count_entries(dir, ".tmp-"), 1) << "round " << round;
      });
}

TEST_F(UserCfg, ReflushCopiesTheCabinetPowerAndCapacity) {
  cabinet_info_tm *cab = get_cabinet_info();
  // The fixture does not reset the cabinet record, so its values are saved here and put back at
  // the end for the tests that follow.
  const int power = cab->cab_power, capacity = cab->cab_capacity;
  cab->cab_power = 1234;
  cab->cab_capacity = 5678;
  // These two fields also have rows in the key table, so this copy replaces whatever a settings
  // file gave them earlier.
  reflush_other_data_to_usercfg(&g_usercfg_variant);
  EXPECT_EQ(g_usercfg_variant.cab_power, 1234);
  EXPECT_EQ(g_usercfg_variant.cab_capacity, 5678);
  cab->cab_power = power;
  cab->cab_capacity = capacity;
}

TEST_F(UserCfg, RowAccessors) {
  usercfg_variant_t &c = g_usercfg_variant;
  const ems_cfg_info_t *ud = ems_cfg_find_row("ud_log");
  const ems_cfg_info_t *k1 = ems_cfg_find_row("K1");
  const ems_cfg_info_t *soc = ems_cfg_find_row("SOCmax");
  ASSERT_TRUE(ud && k1 && soc);
  // 2 to the power of 40 has no bits set in its lower 32, so a setter that cut it to an int would
  // store 0.
  ems_cfg_set_int(&c, ud, 1LL << 40);
  EXPECT_EQ(c.udlog, 1LL << 40);
  EXPECT_EQ(ems_cfg_get_int(&c, ud), 1LL << 40);
  // A float written to an int row is cut, not rounded: 2.9 becomes 2.
  ems_cfg_set_float(&c, k1, 2.9);
  EXPECT_EQ(c.K1, 2);
  // 88.25 is exact as a float, so the value can be compared for equality after passing through the
  // narrower type.
  ems_cfg_set_float(&c, soc, 88.25);
  EXPECT_EQ(c.SOCmax.load(), 88.25f);
  EXPECT_EQ(ems_cfg_get_float(&c, soc), 88.25);
  // K2 and SOCmin follow K1 and SOCmax in the key table. A write to a wrong offset or of a wrong
  // width could change them.
  EXPECT_EQ(c.K2, 100);  // neighbours untouched
  EXPECT_FLOAT_EQ(c.SOCmin, 0.0f);
}

TEST_F(UserCfg, NotJsonChangesNothing) {
  usercfg_variant_t &c = g_usercfg_variant;
  vb::LogCapture cap;
  // The text is cut off after a readable K1, which must not be applied. Both this and a null text
  // return 0, so the log line is the only sign of the failure, one for each call.
  EXPECT_EQ(paser_cfg_file(&c, "{\"K1\": 5"), 0);
  EXPECT_EQ(paser_cfg_file(&c, nullptr), 0);
  EXPECT_EQ(c.K1, 100);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "parse cfg file error"), 2);
}

}  // namespace
