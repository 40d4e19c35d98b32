/*
 * Turns battery charge levels, configured limits and the active strategy into charge and discharge
 * limits, then splits a site power request over the cabinets and PV units. Charge power is
 * negative and discharge power positive, so a charge limit is at most 0.
 * accord_soc_cal_supportpower refreshes battery states and limits, which cal_support_power reads
 * back from microgrid_ctrl; power_limit and ac_phase_power_limit trim a request in place;
 * adjust_to_target stores the outcome and ac_set_power hands it out. The split weighs cabinets by
 * the limits and battery states of the last refresh, so the refresh has to come first.
 */
#include "microgrid/ac_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "adapter/pe.h"
#include "ems/actuation.h"
#include "logs/business_log.h"
#include "microgrid/ac_steps.h"
#include "microgrid/iterators.h"
#include "microgrid/power_bounds.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

namespace microgrid {

// Latches behind the sticky full and empty states. They outlive a call, because inside the return
// band the SOC alone cannot tell whether the battery was full or empty before.
battery_flag_t site_battery_flag;
// One latch pair per cabinet, indexed by the position each_cabinet passes, so the pairs belong to
// list positions and not to cabinet names.
battery_flag_t battery_flag[kCabinetMax];

namespace {

// Inside the SOC band a limit moves this share of the way per call.
constexpr double kApproach = 0.2;
// A SOC factor at or below this stops the direction.
constexpr double kFactorFloor = 0.01;
// A PV gap below this (kW) is closed at once.
constexpr double kPvRampSnap = 5.0;
// Share of an upward PV gap closed per call when pv_km is 0.
constexpr double kPvRampDefault = 0.2;
// Phases of both signs: each is capped at this share of a third of the
// cabinet capacity.
constexpr double kPhaseCapShare = 0.6;

// Holds -1 until set_ac_handover_mode is first called.
std::atomic<int> g_handover_mode{-1};

template <class Fn>
void each_pv(dev_info_all_t *dev, Fn fn) {
  // The clamp keeps the index below kDevListMax even if the configured count is negative or too
  // large.
  const int n = std::clamp(dev->pv.num, 0, kDevListMax);
  for (int i = 0; i < n; ++i) fn(dev->pv.dev[i]);
}


// The time-of-use period's power limit, never negative; 0 without a period.
double tou_power() {
  // The pointer is copied once, so the null test and the read below see the same period even if
  // the current period changes in between.
  const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info;
  if (tou == nullptr) return 0.0;
  const int p = tou->Power.load();
  if (p < 0) {
    EMS_LOG(LOG_WARNING, "TOU power limit must >= 0, current value is %d will use 0!", p);
    return 0.0;
  }
  return p;
}

// Tells the caller which report to make. A battery that stays latched gives full or empty again on
// each call, not just at the moment of change.
enum class edge { none, full, empty };

// The sticky full/empty rule: s_full (compared with the top of the window)
// decides full first and ends there, then s_empty decides empty.
edge battery_edge(battery_flag_t &flag, af<STATE_BATTERY> &sta, double s_full, double s_empty, double SOC_min,
                  double SOC_max) {
  // The return bands give hysteresis. With SOC_max 95 and dmax 5, the battery turns full at 95,
  // stays full at 92 and is released below 90. At 92 without the latch neither branch runs and the
  // full test changes nothing.
  const double dmax = microgrid_ctrl.SOCmaxReturnDiff.load();
  const double dmin = microgrid_ctrl.SOCminReturnDiff.load();
  if (s_full < SOC_max - dmax) {
    flag.chargefull = 0;
    sta = STATE_OR;
  } else if (s_full >= SOC_max || flag.chargefull != 0) {
    flag.chargefull = 1;
    sta = STATE_FULL;
    return edge::full;
  }
  // Reached when the battery is not full. A low battery was given STATE_OR by the release above,
  // so this part has to run afterwards to put STATE_EMPTY back. With SOC_min 10 and dmin 5, empty
  // starts at 10, holds at 12 and ends above 15. A NaN SOC fails all the comparisons, so an
  // existing latch stays as it was.
  if (s_empty > SOC_min + dmin) {
    flag.dischargefull = 0;
    sta = STATE_OR;
  } else if (s_empty <= SOC_min || flag.dischargefull != 0) {
    flag.dischargefull = 1;
    sta = STATE_EMPTY;
    return edge::empty;
  }
  return edge::none;
}

// The SOC factor of one direction: 1 outside the band, falling to 0 at the
// window's edge; 0 at or below kFactorFloor or when SOC is unknown.
double band_factor(double distance, double band) {
  // A NaN SOC makes the distance NaN, and the direction is stopped rather than given full power.
  if (!std::isfinite(distance)) return 0.0;
  if (distance >= band) return 1.0;
  // With SOC_min 10, dmin 5 and SOC 12 the distance is 2, which gives 0.4. A negative distance
  // gives 0, and the test on band avoids a division by zero.
  const double k = band > 0.0 ? std::max(distance / band, 0.0) : 0.0;
  return k <= kFactorFloor ? 0.0 : k;
}

// The limit in force moved towards factor x configured: at once for a
// factor of 0 or 1, else by kApproach of the gap.
double approach(double current, double factor, double configured) {
  // With 100 configured, factor 0.4 and 100 in force, the target is 40 and the limit goes to 88,
  // then 78.4, and so on. Factors 0 and 1 skip the ramp, so a full or empty battery stops its
  // direction in the same call.
  const double target = factor * finite_or_0(configured);
  if (factor == 0.0 || factor == 1.0) return target;
  return finite_or_0(current) + (target - finite_or_0(current)) * kApproach;
}

}  // namespace

// en counts the other way round from its name: 0 means usable and 1 means abnormal.
bool cabinet_usable(const cabinet_inside_t &c) {
  return c.cab_data.on_line.load() == 1 && c.cab_data.en.load() == 0;
}

// Drops the hysteresis memory but leaves the battery_sta values until the next refresh. A cabinet
// at SOC 92 that was held full under a top of 95 and a band of 5 is then no longer full.
void clear_battery_flags() {
  site_battery_flag = {};
  for (battery_flag_t &f : battery_flag) f = {};
}

// ---- battery states -------------------------------------------------------------------------

void cabinet_fush_battery_status(cabinet_inside_t *cab, battery_flag_t *flag, double SOC_min, double SOC_max) {
  if (cab == nullptr || flag == nullptr) return;
  _data &d = cab->cab_data;
  const double s = d.SOC_average.load();
  // A cabinet has a single SOC, so the same value serves both the full and the empty test.
  switch (battery_edge(*flag, d.battery_sta, s, s, SOC_min, SOC_max)) {
    case edge::full:
      AC_REPORT(LOG_INFO, 5, AC_ID_0030, cab->no, "Cab %s, SOC:%lf, 满充, 电池状态: %d!!!", cab->no, s,
                static_cast<int>(d.battery_sta.load()));
      break;
    case edge::empty:
      AC_REPORT(LOG_INFO, 5, AC_ID_0030, cab->no, "Cab %s, SOC:%lf, 放空, 电池状态: %d!!!", cab->no, s,
                static_cast<int>(d.battery_sta.load()));
      break;
    case edge::none:
      break;
  }
}

// Unlike a cabinet, the site is judged on two readings: SOC_ceiling decides full and SOC_floor
// decides empty. If both tests would hold, full wins because battery_edge returns there first.
void ac_fush_battery_status_edge(double SOC_min, double SOC_max) {
  af<STATE_BATTERY> &sta = microgrid_data.battery_sta;
  switch (battery_edge(site_battery_flag, sta, microgrid_data.SOC_ceiling.load(), microgrid_data.SOC_floor.load(),
                       SOC_min, SOC_max)) {
    case edge::full:
      AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "满充，电池状态: %d", static_cast<int>(sta.load()));
      break;
    case edge::empty:
      AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "放空，电池状态: %d", static_cast<int>(sta.load()));
      break;
    case edge::none:
      break;
  }
}

// ---- limits ---------------------------------------------------------------------------------

void cabinet_accord_soc_cal_power(cabinet_inside_t *cab, battery_flag_t *flag, double SOC_min, double SOC_max) {
  if (cab == nullptr || flag == nullptr) return;
  // Must precede the read of battery_sta below, since a latched full or empty state overrides the
  // band factor.
  cabinet_fush_battery_status(cab, flag, SOC_min, SOC_max);
  _ctrl &c = cab->cab_ctrl;
  const double s = cab->cab_data.SOC_average.load();
  const double dmax = microgrid_ctrl.SOCmaxReturnDiff.load();
  const double dmin = microgrid_ctrl.SOCminReturnDiff.load();
  const STATE_BATTERY sta = cab->cab_data.battery_sta.load();

  double kd = 1.0;
  if (sta == STATE_EMPTY) {
    // The latch holds the factor at 0 through the return band. Without it, an empty battery at SOC
    // 12 would get discharge power again as soon as it rose above the minimum.
    kd = 0.0;
  } else if (!(s > SOC_min + dmin)) {
    // The negated comparison above also lets a NaN SOC in here, where band_factor turns it into 0.
    // The charge side does the same, so an unknown SOC stops both directions.
    kd = band_factor(s - SOC_min, dmin);
    AC_REPORT(LOG_INFO, 5, AC_ID_0029, cab->no, "Cab %s, SOC过放保护:%lf 占比: %f", cab->no, s, kd);
  }
  double kc = 1.0;
  if (sta == STATE_FULL) {
    kc = 0.0;
  } else if (!(s < SOC_max - dmax)) {
    kc = band_factor(SOC_max - s, dmax);
    AC_REPORT(LOG_INFO, 5, AC_ID_0029, cab->no, "Cab %s, SOC过充保护:%lf 占比: %f", cab->no, s, kc);
  }
  if (kd <= kFactorFloor) kd = 0.0;
  if (kc <= kFactorFloor) kc = 0.0;

  // Configured limits with the wrong sign or no finite value become 0, which takes that
  // direction's limit towards 0.
  const double charge_cfg = std::min(finite_or_0(c.charge_max_cfg.load()), 0.0);
  const double discharge_cfg = std::max(finite_or_0(c.discharge_max_cfg.load()), 0.0);
  // The ramp starts from the limit stored by the previous call, so inside the band the result
  // depends on how often this method is called.
  double charge = approach(c.pcs_charge_max_set.load(), kc, charge_cfg);
  double discharge = approach(c.pcs_discharge_max_set.load(), kd, discharge_cfg);
  AC_REPORT(LOG_DEBUG, 6, AC_ID_0028, cab->no,
            "根据SOC限制最大充放电功率： Cab %s, [最大支持充电功率:%lf，配置的最大充电功率:%lf], "
            "[最大支持放电功率:%lf，配置的最大放电功率:%lf]",
            cab->no, charge, charge_cfg, discharge, discharge_cfg);

  // The battery system's limits are applied after the SOC ramp, and the capped values are what
  // gets stored. The next call's ramp therefore starts from the capped limit.
  if (microgrid_ctrl.en_bms_power_limit.load() != 0) {
    EMS_LOG(LOG_INFO, "使能BMS功率限制!!!");
    BUSINESS_LOG(5, AC_ID_0008, nullptr, "[交流耦合]: 使能BMS功率限制!!!");
    const double bms_charge = c.pcs_charge_max_actual.load();
    const double bms_discharge = c.pcs_discharge_max_actual.load();
    charge = cap_charge(charge, bms_charge);
    AC_REPORT(LOG_DEBUG, 6, AC_ID_0027, cab->no, "Cab:%s 充电 [最大支持充电功率:%f, bms限制功率:%f]", cab->no,
              charge, bms_charge);
    discharge = cap_discharge(discharge, bms_discharge);
    AC_REPORT(LOG_DEBUG, 6, AC_ID_0026, cab->no, "Cab:%s 放电 [最大支持放电功率:%f, bms限制功率:%f]", cab->no,
              discharge, bms_discharge);
  }
  c.pcs_charge_max_set = charge;
  c.pcs_discharge_max_set = discharge;
  AC_REPORT(LOG_INFO, 5, AC_ID_0025, cab->no, "Cab %s 最终功率限制： 当前 最大支持充电功率: %lf, 最大支持放电功率: %lf",
            cab->no, charge, discharge);
}

void accord_soc_cal_supportpower(double SOC_min, double SOC_max) {
  dev_info_all_t *dev = get_dev_info_all_var();
  double charge = 0.0;
  double discharge = 0.0;
  each_cabinet(*dev, [&](int i, cabinet_inside_t &c) {
    // Runs before the usable test, so an offline or abnormal cabinet still has its state and
    // limits kept up to date; it is just left out of the site sums.
    cabinet_accord_soc_cal_power(&c, &battery_flag[i], SOC_min, SOC_max);
    if (!cabinet_usable(c)) return;
    // Each direction is summed on its own: a cabinet barred from charging can still add to the
    // discharge limit.
    if (c.cab_data.prohibited_char.load() == 0) charge += c.cab_ctrl.pcs_charge_max_set.load();
    if (c.cab_data.prohibited_dischar.load() == 0) discharge += c.cab_ctrl.pcs_discharge_max_set.load();
  });
  if (microgrid_ctrl.choose_func.load() == kStrategyTou) {
    // With cabinet sums of -200 and 180 and a period limit of 150, the site gets -150 and 150.
    // Without a current period the limit is 0 and both directions close.
    const double p = tou_power();
    charge = std::max(charge, -p);
    discharge = std::min(discharge, p);
  }
  microgrid_ctrl.charge_max_set = charge;
  microgrid_ctrl.discharge_max_set = discharge;
  AC_REPORT(LOG_INFO, 5, AC_ID_0008, nullptr, "系统总功率： 当前 最大支持充电功率: %lf 最大支持放电功率: %lf", charge,
            discharge);
  ac_fush_battery_status_edge(SOC_min, SOC_max);
}

// Gives the limits for a new request, starting from the sums stored by accord_soc_cal_supportpower
// and narrowing them by the site maxima. The strategy limits count when limit_flag is set: a
// period plan narrows just the direction it plans, a time-of-use limit narrows both. The unnamed
// parameter has no effect.
void cal_support_power(double &charge_max, double &discharge_max, int, int plan_dir, int limit_flag) {
  double discharge = cap_discharge(std::max(finite_or_0(microgrid_ctrl.discharge_max_set.load()), 0.0),
                                   microgrid_ctrl.dischargeMaxPower.load());
  double charge = cap_charge(std::min(finite_or_0(microgrid_ctrl.charge_max_set.load()), 0.0),
                             microgrid_ctrl.chargeMaxPower.load());
  if (limit_flag != 0) {
    const int strategy = microgrid_ctrl.choose_func.load();
    if (strategy == kStrategyPeriod) {
      const double plan = microgrid_ctrl.plan_set_power.load();
      if (plan_dir == DISCHARGE_DIRECTION) discharge = cap_discharge(discharge, plan);
      if (plan_dir == CHARGE_DIRECTION) charge = cap_charge(charge, plan);
    } else if (strategy == kStrategyTou) {
      const double p = tou_power();
      discharge = cap_discharge(discharge, p);
      charge = cap_charge(charge, -p);
    }
  }
  charge_max = charge;
  discharge_max = discharge;
}

// Trims a request in place for one direction. A request whose sign contradicts the direction
// becomes 0: +20 with CHARGE_DIRECTION gives 0. With any other direction value the power is left
// as it is, apart from a non-finite one becoming 0.
void power_limit(double &pcs_power, double &pv_target, int direction, int, int plan_dir, int limit_flag) {
  double p = finite_or_0(pcs_power);
  const int strategy = microgrid_ctrl.choose_func.load();
  if (direction == CHARGE_DIRECTION) {
    p = cap_charge(std::min(p, 0.0), microgrid_ctrl.chargeMaxPower.load());
    if (limit_flag != 0 && strategy == kStrategyPeriod && plan_dir == CHARGE_DIRECTION)
      p = cap_charge(p, microgrid_ctrl.plan_set_power.load());
    if (limit_flag != 0 && strategy == kStrategyTou) p = cap_charge(p, -tou_power());
  } else if (direction == DISCHARGE_DIRECTION) {
    p = cap_discharge(std::max(p, 0.0), microgrid_ctrl.dischargeMaxPower.load());
    if (limit_flag != 0 && strategy == kStrategyPeriod && plan_dir == DISCHARGE_DIRECTION)
      p = cap_discharge(p, microgrid_ctrl.plan_set_power.load());
    if (limit_flag != 0 && strategy == kStrategyTou) p = cap_discharge(p, tou_power());
  }
  pcs_power = p;
  // PV is bounded whatever the direction; a negative or non-finite pvMax leaves 0.
  pv_target = std::clamp(finite_or_0(pv_target), 0.0, std::max(finite_or_0(microgrid_ctrl.pvMax.load()), 0.0));
}

// Limits the three phases in two steps: a cap per phase when signs are mixed, then a limit on
// their sum. The second step scales just the phases that push the sum over, so phases running the
// other way keep their power. Always returns 0.
int ac_phase_power_limit(double &a, double &b, double &c, double charge_max, double discharge_max) {
  double *phase[3] = {&a, &b, &c};
  for (double *p : phase) *p = finite_or_0(*p);
  const bool charging = a < 0 || b < 0 || c < 0;
  const bool discharging = a > 0 || b > 0 || c > 0;
  if (charging && discharging) {
    // Phases of opposite sign cancel in the sum, so the sum limit alone would let single phases
    // grow large. A capacity of 300 gives a cap of 0.6 * 300 / 3 = 60 each way.
    const double cap = kPhaseCapShare * dev_get_dev_tag_int("EMS", "CabCapacity") / 3.0;
    for (double *p : phase) *p = *p < 0 ? std::max(*p, -cap) : std::min(*p, cap);
  }
  double sc = 0.0;
  double sd = 0.0;
  for (double *p : phase) (*p < 0 ? sc : sd) += *p;
  const double net = sc + sd;
  const double cl = std::min(finite_or_0(charge_max), 0.0);
  const double dl = std::max(finite_or_0(discharge_max), 0.0);
  if (dl < net) {
    // Takes the excess off the discharging phases in proportion. For 50, 40 and -10 with a limit
    // of 60, the net is 80 and k is (90 - 20) / 90, about 0.78; the positive phases then add up to
    // 70 and the net to 60.
    const double k = sd > 0 ? std::clamp((sd - (net - dl)) / sd, 0.0, 1.0) : 0.0;
    for (double *p : phase)
      if (*p > 0) *p *= k;
  } else if (cl > net) {
    // The mirror case: -50, -40 and 10 with a limit of -60 gives k = (-90 + 20) / -90, again about
    // 0.78, and a net of -60.
    const double k = sc < 0 ? std::clamp((sc + (cl - net)) / sc, 0.0, 1.0) : 0.0;
    for (double *p : phase)
      if (*p < 0) *p *= k;
  }
  return 0;
}

// ---- hand-over and split --------------------------------------------------------------------

void adjust_to_target(double pv_target, double pcs_power) {
  const double target = finite_or_0(pv_target);
  double next = target;
  if (microgrid_ctrl.EnPvPrectrl.load() != 0) {
    const double current = finite_or_0(microgrid_ctrl.pv_exp_power.load());
    double k = 1.0;
    if (current < target) {
      const int km = microgrid_ctrl.pv_km.load();
      // pv_km is a percentage. With 0 the default share applies, so going from 20 to 100 gives 36
      // on the first call.
      k = km == 0 ? kPvRampDefault : km / 100.0;
    }
    const double diff = target - current;
    // The ramp alone would approach the target without reaching it, so the last few kW are closed
    // in one step.
    next = std::fabs(diff) < kPvRampSnap ? target : current + diff * k;
    EMS_LOG(LOG_INFO, "pv_target_power::: [%lf], tmp %f = current %f + %f, km: %f", target, next, current, diff, k);
  }
  microgrid_ctrl.pv_exp_power = next;
  // Stored last with release order, paired with the acquire load in cal_scale_and_set_lc_power, so
  // a thread that reads this value also sees the PV target written before it.
  microgrid_ctrl.pcs_exp_power.store(finite_or_0(pcs_power), std::memory_order_release);
}

void cal_and_set_pv_power(dev_info_all_t *dev) {
  if (dev == nullptr || microgrid_ctrl.EnPvPrectrl.load() == 0) return;
  const double e = std::max(finite_or_0(microgrid_ctrl.pv_exp_power.load()), 0.0);
  const double pv_max = std::max(finite_or_0(microgrid_ctrl.pvMax.load()), 0.0);
  double s = 0.0;
  each_pv(dev, [&](_pv_t &pv) {
    // Offline units are left out of the sum, so their part goes to the online ones.
    if (pv.info.pv_data.on_line.load() == 1) s += std::max(finite_or_0(pv.info.pv_cfg.scale.load()), 0.0);
  });
  const double p_max = pv_max * s;
  const bool percent = microgrid_ctrl.pv_mode.load() == 1;
  each_pv(dev, [&](_pv_t &pv) {
    const bool online = pv.info.pv_data.on_line.load() == 1;
    const double scale = std::max(finite_or_0(pv.info.pv_cfg.scale.load()), 0.0);
    double set = 0.0;
    if (percent) {
      // All online units get the same percentage, since their scale is already contained in p_max:
      // 60 wanted with pvMax 100 and a scale sum of 1 gives 60 % each.
      if (online && p_max > 0.0) set = std::clamp(e / p_max * 100.0, 0.0, 100.0);
      AC_REPORT(LOG_INFO, 5, AC_ID_0024, pv.no, "光伏：Pv no: %s, 比例: %f, 设置百分比 :%lf ", pv.no, scale, set);
    } else {
      // Shares follow the scale: 60 wanted with scales 0.5 and 0.25 gives 40 and 20. The second
      // bound is the unit's own part of pvMax, and what it cuts off is not passed to other units.
      if (online && s > 0.0) set = std::min(scale * e / s, pv_max * scale);
      AC_REPORT(LOG_INFO, 5, AC_ID_0024, pv.no, "光伏：Pv no: %s, 比例: %f, 设置功率 :%lf ", pv.no, scale, set);
    }
    pv.info.pv_ctrl.power_set = set;
  });
}

void cal_scale_and_set_lc_power(dev_info_all_t *dev) {
  if (dev == nullptr) return;
  const double p = finite_or_0(microgrid_ctrl.pcs_exp_power.load(std::memory_order_acquire));
  dev_set_dev_tag_float("EMS", "ExpectPower", p);
  dev_set_dev_tag_float("EMS", "LocalCtrlPower", p);
  // Static so that a blocked stretch spans calls; the warning depends on begin() and is not tied
  // to each blocked call.
  static vb::Episode prohibited;
  const bool blocked = direction_prohibited_now(p);
  if (!blocked) {
    prohibited.end();
  } else if (prohibited.begin()) {
    AC_REPORT(LOG_WARNING, 4, AC_ID_0023, nullptr, "%s prohibited: the request of %lf kW gives every cabinet 0",
              p > 0 ? "discharging" : "charging", p);
  }

  // Decides which cabinets take part, by the sign of the request. Both passes below use it, so the
  // cabinets that get a share are chosen by the same rule as those in the sums.
  auto eligible = [p, blocked](const cabinet_inside_t &c) {
    if (blocked || !cabinet_usable(c)) return false;
    const _data &d = c.cab_data;
    if (p > 0) return d.prohibited_dischar.load() == 0 && d.battery_sta.load() != STATE_EMPTY;
    if (p < 0) return d.prohibited_char.load() == 0 && d.battery_sta.load() != STATE_FULL;
    return true;
  };
  double s = 0.0;
  double limit_sum = 0.0;
  each_cabinet(*dev, [&](int, cabinet_inside_t &c) {
    if (!eligible(c)) return;
    s += finite_or_0(c.cab_cfg.scale.load());
    // The split follows the limits in force, not the static scales, so a cabinet close to empty
    // gets less. The scale sum just decides whether there is a split at all.
    if (p > 0) limit_sum += std::max(finite_or_0(c.cab_ctrl.pcs_discharge_max_set.load()), 0.0);
    if (p < 0) limit_sum += std::min(finite_or_0(c.cab_ctrl.pcs_charge_max_set.load()), 0.0);
  });
  EMS_LOG(LOG_INFO, "real static scale sum: %lf, pcs_exp_power: %lf", s, p);

  const bool per_phase = microgrid_ctrl.phase_reflux.load() == 1.0;
  // With no eligible scale or no request, old setpoints would stay in force, so every cabinet's
  // total and phase powers are cleared.
  if (s == 0.0 || p == 0.0) {
    each_cabinet(*dev, [](int, cabinet_inside_t &c) {
      c.cab_ctrl.scale = 0.0;
      c.cab_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
      for (af<double> &ph : c.cab_ctrl.pcs_exp_phasepower) ph = 0.0;
    });
    return;
  }

  each_cabinet(*dev, [&](int, cabinet_inside_t &c) {
    _ctrl &k = c.cab_ctrl;
    const _data &d = c.cab_data;
    double share = 0.0;
    double x = 0.0;
    if (eligible(c) && limit_sum != 0.0) {
      if (p > 0) {
        // Limits of 150 and 50 give shares 0.75 and 0.25, so a request of 100 becomes 75 and 25.
        share = std::max(finite_or_0(k.pcs_discharge_max_set.load()), 0.0) / limit_sum;
        // What the configured maximum cuts off here is not spread over the other cabinets, so the
        // total can fall short of the request.
        x = cap_discharge(std::max(share * p, 0.0), k.discharge_max_cfg.load());
      } else {
        // Both numbers are negative, so the share is positive and the request supplies the sign:
        // 0.75 of -100 is -75.
        share = std::min(finite_or_0(k.pcs_charge_max_set.load()), 0.0) / limit_sum;
        x = cap_charge(std::min(share * p, 0.0), k.charge_max_cfg.load());
      }
    }
    k.scale = share;
    k.pcs_exp_power.store(x, std::memory_order_release);
    if (p > 0)
      AC_REPORT(LOG_INFO, 5, AC_ID_0023, c.no,
                "放电: Cab no: %s, 在线状态：%d, 是否可用: %d(0: 可用 1: 异常), 禁放标识: %d, 动态比例: %f 设置期望功率: %lf ",
                c.no, d.on_line.load(), d.en.load(), d.prohibited_dischar.load(), share, x);
    else
      AC_REPORT(LOG_INFO, 5, AC_ID_0023, c.no,
                "充电: Cab no: %s, 在线状态：%d, 是否可用: %d(0: 可用 1: 异常), 禁充标识: %d, 动态比例: %f 设置期望功率: %lf ",
                c.no, d.on_line.load(), d.en.load(), d.prohibited_char.load(), share, x);
  });

  if (!per_phase) return;
  const double site[3] = {finite_or_0(microgrid_ctrl.pcs_exp_phasepower[0].load()),
                          finite_or_0(microgrid_ctrl.pcs_exp_phasepower[1].load()),
                          finite_or_0(microgrid_ctrl.pcs_exp_phasepower[2].load())};
  EMS_LOG(LOG_DEBUG, "分相模式: A相功率: %lf, B相功率: %lf, C相功率: %lf", site[0], site[1], site[2]);
  BUSINESS_LOG(6, AC_ID_0008, nullptr, "[交流耦合]: 分相模式: A相功率: %lf, B相功率: %lf, C相功率: %lf", site[0],
               site[1], site[2]);
  each_cabinet(*dev, [&](int, cabinet_inside_t &c) {
    // Uses the share stored by the loop above, so it has to run after it. With a share of 0.75,
    // site phases of 20, 30 and 50 become 15, 22.5 and 37.5; a cabinet left out of the split has
    // share 0 and gets 0 on each phase.
    const double share = c.cab_ctrl.scale.load();
    const bool gets = cabinet_usable(c) && share > 0.0;
    for (int i = 0; i < 3; ++i) c.cab_ctrl.pcs_exp_phasepower[i] = gets ? site[i] * share : 0.0;
    EMS_LOG(LOG_INFO, "分相模式: Cab no: %s, 动态比例: %f, A相: %lf, B相: %lf, C相: %lf", c.no, share,
            c.cab_ctrl.pcs_exp_phasepower[0].load(), c.cab_ctrl.pcs_exp_phasepower[1].load(),
            c.cab_ctrl.pcs_exp_phasepower[2].load());
  });
}

void ac_set_power() {
  dev_info_all_t *dev = get_dev_info_all_var();
  cal_and_set_pv_power(dev);
  cal_scale_and_set_lc_power(dev);
}


// Release here and acquire in the getter let a thread that sees the new mode also see what was
// written before it was set.
void set_ac_handover_mode(int mode) { g_handover_mode.store(mode, std::memory_order_release); }
int ac_handover_mode() { return g_handover_mode.load(std::memory_order_acquire); }

// Sends 0 straight to each listed PV unit, online or not, without going through power_set. A
// failure does not end the loop, so the remaining units are still told to stop; the result is -1
// if at least one command failed and 0 for an empty list.
int ac_pv_stop() {
  dev_info_all_t *dev = get_dev_info_all_var();
  if (dev == nullptr) {
    EMS_LOG(LOG_ERR, "ac_pv_stop: get_dev_info_all_var is NULL");
    return -1;
  }
  int result = 0;
  each_pv(dev, [&](_pv_t &pv) {
    if (pe_set_power(pv.no, 0.0) != 0) {
      EMS_LOG(LOG_ERR, "Pv设备：%s :下发 0 功率失败", pv.no);
      BUSINESS_LOG(3, AC_ID_0020, pv.no, "[交流耦合]: Pv设备：%s :下发 0 功率失败", pv.no);
      result = -1;
    } else {
      EMS_LOG(LOG_INFO, "Pv设备：%s :下发 0 功率", pv.no);
      BUSINESS_LOG(5, AC_ID_0020, pv.no, "[交流耦合]: Pv设备：%s :下发 0 功率", pv.no);
    }
  });
  return result;
}

}  // namespace microgrid
