/*
 * Decides when the controller counts as commissioned and keeps that decision in a JSON file.
 * init_activition_record loads the file and, if the controller is not commissioned yet, starts a
 * thread that looks at two tags about once a second, extends or restarts a run of good time for
 * each, and commissions when one run is long enough. The manual method and ems_activition_set_time
 * can commission in between; the thread then sees the flag on its next pass, saves once more and
 * ends. Time and flag change together under g_record_mu, and a save takes that mutex itself, so it
 * must be called with the mutex free.
 */
#include "ems/ems_activation.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/language.h"
#include "tagdb/short_interface.h"

namespace {

constexpr const char *kRecordFile = "/app/temp/ems_activition_record.json";
// Linux limits a thread name to 15 characters and the terminating null; this one has 14, and
// pthread_setname_np refuses a longer one.
constexpr const char *kThreadName = "ems_activition";

ems_activition_record_t activition_record{};

// Guards the times of activition_record (the flags are atomic, but they
// change together with the times, so they are set under it too).
std::mutex g_record_mu;
// Serialises the saves: each takes its copy and writes it while holding
// this, so the file always ends with the newest copy. Taken before
// g_record_mu, never while holding it.
std::mutex g_save_mu;

std::atomic<uint64_t> g_passes{0};

// The times and flags of a record, copied at one instant.
struct record_copy {
  time_t grid_online_time;
  time_t grid_last_online_time;
  time_t power_on_time;
  time_t power_last_on_time;
  time_t activition_time;
  bool is_activition;
  bool is_report;
};

// Takes g_record_mu itself. The mutex is not recursive, so a caller that already holds it would
// block for ever.
record_copy copy_of(const ems_activition_record_t &r) {
  std::lock_guard lk(g_record_mu);
  return {r.grid_online_time, r.grid_last_online_time, r.power_on_time, r.power_last_on_time,
          r.activition_time,  r.is_activition.load(),  r.is_report.load()};
}

time_t now_s() { return static_cast<time_t>(vb::clock().epoch_ms() / 1000); }

// Commissions the record at t unless it already is; g_record_mu held.
// True when it commissioned now.
bool commission_locked(time_t t) {
  // The first commissioning wins: a second caller gets false and the recorded time stays, whether
  // the thread or the manual method came first.
  if (activition_record.is_activition.load()) return false;
  activition_record.activition_time = t;
  activition_record.is_activition.store(true);
  return true;
}

// The integer view of a JSON value: true 1, false 0, a number its integer;
// anything else 0.
int json_int(const cJSON *item) {
  if (cJSON_IsTrue(item)) return 1;
  // A file that holds the flag as the number 1 instead of true therefore loads as commissioned
  // too.
  if (cJSON_IsNumber(item)) return item->valueint;
  return 0;
}

// A time held as a decimal string; 0 for anything that does not start with
// digits.
time_t time_from_string(const char *s) { return static_cast<time_t>(std::strtoull(s, nullptr, 10)); }

// Local time of t in the strftime form; "" when it cannot be converted.
std::string local_time_text(time_t t, const char *form) {
  std::tm tm{};
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr) return {};
  // strftime returns 0 when the text does not fit, which gives an empty string as well; the length
  // n keeps the unspecified buffer content out of it.
  const size_t n = std::strftime(buf, sizeof buf, form, &tm);
  return std::string(buf, n);
}

// Times are written as decimal strings because init_activition_record takes them from strings
// alone; a run time stored as a number would be ignored at the next load.
bool add_time(cJSON *obj, const char *key, time_t t) {
  char num[32];
  std::snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(t));
  return cJSON_AddStringToObject(obj, key, num) != nullptr;
}

// ---- the commissioning thread -----------------------------------------------------

struct activition_thread_owner {
  // Held while joining, so the commissioning thread must never take it; at its end the thread
  // touches nothing here but running.
  std::mutex mu;  // start and stop
  std::jthread thread;
  // Kept apart from thread.joinable(), which stays true after the loop has ended by itself until
  // someone joins.
  std::atomic<bool> running{false};
};

activition_thread_owner &thread_owner() {
  // The clock in force is made before the owner, so it outlives the thread
  // at process exit.
  (void)vb::clock();
  static activition_thread_owner owner;
  return owner;
}

// One pass at time now; g_record_mu held. True when the record is
// commissioned (by this pass or, since the last one, by someone else).
bool activition_pass_locked(time_t now, bool grid_online, bool power_normal) {
  ems_activition_record_t &r = activition_record;
  if (r.is_activition.load()) return true;

  if (grid_online) {
    // On a fresh record the last time is 0, so the first online pass starts a run. With the meter
    // last seen at second 1000, a return at 4600 is a gap of exactly 3600 and keeps the run, with
    // the outage counted in it; a return at 4601 restarts it. The else keeps a restarting pass
    // from commissioning on the old start time.
    if (now - r.grid_last_online_time > vb::ems::ACTIVITION_GRID_GAP_S) {
      r.grid_online_time = now;
      EMS_LOG(LOG_WARNING, "关口表离线时间超过 %d s, 重新计时", static_cast<int>(vb::ems::ACTIVITION_GRID_GAP_S));
    } else if (now - r.grid_online_time > vb::ems::ACTIVITION_GRID_ONLINE_S && commission_locked(now)) {
      EMS_LOG(LOG_INFO, "关口表在线时间超过 %d s, 设置操作时间", static_cast<int>(vb::ems::ACTIVITION_GRID_ONLINE_S));
    }
    // Moved on after the comparison above; set earlier, the gap would come out as 0 each time and
    // no run would ever restart.
    r.grid_last_online_time = now;
  }

  if (power_normal) {
    // After a restart this compares with the time loaded from the file, which may be about a
    // minute old, so the downtime that keeps the run can be that much shorter than the limit. If
    // the grid part has just commissioned, commission_locked returns false here and the time is
    // not set twice.
    if (now - r.power_last_on_time > vb::ems::ACTIVITION_POWER_GAP_S) {
      r.power_on_time = now;
      EMS_LOG(LOG_WARNING, "控制器离线时间超过 %d s, 重新计时", static_cast<int>(vb::ems::ACTIVITION_POWER_GAP_S));
    } else if (now - r.power_on_time > vb::ems::ACTIVITION_POWER_ON_S && commission_locked(now)) {
      EMS_LOG(LOG_INFO, "控制器上电时间超过 %d s, 设置操作时间", static_cast<int>(vb::ems::ACTIVITION_POWER_ON_S));
    }
    r.power_last_on_time = now;
  }
  return r.is_activition.load();
}

void activition_thread_main(std::stop_token stop) {
  bool done = false;
  while (!done) {
    // Leaving here skips the save, so the run times gathered since the last save are not in the
    // file.
    if (!vb::sleep_ms(1000, stop)) break;
    const time_t now = now_s();
    // Both tags are read before g_record_mu is taken, which keeps calls into the tag database out
    // of the locked section. Note the opposite senses: Online is good at 1, EMSPower at 0.
    const bool grid_online = dev_get_dev_tag_int("GRID_METER", "Online") == 1;
    const bool power_normal = dev_get_dev_tag_int("EMS", "EMSPower") == 0;
    bool save = false;
    {
      std::lock_guard lk(g_record_mu);
      done = activition_pass_locked(now, grid_online, power_normal);
      // A finished commissioning is saved at once, whatever the period. last_save_time is 0 after
      // a load, so the first pass saves as well.
      if (done || now - activition_record.last_save_time > vb::ems::ACTIVITION_SAVE_PERIOD_S) {
        activition_record.last_save_time = now;
        save = true;
      }
    }
    // Outside the block above, because the save locks g_record_mu again to take its copy.
    if (save) ems_activition_save_record(&activition_record);
    // Counted after the save, so whoever sees the number grow also finds that pass's save attempt
    // finished.
    g_passes.fetch_add(1);
  }
  if (done) EMS_LOG(LOG_INFO, "设备已启用, 设置启用时间 %ld", static_cast<long>(ems_activition_get_time()));
  thread_owner().running.store(false);
}

void start_activition_thread() {
  activition_thread_owner &o = thread_owner();
  std::lock_guard lk(o.mu);
  if (o.thread.joinable()) {
    o.thread.request_stop();
    o.thread.join();
  }
  // Set after the old thread is joined and before the new one exists. The old thread stores false
  // as its last act and would otherwise wipe out this true; set after the creation, it could hide
  // the false of a new thread that ended quickly.
  o.running.store(true);
  try {
    o.thread = std::jthread(activition_thread_main);
  } catch (const std::system_error &e) {
    // The record stays usable and can still be commissioned by hand; the automatic counting is off
    // until init_activition_record runs again.
    o.running.store(false);
    EMS_LOG(LOG_ERR, "create activition thread failed: %s", e.what());
    return;
  }
  pthread_setname_np(o.thread.native_handle(), kThreadName);
}

}  // namespace

namespace vb::ems {

void stop_activition_thread() {
  activition_thread_owner &o = thread_owner();
  std::lock_guard lk(o.mu);
  if (!o.thread.joinable()) return;
  o.thread.request_stop();
  o.thread.join();
  o.running.store(false);
}

bool activition_thread_running() { return thread_owner().running.load(); }

uint64_t activition_thread_passes() { return g_passes.load(); }

}  // namespace vb::ems

int init_activition_record(void) {
  // The thread has to be gone first: the reset and the load below are two separate locked
  // sections, and a pass between them could save the zeroed record over the file.
  vb::ems::stop_activition_thread();
  ems_activition_record_t &r = activition_record;
  {
    std::lock_guard lk(g_record_mu);
    r.last_save_time = r.grid_online_time = r.grid_last_online_time = 0;
    r.power_on_time = r.power_last_on_time = r.activition_time = 0;
    r.is_activition.store(false);
    r.is_report.store(false);
  }

  const std::string path = vb_path(kRecordFile);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), &std::free);
  if (!data) EMS_LOG(LOG_WARNING, "read file %s failed", path.c_str());
  vb::JsonPtr root(data ? cJSON_Parse(data.get()) : nullptr);
  // A missing or unparsable file counts as an empty record: the lookups below find nothing, the
  // times stay 0 and the thread is started.
  if (!root) root.reset(cJSON_CreateObject());
  const cJSON *obj = root.get();

  bool commissioned = false;
  bool time_from_clock = false;
  time_t commissioned_at = 0;
  {
    std::lock_guard lk(g_record_mu);
    if (json_int(cJSON_GetObjectItem(obj, "is_activition")) == 1) {
      const cJSON *t = cJSON_GetObjectItem(obj, "activition_time");
      if (cJSON_IsString(t)) {
        r.activition_time = time_from_string(t->valuestring);
      } else {
        r.activition_time = now_s();
        time_from_clock = true;
      }
      r.is_activition.store(true);
      commissioned = true;
      commissioned_at = r.activition_time;
    } else {
      // The run times are loaded for an uncommissioned record alone. A commissioned one leaves
      // them at 0, and a later save writes those zeros.
      struct {
        const char *key;
        time_t *field;
      } const runs[] = {{"grid_online_time", &r.grid_online_time},
                        {"grid_last_online_time", &r.grid_last_online_time},
                        {"power_on_time", &r.power_on_time},
                        {"power_last_on_time", &r.power_last_on_time}};
      for (const auto &run : runs) {
        const cJSON *t = cJSON_GetObjectItem(obj, run.key);
        if (cJSON_IsString(t)) *run.field = time_from_string(t->valuestring);
      }
    }
    const cJSON *rep = cJSON_GetObjectItem(obj, "is_report");
    if (rep != nullptr) r.is_report.store(json_int(rep) != 0);
  }

  if (!commissioned) {
    start_activition_thread();
  } else {
    // A time taken from the clock would change at every start unless kept.
    if (time_from_clock) ems_activition_save_record(&r);
    EMS_LOG(LOG_INFO, "ems activition time has setted, timestr: %ld", static_cast<long>(commissioned_at));
  }
  return 0;
}

void ems_activition_save_record(ems_activition_record_t *record) {
  if (record == nullptr) return;
  std::lock_guard save_lk(g_save_mu);
  const record_copy c = copy_of(*record);
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) return;
  cJSON *obj = root.get();
  // Nothing touches the file until the whole text exists, so running out of memory here leaves the
  // previous file as it was.
  if (!add_time(obj, "grid_online_time", c.grid_online_time) ||
      !add_time(obj, "grid_last_online_time", c.grid_last_online_time) ||
      !add_time(obj, "power_on_time", c.power_on_time) ||
      !add_time(obj, "power_last_on_time", c.power_last_on_time) ||
      !add_time(obj, "activition_time", c.activition_time) ||
      cJSON_AddBoolToObject(obj, "is_activition", c.is_activition) == nullptr ||
      cJSON_AddBoolToObject(obj, "is_report", c.is_report) == nullptr)
    return;
  vb::JsonText text(cJSON_Print(obj));
  if (!text) return;
  const std::string path = vb_path(kRecordFile);
  (void)write_file_data(path.c_str(), text.get(), static_cast<int>(std::strlen(text.get())));
}

int ems_activition_set_time(time_t t, int kind) {
  if (kind == 1) {
    if (t <= 0 || t > now_s()) return -1;
    std::lock_guard lk(g_record_mu);
    // Does not go through commission_locked: a time given here replaces one already recorded.
    activition_record.activition_time = t;
    activition_record.is_activition.store(true);
  }
  ems_activition_save_record(&activition_record);
  return 0;
}

int ua_set_activition(char *buf) {
  if (buf == nullptr) return -1;
  const bool zh = get_sys_language() == 1;
  bool now_commissioned;
  time_t at;
  {
    std::lock_guard lk(g_record_mu);
    now_commissioned = commission_locked(now_s());
    // Read under the same lock as the decision, so on a refusal this is the time that stood in the
    // way.
    at = activition_record.activition_time;
  }
  if (!now_commissioned) {
    const std::string when = local_time_text(at, "%Y-%m-%d %H:%M:%S");
    std::snprintf(buf, 256, "%s%s", zh ? "设备已启用, 启用时间: " : "Device already activated, activation time: ",
                  when.c_str());
    return -1;
  }
  ems_activition_save_record(&activition_record);
  std::snprintf(buf, 256, "%s", zh ? "设备已启用" : "Device activated");
  return 0;
}

// Answers from the file and not from the record in memory, so it needs no lock and shows what was
// last saved.
int read_activition_time(const char * /*name*/, char *value) {
  if (value == nullptr) return -1;
  // Emptied before anything can fail, so the early returns below leave an empty text.
  value[0] = '\0';
  const std::string path = vb_path(kRecordFile);
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), &std::free);
  if (!data) {
    EMS_LOG(LOG_WARNING, "read file %s failed", path.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(data.get()));
  if (!root) return -1;

  time_t t = 0;
  if (json_int(cJSON_GetObjectItem(root.get(), "is_activition")) == 1) {
    const cJSON *at = cJSON_GetObjectItem(root.get(), "activition_time");
    // A plain number is accepted too, within bounds, because converting a double that the integer
    // type cannot hold is undefined behaviour.
    if (cJSON_IsString(at))
      t = time_from_string(at->valuestring);
    else if (cJSON_IsNumber(at) && at->valuedouble >= 0.0 && at->valuedouble < 9.0e18)
      t = static_cast<time_t>(at->valuedouble);
  }
  std::string text;
  // A flag without a usable time leaves t at 0 and is shown as not commissioned.
  if (t != 0)
    text = std::string(language_translate("Activited, ")) + local_time_text(t, " %Y-%m-%d %H:%M:%S");
  else
    text = language_translate("Not activition");
  std::snprintf(value, 128, "%s", text.c_str());
  return 0;
}

ems_activition_record_t *ems_activition_get_record(void) { return &activition_record; }

time_t ems_activition_get_time(void) {
  std::lock_guard lk(g_record_mu);
  return activition_record.is_activition.load() ? activition_record.activition_time : -1;
}
