/*
 * Limits a site power request, stores it as the site target and sends every cabinet's own target
 * to its PCS and MPPT chargers. Targets and sending are separate: the cabinet callbacks first
 * write pcs_exp_power, bms_exp_power and mppt_exp_power into the shared model, and the site
 * senders then walk the cabinets and send what they find there. A site sender therefore does not
 * split its request, so the cabinet targets must be current before it runs. PCS targets go out
 * before MPPT targets where both are sent, because the PV limit under a charging prohibition reads
 * the limited PCS target. The two verified stops repeat zero targets until the measured powers
 * agree, while the engine's final stop writes to the devices directly.
 */
#include "microgrid/distribution.h"

#include <algorithm>
#include <cmath>

#include "adapter/pe.h"
#include "ems/actuation.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/iterators.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/power_bounds.h"
#include "microgrid/pv_regulation.h"
#include "microgrid/senders.h"
#include "microgrid/soc_window.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

// Both stop limits are compared with the elapsed time between tries, so a stop can last a little
// longer than its limit.
constexpr int64_t kPcsStopLimitMs = 9000;
constexpr int64_t kMpptStopLimitMs = 30000;
constexpr int64_t kRetryMs = 1000;
constexpr int kMpptSpacingS = 1;
constexpr int kMpptResendS = 10;
constexpr int kPcsResendExtraS = 10;

// The stops block the engine thread that normally refreshes the model, so without this hook their
// checks would go on comparing the same measured values.
void (*g_stop_check_refresh)() = nullptr;

// Appends to the DC engine's trace buffer once the engine made it.
#define DC_TRACE(...)                                             \
  do {                                                            \
    if (micro_log != nullptr) UD_log_sprintf(micro_log, __VA_ARGS__); \
  } while (0)

// A prohibited direction ("EMS.ProhibiteCha" / "EMS.ProhibiteDisc", or the
// protections' words) goes to 0, in every control mode.
double unprohibited(double e) { return direction_prohibited_now(e) ? 0.0 : e; }

// Applies the limits of this cycle first and what the cabinet can take now second, so the tighter
// one wins: a request of 80 with a set limit of 60 and an actual limit of 50 leaves 50. The
// prohibition comes last and can only turn the result into 0.
double cabinet_limited(const cabinet_inside_t &cab, double e) {
  const _ctrl &c = cab.cab_ctrl;
  e = cap_discharge(finite_or_0(e), c.pcs_discharge_max_set.load());
  e = cap_charge(e, c.pcs_charge_max_set.load());
  e = cap_discharge(e, c.pcs_discharge_max_actual.load());
  return unprohibited(cap_charge(e, c.pcs_charge_max_actual.load()));
}

// The last_time stamps and the stop limits all use this monotonic clock; a wall-clock time must
// not be mixed in.
int64_t now_ms() { return static_cast<int64_t>(vb::clock().mono_ms()); }

int flag_of(void *arg) { return arg != nullptr ? *static_cast<int *>(arg) : 0; }

// The spacing and resend period of a send with the flag: a stop's zero
// goes out at once; the resend flag waits for the spacing.
int spacing_for(int flag, int spacing) { return flag == kSendNow ? 0 : spacing; }
// A period of -1 is what lets an unchanged value go out again. With sleep_pcs 5, a PCS send gets
// spacing 5 and resend 15 for flag 0, 5 and -1 for flag 1, and 0 and -1 for kSendNow.
int resend_for(int flag, int resend) { return flag == 1 || flag == kSendNow ? -1 : resend; }

// Waits before the next try of a stop; false once the engine is asked to stop.
bool retry_wait() { return vb::sleep_ms(kRetryMs, command_stop()); }

// The export allowance of the strategy in force, 0 when it has none.
int surplus_allowance() {
  // Under the time-of-use strategy the allowance counts only while the current segment is itself a
  // surplus-to-grid one; without a current segment it is 0.
  const int strategy = microgrid_ctrl.choose_func.load();
  const TOU_local_info_t *tou = microgrid_ctrl.current_tou_info;
  if (strategy == kStrategyTou && tou != nullptr && tou->strategy.load() == kTouSurplus2Grid) return tou->SurplusToGrid.load();
  if (strategy == kStrategySurplus2Grid) return microgrid_ctrl.SurplusPower.load();
  return 0;
}

// With an export allowance the battery may not feed the grid: PV beyond
// the battery's charge is the output, the battery at most carries the
// load, and the cabinet never charges from the grid.
double surplus_rule(const cabinet_inside_t &cab, double e) {
  // Example with a load share of 50 and an allowance of 30: with PV 40, a request of 60 becomes
  // 50, so the battery adds only the missing 10. With PV 70, a request of 90 becomes 70 and the
  // battery rests. With PV 40, a request of 30 stays, and the other 10 charge the battery.
  // EnBatteryNet 1 leaves a request above the PV output as it is.
  const int allowance = surplus_allowance();
  if (allowance == 0) return e;
  const double m = finite_or_0(cab.cab_data.mppt_out_power.load());
  const double l = finite_or_0(cab.cab_data.support_load_power.load());
  if (e <= m) {
    DC_TRACE(" \n<Cab:%s 电池在充电, 柜期望功率:%lf>\n", cab.no, e);
  } else if (microgrid_ctrl.EnBatteryNet.load() != 1) {
    if (m <= l) {
      e = l;
      DC_TRACE(" \n<Cab:%s 电池在放电, 柜期望功率:%lf>\n", cab.no, e);
    } else if (m <= l + allowance) {
      e = m;
      DC_TRACE(" \n<Cab:%s 上网优先，电池静置, 柜期望功率:%lf>\n", cab.no, e);
    }
  }
  // A negative request would draw from the grid: -20 becomes 0, and the battery is left with the
  // PV alone.
  return std::max(e, 0.0);
}

// Zeroes every cabinet's target of one kind.
void zero_cabinets(cab_func_t reset) { traverse_cab_dev_func(reset); }

// 1 when some cabinet's check reports a difference (the first ends the walk).
int any_differs(cab_func_t check) {
  const Cabinet_t &cabs = dev_info_all.cabinet_info;
  // The clamp keeps a wrong count from indexing past the cabinet array; empty slots are skipped
  // below.
  const int n = std::clamp(cabs.num, 0, kCabinetMax);
  for (int i = 0; i < n; ++i)
    if (cabs.cabinet_inside[i] != nullptr && check(cabs.cabinet_inside[i]) != 0) return 1;
  return 0;
}

void refresh_for_check() {
  if (g_stop_check_refresh != nullptr) g_stop_check_refresh();
}

// The casts cut towards 0, so 0.9 and -0.9 both match a set-point of 0 while 1.0 does not. Values
// just either side of a whole number, such as 4.99 and 5.0, count as different. The finite check
// comes first because casting NaN or infinity to an integer is undefined.
bool differs_in_whole_kw(double measured, double set) {
  return static_cast<long long>(finite_or_0(measured)) != static_cast<long long>(finite_or_0(set));
}

// Every path that stores a site PCS target from a request goes through here. With
// dischargeMaxPower 100, a request of 120 gives 100, or 0 while discharge is prohibited.
double site_limited(double power) {
  return unprohibited(cap_charge(cap_discharge(finite_or_0(power), microgrid_ctrl.dischargeMaxPower.load()),
                                 microgrid_ctrl.chargeMaxPower.load()));
}

// The cabinet's set-point on its own device's "SetPower" (master/slave control).
void master_slave_setpoint(const cabinet_inside_t &cab, double v) {
  if (get_cabinet_info()->ctrl_mode.load() == 1) dev_set_dev_tag_float(cab.no, "SetPower", v);
}

}  // namespace

void set_stop_check_refresh(void (*refresh)()) { g_stop_check_refresh = refresh; }

// ---- site senders ----------------------------------------------------------------

int PCS_set_power(double power_exp, int flag) {
  // Replaced before the tag write below, so that the published request is a finite number too.
  if (!std::isfinite(power_exp)) {
    EMS_LOG(LOG_ERR, "PCS site request %f is not a number: 0 kW instead", power_exp);
    power_exp = 0.0;
  }
  // The tag carries the request before the limits: 120 with a site limit of 100 shows 120 here,
  // while pcs_exp_power becomes 100.
  dev_set_dev_tag_float("EMS", "LocalCtrlPower", power_exp);
  DC_TRACE("\n<PCS 期望功率 = %lf\n", power_exp);
  const double power = site_limited(power_exp);
  const double dis = microgrid_ctrl.dischargeMaxPower.load();
  const double chg = microgrid_ctrl.chargeMaxPower.load();
  DC_TRACE("系统最大放电功率：%lf, 系统最大充电功率:%lf\nPCS 限制后功率 = %lf (负充正放)>\n", dis, chg, power);
  BUSINESS_LOG(5, DC_ID_0008, nullptr,
               "[直流耦合]: 系统最大放电功率：%lf, 系统最大充电功率:%lf PCS 限制后功率 = %lf (负充正放)", dis, chg, power);
  microgrid_ctrl.pcs_exp_power.store(power, std::memory_order_release);
  // Sends the targets already stored in the cabinets; the site value just written is not divided
  // among them. A caller that wants a new split first runs a setter such as
  // cabinet_pcs_exp_power_set, otherwise the previous cabinet targets go out again.
  traverse_cab_dev_func_arg(set_all_pcs_exp_power, &flag);
  return 0;
}

int MPPT_set_power(double exp_power, int flag) {
  // Returns before the cabinets are walked: nothing is sent, and their mppt_exp_power and
  // power_set keep their values.
  if (microgrid_cfg.en_photovoltaic.load() == 0) {
    microgrid_ctrl.mppt_exp_power = 0.0;
    DC_TRACE(" \n<禁用光伏>\n");
    return 0;
  }
  exp_power = finite_or_0(exp_power);
  DC_TRACE(" \n<使能光伏\nMPPT期望功率:%lf\n", exp_power);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 使能光伏，MPPT期望功率:%lf", exp_power);
  const double pv_max = microgrid_ctrl.pvMax.load();
  // The lower bound is applied last, so a negative pvMax gives 0 and not a negative target.
  const double power = std::max(std::min(exp_power, finite_or_0(pv_max)), 0.0);
  DC_TRACE("光伏总最大功率%lf\nMPPT 限制后功率 = %lf>\n", pv_max, power);
  BUSINESS_LOG(5, DC_ID_0008, nullptr, "[直流耦合]: 光伏总最大功率%lf MPPT 限制后功率 = %lf", pv_max, power);
  microgrid_ctrl.mppt_exp_power = power;
  // The order matters: the distribution writes each charger's power_set, which the second walk
  // sends. Swapped, the chargers would get the values of the previous cycle.
  traverse_cab_dev_func(mppt_power_distribution);
  traverse_cab_dev_func_arg(traverse_mppt_callback_power_set, &flag);
  return 0;
}

int pcs_stop() {
  const int64_t start = now_ms();
  // One try: the cabinet targets are zeroed first because PCS_set_power sends those and not its
  // argument. PCS_set_power returns 0 on every path, so the result of a try rests on the
  // comparison of measured and set power.
  auto failed = [] {
    zero_cabinets(pcs_power_reset);
    return PCS_set_power(0.0, kSendNow) == 0 && any_differs(pcs_power_check_power) != 0;
  };
  if (!failed()) return 0;
  for (;;) {
    if (!retry_wait()) return 1;
    if (!failed()) return 0;
    // Checked only after a failed try, so the devices get a last chance to report 0 before the
    // stop gives up.
    if (now_ms() - start > kPcsStopLimitMs) return 1;
  }
}

int mppt_stop() {
  DC_TRACE("\n光伏停摆 目前只是写0功率, 不关机");
  if (microgrid_cfg.en_photovoltaic.load() == 0) return 0;
  const int64_t start = now_ms();
  auto send_and_check = [] {
    // The cabinet targets must already be 0 here, since MPPT_set_power distributes those and not
    // its argument.
    return MPPT_set_power(0.0, kSendNow) == 0 && any_differs(mppt_power_check_power) != 0;
  };
  zero_cabinets(mppt_power_reset);
  bool failed = send_and_check();
  while (failed && now_ms() - start < kMpptStopLimitMs) {
    // True during whole seconds 0, 6, 12, 18 and 24 of the stop. Between these the targets stay 0
    // anyway, because mppt_power_distribution stores back its clamped target and 0 stays 0.
    if (((now_ms() - start) / 1000) % 6 == 0) zero_cabinets(mppt_power_reset);
    // A stop request leaves failed set, so the function reports 1 although the zeros were sent.
    if (!retry_wait()) break;
    failed = send_and_check();
  }
  if (!failed) return 0;
  DC_TRACE("\n光伏功率下发接口无效");
  return 1;
}

// Goes past the paced senders, so neither spacing nor resend period can hold a zero back, and
// there is no wait for the devices to follow.
void stop_all_setpoints() {
  microgrid_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
  microgrid_ctrl.mppt_exp_power = 0.0;
  dev_set_dev_tag_float("EMS", "LocalCtrlPower", 0.0);
  const bool phases = microgrid_ctrl.EnPhaseCtrl.load() != 0;
  const bool pv = microgrid_cfg.en_photovoltaic.load() != 0;
  const int64_t now = now_ms();
  each_cabinet([&](int, cabinet_inside_t &cab) {
    cab.cab_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
    cab.cab_ctrl.mppt_exp_power = 0.0;
    master_slave_setpoint(cab, 0.0);
    for (int i = 0; i < std::clamp(cab.pcs.num, 0, kDevListMax); ++i) {
      _pcs_t &pcs = cab.pcs.dev[i];
      pe_set_power(pcs.no, 0.0);
      if (phases)
        for (const char *phase : {"set_power_A", "set_power_B", "set_power_C"}) pe_set_value(pcs.no, phase, 0.0);
      // The direct write is recorded by hand as the last send. Otherwise a later paced send would
      // compare its value and its spacing with a set-point that is no longer in force.
      pcs.info.pcs_ctrl.last_set_power = 0.0;
      pcs.info.pcs_ctrl.last_time = now;
    }
    // Leaves only this cabinet's step of the walk; the next cabinet still gets its PCS zeros.
    if (!pv) return;
    for (int i = 0; i < std::clamp(cab.mppt.num, 0, kDevListMax); ++i) {
      _mppt_t &m = cab.mppt.dev[i];
      // power_set is what traverse_mppt_callback_power_set sends, so an old value left here could
      // go out again on its next call.
      m.info.mppt_ctrl.power_set = 0.0;
      pe_set_power(m.no, 0.0);
      m.info.mppt_ctrl.last_set_power = 0.0;
      m.info.mppt_ctrl.last_time = now;
    }
  });
  DC_TRACE("\n<stop: every PCS and MPPT set-point 0>\n");
  EMS_LOG(LOG_NOTICE, "dc_microgrid stops: every PCS and MPPT set-point written 0");
}

// The site target must be 0 before the walk, because cabinet_pcs_exp_power_set derives each
// cabinet's target from it. With flag 0, unchanged zeros are subject to the normal spacing and
// resend period.
void stop_power_allocation() {
  microgrid_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
  microgrid_ctrl.mppt_exp_power = 0.0;
  zero_cabinets(mppt_power_reset);
  traverse_cab_dev_func(cabinet_pcs_exp_power_set);
  PCS_set_power(0.0, 0);
  MPPT_set_power(0.0, 0);
}

// Besides returning the sum, this rewrites each cabinet's bms_exp_power. The homing reads the
// cabinets' actual charge and discharge limits, so those must be up to date before the call.
double cabinet_bms_centering() {
  double sum = 0.0;
  traverse_cab_dev_func_arg(cabinet_homingAlgorithmSOC, &sum);
  return sum;
}

void cabinet_bms_protect() {
  each_cabinet([](int i, cabinet_inside_t &cab) {
    DC_TRACE("\ncab[%d]\n", i);
    BMS_protect_to_ctrl_PCS(&cab);
  });
}

// Leaves the site pcs_exp_power untouched, unlike set_pcs_exp_out_power; a later set_pcs_power
// would overwrite these cabinet targets from the old site value.
int PCS_set_power_cab(double power_exp) {
  const double power = site_limited(power_exp);
  each_cabinet([power](int, cabinet_inside_t &cab) { test_pcs_set_power(&cab, power); });
  return 0;
}

// Prepares the split that PCS_set_power sends afterwards: a limited request of 100 gives a cabinet
// with scale 0.25 a target of 25.
int set_pcs_exp_out_power(double pcs_exp_power) {
  microgrid_ctrl.pcs_exp_power.store(site_limited(pcs_exp_power), std::memory_order_release);
  traverse_cab_dev_func(cabinet_pcs_exp_power_set);
  return 0;
}

// ---- per-cabinet callbacks -----------------------------------------------------------

int set_pcs_power(cabinet_inside_t *cab) {
  // The scale is the cabinet's fraction of the site power. The cabinet's own limits are not
  // applied here but in set_all_pcs_exp_power.
  const double v = microgrid_ctrl.pcs_exp_power.load(std::memory_order_acquire) * cab->cab_cfg.scale.load();
  cab->cab_ctrl.pcs_exp_power.store(finite_or_0(v), std::memory_order_release);
  return 0;
}

int cabinet_pcs_exp_power_set(cabinet_inside_t *cab) {
  set_pcs_power(cab);
  const double v = cab->cab_ctrl.pcs_exp_power.load(std::memory_order_acquire);
  DC_TRACE("\ncab[%s] 期望PCS功率: %lf", cab->no, v);
  BUSINESS_LOG(5, DC_ID_0011, cab->no, "[直流耦合]: cab[%s] 期望PCS功率: %lf", cab->no, v);
  return 0;
}

int cabinet_support_load_power(cabinet_inside_t *cab) {
  const double v = finite_or_0(microgrid_data.load_power.load() * cab->cab_cfg.scale.load());
  cab->cab_data.support_load_power = v;
  DC_TRACE("\ncab[%s] 柜应支持的负载功率: %lf", cab->no, v);
  BUSINESS_LOG(5, DC_ID_0011, cab->no, "[直流耦合]: cab[%s] 柜应支持的负载功率: %lf", cab->no, v);
  return 0;
}

int cabinet_mppt_exp_power_set(cabinet_inside_t *cab) {
  _ctrl &c = cab->cab_ctrl;
  // The PV has to cover the PCS output plus the battery's charge. With 30 measured at the PCS and
  // a battery wish of -20 the target is 50, cut to 40 if mppt_power_max is 40; a discharge wish of
  // 10 gives 20. The result can be negative here, and mppt_power_distribution raises it to 0.
  double v = c.bms_charge_enabled.load() ? cab->cab_data.pcs_output_power.load() - c.bms_exp_power.load() : 0.0;
  v = std::min(finite_or_0(v), finite_or_0(c.mppt_power_max.load()));
  c.mppt_exp_power = v;
  DC_TRACE("\ncab[%s] 柜总光伏期望: %lf", cab->no, v);
  BUSINESS_LOG(5, DC_ID_0011, cab->no, "[直流耦合]: cab[%s] 柜总光伏期望: %lf", cab->no, v);
  return 0;
}

int off_grid_mppt_exp_power_func(cabinet_inside_t *cab) {
  _ctrl &c = cab->cab_ctrl;
  // Works from the target pcs_exp_power and not from the measured output, so
  // off_grid_set_pcs_power, which copies the measurement into it, has to run first. The charger
  // maximum is applied later, in mppt_power_distribution.
  const double v = c.bms_charge_enabled.load()
                       ? finite_or_0(c.pcs_exp_power.load(std::memory_order_acquire) - c.bms_exp_power.load())
                       : 0.0;
  c.mppt_exp_power = v;
  DC_TRACE("\n cab[%s] 柜总光伏期望: %lf", cab->no, v);
  BUSINESS_LOG(5, DC_ID_0013, cab->no, "[直流耦合]: cab[%s] 柜总光伏期望: %lf", cab->no, v);
  return 0;
}

int cabinet_homingAlgorithmSOC(cabinet_inside_t *cab, void *arg) {
  _ctrl &c = cab->cab_ctrl;
  const double soc = cab->cab_data.SOC_average.load();
  const double soc_max = microgrid_ctrl.SOC_max.load();
  const double soc_min = microgrid_ctrl.SOC_min.load();
  const double diff = microgrid_ctrl.SOCmaxReturnDiff.load();
  const double dis = c.pcs_discharge_max_actual.load();
  const double chg = c.pcs_charge_max_actual.load();
  // RTM_EN is passed by address, so the state the homing keeps there belongs to this cabinet and
  // must not be shared between cabinets.
  const double power = finite_or_0(homingAlgorithmSOC(soc, soc_min, soc_max, diff, dis, chg, &c.RTM_EN));
  c.bms_exp_power = power;
  // Adds without clearing, so the caller must start its sum at 0, as cabinet_bms_centering does.
  if (arg != nullptr) *static_cast<double *>(arg) += power;
  const int rtn = 0;
  DC_TRACE(" \n<BMS 归中算法\n算法相关参数: SOC平均值:%lf SOC上限:%lf SOC下限:%lf SOC上限回差:%lf BMS最大可充功率:%lf "
        "BMS最大可放功率:%lf\n算法推导当前柜BMS总期望功率:%lf> RTN:%d\n",
        soc, soc_max, soc_min, diff, chg, dis, power, rtn);
  BUSINESS_LOG(5, DC_ID_0010, cab->no,
               "[直流耦合]: <BMS 归中算法 算法相关参数: SOC平均值:%lf SOC上限:%lf SOC下限:%lf SOC上限回差:%lf "
               "BMS最大可充功率:%lf BMS最大可放功率:%lf 算法推导当前柜BMS总期望功率:%lf> RTN:%d",
               soc, soc_max, soc_min, diff, chg, dis, power, rtn);
  return 0;
}

int set_pcs_ctrl_chargepower(cabinet_inside_t *cab, void *arg) {
  if (arg == nullptr) return 0;
  const double v = *static_cast<double *>(arg) * cab->cab_cfg.scale.load();
  // The sign of the input does not matter: 100 and -100 with scale 0.4 both give -40, as charge
  // limits are held negative.
  cab->cab_ctrl.pcs_charge_max_set = -std::fabs(finite_or_0(v));
  return 0;
}

int set_pcs_ctrl_dischargepower(cabinet_inside_t *cab, void *arg) {
  if (arg == nullptr) return 0;
  // A value that is not finite closes the discharge direction with 0, whereas a null argument
  // leaves the previous limit in force.
  cab->cab_ctrl.pcs_discharge_max_set = std::max(finite_or_0(*static_cast<double *>(arg)), 0.0);
  return 0;
}

int set_cab_charge_max(cabinet_inside_t *cab, void *arg) {
  if (arg == nullptr) return 0;
  cab->cab_ctrl.pcs_charge_max_set = std::min(finite_or_0(*static_cast<double *>(arg)), 0.0);
  return 0;
}

// The limits written by the setters above stay until something writes them again, so a narrowing
// from an earlier period is undone here. The charge side is forced negative whatever sign the
// actual limit has.
int pcs_limit_reset(cabinet_inside_t *cab) {
  _ctrl &c = cab->cab_ctrl;
  c.pcs_discharge_max_set = c.pcs_discharge_max_actual.load();
  c.pcs_charge_max_set = -std::fabs(c.pcs_charge_max_actual.load());
  return 0;
}

int pcs_power_reset(cabinet_inside_t *cab) {
  cab->cab_ctrl.pcs_exp_power.store(0.0, std::memory_order_release);
  return 0;
}

int mppt_power_reset(cabinet_inside_t *cab) {
  cab->cab_ctrl.mppt_exp_power = 0.0;
  return 0;
}

int set_bms_power_zero(cabinet_inside_t *cab) {
  cab->cab_ctrl.bms_exp_power = 0.0;
  return 0;
}

int get_mppt_power(cabinet_inside_t *cab, void *arg) {
  if (arg == nullptr) return 0;
  // A cabinet whose battery is to discharge contributes that discharge in place of its PV: with PV
  // 35, a wish of -20 adds 35 and a wish of 10 adds 10.
  const double bms = cab->cab_ctrl.bms_exp_power.load();
  *static_cast<double *>(arg) += bms <= 0.0 ? cab->cab_data.mppt_out_power.load() : bms;
  return 0;
}

int pcs_power_check_power(cabinet_inside_t *cab) {
  refresh_for_check();
  const int n = std::clamp(cab->pcs.num, 0, kDevListMax);
  for (int i = 0; i < n; ++i) {
    const pcs_info_t &p = cab->pcs.dev[i].info;
    // An offline PCS cannot confirm anything and is skipped, so a cabinet with no PCS online
    // counts as agreeing and does not hold up a stop.
    if (p.pcs_data.on_line.load() != 0 &&
        differs_in_whole_kw(p.pcs_data.out_power.load(), p.pcs_ctrl.out_power_set.load()))
      return 1;
  }
  return 0;
}

// There is no online test here, so each listed charger takes part. The comparison is with
// power_set, the target this code wrote itself, which during a stop is 0.
int mppt_power_check_power(cabinet_inside_t *cab) {
  refresh_for_check();
  const int n = std::clamp(cab->mppt.num, 0, kDevListMax);
  for (int i = 0; i < n; ++i) {
    const mppt_info_t &m = cab->mppt.dev[i].info;
    if (differs_in_whole_kw(m.mppt_data.power.load(), m.mppt_ctrl.power_set.load())) return 1;
  }
  return 0;
}

int set_all_pcs_exp_power(cabinet_inside_t *cab, void *arg) {
  const int flag = flag_of(arg);
  const double limited = cabinet_limited(*cab, cab->cab_ctrl.pcs_exp_power.load(std::memory_order_acquire));
  // The limited value is stored back, so later steps such as mppt_power_distribution work with
  // what the cabinet may really do. The surplus rule's result below goes only to the PCS and is
  // not stored.
  cab->cab_ctrl.pcs_exp_power.store(limited, std::memory_order_release);
  master_slave_setpoint(*cab, limited);
  // The surplus rule may raise a discharge up to the load share or the PV
  // output: what goes out still keeps within the cabinet's limits.
  const double e = cabinet_limited(*cab, surplus_rule(*cab, limited));
  const double cab_scale = cab->cab_cfg.scale.load();
  const int spacing = spacing_for(flag, microgrid_ctrl.sleep_pcs.load());
  const int resend = resend_for(flag, microgrid_ctrl.sleep_pcs.load() + kPcsResendExtraS);
  const int n = std::clamp(cab->pcs.num, 0, kDevListMax);
  for (int i = 0; i < n; ++i) {
    _pcs_t &pcs = cab->pcs.dev[i];
    pcs_ctrl_t &ctrl = pcs.info.pcs_ctrl;
    // Both scales are fractions of the site, so their quotient is the PCS's part of the cabinet:
    // scales 0.2 and 0.4 with a cabinet power of 40 give 20. A cabinet scale of 0 makes the
    // quotient infinite or NaN, and 0 is sent.
    const double share = finite_or_0(pcs.info.pcs_cfg.scale.load() / cab_scale * e);
    if (set_power_pcs_dev(pcs.no, share, ctrl.last_set_power.load(), ctrl.last_time.load(), spacing, resend) ==
        SEND_DONE) {
      // Recorded only for a send that was done. Noting a held-back value as sent would make it
      // look unchanged next cycle and delay it until the resend period.
      ctrl.last_time = now_ms();
      ctrl.last_set_power = share;
    }
  }
  return 0;
}

int mppt_power_distribution(cabinet_inside_t *cab) {
  DC_TRACE("\ncab[%s] 柜内光伏期望", cab->no);
  _ctrl &c = cab->cab_ctrl;
  const double max = std::max(finite_or_0(c.mppt_power_max.load()), 0.0);
  // Limited to what the chargers can give and stored back below. Under a charging prohibition it
  // is limited further: a target of 60 with a PCS target of 25 becomes 25, and a PCS that is not
  // to discharge leaves 0.
  double target = std::max(std::min(finite_or_0(c.mppt_exp_power.load()), max), 0.0);
  // With charging prohibited the PV may feed what the PCS puts out, never
  // the battery.
  if (charge_prohibited_now())
    target = std::min(target, std::max(finite_or_0(c.pcs_exp_power.load(std::memory_order_acquire)), 0.0));
  c.mppt_exp_power = target;
  const int n = std::clamp(cab->mppt.num, 0, kDevListMax);
  // Leaves before the divisions by n below; the clamped target has already been stored.
  if (n == 0) return 0;
  // The regulation sees each charger's measured power along with an equal weight of 1/n, and
  // returns a set-point per charger in reg.info.
  Photovoltaic_power_adjust reg;
  Photovoltaic_adjust_init(&reg, target, microgrid_ctrl.mppt_eq.load(), microgrid_ctrl.mppt_eq_tl.load(),
                           microgrid_ctrl.mppt_eq_rt.load(), n);
  for (int i = 0; i < n; ++i)
    Photovoltaic_adjust_info_set_data(&reg, cab->mppt.dev[i].info.mppt_data.power.load(), 1.0 / n, i);
  Photovoltaic_regulation_algorithm(&reg);
  for (int i = 0; i < n; ++i) {
    _mppt_t &m = cab->mppt.dev[i];
    // Each charger is held to an equal part of the cabinet maximum: with 90 for three chargers, a
    // regulated 35 becomes 30. The 5 cut off are not handed to the others.
    const double v = std::max(std::min(finite_or_0(reg.info[i].power_set), max / n), 0.0);
    m.info.mppt_ctrl.power_set = v;
    DC_TRACE("\n  柜内光伏 %s 期望: %lf", m.no, v);
    BUSINESS_LOG(5, DC_ID_0012, m.no, "[直流耦合]: 柜内光伏 %s 期望: %lf", m.no, v);
  }
  return 0;
}

int traverse_mppt_callback_power_set(cabinet_inside_t *cab, void *arg) {
  const int flag = flag_of(arg);
  const int n = std::clamp(cab->mppt.num, 0, kDevListMax);
  for (int i = 0; i < n; ++i) {
    _mppt_t &m = cab->mppt.dev[i];
    mppt_ctrl_t &ctrl = m.info.mppt_ctrl;
    const double v = std::max(finite_or_0(ctrl.power_set.load()), 0.0);
    // The cleaned value is written back so that the switching below and mppt_power_check_power see
    // the same number that is sent.
    ctrl.power_set = v;
    if (set_power_mppt_dev(m.no, v, ctrl.last_set_power.load(), ctrl.last_time.load(),
                           spacing_for(flag, kMpptSpacingS), resend_for(flag, kMpptResendS)) == SEND_DONE) {
      ctrl.last_time = now_ms();
      ctrl.last_set_power = v;
    }
    // Runs whether or not the power went out this time, so a change in the cabinet's permission to
    // charge reaches the switch without waiting for the pacing.
    set_mppt_onoff_by_power(&m, cab->cab_ctrl.bms_charge_enabled.load());
  }
  return 0;
}

// ---- device callbacks ------------------------------------------------------------------

int traverse_pcs_callback_double_set(_pcs_t *pcs, const char *tag, void *value) {
  // The caller must pass a pointer to a double; the void pointer hides the type, and an int passed
  // here would be misread. The int variants below have the same rule the other way round. A null
  // device or value writes nothing and still returns 0.
  if (pcs != nullptr && value != nullptr) dev_set_function(pcs->no, tag, *static_cast<double *>(value));
  return 0;
}

int traverse_pcs_callback_int_set(_pcs_t *pcs, const char *tag, void *value) {
  if (pcs != nullptr && value != nullptr) dev_set_function(pcs->no, tag, *static_cast<int *>(value));
  return 0;
}

int traverse_mppt_callback_double_set(_mppt_t *mppt, const char *tag, void *value) {
  if (mppt != nullptr && value != nullptr) dev_set_function(mppt->no, tag, *static_cast<double *>(value));
  return 0;
}

int traverse_mppt_callback_int_set(_mppt_t *mppt, const char *tag, void *value) {
  if (mppt != nullptr && value != nullptr) dev_set_function(mppt->no, tag, *static_cast<int *>(value));
  return 0;
}

}  // namespace microgrid
