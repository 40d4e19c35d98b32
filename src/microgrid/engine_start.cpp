/*
 * Brings the site up on a background thread and then keeps the screen tags fed.
 * MicrogridtopologyIni only launches start_task; that thread loads the device model, waits for a
 * cabinet, loads the parameters, picks the engine by mode_microgrid and last of all starts the
 * screen worker. Each screen pass reads the shared model and the tag database and writes "EMS"
 * tags. Both workers are started and stopped under g_mu.
 */
#include "microgrid/engine_start.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "logs/trace_log.h"
#include "microgrid/ac_engine.h"
#include "microgrid/dc_engine.h"
#include "microgrid/microgrid.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/refresh.h"
#include "microgrid/registration.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "tagdb/dispatch.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace microgrid {

namespace {

constexpr int64_t kGroupWaitMs = 5000;
constexpr int64_t kScreenMs = 1000;
constexpr int kFamilyMax = 20;
constexpr int kDcSite = 1;
constexpr int kAcSite = 2;

// One screen value: the "EMS" tag written, the device family and its tag summed.
struct screen_control_data_name_t {
  const char *target;
  const char *family;
  const char *source;
};
constexpr screen_control_data_name_t screen_control_data_name[] = {{"PCU_P", "CHANGE", "PCU_P"}};

std::mutex g_mu;
vb::NamedWorker g_start;
vb::NamedWorker g_screen;

vantor_bridge_t *root() { return vb::tagdb::make_root(); }

// A NaN or infinity is dropped here, so a bad sample causes no write at all.
void write_float(const char *tag, double v) {
  if (std::isfinite(v)) dev_set_dev_tag_float("EMS", tag, v);
}

// The sleep comes first, so the first pass runs about 1000 ms after the thread begins.
void screen_loop(std::stop_token stop) {
  while (vb::sleep_ms(kScreenMs, stop)) flush_screen_control_data();
}

void start_screen() {
  std::lock_guard lk(g_mu);
  g_screen.start("micro_screen", screen_loop);
}

// Waits 5 s of the clock in force, or until stop; false when stopped. A
// timed wait, not a sleep: the start thread sits in it for as long as no
// group exists, and it is not one of the periodic sleepers of the program.
bool group_wait(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false and cv is local, so no notification can end the wait early.
  vb::wait_for(cv, lk, kGroupWaitMs, stop, [] { return false; });
  // The token is asked, not the result of the wait, so a stop that coincides with the timeout
  // still gives false.
  return !stop.stop_requested();
}

void start_task(pcs_ctrl_var_t *var, std::stop_token stop) {
  bind_command_stop(stop);
  microgrid_load_device_info(root(), &dev_info_all.cabinet_info);
  // Opened ahead of the loop because the loop already writes to this trace.
  open_engine_trace(micro_log, "dc_micro.log");
  while (dev_info_all.cabinet_info.num == 0) {
    EMS_LOG(LOG_ERR, "未配置设备分组，请先配置设备分组!!!");
    dc_trace("\n<未配置设备分组，请先配置设备分组!!!>\n");
    if (micro_log != nullptr) fwrite_flush_UD_log(micro_log);
    if (!group_wait(stop)) return;
  }
  // The switch below reads microgrid_cfg, so the parameters have to be loaded before it.
  microgrid_cfg_flush(var);
  dev_cfg_flush();
  // A stop that arrived during the loads is caught here, before an engine is started.
  if (stop.stop_requested()) return;
  switch (microgrid_cfg.mode_microgrid.load()) {
    case kDcSite:
      start_dc_microgrid();
      break;
    case kAcSite:
      start_ac_microgrid();
      break;
    // Any other mode starts no engine, yet the screen worker still runs.
    default:
      break;
  }
  start_screen();
}

}  // namespace

int start_dc_microgrid() {
  state_machine_Init();
  return 0;
}

// The mask is read on each call: 2 or 3 gives 1, while 1 or 4 gives 0.
int set_micro_log_en(UD_log *) { return (ud_log_Level.load() >> 1) & 1; }

void open_engine_trace(UD_log *&slot, const char *file) {
  if (slot != nullptr) return;
  UD_log_init();
  slot = UD_log_creat(file, set_micro_log_en);
  UD_log_update_en();
}

int collector_read_one_int_data_del_log(const char *nod, int *resp_val) {
  tag_value_t v{};
  const int rc = read_data_form_tag_by_name(root(), nod, 0, &v);
  // The result is written only after a successful read, so a caller's preset value survives a
  // failure.
  if (rc == 0 && resp_val != nullptr) *resp_val = static_cast<int>(v.value.to_int);
  return rc;
}

int collector_read_one_float_data_del_log(const char *nod, double *resp_val) {
  tag_value_t v{};
  const int rc = read_data_form_tag_by_name(root(), nod, 1, &v);
  if (rc == 0 && resp_val != nullptr) *resp_val = v.value.to_float;
  return rc;
}

int value_Concentration(const char *dev, const char *tag, tag_value_t *value) {
  int64_t int_sum = 0;
  double double_sum = 0.0;
  bool any = false, any_double = false;
  // Index 0 carries no digit: "CHANGE" and "PCU_P" give CHANGE.PCU_P, then CHANGE1.PCU_P, up to
  // CHANGE19.PCU_P.
  for (int i = 0; i < kFamilyMax; ++i) {
    char name[128];
    if (i == 0)
      std::snprintf(name, sizeof name, "%s.%s", dev, tag);
    else
      std::snprintf(name, sizeof name, "%s%d.%s", dev, i, tag);
    // Numbering must be gapless: without CHANGE2, a present CHANGE3 is not counted.
    if (find_tag_by_name(root(), name) == nullptr) break;
    int iv = 0;
    double dv = 0.0;
    // The integer read is tried first; the double read serves only as its fallback.
    if (collector_read_one_int_data_del_log(name, &iv) == 0) {
      int_sum += iv;
    } else if (collector_read_one_float_data_del_log(name, &dv) == 0 && std::isfinite(dv)) {
      double_sum += dv;
      any_double = true;
    } else {
      // An unreadable or non-finite value ends the pass too, but the sums gathered so far still
      // count.
      break;
    }
    any = true;
  }
  if (!any) return -1;
  // One double turns the whole result into a double: 3 and 1.5 give 4.5 with type 1.
  if (any_double) {
    value->type = 1;
    value->value.to_float = static_cast<double>(int_sum) + double_sum;
    return 1;
  }
  value->type = 0;
  value->value.to_int = int_sum + static_cast<int64_t>(double_sum);
  return 0;
}

// Accumulates into *value without clearing it, so the caller zeroes it once and can add up several
// cabinets.
int get_all_bms_power(cabinet_inside_t *cab, double *value) {
  for (int i = 0; i < cab->bms.num && i < kDevListMax; ++i) {
    const bms_data_t &d = cab->bms.dev[i].info.bms_data;
    const double p = d.Vol.load() * d.Cur.load();
    if (std::isfinite(p)) *value += p;
  }
  return 0;
}

void flush_screen_control_data() {
  for (const screen_control_data_name_t &s : screen_control_data_name) {
    tag_value_t v{};
    // The return code doubles as the value's type and so selects the matching tag writer.
    switch (value_Concentration(s.family, s.source, &v)) {
      case 1:
        write_float(s.target, v.value.to_float);
        break;
      case 0:
        dev_set_dev_tag_int("EMS", s.target, static_cast<int>(v.value.to_int));
        break;
      default:
        EMS_LOG(LOG_INFO, "error no find the tag");
        break;
    }
  }
  // The fields are loaded one by one without dev_log_rwlock, so the values of one pass may stem
  // from different engine cycles.
  const microgrid_data_t &d = microgrid_data;
  write_float("BMS_SOC", d.SOC_average.load());
  write_float("GRID_P", d.grid_power.load());
  write_float("GRID_Q", d.grid_repower.load());
  write_float("PCS_P", d.pcs_power.load());
  write_float("PCS_Q", d.pcs_repower.load());
  // Read once, so both mode tests below see the same value.
  const int mode = microgrid_cfg.mode_microgrid.load();
  if (mode == kDcSite) write_float("MPPT_P", d.mppt_power.load());
  if (mode == kAcSite) {
    write_float("PV_P", d.pv_power.load());
    write_float("PV_Q", d.pv_repower.load());
  }
  double bms = 0.0;
  const Cabinet_t &cabs = dev_info_all.cabinet_info;
  for (int i = 0; i < cabs.num && i < kCabinetMax; ++i)
    if (cabs.cabinet_inside[i] != nullptr) get_all_bms_power(cabs.cabinet_inside[i], &bms);
  // Converts W to kW: 700 V at 100 A adds 70000 W and is written as 70. Without any BMS the tag
  // gets 0.
  write_float("BMS_P", bms / 1000.0);
}

}  // namespace microgrid

// Returns as soon as the thread is launched, so 0 does not mean that an engine runs. The thread
// keeps the pointer var, which must stay valid until start_task has used it.
int MicrogridtopologyIni(pcs_ctrl_var_t *var) {
  std::lock_guard lk(microgrid::g_mu);
  const std::string name = vb::tagdb::channel_thread_name("MicrogridtopologyIni_Task");
  try {
    // A false result means that the worker was started before; it is reported as -1, like a failed
    // thread creation.
    if (!microgrid::g_start.start(name.c_str(), [var](std::stop_token stop) { microgrid::start_task(var, stop); })) {
      EMS_LOG(LOG_ERR, "Failed to create MicrogridtopologyIni_Task thread: %s", "already started");
      return -1;
    }
  } catch (const std::system_error &e) {
    EMS_LOG(LOG_ERR, "Failed to create MicrogridtopologyIni_Task thread: %s", e.what());
    return -1;
  }
  return 0;
}

namespace vb::microgrid {

void microgrid_stop() {
  {
    // The lock covers the two workers only; it is released before the engines are stopped.
    std::lock_guard lk(::microgrid::g_mu);
    ::microgrid::g_start.stop();
    ::microgrid::g_screen.stop();
  }
  ::microgrid::state_machine_stop();
  ::microgrid::ac_microgrid_stop();
}

}  // namespace vb::microgrid
