#include "microgrid/ac_senders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "adapter/pe.h"
#include "ems/actuation.h"
#include "logs/business_log.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/ac_steps.h"
#include "microgrid/power_bounds.h"
#include "microgrid/pv_regulation.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "tagdb/short_interface.h"

namespace microgrid {

ctrl_thread_var_t threads_var[kCabinetMax];

namespace {

constexpr int64_t kPassMs = 250;
constexpr int64_t kIdleMs = 1000;
// Intervals of the repetitions, in whole seconds: a value goes again once
// more than this has passed since it was sent.
constexpr int64_t kStatusRepeatS = 2;
constexpr int64_t kPvOnoffRepeatS = 4;
constexpr int64_t kPvPowerRepeatS = 29;
constexpr int64_t kPvRegulateRepeatS = 9;
constexpr int64_t kBreakerRepeatS = 59;
constexpr int64_t kSetpointRepeatS = 29;
// A PV target closer than this to the one last sent is not sent again.
constexpr double kPvDriftKw = 0.5;
constexpr int kNoCommand = -1;

vb::NamedWorker g_senders[kCabinetMax];

// What one sender sent last: values -1 and times 0 until the first send.
struct send_memory_t {
  int64_t status_time = 0;  // on/off or connection, one time for both
  int pv_onoff = kNoCommand;
  int64_t pv_onoff_time = 0;
  double pv_power = -1.0;
  int64_t pv_power_time = 0;
  int lcb = kNoCommand;
  int64_t lcb_time = 0;
  int dg = kNoCommand;
  int64_t dg_time = 0;
  int icb = kNoCommand;
  double power = -1.0;
  int64_t power_time = 0;
  bool phases_sent = false;  // the last set-point went out per phase
  int zero_mode = -1;        // the control mode outside automatic whose zero went out, or -1
  bool stopped = false;      // a stop state held at the last pass
};

// The inputs of one pass, loaded at its start.
struct pass_inputs_t {
  int handover_mode;  // loaded before the set-point: a mode named is the set-point's
  int onoff, connect;
  double pcs_exp_power;
  int pv_exp_onoff;
  double pv_exp_power;
  int lcb, dg, icb;
  int control_mode;
  bool stopped;  // a stop state holds (power_stop_reason)
};

int64_t now_s() { return static_cast<int64_t>(vb::clock().mono_ms() / 1000); }

cabinet_inside_t *cabinet_of(dev_info_all_t *dev, int index) {
  if (dev == nullptr || index < 0 || index >= kCabinetMax || index >= dev->cabinet_info.num) return nullptr;
  return dev->cabinet_info.cabinet_inside[index];
}

pass_inputs_t load_inputs(dev_info_all_t *dev, const cabinet_inside_t &cab) {
  const dido_ctrl_t &io = dev->dido.dev[0].info.dido_ctrl;
  return {ac_handover_mode(),
          cab.cab_ctrl.onoff.load(std::memory_order_acquire),
          cab.cab_ctrl.connect.load(std::memory_order_acquire),
          cab.cab_ctrl.pcs_exp_power.load(std::memory_order_acquire),
          microgrid_ctrl.pv_exp_onoff.load(),
          microgrid_ctrl.pv_exp_power.load(),
          io.lcb_ctrl.load(),
          io.DG_ctrl.load(),
          io.icb_ctrl.load(),
          microgrid_ctrl.ControlMode.load(),
          !power_stop_reason().empty()};
}

// The command against its feedback.
int compare_command(int command, int feedback) {
  if (command == kNoCommand || feedback == kNoCommand) return 1;
  return feedback == command ? 0 : 2;
}

// A cabinet-device tag; a cabinet without a number has none.
void cabinet_int(const cabinet_inside_t &cab, const char *tag, int v) {
  if (cab.no[0] != '\0') dev_set_dev_tag_int(cab.no, tag, v);
}
void cabinet_float(const cabinet_inside_t &cab, const char *tag, double v) {
  if (cab.no[0] != '\0') dev_set_dev_tag_float(cab.no, tag, v);
}

constexpr const char *kPhaseTags[3] = {"SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"};

void send_phases(const cabinet_inside_t &cab, int index, const double phases[3]) {
  for (int i = 0; i < 3; ++i) cabinet_float(cab, kPhaseTags[i], phases[i]);
  ac_trace("Cab: %s :Set grp[%d] phase power A = %.3f, B = %.3f, C = %.3f \n", cab.no, index, phases[0], phases[1],
           phases[2]);
  BUSINESS_LOG(5, INIT_ID_0000, cab.no, "[交流耦合]: Cab: %s :Set grp[%d] phase power A = %.3f, B = %.3f, C = %.3f ",
               cab.no, index, phases[0], phases[1], phases[2]);
}

// Nothing handed over goes out: a stop holds, or the hand-over belongs to
// another mode than the one in force.
bool hold_zero(const pass_inputs_t &in) { return in.stopped || in.handover_mode != in.control_mode; }

// The set-point this pass sends: 0 while hold_zero, and in a direction the
// site prohibits; else the handed-over one within the BMS limits.
double setpoint_of(dev_info_all_t *dev, const cabinet_inside_t &cab, int index, const pass_inputs_t &in) {
  if (hold_zero(in)) return 0.0;
  const double v = chk_avail_power_modified(dev, index, cab.cab_data.en.load(), in.pcs_exp_power);
  return direction_prohibited_now(v) ? 0.0 : v;
}

// Step 7: the set-point, when it changed or its interval ran out.
void send_setpoint(dev_info_all_t *dev, const cabinet_inside_t &cab, int index, const pass_inputs_t &in,
                   send_memory_t &m, int64_t now) {
  const double v = setpoint_of(dev, cab, index, in);
  if (v == m.power && now - m.power_time <= kSetpointRepeatS) return;
  m.power = v;
  m.power_time = now;
  if (microgrid_ctrl.phase_reflux.load() != 1.0) {
    cabinet_float(cab, "SetPower", v);
    m.phases_sent = false;
    AC_REPORT(LOG_INFO, 5, INIT_ID_0000, cab.no, "Cab: %s :Set grp[%d] avail_power = %.3f ", cab.no, index, v);
    return;
  }
  double phases[3];
  for (int i = 0; i < 3; ++i) phases[i] = finite_or_0(cab.cab_ctrl.pcs_exp_phasepower[i].load());
  cabinet_float(cab, "SetPower", v);
  fit_phases_to_setpoint(phases, v);
  send_phases(cab, index, phases);
  m.phases_sent = true;
}

// The cabinet's zero set-point at once ("SetPower", and the phases after
// per-phase sending or in per-phase mode).
void send_zero(const cabinet_inside_t &cab, int index, send_memory_t &m, int64_t now) {
  cabinet_float(cab, "SetPower", 0.0);
  AC_REPORT(LOG_INFO, 5, INIT_ID_0000, cab.no, "Cab: %s :Set grp[%d] avail_power = %.3f ", cab.no, index, 0.0);
  if (m.phases_sent || microgrid_ctrl.phase_reflux.load() == 1.0) {
    const double zero[3] = {0.0, 0.0, 0.0};
    send_phases(cab, index, zero);
  }
  m.power = 0.0;
  m.power_time = now;
  m.phases_sent = false;
}

// The zeros a pass sends before anything else: the cabinet's once for each
// mode entered outside automatic control (so manual protect to manual
// zeroes what protect had sent too), and once at the start of each stop,
// in every mode, the PV inverters too from cabinet 0.
void send_zero_first(dev_info_all_t *dev, const cabinet_inside_t &cab, int index, const pass_inputs_t &in,
                     send_memory_t &m, int64_t now) {
  const bool automatic = in.control_mode == kControlStrategy;
  const bool mode_entered = !automatic && m.zero_mode != in.control_mode;
  const bool stop_began = in.stopped && !m.stopped;
  m.zero_mode = automatic ? -1 : in.control_mode;
  m.stopped = in.stopped;
  if (!mode_entered && !stop_began) return;
  send_zero(cab, index, m, now);
  if (!stop_began || index != 0 || dev->pv.num <= 0) return;
  ac_pv_stop();
  m.pv_power = 0.0;
  m.pv_power_time = now;
}

// The stop's last act: every set-point of the cabinet at 0, the phases too
// where the cabinet has them, and from cabinet 0 the PV inverters.
void leave_at_zero(dev_info_all_t *dev, int index) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  if (cab == nullptr) return;
  cabinet_float(*cab, "SetPower", 0.0);
  for (const char *tag : kPhaseTags)
    if (check_nod_exist((std::string(cab->no) + "." + tag).c_str())) cabinet_float(*cab, tag, 0.0);
  AC_REPORT(LOG_INFO, 5, INIT_ID_0000, cab->no, "Cab: %s :Set grp[%d] avail_power = 0 (stop)", cab->no, index);
  if (index == 0 && dev->pv.num > 0) ac_pv_stop();
}

// Step 4: on/off first; the connection (without STS) only while on/off
// agrees. While a stop holds no cabinet is started.
void send_status(dev_info_all_t *dev, int index, const pass_inputs_t &in, send_memory_t &m, int64_t now) {
  if (ac_chk_pcs_switch(dev, index, in.onoff) == 2) {
    if (in.stopped && in.onoff != 0) return;
    if (now - m.status_time > kStatusRepeatS) {
      ac_send_pcs_switch(dev, index, in.onoff);
      m.status_time = now;
    }
    return;
  }
  if (microgrid_cfg.en_sts.load() != 0) return;
  if (ac_chk_pcs_connection(dev, index, in.connect) == 2 && now - m.status_time > kStatusRepeatS) {
    ac_send_pcs_connection(dev, index, in.connect);
    m.status_time = now;
  }
}

void report_pv_power(const _pv_t &pv, int n, double v) {
  AC_REPORT(LOG_INFO, 5, AC_ID_0020, pv.no, "Pv设备：%s :设置 grp[%d] 功率/百分比 : %.3f ", pv.no, n, v);
}

// Step 5.1: the PV on/off, when it changed or 4 s passed; while a stop
// holds, off only.
void send_pv_onoff(dev_info_all_t *dev, const pass_inputs_t &in, send_memory_t &m, int64_t now) {
  if (in.pv_exp_onoff == kNoCommand || (in.stopped && in.pv_exp_onoff != 0)) return;
  if (in.pv_exp_onoff == m.pv_onoff && now - m.pv_onoff_time <= kPvOnoffRepeatS) return;
  m.pv_onoff = in.pv_exp_onoff;
  m.pv_onoff_time = now;
  for (int n = 0; n < dev->pv.num && n < kDevListMax; ++n) {
    const _pv_t &pv = dev->pv.dev[n];
    pe_set_onoff(pv.no, in.pv_exp_onoff);
    AC_REPORT(LOG_INFO, 5, AC_ID_0021, pv.no, "Pv设备：%s: 设置 grp[%d] 开关机: %d ", pv.no, n, in.pv_exp_onoff);
  }
}

// Step 5.3: the PV regulation over the inverters towards the PV target;
// each result within 0 .. pvMax x its scale.
void regulate_pv(dev_info_all_t *dev, double target) {
  const int count = std::min(dev->pv.num, kDevListMax);
  Photovoltaic_power_adjust adj;
  const microgrid_ctrl_t &c = microgrid_ctrl;
  Photovoltaic_adjust_init(&adj, target, c.mppt_eq.load(), c.mppt_eq_tl.load(), c.mppt_eq_rt.load(), count);
  for (int n = 0; n < count; ++n)
    Photovoltaic_adjust_info_set_data(&adj, finite_or_0(dev->pv.dev[n].info.pv_data.power.load()), 1.0 / count, n);
  if (Photovoltaic_regulation_algorithm(&adj) != 0) return;
  const double pv_max = finite_or_0(c.pvMax.load());
  for (int n = 0; n < count; ++n) {
    _pv_t &pv = dev->pv.dev[n];
    const double ceiling = std::max(pv_max * finite_or_0(pv.info.pv_cfg.scale.load()), 0.0);
    const double v = std::clamp(finite_or_0(adj.info[n].power_set), 0.0, ceiling);
    pv.info.pv_ctrl.power_set = v;
    pe_set_power(pv.no, v);
    report_pv_power(pv, n, v);
  }
}

// Steps 5.2 and 5.3: the PV power, when the target moved by more than
// 0.5 kW or its interval ran out; while hold_zero, 0 kW.
void send_pv_power(dev_info_all_t *dev, const pass_inputs_t &in, send_memory_t &m, int64_t now) {
  const bool zero = hold_zero(in);
  const double target = zero ? 0.0 : finite_or_0(in.pv_exp_power);
  const bool by_target = microgrid_ctrl.EnPvPrectrl.load() != 0;
  const int64_t repeat = by_target ? kPvPowerRepeatS : kPvRegulateRepeatS;
  if (std::fabs(target - m.pv_power) <= kPvDriftKw && now - m.pv_power_time <= repeat) return;
  m.pv_power = target;
  m.pv_power_time = now;
  if (zero) {
    ac_pv_stop();
    return;
  }
  if (!by_target) {
    regulate_pv(dev, target);
    return;
  }
  for (int n = 0; n < dev->pv.num && n < kDevListMax; ++n) {
    const _pv_t &pv = dev->pv.dev[n];
    const double v = pv.info.pv_ctrl.power_set.load();
    if (!std::isfinite(v)) continue;
    pe_set_power(pv.no, v);
    report_pv_power(pv, n, v);
  }
}

// Step 6: one breaker or diesel command of "EMS".
void send_command(const char *tag, int value, int &last, int64_t *last_time, int64_t now) {
  if (value == kNoCommand) return;
  const bool changed = value != last;
  if (!changed && (last_time == nullptr || now - *last_time <= kBreakerRepeatS)) return;
  dev_set_dev_tag_int("EMS", tag, value);
  last = value;
  if (last_time != nullptr) *last_time = now;
}

void send_breakers(const pass_inputs_t &in, send_memory_t &m, int64_t now) {
  const microgrid_cfg_t &c = microgrid_cfg;
  if (c.en_lcb.load() != 0) send_command("LcbCtrl", in.lcb, m.lcb, &m.lcb_time, now);
  if (c.en_diesel_generator.load() != 0) send_command("DgCtrl", in.dg, m.dg, &m.dg_time, now);
  // The grid-tie breaker's command goes on change only.
  if (c.en_icb.load() != 0) send_command("IcbCtrl", in.icb, m.icb, nullptr, now);
}

// One pass after the inputs: false once stop was requested.
bool one_pass(dev_info_all_t *dev, int index, send_memory_t &m, std::stop_token &stop) {
  cabinet_inside_t *cab = cabinet_of(dev, index);
  if (cab == nullptr) return vb::sleep_ms(kIdleMs, stop);
  const pass_inputs_t in = load_inputs(dev, *cab);
  const bool automatic = in.control_mode == kControlStrategy;
  const bool protect = in.control_mode == kControlManualProtect;
  send_zero_first(dev, *cab, index, in, m, now_s());
  if (!automatic && !protect) return vb::sleep_ms(kIdleMs, stop);
  if (!vb::sleep_ms(kPassMs, stop)) return false;
  const int64_t now = now_s();
  if (automatic) send_status(dev, index, in, m, now);
  if (index == 0 && dev->pv.num > 0) {
    if (automatic) send_pv_onoff(dev, in, m, now);
    send_pv_power(dev, in, m, now);
  }
  if (index == 0 && automatic) send_breakers(in, m, now);
  send_setpoint(dev, *cab, index, in, m, now);
  return true;
}

// Starts cabinet i's sender; false with the reason when it cannot.
bool start_sender(dev_info_all_t *dev, int i, std::string *reason) {
  // A running sender keeps reading its argument: it is never rewritten.
  if (g_senders[i].running()) {
    *reason = "it runs already";
    return false;
  }
  char name[24];
  std::snprintf(name, sizeof name, "cabinet_loop%d", i);
  threads_var[i] = {dev, i};
  ctrl_thread_var_t *arg = &threads_var[i];
  try {
    if (g_senders[i].start(name, [arg](std::stop_token stop) { cabinet_loop(arg, std::move(stop)); })) return true;
    *reason = "it runs already";
  } catch (const std::exception &e) {
    *reason = e.what();
  }
  return false;
}

}  // namespace

int ac_chk_pcs_switch(dev_info_all_t *dev, int index, int command) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  const int feedback = cab != nullptr ? cab->cab_data.onoff.load() : kNoCommand;
  EMS_LOG(LOG_INFO, "chk cab grp[%d] status= %d, %d", index, command, feedback);
  return compare_command(command, feedback);
}

int ac_chk_pcs_connection(dev_info_all_t *dev, int index, int command) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  const int feedback = cab != nullptr ? cab->cab_data.connect.load() : kNoCommand;
  EMS_LOG(LOG_INFO, "chk cab grp[%d] connection= %d, %d", index, command, feedback);
  return compare_command(command, feedback);
}

void ac_send_pcs_switch(dev_info_all_t *dev, int index, int value) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  if (cab == nullptr) return;
  // Not "EMS.OnOff": that is the operator's command, whose 0 holds every
  // set-point at 0 until the next start; an echo of the engine's own off
  // would stop the engine, and its on would end the operator's off.
  cabinet_int(*cab, "OnOff", value);
  EMS_LOG(LOG_INFO, "Cab: %s :Set grp[%d] status = %d", cab->no, index, value);
}

void ac_send_pcs_connection(dev_info_all_t *dev, int index, int value) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  if (cab == nullptr) return;
  dev_set_dev_tag_int("EMS", "SetConnect", value);
  cabinet_int(*cab, "SetConnect", value);
  EMS_LOG(LOG_INFO, "Cab: %s :Set grp[%d] connection = %d", cab->no, index, value);
}

double chk_avail_power_modified(dev_info_all_t *dev, int index, int zero_flag, double setpoint) {
  const cabinet_inside_t *cab = cabinet_of(dev, index);
  double x = finite_or_0(setpoint);
  if (cab != nullptr && microgrid_ctrl.en_bms_power_limit.load() != 0) {
    const _ctrl &k = cab->cab_ctrl;
    if (x > 0) {
      const double limit = k.pcs_discharge_max_actual.load();
      AC_REPORT(LOG_INFO, 5, AC_ID_0022, cab->no, "放电限制, grp[%d] [bms最大可放功率, 放电功率][%f, %f]", index, limit,
                x);
      x = cap_discharge(x, limit);
    } else if (x < 0) {
      const double limit = k.pcs_charge_max_actual.load();
      AC_REPORT(LOG_INFO, 5, AC_ID_0022, cab->no, "充电限制, grp[%d] [bms最大可充功率, 充电功率][%f, %f]", index, limit,
                x);
      x = cap_charge(x, limit);
    }
  }
  return zero_flag == 1 ? 0.0 : x;
}

void fit_phases_to_setpoint(double phases[3], double v) {
  const double sum = phases[0] + phases[1] + phases[2];
  if (sum == 0.0) return;
  // Above v, or below a v that is no discharge: a charge bounded to
  // nothing (v 0) takes its phases to 0 as well.
  if (!(sum > v || (v <= 0 && sum < v))) return;
  const double factor = v / sum;
  // Phases of both signs whose sum is small against v would be blown up
  // (or turned round) by the factor, each far beyond v: they get v evenly.
  const auto [low, high] = std::minmax({phases[0], phases[1], phases[2]});
  const bool both_signs = low < 0 && high > 0;
  for (int i = 0; i < 3; ++i) phases[i] = both_signs && (factor < 0 || factor > 1) ? v / 3 : phases[i] * factor;
}

void cabinet_loop(ctrl_thread_var_t *arg, std::stop_token stop) {
  if (arg == nullptr) return;
  send_memory_t memory;
  while (!stop.stop_requested())
    if (!one_pass(arg->dev, arg->index, memory, stop)) break;
  leave_at_zero(arg->dev, arg->index);
}

int microgrid_cabinet_ctrl_init(dev_info_all_t *dev) {
  if (dev == nullptr) return -1;
  const int n = std::clamp(dev->cabinet_info.num, 0, kCabinetMax);
  for (int i = 0; i < n; ++i) {
    std::string reason;
    if (!start_sender(dev, i, &reason)) {
      EMS_LOG(LOG_WARNING, "failed to created cabinet_loop %s\n", reason.c_str());
      return -1;
    }
    if (cabinet_inside_t *cab = dev->cabinet_info.cabinet_inside[i]) cab->action_thread = &g_senders[i];
  }
  return 0;
}

bool microgrid_cabinet_ctrl_stop() {
  bool ran = false;
  for (vb::NamedWorker &w : g_senders) {
    ran = ran || w.running();
    w.stop();
  }
  for (cabinet_inside_t *cab : dev_info_all.cabinet_info.cabinet_inside)
    if (cab != nullptr) cab->action_thread = nullptr;
  return ran;
}

}  // namespace microgrid
