#include "microgrid/pcs_commands.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>

#include "adapter/pe.h"
#include "ems/actuation.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "microgrid/iterators.h"
#include "microgrid/refresh.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "tagdb/short_interface.h"

namespace microgrid {

namespace {

constexpr int64_t kCheckMs = 1000;
constexpr int64_t kGiveUpMs = 120'000;
constexpr int64_t kOnoffResendMs = 30'000;
constexpr int64_t kConnectResendMs = 20'000;
constexpr int kMasterSlave = 1;
constexpr int kDcSite = 1;
constexpr int kAcSite = 2;

// Automatic turn-off states (pcs_auto_statu).
enum AutoOff { kAutoRunning = 0, kAutoIdle = 1, kAutoOff = 2 };

thread_local std::stop_token t_stop;

// When the automatic turn-off's idle timer started (ms); the engine thread only.
vb::atomic_field<int64_t> g_idle_since{0};

int64_t now_ms() { return static_cast<int64_t>(vb::clock().mono_ms()); }

bool master_slave() { return get_cabinet_info()->ctrl_mode.load() == kMasterSlave; }

// Sends by send() at once and again once resend_ms have passed since the
// last send, checks by check() every second, and ends with the check's
// result as soon as it is 0 or give_up_ms have passed since the start; a
// stop request ends it as a failure. The first check is made before
// anything is sent: 0 there sends nothing.
template <class Send, class Check>
int verified_walk(int64_t resend_ms, Send send, Check check) {
  int ret = check();
  if (ret == 0) return 0;
  const int64_t start = now_ms();
  bool sent = false;
  int64_t last_send = start;
  for (;;) {
    if (!sent || now_ms() - last_send >= resend_ms) {
      last_send = now_ms();
      sent = true;
      send();
    }
    if (!vb::sleep_ms(kCheckMs, t_stop)) return ret != 0 ? ret : 1;
    ret = check();
    if (ret == 0 || now_ms() - start >= kGiveUpMs) return ret;
  }
}

// 1 when func gives non-zero for some cabinet, without the walk's error
// line (a differing cabinet is no reader fault).
int any_cabinet(cab_func_t func) {
  Cabinet_t &cabs = dev_info_all.cabinet_info;
  for (int i = 0; i < cabs.num && i < kCabinetMax; ++i)
    if (cabs.cabinet_inside[i] != nullptr && func(cabs.cabinet_inside[i]) != 0) return 1;
  return 0;
}

int all_pcs_onoff_state(int flag) { return traverse_pcs(traverse_pcs_callback_check_onoff, nullptr, &flag); }

// The automatic turn-off: the request, possibly turned into off.
int auto_turn_off(int flag) {
  if (microgrid_ctrl.pcs_auto_turn.load() == 0) return flag;
  const double expected = microgrid_ctrl.pcs_exp_power_actual.load();
  // An unknown expected power counts as work: it never starts the idle timer.
  const bool idle = std::isfinite(expected) && static_cast<int64_t>(expected) == 0;
  switch (microgrid_ctrl.pcs_auto_statu.load()) {
    case kAutoRunning:
      if (idle) {
        g_idle_since = now_ms();
        microgrid_ctrl.pcs_auto_statu = kAutoIdle;
      }
      break;
    case kAutoIdle:
      if (!idle)
        microgrid_ctrl.pcs_auto_statu = kAutoRunning;
      else if (now_ms() - g_idle_since.load() > int64_t{microgrid_ctrl.pcs_auto_turn_off_time.load()} * 1000)
        microgrid_ctrl.pcs_auto_statu = kAutoOff;
      break;
    case kAutoOff:
      flag = 0;
      if (!idle) microgrid_ctrl.pcs_auto_statu = kAutoRunning;
      break;
    default:
      break;
  }
  return flag;
}

}  // namespace

void dc_trace(const char *fmt, ...) {
  if (micro_log == nullptr || UD_log_check_null(micro_log) != 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  UD_log_sprintf(micro_log, "%s", text);
}

void log_command_outcome(bool failed, int value, int area, const char *obj, const char *trace_failed,
                         const char *trace_done, const char *log_failed, const char *log_done) {
  dc_trace(failed ? trace_failed : trace_done, value);
  business_log(5, area, __LINE__, obj, failed ? log_failed : log_done, value);
}

void bind_command_stop(std::stop_token stop) { t_stop = std::move(stop); }
std::stop_token command_stop() { return t_stop; }

// ---- walk callbacks ----------------------------------------------------------------

int traverse_pcs_callback_set_onoff(_pcs_t *pcs, const char *, void *value) {
  pe_set_onoff(pcs->no, *static_cast<int *>(value));
  return 0;
}

int traverse_pcs_callback_check_onoff(_pcs_t *pcs, const char *, void *value) {
  return pe_get_onoff(pcs->no) == *static_cast<int *>(value) ? 0 : -1;
}

int traverse_pcs_callback_set_connect(_pcs_t *pcs, const char *, void *value) {
  return pe_set_connect(pcs->no, *static_cast<int *>(value)) != 0 ? 1 : 0;
}

int traverse_pcs_callback_check_connect(_pcs_t *pcs, const char *tag, void *value) {
  Relevant_data_refresh();
  return traverse_pcs_check_connect(pcs, tag, value);
}

int traverse_pcs_check_connect(_pcs_t *pcs, const char *, void *value) {
  return pcs->info.pcs_data.PF_network.load() == *static_cast<int *>(value) ? 0 : -1;
}

int check_all_pcs_connect_status(int flag) { return traverse_pcs(traverse_pcs_check_connect, nullptr, &flag); }

// ---- cabinet callbacks ---------------------------------------------------------------

int set_cab_onoff(cabinet_inside_t *cab) {
  if (cab->no[0] != '\0') dev_set_dev_tag_int(cab->no, "OnOff", microgrid_ctrl.onoff.load(std::memory_order_acquire));
  return 0;
}

int get_cab_onoff(cabinet_inside_t *cab) {
  Relevant_data_refresh();
  return cab->cab_data.onoff.load() != microgrid_ctrl.onoff.load(std::memory_order_acquire) ? 1 : 0;
}

int set_cab_connect(cabinet_inside_t *cab) {
  if (cab->no[0] != '\0')
    dev_set_dev_tag_int(cab->no, "SetConnect", microgrid_ctrl.Grid_offgrid.load(std::memory_order_acquire));
  return 0;
}

int get_cab_connect(cabinet_inside_t *cab) {
  Relevant_data_refresh();
  return cab->cab_data.connect.load() != microgrid_ctrl.Grid_offgrid.load(std::memory_order_acquire) ? 1 : 0;
}

// A start (flag 1) while a stop state holds (power_stop_reason): withheld,
// so that no state's command, however it was reached, starts a PCS; said
// once per episode. The engine's cycle keeps the site stopped meanwhile and
// commands the start again once the stop ends.
bool start_withheld(int flag) {
  static vb::Episode said;
  if (flag != 1) return false;
  const std::string why = power_stop_reason();
  if (why.empty()) {
    said.end();
    return false;
  }
  if (said.begin()) EMS_LOG(LOG_WARNING, "microgrid: PCS start withheld: %s", why.c_str());
  return true;
}

// ---- verified walks --------------------------------------------------------------------

int set_all_pcs_onoff_tag(int flag) {
  if (start_withheld(flag)) return 0;
  // A stop that comes during the walk withholds the resends too.
  return verified_walk(
      kOnoffResendMs,
      [&] {
        if (!start_withheld(flag)) traverse_pcs(traverse_pcs_callback_set_onoff, nullptr, &flag);
      },
      [&] { return all_pcs_onoff_state(flag); });
}

int set_all_pcs_connect_tag(int flag) {
  return verified_walk(
      kConnectResendMs, [&] { traverse_pcs(traverse_pcs_callback_set_connect, nullptr, &flag); },
      [&] { return traverse_pcs(traverse_pcs_callback_check_connect, nullptr, &flag); });
}

int set_all_pcs_onoff_tag_pcs_auto(int flag) {
  flag = auto_turn_off(flag);
  const int ret = set_all_pcs_onoff_tag(flag);
  log_command_outcome(ret != 0, flag, 163, "pcs_ctrl", "\n<PCS 设置开关机失败  设置目标[%d]  0:关机 1:开机>\n",
                      "\n<PCS 设置开关机成功[%d]  0:关机 1:开机>\n",
                      "[直流耦合]: PCS 设置开关机失败  设置目标[%d]  0:关机 1:开机",
                      "[直流耦合]: PCS 设置开关机成功[%d]  0:关机 1:开机");
  return ret;
}

int set_all_pcs_onoff_lc(int flag) {
  if (start_withheld(flag)) return 0;
  microgrid_ctrl.onoff.store(flag, std::memory_order_release);
  return verified_walk(
      kOnoffResendMs, [] { traverse_cab_dev_func(set_cab_onoff); }, [] { return any_cabinet(get_cab_onoff); });
}

int set_all_pcs_connect_lc(int flag) {
  microgrid_ctrl.Grid_offgrid.store(flag, std::memory_order_release);
  return verified_walk(
      kOnoffResendMs, [] { traverse_cab_dev_func(set_cab_connect); }, [] { return any_cabinet(get_cab_connect); });
}

// ---- site commands -------------------------------------------------------------------

int set_pcs_onoff(int flag) {
  if (start_withheld(flag)) return 0;
  microgrid_ctrl.onoff.store(flag, std::memory_order_release);
  const int mode = microgrid_cfg.mode_microgrid.load();
  if (mode == kAcSite) return set_all_pcs_onoff_lc(flag);
  if (mode != kDcSite) return 1;
  if (master_slave()) {
    // Taken by the group's callback, which forwards it to the members: on
    // a master/slave cabinet it is no operator's off and sets no stop hold.
    collector_write_one_int_data("EMS.OnOff", flag);
    traverse_cab_dev_func(set_cab_onoff);
  }
  const int ret = set_all_pcs_onoff_tag(flag);
  log_command_outcome(ret != 0, flag, 152, "PCS_log", "\n<PCS 设置开关机失败  设置目标[%d]  0:关机 1:开机>\n",
                      "\n<PCS 设置开关机已[%d]  0:关机 1:开机>\n",
                      "[直流耦合]: <PCS 设置开关机失败  设置目标[%d]  0:关机 1:开机> 将会进状态异常",
                      "[直流耦合]: <PCS 设置开关机已[%d]  0:关机 1:开机>");
  return ret;
}

int set_pcs_connect(int flag) {
  microgrid_ctrl.Grid_offgrid.store(flag, std::memory_order_release);
  const int mode = microgrid_cfg.mode_microgrid.load();
  if (mode == kAcSite) return set_all_pcs_connect_lc(flag);
  if (mode != kDcSite) return 1;
  if (master_slave()) {
    collector_write_one_int_data("EMS.SetConnect", flag);
    traverse_cab_dev_func(set_cab_connect);
  }
  const int ret = set_all_pcs_connect_tag(flag);
  log_command_outcome(ret != 0, flag, 153, "PCS_log", "\n<PCS 设置并离网失败  设置目标[%d]  0:离网 1:并网>\n",
                      "\n<PCS 设置并离网已[%d]  0:离网 1:并网>\n",
                      "[直流耦合]: <PCS 设置并离网失败  设置目标[%d]  0:离网 1:并网>",
                      "[直流耦合]: <PCS 设置并离网已[%d]  0:离网 1:并网>");
  return ret;
}

// ---- generic write-and-verify ---------------------------------------------------------

namespace {

// Repeats write, sleep and read-back until equal() or overtime_s have
// passed since the start; 0 when equal.
template <class Write, class Equal>
int write_until(int sleep_s, int overtime_s, Write write, Equal equal) {
  const int64_t start = now_ms();
  for (;;) {
    write();
    if (!vb::sleep_ms(int64_t{sleep_s} * 1000, t_stop)) return equal() ? 0 : 1;
    if (equal()) return 0;
    if (now_ms() - start >= int64_t{overtime_s} * 1000) return 1;
  }
}

}  // namespace

int set_value_check_value_int(int value_set, int value_check, const char *dev_name, const char *tagname_set,
                              const char *tagname_get, int sleep_time, int overtime) {
  auto equal = [&] {
    int v = 0;
    return dev_get_function_int(dev_name, tagname_get, &v) == 0 && v == value_check;
  };
  if (equal()) return 0;
  return write_until(sleep_time, overtime, [&] { dev_set_function(dev_name, tagname_set, value_set); }, equal);
}

int set_value_check_value_double(double value_set, double value_check, const char *dev_name, const char *tagname_set,
                                 const char *tagname_get, int sleep_time, int overtime) {
  auto equal = [&] {
    double v = 0.0;
    return dev_get_function_double(dev_name, tagname_get, &v) == 0 && std::fabs(v - value_check) <= 1e-6;
  };
  return write_until(sleep_time, overtime, [&] { dev_set_function(dev_name, tagname_set, value_set); }, equal);
}

void pcs_auto_reset_for_test() {
  g_idle_since = 0;
  microgrid_ctrl.pcs_auto_statu = kAutoRunning;
}

}  // namespace microgrid
