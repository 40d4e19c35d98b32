// The demand strategy of a standard cabinet: no time-of-use plan. It
// discharges when the site's import rises above "dischargeThreshold", so
// that the import, and with it the month's maximum demand, stays at the
// threshold; and inside the daily demand window it charges when the import
// falls below "chargeStartPower", without letting the import exceed the
// charge start power, the maximum demand or the transformer ceilings.
// Corrections are shared over the cabinets of the group as the plan
// strategy shares them (plan_strategy.h).
//
// Powers in kW, positive discharge or import. The strategy runs on the
// strategy thread only; its controllers keep their state across runs.
#pragma once

#include "settings/process.h"
#include "strategy/anti_reflux.h"
#include "strategy/strategy_util.h"

// Runs the strategy, one pass every 500 ms of the injected clock, until
// "ControlMode" is no longer 1 or "StratagyType" no longer 1, or the thread
// is stopped (strategy_stop_token, dispatcher.h); then 0 (the caller zeroes
// the output).
int ems_demand_ctrl(pcs_ctrl_var_t *var);

// 1 when the local time of day lies between start and end, both included,
// else 0. The window does not wrap past midnight: a start later than the
// end never matches.
int is_time_in_range(int start_h, int start_m, int start_s, int end_h, int end_m, int end_s);

// The demand controller: the upper-limit controller (xl_antiReflux) with a
// state of its own, in which a stale window is refilled without moving the
// reference and a stale pass is held like any other. A frozen reading holds
// its set-point, as in every upper-limit controller.
double demand_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                         double pcs_min_output, double pcs_output, double _Pmlmax, int flag);
// Makes demand_antiReflux a new copy again. For tests only.
void demand_antiReflux_restart_for_test();

// 1 when the current time lies in the demand window (get_demand_plan), else 0.
int update_demand_change_plan(pcs_ctrl_var_t *var);
// "chargeStartPower" and "dischargeThreshold" of the demand settings.
int update_charge_startpower(void);
int update_discharge_threshold(void);

namespace vb::strategy {

// The engine of demand_antiReflux, so that a caller (or a test) may keep a
// fresh one of its own. Its window, follow flag and hold are those of
// UpperEngine, with two differences: a stale refill fills the window but
// leaves the reference (the window maximum of the last correction) as it
// was, and the hold after a correction also holds a stale pass. An argument
// that is not a finite number runs no pass, and a frozen reading none
// either (FrozenReading), as in every upper-limit controller.
class DemandEngine {
 public:
  constexpr DemandEngine() = default;

  double step(double grid_power, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
              double pcs_output, double _Pmlmax, int flag);

  const WindowState &state() const { return w_; }
  void restart_for_test() { *this = DemandEngine(); }

 private:
  void correct(double g, double Pmlmax, double filter, double out, double _Pmlmax, int64_t now);

  WindowState w_;
  FrozenReading frozen_;
  bool unusable_ = false;
};

// The ceiling and the target of the demand controller while charging.
struct DemandLimits {
  double limit = 0.0;
  double start = 0.0;
};

// From the charge start power start and the margin da: ceiling start + da.
// Under the maximum-demand protection the ceiling is at most max_demand and
// the reactive-aware limit of pmlmax (K1 %, apply_pmlmax_activepower_limit),
// and the target at most max_demand - da. The ceiling is never below 0 and
// the target never above the ceiling.
DemandLimits demand_charge_limits(double start, double da, bool demand_protection, double max_demand, double pmlmax,
                                  int K1, double reactive_power);

// One run of the strategy: its values live from entry to return.
class DemandStrategy {
 public:
  // The values on entry; "DynamicAugmentation" 0 or less is written as 30;
  // the output clock starts now.
  explicit DemandStrategy(pcs_ctrl_var_t *var);

  // One pass without its 500 ms sleep: publish, choose the behaviour and
  // its set-point and, once "Adjpreriod" seconds have passed, send it (a
  // discharge lowered on export at once, util::OutputCadence). false when
  // the control mode or the strategy type has changed (nothing sent then,
  // xl_antiReflux reset).
  bool pass();

  // 0 idle, 1 discharge, 2 charge.
  int flag() const { return flag_; }

 private:
  void read_values();
  void discharge();
  // false when the pass ends without output.
  bool charge();
  double transformer_limit(double grid_active, double grid_repower, double pcs, int n);
  double low_voltage_limit(double grid_active, double grid_repower, double pcs);
  void output();

  int flag_ = 0;
  int time_charge_en_ = 0;
  double grid_ = 0;
  // The raw grid reading the strategy shares over a group.
  SharedReadingWatch grid_watch_{"demand strategy: the grid reading it shares"};
  double upper_limit_ = 0, lower_limit_ = 0, DA_ = 0;
  double charge_power_ = 0, discharge_power_ = 0;
  double PCS_power_self_ = 0, PCS_power_all_ = 0;
  double k_val_ = 0;
  int ems_num_ = 1;
  double P1_ = 0, P2_ = 0, P3_ = 0;
  double cur_power_ = 0;
  bool export_relief_ = false;  // this pass lowered the discharge on export
  util::OutputCadence cadence_;
};

}  // namespace vb::strategy
