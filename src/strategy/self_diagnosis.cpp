/*
 * Runs a fixed list of health checks on a cabinet, one after another on a background thread, and
 * reports their progress as JSON. A suite holds its own copy of one of the two tables below;
 * starting it resets the results, and each check then reads device tags or pings hosts and gives a
 * verdict with a translated message. Starts and stops are serialized by ctl_mu, while mu guards
 * the results shared by the running thread and whoever reads the status. The thread takes mu only
 * for short updates, so the status can be read during checks that last minutes. A suite must be
 * initialized before it is started.
 */
#include "strategy/self_diagnosis.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/language.h"
#include "settings/process.h"
#include "strategy/diagnosis_seams.h"
#include "tagdb/short_interface.h"

namespace {

constexpr int64_t kPauseMs = 1000;
constexpr int64_t kEnergySampleMs = 60'000;
constexpr int64_t kSocSampleMs = 180'000;
constexpr int kPingTimeoutS = 5;

// A null or empty number and "LC" all mean the local cabinet, whose devices carry no prefix: "BMS"
// there, but "M1.BMS" for a member "M1".
bool is_local(const char *no) { return no == nullptr || no[0] == '\0' || std::strcmp(no, "LC") == 0; }

// The device dev of the member no, or of the local cabinet.
std::string device(const char *no, const char *dev) { return is_local(no) ? dev : std::string(no) + "." + dev; }

int dev_int(const char *no, const char *dev, const char *tag) {
  return dev_get_dev_tag_int(device(no, dev).c_str(), tag);
}

double dev_float(const char *no, const char *dev, const char *tag) {
  return dev_get_dev_tag_float(device(no, dev).c_str(), tag);
}

bool has_tag(const std::string &dev, const char *tag) { return check_nod_exist((dev + "." + tag).c_str()); }

// Writes the message only on failure, so a passed check keeps the empty message that run hands it.
self_diagnosis_it_status verdict(bool pass, std::string &message, const char *fail_text) {
  if (!pass) message = language_translate(fail_text);
  return pass ? self_diagnosis_it_pass : self_diagnosis_it_no_pass;
}

// For checks that do not apply: they count as passed, and the message tells the reader why nothing
// was measured.
self_diagnosis_it_status passed_with(std::string &message, const char *text) {
  message = language_translate(text);
  return self_diagnosis_it_pass;
}

self_diagnosis_it_status online_check(const char *no, const char *dev, std::string &message, const char *fail_text) {
  return verdict(dev_int(no, dev, "Online") != 0, message, fail_text);
}

self_diagnosis_it_status bms_online(const char *no, std::string &m, std::stop_token) {
  return online_check(no, "BMS", m, "Please check the BMS connection.");
}
self_diagnosis_it_status pcs_online(const char *no, std::string &m, std::stop_token) {
  return online_check(no, "PCS", m, "Please check the PCS connection.");
}
self_diagnosis_it_status dio_online(const char *no, std::string &m, std::stop_token) {
  return online_check(no, "DIDO", m, "Please check if the DIO software module is installed.");
}
self_diagnosis_it_status ac_online(const char *no, std::string &m, std::stop_token) {
  return online_check(no, "AC", m, "Please check if the air conditioner is connected.");
}

// A member has no PCS meter when its "PCS_METER" has no "Online" tag.
self_diagnosis_it_status pcs_meter_online(const char *no, std::string &m, std::stop_token) {
  if (!is_local(no) && !has_tag(device(no, "PCS_METER"), "Online"))
    return passed_with(m, "PCS-meter is not configured");
  return online_check(no, "PCS_METER", m, "Please check the connection of the PCS-meter.");
}

self_diagnosis_it_status bms_alarm(const char *no, std::string &m, std::stop_token) {
  return verdict(dev_int(no, "BMS", "alarmCnt") == 0, m, "BMS has alarms, please check.");
}
self_diagnosis_it_status pcs_alarm(const char *no, std::string &m, std::stop_token) {
  return verdict(dev_int(no, "PCS", "alarmCnt") == 0, m, "PCS has alarms, please check.");
}

// The relay server, the cloud server and the resolvers, until one answers;
// an empty host is skipped.
self_diagnosis_it_status networking(const char *no, std::string &m, std::stop_token stop) {
  // A member passes without a ping; only the local cabinet's own connection is tested.
  if (!is_local(no)) return passed_with(m, "LC devices do not require network configuration.");
  const vb::strategy::diagnosis_seams_t &seams = vb::strategy::diagnosis_seams();
  // The order matters: the first host that answers ends the search, so the resolvers are tried
  // only when both servers are silent or unset.
  std::vector<std::string> hosts = {seams.relay_server_host(), seams.cloud_server_host()};
  for (const std::string &r : diagnosis_resolvers()) hosts.push_back(r);
  bool answered = false;
  for (const std::string &h : hosts) {
    if (h.empty()) continue;
    if (seams.ping(h.c_str(), kPingTimeoutS, stop) == 0) {
      answered = true;
      break;
    }
    // Checked after each failed ping, so that a stop does not wait for the remaining hosts, and a
    // ping cut short is not taken for a network failure.
    if (stop.stop_requested()) return self_diagnosis_it_processing;
  }
  return verdict(answered, m,
                 "EMS connection to server failed, please check if SIM card or Ethernet cable is inserted.");
}

self_diagnosis_it_status di_status(const char *no, std::string &m, std::stop_token) {
  bool all_zero = true;
  // Reads DI0 to DI7 and ends at the first input that is not 0, since one is enough to fail.
  for (int i = 0; i < 8 && all_zero; ++i) all_zero = dev_int(no, "DIDO", ("DI" + std::to_string(i)).c_str()) == 0;
  return verdict(all_zero, m, "DI has a point with input 1.");
}

self_diagnosis_it_status soc(const char *no, std::string &m, std::stop_token) {
  const double v = dev_float(no, "BMS", "SOC");
  // Both bounds are exclusive: 5 and 100 fail, 5.1 and 99.9 pass. A NaN fails too, as both
  // comparisons are then false.
  return verdict(v > 5 && v < 100, m, "Abnormal SOC value");
}

self_diagnosis_it_status pcs_dc_voltage(const char *no, std::string &m, std::stop_token) {
  auto in_range = [](double v) { return v > 500 && v < 1200; };
  // One plausible reading is enough: a DcVoltage of 0 with a BatteryVol of 700 passes. The bounds
  // 500 and 1200 themselves fail.
  return verdict(in_range(dev_float(no, "PCS", "DcVoltage")) || in_range(dev_float(no, "PCS", "BatteryVol")), m,
                 "Abnormal total DC voltage");
}

self_diagnosis_it_status grid_meter_online(const char *no, std::string &m, std::stop_token) {
  // The grid meter is required only when one of these two settings is on. They are read from the
  // local "EMS" device even when a member is checked.
  const bool protected_site =
      dev_get_dev_tag_int("EMS", "EnProtectReverse") != 0 || dev_get_dev_tag_float("EMS", "EnProtectTransf") > 0;
  if (!protected_site) return passed_with(m, "Grid-meter is not configured");
  return online_check(no, "GRID_METER", m, "Please check the connection of the grid-meter.");
}

self_diagnosis_it_status grid_meter_direction(const char *, std::string &m, std::stop_token) {
  // A reading of exactly 0 fails as well, so power must be flowing when the check runs.
  return verdict(dev_get_dev_tag_float("GRID_METER", "ActivePower") > 0, m, "Power direction error");
}

// The member's own PCS meter when it has an "ActivePower" tag, else the local one.
self_diagnosis_it_status pcs_meter_direction(const char *no, std::string &m, std::stop_token) {
  std::string meter = device(no, "PCS_METER");
  if (!is_local(no) && !has_tag(meter, "ActivePower")) meter = "PCS_METER";
  return verdict(dev_get_dev_tag_float(meter.c_str(), "ActivePower") > 0, m, "Power direction error");
}

// Three readings period_ms apart, each strictly above the one before;
// processing when stop ended a wait.
self_diagnosis_it_status rises(const std::string &dev, const char *tag, int64_t period_ms, std::stop_token stop,
                               std::string &m, const char *fail_text) {
  // This first reading is taken at once, so two waits give three samples: 120 s in all for the
  // energy and 360 s for the SOC.
  double last = dev_get_dev_tag_float(dev.c_str(), tag);
  bool rising = true;
  for (int i = 0; i < 2; ++i) {
    if (!vb::sleep_ms(period_ms, stop)) return self_diagnosis_it_processing;
    const double v = dev_get_dev_tag_float(dev.c_str(), tag);
    // Equal readings count as not rising: 50, 51, 51 fails. Written with a negation so that a NaN
    // fails too.
    if (!(v > last)) rising = false;
    last = v;
  }
  return verdict(rising, m, fail_text);
}

self_diagnosis_it_status energy_direction(const char *, std::string &m, std::stop_token stop) {
  return rises("PCS_METER", "ActiveEnergy", kEnergySampleMs, stop, m, "Electrical energy direction error");
}

self_diagnosis_it_status soc_direction(const char *no, std::string &m, std::stop_token stop) {
  return rises(device(no, "BMS"), "SOC", kSocSampleMs, stop, m, "Charging SOC direction error");
}

// The value tells the stage of a run: 1 start with the number of checks, 2 a check passed, 3 a
// check failed, 4 the end with the passes and failures.
void log_diagnosis(int value, const std::string &text) {
  server_add_new_log(LOG_CODE_DIAGNOSIS, "EMS", LOG_MODE_TRIG, value, text.c_str());
}

// The caller holds mu, because the status may be read from another thread meanwhile.
void reset_checks(self_diagnosis *s) {
  for (self_diagnosis_it &c : s->it) {
    c.status = self_diagnosis_it_no_start;
    c.message.clear();
  }
}

// The run on the suite's thread.
void run(self_diagnosis *s, std::stop_token stop) {
  char no[sizeof s->no];
  int size = 0;
  {
    std::lock_guard lk(s->mu);
    // A private copy, so that the checks can use the number without holding mu.
    std::memcpy(no, s->no, sizeof no);
    size = s->it_size;
    s->status = self_diagnosis_processing;
  }
  log_diagnosis(1, std::to_string(size));
  int passes = 0, failures = 0;
  for (int i = 0; i < size; ++i) {
    // Ending here on a stop leaves running set; self_diagnosis_stop clears it once the thread is
    // down.
    if (!vb::sleep_ms(kPauseMs, stop)) return;
    self_diagnosis_fun fun = nullptr;
    std::string name;
    {
      std::lock_guard lk(s->mu);
      s->cur_it = i;
      s->it[i].status = self_diagnosis_it_processing;
      fun = s->it[i].fun;
      name = s->it[i].name;
    }
    EMS_LOG(LOG_DEBUG, "diagnosis %s", name.c_str());
    std::string message;
    // Called without mu, as a check may take minutes. An entry without a function counts as a
    // failure with an empty message.
    const self_diagnosis_it_status result = fun != nullptr ? fun(no, message, stop) : self_diagnosis_it_no_pass;
    // A stop during the check leaves it in processing, with no event.
    if (stop.stop_requested() || result == self_diagnosis_it_processing) return;
    {
      std::lock_guard lk(s->mu);
      s->it[i].status = result;
      s->it[i].message = std::move(message);
    }
    const bool pass = result == self_diagnosis_it_pass;
    (pass ? passes : failures)++;
    // Positions are written from 1: the third of eleven checks gives "3,11," and its name.
    log_diagnosis(pass ? 2 : 3, std::to_string(i + 1) + "," + std::to_string(size) + "," + name);
  }
  if (!vb::sleep_ms(kPauseMs, stop)) return;
  {
    // Cleared before the last pause, so a new start is accepted from here on and need not wait for
    // the thread to finish.
    std::lock_guard lk(s->mu);
    s->running = false;
    s->status = self_diagnosis_completed;
  }
  // The run is over: a stop or a new start only cuts this pause short.
  vb::sleep_ms(kPauseMs, stop);
  log_diagnosis(4, std::to_string(passes) + "," + std::to_string(failures));
}

void translate_table(self_diagnosis_it *table, int n) {
  // Only the table's entry is changed. A suite built earlier copied the name pointers and keeps
  // showing the former language.
  for (int i = 0; i < n; ++i) table[i].name = language_translate(table[i].name);
}

void translate_factory(void) { translate_table(factory_it, factory_it_count); }
void translate_charge(void) { translate_table(charge_it, charge_it_count); }

}  // namespace

// The checks run in this order. Each row holds the name, the initial status, an empty message and
// the function.
self_diagnosis_it factory_it[] = {
    {"BMS Online", self_diagnosis_it_no_start, {}, bms_online},
    {"PCS Online", self_diagnosis_it_no_start, {}, pcs_online},
    {"PCS-meter Online", self_diagnosis_it_no_start, {}, pcs_meter_online},
    {"DIO Online", self_diagnosis_it_no_start, {}, dio_online},
    {"AC Online", self_diagnosis_it_no_start, {}, ac_online},
    {"BMS Alarm", self_diagnosis_it_no_start, {}, bms_alarm},
    {"PCS Alarm", self_diagnosis_it_no_start, {}, pcs_alarm},
    {"Networking", self_diagnosis_it_no_start, {}, networking},
    {"DI Status", self_diagnosis_it_no_start, {}, di_status},
    {"SOC", self_diagnosis_it_no_start, {}, soc},
    {"PCS DC voltage", self_diagnosis_it_no_start, {}, pcs_dc_voltage},
};
const int factory_it_count = static_cast<int>(sizeof factory_it / sizeof factory_it[0]);

// Two of these checks need the energy counter and the SOC to rise, so the battery must be charging
// throughout; nothing here starts the charge. The waits alone take at least 489 s: 120 and 360 s
// of sampling plus nine pauses of 1 s.
self_diagnosis_it charge_it[] = {
    {"BMS Online", self_diagnosis_it_no_start, {}, bms_online},
    {"PCS Online", self_diagnosis_it_no_start, {}, pcs_online},
    {"PCS-meter Online", self_diagnosis_it_no_start, {}, pcs_meter_online},
    {"Grid-meter Online", self_diagnosis_it_no_start, {}, grid_meter_online},
    {"Power direction of Grid-meter", self_diagnosis_it_no_start, {}, grid_meter_direction},
    {"Power direction of PCS-meter", self_diagnosis_it_no_start, {}, pcs_meter_direction},
    {"Energy direction of PCS-meter", self_diagnosis_it_no_start, {}, energy_direction},
    {"Charging direction of SOC", self_diagnosis_it_no_start, {}, soc_direction},
};
const int charge_it_count = static_cast<int>(sizeof charge_it / sizeof charge_it[0]);

// Must not be called on a suite that is running: run keeps the size it read at its start and would
// index a list replaced under it.
int self_diagnosis_init(self_diagnosis *this_p, const char *no, const self_diagnosis_it *it, int it_size) {
  if (this_p == nullptr) return -1;
  std::lock_guard lk(this_p->mu);
  std::snprintf(this_p->no, sizeof this_p->no, "%s", no != nullptr ? no : "");
  this_p->it.assign(it, it + (it != nullptr && it_size > 0 ? it_size : 0));
  // Taken from the copy, not the argument, so a null table or a negative size gives 0 and run's
  // index stays within the list.
  this_p->it_size = static_cast<int>(this_p->it.size());
  reset_checks(this_p);
  this_p->status = self_diagnosis_no_start;
  this_p->cur_it = 0;
  this_p->running = false;
  return 0;
}

// Unlike init, refuses an empty table. The caller receives the new suite, or null when the
// allocation fails.
self_diagnosis *self_diagnosis_new(const char *no, const self_diagnosis_it *it, int it_size) {
  if (it == nullptr || it_size <= 0) return nullptr;
  self_diagnosis *s = new (std::nothrow) self_diagnosis;
  if (s == nullptr) return nullptr;
  self_diagnosis_init(s, no, it, it_size);
  return s;
}

self_diagnosis *factory_diagnosis_new(const char *no) { return self_diagnosis_new(no, factory_it, factory_it_count); }
self_diagnosis *charge_diagnosis_new(const char *no) { return self_diagnosis_new(no, charge_it, charge_it_count); }

// Returns 0 when started, -1 when a run is already in progress, and -2 for a null suite or when
// the thread could not be started.
int self_diagnosis_start(self_diagnosis *this_p) {
  if (this_p == nullptr) return -2;
  // Held to the end, so that no other start or stop can come between the test of running and the
  // start of the thread.
  std::lock_guard ctl(this_p->ctl_mu);
  {
    std::lock_guard lk(this_p->mu);
    if (this_p->running) return -1;
  }
  // The thread of the last run has recorded its end or does so now.
  this_p->thread.stop();
  {
    std::lock_guard lk(this_p->mu);
    reset_checks(this_p);
    this_p->status = self_diagnosis_no_start;
    this_p->cur_it = 0;
    // Set before the thread exists: set afterwards, it could overwrite the false that a quickly
    // finished run had written.
    this_p->running = true;
  }
  if (!this_p->thread.start("self_diagnosis", [this_p](std::stop_token stop) { run(this_p, stop); })) {
    EMS_LOG(LOG_ERR, "failed to created pthread for self diagnosis %s", "a thread is still recorded");
    // Taken back, or every later start would be refused with -1.
    std::lock_guard lk(this_p->mu);
    this_p->running = false;
    return -2;
  }
  return 0;
}

int self_diagnosis_stop(self_diagnosis *this_p) {
  if (this_p == nullptr) return -2;
  std::lock_guard ctl(this_p->ctl_mu);
  {
    std::lock_guard lk(this_p->mu);
    // With no run in progress the status is left alone, so a completed suite still reads as
    // completed.
    if (!this_p->running) return 0;
  }
  // Called with ctl_mu but not mu, since the thread needs mu to record its progress and could not
  // finish if it were held here.
  this_p->thread.stop();
  std::lock_guard lk(this_p->mu);
  this_p->running = false;
  this_p->status = self_diagnosis_stoped;
  return 0;
}

// A stopped run leaves its interrupted check in processing; this sets it back to not started and
// keeps the finished results. Meant for after the stop, as a running check would be reset as well.
void self_diagnosis_stop_handle(self_diagnosis *this_p) {
  if (this_p == nullptr) return;
  std::lock_guard lk(this_p->mu);
  for (self_diagnosis_it &c : this_p->it)
    if (c.status == self_diagnosis_it_processing) c.status = self_diagnosis_it_no_start;
}

// Clears the results but keeps the list of checks, so the suite can be started again without
// another init.
void self_diagnosis_deinit(self_diagnosis *this_p) {
  if (this_p == nullptr) return;
  std::lock_guard lk(this_p->mu);
  reset_checks(this_p);
}

// Builds the object under mu, so the overall status and the checks belong to the same moment. The
// caller owns the result and frees it with cJSON_Delete.
cJSON *self_diagnosis_get_status(self_diagnosis *this_p) {
  if (this_p == nullptr) return nullptr;
  cJSON *root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  std::lock_guard lk(this_p->mu);
  cJSON_AddNumberToObject(root, "status", this_p->status);
  cJSON *list = cJSON_AddArrayToObject(root, "it");
  for (const self_diagnosis_it &c : this_p->it) {
    cJSON *o = list != nullptr ? cJSON_CreateObject() : nullptr;
    // When memory runs out the list just ends early, and what was built so far is still returned.
    if (o == nullptr) break;
    cJSON_AddStringToObject(o, "name", c.name);
    cJSON_AddNumberToObject(o, "status", c.status);
    cJSON_AddStringToObject(o, "message", c.message.c_str());
    cJSON_AddItemToArray(list, o);
  }
  return root;
}

// The names in the two tables change only when the language module calls these callbacks.
void self_diagnosis_register_table_translators(void) {
  language_register_table(TRANSLATE_FACTORY, translate_factory);
  language_register_table(TRANSLATE_CHARGE, translate_charge);
}
