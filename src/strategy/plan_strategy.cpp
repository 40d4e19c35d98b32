// The time-of-use plan strategy: one pass every 500 ms, the discharge,
// charge and idle periods, the output step and the PV set-points.
#include "strategy/plan_strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ems/actuation.h"
#include "ems/group_commands.h"
#include "ems/pf_correction.h"
#include "ems/process_utils.h"
#include "group/discovery.h"
#include "logs/business_log.h"
#include "microgrid/model/model.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/dispatcher.h"
#include "strategy/p1_filter.h"
#include "strategy/reactive_limit.h"
#include "strategy/strategy_util.h"
#include "tagdb/short_interface.h"

namespace vb::strategy {

namespace {

// Business-log areas of the plan strategy.
constexpr int kAreaReverse = 5001;      // anti-backflow
constexpr int kAreaTransf = 5002;       // transformer capacity
constexpr int kAreaDemand = 5003;       // maximum demand
constexpr int kAreaLowVoltage = 5004;   // low-voltage transformer
constexpr int kAreaTraceLoad = 5006;    // load tracking
constexpr int kAreaD2C = 5007;          // reverse-to-charge
constexpr int kAreaC2D = 5008;          // over-capacity discharge
constexpr int kAreaCabinets = 5010;     // single or multi-cabinet

using namespace util;

using phase_controller = double (*)(double, double, double, double, double, double, double, int);
// These tables share one index: 0, 1 and 2 are phases A, B and C in the controllers, the grid tags
// and the PCS tags. pass and per_phase pair entries by position, so a change of order in one needs
// the same change in the others.
constexpr phase_controller kPhaseControllers[3] = {antiReflux_Reverse_A, antiReflux_Reverse_B,
                                                    antiReflux_Reverse_C};
constexpr const char *kPhaseGrid[3] = {"AphaseActivePower", "BphaseActivePower", "CphaseActivePower"};
constexpr const char *kPhasePcs[3] = {"PhaseAPower", "PhaseBPower", "PhaseCPower"};

}  // namespace

// Grid reading as this cabinet's controller should see it, corrected by how far its own power lies
// from its share k of the total P2. With g 10, k 0.5, n 2 and P2 80, a cabinet on its share (own
// 40) gets 7.5, while one lagging at 30 gets 10 and so sees more import to cover.
double share_tracking(double g, double k, int n, double P2, double own) {
  // The cabinet that carries the whole share (the others' K3 are 0) reacts
  // as a single cabinet does: the formula's factor 1 - k would make it
  // blind to the reading.
  if (n <= 1 || k >= 1) return g;
  return ((2 * k + 2) * g + k * P2 - own) / n * (1 - k);
}

// Spreads the excess over the limit L and the reading itself over n cabinets, plus a correction
// towards the share k. With g 100, L 80, k 0.5, n 2 and P2 -60, a cabinet at -30 gets 0 + 10 + 50
// = 60; one charging harder at -40 gets 62.5. A single cabinet gets g without L taken off, so its
// controller must receive the limit separately.
double share_limit(double g, double L, double k, int n, double P2, double own) {
  if (n <= 1) return g;
  return (k * P2 - own) / n * (1 - k) + (g - L) / n + g / n;
}

// Shifts the reading by the gap between the wanted share k and the actual one, weighted by X held
// within 1 to 100. With g 5, X 10, k 0.5, P2 100 and own 40 the actual share is 0.4 and the result
// 6. A P2 of 0 has no ratio, so the share counts as met and g is returned unchanged.
double share_balance(double g, double X, double k, int n, double P2, double own) {
  if (n <= 1) return g;
  const double c = std::clamp(X, 1.0, 100.0);
  const double r = P2 != 0 ? own / P2 : k;
  return g + c * (k - r);
}

PlanStrategy::PlanStrategy(pcs_ctrl_var_t *var) : var_(var) {}

// One control pass. False ends the caller's loop, when the control mode is not 1 or the strategy
// type not 0; true asks for another pass, also after one that sent nothing. The order matters:
// cur_power_ starts as the measured power and the period methods overwrite it with the request.
bool PlanStrategy::pass() {
  usercfg_variant_t &cfg = g_usercfg_variant;
  // Charging is negative and discharging positive throughout, so the signs are forced here
  // whatever sign the tags carry.
  l_charge_power_ = -std::abs(ems_int("chargeMaxPower"));
  l_discharge_power_ = std::abs(ems_int("dischargeMaxPower"));
  discharge_threshold_ = std::fabs(ems_float("dischargeMaxPower"));

  // Measure.
  cur_power_ = get_cur_power();
  // With the correction enabled, the reactive request starts from the measured value and is
  // adjusted from there; otherwise the configured value goes out as it is.
  cur_repower_ = cfg.EnDynamicPowerFactorCorrection ? get_cur_reactive_power() : static_cast<double>(key_info.repower);
  for (int i = 0; i < 3; ++i) cur_phase_[i] = get_cur_phase_power_by_name(kPhasePcs[i]);
  // Kept because cur_power_ turns into the request later in the pass, while output and the
  // reverse-to-charge controllers still need the measurement.
  pcs_power_self_ = cur_power_;

  // Publish to the peers.
  write_self_pcs_status(0, 0, 0);
  write_self_pcs_abc_val(static_cast<float>(cur_phase_[0]), static_cast<float>(cur_phase_[1]),
                         static_cast<float>(cur_phase_[2]));
  write_self_pcs_val_and_k3(static_cast<float>(cur_power_), l_charge_power_, l_discharge_power_, cfg.K3,
                            get_cabinet_info()->cnt_id_l);

  // Checked after publishing, so the peers get this cabinet's figures even in the pass that leaves
  // the strategy.
  if (cfg.ControlMode != 1 || cfg.StratagyType != 0) return false;

  // Cleared each pass, since only the discharge period sets it; charge and idle requests then
  // reach the cadence as not exporting.
  exporting_ = false;
  ems_num_ = get_discover_dev_num();
  plan_power_ = update_plan_cfg(var_);

  // The own PCS power plus the peers' gives the whole group's output, and adding the grid import
  // gives the site load: 20 imported and 80 discharged make a load of 100. P1_ is still the
  // previous pass's filtered value here; it is refreshed further down.
  P2_ = cur_power_ + get_total_pcs_val();
  P2_phase_[0] = cur_phase_[0] + get_total_pcs_a_val();
  P2_phase_[1] = cur_phase_[1] + get_total_pcs_b_val();
  P2_phase_[2] = cur_phase_[2] + get_total_pcs_c_val();
  P3_ = P1_ + P2_;
  dev_set_dev_tag_float("EMS", "GridPower", P1_);
  dev_set_dev_tag_float("EMS", "LoadPower", P3_);
  EMS_LOG(LOG_NOTICE, "P1=%f, P2= %f, P3=%f  ems_num = %d", P1_, P2_, P3_, ems_num_);

  // Later steps divide limits by this count, so zero or less must not get past here. The pass
  // returns without a request and the next one looks again.
  if (ems_num_ <= 0) {
    EMS_LOG(LOG_ERR, "发现的柜子数量不正确，柜子数量:%d", ems_num_);
    return true;
  }
  BUSINESS_LOG(5, kAreaCabinets, nullptr, ems_num_ > 1 ? "多柜算法" : "单柜算法");

  // The filtered grid power; an empty record keeps the last value.
  double p1 = 0;
  // Discharging looks at the lowest import in its window, the reading closest to backflow;
  // charging and idling look at the highest, the one closest to a demand or capacity limit. The
  // window is raised to at least 1 because the sampler rejects 0 and below.
  const int got = plan_power_ > 0.001 ? p1_filter_get_min(std::max(1, static_cast<int>(cfg.ProtectReverseWin)), &p1)
                                      : p1_filter_get_max(std::max(1, static_cast<int>(cfg.DemandWin)), &p1);
  if (got == 0) P1_ = p1;

  float others_pcs = 0;
  int others_k3 = 0;
  get_extern_agv_pcs_val(&others_pcs, &others_k3);
  k_val_ = k3_share(cfg.K3, others_k3);
  EMS_LOG(LOG_NOTICE, "k_val: %f", k_val_);

  // A plan power within 0.001 of zero counts as idle, so rounding noise does not start a charge or
  // discharge period.
  if (plan_power_ > 0.001)
    discharge_period();
  else if (plan_power_ < -0.001)
    charge_period();
  else
    idle_period();
  output();
  return true;
}

// ---- discharge period ----------------------------------------------------------------------------

void PlanStrategy::discharge_period() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  // Under the grid controllers a discharge lowered on export goes out at
  // once; the plan power alone waits for the period.
  const bool protecting = cfg.EnTraceLoad || cfg.EnProtectReverse;
  // Negative grid power is export. output hands this flag to the cadence, which is why it must be
  // set before the pass gets there.
  exporting_ = protecting && grid_float("ActivePower") < 0;
  // Load tracking takes precedence when both are enabled; without reverse-to-charge, trace_load
  // then applies the anti-backflow margin itself.
  if (cfg.EnTraceLoad)
    trace_load(cfg.EnSwD2C != 0);
  else if (cfg.EnProtectReverse)
    anti_backflow(cfg.EnSwD2C != 0);
  else
    plan_power_only();
}

// Runs one controller per phase. For phase i, input fills in the grid reading, the shared reading
// and the margin, in that order. The results replace cur_phase_, and their sum becomes cur_power_.
template <class PhaseInput>
void PlanStrategy::per_phase(PhaseInput input) {
  // A cabinet whose share is 0 gets a ceiling of 0 and so takes no part in the discharge.
  const double cap = k_val_ != 0 ? plan_power_ : 0.0;
  double p[3];
  for (int i = 0; i < 3; ++i) {
    double g = 0, shared = 0, margin = 0;
    input(i, &g, &shared, &margin);
    p[i] = kPhaseControllers[i](g, shared, margin, 1, cap, 0, cur_phase_[i], 0);
  }
  cur_power_ = p[0] + p[1] + p[2];
  // Each phase may use the full plan power as its ceiling, so the sum can exceed the plan. Scaling
  // keeps the proportions: with a plan of 60 and phases of 40, 30 and 20, the factor is 60 / 90
  // and they become about 26.7, 20 and 13.3. The condition also keeps the divisor above 0.
  if (plan_power_ > 0 && cur_power_ > plan_power_) {
    const double scale = plan_power_ / cur_power_;
    for (double &x : p) x *= scale;
    cur_power_ = plan_power_;
  }
  for (int i = 0; i < 3; ++i) cur_phase_[i] = p[i];
}

void PlanStrategy::trace_load(bool reverse_to_charge) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  const double cap = k_val_ != 0 ? plan_power_ : 0.0;
  EMS_LOG(LOG_DEBUG, "负荷跟踪...");
  double g = grid_float("ActivePower");
  double k2 = 0;
  // If K2 is rejected on either discharging path, the method returns with cur_power_ still at the
  // measured power, and output goes on with that value.
  if (!reverse_to_charge) {
    // Load tracking, with the "Pset" margin under anti-backflow.
    if (!fraction_of(cfg.K2, &k2)) {
      VB_STRATEGY_SETTING_ERROR("K2", cfg.K2);
      return;
    }
    // The raw reading is saved before the margin, the K2 share and the cabinet share alter g,
    // because the controller takes both the raw and the adjusted value.
    const double grid_check = g;
    const double pset = ems_float("Pset");
    if (cfg.EnProtectReverse) {
      // Taking the margin off makes the import look smaller: a reading of 15 with a Pset of 5
      // counts as 10.
      g -= pset;
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-放电策略:使能负荷跟踪与防逆流");
    } else {
      BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-放电策略:使能负荷跟踪");
    }
    // Example: with g 10, P2 90 and k2 0.8 the load is 100 and the PCS should cover 80; the
    // result, 10 - 20 = -10, says that the discharge is 10 too high.
    g -= (g + P2_) * (1 - k2);  // the grid power if the PCS covered only k2 of the load
    g = share_tracking(g, k_val_, ems_num_, P2_, cur_power_);
    if (cfg.EnableSinglePhaseReverse) {
      per_phase([&](int i, double *gx, double *shared, double *margin) {
        *gx = grid_float(kPhaseGrid[i]) - pset;
        *shared = share_tracking(*gx, k_val_, ems_num_, P2_phase_[i], cur_phase_[i]);
        *margin = 1;
      });
    } else {
      cur_power_ = antiReflux_Reverse(grid_check, g, 1, 1, cap, 0, cur_power_, 0);
    }
    EMS_LOG(LOG_DEBUG, "cur_power: %f", cur_power_);
    // Must follow the controller, since the PV step depends on the new request and not on the
    // measured power.
    if (cfg.PvMaxPower > 0) pv_set_val_discharge_pv_power(P1_, cur_power_);
  } else {
    // Load tracking with reverse-to-charge: the measured PCS power picks the
    // side; each side resets the other's controller.
    EMS_LOG(LOG_DEBUG, "标准柜，使能逆流转充 （负荷跟踪）");
    BUSINESS_LOG(7, ST_ID_0000, "anti", "[标准柜]:使能逆流转充 （负荷跟踪）");
    const double res = ems_float("ReversePowerChargMargin");
    const double cab = cfg.cab_power;
    // cur_power_ is still the measurement here, and 0 belongs to the discharging side. That side's
    // lower bound is -cab rather than 0, so its controller has room to cross into charging; once
    // the measured power is negative, the other branch takes over.
    if (cur_power_ >= 0) {
      if (!fraction_of(cfg.K2, &k2)) {
        VB_STRATEGY_SETTING_ERROR("K2", cfg.K2);
        return;
      }
      BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:逆流转充放电算法");
      xl_antiReflux_TraceLoad(0, 0, 0, 0, 0, 0, 0, 0, 1);
      const double grid_check = g;
      g -= (g + P2_) * (1 - k2);
      const double shared = share_tracking(g, k_val_, ems_num_, P2_, cur_power_);
      // A positive reverse margin serves as the controller's margin and leaves the PV set-point
      // alone; without one the margin is 1 and the PV is stepped as well.
      if (res > 0) {
        cur_power_ = antiReflux_TraceLoad(grid_check, shared, res, 1, cap, -cab, cur_power_, 0);
        EMS_LOG(LOG_DEBUG, "放电时间段~，cur_power: %f", cur_power_);
      } else {
        cur_power_ = antiReflux_TraceLoad(grid_check, shared, 1, 1, cap, -cab, cur_power_, 0);
        EMS_LOG(LOG_DEBUG, "放电时间段~，放电 cur_power: %f", cur_power_);
        if (cfg.PvMaxPower > 0) pv_set_val_discharge_pv_power(P1_, cur_power_);
      }
    } else {
      BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:逆流转充电算法");
      antiReflux_TraceLoad(0, 0, 0, 0, 0, 0, 0, 1);
      const double grid_check = g;
      // The limit is 0 import, so the shared value reflects the export to be absorbed, and the
      // request is bounded between 0 and -cab.
      const double shared = share_limit(g, 0, k_val_, ems_num_, P2_, cur_power_);
      BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:逆流转充放电算法");
      // A negative margin setting counts as 0.
      const double m = res > 0 ? res : 0;
      cur_power_ = xl_antiReflux_TraceLoad(grid_check, shared, m, 1, 0, -cab, cur_power_, m, 0);
      EMS_LOG(LOG_DEBUG, "放电时间段~，逆流 -充电 cur_power: %f", cur_power_);
    }
  }
  // Changes the reactive request in place; pfcor_last_time_ is a member so that the timing carries
  // over from one pass to the next.
  if (cfg.EnDynamicPowerFactorCorrection) Dynamic_Power_Factor_Correction(&cur_repower_, &pfcor_last_time_);
}

// Holds the grid reading at a margin by lowering the discharge. Without reverse-to-charge the
// discharge stops at 0; with it, a second controller may continue below 0 in the same pass.
void PlanStrategy::anti_backflow(bool reverse_to_charge) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  const double g = grid_float("ActivePower");
  const double pset = ems_float("Pset");
  if (!reverse_to_charge) {
    const double cap = k_val_ != 0 ? plan_power_ : 0.0;
    EMS_LOG(LOG_DEBUG, " 标准柜，禁用逆流转充 （防逆流）");
    BUSINESS_LOG(7, ST_ID_0000, "anti", "[标准柜]:禁用逆流转充 （防逆流）");
    BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-放电策略:使能防逆流单柜算法");
    const double shared = share_balance(g, pset, k_val_, ems_num_, P2_, get_cur_power());
    if (cfg.EnableSinglePhaseReverse) {
      // In the per-phase case the margin is split among the cabinets: a Pset of 9 over three
      // cabinets gives 3 each.
      const double m = ems_num_ > 1 ? pset / ems_num_ : pset;
      per_phase([&](int i, double *gx, double *phase_shared, double *margin) {
        *gx = grid_float(kPhaseGrid[i]);
        *phase_shared = share_balance(*gx, pset, k_val_, ems_num_, P2_phase_[i], cur_phase_[i]);
        *margin = m;
      });
    } else {
      cur_power_ = antiReflux_Reverse(g, shared, pset, 1, cap, 0, cur_power_, 0);
    }
    EMS_LOG(LOG_DEBUG, "cur_power: %f", cur_power_);
    if (cfg.PvMaxPower > 0) pv_set_val_discharge_pv_power(P1_, cur_power_);
  } else {
    // Anti-backflow with reverse-to-charge: the charge controller runs once
    // the discharge has backed off to exactly 0.
    EMS_LOG(LOG_DEBUG, " 标准柜，使能逆流转充 （防逆流）");
    BUSINESS_LOG(7, ST_ID_0000, "anti", "[标准柜]:使能逆流转充 （防逆流）");
    const double res = ems_float("ReversePowerChargMargin");
    // A positive reverse margin replaces Pset twice, as the weight of the share correction here
    // and as the controller's margin below.
    const double shared = share_balance(g, res > 0 ? res : pset, k_val_, ems_num_, P2_, get_cur_power());
    EMS_LOG(LOG_NOTICE, "grid_input %f, k_val=%f, P2= %f, grid=%f  ems_num = %d", shared, k_val_, P2_, g, ems_num_);
    if (res > 0) {
      cur_power_ = antiReflux_Reverse(g, shared, res, 1, plan_power_, 0, pcs_power_self_, 0);
      EMS_LOG(LOG_DEBUG, "放电时间段~，cur_power: %f", cur_power_);
    } else {
      cur_power_ = antiReflux_Reverse(g, shared, pset, 1, plan_power_, 0, pcs_power_self_, 0);
      EMS_LOG(LOG_DEBUG, "放电时间段~，放电 cur_power: %f", cur_power_);
      if (cfg.PvMaxPower > 0) pv_set_val_discharge_pv_power(P1_, cur_power_);
    }
    if (cur_power_ == 0) {
      // The charge step reads the grid afresh and works from the measured PCS power, because
      // cur_power_ now holds the discharge controller's 0.
      const double gc = grid_float("ActivePower");
      const double charge_shared = share_limit(gc, 0, k_val_, ems_num_, P2_, pcs_power_self_);
      EMS_LOG(LOG_NOTICE, "grid_input %f, k_val=%f, P2= %f, pcs_power_self=%f  ems_num = %d", charge_shared, k_val_,
              P2_, pcs_power_self_, ems_num_);
      const double m = res > 0 ? res : 0;
      cur_power_ =
          xl_antiReflux_Reverse(gc, charge_shared, m, 1, 0, -static_cast<double>(cfg.cab_power), pcs_power_self_, m, 0);
      EMS_LOG(LOG_DEBUG, "放电时间段~，逆流 -充电 cur_power: %f", cur_power_);
      BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:逆流转充充电算法");
    } else {
      BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:逆流转充放电算法");
    }
  }
  if (cfg.EnDynamicPowerFactorCorrection) Dynamic_Power_Factor_Correction(&cur_repower_, &pfcor_last_time_);
}

void PlanStrategy::plan_power_only() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  EMS_LOG(LOG_DEBUG, " 标准柜，禁用防逆流和负荷跟踪，按照计划功率放电");
  BUSINESS_LOG(7, ST_ID_0000, "anti", "[标准柜]:禁用防逆流和负荷跟踪，按照计划功率放电");
  cur_power_ = plan_power_;
  // This mode has no grid controller to back the discharge off, so the PV is released to its full
  // 100 percent.
  if (cfg.PvMaxPower > 0) set_total_pv_power(100);
  BUSINESS_LOG(5, kAreaReverse, nullptr, "计划策略-放电策略:未使能防逆流");
  BUSINESS_LOG(5, kAreaTraceLoad, nullptr, "计划策略-放电策略:未使能负荷跟踪");
  BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-放电策略:未使能防逆流与负荷跟踪,逆流转充功能无效");
  if (cfg.EnDynamicPowerFactorCorrection) Dynamic_Power_Factor_Correction(&cur_repower_, &pfcor_last_time_);
}

// ---- charge period -------------------------------------------------------------------------------

// The high-voltage protection's result, 0 when it gives none.
double PlanStrategy::high_voltage_protection(double grid_active, double grid_repower, double pcs) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  const int n = ems_num_;
  const double pmlmax = cfg.Pmlmax;
  double result = 0;
  // The setting selects one protection: 1 the transformer's capacity, 2 the maximum demand. Other
  // values give 0, which charge_period ignores only when the setting itself is 0.
  if (cfg.EnProtectTransf == 1) {
    BUSINESS_LOG(5, kAreaTransf, nullptr, "计划策略-充电策略:使能变压器保护");
    double k1 = 0;
    // With K1 rejected the 0 returned here is used as a real result, so charge_period does not
    // fall back to the plan power.
    if (!fraction_of_f(cfg.K1, &k1)) {
      VB_STRATEGY_SETTING_ERROR("K1", cfg.K1);
      return 0;
    }
    // The charging side: the import held under the transformer's ceiling.
    auto charging = [&] {
      active_power_result_t lim;
      // The charging and the relieving side pass different filters, so the reactive-power history
      // of one does not mix with the other's. Limit and target are for the whole site and are
      // divided by n for the controller: 900 over three cabinets is 300 each.
      calc_active_power_limits(&mg.rea_flt_hv, pmlmax, pmlmax * k1, grid_repower, &lim);
      const double shared = share_limit(grid_active, lim.target, k_val_, n, P2_, pcs);
      return xl_antiReflux(shared, lim.limit / n, 1, 0, plan_power_, pcs, lim.target / n, 0);
    };
    if (!cfg.EnSwC2D) {
      EMS_LOG(LOG_DEBUG, " 标准柜，禁用超容转放，高压侧");
      BUSINESS_LOG(7, ST_ID_0000, "tran", "[标准柜]:禁用超容转放，高压侧");
      BUSINESS_LOG(5, kAreaC2D, nullptr, "计划策略-充电策略:失能能超容转放保护");
      return charging();
    }
    EMS_LOG(LOG_DEBUG, " 标准柜，使能超容转放，高压侧");
    BUSINESS_LOG(7, ST_ID_0000, "tran", "[标准柜]:使能超容转放，高压侧");
    BUSINESS_LOG(5, kAreaC2D, nullptr, "计划策略-充电策略:使能超容转放保护");
    // Truncation turns measured powers between -1 and 1 into 0, which satisfies both side tests,
    // so the changeover is not blocked by a small residual power.
    const int truncated = static_cast<int>(pcs);
    if (truncated <= 0 && cur_power_HV_last_ <= 0) {
      if (n > 1)
        EMS_LOG(LOG_NOTICE, "grid_input %f, k_val=%f, P2= %f, PCS_P_var=%f  ems_num = %d", grid_active, k_val_, P2_,
                pcs, n);
      result = charging();
      EMS_LOG(LOG_DEBUG, "高压侧，充电时间段~，充电 cur_power_HV: %f", result);
    }
    // Stored before the second test, which therefore sees this pass's charging result. If that is
    // -10 the discharging side is skipped; if it is 0 it runs at once. With a previous 15 and a
    // measured 15 the charging side is skipped, 0 is stored and the discharging side runs. With a
    // previous 12 and a measured -8 neither runs, and the 0 lets charging resume in the next pass.
    cur_power_HV_last_ = result;
    if (truncated >= 0 && cur_power_HV_last_ >= 0) {
      // The discharging side: an over-capacity transformer relieved.
      active_power_result_t lim;
      calc_active_power_limits(&mg.rea_flt_hv_c2d, pmlmax, pmlmax * k1, grid_repower, &lim);
      const double shared = share_limit(grid_active, lim.target, k_val_, n, P2_, pcs);
      result = xl_antiReflux_Twin(grid_active, shared, lim.limit / n, 1, discharge_threshold_, 0, pcs, lim.target / n,
                                  0);
      EMS_LOG(LOG_DEBUG, "高压侧，充电时间段~，超容 -放电 cur_power_HV: %f", result);
    }
    return result;
  }
  if (cfg.EnProtectTransf == 2) {
    BUSINESS_LOG(5, kAreaDemand, nullptr, "计划策略-充电策略:使能需量保护");
    // MaxDemand is the month's figure that the sampler thread writes. The target stays below it by
    // the margin and does not go under 0: if 500 remains after the Pmlmax cap and the margin is
    // 20, the target is 480, and two cabinets get a limit of 250 and a target of 240 each. A
    // negative margin counts as 0.
    double md = ems_int("MaxDemand");
    md = apply_pmlmax_activepower_limit(md, pmlmax, cfg.K1, grid_float("ReactivePower"));
    const double target = std::max(0.0, md - std::max(ems_float("DemandMargin"), 0.0));
    const double shared = share_limit(grid_active, target, k_val_, n, P2_, pcs);
    result = xl_antiReflux(shared, md / n, 1, 0, plan_power_, pcs, target / n, 0);
    EMS_LOG(LOG_DEBUG, "cur_power_HV: %f", result);
    return result;
  }
  BUSINESS_LOG(5, kAreaDemand, nullptr, "计划策略-充电策略:失能需量保护");
  BUSINESS_LOG(5, kAreaTransf, nullptr, "计划策略-充电策略:失能变压器保护");
  return 0;
}

// The low-voltage protection's result, 0 when it gives none.
double PlanStrategy::low_voltage_protection(double pcs) {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  if (cfg.EnProtectTrasLV != 1) {
    BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "计划策略-充电策略:失能低压侧保护");
    return 0;
  }
  double low_pcs_power = 0;
  int ems_num_low = 1, kvl_low_all = 0;
  get_total_low_point_info(&low_pcs_power, &ems_num_low, &kvl_low_all);
  BUSINESS_LOG(5, kAreaLowVoltage, nullptr, "计划策略-充电策略:使能低压侧保护");
  // The share, the total power and the count are those of the low-voltage point, kept apart from
  // k_val_, P2_ and ems_num_, which describe the whole group.
  const double kvl_l = k3_share(cfg.K3, kvl_low_all);
  const double low_P2 = pcs + low_pcs_power;
  double k4 = 0;
  if (!fraction_of_f(cfg.K4, &k4)) {
    VB_STRATEGY_SETTING_ERROR("K4", cfg.K4);
    return 0;
  }
  // A count of 0 would break the divisions below, so the cabinet then counts as alone and
  // share_limit passes the reading through.
  if (ems_num_low <= 1) ems_num_low = 1;
  const int n = ems_num_low;
  const double grid_active = lv_watch_.reading(dev_get_dev_tag_float("TRAS_LV_METER", "ActivePower"), pcs, n);
  const double grid_repower = dev_get_dev_tag_float("TRAS_LV_METER", "ReactivePower");
  (void)dev_get_dev_tag_float("TRAS_LV_METER", "ApparentPower");
  const double plvmlmax = cfg.PLVmlmax;
  // Common to both sides: fills lim from the given filter and returns the shared reading. Each
  // side passes its own filter.
  auto limited = [&](rea_power_filter_t *f, active_power_result_t *lim) {
    calc_active_power_limits(f, plvmlmax, plvmlmax * k4, grid_repower, lim);
    return share_limit(grid_active, lim->target, kvl_l, n, low_P2, pcs);
  };
  auto charging = [&] {
    active_power_result_t lim;
    // Needs its own statement: the call fills lim, and C++ does not fix the order in which
    // function arguments are evaluated.
    const double shared = limited(&mg.rea_flt_lv, &lim);
    return xl_LV_antiReflux(shared, lim.limit / n, 1, 0, plan_power_, pcs, lim.target / n, 0);
  };
  if (!cfg.EnSwC2D) {
    EMS_LOG(LOG_DEBUG, " 标准柜，禁用超容转放，低压侧");
    BUSINESS_LOG(7, ST_ID_0001, "tran", "[标准柜]:禁用超容转放，低压侧");
    return charging();
  }
  EMS_LOG(LOG_DEBUG, " 标准柜，使能超容转放，低压侧");
  BUSINESS_LOG(7, ST_ID_0001, "tran", "[标准柜]:使能超容转放，低压侧");
  double result = 0;
  const int truncated = static_cast<int>(pcs);
  if (truncated <= 0 && cur_power_LV_last_ <= 0) {
    if (n > 1)
      EMS_LOG(LOG_NOTICE, "grid_input %f, kvl_l=%f, low_P2= %f, PCS_P_var=%f  ems_num_low = %d", grid_active, kvl_l,
              low_P2, pcs, n);
    result = charging();
    EMS_LOG(LOG_DEBUG, "低压侧，充电时间段~，充电 cur_power_LV: %f", result);
  }
  // Same handover as on the high-voltage side: the stored value decides whether the discharging
  // side may run in this pass.
  cur_power_LV_last_ = result;
  if (truncated >= 0 && cur_power_LV_last_ >= 0) {
    active_power_result_t lim;
    const double shared = limited(&mg.rea_flt_lv_c2d, &lim);
    result = xl_LV_antiReflux_Twin(grid_active, shared, lim.limit / n, 1, discharge_threshold_, 0, pcs,
                                   lim.target / n, 0);
    EMS_LOG(LOG_DEBUG, "低压侧，充电时间段~，超容 -放电 cur_power_LV: %f", result);
  }
  return result;
}

void PlanStrategy::charge_period() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  // One measurement serves both protections, so their results are comparable.
  const double pcs = get_cur_power();
  const double grid_active = grid_watch_.reading(grid_float("ActivePower"), pcs, ems_num_);
  const double grid_repower = grid_float("ReactivePower");
  cur_power_ = plan_power_;
  const double hv = high_voltage_protection(grid_active, grid_repower, pcs);
  cur_power_HV_last_ = hv;
  const double lv = low_voltage_protection(pcs);
  cur_power_LV_last_ = lv;
  const bool transf = cfg.EnProtectTransf != 0, lowv = cfg.EnProtectTrasLV != 0;
  // The larger signed value is the more cautious one: -40 and -25 give -25, and a relieving
  // discharge of 10 wins over a charge of -25. The settings are tested rather than the results, so
  // a protection that returns 0 does hold the charge at 0.
  if (transf && lowv)
    cur_power_ = std::max(hv, lv);  // the smaller charge
  else if (transf)
    cur_power_ = hv;
  else if (lowv)
    cur_power_ = lv;
  else
    cur_power_ = plan_power_;
  if (cfg.PvMaxPower > 0) {
    // P3_ was formed before this pass refreshed P1_, so the difference is the previous pass's
    // filtered grid power, with export counted as 0.
    const double expected = std::max(0.0, P3_ - P2_);
    EMS_LOG(LOG_INFO, "expend_pv_power charge:%f", expected);
    pv_set_val_charge_pv_power(P1_, expected);
  }
}

// ---- idle period ---------------------------------------------------------------------------------

void PlanStrategy::idle_period() {
  const usercfg_variant_t &cfg = g_usercfg_variant;
  if (!cfg.EnSwD2C && !cfg.EnSwC2D) {
    cur_power_ = plan_power_;
    BUSINESS_LOG(5, kAreaC2D, nullptr, "计划策略-静置策略:未使能超容转放");
    BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-静置策略:未使能逆流转充");
  } else {
    double d2c = 0, c2d = 0;
    const int n = ems_num_;
    if (cfg.EnSwD2C) {
      EMS_LOG(LOG_DEBUG, " 标准柜使能逆流转充 （静置时间段）");
      const double gc = grid_float("ActivePower");
      const double shared = share_limit(gc, 0, k_val_, n, P2_, pcs_power_self_);
      if (n > 1)
        EMS_LOG(LOG_NOTICE, "grid_input %f, k_val=%f, P2= %f, pcs_power_self=%f  ems_num = %d", shared, k_val_, P2_,
                pcs_power_self_, n);
      const double res = ems_float("ReversePowerChargMargin");
      const double m = res > 0 ? res : 0;
      d2c = xl_antiReflux_Reverse(gc, shared, m, 1, 0, -static_cast<double>(cfg.cab_power), pcs_power_self_, m, 0);
      EMS_LOG(LOG_DEBUG, "静置时间段，充电 d2c_cur_power: %f", d2c);
      if (d2c != 0)
        BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-静置策略:逆流转充触发,充电功率下发");
      else
        BUSINESS_LOG(5, kAreaD2C, nullptr, "计划策略-静置策略:逆流转充使能,未触发");
    }
    if (cfg.EnSwC2D) {
      EMS_LOG(LOG_DEBUG, " 标准柜使能超容转放 （静置时间段）");
      const double own = get_cur_power();
      // Over-capacity discharge in the idle period works only with the transformer protection;
      // under other settings c2d stays 0.
      if (cfg.EnProtectTransf == 1) {
        double k1 = 0;
        if (!fraction_of_f(cfg.K1, &k1)) VB_STRATEGY_SETTING_ERROR("K1", cfg.K1);
        const double grid_active = grid_float("ActivePower");
        const double grid_repower = grid_float("ReactivePower");
        const double pmlmax = cfg.Pmlmax;
        active_power_result_t lim;
        calc_active_power_limits(&microgrid::microgrid_ctrl.rea_flt_hv_c2d, pmlmax, pmlmax * k1, grid_repower, &lim);
        const double shared = share_limit(grid_active, lim.target, k_val_, n, P2_, own);
        c2d = xl_antiReflux_Twin(grid_active, shared, lim.limit / n, 1, discharge_threshold_, 0, own, lim.target / n,
                                 0);
        EMS_LOG(LOG_DEBUG, "静置时间段，放电 c2d_cur_power: %f", c2d);
        if (c2d != 0)
          BUSINESS_LOG(5, kAreaC2D, nullptr, "计划策略-静置策略:超容转放触发,充电功率下发");
        else
          BUSINESS_LOG(5, kAreaC2D, nullptr, "计划策略-静置策略:超容转放使能,未触发");
      }
    }
    // Absorbing export comes first: a d2c of -15 is used even if c2d is 20.
    cur_power_ = d2c != 0 ? d2c : c2d;
  }
  if (cfg.PvMaxPower > 0) {
    // Here the expected PV power is the whole site load, whereas the charge period uses the grid
    // part alone.
    const double expected = std::max(0.0, P3_);
    EMS_LOG(LOG_INFO, "expend_pv_power idel:%f", expected);
    pv_set_val_charge_pv_power(P1_, expected);
  }
  if (cfg.EnDynamicPowerFactorCorrection) Dynamic_Power_Factor_Correction(&cur_repower_, &pfcor_last_time_);
  // The phase requests are set to the near-zero plan power; otherwise the measured phase powers
  // would go out as requests.
  for (double &x : cur_phase_) x = plan_power_;
}

// ---- output --------------------------------------------------------------------------------------

void PlanStrategy::output() {
  // When the cadence holds the request back, neither the equipment nor the display tags change,
  // and sent is not called, so the cadence does not count the skipped value.
  if (!cadence_.due(cur_power_, exporting_, pcs_power_self_)) return;
  // Filled by position: active, reactive, then phases A, B and C.
  lc_power_info_t request{cur_power_, cur_repower_, cur_phase_[0], cur_phase_[1], cur_phase_[2]};
  set_lc_power(&request);
  flush_smu_tag(cur_power_, cur_repower_);
  cadence_.sent(cur_power_);
}

}  // namespace vb::strategy

// Runs passes until the strategy type changes, a stop is requested or a pass returns false. The
// strategy object outlives the single pass because the last results, the filtered grid power and
// the cadence are carried between passes; a new entry starts them afresh. The wait comes first, so
// nothing is sent in the first 500 ms.
int ems_stratagy_period_ctrl(pcs_ctrl_var_t *var) {
  vb::strategy::PlanStrategy strategy(var);
  while (g_usercfg_variant.StratagyType == 0) {
    if (!vb::sleep_ms(500, vb::strategy::strategy_stop_token())) return 0;  // the dispatcher or the process stops
    if (!strategy.pass()) return 0;
  }
  return 0;
}

// Shows the request in the tags, writing one only if it differs by more than 0.0001, so a steady
// request causes no repeated writes.
int flush_smu_tag(double power, double repower) {
  auto flush = [](const char *tag, double v) {
    if (!std::isfinite(v)) return;  // nothing to show
    const float now = static_cast<float>(dev_get_dev_tag_float("EMS", tag));
    if (std::fabs(static_cast<float>(v) - now) > 0.0001f) dev_set_dev_tag_float("EMS", tag, v);
  };
  flush("SetPower", power);
  flush("SetRePower", repower);
  return 0;
}

// Steps the PV percentage from its current tag value: export cuts it to 0 at once, a PCS request
// below 0.1 lowers it by 5 points, and otherwise it rises by 5. From 40 with import and a request
// of 30 it goes to 45; climbing from 0 to 100 takes 20 calls.
void pv_set_val_discharge_pv_power(double P1, double pcs_val) {
  double pct = dev_get_dev_tag_float("EMS", "PvCurPercent");
  if (P1 < 0)
    pct = 0;  // the site exports
  else if (pcs_val < 0.1)
    pct -= 5;
  else
    pct += 5;
  pct = std::clamp(pct, 0.0, 100.0);
  EMS_LOG(LOG_INFO, " percent:%f", pct);
  set_total_pv_power(pct);
}

// expend_power only selects the case: above the PV maximum gives full output, exactly 0 gives
// none, and anything between follows P1 less Pset. With a maximum of 200, P1 80 and Pset 10, the
// PV gets 70, or 35 percent.
void pv_set_val_charge_pv_power(double P1, double expend_power) {
  const double pv_max = g_usercfg_variant.PvMaxPower;
  if (pv_max <= 0) return;  // no PV to set
  double pv;
  if (expend_power > pv_max)
    pv = pv_max;
  else if (expend_power == 0)
    pv = 0;
  else
    pv = P1 - g_usercfg_variant.Pset;
  // Values within 0.5 percent of either end snap to it: of 200, 199.5 becomes 200 and 0.6 becomes
  // 0. Negative values also end at 0, and a NaN, which fails both comparisons, is caught by the
  // isfinite test.
  if (pv > pv_max - 0.005 * pv_max)
    pv = pv_max;
  else if (pv < 0.005 * pv_max || !std::isfinite(pv))
    pv = 0;
  const double pct = 100.0 * pv / pv_max;
  EMS_LOG(LOG_INFO, "pv %f percent:%f", pv, pct);
  set_total_pv_power(pct);
}

// Caps the request by the battery's own limits, which are read as positive magnitudes for both
// directions. With a charge limit of 40, -100 becomes -40; with a discharge limit of 60, 100
// becomes 60. Requests within 0.001 of zero pass unchanged.
double bms_power_limit(double target_power) {
  if (!g_usercfg_variant.en_bms_power_limit) return target_power;
  if (target_power > 0.001)
    target_power = std::min(target_power, dev_get_dev_tag_float("BMS", "DisPowerLimit"));
  else if (target_power < -0.001)
    target_power = std::max(target_power, -dev_get_dev_tag_float("BMS", "ChaPowerLimit"));
  EMS_LOG(LOG_NOTICE, "bms_power_limit power:%f", target_power);
  return target_power;
}
