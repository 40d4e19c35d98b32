// The cabinet-information sync.
#include "cloud/ovra2_cabinet.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud/ovra2_frame.h"
#include "common/json.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/process.h"

namespace {

// Serialises every change: comparison with the record, apply, record and
// announcements.
std::mutex sync_cabinet_info_mutex;
// Guards cabinet_info_record and the writes of its file (a leaf lock).
std::mutex record_mutex;
// Time 0 makes the first change with a positive time count as newer. Until then, and until a file
// is loaded, announcements carry the source "default".
sync_cabinet_info_t cabinet_info_record = {0, "default"};

// dst must hold 32 bytes, the size of the record's source field: 31 characters and the terminator.
// Longer text is cut and null becomes empty.
void copy_source(char *dst, const char *src) {
  std::snprintf(dst, SYNC_CABINET_INFO_SOURCE_MAX + 1, "%s", src != nullptr ? src : "");
}

const char *id_of(const mqtt_ovra2_var_t *var) { return var->station_id != nullptr ? var->station_id : ""; }

// Exact, case-sensitive search of the cabinet key table. Entries without a key are passed over,
// and null tells apply_member that the name is no cabinet key.
const cabinet_info_tab_t *cabinet_row(const char *key) {
  if (key == nullptr) return nullptr;
  for (const cabinet_info_tab_t &row : cabinet_info_tab)
    if (row.cab_key != nullptr && std::strcmp(row.cab_key, key) == 0) return &row;
  return nullptr;
}

// Just the type name "string" counts as text; apply_member treats a row of another type as an
// integer.
bool is_text_row(const cabinet_info_tab_t *row) { return std::strcmp(row->cab_type, "string") == 0; }

bool is_sync_key(const char *key) {
  return key != nullptr && (std::strcmp(key, "name") == 0 || std::strcmp(key, "station_name") == 0);
}

// A text that differs from the cabinet's current value of a synchronised key.
bool sync_change(const char *key, const char *text) {
  // Depends on the value still held by the cabinet, so it has to run before the new text is
  // written. Afterwards both texts would be equal and the change would go unnoticed. A key the
  // comparison does not find counts as no change.
  if (!is_sync_key(key) || text == nullptr) return false;
  int found = 0;
  const int d = cabinet_info_cmp_by_name(key, text, &found);
  return found == 1 && d != 0;
}

// A number as decimal text: whole numbers without a fraction.
std::string decimal_text(double v) {
  char buf[64];
  // The limit keeps the conversion to long long in range and the digits exact. 5.0 becomes "5",
  // 2.5 becomes "2.5", and 1e15 falls to the other branch and becomes "1e+15".
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  else
    std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A whole decimal number ("-12", "+7", "42") that fits an int.
bool whole_number(const char *text, int *out) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  // Digits are checked by hand because strtoll would also accept leading blanks and stop quietly
  // at other characters. So " 12" and "12.5" are both refused, as is a sign with nothing behind
  // it.
  for (const char *q = p; *q != '\0'; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Two limits apply: errno catches text too long for long long, and the int bounds catch the
  // rest. "99999999999" parses without error but is above INT_MAX, so it is refused and out keeps
  // its value.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Writes one member into the cabinet record by key; true when it was a
// synchronised change (compared before writing).
bool apply_member(const cJSON *it) {
  // Key and table row decide how the JSON value is read. A value that does not fit is logged and
  // skipped on its own, so the other members of the same request are still applied.
  const cabinet_info_tab_t *row = cabinet_row(it->string);
  if (row == nullptr) return false;  // not a cabinet key: nothing changes
  const char *key = it->string;
  if (is_text_row(row)) {
    std::string text;
    if (cJSON_IsString(it)) {
      text = it->valuestring;
    } else if (cJSON_IsNumber(it)) {
      text = decimal_text(it->valuedouble);
    } else {
      EMS_LOG(LOG_WARNING, "cabinet info %s: not a text or number, skipped", key);
      return false;
    }
    const bool sync = sync_change(key, text.c_str());
    write_cabinet_info_by_name(key, text.c_str());
    return sync;
  }
  int value = 0;
  if (cJSON_IsNumber(it)) {
    const double d = it->valuedouble;
    // Checked before the cast, since converting a double outside the int range is undefined. In
    // range, the fraction is dropped: 12.9 is written as 12 and -3.7 as -3.
    if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX) {
      EMS_LOG(LOG_WARNING, "cabinet info %s: %g is out of range, skipped", key, d);
      return false;
    }
    value = static_cast<int>(d);
  } else if (cJSON_IsString(it)) {
    // An empty string skips the parse and leaves value at 0, which is how "" zeroes an integer
    // key.
    if (*it->valuestring != '\0' && !whole_number(it->valuestring, &value)) {
      EMS_LOG(LOG_WARNING, "cabinet info %s: \"%.64s\" is not a whole decimal number, skipped", key,
              it->valuestring);
      return false;
    }
  } else {
    EMS_LOG(LOG_WARNING, "cabinet info %s: not a number or text, skipped", key);
    return false;
  }
  write_cabinet_info_by_name(key, &value);
  return false;
}

// Called with record_mutex held, so two writers cannot mix their files. A failure is logged and
// goes no further: the record in memory stays valid and the next save writes it anew.
void write_record_file(const sync_cabinet_info_t &rec) {
  vb::JsonPtr o(cJSON_CreateObject());
  if (!o || cJSON_AddStringToObject(o.get(), "source", rec.source) == nullptr ||
      cJSON_AddNumberToObject(o.get(), "set_time", static_cast<double>(rec.set_time)) == nullptr) {
    EMS_LOG(LOG_ERR, "cabinet sync record: cannot build the record");
    return;
  }
  const vb::JsonText text(cJSON_Print(o.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "cabinet sync record: cannot print the record");
    return;
  }
  const std::string path = vb_path(SYNC_CABINET_INFO_RECORD_FILE);
  if (vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0)
    EMS_LOG(LOG_ERR, "cabinet sync record: cannot write %s: %s", path.c_str(), std::strerror(errno));
}

// The announcement's "message" object: source, time and the cabinet's
// information read under its lock.
vb::JsonPtr cabinet_message(const char *source, time_t set_time) {
  vb::JsonPtr msg(cJSON_CreateObject());
  // Failures of the cJSON calls are checked one by one, so a message with a member missing is
  // dropped as a whole instead of being published incomplete.
  if (!msg || cJSON_AddStringToObject(msg.get(), "sour", source != nullptr ? source : "") == nullptr ||
      cJSON_AddNumberToObject(msg.get(), "time", static_cast<double>(set_time)) == nullptr)
    return nullptr;
  cJSON *info = cJSON_AddObjectToObject(msg.get(), "info");
  if (info == nullptr) return nullptr;
  const cabinet_info_tm *c = get_cabinet_info();
  // Held while the fields are copied into the JSON tree, so name, power and the others belong to
  // the same moment. It is released on return, before the caller prints and publishes.
  std::lock_guard lk(cabinet_info_lock());
  const bool ok = cJSON_AddStringToObject(info, "name", c->name) != nullptr &&
                  cJSON_AddNumberToObject(info, "capacity", c->cab_capacity) != nullptr &&
                  cJSON_AddNumberToObject(info, "power", c->cab_power) != nullptr &&
                  cJSON_AddStringToObject(info, "station_name", c->cab_station_name) != nullptr &&
                  cJSON_AddStringToObject(info, "tenant_id", c->tenant_id) != nullptr &&
                  cJSON_AddStringToObject(info, "id", c->cab_id) != nullptr;
  if (!ok) return nullptr;
  return msg;
}

// The body of set_cabinet_info; the caller holds sync_cabinet_info_mutex.
int apply_cabinet_info_locked(const cJSON *info, const char *source, time_t set_time) {
  // Takes no lock on sync_cabinet_info_mutex itself: that mutex is not recursive, and
  // mqtt_set_cabinet_info already holds it when it comes here. These checks come before any write,
  // so a refusal leaves the cabinet untouched.
  if (info == nullptr || source == nullptr || *source == '\0') {
    EMS_LOG(LOG_WARNING, "set_cabinet_info: no %s, refused", info == nullptr ? "information" : "source");
    return -1;
  }
  if (!cJSON_IsObject(info)) {
    EMS_LOG(LOG_WARNING, "set_cabinet_info from %s: the information is not an object, refused", source);
    return -1;
  }
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  // Strictly later is required. With 1000 recorded, a change stamped 1000 is refused and 1001 is
  // applied, so the same change delivered twice takes effect once.
  if (set_time <= rec.set_time) {
    EMS_LOG(LOG_NOTICE, "set_cabinet_info from %s: time %lld not later than the recorded %lld (%s), refused",
            source, static_cast<long long>(set_time), static_cast<long long>(rec.set_time), rec.source);
    return -1;
  }
  bool sync = false;
  const cJSON *it = nullptr;
  cJSON_ArrayForEach(it, info) {
    if (it->string != nullptr && apply_member(it)) sync = true;
  }
  // Set for the whole request after the loop has written its members. Saving is left to whoever
  // watches this flag; here nothing but the sync record goes to disk.
  get_pcs_ctrl_var()->cabinet_save = true;
  // Save comes before announce, because sync_cabinet_info_all reads source and time back from the
  // record. A request that changes just figures such as the power leaves the recorded time as it
  // was and is not announced.
  if (sync) {
    save_cabinet_info_record(source, set_time);
    sync_cabinet_info_all();
  }
  return 0;
}

}  // namespace

void init_sync_cabinet_info_record(void) {
  const std::string path = vb_path(SYNC_CABINET_INFO_RECORD_FILE);
  // A missing file is normal before the first recorded change, so it returns silently, while a
  // file that is there but unreadable as an object is logged.
  if (::access(path.c_str(), F_OK) != 0) return;  // none yet
  vb::JsonPtr root = vb::json_load_file(path);
  if (!root || !cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_ERR, "cabinet sync record %s is not a JSON object, ignored", path.c_str());
    return;
  }
  std::lock_guard lk(record_mutex);
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "set_time");
  if (cJSON_IsNumber(t)) cabinet_info_record.set_time = static_cast<time_t>(t->valuedouble);
  const char *s = vb::json_text(root.get(), "source");
  if (s != nullptr) copy_source(cabinet_info_record.source, s);
}

void save_cabinet_info_record(const char *source, time_t set_time) {
  // Covers memory and file together, so the file cannot end up with an older record than the one
  // in memory when two saves meet. The callers in this file do not hold this lock when they come
  // here.
  std::lock_guard lk(record_mutex);
  copy_source(cabinet_info_record.source, source);
  cabinet_info_record.set_time = set_time;
  write_record_file(cabinet_info_record);
}

sync_cabinet_info_t cabinet_info_record_copy(void) {
  std::lock_guard lk(record_mutex);
  return cabinet_info_record;
}

int is_sync_cabinet_info(const cJSON *it) {
  if (it == nullptr || !cJSON_IsString(it)) return 0;
  // Uses the same comparison as apply_member, but for string members alone: a number sent for
  // "name" gives 0 here although applying it could count as a change.
  return sync_change(it->string, it->valuestring) ? 1 : 0;
}

int set_cabinet_info(const cJSON *info, const char *source, time_t set_time) {
  std::lock_guard lk(sync_cabinet_info_mutex);
  return apply_cabinet_info_locked(info, source, set_time);
}

int mqtt_set_cabinet_info(mqtt_ovra2_var_t *var, const cJSON *message, int seq) {
  if (var == nullptr) return -1;
  const cJSON *info = cJSON_IsObject(message) ? cJSON_GetObjectItemCaseSensitive(message, "info") : nullptr;
  if (info == nullptr) {
    EMS_LOG(LOG_WARNING, "%s CabinetInfo: no \"info\" in the message, not answered", id_of(var));
    return -1;
  }
  const cJSON *tj = cJSON_GetObjectItemCaseSensitive(message, "time");
  time_t t = 0;
  // Missing, non-numeric, negative and below-1 times all stay 0. That is earlier than any recorded
  // change, so such a request is answered with our own information once a record exists.
  if (cJSON_IsNumber(tj) && tj->valuedouble >= 1) {
    // Beyond any real time: clamped, still compared as the newest.
    t = tj->valuedouble < 9.0e15 ? static_cast<time_t>(tj->valuedouble) : static_cast<time_t>(9.0e15);
  }
  // Held from the comparison to the answer, so no other change can slip in between reading the
  // record and acting on it. This is why the inner function is called and not set_cabinet_info,
  // which would lock again.
  std::lock_guard lk(sync_cabinet_info_mutex);
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  // With 1000 recorded, 900 gets our CabinetInfo and no answer. An equal 1000 goes to the other
  // branch, where the stricter test refuses it and the answer carries -1; 1001 is applied and
  // answered with 0.
  if (t < rec.set_time) {
    EMS_LOG(LOG_NOTICE, "%s CabinetInfo: time %lld earlier than the recorded %lld, sending ours", id_of(var),
            static_cast<long long>(t), static_cast<long long>(rec.set_time));
    publish_sync_cabinet_info_payload(var, rec.source, rec.set_time);
  } else {
    const int result = apply_cabinet_info_locked(info, id_of(var), t);
    write_response(var, seq, result, "CabinetInfo");
  }
  return -1;
}

int publish_sync_cabinet_info_payload(mqtt_ovra2_var_t *var, const char *source, time_t set_time) {
  if (var == nullptr) return -1;
  vb::JsonPtr msg = cabinet_message(source, set_time);
  if (!msg) {
    EMS_LOG(LOG_ERR, "CabinetInfo: cannot build the message");
    return -1;
  }
  const vb::JsonText text(cJSON_Print(msg.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "CabinetInfo: cannot print the message");
    return -1;
  }
  // The printed object becomes the value of a "message" member, and package_based_field builds the
  // full payload around that fragment. Its key and colon therefore have to be added here by hand.
  const std::string members = std::string("\"message\":") + text.get();
  const std::string payload = package_based_field(var, "CabinetInfo", 0, members.c_str());
  char topic[256];
  std::snprintf(topic, sizeof topic, "ovra2/LcPost/%s/%s", var->topic_sn, "CabinetInfo");
  if (mqtt_publish_message(var, topic, payload.c_str(), static_cast<int>(payload.size())) != 0)
    EMS_LOG(LOG_ERR, "mqtt_publish_message failed, topic: %s", topic);
  return 0;
}

int sync_cabinet_info_all(void) {
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  const int n = vb::cloud::client_count();
  for (int i = 0; i < n; ++i) {
    mqtt_ovra2_var_t *v = vb::cloud::client_at(i);
    // The side that made the change already has it. With source "mqtt_ovra2" that client is passed
    // over and the others are told; "webui" matches no client of that kind, so the platforms hear
    // of it too.
    if (v == nullptr || std::strcmp(id_of(v), rec.source) == 0) continue;
    publish_sync_cabinet_info_payload(v, rec.source, rec.set_time);
  }
  return 0;
}

void send_sync_cabinet_info(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  const sync_cabinet_info_t rec = cabinet_info_record_copy();
  publish_sync_cabinet_info_payload(var, rec.source, rec.set_time);
}

int sync_cabinet_info_response(mqtt_ovra2_var_t *var, const cJSON *root) {
  if (var == nullptr || root == nullptr) return -1;
  const cJSON *r = cJSON_GetObjectItemCaseSensitive(root, "result");
  // A missing or non-numeric result is logged as -1, the same figure as a refusal. The
  // acknowledgement changes no state, and nothing is sent again from here.
  const int result = cJSON_IsNumber(r) ? r->valueint : -1;
  if (!cJSON_IsNumber(r) || result != 0)
    EMS_LOG(LOG_WARNING, "sync_cabinet_info_response failed, result: %d", result);
  return 0;
}

namespace vb::cloud {

void cabinet_info_record_reset_for_test() {
  std::lock_guard lk(record_mutex);
  cabinet_info_record = {0, "default"};
}

}  // namespace vb::cloud
