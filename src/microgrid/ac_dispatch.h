// Power limits and dispatch of an AC-coupled site. Before a strategy
// computes, the charge and discharge limits of every cabinet and of the
// site come from SOC (with hysteresis and a gradual approach inside the
// band) and from the BMS limits; a strategy's request is bounded by
// direction, configuration, plan and time-of-use power; afterwards the PV
// target is ramped and both numbers are handed over, the PV target split
// over the PV inverters and the PCS set-point over the cabinets (by their
// limits in force) and, in per-phase mode, over the three phases.
//
// The strategies call, in this order, accord_soc_cal_supportpower, one
// computation, adjust_to_target and ac_set_power; the manual-protect mode
// the last two (through the hook table, microgrid/model/model_seams.h).
//
// Powers in kW, PCS positive for discharge, negative for charge; charge
// limits are zero or negative. A limit only ever lowers a magnitude and
// never changes a sign; a value that is not a finite number never reaches
// a set-point (it counts as 0). Everything runs on the AC engine thread;
// the hand-over values (the site's pv_exp_power and pcs_exp_power, every
// cabinet's pcs_exp_power, every inverter's power_set) are atomic stores.
#pragma once

#include "microgrid/model/model.h"

namespace microgrid {

// ---- battery states --------------------------------------------------------------------------

// Sticky full and empty flags: set when SOC reaches the window's edge, kept
// until SOC has left the hysteresis band.
struct battery_flag_t {
  int chargefull = 0;
  int dischargefull = 0;
};
// The site's flags (SOC_ceiling for full, SOC_floor for empty).
extern battery_flag_t site_battery_flag;
// One per cabinet, by cabinet index.
extern battery_flag_t battery_flag[kCabinetMax];

// Whether the cabinet takes power: online and its fault word 0.
bool cabinet_usable(const cabinet_inside_t &c);

// Clears the site's and every cabinet's flags (plan direction or state
// changed, control mode not automatic).
void clear_battery_flags();

// The cabinet's battery_sta from its SOC_average and window [SOC_min,
// SOC_max] with the hysteresis SOCmaxReturnDiff / SOCminReturnDiff; full is
// decided before empty.
void cabinet_fush_battery_status(cabinet_inside_t *cab, battery_flag_t *flag, double SOC_min, double SOC_max);
// The site's battery_sta, by the same rule on SOC_ceiling and SOC_floor.
void ac_fush_battery_status_edge(double SOC_min, double SOC_max);

// ---- limits ----------------------------------------------------------------------------------

// The cabinet's battery state, then its limits in force
// (pcs_charge_max_set, pcs_discharge_max_set): the configured limits times
// a SOC factor (0 full or empty, falling to 0 across the band); a factor
// of exactly 0 or 1 applies at once, another moves the limit a fifth of the
// way towards its target per call. With en_bms_power_limit bounded by the
// BMS limits too.
void cabinet_accord_soc_cal_power(cabinet_inside_t *cab, battery_flag_t *flag, double SOC_min, double SOC_max);

// Every cabinet's limits, then the site's: charge_max_set and
// discharge_max_set, the sums over the cabinets online, usable and not
// forbidden that direction; under the time-of-use strategy bounded by the
// period's Power (0 without a period). Then the site's battery state.
void accord_soc_cal_supportpower(double SOC_min, double SOC_max);

// The site limits bounded by the configured system limits and, with
// limit_flag, by plan_set_power (peak-valley, in the plan direction) or the
// time-of-use Power. strategy is not used (choose_func decides).
void cal_support_power(double &charge_max, double &discharge_max, int strategy, int plan_dir, int limit_flag);

// Bounds a request: direction 1 discharge (a charge becomes 0, at most
// dischargeMaxPower, with limit_flag the plan or TOU power), 2 charge (the
// mirror), another direction leaves it. The PV target to 0 .. pvMax.
// strategy is not used (choose_func decides).
void power_limit(double &pcs_power, double &pv_target, int direction, int strategy, int plan_dir, int limit_flag);

// Bounds three per-phase requests in place: with phases of both signs each
// is capped at 0.6 x "EMS.CabCapacity" / 3 in magnitude, then the net is
// fitted into [charge_max, discharge_max] by scaling the discharging (or
// charging) phases. 0.
int ac_phase_power_limit(double &a, double &b, double &c, double charge_max, double discharge_max);

// ---- hand-over and split ---------------------------------------------------------------------

// With EnPvPrectrl ramps pv_exp_power towards pv_target (a rise by pv_km %
// of the gap per call, 20 % when 0; a fall, or a gap under 5 kW, at once),
// else takes it; stores it and pcs_power (the site's pcs_exp_power).
void adjust_to_target(double pv_target, double pcs_power);

// Splits pv_exp_power over the online PV inverters by their scale into
// their power_set (percent with pv_mode 1, kW with 0); nothing without
// EnPvPrectrl.
void cal_and_set_pv_power(dev_info_all_t *dev);

// Splits the site's pcs_exp_power over the eligible cabinets by their
// limits in force into their pcs_exp_power (and per-phase set-points with
// phase_reflux 1); "EMS.ExpectPower" and "EMS.LocalCtrlPower" show the
// request. No eligible cabinet, a request of 0 or one in a direction the
// site prohibits (direction_prohibited_now of ems/actuation.h) gives every cabinet 0.
void cal_scale_and_set_lc_power(dev_info_all_t *dev);

// cal_and_set_pv_power, then cal_scale_and_set_lc_power, on the site model.
void ac_set_power();

// The control mode the hand-over belongs to, or -1: the engine names a mode
// once it has zeroed the hand-over on entering it (ac_engine.h). The
// senders pass a cabinet's handed-over set-point only in that mode and
// send 0 otherwise, so that no mode's set-point is sent in the next one.
void set_ac_handover_mode(int mode);
int ac_handover_mode();

// Sends 0 kW to every PV inverter: 0, or -1 when a send failed or there is
// no site model.
int ac_pv_stop();

}  // namespace microgrid
