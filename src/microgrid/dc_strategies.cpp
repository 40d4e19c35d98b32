/*
 * Works out what power the PCS and MPPT should run at, in one control cycle, for the
 * grid-connected strategies and for island operation. Positive power is discharge and negative is
 * charge, and grid power is positive while the site imports. Grid_connected_mode picks a strategy,
 * which bounds the power by the site's capability, usually runs a grid-power controller within
 * that bound, cuts the result to this unit's share and hands it to the cabinets before the
 * set-points are sent. The site value is passed on through microgrid_ctrl.pcs_exp_power, so where
 * a cabinet step reads it, it has to be stored first. The plan period and the expansion mode are
 * remembered between cycles, so that a change can reset the controller.
 */
#include "microgrid/dc_strategies.h"

#include <algorithm>
#include <cmath>

#include "common/atomic_field.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/cabinet_split.h"
#include "microgrid/distribution.h"
#include "microgrid/iterators.h"
#include "microgrid/peer_share.h"
#include "microgrid/power_bounds.h"
#include "platform/log.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/demand_strategy.h"
#include "strategy/reactive_limit.h"
#include "strategy/strategy_util.h"

namespace microgrid {

namespace {

// Business-log areas of the strategies besides the DC engine's own.
constexpr int kAreaReverse = 5001;     // anti-backflow
constexpr int kAreaDemand = 5003;      // maximum demand
constexpr int kAreaLowVoltage = 5004;  // low-voltage transformer
constexpr int kAreaExpansion = 5005;   // dynamic capacity expansion
constexpr int kAreaTraceLoad = 5006;   // load tracking

// Strategies (STRATAGY_TYPE) as the DC engine names them.
enum Strategy { kPlan = 0, kExpansion = 1, kGridPriority = 2, kSelfConsumption = 3, kBackup = 4, kTimeOfUse = 5 };

// Capacity expansion's modes.
enum ExpansionMode { kModeNone = 0, kModeDischarge = 1, kModeCharge = 2 };

// The plan period of the previous cycle and the capacity expansion's mode;
// written by the engine thread only.
vb::atomic_field<int> g_last_plan{ENERGY_DEFAULT};
// Starts at kModeNone; once Dynamic_capacity_expansion has chosen discharge or charge, it moves
// only between those two until a restart.
vb::atomic_field<int> g_expansion{kModeNone};

// Appends to the DC engine's trace buffer once the engine made it.
#define DC_TRACE(...)                                                 \
  do {                                                                \
    if (micro_log != nullptr) UD_log_sprintf(micro_log, __VA_ARGS__); \
  } while (0)

bool pv_enabled() { return microgrid_cfg.en_photovoltaic.load() != 0; }
bool has_peers() { return microgrid_data.ems_num.load() > 1; }
bool tracking() { return microgrid_ctrl.EnTraceLoad.load() != 0; }
bool anti_backflow() { return microgrid_ctrl.en_anti_reflux.load() != 0; }

double pcs_power() { return finite_or_0(microgrid_data.pcs_power.load()); }

// The release store pairs with the acquire load in site_power: a thread that reads the new value
// also sees what was written before it.
void set_site_power(double p) { microgrid_ctrl.pcs_exp_power.store(finite_or_0(p), std::memory_order_release); }
double site_power() { return microgrid_ctrl.pcs_exp_power.load(std::memory_order_acquire); }

// The current time-of-use segment while time of use is the strategy.
const TOU_local_info_t *tou_segment() {
  // Null also when time of use is chosen but no segment is current, so callers must test the
  // pointer and then take their non-segment path.
  return microgrid_ctrl.choose_func.load() == kTimeOfUse ? microgrid_ctrl.current_tou_info : nullptr;
}

// The grid meter's active power and phase powers; without a grid meter the
// site's grid power and no phase powers.
struct GridReading {
  // Positive means import. This is why release can take G plus the PCS output as the site's load:
  // 40 from the grid and 60 from the PCS make a load of 100.
  double G = 0.0;
  double phase[3] = {0.0, 0.0, 0.0};
};
GridReading grid_reading() {
  GridReading r;
  if (const meter_grid_data_t *m = first_meter(dev_info_all.meter_grid)) {
    r.G = finite_or_0(m->act_power.load());
    r.phase[PHASE_A] = finite_or_0(m->AphaseActivePower.load());
    r.phase[PHASE_B] = finite_or_0(m->BphaseActivePower.load());
    r.phase[PHASE_C] = finite_or_0(m->CphaseActivePower.load());
  } else {
    r.G = finite_or_0(microgrid_data.grid_power.load());
  }
  return r;
}

// ---- building blocks -------------------------------------------------------------------

// The discharge capability D: this unit's limit, or the group's.
double discharge_capability() {
  return has_peers() ? static_cast<double>(micro_dc_equity_discharMax())
                     : std::fabs(finite_or_0(microgrid_ctrl.dischargeMaxPower.load()));
}
// The charge capability C (zero or negative).
double charge_capability() {
  // The sign is forced, so a charge limit entered as 80 or as -80 gives -80. The controllers take
  // this value as their lower bound and 0 as the upper one.
  return has_peers() ? -std::fabs(static_cast<double>(micro_dc_equity_charMax()))
                     : -std::fabs(finite_or_0(microgrid_ctrl.chargeMaxPower.load()));
}

// With peers, the capabilities above are the group's, so a power computed within them has to pass
// through here before it is used as this unit's own.
double peer_split(double p) { return has_peers() ? micro_dc_equity(p) : p; }

// Who runs the release controller: the plan's discharge and idle periods
// have a per-phase form; the other callers use the three-phase one.
enum class Caller { plan_discharge, plan_idle, other };

using phase_controller = double (*)(double, double, double, double, double, double, int);
// Indexed with PHASE_A to PHASE_C, so the order of the entries must follow those constants.
constexpr phase_controller kPhaseControllers[3] = {antiReflux_A, antiReflux_B, antiReflux_C};

// The per-phase release: each phase's set-point from its own copy, the
// site value their sum.
double release_per_phase(Caller caller, const GridReading &g) {
  const bool track = tracking();
  if (caller == Caller::plan_discharge)
    EMS_LOG(LOG_NOTICE, "%s", track ? "削峰填谷放电时段，负荷跟踪模式..." : "削峰填谷放电时段，防逆流模式...");
  else
    EMS_LOG(LOG_NOTICE, "%s", track ? "削峰填谷静置时段，负荷跟踪模式..." : "削峰填谷静置时段，防逆流模式...");
  EMS_LOG(LOG_NOTICE, "关口表，A相 有功功率: %lf B相 有功功率: %lf C相 有功功率: %lf", g.phase[PHASE_A],
          g.phase[PHASE_B], g.phase[PHASE_C]);
  const double trace_load = finite_or_0(microgrid_ctrl.TraceLoad.load());
  const double margin = track ? 1.0 : finite_or_0(microgrid_ctrl.anti_reflux.load());
  // Each phase may reach the whole plan power, not a third of it and not the caller's M. The sum
  // can therefore exceed the plan, and plan_discharge caps it afterwards.
  const double max = finite_or_0(microgrid_ctrl.plan_set_power.load());
  double p[3];
  for (int x = PHASE_A; x <= PHASE_C; ++x) {
    // In tracking, the phase load is output plus grid power, and the grid's share of it is taken
    // off the reading. With 20 from the grid, 30 put out and a TraceLoad of 0.1, the load is 50,
    // the share 5, and the controller sees 15. Without tracking it sees the plain 20 and the
    // configured margin.
    const double out = finite_or_0(microgrid_data.PhasePower[x].load());
    const double grid = track ? g.phase[x] - (out + g.phase[x]) * trace_load : g.phase[x];
    p[x] = finite_or_0(kPhaseControllers[x](grid, margin, 1, max, 0, out, 0));
    microgrid_ctrl.pcs_exp_phasepower[x] = p[x];
  }
  const double sum = p[PHASE_A] + p[PHASE_B] + p[PHASE_C];
  if (track) {
    EMS_LOG(LOG_NOTICE, "A相 负荷跟踪期望功率: %lf ", p[PHASE_A]);
    EMS_LOG(LOG_NOTICE, "B相 负荷跟踪期望功率: %lf ", p[PHASE_B]);
    EMS_LOG(LOG_NOTICE, "C相 负荷跟踪期望功率: %lf ", p[PHASE_C]);
    EMS_LOG(LOG_NOTICE, "负荷跟踪算法期望功率: %lf ", sum);
  } else {
    EMS_LOG(LOG_NOTICE, "A相 防逆流算法期望功率: %lf ", p[PHASE_A]);
    EMS_LOG(LOG_NOTICE, "B相 防逆流算法期望功率: %lf ", p[PHASE_B]);
    EMS_LOG(LOG_NOTICE, "C相 防逆流算法期望功率: %lf ", p[PHASE_C]);
    EMS_LOG(LOG_NOTICE, "防逆流算法期望功率: %lf ", sum);
  }
  return sum;
}

// The release controller with maximum M: the power the site may put out
// to cover its load without exporting (anti-backflow) or while leaving a
// share of the load to the grid (load tracking). Called while one of the
// two is enabled.
double release(double M, Caller caller) {
  const GridReading g = grid_reading();
  // The per-phase form ignores M and takes its maximum from the plan power. Caller::other stays on
  // the three-phase form even while phase control is on.
  if (microgrid_ctrl.EnPhaseCtrl.load() == 1 && caller != Caller::other) return release_per_phase(caller, g);
  const double out = pcs_power();
  if (tracking()) {
    // T is the import that should remain. With G 40, an output of 60 and a TraceLoad of 0.2, T is
    // 20 and the controller gets 40 - 20 = 20, so it can raise the output until about 20 is left
    // on the grid.
    double T = (g.G + out) * finite_or_0(microgrid_ctrl.TraceLoad.load());
    if (anti_backflow()) {
      // At a very low load the share alone would leave hardly any import: a load of 10 at 0.2
      // gives T = 2. With a margin of 5, T becomes 5, so the anti-backflow margin still holds
      // while tracking.
      T = std::max(T, finite_or_0(microgrid_ctrl.anti_reflux.load()));
      DC_TRACE("\n<使能防逆流 附带防逆流余量保护>\n");
    } else {
      DC_TRACE("\n<未使能防逆流 算法误差将可能在负载处于极低功率下导致些许逆流>\n");
    }
    const double p = finite_or_0(antiReflux(g.G - T, 1, 1, M, 0, out, 0));
    DC_TRACE("\n<负荷跟踪算法期望功率: %lf>\n", p);
    return p;
  }
  const double p = finite_or_0(antiReflux(g.G, finite_or_0(microgrid_ctrl.anti_reflux.load()), 1, M, 0, out, 0));
  DC_TRACE("\n<防逆流算法期望功率: %lf>\n", p);
  return p;
}

// Who runs the charge protections (their operator lines differ).
enum class Protector { plan, backup };

// The charge power Pc under the transformer, demand and low-voltage
// transformer protections, from the charge capability C (negative).
double charge_protection(double C, Protector who) {
  // The controllers run with 0 as the maximum and C as the minimum, so protection reduces the
  // charge and does not turn it into a discharge.
  const microgrid_ctrl_t &c = microgrid_ctrl;
  const double grid = finite_or_0(microgrid_data.grid_power.load());
  const double Q = finite_or_0(microgrid_data.grid_repower.load());
  const double out = pcs_power();
  const double diff = finite_or_0(c.PmlmaxDiff.load());
  double P = C;
  const int mode = c.EnProtectTransf.load();
  if (mode == 1) {
    DC_TRACE("\n<使能变压器保护>\n");
    // K1 is a percentage of the rating: a Pmlmax of 1000 with K1 at 80 gives t = 800. The reactive
    // power Q also goes into the limits derived from t.
    const double t = finite_or_0(c.Pmlmax.load()) * c.K1.load() / 100.0;
    active_power_result_t lim;
    calc_active_power_limits(&microgrid_ctrl.rea_flt_hv, diff + t, t, Q, &lim);
    P = xl_antiReflux(grid, lim.limit, 1, 0, C, out, lim.target, 0);
    DC_TRACE("\n<变压器保护算法期望功率: %lf>\n", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 变压器保护算法期望功率: %lf", P);
  } else if (mode == 2) {
    DC_TRACE("\n<使能最大需量>\n");
    if (who == Protector::plan)
      BUSINESS_LOG(5, kAreaDemand, nullptr, "计划策略-充电策略:使能需量保护");
    else
      BUSINESS_LOG(5, kAreaDemand, nullptr, "应急备电:使能需量保护");
    const double limit =
        apply_pmlmax_activepower_limit(finite_or_0(c.MaxDemand.load()), finite_or_0(c.Pmlmax.load()), c.K1.load(), Q);
    // The target sits diff below the limit: 500 with a diff of 30 aims at 470. The floor of 0
    // matters when the limit is smaller than diff, as the target would otherwise ask for export.
    const double target = std::max(limit - diff, 0.0);
    P = xl_antiReflux(grid, limit, 1, 0, C, out, target, 0);
    if (who == Protector::plan)
      DC_TRACE("\n<需量算法期望功率: %lf>\n", P);
    else
      DC_TRACE("\n<需量保护算法期望功率: %lf>\n", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 需量算法期望功率: %lf", P);
  } else {
    // Any mode other than 1 or 2 leaves P at C, the full charge capability.
    DC_TRACE("\n<无充电保护 将按照系统最大充电功率: %lf>\n", C);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 无充电保护 将按照系统最大充电功率: %lf", C);
  }
  // Checked independently of the mode above, so this protection can act alone or on top of the
  // transformer or demand protection.
  if (c.EnProtectTrasLV.load() == 1) {
    if (who == Protector::plan)
      BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "计划策略-充电策略:使能低压侧变压器保护");
    else
      BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "应急备电:使能低压侧变压器保护");
    // The low-voltage transformer's own rating; the grid meter's readings.
    const double t = c.PLVmlmax.load() * finite_or_0(c.k4.load()) / 100.0;
    active_power_result_t lim;
    calc_active_power_limits(&microgrid_ctrl.rea_flt_lv, diff + t, t, Q, &lim);
    DC_TRACE("\n<使能低压侧变压器保护>\n");
    // Uses its own controller function and its own filter record, rea_flt_lv, as both protections
    // can run in the same cycle on the same grid reading.
    const double p_lv = xl_LV_antiReflux(grid, lim.limit, 1, 0, C, out, lim.target, 0);
    // Neither value should be above 0, so the larger number is the weaker charge: of -80 and -50,
    // -50 is kept.
    P = std::max(P, p_lv);  // the smaller charge wins
  } else if (who == Protector::plan) {
    BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "计划策略-充电策略:失能低压侧变压器保护");
  } else {
    BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "应急备电:失能低压侧变压器保护");
  }
  return finite_or_0(P);
}

// Every cabinet's expected power from the site value and its scale.
void open_loop_split() {
  DC_TRACE("\n未使能光伏动态调度，默认PCS功率均分开环调度下发");
  traverse_cab_dev_func(cabinet_pcs_exp_power_set);
}

// The hand-off: this unit's values to its peers, then the cabinets' shares
// of a discharge P, or of a charge Pc with the release Pr.
void hand_off_discharge(double P, std::stop_token stop) {
  // The caller must have stored the site value already: without PV, P is not used here and the
  // cabinets' shares come from the stored value.
  micro_broadcast_data(stop);
  if (pv_enabled())
    Multi_cabinet_power_distribution(P);
  else
    open_loop_split();
}
void hand_off_charge(double Pr, double Pc, std::stop_token stop) {
  // Without PV, neither Pr nor Pc is used here. The cabinets follow the stored site value, which
  // the callers set to Pc, so they charge and do not release.
  micro_broadcast_data(stop);
  if (pv_enabled())
    Multi_cabinet_power_distribution_charge(Pr, Pc);
  else
    open_loop_split();
}

double bms_wish_logged() {
  const double B = cabinet_bms_centering();
  DC_TRACE(" \n<BMS 期望功率:%lf>\n", B);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: BMS 期望功率:%lf", B);
  return B;
}

void trace_max_discharge(double M) { DC_TRACE("\n<支持的最大放电功率 : %lf>\n", M); }

// What a cabinet's PCS may take this cycle: its limits of the cycle, then
// what it can take now; a limit only lowers a magnitude and never changes a
// sign, an unknown one stops.
double sender_limited(const cabinet_inside_t &cab, double e) {
  // The discharge caps leave a negative e alone and the charge caps leave a positive one alone.
  // With limits of 40 (set) and 30 (actual), 50 becomes 30; with -40 and -20, -50 becomes -20. A
  // ceiling with the wrong sign counts as 0, so it stops the cabinet instead of reversing it.
  const _ctrl &c = cab.cab_ctrl;
  auto cap_dis = [](double v, double ceiling) { return std::min(v, std::max(finite_or_0(ceiling), 0.0)); };
  auto cap_chg = [](double v, double floor) { return std::max(v, std::min(finite_or_0(floor), 0.0)); };
  e = cap_dis(finite_or_0(e), c.pcs_discharge_max_set.load());
  e = cap_chg(e, c.pcs_charge_max_set.load());
  e = cap_dis(e, c.pcs_discharge_max_actual.load());
  return cap_chg(e, c.pcs_charge_max_actual.load());
}

enum class PlanPeriod { discharge, charge, idle };

// The neither-tracking-nor-anti-backflow texts of the plan periods.
void log_plan_open(PlanPeriod period, double p) {
  if (period == PlanPeriod::discharge) {
    BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-放电策略:未使能负荷跟踪 将按照策略:%f 下发", p);
    BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-放电策略:未使能防逆流 将按照策略:%f 下发", p);
  } else if (period == PlanPeriod::charge) {
    BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-充电策略:未使能负荷跟踪 将按照策略:%f 作为光伏期望", p);
    BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-充电策略:未使能防逆流 将按照策略:%f 作为光伏期望", p);
  } else {
    BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-静置策略:未使能负荷跟踪 将按照策略:%f 作为光伏期望", p);
    BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-静置策略:未使能防逆流 将按照策略:%f 作为光伏期望", p);
  }
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 未使能防逆流 将按照系统最大放电功率: %lf", p);
}

// ---- plan periods ----------------------------------------------------------------------

double plan_discharge(std::stop_token stop) {
  const microgrid_ctrl_t &c = microgrid_ctrl;
  cabinet_bms_protect();
  const double plan = finite_or_0(c.plan_set_power.load());
  const double d0 = has_peers() ? static_cast<double>(micro_dc_equity_discharMax())
                                : finite_or_0(c.dischargeMaxPower.load());
  // The smaller of plan and limit: a plan of 100 with a limit of 80 gives M = 80.
  const double M = std::fabs(std::min(plan, d0));
  const bool per_phase = c.EnPhaseCtrl.load() == 1;
  double P;
  if (tracking()) {
    DC_TRACE("\n<负荷跟踪模式>\n");
    trace_max_discharge(M);
    P = release(M, Caller::plan_discharge);
    // Needed for the per-phase form only, whose three phases are each bounded by the plan but not
    // their sum: phases of 40 each under a plan of 100 are cut from 120 to 100. The phase
    // set-points already stored are not changed here.
    if (per_phase) P = std::min(P, plan);
  } else if (anti_backflow()) {
    DC_TRACE("\n<使能防逆流>\n");
    P = std::min(release(M, Caller::plan_discharge), plan);
  } else {
    // Takes the plan itself, not M. The capability limit is applied by the clamps that follow the
    // peer split.
    P = plan;
    // No controller runs here to give phase values, so the plan is spread evenly: 90 becomes 30
    // for each phase.
    if (per_phase)
      for (int x = PHASE_A; x <= PHASE_C; ++x) microgrid_ctrl.pcs_exp_phasepower[x] = P / 3;
    log_plan_open(PlanPeriod::discharge, P);
    DC_TRACE("\n<未使能负荷跟踪期、防逆流，将按照计划功率放电: %lf>\n", P);
    DC_TRACE("\n<未使能防逆流 将按照系统最大放电功率: %lf>\n", P);
  }
  P = peer_split(P);
  // These clamps use this unit's own limits and so must follow the split. Up to here, with peers,
  // only the group's limit was applied: a share of 120 on a unit that can give 100 is cut to 100.
  if (P > 0) P = std::min(P, finite_or_0(c.dischargeMaxPower.load()));
  if (P < 0) P = std::max(P, finite_or_0(c.chargeMaxPower.load()));
  set_site_power(P);
  // Used only for the trace and log lines in this function; it does not enter P.
  const double B = cabinet_bms_centering();
  DC_TRACE("\n<BMS期望功率: %lf>\n", B);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: BMS期望功率: %lf", B);
  hand_off_discharge(P, stop);
  return P;
}

// Works out two powers in each cycle: Pc, the protected charge, and Pr, what may be released
// towards the load. Both go to the cabinets, but only Pr is returned for the PCS request.
double plan_charge(std::stop_token stop) {
  const microgrid_ctrl_t &c = microgrid_ctrl;
  const double plan = finite_or_0(c.plan_set_power.load());
  const double limit = has_peers() ? static_cast<double>(micro_dc_equity_charMax())
                                   : finite_or_0(c.chargeMaxPower.load());
  // Both values are normally negative, so the maximum is the weaker charge: a plan of -100 with a
  // limit of -80 gives -80. The sign is then forced, as charge_protection expects C at or below 0.
  const double C = -std::fabs(std::max(plan, limit));
  DC_TRACE("\n<支持的最大充电功率 : %lf>\n", C);
  cabinet_bms_centering();
  DC_TRACE("\n<BMS 期望充电>\n");
  double Pc = charge_protection(C, Protector::plan);
  DC_TRACE("\n<期望功率: %lf>\n", Pc);
  Pc = peer_split(Pc);

  DC_TRACE("\n<BMS 充满, 将尝试将光伏功率放出>\n");
  // Reached whether or not the battery is full, so a release limit is ready in each charge cycle.
  const double D = discharge_capability();
  if (!tracking() && anti_backflow()) {
    BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-充电策略:使能防逆流");
    DC_TRACE("\n<使能防逆流>\n");
  }
  // The release power Pr: what the PV may give out beyond the charge.
  double Pr = D;
  // Caller::other selects the three-phase controller, bounded by D, because the per-phase form
  // would take its maximum from the plan power. With neither function enabled, Pr stays at the
  // full capability D.
  if (tracking() || anti_backflow())
    Pr = release(D, Caller::other);
  else
    log_plan_open(PlanPeriod::charge, Pr);
  Pr = peer_split(Pr);

  // Stores the charge and not the release, because open_loop_split works from the stored value.
  set_site_power(Pc);
  hand_off_charge(Pr, Pc, stop);
  // The site request shows the release power; each cabinet sends its own.
  return Pr;
}

double plan_idle(std::stop_token stop) {
  // Has to run before the cabinet step, which reads each cabinet's BMS wish. The returned total is
  // not needed here.
  cabinet_bms_centering();
  const double D = discharge_capability();
  trace_max_discharge(D);
  double P;
  if (tracking() || anti_backflow()) {
    if (!tracking()) DC_TRACE("\n<使能防逆流 附带防逆流余量保护>\n");
    P = release(D, Caller::plan_idle);
  } else {
    P = D;
    log_plan_open(PlanPeriod::idle, P);
  }
  P = peer_split(P);
  // P is not stored as the site value in this period: it reaches the cabinets as an argument.
  micro_broadcast_data(stop);
  if (pv_enabled()) {
    Multi_cabinet_power_distribution_stewing(P);
  } else {
    // This branch runs without PV, and peakLoadShifting_stewing then sets the cabinet's expected
    // PCS power to 0 whatever the argument, so an idle period without PV keeps the PCS at rest.
    double site = P;
    traverse_cab_dev_func_arg(peakLoadShifting_stewing, &site);
  }
  return P;
}

}  // namespace

// ---- grid-connected steps ----------------------------------------------------------------

int Grid_connected_mode(std::stop_token stop) {
  const int choose = microgrid_ctrl.choose_func.load();
  DC_TRACE("\n<策略：[%d]   %d:计划功率 %d:动态增容 %d:自发自用 %d:光储备电>\n", choose, kPlan, kExpansion,
           kSelfConsumption, kBackup);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 策略：[%d]   %d:计划功率 %d:动态增容 %d:自发自用 %d:光储备电",
               choose, kPlan, kExpansion, kSelfConsumption, kBackup);
  // The dispatch follows mode_select, not the choose_func traced above. The two can differ under
  // time of use, for which GridPriority and Emergency_backup_power read the current segment. A
  // value without a case here stops PCS and MPPT.
  switch (mode_select()) {
    case kPlan:
      peakLoadShifting(stop);
      break;
    case kExpansion:
      Dynamic_capacity_expansion(stop);
      break;
    case kGridPriority:
      GridPriority(stop);
      break;
    case kSelfConsumption:
      PhotovoltaicAbsorption(stop);
      break;
    case kBackup:
      Emergency_backup_power(stop);
      break;
    default:
      pcs_stop();
      mppt_stop();
      break;
  }
  return 0;
}

void peakLoadShifting(std::stop_token stop) {
  const int period = microgrid_ctrl.plan_statu.load();
  // On a change of period, the cabinet limits and the controller are reset and the devices
  // stopped, so nothing carries over from the old direction. The new period is still computed in
  // the same cycle. The remembered period starts as idle, so an idle first cycle does not count as
  // a change.
  if (period != g_last_plan) {
    traverse_cab_dev_func(pcs_limit_reset);
    antiReflux(0, 0, 0, 0, 0, 0, 1);
    pcs_stop();
    mppt_stop();
  }
  DC_TRACE("\n当前计划:[%d]  %d:放电 %d:充电 %d:静置\n", period, DISCHARGE_DIRECTION, CHARGE_DIRECTION,
           ENERGY_DEFAULT);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 当前计划:[%d]  %d:放电 %d:充电 %d:静置", period,
               DISCHARGE_DIRECTION, CHARGE_DIRECTION, ENERGY_DEFAULT);
  double P = 0.0;
  bool send = true;
  switch (period) {
    case DISCHARGE_DIRECTION:
      P = plan_discharge(stop);
      break;
    case CHARGE_DIRECTION:
      P = plan_charge(stop);
      break;
    case ENERGY_DEFAULT:
      P = plan_idle(stop);
      break;
    // An unknown period stops the allocation and skips the set-points below. It is still
    // remembered, so the next known period counts as a change and goes through the reset.
    default:
      DC_TRACE("\n<未注册策略!>\n");
      stop_power_allocation();
      send = false;
      break;
  }
  g_last_plan = period;
  if (!send) return;
  PCS_set_power(P, 0);
  MPPT_set_power(0, 0);
}

// Gives one cabinet its idle-period powers. PV may feed the load and fill the battery, but the PCS
// set-point stays between 0 and the cabinet's share E, so the cabinet does not charge from the
// grid.
int peakLoadShifting_stewing(cabinet_inside_t *cab, void *arg) {
  _ctrl &c = cab->cab_ctrl;
  if (!pv_enabled() || cab->mppt.num <= 0) {
    DC_TRACE("\n<未使能光伏 or 光伏设备为[%d] PCS期望功率设0>\n", cab->mppt.num);
    c.pcs_exp_power.store(0.0, std::memory_order_release);
    return 0;
  }
  const double power = arg != nullptr ? finite_or_0(*static_cast<double *>(arg)) : 0.0;
  const double scale = finite_or_0(cab->cab_cfg.scale.load());
  // A site power of 100 and a scale of 0.25 give this cabinet 25.
  const double E = power * scale;
  // The site limits by the cabinet's share, never above what the SOC
  // derating left.
  c.pcs_discharge_max_set =
      std::min(finite_or_0(c.pcs_discharge_max_set.load()),
               std::max(finite_or_0(microgrid_ctrl.discharge_max_set.load()) * scale, 0.0));
  // The charge limits are negative, so the maximum keeps the weaker one: a cabinet at -40 with a
  // site limit of -200 and a scale of 0.25 compares -40 with -50 and stays at -40.
  c.pcs_charge_max_set = std::max(finite_or_0(c.pcs_charge_max_set.load()),
                                  std::min(finite_or_0(microgrid_ctrl.charge_max_set.load()) * scale, 0.0));
  const double B = finite_or_0(c.bms_exp_power.load());
  DC_TRACE("\n<业务逻辑: 基于上步计算PCS期望功率: %lf, BMS期望功率: %lf", E, B);
  double e;
  // A positive B means the battery should discharge: PV is held at 0 so that the battery supplies
  // the whole share E.
  if (B > 0) {
    DC_TRACE("SOC超过归中算法阈值 期望放电, 设置MPPT门限为0 放电功率期望由BMS放出");
    c.mppt_exp_power = 0.0;
    e = E;
  } else {
    // The PV has to cover the output and the battery's charge: E = 25 and B = -10 give a target of
    // 35.
    const double target = std::max(E - B, 0.0);
    DC_TRACE("设置MPPT门限为: %lf = %lf(PCS期望功率) - %lf(BMS期望功率)", target, E, B);
    c.mppt_exp_power = target;
    // The PCS follows what the PV really delivers, less what the battery takes: 20 delivered with
    // B = -10 leaves 10. Setting E outright would draw the difference from the battery when the
    // sun is weak.
    e = finite_or_0(cab->cab_data.mppt_out_power.load()) + B;
  }
  // With only 5 delivered and B = -10, the result of -5 becomes 0, so the shortfall is not taken
  // from the grid.
  e = std::max(std::min(e, E), 0.0);
  c.pcs_exp_power.store(e, std::memory_order_release);
  DC_TRACE("基于实际MPPT输出功率: %lf 设置PCS 实际期望功率: %lf>\n", finite_or_0(cab->cab_data.mppt_out_power.load()),
           e);
  return 0;
}

void PhotovoltaicAbsorption(std::stop_token stop) {
  // Set before the PV check, so the discharge direction is recorded even when the strategy stops
  // the allocation.
  microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
  if (!pv_enabled()) {
    // Nothing of an earlier strategy stays in the devices.
    stop_power_allocation();
    return;
  }
  cabinet_bms_protect();
  const double M = discharge_capability();
  trace_max_discharge(M);
  const GridReading g = grid_reading();
  double P;
  if (tracking()) {
    if (anti_backflow())
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "自发自用:使能负荷跟踪与防逆流");
    else
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "自发自用:使能负荷跟踪");
    P = release(M, Caller::other);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 负荷跟踪算法期望功率: %lf", P);
  } else if (anti_backflow()) {
    BUSINESS_LOG(5, kAreaReverse, nullptr, "自发自用:使能防逆流");
    P = finite_or_0(antiReflux(g.G, finite_or_0(microgrid_ctrl.anti_reflux.load()), 1, M, 0, pcs_power(), 0));
    DC_TRACE(" \n<使能防逆流,算法推导PCS期望功率:%lf>\n", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 使能防逆流,算法推导PCS期望功率:%lf", P);
  } else {
    // Even with tracking and anti-backflow off, the output is steered by the grid reading, with a
    // margin of 0. The strategy covers the site's own load and does not simply run at the
    // capability M.
    P = finite_or_0(antiReflux(g.G, 0, 1, M, 0, pcs_power(), 0));
    BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "自发自用:未使能负荷跟踪 将按照策略:%f 作为光伏期望", P);
    BUSINESS_LOG(5, kAreaReverse, nullptr, "自发自用:未使能防逆流 将按照策略:%f 作为光伏期望", P);
    DC_TRACE("\n<未使能防逆流 自发自用:未使能负荷跟踪 将按照策略: %lf 作为光伏期望>\n", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 未使能防逆流 自发自用:未使能负荷跟踪 将按照策略: %lf 作为光伏期望",
                 P);
  }
  P = peer_split(P);
  set_site_power(P);
  const double B = bms_wish_logged();
  hand_off_discharge(P, stop);
  PCS_set_power(P, 0);
  // The PV is asked for the output plus the battery's charge: P = 50 and B = -20 give 70. A
  // battery that wants to discharge lowers the request instead.
  MPPT_set_power(P - B, 0);
}

void GridPriority(std::stop_token stop) {
  if (!pv_enabled()) {
    stop_power_allocation();
    return;
  }
  cabinet_bms_protect();
  // A is the export allowed. It is added to the grid reading for the controller: exporting 30 with
  // A = 50 looks like importing 20, so the output may still rise. It stays 0 in a time-of-use
  // segment whose strategy is not kTouSurplus2Grid, and SurplusPower is not consulted there.
  int A = 0;
  if (const TOU_local_info_t *seg = tou_segment(); seg != nullptr) {
    if (seg->strategy.load() == kTouSurplus2Grid) A = seg->SurplusToGrid.load();
  } else if (microgrid_ctrl.choose_func.load() == kGridPriority) {
    A = microgrid_ctrl.SurplusPower.load();
  }
  DC_TRACE("\n<允许上网功率: %d, 是否允许电池上网: %d]>\n", A, microgrid_ctrl.EnBatteryNet.load());
  const double M = discharge_capability();
  trace_max_discharge(M);
  // The grid may take up to A.
  double P = finite_or_0(antiReflux(grid_reading().G + A, 0, 1, M, 0, pcs_power(), 0));
  DC_TRACE("\n<上网优先算法期望功率: %lf>\n", P);
  P = peer_split(P);
  set_site_power(P);
  const double B = bms_wish_logged();
  hand_off_discharge(P, stop);
  traverse_cab_dev_func(cabinet_support_load_power);
  PCS_set_power(P, 0);
  MPPT_set_power(P - B, 0);
}

// Charges the battery under the grid protections and, in the same cycle, works out what may be
// released. The site value is the charge Pc, while the PCS request carries the release Pr, as in
// plan_charge.
void Emergency_backup_power(std::stop_token stop) {
  const TOU_local_info_t *seg = tou_segment();
  double C = charge_capability();
  // Must come before charge_protection, which takes C as the strongest charge allowed: with C at
  // 0, its controllers have a range from 0 to 0.
  if (seg != nullptr && seg->ChargeGrid.load() == 0) C = 0.0;  // no charging from the grid
  DC_TRACE("\n<支持的最大充电功率 : %lf>\n", C);
  const double B = cabinet_bms_centering();
  EMS_LOG(LOG_ERR, "BMS_power:%lf", B);
  DC_TRACE("\n<BMS 期望充电>\n");
  double Pc = peer_split(charge_protection(C, Protector::backup));
  DC_TRACE("\n<期望功率: %lf>\n", Pc);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 期望功率: %lf", Pc);

  const double D = discharge_capability();
  trace_max_discharge(D);
  double Pr;
  if (tracking()) {
    DC_TRACE("\n使能负荷跟踪");
    if (anti_backflow())
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "应急备电:使能负荷跟踪与防逆流");
    else
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "应急备电:使能负荷跟踪");
    Pr = release(D, Caller::other);
  } else if (anti_backflow()) {
    Pr = finite_or_0(antiReflux(grid_reading().G, finite_or_0(microgrid_ctrl.anti_reflux.load()), 1, D, 0,
                                pcs_power(), 0));
  } else if (seg != nullptr) {
    // The segment's surplus shifts the grid reading as A does in GridPriority: an export of 10
    // with a surplus of 30 is seen as an import of 20.
    const int surplus = seg->SurplusToGrid.load();
    DC_TRACE("\n<TOU下未使能防逆流允许余电上网一部分[允许：%d]>\n", surplus);
    Pr = finite_or_0(antiReflux(grid_reading().G + surplus, finite_or_0(microgrid_ctrl.anti_reflux.load()), 1, D,
                                0, pcs_power(), 0));
  } else {
    Pr = finite_or_0(microgrid_ctrl.dischargeMaxPower.load());
  }
  Pr = peer_split(Pr);

  set_site_power(Pc);
  DC_TRACE("\n 负载端总期望 %lf", Pc);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 负载端总期望 %lf", Pc);
  hand_off_charge(Pr, Pc, stop);
  PCS_set_power(Pr, 0);
  MPPT_set_power(0, 0);
}

// Discharges when the grid power rises above upper_limit and charges when it falls below
// lower_limit, keeping the last mode in between. Discharge may happen at any hour; charging needs
// the configured time window.
int Dynamic_capacity_expansion(std::stop_token stop) {
  const microgrid_ctrl_t &c = microgrid_ctrl;
  const int window =
      is_time_in_range(c.DemandStartHour.load(), c.DemandStartMin.load(), 0, c.DemandEndHour.load(),
                       c.DemandEndMin.load(), 0);
  const double grid = finite_or_0(microgrid_data.grid_power.load());
  const double upper = c.upper_limit.load();
  const double lower = c.lower_limit.load();
  const double diff = finite_or_0(c.DemandDiff.load());
  // The mode changes only while the PCS rest (or before the first mode).
  const bool may_switch = static_cast<long long>(pcs_power()) == 0 || g_expansion == kModeNone;
  // The cast drops the fraction, so a PCS power of 0.9 counts as rest and 1.2 does not. With
  // limits of 300 and 500, a grid power of 520 selects discharge, 400 keeps it, and 280 selects
  // charge only once the PCS rest.
  int mode = g_expansion;
  if (grid > upper && may_switch)
    mode = kModeDischarge;
  else if (grid < lower && may_switch)
    mode = kModeCharge;
  if (mode != g_expansion) {
    // The controller is reset on a change of mode, so that the new direction does not start from
    // the old one's state.
    xl_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
    g_expansion = mode;
  }

  cabinet_bms_protect();
  const double B = cabinet_bms_centering();
  double P = 0.0;
  if (g_expansion == kModeDischarge) {
    const double M = discharge_capability();
    trace_max_discharge(M);
    DC_TRACE("\n 动态增容放电逻辑，增容上限保护");
    DC_TRACE("\n  upper_limit %d, _upper_limit %lf", c.upper_limit.load(), upper - diff);
    // The target lies diff below the limit: with an upper limit of 500 and a diff of 20, the
    // controller aims at 480 and keeps some distance from the limit.
    P = peer_split(finite_or_0(xl_antiReflux(grid, upper, 1, M, 0, pcs_power(), upper - diff, 0)));
    micro_broadcast_data(stop);
    set_site_power(P);
    DC_TRACE("\n需量算法期望功率 %lf", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 需量算法期望功率 %lf", P);
    // This order matters: the next callback reads the expected PCS power of each cabinet to derive
    // its MPPT target.
    traverse_cab_dev_func(cabinet_pcs_exp_power_set);
    traverse_cab_dev_func(DCE_discharge_mppt_exp_power);
    BUSINESS_LOG(5, kAreaExpansion, nullptr, "动态增容放电逻辑");
  } else if (g_expansion == kModeCharge) {
    // Charging needs both the time window and a battery that wants to charge. Otherwise P stays 0,
    // and the cabinets still get their step with a site power of 0.
    if (window == 1 && B < 0) {
      double limit = lower;
      double target = lower + diff;
      if (c.EnProtectTransf.load() == 1) {
        const int k1 = g_usercfg_variant.K1.load();
        // A K1 outside 0 to 100 is reported, and the limit and target derived from lower_limit
        // stay in force.
        if (k1 >= 0 && k1 <= 100) {
          const double t = finite_or_0(c.Pmlmax.load()) * k1 / 100.0;
          active_power_result_t lim;
          calc_active_power_limits(&microgrid_ctrl.rea_flt_hv, t, t + diff,
                                   finite_or_0(microgrid_data.grid_repower.load()), &lim);
          // The transformer may only tighten the limit: with lower at 300, a transformer limit of
          // 250 gives 250 and one of 400 leaves 300.
          limit = std::min(lim.limit, lower);
          target = lim.target;
        } else {
          VB_STRATEGY_SETTING_ERROR("K1", k1);
        }
      }
      const double C = charge_capability();
      DC_TRACE("\n<支持的最大充电功率 : %lf>\n", C);
      DC_TRACE("\n 动态增容充电逻辑，增容下限保护 \n");
      DC_TRACE("\n _limit %lf, _target %lf \n", limit, target);
      P = peer_split(finite_or_0(xn_antiReflux(grid, limit, 1, 0, C, pcs_power(), target, 0)));
    } else {
      DC_TRACE("\n 动态增容静置逻辑\n");
      BUSINESS_LOG(5, kAreaExpansion, nullptr, "动态增容静置逻辑");
    }
    // Must precede the cabinet callbacks, as DCE_charge_pcs_mppt_exp_power takes each cabinet's
    // share from this stored value.
    set_site_power(P);
    micro_broadcast_data(stop);
    DC_TRACE("\n 总期望PCS功率 %lf", P);
    BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 总期望PCS功率 %lf", P);
    traverse_cab_dev_func(cabinet_pcs_exp_power_set);
    // Starts the sum over: the callback adds what each cabinet will really take, which can be less
    // than the site's allowance.
    P = 0.0;
    traverse_cab_dev_func_arg(DCE_charge_pcs_mppt_exp_power, &P);
    BUSINESS_LOG(5, kAreaExpansion, nullptr, "动态增容充电逻辑");
  }
  // After a charge step, this replaces the allowance with the sum of the cabinets' set-points.
  // Before any mode has been chosen, it stores 0, which is also sent.
  set_site_power(P);
  PCS_set_power(P, 0);
  MPPT_set_power(0, 0);
  return 0;
}

// ---- cabinet callbacks ----------------------------------------------------------------------

int DCE_discharge_mppt_exp_power(cabinet_inside_t *cab) {
  _ctrl &c = cab->cab_ctrl;
  // The cabinet's limits are applied first, so the PV target matches what the PCS can pass on: 50
  // limited to 30, with a BMS wish of -10, gives 40.
  const double E = sender_limited(*cab, c.pcs_exp_power.load(std::memory_order_acquire));
  const double v = finite_or_0(E - c.bms_exp_power.load());
  c.mppt_exp_power = v;
  DC_TRACE("\ncab[%s] 柜总光伏期望功率: %lf", cab->no, v);
  return 0;
}

// PV fills the battery first, and the PCS draws only the remainder from the grid, within the
// cabinet's share of the site's charge.
int DCE_charge_pcs_mppt_exp_power(cabinet_inside_t *cab, void *arg) {
  _ctrl &c = cab->cab_ctrl;
  const double B = finite_or_0(c.bms_exp_power.load());
  // The stronger charge is not needed if the battery wants less: a site power of -100 at a scale
  // of 0.25 is -25, but a B of -20 makes S = -20.
  const double S = std::max(finite_or_0(site_power() * cab->cab_cfg.scale.load()), B);
  c.mppt_exp_power = -B;
  double E = std::max(finite_or_0(cab->cab_data.mppt_out_power.load()), 0.0) + B;
  // With B = -20 and S = -20, 12 from the PV leaves -8 for the grid to supply, while 30 from the
  // PV gives 10, which is cut to 0. With S = -5, the -8 would be held at -5.
  E = std::min(std::max(E, S), 0.0);
  E = sender_limited(*cab, E);
  c.pcs_exp_power.store(E, std::memory_order_release);
  // A plain addition to a double without a lock, so the cabinets have to be visited one after
  // another.
  if (arg != nullptr) *static_cast<double *>(arg) += E;
  DC_TRACE("\n cab[%s] 柜期望功率: %lf", cab->no, E);
  return 0;
}

int DCE_stewing_mppt_exp_power(cabinet_inside_t *cab, void *arg) {
  _ctrl &c = cab->cab_ctrl;
  const double B = finite_or_0(c.bms_exp_power.load());
  double E = sender_limited(*cab, c.pcs_exp_power.load(std::memory_order_acquire));
  // A battery that wants to charge gets it from PV alone, with the PCS at 0. One that wants to
  // discharge feeds the PCS while PV is held at 0.
  if (B < 0) {
    c.mppt_exp_power = -B;
    E = 0.0;
  } else if (B > 0) {
    c.mppt_exp_power = 0.0;
  } else {
    // With no BMS wish, PV is allowed the PCS power E, and the PCS is then set to what the PV
    // delivers at the moment, within the cabinet's limits.
    c.mppt_exp_power = E;
    E = sender_limited(*cab, cab->cab_data.mppt_out_power.load());
  }
  c.pcs_exp_power.store(E, std::memory_order_release);
  if (arg != nullptr) *static_cast<double *>(arg) += E;
  const double mppt = c.mppt_exp_power.load();
  DC_TRACE("[直流耦合]: cab[%s] 柜期望功率: %lf   柜总光伏期望功率: %lf", cab->no, E, mppt);
  BUSINESS_LOG(5, DC_ID_0005, cab->no, "[直流耦合]: cab[%s] 柜期望功率: %lf   柜总光伏期望功率: %lf", cab->no, E, mppt);
  return 0;
}

int off_grid_set_pcs_power(cabinet_inside_t *cab) {
  cab->cab_ctrl.pcs_exp_power.store(finite_or_0(cab->cab_data.pcs_output_power.load()), std::memory_order_release);
  return 0;
}

// Only an MPPT request is sent here. The PCS values are copies of measured output, kept so that
// the PV target can be derived from them.
void off_grid_mode() {
  const double B = cabinet_bms_centering();
  microgrid_ctrl.bms_exp_power = B;
  // The PCS carry the island's load: what they put out is what they are
  // expected to put out.
  set_site_power(pcs_power());
  // The PV should carry the load plus the battery's charge: a load of 30 with B = -10 asks for 40.
  // If the battery offers 50, the result of -20 becomes 0.
  const double mppt = std::max(site_power() - B, 0.0);
  microgrid_ctrl.mppt_exp_power = mppt;
  // Each cabinet's PCS value is refreshed before the MPPT step that follows, so that step finds
  // this cycle's measured output.
  traverse_cab_dev_func(off_grid_set_pcs_power);
  traverse_cab_dev_func(off_grid_mppt_exp_power_func);
  MPPT_set_power(mppt, 0);
}

// Puts back only the two values remembered in this namespace; the controllers get no reset call
// here.
void dc_strategies_restart_for_test() {
  g_last_plan = ENERGY_DEFAULT;
  g_expansion = kModeNone;
}

int dc_expansion_mode() { return g_expansion; }

}  // namespace microgrid
