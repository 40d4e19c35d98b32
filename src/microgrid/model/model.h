// The microgrid site model: the records that the microgrid engine, the
// standard strategies and the manual-protect mode share. One picture of the
// site: its cabinets with the PCS, BMS, MPPT chargers and meters inside each,
// the site meters (grid connection point, low-voltage side, PV, load,
// diesel generator), the PV inverters, the breaker and diesel signals, and
// the topology, control and site-data records. Every record starts
// zero-filled and stays so until the microgrid engine builds and refreshes
// the model; a standard cabinet never does.
//
// Powers in kW (kvar, kVA), PCS positive for discharge, grid positive for
// import; SOC in percent; BMS voltages in V, currents in A; cell-voltage
// limits of the control record in integer mV. Times the model keeps are
// milliseconds of the monotonic clock (vb::clock().mono_ms()).
//
// A scalar field has one writer, the thread of the energy engine that runs;
// other threads (screen data, the dump) read it without a lock, so it is a
// vb::atomic_field. The fields handed between the AC engine and the cabinet
// sender threads (pcs_exp_power, onoff, connect, Grid_offgrid) are
// std::atomic and stored with release order, loaded with acquire order.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "common/atomic_field.h"
#include "platform/log.h"
#include "settings/process.h"
#include "settings/usercfg.h"

struct bit_set_t;
struct UD_log;

// A smoothed reactive power (kvar); inited 0 until the first sample.
struct rea_power_filter_t {
  double grid_rea_power_flt = 0.0;
  int inited = 0;
};

// The direction of a power: idle within 0.001 kW of 0.
enum ENERGY_DIRECTION { ENERGY_DEFAULT = 0, DISCHARGE_DIRECTION = 1, CHARGE_DIRECTION = 2 };

namespace microgrid {

template <class T>
using af = vb::atomic_field<T>;

// Cabinets of the site, and devices of one kind in a list of the site or of
// a cabinet.
inline constexpr int kCabinetMax = 16;
inline constexpr int kDevListMax = 32;
// A device number keeps this many characters (plus the terminating zero).
inline constexpr int kDevNoMax = 31;

// A device entry: the kind's records, its device number in the tag
// database and a spare reference nothing uses.
template <class Info>
struct dev_entry {
  Info info;
  char no[kDevNoMax + 1] = {};
  void *spare = nullptr;
};

// A list of one kind: entries 0 to num - 1 in use, in registration order.
template <class Entry>
struct dev_list {
  Entry dev[kDevListMax];
  int num = 0;
};

enum PHASE { PHASE_A = 0, PHASE_B = 1, PHASE_C = 2 };

// Battery state of a cabinet or of the site.
enum STATE_BATTERY { STATE_UK = -1, STATE_EMPTY = 0, STATE_FULL = 1, STATE_OR = 2 };

// Result codes of the per-cabinet readers; their texts are code_tab.
enum dev_serial_t {
  SUCCESS = 0,
  BMS_ERR = 1,
  PCS_ERR = 2,
  MPPT_ERR = 3,
  METER_PCS_ERR = 4,
  METER_MPPT_ERR = 5,
  PV_ERR = 6,
  METER_PV_ERR = 7,
  METER_GRID_ERR = 8,
  METER_LOAD_ERR = 9,
  METER_DG_ERR = 10,
};

struct code_tab_t {
  dev_serial_t code;
  const char *text;
};
inline constexpr int kCodeTabCount = 11;
extern const code_tab_t code_tab[kCodeTabCount];

// ---- cabinet devices ------------------------------------------------------------

struct pcs_cfg_t {
  af<double> scale;  // share of the site PCS power
};
struct pcs_ctrl_t {
  af<int64_t> last_time;        // when the last set-point was sent (ms)
  af<double> last_set_power;    // the last set-point sent
  af<double> out_power_set;     // the set-point the distribution computed
};
struct pcs_data_t {
  af<int> on_line;
  af<double> out_power;    // kW
  af<double> out_repower;  // kvar
  af<int> statu;           // on/off state, negative when unreadable
  af<int> PF_network;      // grid-connection state, negative when unreadable
  af<double> AphaseActivePower;
  af<double> BphaseActivePower;
  af<double> CphaseActivePower;
};
struct pcs_info_t {
  pcs_cfg_t pcs_cfg;
  pcs_ctrl_t pcs_ctrl;
  pcs_data_t pcs_data;
};
using _pcs_t = dev_entry<pcs_info_t>;
using Dev_PCS_t = dev_list<_pcs_t>;

struct bms_cfg_t {
  af<double> scale;
};
struct bms_ctrl_t {
  vb::Episode cell_volts_said;    // its cell voltages read as volts, said once (readers)
  vb::Episode cell_refused_said;  // a cell voltage in no unit refused, said once (readers)
};
struct bms_data_t {
  af<int> on_line;
  af<double> SOC;
  af<double> Vol;
  af<double> Cur;
  af<double> charging_power_max;  // zero or negative
  af<double> discharging_power_max;
  af<double> rackVmax;  // highest cell voltage (mV)
  af<double> rackVmin;  // lowest cell voltage (mV)
};
struct _bms_t {
  struct {
    bms_cfg_t bms_cfg;
    bms_ctrl_t bms_ctrl;
    bms_data_t bms_data;
  } info;
  af<double> charging_power_max;  // not used by the control
  af<double> discharging_power_max;
  char no[kDevNoMax + 1] = {};
  void *spare = nullptr;
};
struct Dev_BMS_t {
  _bms_t dev[kDevListMax];
  int num = 0;
  af<double> soc_max;  // not used by the control
  af<double> soc_min;
};

struct mppt_cfg_t {
  af<double> scale;  // 1 / number of MPPTs of the cabinet
};
struct mppt_ctrl_t {
  af<double> power_set;
  af<int64_t> last_time;  // ms
  af<double> last_set_power;
  af<int64_t> last_onoff_time;  // ms
};
struct mppt_data_t {
  af<int> on_line;
  af<double> power;
  af<int> statu;
  af<int> mode;
};
struct mppt_info_t {
  mppt_cfg_t mppt_cfg;
  mppt_ctrl_t mppt_ctrl;
  mppt_data_t mppt_data;
};
using _mppt_t = dev_entry<mppt_info_t>;
using Dev_MPPT_t = dev_list<_mppt_t>;

struct meter_pcs_data_t {
  af<int> on_line;
  af<double> power;
  af<double> AphaseVoltage;
  af<double> BphaseVoltage;
  af<double> CphaseVoltage;
  af<double> AphaseActivePower;
  af<double> BphaseActivePower;
  af<double> CphaseActivePower;
};
struct meter_pcs_info_t {
  meter_pcs_data_t meter_pcs_data;
};
using _meter_pcs_t = dev_entry<meter_pcs_info_t>;
using Dev_METER_PCS_t = dev_list<_meter_pcs_t>;

struct meter_mppt_data_t {
  af<int> on_line;
  af<double> power;
  af<double> Vol;
  af<double> Cur;
};
struct meter_mppt_info_t {
  meter_mppt_data_t meter_mppt_data;
};
using _meter_mppt_t = dev_entry<meter_mppt_info_t>;
using Dev_METER_MPPT_t = dev_list<_meter_mppt_t>;

// ---- site devices ---------------------------------------------------------------

// A grid or low-voltage meter of the site.
struct meter_grid_data_t {
  af<int> on_line;
  af<double> act_power;
  af<double> rea_power;
  af<double> appr_power;
  af<double> factor;
  af<double> AphaseVoltage;
  af<double> BphaseVoltage;
  af<double> CphaseVoltage;
  af<double> AphaseActivePower;
  af<double> BphaseActivePower;
  af<double> CphaseActivePower;
  af<double> AphaseApparentPower;
  af<double> BphaseApparentPower;
  af<double> CphaseApparentPower;
};
struct meter_grid_info_t {
  meter_grid_data_t meter_grid_data;
};
using _meter_grid_t = dev_entry<meter_grid_info_t>;
using Dev_METER_GRID_t = dev_list<_meter_grid_t>;

struct meter_pv_data_t {
  af<int> on_line;
  af<double> power;
  af<double> repower;
  af<double> AphaseVoltage;
  af<double> BphaseVoltage;
  af<double> CphaseVoltage;
};
struct meter_pv_info_t {
  meter_pv_data_t meter_pv_data;
};
using _meter_pv_t = dev_entry<meter_pv_info_t>;
using Dev_METER_PV_t = dev_list<_meter_pv_t>;

struct pv_cfg_t {
  af<double> scale;  // 1 / number of PV inverters
};
struct pv_ctrl_t {
  af<double> power_set;
};
struct pv_data_t {
  af<int> on_line;
  af<double> power;
  af<double> repower;
  af<int> statu;
  af<int> mode;
  af<double> AphaseVoltage;
  af<double> BphaseVoltage;
  af<double> CphaseVoltage;
  af<double> A_Cur;
  af<double> B_Cur;
  af<double> C_Cur;
};
struct pv_info_t {
  pv_cfg_t pv_cfg;
  pv_ctrl_t pv_ctrl;
  pv_data_t pv_data;
};
using _pv_t = dev_entry<pv_info_t>;
using Dev_PV_t = dev_list<_pv_t>;

struct meter_load_data_t {
  af<int> on_line;
  af<double> power;
};
struct meter_load_info_t {
  meter_load_data_t meter_load_data;
};
using _meter_load_t = dev_entry<meter_load_info_t>;
using Dev_METER_LOAD_t = dev_list<_meter_load_t>;

struct meter_dg_data_t {
  af<int> on_line;
  af<double> act_power;
  af<double> rea_power;
  af<double> AphaseVoltage;
  af<double> BphaseVoltage;
  af<double> CphaseVoltage;
};
struct meter_dg_info_t {
  meter_dg_data_t meter_dg_data;
};
using _meter_dg_t = dev_entry<meter_dg_info_t>;
using Dev_METER_DG_t = dev_list<_meter_dg_t>;

// A power conversion unit: a kind that nothing registers or reads.
struct pcu_info_t {};
using _pcu_t = dev_entry<pcu_info_t>;
using Dev_PCU_t = dev_list<_pcu_t>;

// Breakers and diesel I/O; only entry 0 is used, filled from "EMS" tags.
struct dido_ctrl_t {
  af<int> icb_ctrl;
  af<int> lcb_ctrl;
  af<int> DG_ctrl;
};
struct dido_data_t {
  af<int> conn_sign;
  af<int> ats_sign;
  af<int> lcb_sign;
  af<int> icb_sign;
  af<int> DG_sign;
};
struct dido_info_t {
  dido_ctrl_t dido_ctrl;
  dido_data_t dido_data;
};
using _dido_t = dev_entry<dido_info_t>;
using Dev_DIDO_t = dev_list<_dido_t>;

// ---- cabinets -------------------------------------------------------------------

// Control values of a cabinet.
struct _ctrl {
  af<double> pcs_discharge_max_actual;  // what the cabinet can take now
  af<double> pcs_charge_max_actual;     // zero or negative
  af<double> pcs_discharge_max_set;     // after the SOC derating and the distribution
  af<double> pcs_charge_max_set;
  std::atomic<double> pcs_exp_power{0.0};  // the cabinet's PCS set-point (handed over)
  af<double> bms_exp_power;                // what the SOC homing asks of the battery
  af<int> bms_charge_enabled;
  af<int> bms_discharge_enabled;
  af<double> mppt_exp_power;
  std::atomic<int> onoff{0};    // AC on/off command, -1 until the first
  std::atomic<int> connect{0};  // AC grid-connect command, -1 until the first
  af<double> discharge_max_cfg;  // configured site limits times the cabinet scale
  af<double> charge_max_cfg;     // negative
  af<double> scale;              // dynamic share in the AC power split
  af<double> mppt_power_max;
  af<int> RTM_EN;  // SOC homing: 0 off, 1 raising SOC, 2 lowering SOC
  af<double> pcs_exp_phasepower[3];
  // Charging stopped at the SOC window's maximum, until the SOC falls below
  // the maximum less SOCmaxReturnDiff (soc_window).
  af<int> soc_max_reached;
  vb::Episode bms_offline_said;  // a BMS of the cabinet off line, said once (readers)
};

// Measured and derived values of a cabinet.
struct _data {
  af<double> SOC_average;
  af<double> SOC_ceiling;
  af<double> SOC_floor;
  af<double> pcs_output_power;
  af<double> PhasePower[3];
  af<double> pcs_output_repower;
  af<int> on_line;
  af<int> onoff;
  af<int> connect;
  af<double> mppt_out_power;
  af<STATE_BATTERY> battery_sta;
  af<int> en;  // cabinet fault word ("SysStatus"): 0 usable
  af<int> prohibited_char;
  af<int> prohibited_dischar;
  af<int> rackVmax;  // mV
  af<int> rackVmin;
  af<int64_t> singleVmaxtime;  // last reset of the over-limit timer (ms)
  af<int64_t> singleVmintime;  // last reset of the under-limit timer (ms)
  af<int> single_cell_alarm;
  af<int> PhasePowerA;
  af<int> PhasePowerB;
  af<int> PhasePowerC;
  af<double> support_load_power;
};

// Configuration of a cabinet.
struct _cfg {
  af<int> capacity;
  af<double> scale;           // share of the cabinet in site power
  af<double> mppt_power_max;  // "EMS.PvMaxPower" / number of cabinets
};

namespace detail {
class CabinetWorker;
}

// One cabinet group of the grouping file; made zero-filled by the
// registration, never freed.
struct cabinet_inside_t {
  Dev_PCS_t pcs;
  Dev_BMS_t bms;
  Dev_MPPT_t mppt;
  Dev_METER_PCS_t meter_pcs;
  Dev_METER_MPPT_t meter_mppt;
  _ctrl cab_ctrl;
  _data cab_data;
  _cfg cab_cfg;
  // The master-slave member's number, or "equity"; empty for a group
  // without devices.
  char no[kDevNoMax + 1] = {};
  void *spare = nullptr;
  // The cabinet's set-point sender of an AC site, owned by the AC engine.
  void *action_thread = nullptr;
};

struct Cabinet_t {
  cabinet_inside_t *cabinet_inside[kCabinetMax] = {};
  int num = 0;
};

// ---- the site -------------------------------------------------------------------

struct dev_info_all_t {
  Cabinet_t cabinet_info;          // the grouping file
  Dev_METER_GRID_t meter_grid;     // "METER" devices of child type "GRID"
  Dev_METER_GRID_t meter_grid_lv;  // "METER" devices of child type "TRAS_LV"
  Dev_METER_PV_t meter_pv;         // "METER" devices of child type "PV"
  Dev_PV_t pv;                     // devices of class "PV"
  Dev_PCU_t pcu;                   // nothing
  Dev_METER_LOAD_t meter_load;     // "METER" devices of child type "LOAD"
  Dev_METER_DG_t meter_dg;         // "METER" devices of child type "DG"
  Dev_DIDO_t dido;                 // entry 0 from "EMS" tags
};

// Topology switches, copied once at start from the cabinet settings.
struct microgrid_cfg_t {
  pcs_ctrl_var_t *var = nullptr;
  af<int> RTM_EN;
  af<int> mode_microgrid;  // MODE_MICROGRID
  af<int> en_diesel_generator;
  af<int> en_photovoltaic;
  af<int> en_mains;
  af<int> en_charging_pile;
  af<int> en_esc;
  af<int> en_sts;  // 1: a static transfer switch is present
  af<int> en_icb;
  af<int> en_lcb;
  af<int> en_ats;
  af<int> en_dg_meter;  // 1 once a diesel-generator meter is registered
};

// Control parameters of the site; most are "EMS" tags read each refresh.
// STRATAGY_TYPE values (choose_func) the engine tells apart.
constexpr int kStrategyPeriod = 0;
constexpr int kStrategySurplus2Grid = 2;
constexpr int kStrategyTou = 5;
// A time-of-use period's strategy (TOU_local_info_t::strategy).
constexpr int kTouSelfConsumption = 0;
constexpr int kTouSurplus2Grid = 1;
// EMS_CONTROL_MODE values (ControlMode).
constexpr int kControlManual = 0;
constexpr int kControlStrategy = 1;
constexpr int kControlManualProtect = 2;

struct microgrid_ctrl_t {
  af<ENERGY_DIRECTION> plan_statu;  // sign of plan_set_power
  // Site-level connect and on/off commands of the cabinets (handed over);
  // -1 until the first command in AC sites.
  std::atomic<int> Grid_offgrid{0};
  std::atomic<int> onoff{0};
  af<double> discharge_max_set;
  af<double> charge_max_set;
  af<double> plan_set_power;
  af<int> choose_func;  // STRATAGY_TYPE: "EMS.StratagyType"
  af<double> SOC_max;   // SOC window in force
  af<double> SOC_min;
  af<int> ControlMode;  // EMS_CONTROL_MODE
  af<int> en_anti_reflux;  // "EnProtectReverse"
  af<double> anti_reflux;  // "Pset"
  af<double> _anti_reflux;
  af<double> phase_reflux;
  // The site's PCS set-point, handed between threads: stored with release
  // order, loaded with acquire order.
  std::atomic<double> pcs_exp_power{0.0};
  af<double> pcs_exp_phasepower[3];
  af<double> factor[3];
  af<double> bms_exp_power;
  af<double> pv_exp_power;
  af<double> mppt_exp_power;
  af<int> pv_exp_onoff;
  af<double> pvMax = 0.0;              // "PvMaxPower"
  af<int> pv_km;                       // "PvKm"
  af<int> pv_mode;                     // "PvMode"
  af<int> pv_isctrl;                   // "PvIsctrl"
  af<int> dead_night;                  // "DeadNight" (s), 0 reads as 180
  af<double> dischargeMaxPower = 0.0;  // |"dischargeMaxPower"|
  af<double> chargeMaxPower = 0.0;     // -|"chargeMaxPower"|
  af<double> SOCmaxReturnDiff;         // "SOCmaxErr"
  af<double> SOCminReturnDiff;         // "SOCminErr"
  af<double> SOC_max_combin;           // grid-connected SOC window
  af<double> SOC_min_combin;
  af<double> SOC_max_netdead;  // off-grid SOC window
  af<double> SOC_min_netdead;
  af<double> DemandErr;
  af<int> EnProtectTransf;
  af<double> Pmlmax = 0.0;  // "Pmlmax", the transformer's apparent-power limit (kVA)
  af<int> K1 = 0;           // "EMS.K1" (%)
  af<int> K3;
  af<double> dg_rated_power;  // "DGRatedPower"
  af<double> dg_boot_soc;     // "DGBootSoc"
  af<double> dg_off_soc;      // "DGOffSoc"
  af<double> SocAlarmThreshold;
  af<double> DemandDiff;          // "DynamicAugmentation"
  af<double> PmlmaxDiff = 0.0;    // "DemandMargin"
  af<double> DgDiff;
  af<int> en_ac_d2c;  // "EnSwD2C"
  af<int> en_ac_c2d;  // "EnSwC2D"
  bit_set_t *cut_flag = nullptr;  // 128 bits, made by the AC engine
  af<int> action_timeout;         // "ActionTimeout" (s)
  af<int> EnTraceLoad;
  af<double> TraceLoad;  // 1 - "K2"/100, 1 outside 0..1
  af<int> DG_cap_pro;    // "DG_Capacity_protection"
  af<int> EnProtectTrasLV;
  af<int> PLVmlmax = 0;  // "PLVmlmax", the low-voltage transformer's limit (kVA)
  af<double> k4 = 0.0;   // "K4" (%)
  af<int> en_DOD;        // "EnProtectDOD": 1 enables the SOC windows
  af<int> en_bms_power_limit;
  af<double> MaxDemand = 0.0;  // "MaxDemand"
  af<int> upper_limit;
  af<int> lower_limit;
  af<int> DemandStartHour;
  af<int> DemandStartMin;
  af<int> DemandEndHour;
  af<int> DemandEndMin;
  af<int> mppt_eq;
  af<int> mppt_eq_tl;  // "Mppt_EQ_TL"
  af<int> mppt_eq_rt;  // "Mppt_EQ_RATIO"
  af<int> mpptnum;     // MPPTs over all cabinets
  af<int> sleep_pcs;   // "Adjpreriod" (s)
  af<int> EnPhaseCtrl;  // "EnableSinglePhaseReverse": 1 per-phase control
  af<int> auto_off;         // "PcsAutoTurn"
  af<int> EnPvPrectrl;
  af<int> singleV_sleep;  // "SingleVoltageTime" (s)
  af<int> volmax;         // mV
  af<int> volmaxerr;
  af<int> volmin;
  af<int> volminerr;
  af<int> SurplusPower;
  af<int> EN_CELL_VOLT;  // "enSingleVoltage"
  af<int> pcs_auto_turn;
  af<int> pcs_auto_statu;
  af<int> pcs_auto_turn_off_time;
  af<double> pcs_exp_power_actual;  // sum of the cabinets' pcs_exp_power
  af<int> Single_Cell_Vol_Threshold_Alarm;
  // The period in force, or null: the refresh sets it, the main loop's
  // G100 check reads it too (mode_select).
  af<TOU_local_info_t *> current_tou_info = nullptr;
  af<int> EnBatteryNet;
  af<int> SOCNetLimit;
  rea_power_filter_t rea_flt_hv;      // high-voltage side, charging
  rea_power_filter_t rea_flt_hv_c2d;  // high-voltage side, over-capacity discharge
  rea_power_filter_t rea_flt_lv;      // low-voltage side, charging
  rea_power_filter_t rea_flt_lv_c2d;  // low-voltage side, over-capacity discharge
};

// The measured values of the site.
struct microgrid_data_t {
  af<double> pcs_power = 0.0;  // PCS power of the site
  af<double> self_pcs_power;   // own cabinets (DC)
  af<double> PhasePower[3];    // per-phase PCS power, phases A, B, C
  af<double> pcs_repower;
  af<double> pv_power = 0.0;  // PV power of the site (AC), never below 0
  af<double> pv_repower;
  af<double> mppt_power;
  af<double> grid_power = 0.0;       // first grid meter's active power
  af<double> grid_repower = 0.0;     // its reactive power
  af<double> grid_appower = 0.0;     // its apparent power
  af<double> grid_lv_appower = 0.0;  // first low-voltage meter's apparent power
  af<double> load_power;
  af<double> dg_power;
  af<double> dg_repower;
  af<double> SOC_average;
  af<double> SOC_ceiling;
  af<double> SOC_floor;
  af<int> on_line;
  af<int> grid_statu;  // 1 grid-connected, 0 off-grid
  af<int> offgrid_statu;
  af<int> on_statu;
  af<int> off_statu;
  af<int> pv_on_statu;
  af<int> pv_off_statu;
  af<STATE_BATTERY> battery_sta;
  af<double> mppt_BusVol;
  af<double> mppt_BusCur;
  af<double> mppt_BusPow;
  af<int> mppt_OnOff;
  af<double> Aphase_V_PV;
  af<double> Bphase_V_PV;
  af<double> Cphase_V_PV;
  af<double> Aphase_C_PV;
  af<double> Bphase_C_PV;
  af<double> Cphase_C_PV;
  af<int> night_flag;
  af<int> ems_num;
  af<int> c_act_num;
  af<int> d_act_num;
};

// Copies of "EMS.LcbAbnormal", "EMS.IcbAbnormal" and "EMS.DgAbnormal".
struct microgrid_abnormal_t {
  af<int> lcb_abnormal;
  af<int> icb_abnormal;
  af<int> DG_abnormal;
};

// Why a DC state's entry or handover check failed.
struct microgrid_exception_t {
  af<int> exception_code;
  af<int> exception_action;   // 1 entry, 2 handover check
  af<int> last_normal_state;  // the state that failed (RELEVANCE_STATE)
};

// The single instances.
extern microgrid_ctrl_t microgrid_ctrl;
extern microgrid_data_t microgrid_data;
extern microgrid_cfg_t microgrid_cfg;
extern microgrid_abnormal_t microgrid_abnormal;
extern microgrid_exception_t g_microgrid_exception;
extern dev_info_all_t dev_info_all;
// Held for writing by the DC engine for its cycle, for reading by the dump.
extern std::shared_mutex dev_log_rwlock;
// The DC engine's trace buffer "dc_micro.log", made by the engine start.
extern UD_log *micro_log;

dev_info_all_t *get_dev_info_all_var();
microgrid_ctrl_t *get_microgrid_ctrl_var();
microgrid_cfg_t *get_microgrid_cfg_var();
microgrid_data_t *get_microgrid_data_var();
microgrid_abnormal_t *get_microgrid_abnormal_var();

// Records the failed state and step and the code of the failed operation:
// type 2 PCS on/off, 3 PCS grid connect, 4 grid-side breaker; flag the
// commanded value (non-zero counts as 1).
void microgrid_set_exception_ctx(int normal_state, int action, int type, int flag);

// Writes "ERR: <text> " of a reader result code to the program log.
void check_template_cfg_result(int code);

// The first meter of a list, or null when it has none.
const meter_grid_data_t *first_meter(const Dev_METER_GRID_t &list);

}  // namespace microgrid
