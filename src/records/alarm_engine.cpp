// The alarm engine: "alarm_task" evaluates every instance once a second,
// raises an occurrence on the first cycle its conditions hold and recovers
// it on the first they do not; the forbidden codes, manual recovery, the
// active list as JSON and the linkage rules' registrations.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/file_util.h"
#include "common/json.h"
#include "logs/business_log.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "records/alarm.h"
#include "records/alarm_event.h"
#include "records/records.h"
#include "records/records_seams.h"

namespace {

constexpr const char *kForbiddenFile = "/app/config/ovra2_alarm_disable_list.json";
// Wait between the start of the thread and its first cycle; a stop request ends it early.
constexpr int64_t kStartDelayMs = 20000;
constexpr int64_t kCycleMs = 1000;
// 24 * 60 * 60 * 1000, the divisor that turns epoch milliseconds into a day number.
constexpr int64_t kDayMs = 86400000;
constexpr int kHistoryKept = 10000;
// Longest entity or additional text put into the active list's JSON.
constexpr std::size_t kJsonTextMax = 1000;

// Created at the first call, so it does not depend on the order in which static objects of
// different files are initialised.
vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

// The linkage rules' reason counters of codes 20015 and 20016.
std::atomic<int> io_protect_reason{1};
// Counted apart from io_protect_reason, because each of the two codes numbers its reasons from 1.
std::atomic<int> device_reason{1};

uint64_t now_ms() { return static_cast<uint64_t>(vb::clock().epoch_ms()); }

// The entity is one of the three parts that identify an occurrence; tags without a device all
// share the empty one.
const char *entity_of(const tag_t *t) { return t != nullptr && t->dev_ptr != nullptr ? t->dev_ptr->no : ""; }

// ---- conditions -------------------------------------------------------------------------------

template <class T>
bool compare(ALARM_CONDITION c, T v, T threshold) {
  // A value outside the five comparisons, such as CONDITION_ERROR, does not hold.
  switch (c) {
    case CONDITION_GT: return v > threshold;
    case CONDITION_GE: return v >= threshold;
    case CONDITION_EQ: return v == threshold;
    case CONDITION_LT: return v < threshold;
    case CONDITION_LE: return v <= threshold;
    default: return false;
  }
}

// The tag's current value against the threshold, whatever its quality.
bool checkout_condition(const alarm_condition_t &c) {
  if (c.tag == nullptr) return false;
  // The tag's type decides how both sides are compared. For an integer tag the threshold is
  // converted to an integer, which drops any fraction. A tag of another type does not hold.
  if (c.tag->data_type == TYPE_TAG_FLOAT)
    return compare<double>(c.condition, c.tag->read_cache.to_float(), static_cast<double>(c.value));
  if (c.tag->data_type == TYPE_TAG_INT)
    return compare<int64_t>(c.condition, c.tag->read_cache.to_int(), static_cast<int64_t>(c.value));
  return false;
}

// Every condition holds; an entry without a tag is passed over. (The
// instance test adds that its code is not forbidden.)
bool conditions_hold(const alarm_info_t &a) {
  // The conditions are joined by "and", so the first that fails decides. With nothing to test the
  // result is true.
  for (int i = 0; i < a.condition_num && i < MAX_ALARM_CONDITION_NUM; ++i) {
    if (a.condition[i].tag == nullptr) continue;
    if (!checkout_condition(a.condition[i])) return false;
  }
  return true;
}

// ---- the active list --------------------------------------------------------------------------

using occurrence = std::unique_ptr<alarm_real_t>;

// The tag is not part of the identity: two tags of one device with the same code and reason share
// one occurrence.
bool same(const alarm_real_t &o, uint32_t code, uint32_t reason, const std::string &entity) {
  return o.alarm != nullptr && o.alarm->alarm_code == code && o.alarm->reason_code == reason && o.entity == entity;
}

// Under the list's lock.
std::list<occurrence>::iterator find_active(alarm_control_t &c, uint32_t code, uint32_t reason,
                                            const std::string &entity) {
  // The iterator is valid only while the caller keeps the list's lock.
  return std::find_if(c.alarm_real_list.begin(), c.alarm_real_list.end(),
                      [&](const occurrence &o) { return same(*o, code, reason, entity); });
}

// Takes the occurrence out of the list; nullptr when it is not there.
occurrence take_active(alarm_control_t &c, uint32_t code, uint32_t reason, const std::string &entity) {
  // The caller must not hold the list's lock. The cycle and a manual recovery may both want the
  // same occurrence; only one gets it, the other gets a null pointer, so it is recovered once.
  std::lock_guard lk(c.alarm_real_list_mutex);
  auto it = find_active(c, code, reason, entity);
  if (it == c.alarm_real_list.end()) return nullptr;
  occurrence o = std::move(*it);
  c.alarm_real_list.erase(it);
  // Kept equal to the list's size under the lock, so that get_alarm_cnt can read it without
  // locking.
  c.alarm_real_list_size.store(static_cast<int32_t>(c.alarm_real_list.size()));
  return o;
}

// The row borrows its texts from the occurrence, which therefore has to live, unchanged, until the
// row has been written.
alarm_db_t row_of(const alarm_real_t &o) {
  alarm_db_t r;
  r.raise_time = o.raise;
  r.recovery_time = o.recovery;
  r.alarm_code = static_cast<int32_t>(o.alarm->alarm_code);
  r.reason_code = o.alarm->reason_code;
  r.entity = o.entity.c_str();
  r.dev_tag_name = o.tagname.c_str();
  r.addition = o.additional ? o.additional->c_str() : nullptr;
  r.status = o.status;
  return r;
}

// The effects every recovery shares, on an occurrence already out of the
// list: its time and status, the cloud copies, its history row.
void finish_recovery(alarm_real_t &o) {
  // Time and status are set first, because the report and the history row are both made from this
  // object. No list lock is needed, as the caller owns the occurrence.
  o.recovery = now_ms();
  o.status = 0;
  vb::records::records_seams().mqtt_add_alarm_report_s(&o);
  recovery_alarm_to_db(&o);
}

// ---- one cycle --------------------------------------------------------------------------------

// The instances of the tables grouped by occurrence: an occurrence holds in
// a cycle when any of its instances holds; the first that holds raises it.
// Kept from cycle to cycle and made again when the tables changed.
struct plan_group {
  uint32_t code = 0;
  uint32_t reason = 0;
  std::string entity;
  std::string key;  // occurrence_key of the three
};
// Plain pointers into the tables, to be followed only under tables_mu and after plan_is_current or
// make_plan in the same cycle.
struct plan_entry {
  const alarm_info_t *instance;
  tag_t *tag;
  std::size_t group;
};
// Entries refer to groups by index, so the two vectors have to be made together.
struct cycle_plan {
  std::vector<plan_entry> entries;  // in table order
  std::vector<plan_group> groups;   // in the order of their first instance
};

// Code and reason are digits only and the entity comes last, so a dot inside the entity cannot
// make two different occurrences share a key.
std::string occurrence_key(uint32_t code, uint32_t reason, std::string_view entity) {
  std::string k = std::to_string(code);
  k += '.';
  k += std::to_string(reason);
  k += '.';
  k += entity;
  return k;
}

// Under the tables' lock.
bool plan_is_current(const alarm_control_t &c, const cycle_plan &p) {
  // Compares addresses in table order and does not follow the old ones. With a plan of a, b and
  // tables of a, c, b the second step differs. An instance replaced in place keeps address, code
  // and reason, so the plan remains right and its new conditions are used.
  std::size_t i = 0;
  for (const alarm_tag_t *t : c.alarm_tag_order)
    for (const std::unique_ptr<alarm_info_t> &a : t->alarm_info)
      if (i >= p.entries.size() || p.entries[i++].instance != a.get()) return false;
  // Catches tables that have become shorter than the plan.
  return i == p.entries.size();
}

void make_plan(const alarm_control_t &c, cycle_plan &p) {
  p = {};
  std::unordered_map<std::string, std::size_t> index;
  for (alarm_tag_t *t : c.alarm_tag_order) {
    for (const std::unique_ptr<alarm_info_t> &a : t->alarm_info) {
      std::string key = occurrence_key(a->alarm_code, a->reason_code, entity_of(t->tag));
      // The group count is the index the group will get if the key is new. The map copies the key
      // here, which is why it can be moved into the group on the next line.
      auto [it, fresh] = index.try_emplace(key, p.groups.size());
      if (fresh) p.groups.push_back({a->alarm_code, a->reason_code, entity_of(t->tag), std::move(key)});
      // Holds for new and known keys alike: two tags of one device with the same code and reason
      // give two entries, both pointing at one group.
      p.entries.push_back({a.get(), t->tag, it->second});
    }
  }
}

// One occurrence's verdict in a cycle.
struct verdict {
  // A null instance means that no entry of the group has been looked at yet.
  const alarm_info_t *instance = nullptr;
  tag_t *tag = nullptr;
  bool held = false;
};

// The occurrence's record of the raise: the definition, which lives as long
// as the process.
const alarm_info_t *definition_of(const alarm_control_t &c, const alarm_info_t &instance) {
  // An instance may be overwritten by a later registration, while a stored definition is not, so a
  // listed occurrence should refer to the definition. The caller holds tables_mu.
  auto it = c.alarm_code_hash.find(std::to_string(instance.alarm_code) + "." + std::to_string(instance.reason_code));
  return it != c.alarm_code_hash.end() ? it->second.get() : &instance;
}

// Called by the cycle for an occurrence that holds and was not listed. Lists it first, then queues
// the event, sends the report and writes the history row.
void raise(alarm_control_t &c, const verdict &v) {
  const alarm_info_t &a = *v.instance;
  BUSINESS_LOG(4, ALARM_ID_0005, v.tag->dev_tag_name, "告警激活, tag: %s, key: %d,%d", v.tag->dev_tag_name,
               static_cast<int>(a.alarm_code), static_cast<int>(a.reason_code));
  auto o = std::make_unique<alarm_real_t>();
  o->alarm = definition_of(c, a);
  o->entity = entity_of(v.tag);
  o->tagname = v.tag->dev_tag_name;
  // Composed from the instance, because the definition carries no resolved parameters.
  o->additional = get_additional_param_string(&a);
  o->status = 1;
  o->raise = now_ms();
  o->recovery = 0;
  // What follows works on a copy: once listed, a manual recovery may take
  // the occurrence away at any time.
  const alarm_real_t copy = *o;
  {
    std::lock_guard lk(c.alarm_real_list_mutex);
    // A full list drops the raise before any event, report or history row is made. As it is not
    // listed, the next cycle tries again while the conditions hold.
    if (static_cast<int32_t>(c.alarm_real_list.size()) >= c.alarm_real_list_max_size) {
      EMS_LOG(LOG_ERR, "push alarm real to list failed");
      return;
    }
    c.alarm_real_list.push_back(std::move(o));
    c.alarm_real_list_size.store(static_cast<int32_t>(c.alarm_real_list.size()));
  }
  std::unique_ptr<alarm_event_t> event = create_alarm_event_node(&copy);
  if (event && push_alarm_event_to_queue(event) != 0) EMS_LOG(LOG_ERR, "push alarm event list failed");
  vb::records::records_seams().mqtt_add_alarm_report_s(&copy);
  // The row points into the copy, which lives to the end of this function.
  const alarm_db_t row = row_of(copy);
  flush_alarm_db_to_database(&row);
}

// Takes ownership, so the occurrence is destroyed when the recovery has been written.
void recover(occurrence o) {
  BUSINESS_LOG(4, ALARM_ID_0005, o->tagname.c_str(), "告警恢复, tag: %s, key: %d,%d", o->tagname.c_str(),
               static_cast<int>(o->alarm->alarm_code), static_cast<int>(o->alarm->reason_code));
  finish_recovery(*o);
}

// ---- forbidden codes --------------------------------------------------------------------------

void load_forbidden(alarm_control_t &c) {
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(vb_path(kForbiddenFile).c_str()), &std::free);
  // A missing file leaves the list as it is, without a log line; so does one without a "forbidden"
  // array.
  if (!text) return;
  vb::JsonPtr root(cJSON_Parse(text.get()));
  const cJSON *list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "forbidden") : nullptr;
  if (!cJSON_IsArray(list)) return;
  std::lock_guard lk(c.alarm_forbidden_list_mutex);
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, list) {
    // Anything that is not a number, and the number 0, is passed over.
    if (cJSON_IsNumber(e) && e->valueint != 0) c.alarm_forbidden_list.push_back(e->valueint);
  }
}

// ---- registrations ----------------------------------------------------------------------------

int register_alarm_by_tag(tag_t *self, const alarm_info_cond_t &row) {
  // Returns 0 whether or not an instance was attached, so the outcome shows only in the log.
  alarm_control_t &c = alarm_control();
  const std::string key = std::to_string(row.alarm_code) + "." + std::to_string(row.reason_code);
  // Exclusive from the lookup to the attachment; it waits until a running cycle has released its
  // shared lock. The functions called below expect the lock to be held and take none.
  std::unique_lock lk(c.tables_mu);
  auto it = c.alarm_code_hash.find(key);
  if (it == c.alarm_code_hash.end()) {
    EMS_LOG(LOG_NOTICE, "get alarm info from temp hash failed-key: %s, alarm tag do not has alarm code",
            key.c_str());
    EMS_LOG(LOG_CRIT, "[告警]读取[告警码：%s]告警信息失败,确认文件[%s]中是否存在告警定义 ", key.c_str(), ALARM_DEF_FILE);
    return 0;
  }
  std::unique_ptr<alarm_info_t> instance = make_alarm_info_with_cond_para(it->second.get(), &row, self);
  if (instance) add_alarm_info_to_alarm_tag(self, std::move(instance));
  return 0;
}

}  // namespace

alarm_control_t &alarm_control() {
  // One instance for the whole process, made at the first call; the language makes that first
  // initialisation thread-safe.
  static alarm_control_t c;
  return c;
}

namespace vb::records {

// Judges each group of instances, compares the verdicts with the active list, then raises what is
// new and recovers what has ended. The lock order is cycle_mu, tables_mu, then the list's mutex;
// code holding the list's mutex must not ask for tables_mu.
void alarm_cycle() {
  alarm_control_t &c = alarm_control();
  // One cycle at a time; the tables hold still for it (a late registration
  // waits).
  static std::mutex cycle_mu;
  // Survives between cycles and is guarded by cycle_mu alone.
  static cycle_plan plan;
  std::lock_guard one(cycle_mu);
  std::shared_lock tables(c.tables_mu);
  if (!plan_is_current(c, plan)) make_plan(c, plan);

  std::vector<int32_t> forbidden;
  {
    std::lock_guard lk(c.alarm_forbidden_list_mutex);
    // Copied, so the whole cycle works with one state of the list and an update does not have to
    // wait for the evaluation.
    forbidden = c.alarm_forbidden_list;
  }
  // Same index as plan.groups, one verdict for each group.
  std::vector<verdict> verdicts(plan.groups.size());
  for (const plan_entry &e : plan.entries) {
    verdict &v = verdicts[e.group];
    if (v.instance != nullptr && v.held) continue;  // held already: the first holding instance raises it
    // A forbidden code counts as not holding, so forbidding the code of an active alarm also
    // recovers it in the next cycle.
    const bool held = std::find(forbidden.begin(), forbidden.end(), static_cast<int32_t>(e.instance->alarm_code)) ==
                          forbidden.end() &&
                      conditions_hold(*e.instance);
    // The first instance is noted even if it does not hold; later only one that holds replaces it.
    // With instances a false, b true and c true the verdict is b, and c is not evaluated.
    if (v.instance == nullptr || held) v = {e.instance, e.tag, held};
  }

  // The occurrences listed now; only this thread lists one.
  std::unordered_set<std::string> listed;
  {
    std::lock_guard lk(c.alarm_real_list_mutex);
    // Keys are collected once, so each group needs one hash lookup instead of a walk through the
    // list. The lock is released before raise and take_active, which lock the list themselves.
    listed.reserve(c.alarm_real_list.size());
    for (const occurrence &o : c.alarm_real_list)
      if (o->alarm != nullptr) listed.insert(occurrence_key(o->alarm->alarm_code, o->alarm->reason_code, o->entity));
  }
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const plan_group &group = plan.groups[g];
    const bool active = listed.count(group.key) != 0;
    if (verdicts[g].held) {
      // An occurrence recovered by hand while its conditions still hold is no longer listed, so a
      // later cycle raises it again.
      if (!active) raise(c, verdicts[g]);
    } else if (active) {
      // Null when a manual recovery took it after the keys were collected; there is nothing left
      // to do then.
      if (occurrence o = take_active(c, group.code, group.reason, group.entity)) recover(std::move(o));
    }
  }
}

void alarm_control_init() {
  alarm_control_t &c = alarm_control();
  c.need_report.store(false);
  if (init_alarm_db(&c.db) != 0) {
    BUSINESS_LOG(3, ALARM_ID_0001, nullptr, "初始化告警数据库失败");
  }
  // A failure is logged and the start goes on, so the module also runs with no definitions loaded.
  if (init_alarm_info(&c) != 0) EMS_LOG(LOG_ERR, "init alarm info failed");
  get_all_real_alarm_from_db();
  load_forbidden(c);
  BUSINESS_LOG(3, ALARM_ID_0001, nullptr, "初始化实时告警模块成功");
}

void alarm_control_destory() {
  // The thread goes first, so that no cycle uses the list or the tables while they are emptied.
  worker().stop();
  alarm_control_t &c = alarm_control();
  {
    std::lock_guard lk(c.alarm_real_list_mutex);
    // Emptied before alarm_info_clear below, because the occurrences point at definitions the
    // tables own.
    c.alarm_real_list.clear();
    c.alarm_real_list_size.store(0);
  }
  {
    std::lock_guard lk(c.alarm_forbidden_list_mutex);
    c.alarm_forbidden_list.clear();
  }
  close_alarm_db(c.db);  // clears c.db under the history's lock
  alarm_info_clear(&c);
}

}  // namespace vb::records

// ---- start and stop ---------------------------------------------------------------------------

int init_alarm_control_task(void) {
  vb::records::alarm_control_init();
  const bool started = worker().start("alarm_task", [](std::stop_token stop) {
    // A false result ends the thread before its first cycle.
    if (!vb::sleep_ms(kStartDelayMs, stop)) return;
    // Starts at the current day, so a restart alone does not prune; the first prune comes when the
    // day number changes.
    int64_t day = vb::clock().epoch_ms() / kDayMs;
    while (vb::sleep_ms(kCycleMs, stop)) {
      vb::records::alarm_cycle();
      // The daily prune, on the first cycle of a new day (UTC).
      const int64_t today = vb::clock().epoch_ms() / kDayMs;
      // Tests for a different day, not a later one, so a clock set back across midnight also
      // triggers a prune.
      if (today != day) {
        day = today;
        delete_staledated_alarm(kHistoryKept);
      }
    }
  });
  // Undoes the initialisation, leaving no open database or filled tables behind a failed start.
  if (!started) {
    vb::records::alarm_control_destory();
    BUSINESS_LOG(3, ALARM_ID_0002, nullptr, "启动实时告警模块失败");
    return -1;
  }
  BUSINESS_LOG(3, ALARM_ID_0002, nullptr, "启动实时告警模块成功");
  return 0;
}

void alarm_control_stop(void) { vb::records::alarm_control_destory(); }

// Reads the atomic copy of the size, so it does not wait for the list's lock.
int get_alarm_cnt(void) { return alarm_control().alarm_real_list_size.load(); }

// ---- the OPC UA methods -------------------------------------------------------------------------

int get_alarm_string(std::string &lbuf, int) {
  alarm_control_t &c = alarm_control();
  // Cut before escaping, so the cut cannot fall inside an escape sequence; the escaped text may be
  // longer than kJsonTextMax.
  auto text = [](std::string s) {
    vb::utf8_cut(s, kJsonTextMax);
    return vb::json_escape(s);
  };
  std::lock_guard lk(c.alarm_real_list_mutex);
  // Appends a member without enclosing braces; the caller supplies the object around it.
  lbuf += "\"messages\":[";
  bool first = true;
  char num[96];
  for (const occurrence &o : c.alarm_real_list) {
    if (!first) lbuf += ",";
    first = false;
    std::snprintf(num, sizeof num, "{\"alarmCode\":%d,\"reasonCode\":%d,\"severity\":%d,",
                  static_cast<int>(o->alarm->alarm_code), static_cast<int>(o->alarm->reason_code),
                  static_cast<int>(o->alarm->severity));
    lbuf += num;
    lbuf += "\"entityInstance\":\"" + text(o->entity) + "\",";
    lbuf += "\"additionalParam\":\"" + (o->additional ? text(*o->additional) : std::string()) + "\",";
    // Stored in milliseconds, reported in whole seconds: 1700000000123 becomes 1700000000.
    std::snprintf(num, sizeof num, "\"raiseTime\":%lu}", static_cast<unsigned long>(o->raise / 1000));
    lbuf += num;
  }
  lbuf += "]";
  // The length of the whole buffer, including what it held before the call.
  return static_cast<int>(lbuf.size());
}

namespace {
// Shares finish_recovery with the cycle's recover; only the log entry differs.
void manual_recovery(occurrence o) {
  EMS_LOG(LOG_WARNING, "alarm recovered, delete from real list by manual: %s, %d,%d", o->entity.c_str(),
          static_cast<int>(o->alarm->alarm_code), static_cast<int>(o->alarm->reason_code));
  finish_recovery(*o);
}
}  // namespace

int delete_alarm_by_code(const char *dev_no, int alarm_code, int reason_code) {
  if (dev_no == nullptr) return -1;
  occurrence o = take_active(alarm_control(), static_cast<uint32_t>(alarm_code), static_cast<uint32_t>(reason_code),
                             dev_no);
  // Not in the active list: nothing is reported or written.
  if (!o) return -1;
  manual_recovery(std::move(o));
  return 0;
}

int delete_alarm_by_tag(const char *dev_tag_name) {
  if (dev_tag_name == nullptr) return -1;
  alarm_control_t &c = alarm_control();
  std::vector<occurrence> taken;
  {
    // Held while the tag's instances are read, so a registration cannot change them; take_active
    // then locks the list, in the same order as the cycle.
    std::shared_lock tables(c.tables_mu);
    auto it = c.alarm_tag_hash.find(dev_tag_name);
    // An unknown tag or one without instances gives -1. A known tag with nothing active gives 0.
    if (it == c.alarm_tag_hash.end() || it->second->alarm_info.empty()) return -1;
    const std::string entity = entity_of(it->second->tag);
    for (const std::unique_ptr<alarm_info_t> &a : it->second->alarm_info)
      if (occurrence o = take_active(c, a->alarm_code, a->reason_code, entity)) taken.push_back(std::move(o));
  }
  // Done after the tables are released, so the reports and history writes do not hold up
  // registrations.
  for (occurrence &o : taken) manual_recovery(std::move(o));
  return 0;
}

// ---- the cloud link ---------------------------------------------------------------------------

int add_forbidden_alarm_code(const int32_t *alarm_code, int size) {
  alarm_control_t &c = alarm_control();
  // A null pointer or a size of 0 or less counts as an empty list, which lifts every ban.
  const int n = alarm_code != nullptr && size > 0 ? size : 0;
  {
    std::lock_guard lk(c.alarm_forbidden_list_mutex);
    // Replaces the list instead of adding to it, and takes effect in memory before the file is
    // written.
    c.alarm_forbidden_list.assign(alarm_code, alarm_code + n);
  }
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *list = root ? cJSON_AddArrayToObject(root.get(), "forbidden") : nullptr;
  for (int i = 0; list != nullptr && i < n; ++i) cJSON_AddItemToArray(list, cJSON_CreateNumber(alarm_code[i]));
  vb::JsonText text(list != nullptr ? cJSON_Print(root.get()) : nullptr);
  // The new list stays in force even if it cannot be saved; the failure is only logged and the
  // result is 0.
  if (!text) {
    EMS_LOG(LOG_ERR, "add_forbidden_alarm_code: cJSON_Print failed");
    return 0;
  }
  // The same file load_forbidden reads at the start, so the codes survive a restart.
  const std::string path = vb_path(kForbiddenFile);
  if (vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0)
    EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), std::strerror(errno));
  return 0;
}

void set_alarm_need_report(bool status) {
  alarm_control().need_report.store(status);
  EMS_LOG(LOG_WARNING, "set alarm need report to %d", status ? 1 : 0);
}

std::unique_ptr<alarm_report_t> create_alarm_report_node(const alarm_real_t *alarm_real) {
  if (alarm_real == nullptr) return nullptr;
  return std::make_unique<alarm_report_t>(*alarm_real);
}

// ---- the linkage rules ------------------------------------------------------------------------

int register_ems_user_define_alarm(const alarm_condition_list *register_alarm_param, uint32_t alarm_code,
                                   uint8_t reason_code) {
  if (register_alarm_param == nullptr || register_alarm_param->num <= 0) return 0;
  // Conditions beyond the limit are left out.
  const int num = std::min<int>(register_alarm_param->num, MAX_ALARM_CONDITION_NUM);
  const alarm_condition_t *p = register_alarm_param->register_alarm_param_info;
  // The alarm is attached to the tag of the first condition, so without one nothing can be
  // registered.
  if (p[0].tag == nullptr) return 0;
  alarm_info_cond_t row;
  row.alarm_code = alarm_code;
  row.reason_code = reason_code;
  row.cond = p[0].condition;
  row.value = p[0].value;
  row.update_cond = true;
  for (int k = 1; k < num; ++k) {
    if (p[k].tag == nullptr) continue;
    // Condition k goes to place k - 1, because condition 0 is the row's own. One without a tag
    // leaves its place unused, which add_child_conditions passes over.
    row.child_conds[k - 1] = {p[k].tag->dev_tag_name, p[k].condition, p[k].value};
  }
  // Each condition tag but the IO-protection switch names itself in the
  // additional text: "&<full name>;".
  std::vector<std::string> specs;
  specs.reserve(num);
  for (int k = 0; k < num; ++k) {
    if (p[k].tag == nullptr || std::strcmp(p[k].tag->dev_tag_name, "EMS.EnIoProtect") == 0) continue;
    std::string spec = std::string("&") + p[k].tag->dev_tag_name + ";";
    // Leaves room for a full name of up to 95 bytes between the "&" and the ";".
    vb::utf8_cut(spec, 97);
    specs.push_back(std::move(spec));
  }
  // The skipped tags were already left out of specs, so the entries are filled without a gap;
  // add_condition_params stops at the first empty one. The row only points at these strings, so
  // specs must live until the registration returns.
  for (std::size_t i = 0; i < specs.size() && i < MAX_ADDITIONAL_PARA_NUM; ++i)
    row.additional_para[i] = specs[i].c_str();
  return register_alarm_by_tag(p[0].tag, row);
}

int register_ems_io_protect_alarm(const alarm_condition_list *register_alarm_param) {
  // Each call takes the next number, even if nothing gets registered. The first two look for the
  // definitions "20015.1" and "20015.2", which the file has to contain.
  const int reason = io_protect_reason.fetch_add(1);
  return register_ems_user_define_alarm(register_alarm_param, 20015, static_cast<uint8_t>(reason));
}

int register_ems_device_alarm(const alarm_condition_list *register_alarm_param) {
  // Works like the IO-protection counter, with keys from "20016.1" on.
  const int reason = device_reason.fetch_add(1);
  return register_ems_user_define_alarm(register_alarm_param, 20016, static_cast<uint8_t>(reason));
}
