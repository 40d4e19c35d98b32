// The accident rules: combinations of alarm codes set by the platform
// ("AccidentConfig", kept in "/app/config/ovra2_accident_rule.json") that
// start an accident record when they hold, and the thread "accident_event"
// that matches every raise of the alarm-event queue against them.
//
// A rule is alarm codes joined with "&&" (binding tighter) and "||", both
// left-associative, with parentheses and blanks; a code holds while an
// alarm of that code (any reason, any device) is active. A rule fires only
// on the raise of one of its own codes; of the rules that fire the first
// wins, and its position in the configured list is the accident code.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char *ACCIDENT_RULE_FILE = "/app/config/ovra2_accident_rule.json";

// One rule.
struct accident_rule_t {
  int id = 0;          // position in the configured "result" array: the accident code
  int time[2] = {};    // minutes recorded before ([0]) and after ([1]) the trigger
  std::string rule;    // the expression
  std::string name;    // written into the package
};

// A match: alarm_code holds the rule's id.
struct accident_info_t {
  uint32_t alarm_code = 0;
  int time[2] = {};
};

enum TokenType {
  TOKEN_NUM = 0,
  TOKEN_AND = 1,
  TOKEN_OR = 2,
  TOKEN_LPAREN = 3,
  TOKEN_RPAREN = 4,
  TOKEN_EOF = 5,
};

struct Token {
  TokenType type = TOKEN_EOF;
  uint32_t value = 0;  // the code of a TOKEN_NUM, else 0
};

// The configuration-time check of an expression (nullptr and blank text
// are invalid).
bool is_valid_accident_rule(const char *rule);
// The tokens of an expression, ending with TOKEN_EOF (codes accumulated in
// 32 bits); false for a character outside the language, a lone "&" or "|"
// included.
bool tokenize(const char *rule, std::vector<Token> &tokens);
// The first rule that fires on the raise of raised while codes[0..count) are
// active; nullptr when none does. Holds the rule set's lock for the match.
std::unique_ptr<accident_info_t> match_accident_rule(const uint32_t *codes, int count, uint32_t raised);

// Loads the rule file and starts "accident_event"; 0, or -1 when the thread
// cannot be started.
int init_accident_control_task(void);
// Checks and installs the rule set of an "AccidentConfig" message: 0
// installed; 1 an expression is invalid; 2 "result" missing or not an
// array, a member of a rule missing or of the wrong kind. A number
// "interval" goes to "EMS.Accident_tgi" first, even when the rules are then
// refused; on refusal the rules in force stay.
int deal_accident_rule_config(const cJSON *root);
// Writes root, formatted, as the rule file (whole-file replacement); 0, or
// non-zero for nullptr, a print or a write failure.
int save_accident_rule_config_file(const cJSON *root);
// The name of the rule whose id is id, or "" (under the rule set's lock).
std::string accident_rule_name(int id);

namespace vb::records {

// The rule file through deal_accident_rule_config; the set stays empty when
// the file is missing, not JSON or refused.
void get_accident_rule_from_file(void);
// The number of rules in force.
int accident_rule_count(void);
// One pass of "accident_event": the queued raises matched against a
// snapshot of the active codes, a record started for each match.
void process_alarm_event_raise(void);
// Passes run by "accident_event" since the process started.
uint64_t accident_event_passes(void);
// Ends "accident_event" (nothing when it does not run); queued events stay.
void accident_event_stop(void);
// Where a match is recorded; accident_record_api unless a test puts another.
using accident_record_fn = int (*)(int code_id, int front_time, int after_time);
accident_record_fn &accident_record_hook(void);

}  // namespace vb::records
