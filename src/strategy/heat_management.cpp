// Thermal management: the thread "heat_task" and its three controls.
#include "strategy/heat_management.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "adapter/pe.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/strategy.h"
#include "tagdb/short_interface.h"

namespace {

// Seconds between passes when "HeatCtrCycle" is zero or negative.
constexpr int kDefaultCycleS = 10;
constexpr int kDaySeconds = 86400;
// The exact placeholder value is compared later. A reading replaces it only when strictly above
// it, so a reading that is not a number leaves it in place too.
constexpr float kNoMax = -666.0f;  // no highest rack temperature read
constexpr float kNoMin = 666.0f;   // no lowest rack temperature read
constexpr const char *kWorkModeText = "(0:待机; 1:制冷; 2:制热; 3:自循环; 4:全自动)";

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

// The module times, in monotonic seconds; empty: never. Touched by
// "heat_task" alone (and by tests between passes).
std::mutex g_times_mu;  // only so that a test's reset and a pass never meet
std::optional<int64_t> g_ac_last_active;
std::optional<int64_t> g_fan_last_active;
// 1 can stand for none because only values of 0 or less are ever refused. Atomic because
// heat_cycle_s touches it without g_times_mu.
std::atomic<int> g_logged_cycle{1};  // the last "HeatCtrCycle" refused and logged (1: none)

int64_t mono_s() { return static_cast<int64_t>(vb::clock().mono_ms() / 1000); }

// The band is closed below and open above: -0.001 counts as idle, 0.001 as active. A value that is
// not a number fails both comparisons and is idle.
bool power_active(double p) { return p < -0.001 || p >= 0.001; }

int ems_int(const char *tag) { return dev_get_dev_tag_int("EMS", tag); }

// The device numbers of one cabinet's thermal control: settings D, battery
// B, TMS T and PCS P, of the local cabinet or of member lc.
struct ThermalDevices {
  // Thresholds and switches are read through d, so each member is controlled by its own settings;
  // a member numbered "X" has its battery at "X.BMS".
  std::string d, b, t, p;
  explicit ThermalDevices(const lc_it *lc) {
    if (lc == nullptr) {
      d = "EMS", b = "BMS", t = "TMS", p = "PCS";
    } else {
      d = lc->no;
      b = d + ".BMS", t = d + ".TMS", p = d + ".PCS";
    }
  }
};

// The tag holds the mode asked for, and the next pass takes it as its current state. The command's
// result is not used here; tms_set_mode_api logs a failure.
void set_state(const ThermalDevices &dev, int mode) {
  dev_set_dev_tag_int(dev.d.c_str(), "TMSCtrlState", mode);
  tms_set_mode_api(mode, dev.t.c_str());
}

// The self-circulation check: on while asked for, off again when the spread
// is small enough (in the same pass when it already is).
void self_loop_check(const ThermalDevices &dev, int cur, float spread) {
  // Two limits keep the circulation from flapping. With start 5 and end 3, a spread of 6 starts
  // it, 4 keeps it running once started, and 3 ends it; from standby a spread of 4 stays in
  // standby.
  const float start = static_cast<float>(dev_get_dev_tag_int(dev.d.c_str(), "StartSelfLoopDiff"));
  const float end = static_cast<float>(dev_get_dev_tag_int(dev.d.c_str(), "EndSelfLoopDiff"));
  // The enable switch is asked only for a start; circulation already running goes on until the
  // spread falls to the end limit.
  if (cur == TMS_CYCLE || (dev_get_dev_tag_int(dev.d.c_str(), "EnSelfLoopDiff") != 0 && spread >= start)) {
    set_state(dev, TMS_CYCLE);
    if (spread <= end) set_state(dev, TMS_STANDBY);
  } else {
    set_state(dev, TMS_STANDBY);
  }
}

// The threshold set in force: working ("W") or standby ("S").
struct Thresholds {
  // thresholds() fills this by position, so the order of the fields must match its return
  // statement.
  float start_hot, end_hot, start_cool, end_cool;
  int dist_cool, dist_hot;
};

// The prefix joins the name: "StartHot" is read as "WStartHot" while working and "SStartHot" in
// standby.
Thresholds thresholds(const std::string &d, bool working) {
  const std::string k = working ? "W" : "S";
  auto get = [&](const char *name) { return dev_get_dev_tag_int(d.c_str(), (k + name).c_str()); };
  return {static_cast<float>(get("StartHot")), static_cast<float>(get("EndHot")),
          static_cast<float>(get("StartCool")), static_cast<float>(get("EndCool")), get("DistCool"),
          get("DistHot")};
}

// The members of list the thermal control runs for: type 1 (virtual local
// controller).
template <class F>
void for_each_vlc(const vb::LcListSnapshot &list, F f) {
  for (const lc_it &m : list)
    if (m.type == eLC_TYPE_VLC) f(m);
}

}  // namespace

// ---- commands ----------------------------------------------------------------------------

int tms_set_mode_api(int mode, const char *dev_no) {
  const int ret = pe_set_value(dev_no, "set_mode", mode);
  if (ret != 0)
    EMS_LOG(LOG_ERR, "tms_set_mode_api failed, ret=%d, dev_no=%s, function=%s, value=%d", ret, dev_no, "set_mode",
            mode);
  return ret;
}

int tms_set_temp_api(int mode, int value, const char *dev_no) {
  // Only cooling and heating have a set-point command; any other mode returns -1 with nothing
  // sent.
  const char *function = mode == TMS_COOL ? "set_cool" : mode == TMS_HEAT ? "set_heat" : nullptr;
  if (function == nullptr) {
    EMS_LOG(LOG_ERR, "tms_set_temp_api failed, unsupported mode=%d", mode);
    return -1;
  }
  const int ret = pe_set_value(dev_no, function, value);
  if (ret != 0)
    EMS_LOG(LOG_ERR, "tms_set_temp_api failed, ret=%d, dev_no=%s, function=%s, value=%d", ret, dev_no, function,
            value);
  return ret;
}

int ac_set_mode_api(int mode) {
  if (mode != AC_STOP && mode != AC_START) {
    EMS_LOG(LOG_ERR, "AC input Error not the mode:%d", mode);
    return -2;
  }
  return pe_set_value("AC", "set_onoff", mode);
}

int MS_ac_set_mode_api(int mode) {
  if (mode != AC_STOP && mode != AC_START) {
    EMS_LOG(LOG_ERR, "MS_ac_set_mode_api input Error mode:%d", mode);
    return -2;
  }
  // Returned is the result of the last command sent, or 0 when no member was online; each failure
  // is logged with its device.
  int ret = 0;
  for_each_vlc(vb::lc_list_snapshot(), [&](const lc_it &m) {
    const std::string ac = std::string(m.no) + ".AC";
    if (dev_get_dev_tag_int(ac.c_str(), "Online") != 1) {
      EMS_LOG(LOG_NOTICE, "MS_ac_set_mode_api %s offline, skip", ac.c_str());
      return;
    }
    ret = pe_set_value(ac.c_str(), "set_onoff", mode);
    if (ret != 0)
      EMS_LOG(LOG_ERR, "MS_ac_set_mode_api failed, ret=%d, dev_no=%s, function=%s, value=%d", ret, ac.c_str(),
              "set_onoff", mode);
  });
  return ret;
}

// ---- the TMS ---------------------------------------------------------------------------------

void heat_management_tms(double power, const lc_it *lc) {
  // One pass of a state machine whose state is kept in "TMSCtrlState", not in this process's
  // variables: check the battery, read the rack extremes, pick the threshold set, derive the next
  // mode from the current one, then send it.
  const ThermalDevices dev(lc);
  int online = 0;
  if (dev_get_dev_tag_int_with_result(dev.b.c_str(), "Online", &online) != 0) {
    EMS_LOG(LOG_ERR, "%s device not found", dev.b.c_str());
    return;
  }
  // Without the battery there are no rack temperatures to decide from, so the unit is left in its
  // automatic mode. The switch below treats that mode like standby, so control resumes once the
  // battery is back.
  if (online == 0) {
    set_state(dev, TMS_AUTO);
    EMS_LOG(LOG_ERR, "%s offline, TMS Current WorkMode:[%d]%s", dev.b.c_str(), TMS_AUTO, kWorkModeText);
    return;
  }
  // A reading that fails keeps its placeholder, as one out of range does.
  float max = kNoMax, min = kNoMin;
  double v = 0;
  if (dev_get_dev_tag_float_with_result(dev.b.c_str(), "RackMaxTemp", &v) == 0 && v > kNoMax)
    max = static_cast<float>(v);
  if (dev_get_dev_tag_float_with_result(dev.b.c_str(), "RackMinTemp", &v) == 0 && v < kNoMin)
    min = static_cast<float>(v);
  // One missing extreme is enough to stop: the spread and the comparisons below would otherwise
  // work on a placeholder, for example -666 - 666 = -1332.
  if (max == kNoMax || min == kNoMin) {
    set_state(dev, TMS_STANDBY);
    EMS_LOG(LOG_ERR, "BMS error ");
    return;
  }
  const Thresholds th = thresholds(dev.d, power_active(power));
  // A state that cannot be read counts as standby, from which both cooling and heating can start.
  int cur = 0;
  if (dev_get_dev_tag_int_with_result(dev.d.c_str(), "TMSCtrlState", &cur) != 0) cur = TMS_STANDBY;
  EMS_LOG(LOG_DEBUG,
          "%s power=%f max=%f min=%f mode=%d StartCool=%f EndCool=%f StartHot=%f EndHot=%f DistCool=%d DistHot=%d",
          dev.d.c_str(), power, max, min, cur, th.start_cool, th.end_cool, th.start_hot, th.end_hot, th.dist_cool,
          th.dist_hot);
  // Stays none for an unknown mode, so neither the tag nor the unit is touched.
  enum { none, cool, heat, self_loop } next = none;
  switch (cur) {
    case TMS_STANDBY:
    case TMS_CYCLE:
    case TMS_AUTO:
      // Cooling is tested first and wins when both limits are crossed: with StartCool 30 and
      // StartHot 5, a rack from 4 to 31 degrees is cooled.
      next = max >= th.start_cool ? cool : min <= th.start_hot ? heat : self_loop;
      break;
    case TMS_COOL:
      // The end limit gives the hysteresis: with StartCool 30 and EndCool 25, cooling that began
      // at 30 goes on at 26 and ends at 25. Cooling never turns straight into heating; the
      // self-circulation check comes between and a later pass decides.
      next = max > th.end_cool ? cool : self_loop;
      break;
    case TMS_HEAT:
      next = min < th.end_hot ? heat : self_loop;
      break;
    default:
      EMS_LOG(LOG_ERR, "%s.TMSCtrlState %d is no mode, no TMS command", dev.d.c_str(), cur);
      break;
  }
  // The temperature is sent before the mode, so that cooling is not requested with an earlier
  // set-point. Both are sent again each pass while the mode lasts, which also carries a changed
  // "DistCool" to the unit; heating works the same way.
  if (next == cool) {
    dev_set_dev_tag_int(dev.d.c_str(), "TMSCtrlState", TMS_COOL);
    tms_set_temp_api(TMS_COOL, th.dist_cool, dev.t.c_str());
    tms_set_mode_api(TMS_COOL, dev.t.c_str());
  } else if (next == heat) {
    dev_set_dev_tag_int(dev.d.c_str(), "TMSCtrlState", TMS_HEAT);
    tms_set_temp_api(TMS_HEAT, th.dist_hot, dev.t.c_str());
    tms_set_mode_api(TMS_HEAT, dev.t.c_str());
  } else if (next == self_loop) {
    self_loop_check(dev, cur, max - min);
  }
  EMS_LOG(LOG_DEBUG, "TMS Current WorkMode:[%d]%s", dev_get_dev_tag_int(dev.d.c_str(), "TMSCtrlState"),
          kWorkModeText);
}

// ---- the air conditioner -----------------------------------------------------------------------

namespace vb::strategy {

// All arguments are in seconds, now being the time of day. Both ends of the window belong to it.
bool aircond_window_holds(int start, int end, int ahead, int delay, int now) {
  // A segment of no length is never widened into a window by its margins.
  if (start == end) return false;
  // On a line from the segment's start: the window is [start - ahead,
  // end + delay], the end a day later where the segment runs past midnight.
  const int64_t from = static_cast<int64_t>(start) - ahead;
  // For 22:00 to 02:00 with margins of 600 the window is 78600 to 94200. At 01:00 now is 3600,
  // which lies outside, but a day later it is 90000, inside.
  const int64_t to = static_cast<int64_t>(end < start ? end + kDaySeconds : end) + delay;
  if (to - from >= kDaySeconds) return true;
  // The neighbouring days catch margins that cross midnight: a start at 00:05 with ahead 600 gives
  // from = -300, and 23:58 (86280) matches as -120.
  for (int64_t t = now - kDaySeconds; t <= now + kDaySeconds; t += kDaySeconds)
    if (from <= t && t <= to) return true;
  return false;
}

}  // namespace vb::strategy

namespace {

// Whether a period of the plan (widened by the margins) holds the time.
bool in_plan_window(int ahead, int delay) {
  const int now = get_seconds_of_today();
  // Bounds the configured count to the array; a negative count gives no segments.
  const int segs = std::min(std::max(get_tou_max_num(), 0), USERCFG_TOU_SEG_MAX);
  for (int i = 0; i < segs; ++i) {
    const tou_seg_t &s = g_usercfg_variant.tou[i];
    const int start = s.StHour * 3600 + s.StMin * 60;
    const int end = s.EnHour * 3600 + s.EnMin * 60;
    if (vb::strategy::aircond_window_holds(start, end, ahead, delay, now)) return true;
  }
  return false;
}

}  // namespace

void check_aircond_startstop(double powernow) {
  int ahead = ems_int("AirCondAheadTime") * 60;
  int delay = ems_int("AirCondDelayTime") * 60;
  const int64_t now = mono_s();
  const int control = ems_int("ControlMode");
  const int strategy = ems_int("StratagyType");
  // Stands for a control mode other than 0 and 1: the unit then runs.
  int run = AC_START;
  {
    std::lock_guard lk(g_times_mu);
    // Here the power decides; the remaining case, control mode 1 with strategy type 0, follows the
    // plan's periods.
    if (control == 0 || (control == 1 && strategy != 0)) {
      if (power_active(powernow)) {
        g_ac_last_active = now;
      } else if (!g_ac_last_active || now - *g_ac_last_active > delay) {
        // Never active means stop at once. With a delay of 300 s and the last activity at 1000,
        // the unit still runs at 1300 and stops at 1301.
        run = AC_STOP;
      }
    } else if (control == 1) {
      // A negative margin would narrow the periods, so it counts as 0.
      if (ahead < 0 || delay < 0) {
        EMS_LOG(LOG_ERR, "Error, invalid AIR_COND_XXX_TIME: %d, %d", ahead, delay);
        ahead = std::max(ahead, 0);
        delay = std::max(delay, 0);
      }
      // The plan branch does not read the stamp itself; it serves the power branch, which after a
      // change of mode still grants the delay from the last planned run.
      if (in_plan_window(ahead, delay))
        g_ac_last_active = now;
      else
        run = AC_STOP;
    }
  }
  dev_set_dev_tag_int("EMS", "AirCondStartStopCtrl", run);
  if (get_cabinet_info()->en_lc != 0)
    MS_ac_set_mode_api(run);
  else
    ac_set_mode_api(run);
}

void heat_management_ac(double power, int) { check_aircond_startstop(power); }

// ---- the fan ------------------------------------------------------------------------------------

int fan_ctrl(const lc_it *ems_or_lc) {
  const ThermalDevices dev(ems_or_lc);
  const char *d = dev.d.c_str();
  const char *p = dev.p.c_str();
  const int64_t now = mono_s();
  std::lock_guard lk(g_times_mu);
  if (dev_get_dev_tag_int(d, "EnDraughtFanPower") == 1) {
    const double power = dev_get_dev_tag_float(p, "ActivePower");
    // The magnitude counts, so charging and discharging both call for the fan.
    if (std::fabs(power) >= dev_get_dev_tag_int(d, "DFanPowerThreShold")) {
      g_fan_last_active = now;
      EMS_LOG(LOG_NOTICE, "%s.%s enable,%s.ActivePower=%f", d, "EnDraughtFanPower", p, power);
    } else {
      EMS_LOG(LOG_NOTICE, "%s.%s disable", d, "EnDraughtFanPower");
    }
  }
  // Temperature is asked only when power has not already stamped this second. An empty stamp
  // differs from now, so the test also runs before any activity.
  if (g_fan_last_active != now) {
    if (dev_get_dev_tag_int(d, "EnDraughtFanTem") == 1) {
      const double igbt = dev_get_dev_tag_float(p, "IGBTTemp");
      if (igbt >= dev_get_dev_tag_int(d, "DFanTemThreShold")) {
        g_fan_last_active = now;
        EMS_LOG(LOG_NOTICE, "%s.%s enable,%s.IGBTTemp=%f", d, "EnDraughtFanTem", p, igbt);
      }
    } else {
      EMS_LOG(LOG_NOTICE, "%s.%s disable", d, "EnDraughtFanTem");
    }
  }
  const int fan = dev_get_dev_tag_int(d, "Fan");
  // "DeadTime" is in seconds: with 60 and a stamp at 500 the fan runs through 560 and is switched
  // off at 561. The tag is written only when it has to change.
  if (!g_fan_last_active || now - *g_fan_last_active > dev_get_dev_tag_int(d, "DeadTime")) {
    if (fan != 0) dev_set_dev_tag_int(d, "Fan", 0);
  } else if (fan == 0) {
    dev_set_dev_tag_int(d, "Fan", 1);
  }
  return 0;
}

// ---- the thread ---------------------------------------------------------------------------------

namespace vb::strategy {

int heat_cycle_s(void) {
  const int cycle = ems_int("HeatCtrCycle");
  if (cycle > 0) {
    g_logged_cycle = 1;
    return cycle;
  }
  // The exchange logs a refused value once: 0 on every pass gives one line, a change to -5
  // another. A valid period resets the memory, so the same bad value is reported anew afterwards.
  if (g_logged_cycle.exchange(cycle) != cycle)
    EMS_LOG(LOG_ERR, "EMS.HeatCtrCycle %d is not a period: every %d s instead", cycle, kDefaultCycleS);
  return kDefaultCycleS;
}

void heat_management_pass(void) {
  // The TMS and the air conditioner follow the expected power, while fan_ctrl reads the measured
  // power of its own PCS.
  const double power = dev_get_dev_tag_float("EMS", "ExpectPower");
  const bool tms = ems_int("EnableAutoCool") != 0;
  const bool ac = ems_int("EnableAirCond") != 0;
  // One list for the whole pass, however often it is reloaded meanwhile.
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  // The air conditioner is decided once per pass, not per member, since check_aircond_startstop
  // passes the command on to the members itself. A list without any type 1 member still gets that
  // decision, but no TMS or fan control.
  if (!members.empty()) {
    if (tms) for_each_vlc(members, [&](const lc_it &m) { heat_management_tms(power, &m); });
    if (ac) heat_management_ac(power, 0);
    for_each_vlc(members, [](const lc_it &m) { fan_ctrl(&m); });
  } else {
    if (tms) heat_management_tms(power, nullptr);
    if (ac) heat_management_ac(power, 0);
    fan_ctrl(nullptr);
  }
}

void heat_management_reset_for_test(void) {
  std::lock_guard lk(g_times_mu);
  g_ac_last_active.reset();
  g_fan_last_active.reset();
  g_logged_cycle = 1;
}

}  // namespace vb::strategy

int heat_management_main(int en_lc) {
  try {
    // The cabinet key "en_lc" is read where it matters, each pass.
    static_cast<void>(en_lc);
    const bool started = worker().start("heat_task", [](std::stop_token stop) {
      while (!stop.stop_requested()) {
        vb::strategy::heat_management_pass();
        // The period is read again after each pass, so a new setting applies from the next wait.
        // Widening before the multiplication keeps a long period from overflowing int.
        vb::sleep_ms(static_cast<int64_t>(vb::strategy::heat_cycle_s()) * 1000, stop);
      }
    });
    if (!started) EMS_LOG(LOG_INFO, "heat_task runs already");
  } catch (const std::system_error &) {
    // A thread that cannot be created is only logged; the caller gets 0 in this case as well.
    EMS_LOG(LOG_ERR, "create heat_management_task failed");
  }
  return 0;
}

void heat_management_stop(void) { worker().stop(); }
