// Dynamic power-factor correction at the grid connection point.
#include "ems/pf_correction.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "tagdb/short_interface.h"

namespace {

// Keeps the warning below to one line per silent stretch: begin() guards the log, and end() on a
// fresh reading closes the stretch.
vb::Episode meter_silent;

// The grid meter's readings are fresh: it is on line and they are numbers.
// Stale readings would integrate the same error period after period.
bool meter_readings_fresh(double p, double q, double pf) {
  int online = 0;
  // A failed tag read counts as off line, like an Online value other than 1.
  const bool on_line = dev_get_dev_tag_int_with_result("GRID_METER", "Online", &online) == 0 && online == 1;
  // A NaN power factor must stop here: every comparison with NaN is false, so the band check would
  // take it as inside the band.
  if (on_line && std::isfinite(p) && std::isfinite(q) && std::isfinite(pf)) {
    meter_silent.end();
    return true;
  }
  if (meter_silent.begin())
    EMS_LOG(LOG_WARNING, "GRID_METER %s: the power-factor correction holds its reactive set-point",
            on_line ? "reads no numbers" : "is off line");
  return false;
}

// A reactive set-point within the rated apparent power (none without a
// rating).
double within_rating(double v, double rated_power) {
  // Without a positive rating the range collapses to 0..0; a negative bound would break
  // std::clamp, which needs low <= high.
  const double s = rated_power > 0 ? rated_power : 0.0;
  const double out = std::clamp(v, -s, s);
  if (out != v)
    EMS_LOG(LOG_NOTICE, "动态功率因数调整：无功功率%.2f kVar超出额定功率%.2f kVA，限制为%.2f kVar", v, rated_power, out);
  return out;
}

}  // namespace

// Freshness is tested first, then the band, then the period, so invalid settings are reported only
// while the meter reads well. Both outputs are written together and only when 1 is returned;
// otherwise the caller's set-point and time stand.
int Dynamic_Power_Factor_Correction(double *cur_repower, time_t *pfcor_last_time) {
  if (cur_repower == nullptr || pfcor_last_time == nullptr) return -2;
  const double p = dev_get_dev_tag_float("GRID_METER", "ActivePower");
  const double q = dev_get_dev_tag_float("GRID_METER", "ReactivePower");
  const double pf = dev_get_dev_tag_float("GRID_METER", "PowerFactor");
  const double target = g_usercfg_variant.PowerFactorTargetValue;
  const double deviation = g_usercfg_variant.PowerFactorDeviation;
  const time_t now = static_cast<time_t>(vb::clock().epoch_ms() / 1000);
  const double rated = get_cabinet_info()->rated_power;

  if (!meter_readings_fresh(p, q, pf)) return -1;
  const int due = check_pf_adjust_condition(pf, target, deviation);
  if (due < 0) return -2;
  if (due == 0) return -1;
  const int period = g_usercfg_variant.PowerFactorAdjustmentPeriod;
  const time_t elapsed = now - *pfcor_last_time;
  // The time moves only with an adjustment, so a deviation after a long quiet stretch is corrected
  // at once. With a period of 60 and a last time of 1000, 1059 still waits and 1060 adjusts.
  if (elapsed >= period) {
    *cur_repower = exec_dynamic_reactive_compensation(p, q, *cur_repower, pf, target, rated);
    *pfcor_last_time = now;
    return 1;
  }
  EMS_LOG(LOG_DEBUG, "功率因数调整间隔未到，无需调整。当前时间: %ld, 上次调整时间: %ld, 已过时间: %ld秒, 需要间隔: %d秒",
          static_cast<long>(now), static_cast<long>(*pfcor_last_time), static_cast<long>(elapsed), period);
  return -1;
}

int check_pf_adjust_condition(double current_power_factor, double target_power_factor,
                              double power_factor_deviation) {
  const double target = target_power_factor;
  const double dev = power_factor_deviation;
  if (target < 0 || target > 1) {
    EMS_LOG(LOG_ERR, "目标功率因数无效：%f，必须在 0 到 1 之间", target);
    return -1;
  }
  if (dev < 0 || dev > 1) {
    EMS_LOG(LOG_ERR, "功率因数偏差无效：%f，必须在 0 到 1 之间", dev);
    return -1;
  }
  // The whole band must lie within 0 to 1: a target of 0.98 with a deviation of 0.03 reaches 1.01
  // and is refused.
  if (target + dev > 1) {
    EMS_LOG(LOG_ERR, "目标功率因数 + 偏差超出范围：%f + %f = %f > 1.0", target, dev, target + dev);
    return -1;
  }
  if (target - dev < 0) {
    EMS_LOG(LOG_ERR, "目标功率因数 - 偏差超出范围：%f - %f = %f < 0", target, dev, target - dev);
    return -1;
  }
  // Only a target of 0 with no deviation gets here; it would ask for an infinite apparent power.
  if (target == 0) {
    EMS_LOG(LOG_ERR, "目标功率因数无效：%f，不能为 0", target);
    return -1;
  }
  const double d = std::fabs(current_power_factor - target);
  // The edge belongs to the band. With target 0.95 and deviation 0.02, a reading of 0.92 is off by
  // 0.03 and gives 1, while 0.94 gives 0.
  if (d > dev) {
    EMS_LOG(LOG_ERR, "功率因数超出允许范围，需要调整。当前 PF:%.4f, 目标 PF:%.4f, 允许偏差:%.4f, 实际偏差:%.4f",
            current_power_factor, target, dev, d);
    return 1;
  }
  EMS_LOG(LOG_ERR, "功率因数在允许范围内，无需调整。当前 PF:%.4f, 目标 PF:%.4f, 偏差:%.4f", current_power_factor,
          target, dev);
  return 0;
}

// Works on the power triangle: S = P / target, Q = sqrt(S² - P²), and the set-point moves by the
// gap between that Q and the measured one. For p = 80, q = 100, target 0.8, rating 200 and a
// set-point of 10: S = 100, Q = 60, the gap is -40 and the result -30. The target must not be 0,
// which check_pf_adjust_condition ensures.
double exec_dynamic_reactive_compensation(double current_active_power, double current_reactive_power,
                                          double cur_repower, double current_power_factor,
                                          double target_power_factor, double rated_power) {
  const double p = current_active_power;
  const double q = current_reactive_power;
  double c = cur_repower;
  if (std::isnan(c)) {
    EMS_LOG(LOG_WARNING, "cur_repower 为 NaN，使用当前无功功率代替");
    c = q;
  }
  // Clamped before use because the early return below hands this value back as the result.
  c = within_rating(c, rated_power);
  const double target_s = p / target_power_factor;
  double s = target_s;
  bool limited = false;
  // At the rating the target is only approached: p = 90 at target 0.9 needs 100 kVA, but a rating
  // of 95 leaves about 30.4 kvar instead of 43.6.
  if (target_s > rated_power) {
    s = rated_power;
    limited = true;
  }
  const double d = s * s - p * p;
  // For a target of at most 1 this happens only after the cap, when active power alone exceeds the
  // rating. The square root would then be NaN, so the set-point is held.
  if (d < 0) {
    EMS_LOG(LOG_WARNING, "额定功率%.2f kVA小于当前有功功率%.2f kW，无法进行无功补偿", s, p);
    return c;
  }
  // The correction keeps the sign of the present reactive flow.
  const double target_q = q < 0 ? -std::sqrt(d) : std::sqrt(d);
  // A change, not an absolute value: it is added to the present set-point.
  const double compensation = target_q - q;
  const double next = within_rating(c + compensation, rated_power);
  if (limited)
    EMS_LOG(LOG_NOTICE,
            "动态功率因数调整计算结果（受额定功率限制）：当前有功功率=%.2f kW, 当前无功功率=%.2f kVar, 当前功率因数=%.4f, "
            "目标功率因数=%.4f, 额定功率=%.2f kVA, 目标视在功率=%.2f kVA（被限制为%.2f kVA）, 实际可达功率因数=%.4f, "
            "补偿无功功率=%.2f kVar, 设置给PCS的无功功率=%.2f kVar",
            p, q, current_power_factor, target_power_factor, rated_power, target_s, s, p / s, compensation, next);
  else
    EMS_LOG(LOG_NOTICE,
            "动态功率因数调整计算结果：当前有功功率=%.2f kW, 当前无功功率=%.2f kVar, 当前功率因数=%.4f, "
            "目标功率因数=%.4f, 计算得到的补偿无功功率=%.2f kVar, 设置给PCS的无功功率=%.2f kVar",
            p, q, current_power_factor, target_power_factor, compensation, next);
  return next;
}
