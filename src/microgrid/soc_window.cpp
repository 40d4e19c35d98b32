#include "microgrid/soc_window.h"

#include <algorithm>
#include <cmath>

#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "platform/log.h"
#include "settings/plan.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

constexpr const char *kEms = "EMS";
// Homing band half-width when none is configured.
constexpr double kHomingDiffDefault = 5.0;

// An "EMS" float tag into a window bound; a reading that is not a number
// keeps the bound as it was.
void read_bound(const char *tag, af<double> &bound) {
  const double v = dev_get_dev_tag_float(kEms, tag);
  if (!std::isfinite(v)) {
    EMS_LOG(LOG_ERR, "soc window: EMS.%s is not a number, %s kept at %g", tag, tag, bound.load());
    return;
  }
  bound = v;
}

// Narrows the grid-connected window to [lower, upper].
void narrow_combin(microgrid_ctrl_t &c, double upper, double lower) {
  c.SOC_max_combin = std::min(c.SOC_max_combin.load(), upper);
  c.SOC_min_combin = std::max(c.SOC_min_combin.load(), lower);
}

// A power limit made safe: 0 unless finite.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

void Microgrid_soc_decision() {
  microgrid_ctrl_t &c = microgrid_ctrl;
  c.SOCNetLimit = dev_get_dev_tag_int(kEms, "SOCNetLimit");

  const int strategy = c.choose_func;
  const TOU_local_info_t *period = c.current_tou_info;
  const bool tou_period = strategy == kStrategyTou && period != nullptr;
  if (tou_period && period->strategy == kTouSurplus2Grid)
    c.EnBatteryNet = period->EnBatteryNet.load();
  else if (strategy == kStrategySurplus2Grid)
    c.EnBatteryNet = dev_get_dev_tag_int(kEms, "EnBatteryNet");

  if (c.en_DOD != 1) {
    c.SOC_max_combin = 100.0;
    c.SOC_min_combin = 0.0;
    c.SOC_max_netdead = 100.0;
    c.SOC_min_netdead = 0.0;
    c.SOCmaxReturnDiff = 0.0;
    c.SOCminReturnDiff = 0.0;
    return;
  }

  read_bound("SOCmaxNet", c.SOC_max_combin);
  read_bound("SOCminNet", c.SOC_min_combin);
  if (tou_period) {
    narrow_combin(c, period->SOCUpperLimit, period->SOCLowerLimit);
  } else if (strategy == kStrategyPeriod) {
    int power = 0, repower = 0, socup = 0, soclower = 0;
    get_current_plan(&g_usercfg_variant, &power, &repower, &socup, &soclower);
    if (soclower >= 0 && soclower < socup) narrow_combin(c, socup, soclower);
  } else if (strategy == kStrategySurplus2Grid && c.EnBatteryNet == 1) {
    c.SOC_min_combin = std::max(c.SOC_min_combin.load(), static_cast<double>(c.SOCNetLimit.load()));
  }

  read_bound("SOCmaxNetDead", c.SOC_max_netdead);
  read_bound("SOCminNetDead", c.SOC_min_netdead);
}

int BMS_protect_to_ctrl_PCS(cabinet_inside_t *cab) {
  _ctrl &ctrl = cab->cab_ctrl;
  const microgrid_ctrl_t &c = microgrid_ctrl;
  const double D = std::fabs(finite_or_zero(ctrl.pcs_discharge_max_actual));
  const double C = -std::fabs(finite_or_zero(ctrl.pcs_charge_max_actual));
  const double S = cab->cab_data.SOC_average;
  double dis = D;
  double chg = C;

  if (c.en_DOD == 0) {
    ctrl.soc_max_reached = 0;
  } else {
    const double soc_min = std::max(c.SOC_min.load(), 0.0);
    const double soc_max = std::min(c.SOC_max.load(), 100.0);
    const double min_diff = c.SOCminReturnDiff;
    const double release = soc_max - std::max(finite_or_zero(c.SOCmaxReturnDiff), 0.0);
    const double L = std::max(soc_min + min_diff, 0.0);
    if (!std::isfinite(S) || !std::isfinite(soc_max) || !std::isfinite(L)) {
      // Without a known SOC and window the battery may go neither way.
      EMS_LOG(LOG_ERR, "soc derating of cabinet %s: SOC %g or window %g..%g unknown, charge and discharge stopped",
              cab->no, S, soc_min, soc_max);
      dis = 0.0;
      chg = 0.0;
    } else {
      // Charging stops at the maximum; the return difference only holds
      // the restart back until the SOC has fallen below maximum - diff.
      if (S >= soc_max)
        ctrl.soc_max_reached = 1;
      else if (S < release)
        ctrl.soc_max_reached = 0;
      if (ctrl.soc_max_reached != 0) chg = 0.0;
      if (S <= soc_min) {
        dis = 0.0;
      } else if (S <= L) {
        // S lies above soc_min and at most min_diff above it, so the ramp
        // stays within 0..D.
        dis = std::clamp(D * (S - soc_min) / min_diff, 0.0, D);
      }
    }
  }
  if (chg == 0.0) chg = 0.0;  // no negative zero in the limit

  if (micro_log != nullptr) UD_log_sprintf(micro_log, "\n<最大放电限制:%lf>\n<最大充电限制:%lf>", dis, chg);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: <最大放电限制:%lf> <最大充电限制:%lf>", dis, chg);

  ctrl.pcs_discharge_max_set = dis;
  ctrl.pcs_charge_max_set = chg;
  if (dis < 1.0) ctrl.bms_discharge_enabled = 0;
  if (chg > -1.0) ctrl.bms_charge_enabled = 0;
  return 0;
}

double homingAlgorithmSOC(double soc, double /*soc_min*/, double soc_max, double SOCReturnDiff,
                          double discharging_power_max, double charging_power_max, vb::atomic_field<int> *RTM_EN) {
  if (!std::isfinite(soc) || !std::isfinite(soc_max)) return 0.0;
  const double d = std::isfinite(SOCReturnDiff) && SOCReturnDiff > 0 ? SOCReturnDiff : kHomingDiffDefault;
  double low = soc_max - d;
  double high = soc_max + d;
  if (microgrid_ctrl.en_DOD != 0) {
    low = std::clamp(low, 0.0, 100.0);
    high = std::clamp(high, 0.0, 100.0);
  }

  int state = RTM_EN->load();
  if (state != 1 && state != 2) {
    state = 0;
    if (soc <= low)
      state = 1;
    else if (soc >= high)
      state = 2;
  }
  // A homing ends once the SOC reached the target, also in the cycle that
  // entered it (at a clamped band edge).
  if ((state == 1 && soc >= soc_max) || (state == 2 && soc <= soc_max)) state = 0;
  RTM_EN->store(state);
  if (state == 0) return 0.0;

  if (soc > soc_max) return std::max(finite_or_zero(discharging_power_max), 0.0);
  return std::min(finite_or_zero(charging_power_max), 0.0);
}

void SocrearlyWarning() {
  const int alarm = microgrid_data.SOC_average < microgrid_ctrl.SocAlarmThreshold ? 1 : 0;
  dev_set_dev_tag_int(kEms, "SocAlarmCtrl", alarm);
}

}  // namespace microgrid
