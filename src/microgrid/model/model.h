// The microgrid site model: the records that the microgrid engine, the
// standard strategies and the manual-protect mode share. So far it holds
// what the strategies read of it: the control record's limits, its site
// set-point and its four reactive-power filters of the transformer limits,
// the measured site powers, and the grid and low-voltage meter lists of the
// site. Every record starts zero-filled and stays so until the microgrid
// engine builds and refreshes the model; a standard cabinet never does.
//
// Powers in kW (kvar, kVA), PCS positive for discharge, grid positive for
// import. Apart from the fields marked atomic, a field has one writer, the
// thread of the energy engine that runs, and is read by that thread.
#pragma once

#include <atomic>

// A smoothed reactive power (kvar); inited 0 until the first sample.
struct rea_power_filter_t {
  double grid_rea_power_flt = 0.0;
  int inited = 0;
};

// The direction of a power: idle within 0.001 kW of 0.
enum ENERGY_DIRECTION { ENERGY_DEFAULT = 0, DISCHARGE_DIRECTION = 1, CHARGE_DIRECTION = 2 };

namespace microgrid {

// Devices of one kind in a list of the site or of a cabinet.
inline constexpr int kDevListMax = 32;

// A cabinet of the site; its record belongs to the microgrid engine.
struct cabinet_inside_t;

struct microgrid_ctrl_t {
  // The site's PCS set-point, handed between threads: stored with release
  // order, loaded with acquire order.
  std::atomic<double> pcs_exp_power{0.0};
  double pvMax = 0.0;                 // "PvMaxPower"
  double dischargeMaxPower = 0.0;     // |"dischargeMaxPower"|
  double chargeMaxPower = 0.0;        // -|"chargeMaxPower"|
  double Pmlmax = 0.0;                // "Pmlmax", the transformer's apparent-power limit (kVA)
  int K1 = 0;                         // "EMS.K1" (%)
  double PmlmaxDiff = 0.0;            // "DemandMargin"
  int PLVmlmax = 0;                   // "PLVmlmax", the low-voltage transformer's limit (kVA)
  double k4 = 0.0;                    // "K4" (%)
  double MaxDemand = 0.0;             // "MaxDemand"
  int EnPhaseCtrl = 0;                // "EnableSinglePhaseReverse": 1 per-phase control
  rea_power_filter_t rea_flt_hv;      // high-voltage side, charging
  rea_power_filter_t rea_flt_hv_c2d;  // high-voltage side, over-capacity discharge
  rea_power_filter_t rea_flt_lv;      // low-voltage side, charging
  rea_power_filter_t rea_flt_lv_c2d;  // low-voltage side, over-capacity discharge
};

// The measured values of the site.
struct microgrid_data_t {
  double pcs_power = 0.0;            // PCS power of the site
  double PhasePower[3] = {0, 0, 0};  // per-phase PCS power, phases A, B, C
  double pv_power = 0.0;             // PV power of the site (AC), never below 0
  double grid_power = 0.0;           // first grid meter's active power
  double grid_repower = 0.0;         // its reactive power
  double grid_appower = 0.0;         // its apparent power
  double grid_lv_appower = 0.0;      // first low-voltage meter's apparent power
};

// A grid or low-voltage meter of the site.
struct meter_grid_data_t {
  double act_power = 0.0;
  double rea_power = 0.0;
  double AphaseActivePower = 0.0;
  double BphaseActivePower = 0.0;
  double CphaseActivePower = 0.0;
};

struct _meter_grid_t {
  struct {
    meter_grid_data_t meter_grid_data;
  } info;
  char no[32] = {};  // device number in the tag database
};

// Entries 0 to num - 1 in use, in registration order.
struct Dev_METER_GRID_t {
  _meter_grid_t dev[kDevListMax];
  int num = 0;
};

struct dev_info_all_t {
  Dev_METER_GRID_t meter_grid;     // "METER" devices of child type "GRID"
  Dev_METER_GRID_t meter_grid_lv;  // "METER" devices of child type "TRAS_LV"
};

// The single instances; written only by the thread of the energy engine
// that runs.
extern microgrid_ctrl_t microgrid_ctrl;
extern microgrid_data_t microgrid_data;
extern dev_info_all_t dev_info_all;

// The first meter of a list, or null when it has none.
const meter_grid_data_t *first_meter(const Dev_METER_GRID_t &list);

}  // namespace microgrid
