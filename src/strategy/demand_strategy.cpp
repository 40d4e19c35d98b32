// The demand strategy: one pass every 500 ms, the behaviour (idle,
// discharge above the threshold, charge below the start power inside the
// demand window), the charge limits and the demand controller.
#include "strategy/demand_strategy.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ems/actuation.h"
#include "ems/group_commands.h"
#include "group/discovery.h"
#include "microgrid/model/model.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/usercfg.h"
#include "strategy/dispatcher.h"
#include "strategy/plan_strategy.h"
#include "strategy/reactive_limit.h"
#include "strategy/strategy_util.h"
#include "tagdb/short_interface.h"

namespace vb::strategy {

namespace {

constexpr double kDefaultDA = 30;  // kW: the margin when "DynamicAugmentation" is 0 or less
constexpr int64_t kStaleS = 10;    // s: a window unchanged longer than this is refilled and re-evaluated
constexpr int kHoldPasses = 5;     // the hold counter's last holding value
constexpr int kDelayLimit = 9;     // delay passes before the window clock is restarted

using namespace util;

// The PCS stands when its power, truncated to whole kW, is 0.
bool stands(double pcs) { return std::fabs(pcs) < 1.0; }

bool stale(const WindowState &w, int64_t now) { return !w.time_new || now - *w.time_new > kStaleS; }

}  // namespace

// ---- the demand controller -----------------------------------------------------------------------

double DemandEngine::step(double g, double Pmlmax, double filter, double pcs_max_output, double pcs_min_output,
                          double out, double _Pmlmax, int flag) {
  EMS_LOG(LOG_DEBUG,
          "grid_power = %lf,\nPmlmax = %lf,\nfilter = %lf,\npcs_max_output = %lf,\npcs_min_output = %lf,\n"
          "pcs_output = %lf,\n_Pmlmax = %lf,\nflag = %d",
          g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax, flag);
  WindowState &w = w_;
  if (flag == 1) {
    w.arr.fill(0.0);
    w.ref = 0.0;
    w.cnt = 0;
    w.follow_en = 0;
    w.anti_reflux_cnt = 0;
    w.pcs_power = 0.0;
    frozen_.restart();
  }
  const double hi = usable_bound(pcs_max_output);
  const double lo = usable_bound(pcs_min_output);
  if (!all_finite({g, Pmlmax, filter, pcs_max_output, pcs_min_output, out, _Pmlmax})) {
    const double held = sign_clamp(w.pcs_power, hi, lo);
    if (!unusable_)
      EMS_LOG(LOG_WARNING,
              "demand controller: an argument is not a number (grid_power %f, pcs_output %f), set-point held at %f",
              g, out, held);
    unusable_ = true;
    return held;
  }
  unusable_ = false;

  const int64_t now = now_s();
  w.pcs_power = std::max(std::min(w.pcs_power, hi), lo);
  const bool follow_band = _Pmlmax <= g && g < Pmlmax && w.follow_en != 0;
  const bool frozen = flag != 1 && frozen_.frozen("demand_antiReflux", g, out, now, "the set-point is held");
  if (!frozen && (g != w.arr[static_cast<std::size_t>(w.cnt)] || stale(w, now) || follow_band))
    correct(g, Pmlmax, filter, out, _Pmlmax, now);
  w.pcs_power = sign_clamp(w.pcs_power, hi, lo);
  EMS_LOG(LOG_DEBUG, "return power = %lf", w.pcs_power);
  return w.pcs_power;
}

// The window pass of an entering call: U the trigger, B the target.
void DemandEngine::correct(double g, double U, double filter, double out, double B, int64_t now) {
  WindowState &w = w_;
  const bool was_stale = stale(w, now);
  if (was_stale) w.arr.fill(g);  // the reference stays where the last correction left it
  if (g != w.arr[static_cast<std::size_t>(w.cnt)]) {
    w.time_new = now;
    w.delay_cnt = 0;
  }
  w.cnt = (w.cnt + 1) % WindowState::kSamples;
  w.arr[static_cast<std::size_t>(w.cnt)] = g;
  // Beyond the trigger, or following a correction, the whole window takes
  // the newest value.
  const bool overwrite = g > U || w.follow_en != 0;
  double max = g;
  int above = 0, below = 0;
  for (double &x : w.arr) {
    if (overwrite) x = g;
    max = std::max(max, x);
    if (x > w.ref || (B < x && x < U))
      ++above;
    else if (x < w.ref)
      ++below;
  }
  if (w.follow_en != 0) {
    w.follow_en = 0;
    w.anti_reflux_cnt = 1;
  }
  // The hold after a correction, stale or not.
  if (w.anti_reflux_cnt != 0 && (g < U || out == w.pcs_output_last)) {
    if (++w.anti_reflux_cnt <= kHoldPasses) return;
    w.anti_reflux_cnt = 0;
  }
  if (w.arr[static_cast<std::size_t>(w.cnt)] > U) {
    w.time_new = now;
    w.pcs_power = max - B + out;
    w.ref = max;
    w.follow_en = 1;
    EMS_LOG(LOG_DEBUG, "过需量触发 time_new = %ld", static_cast<long>(now));
  } else if (above > 2 || below == WindowState::kSamples || was_stale) {
    w.time_new = now;
    // Within the filter band the PCS is taken to follow the set-point.
    if (out > w.pcs_power - filter && out < w.pcs_power + filter && g <= B) out = w.pcs_power;
    w.pcs_power = max - B + out;
    w.ref = max;
    if (B < w.ref) w.follow_en = 1;
    EMS_LOG(LOG_DEBUG, "功率调整");
  }
  if (stale(w, now)) ++w.delay_cnt;
  if (w.delay_cnt > kDelayLimit) {
    w.time_new = now;
    w.delay_cnt = 0;
    EMS_LOG(LOG_DEBUG, "超时重置");
  }
  w.pcs_output_last = out;
}

// The named copy lives for the process and is never destroyed.
static_assert(std::is_trivially_destructible_v<DemandEngine>);

DemandLimits demand_charge_limits(double start, double da, bool demand_protection, double max_demand, double pmlmax,
                                  int K1, double reactive_power) {
  double limit = start + da;
  if (demand_protection) {
    limit = std::min(limit, max_demand);
    start = std::min(start, max_demand - da);
    limit = apply_pmlmax_activepower_limit(limit, pmlmax, K1, reactive_power);
  }
  limit = std::max(limit, 0.0);
  start = std::min(start, limit);
  return {limit, start};
}

// ---- the strategy --------------------------------------------------------------------------------

DemandStrategy::DemandStrategy(pcs_ctrl_var_t *) {
  PCS_power_self_ = get_cur_power();
  read_values();
  if (DA_ <= 0) {
    DA_ = kDefaultDA;
    dev_set_dev_tag_int("EMS", "DynamicAugmentation", static_cast<int>(kDefaultDA));
  }
}

void DemandStrategy::read_values() {
  ems_num_ = get_discover_dev_num();
  grid_ = grid_watch_.reading(grid_float("ActivePower"), PCS_power_self_, ems_num_);
  PCS_power_all_ = PCS_power_self_ + get_total_pcs_val();
  upper_limit_ = ems_float("dischargeThreshold");
  lower_limit_ = ems_float("chargeStartPower");
  DA_ = ems_float("DynamicAugmentation");
  charge_power_ = -std::fabs(ems_float("chargeMaxPower"));
  discharge_power_ = std::fabs(ems_float("dischargeMaxPower"));
}

bool DemandStrategy::pass() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  const int l_charge_power = -std::abs(ems_int("chargeMaxPower"));
  const int l_discharge_power = std::abs(ems_int("dischargeMaxPower"));

  cur_power_ = 0;
  export_relief_ = false;
  PCS_power_self_ = get_cur_power();
  write_self_pcs_status(0, 0, 0);
  write_self_pcs_val_and_k3(static_cast<float>(PCS_power_self_), l_charge_power, l_discharge_power, cfg.K3,
                            get_cabinet_info()->cnt_id_l);

  if (cfg.ControlMode != 1 || cfg.StratagyType != 1) {
    xl_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
    return false;
  }

  time_charge_en_ = is_time_in_range(ems_int("DemandStartHour"), ems_int("DemandStartMin"), 0,
                                     ems_int("DemandEndHour"), ems_int("DemandEndMin"), 0);
  float others_pcs = 0;
  int others_k3 = 0;
  get_extern_agv_pcs_val(&others_pcs, &others_k3);
  k_val_ = k3_share(cfg.K3, others_k3);
  read_values();

  const bool standing = stands(PCS_power_self_);
  if (upper_limit_ < lower_limit_ && standing) {
    std::swap(upper_limit_, lower_limit_);
    dev_set_dev_tag_int("EMS", "dischargeThreshold", static_cast<int>(upper_limit_));
    dev_set_dev_tag_int("EMS", "chargeStartPower", static_cast<int>(lower_limit_));
  }

  // The behaviour changes only while the PCS stands (or before the first
  // one), and never back to idle.
  if (standing || flag_ == 0) {
    if (grid_ > upper_limit_) {
      if (flag_ != 1) xl_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
      flag_ = 1;
    } else if (grid_ < lower_limit_) {
      if (flag_ != 2) xl_antiReflux(0, 0, 0, 0, 0, 0, 0, 1);
      flag_ = 2;
    }
  }
  EMS_LOG(LOG_DEBUG,
          "pthread:<void *ems_demand_ctrl(...)>: 充放电行为: %d (0:静置 1:放电 2:充电)  本柜分配比: %lf (若ems_num = "
          "1,则为1 若 ems_num > 1 则不可为1 若为1将导致禁充、放)  ems_num: %d  开始放电功率门限: %lf  "
          "开始充电功率门限: %lf  本柜输出功率: %lf  全部柜输出功率: %lf  充电时间段？: %d (0:禁充 1:可充)  ",
          flag_, k_val_, ems_num_, upper_limit_, lower_limit_, PCS_power_self_, PCS_power_all_, time_charge_en_);

  if (flag_ == 1) {
    discharge();
  } else if (flag_ == 2) {
    if (!charge()) return true;
  } else {
    cur_power_ = 0;
  }
  output();
  return true;
}

// The import held at the threshold: the cabinet discharges once it passes
// the threshold plus DA and steers it back to the threshold. The first
// reading of export while it discharges (a load that dropped) lowers the
// discharge at once by the step that puts that reading back on the
// threshold, rather than once ten samples lie low or the window turns
// stale; the controller keeps the lowered set-point.
void DemandStrategy::discharge() {
  const int n = std::max(1, ems_num_);
  const double shared = share_limit(grid_, upper_limit_, k_val_, n, PCS_power_all_, PCS_power_self_);
  const double target = upper_limit_ / n;
  cur_power_ = xl_antiReflux(shared, (upper_limit_ + DA_) / n, 1, discharge_power_, 0, PCS_power_self_, target, 0);
  if (grid_ < 0 && cur_power_ > 0) {
    cur_power_ = xl_antiReflux_back_off(shared, shared - target + PCS_power_self_);
    export_relief_ = true;
  }
}

bool DemandStrategy::charge() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  if (time_charge_en_ == 0) {
    cur_power_ = 0;
    return true;
  }
  ems_num_ = get_discover_dev_num();
  cur_power_ = get_cur_power();
  P2_ = cur_power_ + get_total_pcs_val();
  P1_ = grid_;
  P3_ = P1_ + P2_;
  dev_set_dev_tag_float("EMS", "GridPower", P1_);
  dev_set_dev_tag_float("EMS", "LoadPower", P3_);
  EMS_LOG(LOG_NOTICE, "P1=%f, P2= %f, P3=%f  ems_num = %d", P1_, P2_, P3_, ems_num_);
  if (ems_num_ <= 0) {
    EMS_LOG(LOG_ERR, "发现的柜子数量不正确，柜子数量:%d", ems_num_);
    return false;
  }
  const int n = ems_num_;
  const double pcs = get_cur_power();
  const double grid_active = grid_watch_.reading(grid_float("ActivePower"), pcs, n);
  const double grid_repower = grid_float("ReactivePower");
  cur_power_ = 0;

  const double transformer = cfg.EnProtectTransf == 1 ? transformer_limit(grid_active, grid_repower, pcs, n) : 0;
  // The import held under the charge start power plus DA, steered to the
  // start power.
  const DemandLimits d = demand_charge_limits(lower_limit_, DA_, cfg.EnProtectTransf == 2, cfg.MaxDemand, cfg.Pmlmax,
                                              cfg.K1, grid_float("ReactivePower"));
  const double shared = share_limit(grid_, d.start, k_val_, n, P2_, pcs);
  const double demand = demand_antiReflux(shared, d.limit / n, 1, 0, charge_power_, pcs, d.start / n, 0);
  const double high = cfg.EnProtectTransf == 1 ? std::max(demand, transformer) : demand;
  const double low = cfg.EnProtectTrasLV == 1 ? low_voltage_limit(grid_active, grid_repower, pcs) : 0;
  // The low-voltage limit only ever takes charge away: the smaller charge
  // counts, whichever high-voltage protection is on.
  cur_power_ = cfg.EnProtectTrasLV != 0 ? std::max(high, low) : high;
  EMS_LOG(LOG_DEBUG, "cur_power_HV: %f, cur_power_LV: %f, cur_power: %f", high, low, cur_power_);
  return true;
}

// The import held under the transformer's ceiling (K1 % of Pmlmax); 0 when
// K1 is out of range.
double DemandStrategy::transformer_limit(double grid_active, double grid_repower, double pcs, int n) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  double k1 = 0;
  if (!fraction_of_f(cfg.K1, &k1)) {
    VB_STRATEGY_SETTING_ERROR("K1", cfg.K1);
    return 0;
  }
  const double ceiling = cfg.Pmlmax * k1;
  active_power_result_t lim;
  calc_active_power_limits(&microgrid::microgrid_ctrl.rea_flt_hv, ceiling, ceiling, grid_repower, &lim);
  const double shared = share_limit(grid_active, lim.target, k_val_, n, P2_, pcs);
  return xl_antiReflux(shared, lim.limit / n, 1, 0, charge_power_, pcs, lim.target / n, 0);
}

// The import held under the low-voltage transformer's ceiling, and under the
// charge start power, shared over the cabinets of this low-voltage point;
// 0 when K4 is out of range. The grid meter stands for the low-voltage
// meter here.
double DemandStrategy::low_voltage_limit(double grid_active, double grid_repower, double pcs) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  double low_pcs_power = 0;
  int ems_num_low = 1, kvl_low_all = 0;
  get_total_low_point_info(&low_pcs_power, &ems_num_low, &kvl_low_all);
  const double kvl_l = k3_share(cfg.K3, kvl_low_all);
  const double low_P2 = pcs + low_pcs_power;
  double k4 = 0;
  if (!fraction_of_f(cfg.K4, &k4)) {
    VB_STRATEGY_SETTING_ERROR("K4", cfg.K4);
    return 0;
  }
  const int n = std::max(1, ems_num_low);
  const double plvmlmax = cfg.PLVmlmax;
  active_power_result_t lim;
  calc_active_power_limits(&microgrid::microgrid_ctrl.rea_flt_lv, plvmlmax, plvmlmax * k4, grid_repower, &lim);
  lim.limit = std::min(lim.limit, lower_limit_);
  const double shared = share_limit(grid_active, lim.target, kvl_l, n, low_P2, pcs);
  return xl_LV_antiReflux(shared, lim.limit / n, 1, 0, charge_power_, pcs, lim.target / n, 0);
}

void DemandStrategy::output() {
  if (!cadence_.due(cur_power_, export_relief_, PCS_power_self_)) return;
  lc_power_info_t request{cur_power_, 0, 0, 0, 0};
  set_lc_power(&request);
  flush_smu_tag(cur_power_, 0);
  cadence_.sent(cur_power_);
}

}  // namespace vb::strategy

namespace {
constinit vb::strategy::DemandEngine demand_engine{};
}  // namespace

double demand_antiReflux(double grid_power, double Pmlmax, double filter, double pcs_max_output,
                         double pcs_min_output, double pcs_output, double _Pmlmax, int flag) {
  return demand_engine.step(grid_power, Pmlmax, filter, pcs_max_output, pcs_min_output, pcs_output, _Pmlmax, flag);
}

void demand_antiReflux_restart_for_test() { demand_engine.restart_for_test(); }

int ems_demand_ctrl(pcs_ctrl_var_t *var) {
  vb::strategy::DemandStrategy strategy(var);
  for (;;) {
    if (!vb::sleep_ms(500, vb::strategy::strategy_stop_token())) return 0;  // the dispatcher or the process stops
    if (!strategy.pass()) return 0;
  }
}

int is_time_in_range(int start_h, int start_m, int start_s, int end_h, int end_m, int end_s) {
  const int start = start_h * 3600 + start_m * 60 + start_s;
  const int end = end_h * 3600 + end_m * 60 + end_s;
  const int now = get_seconds_of_today();
  return start <= now && now <= end ? 1 : 0;
}

int update_demand_change_plan(pcs_ctrl_var_t *) {
  if (get_demand_plan(&g_usercfg_variant) == 0) {
    EMS_LOG(LOG_NOTICE, "demand charge plan taked");
    return 1;
  }
  EMS_LOG(LOG_NOTICE, "demand charge plan no");
  return 0;
}

int update_charge_startpower(void) { return g_usercfg_variant.demand_param.charge_startpower; }

int update_discharge_threshold(void) { return g_usercfg_variant.demand_param.discharge_threshold; }
