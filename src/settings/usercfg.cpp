/*
 * Moves the EMS settings between JSON files and one record in memory. A table pairs each key with
 * a byte offset and a type tag, and the loaders, the saver and the single-row getters and setters
 * all reach the keyed fields through it. A load parses the text and stores just the keys it finds,
 * so layers stack: built-ins first, then the system file, then the user file, the later one
 * winning. A save reads the same table and the two segment plans back into a new user file. Passes
 * over the record hold one mutex; the single-row getters and setters do not take it.
 */
#include "settings/usercfg.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/process.h"

// Constant-initialised, so it already holds its defaults before the constructors of other global
// objects run.
constinit usercfg_variant_t g_usercfg_variant{};

namespace {

// The lowest layer: usercfg_set_builtin copies it over a record. It comes from the same member
// defaults as g_usercfg_variant.
constinit const usercfg_variant_t kBuiltin{};

// Held for a whole load, save, reset or cabinet refresh, so that none of them sees another's
// half-done work. Functions that take it must not call each other while holding it, since
// std::mutex is not recursive.
std::mutex usercfg_mu;

// The tag must agree with the declared type of the field, because field_at casts the address by
// what the tag says. ROW_I("Pset", Pset) becomes {"EMS.Pset", offset of Pset, EMS_POINT_INT}.
// Fields tagged as integers are int, with udlog as the 64-bit exception that ems_cfg_row_is_int64
// picks out.
#define ROW_I(key, field) {"EMS." key, static_cast<int>(offsetof(usercfg_variant_t, field)), EMS_POINT_INT}
#define ROW_F(key, field) {"EMS." key, static_cast<int>(offsetof(usercfg_variant_t, field)), EMS_POINT_FLOAT}

}  // namespace

// The key table, in file order.
const ems_cfg_info_t ems_config_tab[ems_config_tab_count_g] = {
    ROW_I("EnDraughtFanPower", EnDraughtFanFlowPower),
    ROW_I("DFanPowerThreShold", DraughtFanFlowPowerThreShold),
    ROW_I("EnDraughtFanTem", EnDraughtFanFlowTem),
    ROW_I("DFanTemThreShold", DraughtFanFlowTemThreShold),
    ROW_I("DeadTime", DeadTime),
    ROW_I("EnTraceLoad", EnTraceLoad),
    ROW_I("EnProtectReverse", EnProtectReverse),
    ROW_I("ProtectReverseWin", ProtectReverseWin),
    ROW_I("DemandWin", DemandWin),
    ROW_I("EnProtectTransf", EnProtectTransf),
    ROW_I("StratagyType", StratagyType),
    ROW_I("EnProtectDOD", EnProtectDOD),
    ROW_I("ControlMode", ControlMode),
    ROW_I("EnBmsAlarm", EnBmsAlarm),
    ROW_I("Pmlmax", Pmlmax),
    ROW_I("K1", K1),
    ROW_I("K2", K2),
    ROW_I("K3", K3),
    ROW_F("SOCmax", SOCmax),
    ROW_F("SOCmin", SOCmin),
    ROW_I("Pset", Pset),
    ROW_I("CabPower", cab_power),
    ROW_I("CabCapacity", cab_capacity),
    ROW_I("Adjpreriod", Adjpreriod),
    ROW_I("TempThreshold", tempThreshold),
    ROW_I("LoadTrackingLimit", loadTrackingLimit),
    ROW_I("NumPCS", numOfPcs),
    ROW_I("MeterInvert", meter_invert),
    ROW_I("BmsPowerLimit", en_bms_power_limit),
    ROW_I("EnProtectTrasLV", EnProtectTrasLV),
    ROW_I("PLVmlmax", PLVmlmax),
    ROW_I("K4", K4),
    ROW_I("EnIoProtect", EnIoProtect),
    ROW_I("PcsAutoTurn", PcsAutoTurn),
    ROW_I("PcsAutoTurnOffTime", PcsAutoTurnOffTime),
    ROW_I("ENRPComp", EnPcsRpComp),
    ROW_I("WorkSamplePeriod", WorkSamplePeriod),
    ROW_I("IdleSamplePeriod", IdleSamplePeriod),
    ROW_I("MaxDemand", MaxDemand),
    ROW_I("DemandMargin", DemandMargin),
    ROW_I("DynamicAugmentation", DynamicAugmentation),
    ROW_I("PvMaxPower", PvMaxPower),
    ROW_I("Installedcab_coeff", Installedcab_coeff),
    ROW_I("SingleVoltageTime", SingleVoltageTime),
    ROW_I("EnDynamicPowerFactorCorrection", EnDynamicPowerFactorCorrection),
    ROW_F("PowerFactorTargetValue", PowerFactorTargetValue),
    ROW_F("PowerFactorDeviation", PowerFactorDeviation),
    ROW_I("PowerFactorAdjustmentPeriod", PowerFactorAdjustmentPeriod),
    ROW_I("EnableSinglePhaseReverse", EnableSinglePhaseReverse),
    ROW_I("SurplusPower", SurplusPower),
    ROW_I("EnNotOtherConnectTest", EnNorthboundConnectTest),
    ROW_I("ReversePowerChargMargin", res_power_charg_margin),
    ROW_I("AirCondDelayTime", AirCondDelayTime),
    ROW_I("EnableAirCond", EnableAirCond),
    ROW_I("AirCondAheadTime", AirCondAheadTime),
    ROW_I("EnableAutoCool", EnableAutoCool),
    ROW_I("StartSelfLoopDiff", StartSelfLoopDiff),
    ROW_I("EndSelfLoopDiff", EndSelfLoopDiff),
    ROW_I("EnSelfLoopDiff", En_SelfLoopDiff),
    ROW_I("HeatCtrCycle", HeatCtrCycle),
    ROW_I("WStartHot", WStartHot),
    ROW_I("WEndHot", WEndHot),
    ROW_I("WStartCool", WStartCool),
    ROW_I("WEndCool", WEndCool),
    ROW_I("SStartHot", SStartHot),
    ROW_I("SEndHot", SEndHot),
    ROW_I("SStartCool", SStartCool),
    ROW_I("SEndCool", SEndCool),
    ROW_I("WDistHot", WDistHot),
    ROW_I("WDistCool", WDistCool),
    ROW_I("SDistHot", SDistHot),
    ROW_I("SDistCool", SDistCool),
    ROW_I("DemandThreshold1", demand_param.demand_threshold[0]),
    ROW_I("DemandThreshold2", demand_param.demand_threshold[1]),
    ROW_I("DemandThreshold3", demand_param.demand_threshold[2]),
    ROW_I("DemandThreshold4", demand_param.demand_threshold[3]),
    ROW_I("DemandThreshold5", demand_param.demand_threshold[4]),
    ROW_I("DemandThreshold6", demand_param.demand_threshold[5]),
    ROW_I("DemandThreshold7", demand_param.demand_threshold[6]),
    ROW_I("DemandThreshold8", demand_param.demand_threshold[7]),
    ROW_I("DemandThreshold9", demand_param.demand_threshold[8]),
    ROW_I("DemandThreshold10", demand_param.demand_threshold[9]),
    ROW_I("DemandThreshold11", demand_param.demand_threshold[10]),
    ROW_I("DemandThreshold12", demand_param.demand_threshold[11]),
    ROW_I("chargeStartPower", demand_param.charge_startpower),
    ROW_I("dischargeThreshold", demand_param.discharge_threshold),
    ROW_I("DemandStartHour", demand_param.tou_seg[0].StHour),
    ROW_I("DemandStartMin", demand_param.tou_seg[0].StMin),
    ROW_I("DemandEndHour", demand_param.tou_seg[0].EnHour),
    ROW_I("DemandEndMin", demand_param.tou_seg[0].EnMin),
    ROW_F("singleMaxVoltage", SingleMaxVoltage),
    ROW_F("singleMinVoltage", SingleMinVoltage),
    ROW_I("enSingleVoltage", EnCellVoltProtect),
    ROW_I("EnDataCollect", EnDataCollect),
    ROW_F("singleMaxVoltageErr", SingleMaxVoltageErr),
    ROW_F("singleMinVoltageErr", SingleMinVoltageErr),
    ROW_F("SOCminErr", SOCminErr),
    ROW_F("SOCmaxErr", SOCmaxErr),
    ROW_I("chargeMaxPower", chargeMaxPower),
    ROW_I("dischargeMaxPower", dischargeThreshold),
    ROW_I("Accident_tgi", Accident_tgi),
    ROW_I("Accident_en", Accident_en),
    ROW_I("SOCmaxNetDead", SOCmaxNetDead),
    ROW_I("SOCminNetDead", SOCminNetDead),
    ROW_I("SOCmaxNet", SOCmaxNet),
    ROW_I("SOCminNet", SOCminNet),
    ROW_F("DGRatedPower", DGRatedPower),
    ROW_F("DGBootSoc", DGBootSoc),
    ROW_F("DGOffSoc", DGOffSoc),
    ROW_F("SocAlarmThreshold", SocAlarmThreshold),
    ROW_F("DgDiff", DgDiff),
    ROW_I("ActionTimeout", action_timeout),
    ROW_I("DG_Capacity_protection", DG_Capacity_protection),
    ROW_I("PvKm", pv_km),
    ROW_I("PvMode", pv_mode),
    ROW_I("DeadNight", dead_night),
    ROW_I("PvIsctrl", pv_isctrl),
    ROW_I("EnPvPrectrl", EnPvPrectrl),
    ROW_I("micro_check", micro_check),
    ROW_I("EnMicroAutoRecovery", en_micro_auto_recovery),
    ROW_I("G100Enable", g100Enable),
    ROW_I("G100UnlockTime", g100UnlockTime),
    ROW_I("G100ResetMaxCount", g100LockMaxCount),
    ROW_I("G100BabnormalCount10Min", g100BackflowCount10Min),
    ROW_I("G100BabnormalCountDay", g100BackflowCountDay),
    ROW_I("G100BackflowLimit", g100BackflowLimit),
    ROW_I("G100BackflowSec", g100BackflowSec),
    ROW_I("G100BackflowLockTime", g100BackflowLockTime),
    ROW_I("G100OverloadLimit", g100OverloadLimit),
    ROW_I("G100OverloadSec", g100OverloadSec),
    ROW_I("G100OverloadLockTime", g100OverloadLockTime),
    ROW_F("Mppt_EQ", Mppt_eq),
    ROW_F("Mppt_EQ_TL", Mppt_eq_tl),
    ROW_F("Mppt_EQ_RATIO", Mppt_eq_rt),
    ROW_I("EnSwD2C", EnSwD2C),
    ROW_I("EnSwC2D", EnSwC2D),
    ROW_I("ud_log", udlog),
    ROW_I("EnBatteryNet", EnBatteryNet),
    ROW_I("SOCNetLimit", SOCNetLimit),
};

#undef ROW_I
#undef ROW_F

namespace {

// The tags know only integer and float, so the 64-bit field is recognised by its place in the
// record.
constexpr int kUdlogOffset = static_cast<int>(offsetof(usercfg_variant_t, udlog));

// Turns a row into a reference to its field: record address plus member_ofs. T must be float for a
// float row, int64_t for the udlog row and int for the other integer rows; callers test the row in
// that order before they choose T.
template <class T>
vb::atomic_field<T> &field_at(usercfg_variant_t *pcfg, const ems_cfg_info_t *row) {
  return *reinterpret_cast<vb::atomic_field<T> *>(reinterpret_cast<char *>(pcfg) + row->member_ofs);
}
template <class T>
const vb::atomic_field<T> &field_at(const usercfg_variant_t *pcfg, const ems_cfg_info_t *row) {
  return *reinterpret_cast<const vb::atomic_field<T> *>(reinterpret_cast<const char *>(pcfg) + row->member_ofs);
}

// Values of items, as the settings files are read: a number gives its value (cJSON's
// integer view is cut toward zero and saturated), true gives 1 for integers,
// anything else (text, false, null, arrays, objects) 0.
int item_int(const cJSON *it) {
  if (cJSON_IsNumber(it)) return it->valueint;
  if (cJSON_IsTrue(it)) return 1;
  return 0;
}
// The 64-bit value comes from cJSON's double, since valueint would stop at the int range. A double
// holds whole numbers exactly up to 2^53, so 9007199254740993 in a file arrives as
// 9007199254740992.
int64_t item_int64(const cJSON *it) {
  if (cJSON_IsNumber(it)) {
    const double d = it->valuedouble;
    // NaN is the one value unequal to itself. It would pass both range tests below and reach a
    // cast that is undefined for it.
    if (!(d == d)) return 0;
    // This constant is 2^63, one more than INT64_MAX, so equality must saturate too: casting 2^63
    // itself would be out of range.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (cJSON_IsTrue(it)) return 1;
  return 0;
}
double item_double(const cJSON *it) { return cJSON_IsNumber(it) ? it->valuedouble : 0.0; }
// Keeps the low eight bits and does not saturate: 300 gives 44 and -1 gives 255.
uint8_t item_byte(const cJSON *it) { return static_cast<uint8_t>(static_cast<unsigned>(item_int(it)) & 0xFFu); }

// A key of a segment object (matched without regard to case, like the table keys).
const cJSON *seg_item(const cJSON *obj, const char *key) {
  // An array element that is not an object yields no keys, so its segment keeps its values while
  // still using up its position.
  return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, key) : nullptr;
}

// A missing key leaves the field as the lower layer set it. A key that is present with text or
// null is not missing: it stores 0.
void store_byte(vb::atomic_field<uint8_t> &f, const cJSON *obj, const char *key) {
  if (const cJSON *it = seg_item(obj, key)) f = item_byte(it);
}
void store_int(vb::atomic_field<int> &f, const cJSON *obj, const char *key) {
  if (const cJSON *it = seg_item(obj, key)) f = item_int(it);
}

// Visits the table rather than the file, so unknown keys in the file are ignored. {"Pset": 50}
// changes one field, while the log still shows the resulting value of every row. The caller holds
// usercfg_mu.
void apply_rows(usercfg_variant_t *pcfg, const cJSON *root) {
  for (const ems_cfg_info_t &row : ems_config_tab) {
    const char *key = ems_cfg_row_key(&row);
    EMS_LOG(LOG_INFO, "key:%s", key);
    const cJSON *it = cJSON_GetObjectItem(root, key);
    if (row.data_type == EMS_POINT_FLOAT) {
      if (it) field_at<float>(pcfg, &row) = static_cast<float>(item_double(it));
      EMS_LOG(LOG_NOTICE, "get:%s :%f", key, static_cast<double>(field_at<float>(pcfg, &row).load()));
    } else if (ems_cfg_row_is_int64(&row)) {
      if (it) field_at<int64_t>(pcfg, &row) = item_int64(it);
      EMS_LOG(LOG_NOTICE, "get:%s :%d", key, static_cast<int>(field_at<int64_t>(pcfg, &row).load()));
    } else {
      if (it) field_at<int>(pcfg, &row) = item_int(it);
      EMS_LOG(LOG_NOTICE, "get:%s :%d", key, field_at<int>(pcfg, &row).load());
    }
  }
}

// Segments are matched by position: element i of the array goes to slot i. Slots past the end of
// the array keep what they had, so a user file with two segments over a system file with five
// changes the first two and leaves the other three in force. Elements beyond USERCFG_TOU_SEG_MAX
// are dropped after the warning.
void apply_tou(usercfg_variant_t *pcfg, const cJSON *tou) {
  const int size = cJSON_GetArraySize(tou);
  if (size > USERCFG_TOU_SEG_MAX)
    EMS_LOG(LOG_WARNING, "Too many tou segment: %d, max: %d", size, USERCFG_TOU_SEG_MAX);
  int i = 0;
  for (const cJSON *e = tou->child; e != nullptr && i < USERCFG_TOU_SEG_MAX; e = e->next, ++i) {
    tou_seg_t &s = pcfg->tou[i];
    store_byte(s.StHour, e, "StHour");
    store_byte(s.StMin, e, "StMin");
    store_byte(s.EnHour, e, "EnHour");
    store_byte(s.EnMin, e, "EnMin");
    store_int(s.Power, e, "Power");
    store_int(s.RePower, e, "RePower");
    store_int(s.SocUp, e, "SOCUpperLimit");
    store_int(s.SocLower, e, "SOCLowerLimit");
    EMS_LOG(LOG_NOTICE, "Load TOU Segment[%d] [%d:%d] -> [%d:%d] = %d", i + 1, s.StHour.load(), s.StMin.load(),
            s.EnHour.load(), s.EnMin.load(), s.Power.load());
  }
}

// Gives values to user definitions that the segment already has. The ids and their number come
// from the record, not from the file, so they must be in place before the load; an id unknown to
// the segment is logged and skipped, never added. The order in the file does not matter, and if an
// id appears twice the later value stays.
void apply_userdefs(TOU_local_info_t &s, int index, const cJSON *entry) {
  const cJSON *defs = seg_item(entry, "UserDefs");
  if (!cJSON_IsArray(defs)) {
    EMS_LOG(LOG_WARNING, "TOU_info[%d] has no UserDefs field in json", index);
    return;
  }
  int k = 0;
  // k also counts skipped entries, so the limit applies to positions in the file, not to matches.
  for (const cJSON *d = defs->child; d != nullptr && k < USERCFG_USERDEF_MAX; d = d->next, ++k) {
    const cJSON *id = seg_item(d, "id");
    if (!cJSON_IsString(id) || id->valuestring == nullptr) continue;
    // The count is capped before it bounds the search, which keeps j below USERCFG_USERDEF_MAX. A
    // negative count simply searches nothing.
    int n = s.userdefNum;
    if (n > USERCFG_USERDEF_MAX) n = USERCFG_USERDEF_MAX;
    TOU_local_userdef_info_t *match = nullptr;
    for (int j = 0; j < n; ++j) {
      const char *have = s.userdef[j].id;
      if (have != nullptr && std::strcmp(have, id->valuestring) == 0) {
        match = &s.userdef[j];
        break;
      }
    }
    if (match == nullptr) {
      EMS_LOG(LOG_WARNING, "TOU_info[%d] UserDefs[%d] id=%s no match in tou->userdef", index, k, id->valuestring);
      continue;
    }
    // Without a "value" key the old value stays; a "value" that is not a number stores 0.
    if (const cJSON *v = seg_item(d, "value")) match->value = item_double(v);
  }
}

// Works by position like apply_tou, on the richer segments. "StratagyType" here is the segment's
// own strategy and is separate from the table key of the same name, which sits at the top level of
// the file.
void apply_tou_new(usercfg_variant_t *pcfg, const cJSON *list) {
  const int size = cJSON_GetArraySize(list);
  if (size > USERCFG_TOU_SEG_MAX)
    EMS_LOG(LOG_WARNING, "Too many TOU_new segment: %d, max: %d", size, USERCFG_TOU_SEG_MAX);
  int i = 0;
  for (const cJSON *e = list->child; e != nullptr && i < USERCFG_TOU_SEG_MAX; e = e->next, ++i) {
    TOU_local_info_t &s = pcfg->TOU_info[i];
    store_byte(s.StHour, e, "StHour");
    store_byte(s.StMin, e, "StMin");
    store_byte(s.EnHour, e, "EnHour");
    store_byte(s.EnMin, e, "EnMin");
    store_int(s.Power, e, "Power");
    store_int(s.strategy, e, "StratagyType");
    store_int(s.SOCUpperLimit, e, "SOCUpperLimit");
    store_int(s.SOCLowerLimit, e, "SOCLowerLimit");
    store_int(s.SurplusToGrid, e, "SurplusToGrid");
    store_int(s.EnBatteryNet, e, "EnBatteryNet");
    store_int(s.ChargePower, e, "ChargePower");
    store_int(s.DischargePower, e, "DischargePower");
    store_int(s.ChargeGrid, e, "ChargeGrid");
    store_int(s.ChargeDG, e, "ChargeDG");
    EMS_LOG(LOG_NOTICE, "Load TOU_new Segment[%d] [%d:%d] -> [%d:%d] strategy %d = %d", i + 1, s.StHour.load(),
            s.StMin.load(), s.EnHour.load(), s.EnMin.load(), s.strategy.load(), s.Power.load());
    apply_userdefs(s, i, e);
  }
}

// Applies a parsed configuration to the record: the keyed settings, then "tou" and "TOU_new".
void apply_cfg(usercfg_variant_t *pcfg, const cJSON *root) {
  // One lock spans the rows and both plans, so a save running at the same time writes the record
  // either before or after this file, not a mixture.
  std::lock_guard lk(usercfg_mu);
  apply_rows(pcfg, root);
  const cJSON *tou = cJSON_GetObjectItemCaseSensitive(root, "tou");
  // By now the keyed settings are stored and they stay. Without a "tou" array the function ends
  // here, so "TOU_new" is looked at only in a file that has both; save_ems_user_cfg writes both.
  // Unlike the table keys, these two names must match in case.
  if (!cJSON_IsArray(tou)) {
    EMS_LOG(LOG_ERR, "get nodes_cfg failed");
    return;
  }
  apply_tou(pcfg, tou);
  const cJSON *tou_new = cJSON_GetObjectItemCaseSensitive(root, "TOU_new");
  if (!cJSON_IsArray(tou_new)) {
    EMS_LOG(LOG_ERR, "get nodes_cfg failed");
    return;
  }
  apply_tou_new(pcfg, tou_new);
}

// Puts one file on top of what the record holds. It returns -1 for a null record or a file that
// cannot be read. Text that does not parse gives 0 and leaves the record untouched, so 0 does not
// tell the caller that settings were applied.
int load_layer(usercfg_variant_t *pcfg, const char *spec_path, bool keep_bad_copy) {
  if (pcfg == nullptr) return -1;
  const std::string path = vb_path(spec_path);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read cfg file %s error", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    // The next save replaces the user file with a complete new document, so this copy is what
    // preserves the unparsed text. Each later failure overwrites the copy.
    if (keep_bad_copy) {
      const std::string bad = path + ".bad";
      const int rc = write_file_data(bad.c_str(), text.get(), static_cast<int>(std::strlen(text.get())));
      if (rc == 0)
        EMS_LOG(LOG_ERR, "ems user cfg file %s is not JSON: left as it is and copied to %s; the lower layers stay",
                path.c_str(), bad.c_str());
      else
        EMS_LOG(LOG_ERR, "ems user cfg file %s is not JSON: left as it is (copy to %s failed); the lower layers stay",
                path.c_str(), bad.c_str());
    }
    return 0;
  }
  apply_cfg(pcfg, root.get());
  return 0;
}

// Adds a number; false when cJSON cannot.
bool add_num(cJSON *obj, const char *key, double v) { return cJSON_AddNumberToObject(obj, key, v) != nullptr; }

// Writes every row, including those that still have their default. Floats are widened to double:
// 0.1f is written as about 0.1000000015, and the cast in apply_rows turns that back into the same
// float.
bool build_rows(cJSON *root, const usercfg_variant_t *pcfg) {
  bool ok = true;
  for (const ems_cfg_info_t &row : ems_config_tab) {
    const char *key = ems_cfg_row_key(&row);
    EMS_LOG(LOG_INFO, "key:%s", key);
    if (row.data_type == EMS_POINT_FLOAT) {
      const double v = static_cast<double>(field_at<float>(pcfg, &row).load());
      EMS_LOG(LOG_NOTICE, "set:%s :%f", key, v);
      // The call stands to the left of &&, so the remaining rows are still added and logged after
      // a failure, while ok stays false once it has been lost.
      ok = add_num(root, key, v) && ok;
    } else if (ems_cfg_row_is_int64(&row)) {
      const int64_t v = field_at<int64_t>(pcfg, &row).load();
      EMS_LOG(LOG_NOTICE, "set:%s :%d", key, static_cast<int>(v));
      ok = add_num(root, key, static_cast<double>(v)) && ok;
    } else {
      const int v = field_at<int>(pcfg, &row).load();
      EMS_LOG(LOG_NOTICE, "set:%s :%d", key, v);
      ok = add_num(root, key, v) && ok;
    }
  }
  return ok;
}

// A new object for one saved segment, linked into arr, holding the keys both
// plans begin with (times and power); NULL when it cannot be made. Logs the
// segment as it is saved.
template <class Seg>
cJSON *add_segment_object(cJSON *arr, const Seg &s, int index, bool &ok) {
  cJSON *o = cJSON_CreateObject();
  // The object is linked before it is filled, so from here on the array owns it and a later
  // failure needs no clean-up: deleting the root frees it. If linking fails it still belongs to
  // this function, hence the delete, which accepts null.
  if (o == nullptr || !cJSON_AddItemToArray(arr, o)) {
    cJSON_Delete(o);
    return nullptr;
  }
  ok = add_num(o, "StHour", s.StHour.load()) && ok;
  ok = add_num(o, "StMin", s.StMin.load()) && ok;
  ok = add_num(o, "EnHour", s.EnHour.load()) && ok;
  ok = add_num(o, "EnMin", s.EnMin.load()) && ok;
  ok = add_num(o, "Power", s.Power.load()) && ok;
  EMS_LOG(LOG_NOTICE, "Save TOU Segment[%d] [%d:%d] -> [%d:%d] = %d", index + 1, s.StHour.load(), s.StMin.load(),
          s.EnHour.load(), s.EnMin.load(), s.Power.load());
  return o;
}

// Saves slots 0 to count - 1 and leaves out later ones. On false the tree may be partly built, and
// the caller must discard it rather than print it.
bool build_tou(cJSON *root, const usercfg_variant_t *pcfg, int count) {
  cJSON *arr = cJSON_AddArrayToObject(root, "tou");
  if (arr == nullptr) return false;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const tou_seg_t &s = pcfg->tou[i];
    cJSON *o = add_segment_object(arr, s, i, ok);
    if (o == nullptr) return false;
    ok = add_num(o, "RePower", s.RePower.load()) && ok;
    ok = add_num(o, "SOCUpperLimit", s.SocUp.load()) && ok;
    ok = add_num(o, "SOCLowerLimit", s.SocLower.load()) && ok;
  }
  return ok;
}

// Follows build_tou, with a nested "UserDefs" array for each segment. Every entry carries its id
// because apply_userdefs finds values by id when the file is read again.
bool build_tou_new(cJSON *root, const usercfg_variant_t *pcfg, int count) {
  cJSON *arr = cJSON_AddArrayToObject(root, "TOU_new");
  if (arr == nullptr) return false;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const TOU_local_info_t &s = pcfg->TOU_info[i];
    cJSON *o = add_segment_object(arr, s, i, ok);
    if (o == nullptr) return false;
    ok = add_num(o, "StratagyType", s.strategy.load()) && ok;
    ok = add_num(o, "SOCUpperLimit", s.SOCUpperLimit.load()) && ok;
    ok = add_num(o, "SOCLowerLimit", s.SOCLowerLimit.load()) && ok;
    ok = add_num(o, "SurplusToGrid", s.SurplusToGrid.load()) && ok;
    ok = add_num(o, "EnBatteryNet", s.EnBatteryNet.load()) && ok;
    ok = add_num(o, "ChargePower", s.ChargePower.load()) && ok;
    ok = add_num(o, "DischargePower", s.DischargePower.load()) && ok;
    ok = add_num(o, "ChargeGrid", s.ChargeGrid.load()) && ok;
    ok = add_num(o, "ChargeDG", s.ChargeDG.load()) && ok;
    cJSON *defs = cJSON_AddArrayToObject(o, "UserDefs");
    if (defs == nullptr) return false;
    int n = s.userdefNum;
    if (n < 0) n = 0;
    if (n > USERCFG_USERDEF_MAX) n = USERCFG_USERDEF_MAX;
    for (int j = 0; j < n; ++j) {
      const TOU_local_userdef_info_t &u = s.userdef[j];
      const char *id = u.id;
      cJSON *d = cJSON_CreateObject();
      if (d == nullptr || !cJSON_AddItemToArray(defs, d)) {
        cJSON_Delete(d);
        return false;
      }
      // An entry whose template position was skipped has no id; it is kept
      // (as "") so that the positions stay as they are.
      ok = cJSON_AddStringToObject(d, "id", id ? id : "") != nullptr && ok;
      ok = add_num(d, "value", u.value.load()) && ok;
      EMS_LOG(LOG_INFO, "save tou userdef %s data_type:%d value:%f", id ? id : "", u.data_type.load(),
              u.value.load());
    }
  }
  return ok;
}

}  // namespace

// For callers that need several fields to belong together. While holding it, do not call the load,
// save, parse, reset or cabinet refresh functions: they lock the same mutex and would deadlock.
// The row getters and setters take no lock and may be used.
std::mutex &usercfg_lock(void) { return usercfg_mu; }

// Overwrites the whole record, so it belongs before the file layers; called after them it discards
// what they loaded.
void usercfg_set_builtin(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return;
  std::lock_guard lk(usercfg_mu);
  *pcfg = kBuiltin;
}

// "EMS.Pset" gives "Pset", the form used in the JSON files. The result points into the row's own
// string, so it must not be freed.
const char *ems_cfg_row_key(const ems_cfg_info_t *row) {
  if (row == nullptr || row->nod == nullptr) return nullptr;
  return std::strncmp(row->nod, "EMS.", 4) == 0 ? row->nod + 4 : row->nod;
}

// Takes the key with or without its prefix and in any case: "Pset", "PSET" and "ems.pset" all find
// the same row. Returns null for an unknown key, which the getters and setters accept as a row.
const ems_cfg_info_t *ems_cfg_find_row(const char *key) {
  if (key == nullptr) return nullptr;
  if (strncasecmp(key, "EMS.", 4) == 0) key += 4;
  for (const ems_cfg_info_t &row : ems_config_tab)
    if (strcasecmp(ems_cfg_row_key(&row), key) == 0) return &row;
  return nullptr;
}

// EMS_POINT_INT covers two widths, so code must ask this before it treats an integer row as int.
// Otherwise it would access the 64-bit field through the wrong type.
bool ems_cfg_row_is_int64(const ems_cfg_info_t *row) {
  return row != nullptr && row->data_type == EMS_POINT_INT && row->member_ofs == kUdlogOffset;
}

// A float row is cut toward zero, so 89.7 reads as 89. A null record or row gives 0, which looks
// the same as a stored 0.
int64_t ems_cfg_get_int(const usercfg_variant_t *pcfg, const ems_cfg_info_t *row) {
  if (pcfg == nullptr || row == nullptr) return 0;
  if (row->data_type == EMS_POINT_FLOAT) return static_cast<int64_t>(field_at<float>(pcfg, row).load());
  if (ems_cfg_row_is_int64(row)) return field_at<int64_t>(pcfg, row).load();
  return field_at<int>(pcfg, row).load();
}

// Integer rows go through ems_cfg_get_int, which handles both widths. A 64-bit value beyond 2^53
// may be rounded in the double.
double ems_cfg_get_float(const usercfg_variant_t *pcfg, const ems_cfg_info_t *row) {
  if (pcfg == nullptr || row == nullptr) return 0.0;
  if (row->data_type == EMS_POINT_FLOAT) return static_cast<double>(field_at<float>(pcfg, row).load());
  return static_cast<double>(ems_cfg_get_int(pcfg, row));
}

// Does not saturate as ems_cfg_set_float does: for an int row the caller must pass a value that
// fits 32 bits, since 4294967297 would be stored as 1.
void ems_cfg_set_int(usercfg_variant_t *pcfg, const ems_cfg_info_t *row, int64_t value) {
  if (pcfg == nullptr || row == nullptr) return;
  if (row->data_type == EMS_POINT_FLOAT)
    field_at<float>(pcfg, row) = static_cast<float>(value);
  else if (ems_cfg_row_is_int64(row))
    field_at<int64_t>(pcfg, row) = value;
  else
    field_at<int>(pcfg, row) = static_cast<int>(value);
}

// Accepts any double for an integer row: 2.9 stores 2, -2.9 stores -2, 1e12 in an int row stores
// 2147483647, and NaN stores 0. Float rows take the value as a float, without cutting.
void ems_cfg_set_float(usercfg_variant_t *pcfg, const ems_cfg_info_t *row, double value) {
  if (pcfg == nullptr || row == nullptr) return;
  if (row->data_type == EMS_POINT_FLOAT) {
    field_at<float>(pcfg, row) = static_cast<float>(value);
    return;
  }
  // Integer rows cut toward zero (saturating, like cJSON's integer view).
  double d = std::trunc(value);
  if (!(d == d)) d = 0;
  if (ems_cfg_row_is_int64(row)) {
    // INT64_MAX has no exact double and would round up to 2^63, which the cast cannot take. The
    // replacement is the largest double below 2^63, so the stored limit is 9223372036854774784,
    // slightly less than the INT64_MAX that item_int64 gives.
    if (d >= 9.2233720368547758e18) d = 9.2233720368547748e18;
    if (d <= -9.2233720368547758e18) d = -9.2233720368547758e18;
    field_at<int64_t>(pcfg, row) = static_cast<int64_t>(d);
  } else {
    // Both int limits are exact as doubles, so here the clamp reaches them precisely.
    if (d > INT32_MAX) d = INT32_MAX;
    if (d < INT32_MIN) d = INT32_MIN;
    field_at<int>(pcfg, row) = static_cast<int>(d);
  }
}

// The system layer, to be loaded after the built-ins and before the user file. The save below does
// not write this file, so no copy of a bad one is made.
int load_ems_sys_cfg(usercfg_variant_t *pcfg) { return load_layer(pcfg, "/app/config/ems_cfg.json", false); }

int load_ems_user_cfg(usercfg_variant_t *pcfg) { return load_layer(pcfg, "/app/config/ems_user_cfg.json", true); }

// Applies text already in memory, with the same rules as a file layer. It returns 0 for a null
// record, for text that does not parse and for success alike, so only the log tells them apart.
int paser_cfg_file(usercfg_variant_t *pcfg, const char *text) {
  if (pcfg == nullptr) return 0;
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return 0;
  }
  apply_cfg(pcfg, root.get());
  return 0;
}

// Replaces the user file with the full current state and returns 0 only once it is written. Since
// every table key goes in, the user file afterwards overrides the system file for all of them,
// even those nobody changed. The document is built and printed completely before the file is
// touched, so running out of memory leaves the old file in place.
int save_ems_user_cfg(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return -1;
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return -1;
  }
  // Fetched before the lock is taken, then limited to 0..USERCFG_TOU_SEG_MAX because it is used to
  // index both segment arrays.
  int count = get_tou_max_num();
  if (count < 0) count = 0;
  if (count > USERCFG_TOU_SEG_MAX) count = USERCFG_TOU_SEG_MAX;
  bool ok;
  {
    // The lock covers only the copying of the record into the tree. Printing and writing work on
    // that tree, so a slow disk does not hold up other users of the record.
    std::lock_guard lk(usercfg_mu);
    ok = build_rows(root.get(), pcfg);
    ok = ok && build_tou(root.get(), pcfg, count);
    ok = ok && build_tou_new(root.get(), pcfg, count);
  }
  const std::string path = vb_path("/app/config/ems_user_cfg.json");
  if (!ok) {
    EMS_LOG(LOG_ERR, "save %s: out of memory building the document, nothing written", path.c_str());
    return -1;
  }
  vb::JsonText text(cJSON_Print(root.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "save %s: the document cannot be printed, nothing written", path.c_str());
    return -1;
  }
  if (write_file_data(path.c_str(), text.get(), static_cast<int>(std::strlen(text.get()))) != 0) {
    EMS_LOG(LOG_ERR, "save %s failed", path.c_str());
    return -1;
  }
  return 0;
}

// Copies the cabinet's power and capacity into the record. Both are also table keys (CabPower,
// CabCapacity), so a later load that contains them overwrites these values; call this after the
// loads if the cabinet's are to count. Without cabinet information the record stays as it is.
void reflush_other_data_to_usercfg(usercfg_variant_t *pcfg) {
  if (pcfg == nullptr) return;
  cabinet_info_tm *cab = get_cabinet_info();
  if (cab == nullptr) return;
  const int power = cab->cab_power;
  const int capacity = cab->cab_capacity;
  std::lock_guard lk(usercfg_mu);
  pcfg->cab_power = power;
  pcfg->cab_capacity = capacity;
}

namespace vb::settings {

// Returns a lasting copy of the text, one per distinct string, so equal texts give the same
// pointer and the caller's buffer may go away. The caller must not free it. Entries are never
// removed, so this suits a limited set of texts rather than an endless stream of new ones.
const char *intern_text(const char *text) {
  if (text == nullptr) return nullptr;
  static std::mutex mu;
  // Node-based: an element never moves, so its c_str() stays valid.
  static std::unordered_set<std::string> pool;
  // Guards only the search and insertion. The returned characters are never changed afterwards, so
  // they can be read without the lock.
  std::lock_guard lk(mu);
  return pool.emplace(text).first->c_str();
}

}  // namespace vb::settings
