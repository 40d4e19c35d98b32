// SOC windows of the microgrid site, the SOC derating of a DC cabinet's
// power limits, the SOC homing of a DC cabinet and the low-SOC warning.
//
// The windows: a grid-connected one (SOC_max_combin / SOC_min_combin, from
// "EMS.SOCmaxNet" / "EMS.SOCminNet" narrowed by the strategy and the period
// in force) and an off-grid one (SOC_max_netdead / SOC_min_netdead); the
// refresh picks the one in force as SOC_max / SOC_min. "EMS.EnProtectDOD"
// (en_DOD) off opens both to 0..100 with no return differences.
//
// Safety of what these hand to the set-point code: the limits never change
// sign (discharge limit 0 or more, charge limit 0 or less), a derated limit
// is never larger than the actual one, an enable flag is only ever cleared
// here, and an unknown (NaN) SOC, window or limit gives 0, never a NaN.
//
// All of these run on the engine thread.
#pragma once

#include "common/atomic_field.h"
#include "microgrid/model/model.h"

namespace microgrid {

// Recomputes EnBatteryNet, SOCNetLimit and the two SOC windows of
// microgrid_ctrl from the "EMS" tags, the strategy (choose_func) and the
// time-of-use period (current_tou_info) or plan segment in force.
void Microgrid_soc_decision();

// Derates the cabinet's limits by its SOC_average within the window in
// force (microgrid_ctrl.SOC_min / SOC_max and the return differences):
// discharge stops at the minimum and ramps up over SOCminReturnDiff above
// it; charging stops at the maximum and stays stopped (the cabinet's
// soc_max_reached) until the SOC has fallen below the maximum less
// SOCmaxReturnDiff. Sets
// pcs_discharge_max_set and pcs_charge_max_set; a discharge limit below 1 kW
// clears bms_discharge_enabled, a charge limit above -1 kW clears
// bms_charge_enabled. 0.
int BMS_protect_to_ctrl_PCS(cabinet_inside_t *cab);

// SOC homing toward soc_max: state *RTM_EN 0 off, 1 raising the SOC (entered
// at or below soc_max - d, left once soc reaches soc_max), 2 lowering it
// (entered at or above soc_max + d, left once soc is at or below soc_max),
// d = SOCReturnDiff or 5 when that is not positive. Returns the homing
// power: discharging_power_max (0 when negative) while lowering,
// charging_power_max (0 when positive) while raising, else 0. soc_min is
// not used. A NaN soc or soc_max gives 0 and keeps the state.
double homingAlgorithmSOC(double soc, double soc_min, double soc_max, double SOCReturnDiff,
                          double discharging_power_max, double charging_power_max, vb::atomic_field<int> *RTM_EN);

// Writes "EMS.SocAlarmCtrl": 1 when microgrid_data.SOC_average is below
// microgrid_ctrl.SocAlarmThreshold, else 0.
void SocrearlyWarning();

}  // namespace microgrid
