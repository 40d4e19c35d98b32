// Linkage rules: tag conditions tied to actions without code, read from
// "/app/config/automatic_control.json" (or the merged file of a group
// master). A rule writes its action tag, raises a user alarm tag, or trips
// this cabinet ("STRIP") or a group member ("<member>.STRIP").
//
// Rules are evaluated in the callbacks of their condition tags (on the
// thread that refreshes the tag) or, when some condition of the rule has a
// debounce time, once a second by the thread "automaticDelay". Evaluations
// of one rule are serialised by the rule's own lock; debounce counts and
// stop latches are atomics, so clean_stop_state needs no lock.
//
// The tag database cannot unregister a callback: a reload or
// automatic_deinit retires the old rules instead of freeing them. They stay
// in memory, inert (their callbacks return at once), for the life of the
// process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tagdb/tag.h"

struct alarm_condition_list;

enum AUTOMATIC_MODE {
  AUTOMATIC_MODE_DEFAULT = 0,
  AUTOMATIC_MODE_STOP = 1,
  AUTOMATIC_MODE_FOLLOW = 2,
  AUTOMATIC_MODE_REPEAT = 3,
};

enum AUTOMATIC_CONDITION {
  AUTOMATIC_CONDITION_ERROR = -1,
  AUTOMATIC_CONDITION_GT = 0,
  AUTOMATIC_CONDITION_GE = 1,
  AUTOMATIC_CONDITION_EQ = 2,
  AUTOMATIC_CONDITION_LT = 3,
  AUTOMATIC_CONDITION_LE = 4,
};

// The comparison strings in the order of AUTOMATIC_CONDITION.
extern const char *const condition_type_string[5];

struct AUTOMATIC_INFO;

// One condition of an entry.
struct CONDITION_AND_INFO {
  std::string name;
  tag_t *tag = nullptr;
  AUTOMATIC_CONDITION condition = AUTOMATIC_CONDITION_ERROR;
  int value = 0;
  std::string value_tag_name;  // a "value" that names a comparison tag
  tag_t *value_is_tag = nullptr;  // nullptr: not found, compared against 0
  int debounceTime = 0;
  std::atomic<int> debounceCount{0};
  AUTOMATIC_INFO *up_pr = nullptr;
};

// One entry of a group: all its conditions must hold.
struct CONDITION_OR_INFO {
  AUTOMATIC_MODE mode = AUTOMATIC_MODE_DEFAULT;
  std::atomic<bool> striggered{false};  // the stop latch
  int conditionAnd_index = 0;
  int condition_and_alloc = 0;
  std::vector<std::unique_ptr<CONDITION_AND_INFO>> condition_and_info;
};

// One group: its entries are alternatives.
struct CONDITION_INFO {
  int conditionList_index = 0;
  int condition_list_alloc = 0;
  std::vector<std::unique_ptr<CONDITION_OR_INFO>> condition_or_info;
  int actVal = 0;
};

struct automatic_rule_set;

// One kept rule.
struct AUTOMATIC_INFO {
  std::string name;
  int reset = 0;
  int restValue = 0;
  tag_t *tag = nullptr;  // the action tag; nullptr for a trip rule
  int condition_index = 0;
  int condition_info_alloc = 0;
  bool delaystriggered = false;  // evaluated by the delay thread only
  std::vector<std::unique_ptr<CONDITION_INFO>> conditionInfo;
  std::mutex eval_mu;  // one evaluation at a time
  automatic_rule_set *owner = nullptr;
};

// The rules of one load.
struct automatic_rule_set {
  std::vector<std::unique_ptr<AUTOMATIC_INFO>> auto_matic_info;
  int rull_index = 0;
  std::atomic<bool> live{false};  // false: callbacks of these rules do nothing
};

// Loads the rules of cfg_f (retiring those loaded before), registers their
// callbacks and alarms, starts "automaticDelay" and, once, the exit hook.
// The rules, or nullptr when the file cannot be read or does not parse (no
// rule is active then and the delay thread is not running).
automatic_rule_set *automatic_init(const char *cfg_f);
// Stops the delay thread and retires the rules; the count becomes 0.
void automatic_deinit(void);
// The tag callback; context is the CONDITION_AND_INFO whose tag was refreshed.
void *automatic_cb(void *context, tag_t *tag);
// Evaluates one rule for the changed tag tag_this: true when *distvalue is
// to be written. The caller holds the rule's eval_mu.
bool checkConditionList(AUTOMATIC_INFO *automatic_info, int *distvalue, tag_t *tag_this);
// One comparison of tag against value or, when value_is_tag, against it.
bool check_tag_value_int(AUTOMATIC_CONDITION condition, tag_t *tag, int value, tag_t *value_is_tag);
// Two tags with the same full name.
bool tag_compare(const tag_t *a, const tag_t *b);
AUTOMATIC_CONDITION get_condition_by_string(const char *s);
// Releases every stop latch (the operator's clear-alarm command).
void clean_stop_state(void);
// Starts "automaticDelay" unless it runs.
void do_automatic_delay_work(void);
// Ends "automaticDelay" and waits for it (the orderly stop).
void automatic_delay_stop(void);

namespace vb::strategy {

// One pass of "automaticDelay" over the current rules (tests drive it).
void automatic_delay_pass();
// The rules in force, or nullptr.
automatic_rule_set *automatic_rules();

// The alarm registrations the load calls (tests record them).
struct linkage_alarm_seams_t {
  int (*user_define)(const alarm_condition_list *list, uint32_t alarm_code, uint8_t reason_code);
  int (*io_protect)(const alarm_condition_list *list);
  int (*device)(const alarm_condition_list *list);
};
linkage_alarm_seams_t &linkage_alarm_seams();
linkage_alarm_seams_t default_linkage_alarm_seams();

}  // namespace vb::strategy
