// The time-of-use plan strategy of a standard cabinet: it follows the day's
// period plan (charge, discharge or idle) while the grid-limit controllers
// keep the connection above its export floor and below its transformer,
// demand and low-voltage ceilings. Every correction is shared over the
// cabinets of the group on the one grid reading they all see, weighted by
// each cabinet's K3.
//
// Powers in kW (kvar), positive discharge or import. The strategy runs on
// the strategy thread only; its controllers keep their state across runs.
#pragma once

#include <ctime>

#include "settings/process.h"
#include "strategy/anti_reflux.h"
#include "strategy/strategy_util.h"

// Runs the strategy, one pass every 500 ms of the injected clock, until
// "ControlMode" is no longer 1 or "StratagyType" no longer 0, or the thread
// is stopped (strategy_stop_token, dispatcher.h); then 0 (the caller zeroes
// the output).
int ems_stratagy_period_ctrl(pcs_ctrl_var_t *var);

// Writes "EMS" "SetPower" and "SetRePower" where the value differs from the
// tag's by more than 0.0001 (compared in single precision); 0.
int flush_smu_tag(double power, double repower);
// PV curtailment of a discharge period: off at once on export, else 5 %
// down while the PCS has backed off and 5 % up while it discharges.
void pv_set_val_discharge_pv_power(double P1, double pcs_val);
// PV set-point of charge and idle periods from the PV power expected;
// sent as a percentage of "PvMaxPower" (0 to 100, as every PV path).
void pv_set_val_charge_pv_power(double P1, double expend_power);
// The target clamped to the BMS's power limits when the BMS power limit is
// enabled, else unchanged.
double bms_power_limit(double target_power);

namespace vb::strategy {

// The group-share formulas: the grid power g turned into this cabinet's
// part of it, with k its K3 share, n the cabinet count, P2 the group's PCS
// power and own this cabinet's. Each is g itself for n <= 1.
// Tracking share; g itself too for the cabinet that carries the whole
// share (k = 1).
double share_tracking(double g, double k, int n, double P2, double own);
// Limit share for the limit L (also the low-voltage share, with the
// low-voltage point's count, share and PCS power).
double share_limit(double g, double L, double k, int n, double P2, double own);
// Balance correction for the margin X.
double share_balance(double g, double X, double k, int n, double P2, double own);

// One run of the strategy: its values live from entry to return.
class PlanStrategy {
 public:
  // The values on entry; the output clock starts now.
  explicit PlanStrategy(pcs_ctrl_var_t *var);

  // One pass without its 500 ms sleep: measure, publish, choose the
  // set-point for the period and, once "Adjpreriod" seconds have passed,
  // send it; a discharge lowered while the site exports goes out at once
  // (util::OutputCadence). false when the control mode or the strategy
  // type has changed (nothing sent then).
  bool pass();

 private:
  void discharge_period();
  void trace_load(bool reverse_to_charge);
  void anti_backflow(bool reverse_to_charge);
  void plan_power_only();
  // The per-phase set-points of a per-phase mode into cur_power and its
  // phases: each phase's controller, then the scale to the plan power.
  template <class PhaseInput>
  void per_phase(PhaseInput input);
  void charge_period();
  double high_voltage_protection(double grid_active, double grid_repower, double pcs);
  double low_voltage_protection(double pcs);
  void idle_period();
  void output();

  pcs_ctrl_var_t *var_;
  int ems_num_ = 1;
  double plan_power_ = 0;
  double P1_ = 0, P2_ = 0, P3_ = 0;
  double P2_phase_[3] = {0, 0, 0};
  double cur_power_ = 0, cur_repower_ = 0;
  double cur_phase_[3] = {0, 0, 0};
  double pcs_power_self_ = 0;
  double k_val_ = 0;
  int l_charge_power_ = 0, l_discharge_power_ = 0;
  double discharge_threshold_ = 0;
  bool exporting_ = false;  // a discharge period whose grid reading shows export
  // The raw meter readings the charge period shares over a group.
  SharedReadingWatch grid_watch_{"plan strategy (charge period): the grid reading it shares"};
  SharedReadingWatch lv_watch_{"plan strategy (charge period): the low-voltage reading it shares"};
  util::OutputCadence cadence_;
  time_t pfcor_last_time_ = 0;
  double cur_power_HV_last_ = 0, cur_power_LV_last_ = 0;
};

}  // namespace vb::strategy
