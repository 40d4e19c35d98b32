// The EMS user configuration: every setting of the
// energy-management side in one record, g_usercfg_variant, whose scalar
// settings mirror the configuration tags of the "EMS" device through the
// 139-row key table ems_config_tab. Filled at start-up in three layers (the
// built-in values, "/app/config/ems_cfg.json", "/app/config/ems_user_cfg.json")
// and written back to the user layer by the main loop.
//
// Locking: every writer of a record takes usercfg_lock() (the loaders, the
// parser, usercfg_set_builtin and reflush_other_data_to_usercfg take it
// themselves; the lock is not recursive, so never call them while holding
// it). Readers read without a lock: every scalar field, segment fields
// included, is a vb::atomic_field, so a read never tears. A reader that needs
// a whole segment consistent takes the lock briefly and copies it. Texts (the
// id, name and tag of user-defined values) are allocated once, shared by
// every segment and never freed while the process runs; a text pointer read
// at any time stays valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "common/atomic_field.h"

inline constexpr int USERCFG_TOU_SEG_MAX = 96;      // segments of the period and time-of-use plans
inline constexpr int USERCFG_USERDEF_MAX = 10;      // user-defined time-of-use values
inline constexpr int USERCFG_DEMAND_MONTHS = 12;

// One period-plan segment: times, active power (kW, positive discharges),
// reactive power (kvar) and the SOC window (percent).
typedef struct tou_seg_s {
  vb::atomic_field<uint8_t> StHour;
  vb::atomic_field<uint8_t> StMin;
  vb::atomic_field<uint8_t> EnHour;
  vb::atomic_field<uint8_t> EnMin;
  vb::atomic_field<int> Power;
  vb::atomic_field<int> RePower;
  vb::atomic_field<int> SocUp;
  vb::atomic_field<int> SocLower;
} tou_seg_t;

// The demand window.
typedef struct demand_seg_s {
  vb::atomic_field<int> StHour;
  vb::atomic_field<int> StMin;
  vb::atomic_field<int> EnHour;
  vb::atomic_field<int> EnMin;
} demand_seg_t;

typedef struct demand_param_s {
  vb::atomic_field<int> demand_threshold[USERCFG_DEMAND_MONTHS];  // "DemandThreshold1".."12"
  vb::atomic_field<int> charge_startpower;                        // "chargeStartPower"
  vb::atomic_field<int> discharge_threshold;                      // "dischargeThreshold"
  demand_seg_t tou_seg[1];                                        // "DemandStartHour".."DemandEndMin"
} demand_param_t;

// A user-defined time-of-use value. id, name and tag are shared texts (or
// null); data_type 0 integer, 1 float.
typedef struct TOU_local_userdef_info_s {
  vb::atomic_field<const char *> id;
  vb::atomic_field<const char *> name;
  vb::atomic_field<const char *> tag;
  vb::atomic_field<double> value;
  vb::atomic_field<int> data_type;
} TOU_local_userdef_info_t;

// One time-of-use segment. strategy is a STRATAGY_TYPE.
typedef struct TOU_local_info_s {
  vb::atomic_field<uint8_t> StHour;
  vb::atomic_field<uint8_t> StMin;
  vb::atomic_field<uint8_t> EnHour;
  vb::atomic_field<uint8_t> EnMin;
  vb::atomic_field<int> strategy;
  vb::atomic_field<int> Power;
  vb::atomic_field<int> SOCUpperLimit;
  vb::atomic_field<int> SOCLowerLimit;
  vb::atomic_field<int> SurplusToGrid;
  vb::atomic_field<int> EnBatteryNet;
  vb::atomic_field<int> ChargePower;
  vb::atomic_field<int> DischargePower;
  vb::atomic_field<int> ChargeGrid;
  vb::atomic_field<int> ChargeDG;
  vb::atomic_field<int> userdefNum;
  TOU_local_userdef_info_t userdef[USERCFG_USERDEF_MAX];
} TOU_local_info_t;

// The record. The comments give the file key of a field ("-": neither loaded
// nor saved); the initialisers are the built-in values.
typedef struct pcs_cfg_s {
  vb::atomic_field<int> EnDraughtFanFlowPower{0};           // "EnDraughtFanPower"
  vb::atomic_field<int> DraughtFanFlowPowerThreShold{0};    // "DFanPowerThreShold"
  vb::atomic_field<int> EnDraughtFanFlowTem{0};             // "EnDraughtFanTem"
  vb::atomic_field<int> DraughtFanFlowTemThreShold{0};      // "DFanTemThreShold"
  vb::atomic_field<int> DeadTime{0};                        // "DeadTime"
  vb::atomic_field<int> EnTraceLoad{0};                     // "EnTraceLoad"
  vb::atomic_field<int> EnProtectReverse{0};                // "EnProtectReverse"
  vb::atomic_field<int> ProtectReverseWin{1};               // "ProtectReverseWin"
  vb::atomic_field<int> DemandWin{0};                       // "DemandWin"
  vb::atomic_field<int> EnProtectTransf{0};                 // "EnProtectTransf"
  vb::atomic_field<int> EnProtectDOD{0};                    // "EnProtectDOD"
  vb::atomic_field<int> EnBmsAlarm{0};                      // "EnBmsAlarm"
  vb::atomic_field<int> ControlMode{0};                     // "ControlMode"
  vb::atomic_field<int> EnIoProtect{0};                     // "EnIoProtect"
  vb::atomic_field<int> PcsAutoTurn{0};                     // "PcsAutoTurn"
  vb::atomic_field<int> PcsAutoTurnOffTime{0};              // "PcsAutoTurnOffTime"
  vb::atomic_field<int> EnPcsRpComp{0};                     // "ENRPComp"
  vb::atomic_field<float> PcsPowerFactor{0.95f};            // -
  vb::atomic_field<int> PackAlarmLimitTemp{0};              // -
  vb::atomic_field<int> WorkSamplePeriod{10};               // "WorkSamplePeriod"
  vb::atomic_field<int> IdleSamplePeriod{10};               // "IdleSamplePeriod"
  vb::atomic_field<int> MaxDemand{0};                       // "MaxDemand"
  vb::atomic_field<int> EnableAutoCool{0};                  // "EnableAutoCool"
  vb::atomic_field<int> En_SelfLoopDiff{0};                 // "EnSelfLoopDiff"
  vb::atomic_field<int> StartSelfLoopDiff{0};               // "StartSelfLoopDiff"
  vb::atomic_field<int> EndSelfLoopDiff{0};                 // "EndSelfLoopDiff"
  vb::atomic_field<int> AirCondDelayTime{0};                // "AirCondDelayTime"
  vb::atomic_field<int> EnableAirCond{0};                   // "EnableAirCond"
  vb::atomic_field<int> AirCondAheadTime{0};                // "AirCondAheadTime"
  vb::atomic_field<int> PvMaxPower{0};                      // "PvMaxPower"
  vb::atomic_field<int> WStartHot{0};                       // "WStartHot"
  vb::atomic_field<int> WEndHot{0};                         // "WEndHot"
  vb::atomic_field<int> WStartCool{0};                      // "WStartCool"
  vb::atomic_field<int> WEndCool{0};                        // "WEndCool"
  vb::atomic_field<int> SStartHot{0};                       // "SStartHot"
  vb::atomic_field<int> SEndHot{0};                         // "SEndHot"
  vb::atomic_field<int> SStartCool{0};                      // "SStartCool"
  vb::atomic_field<int> SEndCool{0};                        // "SEndCool"
  vb::atomic_field<int> WDistHot{0};                        // "WDistHot"
  vb::atomic_field<int> WDistCool{0};                       // "WDistCool"
  vb::atomic_field<int> SDistHot{0};                        // "SDistHot"
  vb::atomic_field<int> SDistCool{0};                       // "SDistCool"
  vb::atomic_field<int> HeatCtrCycle{10};                   // "HeatCtrCycle"
  vb::atomic_field<int> Pmlmax{1000};                       // "Pmlmax"
  vb::atomic_field<int> K1{100};                            // "K1"
  vb::atomic_field<int> K2{100};                            // "K2"
  vb::atomic_field<float> SOCmax{100.0f};                   // "SOCmax"
  vb::atomic_field<float> SOCmin{0.0f};                     // "SOCmin"
  vb::atomic_field<int> Pset{0};                            // "Pset"
  vb::atomic_field<int> cab_power{2000};                    // "CabPower"
  vb::atomic_field<int> cab_capacity{0};                    // "CabCapacity"
  vb::atomic_field<int> Adjpreriod{0};                      // "Adjpreriod"
  vb::atomic_field<int> tempThreshold{0};                   // "TempThreshold"
  vb::atomic_field<int> loadTrackingLimit{1};               // "LoadTrackingLimit"
  vb::atomic_field<int> numOfPcs{0};                        // "NumPCS"
  vb::atomic_field<int> StratagyType{0};                    // "StratagyType"
  vb::atomic_field<int> meter_invert{0};                    // "MeterInvert"
  vb::atomic_field<int> en_bms_power_limit{0};              // "BmsPowerLimit"
  vb::atomic_field<int> EnProtectTrasLV{0};                 // "EnProtectTrasLV"
  vb::atomic_field<int> PLVmlmax{0};                        // "PLVmlmax"
  vb::atomic_field<int> K3{100};                            // "K3"
  vb::atomic_field<int> K4{0};                              // "K4"
  vb::atomic_field<float> SingleMaxVoltage{4.2f};           // "singleMaxVoltage"
  vb::atomic_field<float> SingleMinVoltage{2.5f};           // "singleMinVoltage"
  vb::atomic_field<float> SingleMaxVoltageErr{0.2f};        // "singleMaxVoltageErr"
  vb::atomic_field<float> SingleMinVoltageErr{0.2f};        // "singleMinVoltageErr"
  vb::atomic_field<float> SOCmaxErr{5.0f};                  // "SOCmaxErr"
  vb::atomic_field<float> SOCminErr{5.0f};                  // "SOCminErr"
  vb::atomic_field<int> EnCellVoltProtect{0};               // "enSingleVoltage"
  vb::atomic_field<int> EnDataCollect{0};                   // "EnDataCollect"
  vb::atomic_field<int> EnSTS{0};                           // -
  vb::atomic_field<int> EnICB{0};                           // -
  vb::atomic_field<int> EnLCB{0};                           // -
  vb::atomic_field<int> EnATS{0};                           // -
  vb::atomic_field<int> EnPhotovoltaic{0};                  // -
  vb::atomic_field<int> SOCmaxNetDead{95};                  // "SOCmaxNetDead"
  vb::atomic_field<int> SOCminNetDead{5};                   // "SOCminNetDead"
  vb::atomic_field<int> SOCmaxNet{95};                      // "SOCmaxNet"
  vb::atomic_field<int> SOCminNet{5};                       // "SOCminNet"
  vb::atomic_field<int> chargeMaxPower{0};                  // "chargeMaxPower"
  vb::atomic_field<int> dischargeThreshold{0};              // "dischargeMaxPower"
  vb::atomic_field<float> DGBootSoc{0.0f};                  // "DGBootSoc"
  vb::atomic_field<float> DGOffSoc{0.0f};                   // "DGOffSoc"
  vb::atomic_field<float> DGRatedPower{0.0f};               // "DGRatedPower"
  vb::atomic_field<int> DG_Capacity_protection{0};          // "DG_Capacity_protection"
  vb::atomic_field<float> SocAlarmThreshold{0.0f};          // "SocAlarmThreshold"
  vb::atomic_field<int> pv_km{0};                           // "PvKm"
  vb::atomic_field<int> pv_mode{0};                         // "PvMode"
  vb::atomic_field<int> dead_night{0};                      // "DeadNight"
  vb::atomic_field<int> pv_isctrl{0};                       // "PvIsctrl"
  vb::atomic_field<int> EnPvPrectrl{0};                     // "EnPvPrectrl"
  vb::atomic_field<float> DgDiff{0.0f};                     // "DgDiff"
  vb::atomic_field<int> action_timeout{0};                  // "ActionTimeout"
  vb::atomic_field<int> DemandMargin{0};                    // "DemandMargin"
  vb::atomic_field<int> DynamicAugmentation{0};             // "DynamicAugmentation"
  vb::atomic_field<int> g100Enable{1};                      // "G100Enable"
  vb::atomic_field<int> g100UnlockTime{240};                // "G100UnlockTime"
  vb::atomic_field<int> g100LockMaxCount{3};                // "G100ResetMaxCount"
  vb::atomic_field<int> g100BackflowCount10Min{2};          // "G100BabnormalCount10Min"
  vb::atomic_field<int> g100BackflowCountDay{4};            // "G100BabnormalCountDay"
  vb::atomic_field<int> g100BackflowLimit{0};               // "G100BackflowLimit"
  vb::atomic_field<int> g100BackflowSec{5};                 // "G100BackflowSec"
  vb::atomic_field<int> g100BackflowLockTime{62};           // "G100BackflowLockTime"
  vb::atomic_field<int> g100OverloadLimit{1000};            // "G100OverloadLimit"
  vb::atomic_field<int> g100OverloadSec{5};                 // "G100OverloadSec"
  vb::atomic_field<int> g100OverloadLockTime{62};           // "G100OverloadLockTime"
  vb::atomic_field<int> Accident_en{0};                     // "Accident_en"
  vb::atomic_field<int> Accident_tgi{0};                    // "Accident_tgi"
  vb::atomic_field<float> Mppt_eq{0.0f};                    // "Mppt_EQ"
  vb::atomic_field<float> Mppt_eq_tl{0.0f};                 // "Mppt_EQ_TL"
  vb::atomic_field<float> Mppt_eq_rt{0.0f};                 // "Mppt_EQ_RATIO"
  vb::atomic_field<int> EnSwD2C{0};                         // "EnSwD2C"
  vb::atomic_field<int> EnSwC2D{0};                         // "EnSwC2D"
  vb::atomic_field<int> Installedcab_coeff{100};            // "Installedcab_coeff"
  vb::atomic_field<int> SingleVoltageTime{0};               // "SingleVoltageTime"
  vb::atomic_field<int> EnDynamicPowerFactorCorrection{0};  // "EnDynamicPowerFactorCorrection"
  vb::atomic_field<float> PowerFactorTargetValue{0.95f};    // "PowerFactorTargetValue"
  vb::atomic_field<float> PowerFactorDeviation{0.03f};      // "PowerFactorDeviation"
  vb::atomic_field<int> PowerFactorAdjustmentPeriod{5};     // "PowerFactorAdjustmentPeriod"
  vb::atomic_field<int> EnableSinglePhaseReverse{0};        // "EnableSinglePhaseReverse"
  vb::atomic_field<int> SurplusPower{0};                    // "SurplusPower"
  vb::atomic_field<int> micro_check{0};                     // "micro_check"
  vb::atomic_field<int64_t> udlog{0};                       // "ud_log"
  vb::atomic_field<int> EnBatteryNet{0};                    // "EnBatteryNet"
  vb::atomic_field<int> SOCNetLimit{0};                     // "SOCNetLimit"

  demand_param_t demand_param;                              // all 0
  tou_seg_t tou[USERCFG_TOU_SEG_MAX];                       // the period plan, all 0
  vb::atomic_field<int> TOU_template_num{0};                // entries read from TOU_config.json
  TOU_local_userdef_info_t TOU_template[USERCFG_USERDEF_MAX];
  TOU_local_info_t TOU_info[USERCFG_TOU_SEG_MAX];           // the time-of-use plan
  vb::atomic_field<int> EnNorthboundConnectTest{0};         // "EnNotOtherConnectTest"
  vb::atomic_field<int> res_power_charg_margin{0};          // "ReversePowerChargMargin"
  vb::atomic_field<int> en_micro_auto_recovery{0};          // "EnMicroAutoRecovery"
} usercfg_variant_t;

static_assert(std::is_standard_layout_v<usercfg_variant_t>, "ems_config_tab addresses fields with offsetof");

// The one record, constant-initialised with the built-in values.
extern usercfg_variant_t g_usercfg_variant;

// The lock every writer of the record takes.
std::mutex &usercfg_lock(void);

// Puts the built-in values into a record (texts become null, the template
// count 0). Takes usercfg_lock().
void usercfg_set_builtin(usercfg_variant_t *pcfg);

// ---- the key table -----------------------------------------------------------
enum EMS_POINT_TYPE { EMS_POINT_INT = 0, EMS_POINT_FLOAT = 1 };

// One row: the "EMS" tag name ("EMS." and the file key), the offset of the
// field in usercfg_variant_t and the row's type. Integer rows address
// vb::atomic_field<int>, except "ud_log", which addresses the 64-bit udlog
// (ems_cfg_row_is_int64); float rows address vb::atomic_field<float>. Use the
// row accessors below rather than the offset.
typedef struct ems_cfg_info_s {
  const char *nod;
  int member_ofs;
  int data_type;  // EMS_POINT_TYPE
} ems_cfg_info_t;

inline constexpr int ems_config_tab_count_g = 139;
extern const ems_cfg_info_t ems_config_tab[ems_config_tab_count_g];

// The file key of a row (its tag name without "EMS.").
const char *ems_cfg_row_key(const ems_cfg_info_t *row);
// The row of a file key, matched without regard to case (a leading "EMS." is
// allowed), or NULL.
const ems_cfg_info_t *ems_cfg_find_row(const char *key);
// True for the row whose field is 64 bits wide ("ud_log").
bool ems_cfg_row_is_int64(const ems_cfg_info_t *row);
// Reads a row's field (float rows give the float's value; integer rows as
// 64-bit). Lock-free.
int64_t ems_cfg_get_int(const usercfg_variant_t *pcfg, const ems_cfg_info_t *row);
double ems_cfg_get_float(const usercfg_variant_t *pcfg, const ems_cfg_info_t *row);
// Stores into a row's field: integer rows take the integer (cut to 32 bits
// except "ud_log"), float rows the value as a 32-bit float. The caller holds
// usercfg_lock().
void ems_cfg_set_int(usercfg_variant_t *pcfg, const ems_cfg_info_t *row, int64_t value);
void ems_cfg_set_float(usercfg_variant_t *pcfg, const ems_cfg_info_t *row, double value);

// ---- files ---------------------------------------------------------------------
// Read "/app/config/ems_cfg.json" / "/app/config/ems_user_cfg.json" into
// pcfg: 0 when the file could be read, -1 when not (logged "read cfg file %s
// error"). A user layer that was read but is not JSON is left in place,
// copied aside to "ems_user_cfg.json.bad", and the lower layers stay (logged
// as an error naming the file); the result is still 0.
int load_ems_sys_cfg(usercfg_variant_t *pcfg);
int load_ems_user_cfg(usercfg_variant_t *pcfg);
// Applies one configuration text to the record; always 0. Takes
// usercfg_lock() while it stores.
int paser_cfg_file(usercfg_variant_t *pcfg, const char *text);
// Writes the record to "/app/config/ems_user_cfg.json" (whole, atomically):
// 0, or -1 when the document cannot be built or the file cannot be written.
// Reads the record under usercfg_lock().
int save_ems_user_cfg(usercfg_variant_t *pcfg);
// Copies the cabinet's cab_power and cab_capacity into the record's
// "CabPower" and "CabCapacity" fields. Takes usercfg_lock().
void reflush_other_data_to_usercfg(usercfg_variant_t *pcfg);

namespace vb::settings {
// A shared copy of text that lives for the rest of the process; the same text
// always gives the same pointer. NULL for NULL.
const char *intern_text(const char *text);
}  // namespace vb::settings
