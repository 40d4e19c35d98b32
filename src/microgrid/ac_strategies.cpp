/*
 * Turns the meter readings, settings and battery state of one AC engine cycle into a PCS power and
 * a PV target, and passes both to the dispatch. A positive PCS power discharges the battery, a
 * negative one charges it. On the mains, the selected mode or plan leads to a start function,
 * which loads the settings and calls a computation; that takes the site snapshot and battery
 * limits, runs feedback controllers on the grid meter where the mode needs them, and bounds the
 * result. Island operation works from the battery state instead, and diesel operation from the
 * generator's power. The last plan and last mode are kept between cycles.
 */
#include "microgrid/ac_strategies.h"

#include <algorithm>
#include <cmath>

#include "logs/business_log.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_steps.h"
#include "microgrid/iterators.h"
#include "microgrid/power_bounds.h"
#include "platform/log.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/reactive_limit.h"

namespace microgrid {

// The plan of the previous peak-valley step. A plan that differs from it clears the battery flags
// once; -1 is the value at start and after a restart.
vb::atomic_field<int> last_paln_statu{-1};

namespace {

// Strategies (STRATAGY_TYPE).
enum Strategy { kPeakValley = 0, kCapacity = 1, kExportPriority = 2, kSelfConsumption = 3, kStandby = 4, kTou = 5 };

// Plan directions of the limit computations.
enum PlanDirection { kPlanNone = 0, kPlanDischarge = 1, kPlanCharge = 2 };

// The strategy mode_select gave on the previous grid-connected step; -2
// before the first.
vb::atomic_field<int> g_last_mode{-2};

// Business-log level of a program-log level.
constexpr int business_level(int level) { return level == LOG_DEBUG ? 6 : level == LOG_INFO ? 5 : level; }

// One message of the AC strategies: the program log at level, the
// "micro.log" trace and the business log (its level from the program
// level) in area, about obj (null for none).
#define AC_SAY(level, area, obj, fmt, ...)                                                        \
  do {                                                                                            \
    EMS_LOG(level, fmt, ##__VA_ARGS__);                                                           \
    ac_trace(fmt "\n", ##__VA_ARGS__);                                                            \
    BUSINESS_LOG(business_level(level), area, obj, "[交流耦合]: " fmt, ##__VA_ARGS__);            \
  } while (0)

// Loads the atomic once, so a caller that keeps the result computes with one reading even if
// another thread changes the field.
double value(const af<double> &f) { return finite_or_0(f.load()); }

bool pv_enabled() { return microgrid_cfg.en_photovoltaic.load() != 0; }

// What the computations read of the site, each cycle afresh.
struct Site {
  // Positive while the site draws from the mains: the load is worked out as Ppcs + g + Ppv.
  double g = 0.0;                // first grid meter, active power
  double q = 0.0;                // its reactive power
  double gp[3] = {0, 0, 0};      // its phase powers
  // Ppcs is positive on discharge and negative on charge.
  double Ppcs = 0.0, Ppv = 0.0, Pload = 0.0;
  double Pp[3] = {0, 0, 0};      // the PCS phase powers
  // The grid power the controllers are told to keep; its negative also serves as a lowest output.
  double m = 0.0;                // anti-backflow margin
  // A fraction of the load to leave to the mains: 0.1 of a load of 100 gives a target of 10.
  double k = 0.0;                // load-tracking factor
  bool night = false;
  double pvMax = 0.0;
};

// Takes the readings together, so that all formulas of a computation work on the same numbers.
// Without a first grid meter the grid values stay 0 and the rest is still read.
Site site() {
  Site s;
  if (const meter_grid_data_t *gm = first_meter(dev_info_all.meter_grid)) {
    s.g = value(gm->act_power);
    s.q = value(gm->rea_power);
    s.gp[PHASE_A] = value(gm->AphaseActivePower);
    s.gp[PHASE_B] = value(gm->BphaseActivePower);
    s.gp[PHASE_C] = value(gm->CphaseActivePower);
  }
  s.Ppcs = value(microgrid_data.pcs_power);
  s.Ppv = value(microgrid_data.pv_power);
  s.Pload = value(microgrid_data.load_power);
  for (int x = PHASE_A; x <= PHASE_C; ++x) s.Pp[x] = value(microgrid_data.PhasePower[x]);
  s.m = value(microgrid_ctrl.anti_reflux);
  s.k = value(microgrid_ctrl.TraceLoad);
  s.night = microgrid_data.night_flag.load() == 1;
  s.pvMax = value(microgrid_ctrl.pvMax);
  return s;
}

// The current time-of-use period while time of use is the strategy
// setting; null otherwise or without a period.
const TOU_local_info_t *tou_period() {
  // Callers must allow for null even under the time-of-use setting, because the period pointer
  // itself may be null.
  return microgrid_ctrl.choose_func.load() == kTou ? microgrid_ctrl.current_tou_info : nullptr;
}

// The site limits of this cycle (cl zero or negative, dl zero or positive).
struct Limits {
  double cl = 0.0;
  double dl = 0.0;
};
// plan_direction and flag go to cal_support_power unchanged. The diesel computation passes flag 0,
// the mains computations 1; the same pair is used again for power_limit at the end of a
// computation.
Limits limits(int strategy, int plan_direction, int flag) {
  Limits l;
  cal_support_power(l.cl, l.dl, strategy, plan_direction, flag);
  l.cl = finite_or_0(l.cl);
  l.dl = finite_or_0(l.dl);
  return l;
}
Limits logged_limits(int strategy, int plan_direction) {
  const Limits l = limits(strategy, plan_direction, 1);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "当前 储能最大可吸收功率: %lf, 最大支持放电功率: %lf ", std::fabs(l.cl), l.dl);
  return l;
}

// The load-tracking target: k of what the load draws now, at least the
// margin under anti-backflow.
double tracking_target(double load, const Site &s, bool reflux) {
  // With a load of 100, k 0.1 and margin 15 the target is 10, which anti-backflow raises to 15.
  // Without anti-backflow it stays 10.
  double T = load * s.k;
  if (reflux && T <= s.m) T = s.m;
  return T;
}

// One pass of the anti-backflow controller (filter 1).
double AR(double grid, double margin, double max, double min, double out) {
  // The maximum comes before the minimum in the argument list. out is the power delivered now,
  // from which the controller works, so callers pass the measured sum of the sources they steer.
  return finite_or_0(antiReflux(grid, margin, 1, max, min, out, 0));
}

// The load-side power L under load tracking (the grid left T) or under
// anti-backflow alone (the grid kept above the margin, output down to
// nmin), with maximum max.
double load_side(const Site &s, bool reflux, bool trace, double max, double nmin) {
  // With Ppcs 20, grid 30 and PV 50 the load is 100; k 0.1 makes T 10, and the controller sees a
  // grid power of 20 against a margin of 1. nmin is not used here: the lowest output is 0.
  if (trace) {
    const double T = tracking_target(s.Ppcs + s.g + s.Ppv, s, reflux);
    const double L = AR(s.g - T, 1, max, 0, s.Ppcs + s.Ppv);
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "负载跟踪, 负载期望功率 exp_power: %lf, grid_set: %lf", L, T);
    return L;
  }
  const double L = AR(s.g, s.m, max, nmin, s.Ppcs + s.Ppv);
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "在保证防逆流前提下, 负载期望功率 exp_power: %lf", L);
  return L;
}

// Bounds the result and reports it; returns r.
int finish(double *pcs_power, double *pv_target, double p, double t, int r, int strategy, int plan_direction,
           int flag) {
  // p and t are local copies, so the caller's variables change only through the two pointers. The
  // finite check is repeated after power_limit because that call may change both.
  p = finite_or_0(p);
  t = finite_or_0(t);
  power_limit(p, t, r, strategy, plan_direction, flag);
  *pcs_power = finite_or_0(p);
  *pv_target = finite_or_0(t);
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "pcs_exp_power: %lf, pv_target_power: %lf", *pcs_power, *pv_target);
  return r;
}

// Hands a request over to the dispatch.
void hand_over(double pcs_power, double pv_target) {
  ::microgrid::adjust_to_target(finite_or_0(pv_target), finite_or_0(pcs_power));
  ::microgrid::ac_set_power();
}

void zero_power() { hand_over(0.0, 0.0); }

// ---- per-phase peak ---------------------------------------------------------------------

using phase_controller = double (*)(double, double, double, double, double, double, int);
// Indexed by PHASE_A to PHASE_C, so the order must follow those values.
constexpr phase_controller kPhaseControllers[3] = {antiReflux_A, antiReflux_B, antiReflux_C};

// The phase set-points of the peak computation under per-phase control:
// each phase held above a third of the margin (or of its load-tracking
// target) by its own controller copy, then fitted into the limits. The
// sum, with the PV target in *pv_target.
double peak_per_phase(const Site &s, const Limits &l, bool reflux, bool trace, bool d2c, double *pv_target) {
  // Lowest output for each phase: without d2c it is 0, so no charging is asked of the controllers.
  const double lo = d2c ? value(microgrid_ctrl.chargeMaxPower) : 0.0;
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "单相防逆流模式, A相: %lf B相: %lf C相: %lf",
         value(microgrid_ctrl.pcs_exp_phasepower[PHASE_A]), value(microgrid_ctrl.pcs_exp_phasepower[PHASE_B]),
         value(microgrid_ctrl.pcs_exp_phasepower[PHASE_C]));
  // PV power is taken as spread evenly: 30 counts as 10 on each phase.
  const double pv3 = s.Ppv / 3.0;
  double ph[3];
  for (int x = PHASE_A; x <= PHASE_C; ++x) {
    const double margin = trace ? tracking_target(s.Pp[x] + s.gp[x] + pv3, s, reflux) : s.m;
    // A site margin of 9 becomes 3 for each phase. The highest output is the whole site's dl for
    // each phase, so the three together can exceed it until ac_phase_power_limit has run.
    ph[x] = finite_or_0(kPhaseControllers[x](s.gp[x], margin / 3.0, 1, l.dl, lo, s.Pp[x], 0));
  }
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "A相 期望功率: %lf", ph[PHASE_A]);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "B相 期望功率: %lf", ph[PHASE_B]);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "C相 期望功率: %lf", ph[PHASE_C]);
  // Has to run before the loop below, which stores and sums the phase values; otherwise the stored
  // set-points and the returned sum would be the unfitted ones.
  ac_phase_power_limit(ph[PHASE_A], ph[PHASE_B], ph[PHASE_C], l.cl, l.dl);
  double p = 0.0;
  for (int x = PHASE_A; x <= PHASE_C; ++x) {
    ph[x] = finite_or_0(ph[x]);
    microgrid_ctrl.pcs_exp_phasepower[x] = ph[x];
    p += ph[x];
  }
  // PV may cover the load less the margin, plus what the battery can absorb: load 100, margin 5
  // and cl -30 give 125, cut to 110 when pvMax is 110. The lower bound 0 covers a margin above the
  // load.
  double t = s.Pload;
  if (reflux) t -= s.m;
  if (d2c) t += std::fabs(l.cl);
  t = std::max(std::min(t, s.pvMax), 0.0);
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "单相防逆流, 合计期望功率: %lf, 光伏期望功率: %lf", p, t);
  *pv_target = t;
  return p;
}

// ---- the transformer block of the valley and rest computations ---------------------------

enum class Period { valley, rest };

// p is the PCS request, t a PV target that is set only when a rest period ends in discharge, and r
// the direction. All stay 0 for a rest period without protection.
struct BlockResult {
  double p = 0.0;
  double t = 0.0;
  int r = 0;
};

// The charge (valley) or rest request bounded by the high-voltage
// transformer or demand ceiling and the low-voltage transformer ceiling;
// c2d lets the battery discharge to relieve them. lo is the controllers'
// lowest output.
BlockResult transformer_block(Period period, const Site &s, Limits l, int EnProtectTransf, int c2d, int strategy,
                              double lo) {
  // EnProtectTransf 1 guards the high-voltage transformer, 2 the demand ceiling; the low-voltage
  // side has its own switch. With none active, a valley period charges at the full limit cl and a
  // rest period asks for nothing.
  BlockResult b;
  const microgrid_ctrl_t &c = microgrid_ctrl;
  const bool hv = EnProtectTransf == 1 || EnProtectTransf == 2;
  const bool lv = c.EnProtectTrasLV.load() != 0;
  if (!hv && !lv) {
    if (period == Period::valley) {
      b.p = l.cl;
      b.r = CHARGE_DIRECTION;
    }
    return b;
  }
  // With both sides guarded, discharging for relief is switched off. l is a copy, so the caller's
  // dl keeps its value.
  if (hv && lv) {
    c2d = 0;
    l.dl = 0.0;
  }
  const double Pmlmax = value(c.Pmlmax);
  double Phv = 0.0;
  if (EnProtectTransf == 1) {
    // K1 is a percentage: a rating of 1000 with K1 90 gives 900. The reactive power q enters the
    // limit and the target, and the filter state rea_flt_hv belongs to this side alone.
    const double Pt = Pmlmax * c.K1.load() / 100.0;
    active_power_result_t res;
    calc_active_power_limits(&microgrid_ctrl.rea_flt_hv, Pmlmax, Pt, s.q, &res);
    Phv = finite_or_0(xl_antiReflux(s.g, res.limit, 1, l.dl, lo, s.Ppcs, res.target, 0));
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "高压侧变压器保护， power_HV: %lf", Phv);
  } else if (EnProtectTransf == 2) {
    const double D = apply_pmlmax_activepower_limit(value(c.MaxDemand), Pmlmax, c.K1.load(), s.q);
    // The controller gets a ceiling and a lower target to return to: demand 500 with a difference
    // of 20 gives 480. A difference larger than the demand gives 0 rather than a negative target.
    const double Dt = std::max(D - value(c.PmlmaxDiff), 0.0);
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "最大需量: %lf， 需量回差: %lf", D, value(c.PmlmaxDiff));
    Phv = finite_or_0(xl_antiReflux(s.g, D, 1, l.dl, lo, s.Ppcs, Dt, 0));
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "需量保护， power_HV: %lf", Phv);
  }
  double Plv = 0.0;
  if (lv) {
    double gLV = 0.0, qLV = 0.0;
    if (const meter_grid_data_t *m = first_meter(dev_info_all.meter_grid_lv)) {
      gLV = value(m->act_power);
      qLV = value(m->rea_power);
    }
    const double PLVmlmax = c.PLVmlmax.load();
    // Same scheme as the high-voltage side, but with its own filter state and its own controller
    // function, so the two loops can run in one cycle.
    const double Pt = PLVmlmax * value(c.k4) / 100.0;
    active_power_result_t res;
    calc_active_power_limits(&microgrid_ctrl.rea_flt_lv, PLVmlmax, Pt, qLV, &res);
    Plv = finite_or_0(xl_LV_antiReflux(gLV, res.limit, 1, l.dl, lo, s.Ppcs, res.target, 0));
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "低压侧变压器保护， power_LV: %lf", Plv);
  }
  // The larger value charges less and so respects both ceilings: of -50 and -20, -20 is taken.
  double x = hv && lv ? std::max(Phv, Plv) : hv ? Phv : Plv;
  if (c2d == 0) {
    // Without c2d a request of 15 to discharge becomes 0, while a charge request passes unchanged.
    x = std::min(x, 0.0);
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
           "禁用超容转放, 在保证不超过变压器容量的前提下, 储能期望充电功率 _exp_power: %lf", x);
  } else {
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "启用超容转放, 储能期望功率 _exp_power: %lf", x);
  }
  // The plan limits how hard a valley period charges: a request of -80 with a plan of -50 becomes
  // -50, and a weaker request of -30 stays.
  if (period == Period::valley && strategy == kPeakValley) x = std::max(x, value(c.plan_set_power));
  b.p = x;
  // A request of exactly 0 counts as charge direction.
  b.r = x > 0 ? DISCHARGE_DIRECTION : CHARGE_DIRECTION;
  if (period == Period::rest && x > 0) {
    b.t = s.pvMax;
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "储能放电, 光伏直接设置最大(%lf)", b.t);
  }
  return b;
}

// The valley computations' start: the limits of the charge direction and
// the transformer block.
BlockResult valley_start(const Site &s, Limits *l, int EnProtectTransf, int c2d, int strategy) {
  *l = limits(strategy, kPlanCharge, 1);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "当前 储能最大可吸收功率: %lf, 最大支持放电功率: %lf", std::fabs(l->cl),
         l->dl);
  // The lowest output cl lets the controllers charge up to the battery's limit; the rest period
  // passes 0 in its place.
  return transformer_block(Period::valley, s, *l, EnProtectTransf, c2d, strategy, l->cl);
}

}  // namespace

// ---- grid-connected --------------------------------------------------------------------

int start_ac_connect_grid_strategy() {
  // Sets the SOC window for mains operation; the off-grid entry sets a different pair of bounds,
  // so each entry has to make this call for itself.
  accord_soc_cal_supportpower(value(microgrid_ctrl.SOC_min_combin), value(microgrid_ctrl.SOC_max_combin));
  AC_SAY(LOG_DEBUG, AC_ID_0003, nullptr,
         "<策略：[%d]   %d:削峰填谷 %d:动态增容 %d:上网优先 %d:自发自用 %d:光储备电 %d:TOU >",
         microgrid_ctrl.choose_func.load(), kPeakValley, kCapacity, kExportPriority, kSelfConsumption, kStandby, kTou);
  const meter_grid_data_t *gm = first_meter(dev_info_all.meter_grid);
  // The controllers close their loop on this meter, so without it on line the step sends zero to
  // PCS and PV and ends before a mode is selected. The remembered mode then stays that of the last
  // step with a meter.
  if (gm == nullptr || gm->on_line.load() != 1) {
    zero_power();
    AC_SAY(LOG_ERR, AC_ID_0010, "grid", "%s", "错误，关口表离线!!!");
    return 0;
  }
  AC_SAY(LOG_DEBUG, AC_ID_0010, nullptr, "%s", "关口表在线");
  const int mode = ::microgrid::mode_select();
  // Read before it is overwritten, so that the capacity case can tell its first step from later
  // ones and warn once.
  const int last = g_last_mode.load();
  g_last_mode = mode;
  switch (mode) {
    case kPeakValley:
      ac_Cutpeak_Fillvalley();
      break;
    case kExportPriority:
      ac_Grid_Priority();
      break;
    case kSelfConsumption:
      ac_Photovol_Absorp();
      break;
    case kStandby:
      ac_Meet_Standby();
      break;
    case kCapacity:
      // No AC computation: the set-points of an earlier cycle would stay in
      // force on a grid that has changed since.
      if (last != kCapacity)
        AC_SAY(LOG_WARNING, AC_ID_0003, "mode", "%s", "当前AC微网不支持动态增容, set_power pcs and pv = 0...");
      zero_power();
      break;
    // A mode without a case of its own, kTou included, also sends zero.
    default:
      zero_power();
      break;
  }
  return 0;
}

void unknow_status_standing() {
  AC_SAY(LOG_WARNING, AC_ID_0008, nullptr, "%s", "设置PCS，光伏0功率!!!");
  zero_power();
}

// The discharge plan uses the d2c setting (PV surplus may charge the battery); rest and charge use
// c2d (the battery may discharge to relieve the transformer). A plan value outside the three sends
// zero.
void ac_Cutpeak_Fillvalley() {
  const int plan = microgrid_ctrl.plan_statu.load();
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "当前计划:[%d]  %d:放电 %d:充电 %d:静置", plan, DISCHARGE_DIRECTION,
         CHARGE_DIRECTION, ENERGY_DEFAULT);
  switch (plan) {
    case DISCHARGE_DIRECTION:
      ac_start_PeakElec_process(microgrid_ctrl.en_ac_d2c.load(), kPeakValley);
      break;
    case ENERGY_DEFAULT:
      ac_start_FaltElec_process(microgrid_ctrl.en_ac_c2d.load(), kPeakValley);
      break;
    case CHARGE_DIRECTION:
      ac_start_VallElec_process(microgrid_ctrl.en_ac_c2d.load(), kPeakValley);
      break;
    default:
      unknow_status_standing();
      break;
  }
  // Done after the period's own computation, so the first cycle of a new plan is computed before
  // the flags are cleared. A plan that is not recognised is remembered too.
  if (plan != last_paln_statu.load()) {
    last_paln_statu = plan;
    clear_battery_flags();
  }
}

namespace {

// The PV entries: without PV they send 0.
bool pv_or_standing() {
  // On false the zero request has already been sent, so the caller must not send another.
  if (pv_enabled()) return true;
  AC_SAY(LOG_ERR, AC_ID_0008, nullptr, "%s", "当前AC微网模式，必须使能光伏!!! set_power pcs and pv = 0...");
  unknow_status_standing();
  return false;
}

}  // namespace

// Runs the peak computation whatever the plan is, with d2c fixed at 1 so that surplus PV goes into
// the battery.
void ac_Photovol_Absorp() {
  if (pv_or_standing()) ac_start_PeakElec_process(1, kSelfConsumption);
}

// Runs the valley computation whatever the plan is, with c2d 0, so the transformer protection can
// reduce the charge to 0 but not turn it into a discharge.
void ac_Meet_Standby() {
  if (pv_or_standing()) ac_start_VallElec_process(0, kStandby);
}

// Passes the strategy setting rather than the selected mode: under time of use the export
// allowance comes from the period, not from the site setting.
void ac_Grid_Priority() {
  if (pv_or_standing()) ac_start_Priority_process(microgrid_ctrl.choose_func.load());
}

// ---- peak --------------------------------------------------------------------------------

void ac_start_PeakElec_process(int en_ac_d2c, int strategy) {
  if (strategy == kPeakValley)
    AC_SAY(LOG_DEBUG, AC_ID_0009, "mode", "%s", "削峰填谷，放电时间段(尖电)");
  else if (strategy == kSelfConsumption)
    AC_SAY(LOG_DEBUG, AC_ID_0009, "mode", "%s", "光伏消纳");
  double p = 0.0, t = 0.0;
  ac_cal_peak_pv_power(&p, &t, microgrid_ctrl.en_anti_reflux.load(), microgrid_ctrl.EnTraceLoad.load(), en_ac_d2c,
                       strategy);
  hand_over(p, t);
}

// Works in one of three ways. Without anti-backflow and load tracking PV runs at its maximum and
// the battery follows the plan or the grid meter. With either of them, per-phase control computes
// three set-points, or else a load-side power L is found and shared between PV and battery.
int ac_cal_peak_pv_power(double *pcs_power, double *pv_target, int EnReflux, int EnTraceLoad, int en_ac_d2c,
                         int strategy) {
  double p = 0.0, t = 0.0;
  int r = ENERGY_DEFAULT;
  const Limits l = logged_limits(strategy, kPlanDischarge);
  const Site s = site();
  const bool reflux = EnReflux != 0, trace = EnTraceLoad != 0, d2c = en_ac_d2c != 0;
  // By day the controller may go down to minus the margin, at night only to 0.
  const double nmin = s.night ? 0.0 : -s.m;
  const double discharge_max_set = value(microgrid_ctrl.discharge_max_set);
  if (!reflux && !trace) {
    if (strategy == kPeakValley && !pv_enabled()) {
      p = value(microgrid_ctrl.plan_set_power);
    } else {
      t = s.pvMax;
      if (strategy == kPeakValley && !d2c) {
        AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "%s",
               "削峰填谷模式且没有使能逆流转充!!!，意味着光伏上网更划算，光伏和储能的电一起上网");
        p = value(microgrid_ctrl.plan_set_power);
      } else {
        // The lowest output cl lets the controller reach charging power. This test wants en_ac_d2c
        // to be exactly 1, whereas d2c above accepts any value but 0.
        const double lo = strategy == kSelfConsumption || (strategy == kPeakValley && en_ac_d2c == 1) ? l.cl : 0.0;
        const double x = AR(s.g, s.m, l.dl, lo, s.Ppcs);
        if (x < 0) {
          p = x;
          r = CHARGE_DIRECTION;
          AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
                 "光伏/其他电源 多余, 电池充电, 储能用不完的电就直接上网了...,  _pcs_power: %lf", p);
        } else if (x > 0) {
          // A discharge setting of 0 forbids discharge: p stays 0 and the direction stays at its
          // default.
          if (discharge_max_set != 0.0) {
            p = x;
            r = DISCHARGE_DIRECTION;
          }
          AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "光伏/其他电源 不够, -->电池补电, _pcs_power: %lf", p);
        }
      }
    }
  } else if (microgrid_ctrl.EnPhaseCtrl.load() != 0) {
    p = peak_per_phase(s, l, reflux, trace, d2c, &t);
    *pcs_power = p;
    *pv_target = t;
    // Leaves without finish: the phases were already fitted into cl and dl, and the sum must go on
    // matching the stored phase set-points. The direction returned is ENERGY_DEFAULT whatever the
    // sign of p.
    return r;
  } else {
    // PV and battery supply L together, so its maximum is the sum of both: pvMax 100 and dl 50
    // allow 150.
    const double L = trace ? load_side(s, reflux, true, s.pvMax + l.dl, 0.0)
                           : load_side(s, reflux, false, s.pvMax + l.dl, nmin);
    if (!d2c) {
      t = L;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "禁止逆流转充, 光伏目标功率(%lf) = 负载期望功率(%lf) ", t, L);
    } else {
      // The battery can take power on top of the load: L 60 and cl -40 allow PV 100.
      t = std::fabs(l.cl) + L;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
             "开启逆流转充, 光伏目标功率(%lf) = 负载期望功率(%lf) + 储能最大可吸收功率(%lf) ", t, L,
             std::fabs(l.cl));
    }
    // The battery takes the gap between L and present PV: L 60 with PV 100 charges at 40, L 100
    // with PV 60 discharges at 40. A gap from 0 to 1 leaves it idle, which avoids small swings. A
    // surplus without d2c leaves p at 0, and PV is held back by its target L.
    const double d = L - s.Ppv;
    if (d < 0 && en_ac_d2c == 1) {
      p = d;
      r = CHARGE_DIRECTION;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "启动反流保护，储能充电~~, _pcs_power: %lf", p);
    } else if (d > 1) {
      if (discharge_max_set != 0.0) {
        p = d;
        r = DISCHARGE_DIRECTION;
      }
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
             "1. 在光伏上升过程中/ 2.光线不好，光伏不够 -->电池补电~~, _pcs_power: %lf", p);
    }
  }
  return finish(pcs_power, pv_target, p, t, r, strategy, kPlanDischarge, 1);
}

// ---- export priority ---------------------------------------------------------------------

void ac_start_Priority_process(int strategy) {
  // Stays 0, allowing no export, when the period is missing or the strategy is neither of the two
  // below.
  double E = 0.0;
  if (strategy == kTou) {
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "%s", "<TOU> 上网优先");
    if (const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info) E = tou->SurplusToGrid.load();
  } else if (strategy == kExportPriority) {
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "%s", "上网优先");
    E = microgrid_ctrl.SurplusPower.load();
  }
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "允许上网功率: %d, 是否允许电池上网: %d", static_cast<int>(E),
         microgrid_ctrl.EnBatteryNet.load());
  double p = 0.0, t = 0.0;
  ac_cal_priority_pv_power(&p, &t, E, strategy);
  hand_over(p, t);
}

int ac_cal_priority_pv_power(double *pcs_power, double *pv_target, double allowed_export, int strategy) {
  const double E = finite_or_0(allowed_export);
  const Limits l = logged_limits(strategy, kPlanDischarge);
  const Site s = site();
  // Adding the allowance makes permitted export look balanced: with E 30 a grid power of -30 reads
  // as 0 against margin 0. L therefore covers the load and the allowed export.
  const double L = AR(s.g + E, 0, s.pvMax + l.dl, l.cl, s.Ppcs + s.Ppv);
  const double t = std::fabs(l.cl) + L;
  const double d = L - s.Ppv;
  double p = 0.0;
  int r = ENERGY_DEFAULT;
  if (d < 0) {
    p = d;
    r = CHARGE_DIRECTION;
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
           "光伏供电优先级->（负载 > 允许上网功率 > 电池）储能充电~~, _pcs_power: %lf", p);
  } else if (d > 1 && value(microgrid_ctrl.discharge_max_set) != 0.0) {
    // Unless the battery may export, it covers only what exceeds the allowance: a gap of 50 with E
    // 30 gives 20, and a gap of 20 gives 0. The direction is discharge even then.
    p = microgrid_ctrl.EnBatteryNet.load() == 1 ? d : d > E ? d - E : 0.0;
    r = DISCHARGE_DIRECTION;
    AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "光伏不够 负载+允许上网功率 -->电池补电~~, _pcs_power: %lf", p);
  }
  return finish(pcs_power, pv_target, p, t, r, strategy, kPlanDischarge, 1);
}

// ---- valley and rest ---------------------------------------------------------------------

void ac_start_VallElec_process(int en_ac_c2d, int strategy) {
  if (strategy == kPeakValley)
    AC_SAY(LOG_DEBUG, AC_ID_0009, "mode", "%s", "削峰填谷，充电时间段(谷电)");
  else if (strategy == kStandby)
    AC_SAY(LOG_DEBUG, AC_ID_0009, "mode", "%s", "应急备电");
  const microgrid_ctrl_t &c = microgrid_ctrl;
  double p = 0.0, t = 0.0;
  // Chosen by the strategy setting and the presence of a period, not by the strategy argument, so
  // standby under time of use also takes the period's rules.
  if (tou_period() != nullptr)
    ac_cal_vall_pv_power_tou(&p, &t, c.EnProtectTransf.load(), c.en_anti_reflux.load(), c.EnTraceLoad.load(),
                             en_ac_c2d, strategy);
  else
    ac_cal_vall_pv_power(&p, &t, c.EnProtectTransf.load(), c.en_anti_reflux.load(), c.EnTraceLoad.load(), en_ac_c2d,
                         strategy);
  hand_over(p, t);
}

// Computes the two results apart: the PCS request comes from the transformer block, the PV target
// from the grid meter.
int ac_cal_vall_pv_power(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux, int EnTraceLoad,
                         int en_ac_c2d, int strategy) {
  const Site s = site();
  Limits l;
  const BlockResult b = valley_start(s, &l, EnProtectTransf, en_ac_c2d, strategy);
  const bool reflux = EnReflux != 0, trace = EnTraceLoad != 0;
  double t = 0.0;
  if (!reflux && !trace) {
    t = s.pvMax;
  } else {
    const double L = load_side(s, reflux, trace, s.pvMax + l.dl, -s.m);
    if (s.Ppcs > 0) {
      t = s.pvMax;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "储能放电, 光伏直接设置最大(%lf)", t);
    } else {
      // Uses the charging power measured now, not the new request: Ppcs -40 and L 60 give 100. PV
      // thus follows the battery from cycle to cycle as its charge builds up.
      t = std::fabs(s.Ppcs) + L;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
             "储能充电, 光伏目标功率(%lf) = 负载期望功率(%lf) + 储能当前充电功率(%lf)", t, L, std::fabs(s.Ppcs));
    }
  }
  return finish(pcs_power, pv_target, b.p, t, b.r, strategy, kPlanCharge, 1);
}

int ac_cal_vall_pv_power_tou(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux,
                             int EnTraceLoad, int en_ac_c2d, int strategy) {
  const Site s = site();
  Limits l;
  const BlockResult b = valley_start(s, &l, EnProtectTransf, en_ac_c2d, strategy);
  const TOU_local_info_t *tou = tou_period();
  const bool reflux = EnReflux != 0, trace = EnTraceLoad != 0;
  double p = b.p, t = 0.0, X = 0.0;
  if (!reflux && !trace) {
    // p has to be bounded before t is derived from it, or PV would be raised for charging the
    // battery cannot take. The second call below bounds the new t.
    power_limit(p, t, b.r, strategy, kPlanCharge, 1);
    const double surplus = tou != nullptr ? tou->SurplusToGrid.load() : 0.0;
    X = AR(s.g + surplus, 0, s.pvMax, 0, s.Ppcs + s.Ppv);
    // PV covers the controller's output and the charge: X 50 with p -30 gives 80.
    t = X - p;
    power_limit(p, t, b.r, strategy, kPlanCharge, 1);
  } else {
    // The maximum pvMax - cl exceeds pvMax by the charge limit, because cl is negative.
    if (trace) {
      const double T = tracking_target(s.Ppcs + s.g + s.Ppv, s, reflux);
      X = AR(s.g - T, 1, s.pvMax - l.cl, 0, s.Ppcs + s.Ppv);
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "负载跟踪, 负载期望功率 exp_power: %lf, grid_set: %lf", X, T);
    } else {
      X = AR(s.g, s.m, s.pvMax - l.cl, -s.m, s.Ppcs + s.Ppv);
    }
    power_limit(p, t, b.r, strategy, kPlanCharge, 1);
    // Adds only the change of battery power still to come: X 50, request -40 and present -10 give
    // 80. Once the battery runs at its request the two terms cancel and t is X.
    t = X - p + s.Ppcs;
  }
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "在保证防逆流前提下, 光伏期望功率 exp_power: %lf", X);
  // When the period forbids charging from the mains, the charge is held to present PV power: -50
  // with PV 20 becomes -20. t was derived before this cut, so PV still has room to rise and the
  // charge can follow in later cycles.
  if (tou != nullptr && tou->ChargeGrid.load() == 0) p = std::max(p, -s.Ppv);
  return finish(pcs_power, pv_target, p, t, b.r, strategy, kPlanCharge, 1);
}

void ac_start_FaltElec_process(int en_ac_c2d, int strategy) {
  AC_SAY(LOG_INFO, AC_ID_0009, "mode", "%s", "削峰填谷，静置时间段(平电)");
  const microgrid_ctrl_t &c = microgrid_ctrl;
  double p = 0.0, t = 0.0;
  ac_cal_falt_pv_power(&p, &t, c.EnProtectTransf.load(), c.en_anti_reflux.load(), c.EnTraceLoad.load(), en_ac_c2d,
                       strategy);
  hand_over(p, t);
}

int ac_cal_falt_pv_power(double *pcs_power, double *pv_target, int EnProtectTransf, int EnReflux, int EnTraceLoad,
                         int en_ac_c2d, int strategy) {
  const Limits l = limits(strategy, kPlanNone, 1);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "当前 储能最大可吸收功率, charge_limit: %lf", std::fabs(l.cl));
  const Site s = site();
  // The lowest output 0 keeps the controllers from asking for a charge in a rest period; a result
  // above 0 is a discharge that relieves the transformer.
  const BlockResult b = transformer_block(Period::rest, s, l, EnProtectTransf, en_ac_c2d, strategy, 0.0);
  double p = b.p, t = b.t;
  int r = b.r;
  // Only an idle battery goes on to the PV computation. A relief discharge keeps the block's
  // request and its PV target.
  if (p == 0.0) {
    const double nmin = s.night ? 0.0 : -s.m;
    const bool reflux = EnReflux != 0, trace = EnTraceLoad != 0;
    if (!reflux && !trace) {
      if (pv_enabled()) {
        t = s.pvMax;
        // Of this result only the charging side is used: -20 charges at 20, while a shortage of 20
        // is left to the mains and the battery rests.
        const double x = AR(s.g, s.m, l.dl, l.cl, s.Ppcs);
        if (x > 0) {
          AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
                 "1. 在光伏上升过程中/ 2.光线不好，光伏不够 -->电池静置，市电补充~~, _pcs_power: %lf", 0.0);
        } else if (x < 0) {
          p = x;
          r = CHARGE_DIRECTION;
          AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
                 "光伏/其他电源 多余, 电池充电, 储能用不完的电就直接上网了...,  _pcs_power: %lf", p);
        }
      }
    } else if (pv_enabled()) {
      const double L = trace ? load_side(s, reflux, true, s.pvMax + l.dl, 0.0)
                             : load_side(s, reflux, false, s.pvMax, nmin);
      t = std::fabs(l.cl) + L;
      AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "光伏目标功率(%lf) = 负载期望功率(%lf) + 储能最大可吸收功率(%lf)", t, L,
             std::fabs(l.cl));
      // A PV surplus over L is charged; a shortage leaves p at 0, unlike in the peak computation,
      // where the battery fills the gap.
      const double d = L - s.Ppv;
      if (d < 0) {
        p = d;
        r = CHARGE_DIRECTION;
        AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "启动反流保护，储能充电~~, _pcs_power: %lf", p);
      } else {
        AC_SAY(LOG_INFO, AC_ID_0008, nullptr,
               "1. 在光伏上升过程中/ 2.光线不好，光伏不够 -->电池静置，市电补充~~, _pcs_power: %lf", 0.0);
      }
    }
  }
  return finish(pcs_power, pv_target, p, t, r, strategy, kPlanNone, 1);
}

// ---- off-grid and diesel -------------------------------------------------------------

int start_ac_off_grid_strategy() {
  // Uses the off-grid SOC bounds in place of those of mains operation.
  accord_soc_cal_supportpower(value(microgrid_ctrl.SOC_min_netdead), value(microgrid_ctrl.SOC_max_netdead));
  ac_start_off_process();
  return 0;
}

void ac_start_off_process() {
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "%s", "光储离网");
  double p = 0.0, t = 0.0;
  ac_cal_off_pv_power(&p, &t);
  hand_over(p, t);
}

// Works without the grid controllers, limits() and finish, so the bounds at its end are the only
// ones applied to the PV target here.
void ac_cal_off_pv_power(double *pcs_power, double *pv_target) {
  const double pvMax = value(microgrid_ctrl.pvMax);
  // The request stays at this value in every case but the PCS stop below, which sets it to 0.
  double p = 5.0;
  // PV is held to what the battery may charge, taken as a magnitude since the setting can be
  // negative: -60 with pvMax 100 gives 60.
  double t = std::min(std::fabs(value(microgrid_ctrl.charge_max_set)), pvMax);
  AC_SAY(LOG_DEBUG, AC_ID_0008, nullptr, "光伏目标功率(%lf) ", t);
  const STATE_BATTERY battery = microgrid_data.battery_sta.load();
  const bool diesel = microgrid_cfg.en_diesel_generator.load() == 1;
  const bool load_breaker = microgrid_cfg.en_lcb.load() != 0;
  const bool empty = battery == STATE_EMPTY;
  // With a diesel generator a low SOC is enough, so it can start before the battery is empty. If
  // it is forbidden while the battery is merely low, nothing is switched, and the load is not
  // reconnected either because the branches below are passed over.
  if (empty || (diesel && value(microgrid_data.SOC_floor) < value(microgrid_ctrl.dg_boot_soc))) {
    bool diesel_started = false;
    if (diesel) {
      const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info;
      // Under time of use the period must permit charging from the diesel generator; a missing
      // period counts as a refusal.
      const bool forbidden = microgrid_ctrl.choose_func.load() == kTou && (tou == nullptr || tou->ChargeDG.load() == 0);
      if (!forbidden) {
        update_cf_switch(&dev_info_all, 1);
        diesel_started = true;
        AC_SAY(LOG_INFO, AC_ID_0012, "oper", "%s", "启动柴发");
      }
    }
    // Without the diesel an empty battery is protected at once: the load
    // is shed, or, without a load breaker, every PCS stops.
    if (!diesel_started && empty) {
      if (load_breaker) {
        update_load_switch(&dev_info_all, 0);
        AC_SAY(LOG_INFO, AC_ID_0013, "oper", "%s", "断开负载断路器");
      } else {
        p = 0.0;
        // Goes with the zero request above, so that no power is asked of a PCS told to stop.
        update_pcs_switch(&dev_info_all, 0);
        AC_SAY(LOG_INFO, AC_ID_0013, "oper", "%s", "保护电池，PCS关机，需人工介入!!!");
      }
    }
  } else if (battery == STATE_OR && load_breaker) {
    update_load_switch(&dev_info_all, 1);
    AC_SAY(LOG_INFO, AC_ID_0013, "oper", "%s", "接通负载");
  } else if (battery == STATE_FULL) {
    // A full battery cannot take PV surplus.
    t = 0.0;
  }
  *pcs_power = p;
  *pv_target = std::max(std::min(t, pvMax), 0.0);
}

// Charges the battery from the diesel generator: the highest output 0 excludes discharge and the
// lowest is cl. With a rating of 100 and DgDiff 10 the controller gets ceiling 100 and target 90.
// PV is given 0.
int ac_cal_cf_pv_power(double *pcs_power, double *pv_target) {
  const Limits l = limits(microgrid_ctrl.choose_func.load(), kPlanNone, 0);
  double dg = value(microgrid_data.dg_power);
  const Dev_METER_DG_t &meters = dev_info_all.meter_dg;
  // The generator's own meter, when there is one, takes precedence over the site value.
  if (meters.num > 0) dg = value(meters.dev[0].info.meter_dg_data.act_power);
  const double rated = value(microgrid_ctrl.dg_rated_power);
  const double p = finite_or_0(xl_antiReflux(dg, rated, 1, 0, l.cl, value(microgrid_data.pcs_power),
                                             rated - value(microgrid_ctrl.DgDiff), 0));
  AC_SAY(LOG_INFO, AC_ID_0008, nullptr, "储能充电功率 %lf", p);
  return finish(pcs_power, pv_target, p, 0.0, CHARGE_DIRECTION, microgrid_ctrl.choose_func.load(), kPlanNone, 0);
}

// Does the two halves of hand_over itself, so that the generator's stop command is stored between
// setting the targets and sending the powers. adjust_to_target takes the PV value first.
void ac_start_cf_process() {
  double p = 0.0, t = 0.0;
  ac_cal_cf_pv_power(&p, &t);
  ::microgrid::adjust_to_target(t, p);
  // A charge setting of exactly 0 is taken as a full battery, after which the generator has
  // nothing left to charge.
  if (value(microgrid_ctrl.charge_max_set) == 0.0 && microgrid_cfg.en_diesel_generator.load() == 1) {
    update_cf_switch(&dev_info_all, 0);
    AC_SAY(LOG_INFO, AC_ID_0012, "oper", "%s", "储能满充后，关闭柴发");
  }
  ::microgrid::ac_set_power();
}

// Resets the two remembered values of this code only; the reactive filters and phase set-points in
// microgrid_ctrl keep their state.
void ac_strategies_restart_for_test() {
  last_paln_statu = -1;
  g_last_mode = -2;
}

}  // namespace microgrid
