/*
 * Runs linkage rules read from a JSON file: when the conditions of a rule hold, its value is
 * written to the rule's tag or a trip is started. automatic_init builds a rule set, hooks the
 * condition tags and publishes the set. From then on a tag callback, or a thread for rules with a
 * debounce, calls evaluate, which goes through act to checkConditionList for the decision. Rules
 * named after certain EMS tags also register their conditions as alarms during the load. Loading
 * and retiring are serialised by one mutex, evaluations of a rule by that rule's own mutex. A
 * retired set stays allocated, because the tag callbacks still point into it.
 */
#include "strategy/linkage.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/json.h"
#include "ems/group_commands.h"
#include "group/discovery.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "records/alarm.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

// The index is the numeric value of the condition: get_condition_by_string casts it straight to
// AUTOMATIC_CONDITION, so the order here and in the enum must change together.
const char *const condition_type_string[5] = {">", ">=", "=", "<", "<="};

namespace {

// Margin for comparisons in which a tag is not an integer; integer tags are compared exactly.
constexpr double kTolerance = 0.001;
constexpr std::size_t kMaxNameLen = 255;
// Also the unit of debounceTime, since the delay thread makes one pass per period and a pass adds
// to the counters.
constexpr int64_t kDelayPeriodMs = 1000;

// The module's state. Members are destroyed in reverse order: the delay
// thread stops before the rules it reads go.
struct linkage_state {
  std::mutex mu;  // a load or retirement at a time; retired
  // Read without the lock (the clear-alarm write, the tests); a set is never freed.
  std::atomic<automatic_rule_set *> current{nullptr};
  std::vector<std::unique_ptr<automatic_rule_set>> retired;  // every set loaded, kept for their callbacks
  vb::NamedWorker delay;
  // The atexit handler is registered once, however often automatic_init runs.
  bool exit_hook = false;
};

// Built on first use. automatic_init calls it before std::atexit, so at exit automatic_deinit runs
// before this object is destroyed.
linkage_state &state() {
  static linkage_state s;
  return s;
}

bool is_int_tag(const tag_t *t) { return t->data_type == TYPE_TAG_INT; }

int64_t read_int(tag_t *t, float scale = 1.0f) {
  tag_value_t v{};
  read_data_form_tag_by_p(t, TYPE_TAG_INT, &v, scale);
  return v.value.to_int;
}
double read_double(tag_t *t) {
  tag_value_t v{};
  read_data_form_tag_by_p(t, TYPE_TAG_FLOAT, &v, 1.0f);
  return v.value.to_float;
}

template <class T>
bool compare_exact(AUTOMATIC_CONDITION c, T a, T b) {
  switch (c) {
    case AUTOMATIC_CONDITION_GT: return a > b;
    case AUTOMATIC_CONDITION_GE: return a >= b;
    case AUTOMATIC_CONDITION_EQ: return a == b;
    case AUTOMATIC_CONDITION_LT: return a < b;
    case AUTOMATIC_CONDITION_LE: return a <= b;
    default: return false;
  }
}

// d is the difference of the tag's value and the value compared against.
template <class T>
bool compare_tolerant(AUTOMATIC_CONDITION c, T d) {
  // With a tag at 5.0005 and a value of 5, d is 0.0005: "=", ">=" and "<=" hold while ">" and "<"
  // do not. The strict operators need a difference beyond the tolerance.
  const T tol = static_cast<T>(kTolerance);
  switch (c) {
    case AUTOMATIC_CONDITION_GT: return d > tol;
    case AUTOMATIC_CONDITION_GE: return d >= -tol;
    case AUTOMATIC_CONDITION_EQ: return std::fabs(d) < tol;
    case AUTOMATIC_CONDITION_LT: return d < -tol;
    case AUTOMATIC_CONDITION_LE: return d <= tol;
    default: return false;
  }
}

// ---- the rules file -----------------------------------------------------------------------------

// An integer member (key matched ignoring case when ci); def when absent.
// A member that is not a number keeps the default and is logged.
int int_member(const cJSON *obj, const char *key, bool ci, int def, const char *rule) {
  const cJSON *it = ci ? cJSON_GetObjectItem(obj, key) : cJSON_GetObjectItemCaseSensitive(obj, key);
  if (it == nullptr) return def;
  if (!cJSON_IsNumber(it)) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: \"%s\" is not a number, %d taken", rule, key, def);
    return def;
  }
  return it->valueint;
}

// Searches the whole JSON tree of a rule, the keys ignoring case. One positive debounceTime at any
// depth is enough to move the complete rule from callbacks to the delay thread.
bool has_positive_debounce(const cJSON *j) {
  if (j == nullptr) return false;
  if (cJSON_IsObject(j)) {
    const cJSON *d = cJSON_GetObjectItem(j, "debounceTime");
    if (cJSON_IsNumber(d) && d->valueint > 0) return true;
  }
  for (const cJSON *c = j->child; c != nullptr; c = c->next)
    if (has_positive_debounce(c)) return true;
  return false;
}

// ALARM_NOTICE, ALARM_VITAL and ALARM_SERVER must stay adjacent and in this order: register_alarm
// derives the codes 20017, 20018 and 20019 from their distance to ALARM_NOTICE.
enum alarm_kind { ALARM_NONE, ALARM_IO, ALARM_DEVICE, ALARM_NOTICE, ALARM_VITAL, ALARM_SERVER };

alarm_kind alarm_kind_of(const std::string &name) {
  if (name == "EMS.IoProtect") return ALARM_IO;
  if (name == "EMS.UserAlarm") return ALARM_DEVICE;
  if (name == "EMS.UserNoticeAlarm") return ALARM_NOTICE;
  if (name == "EMS.UserVitalAlarm") return ALARM_VITAL;
  if (name == "EMS.UseServerAlarm") return ALARM_SERVER;
  return ALARM_NONE;
}

struct load_ctx {
  vantor_bridge_t *root;
  automatic_rule_set *set;  // the rules' owner, set before any callback is registered
  // Lives as long as one load, so the numbering runs on across rules and starts again with the
  // next file.
  int reason[3] = {0, 0, 0};  // the last reason code given for 20017, 20018, 20019
};

// Turns one entry into one alarm registration, its conditions forming the list. Conditions beyond
// MAX_ALARM_CONDITION_NUM are left out of the alarm but stay in the rule.
void register_alarm(load_ctx &ctx, alarm_kind kind, const CONDITION_OR_INFO &entry) {
  alarm_condition_list list;
  for (const auto &c : entry.condition_and_info) {
    if (list.num >= MAX_ALARM_CONDITION_NUM) break;
    alarm_condition_t &a = list.register_alarm_param_info[list.num++];
    a.condition = static_cast<ALARM_CONDITION>(c->condition);
    a.value = c->value;
    a.tag = c->tag;
  }
  if (list.num == 0) return;
  vb::strategy::linkage_alarm_seams_t &s = vb::strategy::linkage_alarm_seams();
  switch (kind) {
    case ALARM_IO: s.io_protect(&list); break;
    case ALARM_DEVICE: s.device(&list); break;
    case ALARM_NOTICE:
    case ALARM_VITAL:
    case ALARM_SERVER: {
      const int i = kind - ALARM_NOTICE;
      // The reason is counted per code and starts at 1: the second EMS.UserVitalAlarm entry of a
      // file gets code 20018 with reason 2.
      s.user_define(&list, 20017 + i, static_cast<uint8_t>(++ctx.reason[i]));
      break;
    }
    case ALARM_NONE: break;
  }
}

// Reads one condition into cond; false when its tag is missing (the entry's
// list ends there).
bool load_condition(load_ctx &ctx, AUTOMATIC_INFO &rule, AUTOMATIC_MODE mode, const cJSON *j,
                    CONDITION_AND_INFO &cond) {
  const cJSON *name = cJSON_GetObjectItem(j, "name");
  if (!cJSON_IsString(name)) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: a condition without a \"name\" string", rule.name.c_str());
    return false;
  }
  cond.name = name->valuestring;
  cond.up_pr = &rule;
  cond.tag = find_tag_by_name(ctx.root, name->valuestring);
  if (cond.tag == nullptr) {
    EMS_LOG(LOG_ERR, "no finded tag %s", name->valuestring);
    EMS_LOG(LOG_CRIT, "[动环]无法获取到 判断条件tag:[%s]，确认tag是否正确", name->valuestring);
    return false;
  }
  const cJSON *c = cJSON_GetObjectItemCaseSensitive(j, "condition");
  // A missing or unknown operator does not drop the condition. It becomes
  // AUTOMATIC_CONDITION_ERROR, which check_tag_value_int answers with false. Entries in follow
  // mode do not look at the operator.
  cond.condition = get_condition_by_string(cJSON_IsString(c) ? c->valuestring : nullptr);
  if (cond.condition == AUTOMATIC_CONDITION_ERROR)
    EMS_LOG(LOG_ERR, "linkage rule [%s]: condition of %s missing or unknown, it never holds", rule.name.c_str(),
            cond.name.c_str());
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, "value");
  if (cJSON_IsString(v)) {
    cond.value_tag_name = v->valuestring;
    cond.value_is_tag = find_tag_by_name(ctx.root, v->valuestring);
    if (cond.value_is_tag == nullptr)
      EMS_LOG(LOG_ERR, "linkage rule [%s]: no finded tag %s, %s compared against 0", rule.name.c_str(),
              v->valuestring, cond.name.c_str());
  } else if (cJSON_IsNumber(v)) {
    // cJSON's valueint drops the fraction, so 2.7 in the file is compared as 2.
    cond.value = v->valueint;
  } else if (v != nullptr) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: \"value\" of %s is neither a number nor a tag name, 0 taken",
            rule.name.c_str(), cond.name.c_str());
  }
  cond.debounceTime = int_member(j, "debounceTime", true, 0, rule.name.c_str());
  if (cond.debounceTime < 0) cond.debounceTime = 0;
  // Registration comes last because the callback keeps the address of cond. Nothing after it can
  // fail, so a hooked condition is put into its entry, and the entry, group and rule holding it
  // are kept. A new check that returns false must stand above this line, or the callback would be
  // left with a dangling pointer. Rules with a debounce are not hooked; delay_pass evaluates them.
  if (!rule.delaystriggered) {
    const bool refresh = mode == AUTOMATIC_MODE_STOP || mode == AUTOMATIC_MODE_REPEAT;
    const int rc = refresh ? register_data_flush_cb_by_tag(ctx.root, cond.tag, automatic_cb, &cond)
                           : register_data_collect_cb_by_tag(ctx.root, cond.tag, automatic_cb, &cond);
    if (rc != 0)
      EMS_LOG(LOG_ERR, "linkage rule [%s]: callback on %s not registered (%d)", rule.name.c_str(),
              cond.name.c_str(), rc);
  }
  return true;
}

// Builds one entry, whose conditions are joined by AND. Null means the entry is dropped: an
// unknown mode or no usable condition. The mode is checked before any condition is loaded, so a
// rejected entry leaves no callback behind.
std::unique_ptr<CONDITION_OR_INFO> load_entry(load_ctx &ctx, AUTOMATIC_INFO &rule, alarm_kind kind,
                                              const cJSON *j) {
  auto entry = std::make_unique<CONDITION_OR_INFO>();
  const int mode = int_member(j, "mode", true, 0, rule.name.c_str());
  if (mode < AUTOMATIC_MODE_DEFAULT || mode > AUTOMATIC_MODE_REPEAT) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: unknown mode %d, entry dropped", rule.name.c_str(), mode);
    return nullptr;
  }
  entry->mode = static_cast<AUTOMATIC_MODE>(mode);
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(j, "and_list");
  // The number of conditions written in the file; conditionAnd_index below is the number loaded.
  // They differ when a condition ended the list early.
  entry->condition_and_alloc = cJSON_GetArraySize(list);
  if (cJSON_IsArray(list)) {
    for (const cJSON *c = list->child; c != nullptr; c = c->next) {
      auto cond = std::make_unique<CONDITION_AND_INFO>();
      // Conditions before the failing one are kept and those after it are not read: with A, B, C
      // and no tag for B, the entry consists of A alone.
      if (!load_condition(ctx, rule, entry->mode, c, *cond)) break;
      entry->condition_and_info.push_back(std::move(cond));
    }
  }
  entry->conditionAnd_index = static_cast<int>(entry->condition_and_info.size());
  if (entry->conditionAnd_index == 0) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: an entry without conditions dropped", rule.name.c_str());
    return nullptr;
  }
  if (kind != ALARM_NONE) register_alarm(ctx, kind, *entry);
  return entry;
}

// Builds a rule from the bottom up and drops what is empty: a group without entries, then a rule
// without groups. index serves the log for rules that have no usable name.
std::unique_ptr<AUTOMATIC_INFO> load_rule(load_ctx &ctx, const cJSON *j, int index) {
  const cJSON *name = cJSON_GetObjectItem(j, "name");
  if (!cJSON_IsString(name)) {
    EMS_LOG(LOG_ERR, "linkage rule %d: no \"name\" string, rule dropped", index);
    return nullptr;
  }
  auto rule = std::make_unique<AUTOMATIC_INFO>();
  rule->owner = ctx.set;
  rule->name = name->valuestring;
  if (rule->name.size() > kMaxNameLen) {
    // No tag key is that long: the rule could only ever miss its action tag.
    EMS_LOG(LOG_ERR, "linkage rule %d: name longer than %zu characters", index, kMaxNameLen);
    EMS_LOG(LOG_CRIT, "[动环]无法获取到 执行动作的tag:[%.255s]，确认tag是否正确", rule->name.c_str());
    return nullptr;
  }
  const char *n = rule->name.c_str();
  rule->tag = find_tag_by_name(ctx.root, n);
  if (rule->tag == nullptr) {
    EMS_LOG(LOG_ERR, "no finded tag %s", n);
    // A rule without a tag survives only when its name contains "STRIP". Its tag then stays null,
    // which makes act take the trip branch instead of writing.
    if (std::strstr(n, "STRIP") == nullptr) {
      EMS_LOG(LOG_CRIT, "[动环]无法获取到 执行动作的tag:[%s]，确认tag是否正确", n);
      return nullptr;
    }
    EMS_LOG(LOG_INFO, "get STRIP");
  }
  rule->reset = int_member(j, "reset", true, 0, n);
  rule->restValue = int_member(j, "resetValue", true, 0, n);
  const alarm_kind kind = alarm_kind_of(rule->name);
  // Must be known before the conditions are loaded, since load_condition decides by it whether to
  // register callbacks.
  rule->delaystriggered = has_positive_debounce(j);
  const cJSON *groups = cJSON_GetObjectItemCaseSensitive(j, "conditionInfo");
  rule->condition_info_alloc = cJSON_GetArraySize(groups);
  if (cJSON_IsArray(groups)) {
    for (const cJSON *g = groups->child; g != nullptr; g = g->next) {
      auto group = std::make_unique<CONDITION_INFO>();
      group->actVal = int_member(g, "actVal", true, 0, n);
      const cJSON *entries = cJSON_GetObjectItemCaseSensitive(g, "conditionList");
      group->condition_list_alloc = cJSON_GetArraySize(entries);
      if (cJSON_IsArray(entries))
        for (const cJSON *e = entries->child; e != nullptr; e = e->next)
          if (auto entry = load_entry(ctx, *rule, kind, e)) group->condition_or_info.push_back(std::move(entry));
      group->conditionList_index = static_cast<int>(group->condition_or_info.size());
      if (group->conditionList_index == 0) {
        EMS_LOG(LOG_ERR, "linkage rule [%s]: a group without entries dropped", n);
        continue;
      }
      rule->conditionInfo.push_back(std::move(group));
    }
  }
  rule->condition_index = static_cast<int>(rule->conditionInfo.size());
  if (rule->condition_index == 0) {
    EMS_LOG(LOG_ERR, "linkage rule [%s]: no groups left, rule dropped", n);
    return nullptr;
  }
  return rule;
}

// ---- evaluation and action ----------------------------------------------------------------------

void act(AUTOMATIC_INFO *rule, const CONDITION_AND_INFO *cond, bool from_callback) {
  int value = 0;
  if (!checkConditionList(rule, &value, cond->tag)) {
    if (from_callback) EMS_LOG(LOG_ERR, "checkConditionList [%s] [%d] ", cond->name.c_str(), cond->value);
    return;
  }
  if (rule->tag != nullptr) {
    EMS_LOG(LOG_NOTICE, "%s strigger check %s  ->%d ", rule->name.c_str(), cond->name.c_str(), value);
    tag_value_t v{};
    v.type = TYPE_TAG_INT;
    v.value.to_int = value;
    write_data_to_tag_by_p(rule->tag, &v, 1.0f);
    return;
  }
  // Trip rules act on positive values only, so an actVal or resetValue of 0 does nothing here.
  if (value <= 0) return;
  const char *n = rule->name.c_str();
  // The first dot counts: "LC1.STRIP" leads to vlc_do_trip with the full name, while the bare name
  // "STRIP" leads to do_trip.
  const char *dot = std::strchr(n, '.');
  if (rule->name == "STRIP") {
    EMS_LOG(LOG_NOTICE, "no find tag!");
    do_trip();
  } else if (dot != nullptr && std::strcmp(dot + 1, "STRIP") == 0) {
    vlc_do_trip(n);
  }
}

// Evaluates the rule for the condition's tag unless the rules were retired.
void evaluate(CONDITION_AND_INFO *cond, bool from_callback) {
  AUTOMATIC_INFO *rule = cond->up_pr;
  if (!rule->owner->live.load()) return;
  std::lock_guard lk(rule->eval_mu);
  // Checked again under the lock: the set may have been retired while this thread waited for
  // eval_mu. Together with the lock round in retire_locked this keeps a late callback from acting
  // on retired rules.
  if (!rule->owner->live.load()) return;
  act(rule, cond, from_callback);
}

// Evaluates each debounced rule once per condition, with that condition's tag as the trigger. This
// gives every condition its turn to count, as a condition counts only when its own tag is the
// trigger.
void delay_pass(automatic_rule_set *set) {
  for (auto &rule : set->auto_matic_info) {
    if (!rule->delaystriggered) continue;
    for (auto &g : rule->conditionInfo)
      for (auto &e : g->condition_or_info)
        for (auto &c : e->condition_and_info) evaluate(c.get(), false);
  }
}

// Retires the rules in force: no evaluation of them runs once this returns.
void retire_locked(linkage_state &s) {
  s.delay.stop();
  automatic_rule_set *set = s.current.exchange(nullptr);
  if (set == nullptr) return;
  set->live.store(false);
  for (auto &rule : set->auto_matic_info) std::lock_guard lk(rule->eval_mu);  // waits out one in progress
  set->rull_index = 0;
}

void start_delay_locked(linkage_state &s) {
  automatic_rule_set *set = s.current.load();
  if (set == nullptr) return;
  // The thread keeps a plain pointer to the set, which stays valid because linkage_state::retired
  // owns each loaded set. The loop sleeps before its first pass and ends when sleep_ms returns
  // false.
  s.delay.start("automaticDelay", [set](std::stop_token st) {
    while (vb::sleep_ms(kDelayPeriodMs, st)) delay_pass(set);
  });
}

int real_user_define(const alarm_condition_list *l, uint32_t code, uint8_t reason) {
  return register_ems_user_define_alarm(l, code, reason);
}
int real_io_protect(const alarm_condition_list *l) { return register_ems_io_protect_alarm(l); }
int real_device(const alarm_condition_list *l) { return register_ems_device_alarm(l); }

}  // namespace

namespace vb::strategy {

linkage_alarm_seams_t default_linkage_alarm_seams() { return {real_user_define, real_io_protect, real_device}; }
// Returns a modifiable reference: functions replaced here are used by the alarm registrations of
// later loads.
linkage_alarm_seams_t &linkage_alarm_seams() {
  static linkage_alarm_seams_t s = default_linkage_alarm_seams();
  return s;
}

// One pass on the caller's thread. It advances the debounce counters just as a pass of the delay
// thread does.
void automatic_delay_pass() {
  automatic_rule_set *set = automatic_rules();
  if (set != nullptr) delay_pass(set);
}

// Null before the first successful load, after automatic_deinit and after a failed reload.
automatic_rule_set *automatic_rules() { return state().current.load(); }

}  // namespace vb::strategy

AUTOMATIC_CONDITION get_condition_by_string(const char *s) {
  if (s == nullptr) return AUTOMATIC_CONDITION_ERROR;
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(s, condition_type_string[i]) == 0) return static_cast<AUTOMATIC_CONDITION>(i);
  return AUTOMATIC_CONDITION_ERROR;
}

// Two tag objects with the same dev_tag_name count as the same tag, so a trigger is recognised
// even if the pointers differ.
bool tag_compare(const tag_t *a, const tag_t *b) {
  if (a == nullptr || b == nullptr) return false;
  return a == b || std::strcmp(a->dev_tag_name, b->dev_tag_name) == 0;
}

// Compares tag with value_is_tag when that is given, otherwise with value. The exact comparison
// needs integers on both sides; one non-integer tag is enough for the tolerant one. The range
// check also rejects AUTOMATIC_CONDITION_ERROR, so such a condition is false.
bool check_tag_value_int(AUTOMATIC_CONDITION condition, tag_t *tag, int value, tag_t *value_is_tag) {
  if (tag == nullptr || condition < AUTOMATIC_CONDITION_GT || condition > AUTOMATIC_CONDITION_LE) return false;
  if (value_is_tag != nullptr) {
    if (is_int_tag(tag) && is_int_tag(value_is_tag))
      return compare_exact<int64_t>(condition, read_int(tag), read_int(value_is_tag));
    // Both readings are narrowed to float before subtracting, unlike the comparison with a
    // constant below, which stays in double.
    const float d = static_cast<float>(read_double(tag)) - static_cast<float>(read_double(value_is_tag));
    return compare_tolerant<float>(condition, d);
  }
  if (is_int_tag(tag)) return compare_exact<int64_t>(condition, read_int(tag), value);
  return compare_tolerant<double>(condition, read_double(tag) - static_cast<double>(value));
}

// Decides whether the rule acts for tag_this and with which value. Take "A > 50" with actVal 1,
// reset 1 and resetValue 0: A at 60 yields 1, A at 40 yields 0 through the reset. If a second
// entry on B holds while A is at 40, a trigger by A returns false, so the output B asked for is
// not reset. distvalue is written only when the result is true.
bool checkConditionList(AUTOMATIC_INFO *automatic_info, int *distvalue, tag_t *tag_this) {
  bool matched = false;
  int value = 0;
  // t_held and held_without_t cover the whole rule and are not cleared between entries or groups.
  bool t_held = false;
  bool held_without_t = false;
  for (auto &group : automatic_info->conditionInfo) {
    for (auto &entry : group->condition_or_info) {
      // Follow mode passes on a tag's reading instead of a fixed actVal; with several conditions
      // the last reading counts. It overrides a match found earlier, and a failed read cancels
      // that match. If a condition on the triggering tag has already held in an earlier entry,
      // actVal is taken instead.
      if (entry->mode == AUTOMATIC_MODE_FOLLOW) {
        bool ok = true;
        int64_t last = 0;
        for (auto &c : entry->condition_and_info) {
          tag_value_t v{};
          if (read_data_form_tag_by_p(c->tag, TYPE_TAG_INT, &v, static_cast<float>(c->value / 100)) != 0) {
            ok = false;
            break;
          }
          last = v.value.to_int;
        }
        if (ok) {
          matched = true;
          value = t_held ? group->actVal : static_cast<int>(last);
        } else {
          matched = false;
        }
        continue;
      }
      const bool stop = entry->mode == AUTOMATIC_MODE_STOP;
      // A stop entry fires once. While it is latched it silences the complete rule, including a
      // match from an earlier entry and the reset, until clean_stop_state clears it.
      if (stop && entry->striggered.load()) {
        EMS_LOG(LOG_WARNING, "stop mode  %s striggered!", automatic_info->name.c_str());
        return false;
      }
      // The first match wins among ordinary entries. The test stands after the follow and stop
      // checks because those apply even when a match exists.
      if (matched) continue;
      bool all = true;
      for (auto &c : entry->condition_and_info) {
        const bool is_t = tag_compare(c->tag, tag_this);
        // A comparison tag not found leaves value_is_tag null and value 0.
        bool holds = check_tag_value_int(c->condition, c->tag, c->value, c->value_is_tag);
        // With debounceTime 3 the condition counts 1, 2, 3 on successive triggers by its own tag
        // and holds from the third on. Triggers by other tags leave the count alone, but a failed
        // comparison clears it whatever the trigger. Stop entries ignore the debounce.
        if (!stop && c->debounceTime > 0) {
          if (holds && is_t) {
            int n = c->debounceCount.load();
            // The count stops at debounceTime, so a condition that holds for a long time cannot
            // overflow it.
            if (n < c->debounceTime) c->debounceCount.store(++n);
            EMS_LOG(LOG_DEBUG, "debounce count for [%s]: %d/%d", c->name.c_str(), n, c->debounceTime);
          } else if (!holds) {
            c->debounceCount.store(0);
          }
          holds = holds && c->debounceCount.load() >= c->debounceTime;
        }
        if (holds && is_t) t_held = true;
        if (!holds) all = false;
      }
      if (!all) continue;
      if (t_held) {
        matched = true;
        value = group->actVal;
        // Latched only when the entry delivers the value, not when it holds without the triggering
        // tag.
        if (stop) entry->striggered.store(true);
      } else {
        held_without_t = true;
      }
    }
  }
  if (matched) {
    *distvalue = value;
    return true;
  }
  // Some entry still holds although this tag did not cause it, so the output is left as it is and
  // the reset below is skipped.
  if (held_without_t) return false;
  if (automatic_info->reset != 0) {
    *distvalue = automatic_info->restValue;
    return true;
  }
  return false;
}

void *automatic_cb(void *context, tag_t * /*tag*/) {
  if (context != nullptr) evaluate(static_cast<CONDITION_AND_INFO *>(context), true);
  return nullptr;
}

// Rearms the stop entries of the rules in force. It evaluates nothing itself; a rule can fire
// again at its next trigger.
void clean_stop_state(void) {
  automatic_rule_set *set = vb::strategy::automatic_rules();
  if (set == nullptr) return;
  for (auto &rule : set->auto_matic_info)
    for (auto &g : rule->conditionInfo)
      for (auto &e : g->condition_or_info) {
        e->striggered.store(false);
        EMS_LOG(LOG_WARNING, "clean %s striggered!", rule->name.c_str());
      }
}

void do_automatic_delay_work(void) {
  linkage_state &s = state();
  std::lock_guard lk(s.mu);
  start_delay_locked(s);
}

// Stops only the debounced rules. The set stays in force and callbacks go on being evaluated;
// do_automatic_delay_work starts the thread again.
void automatic_delay_stop(void) { state().delay.stop(); }

void automatic_deinit(void) {
  linkage_state &s = state();
  std::lock_guard lk(s.mu);
  retire_locked(s);
}

// Replaces the rules in force by those of cfg_f and returns the new set, which the module owns.
// The old rules are retired before the file is read, so after an unreadable or malformed file no
// rules are in force and null is returned. An empty array is a valid file and gives a set without
// rules.
automatic_rule_set *automatic_init(const char *cfg_f) {
  linkage_state &s = state();
  std::lock_guard lk(s.mu);
  retire_locked(s);
  const char *path = cfg_f != nullptr ? cfg_f : "";
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path), &std::free);
  if (text == nullptr) {
    EMS_LOG(LOG_ERR, "load device config file error, file:%s", path);
    EMS_LOG(LOG_CRIT, "[动环]读取动环文件[%s]失败，确认文件是否存在", path);
    return nullptr;
  }
  vb::JsonPtr json(json_parse_string_with_comments(text.get()));
  if (json == nullptr || !cJSON_IsArray(json.get())) {
    EMS_LOG(LOG_ERR, "parse file to json obj error, file:%s", path);
    EMS_LOG(LOG_CRIT, "[动环]读取动环文件[%s]失败，确认文件格式是否正确", path);
    return nullptr;
  }
  auto set = std::make_unique<automatic_rule_set>();
  load_ctx ctx{vb::tagdb::make_root(), set.get()};
  int index = 0;
  // index counts positions in the file, dropped rules included, so "rule 2" in the log is the
  // third element.
  for (const cJSON *r = json->child; r != nullptr; r = r->next, ++index) {
    std::unique_ptr<AUTOMATIC_INFO> rule = load_rule(ctx, r, index);
    if (rule == nullptr) continue;
    set->auto_matic_info.push_back(std::move(rule));
  }
  set->rull_index = static_cast<int>(set->auto_matic_info.size());
  // Raised only when the rule list is complete. Callbacks are hooked during the load, and evaluate
  // turns back while live is false.
  set->live.store(true);
  automatic_rule_set *loaded = set.get();
  // Ownership moves before the pointer is published. The set itself does not move, so loaded and
  // the callback contexts stay valid even when the vector grows.
  s.retired.push_back(std::move(set));
  s.current.store(loaded);
  start_delay_locked(s);
  if (!s.exit_hook) {
    s.exit_hook = true;
    std::atexit(automatic_deinit);
  }
  EMS_LOG(LOG_INFO, "linkage rules: %d loaded from %s", loaded->rull_index, path);
  return loaded;
}
