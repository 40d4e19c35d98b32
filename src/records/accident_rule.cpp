/*
 * Turns the configured JSON rules into an in-memory set and tests each queued alarm raise against
 * it. A new configuration is checked and built in a local vector first and only then swapped in,
 * so readers see either the old set or the new one. Start-up loads the rule file and then starts
 * the worker, which after a delay alternates between draining the event queue and waiting for the
 * next push. For each event the matcher tokenizes the rules in order and evaluates them by
 * recursive descent over one snapshot of the active codes. A match goes out through a replaceable
 * hook, after the rule lock is released.
 */
#include "records/accident_rule.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "records/accident.h"
#include "records/alarm.h"
#include "records/alarm_event.h"
#include "tagdb/short_interface.h"

namespace {

constexpr int64_t kStartDelayMs = 20'000;
// Deeper nesting is refused: the evaluator descends once per parenthesis.
constexpr int kMaxNesting = 256;

// The rule set: one lock, shared by a match and a name lookup, exclusive
// while a new set is swapped in and the old one freed.
struct rule_set {
  std::shared_mutex mu;
  std::vector<accident_rule_t> rules;
};
// A function-local static is built on first use, so no caller depends on the order in which
// globals are initialised.
rule_set &rule_set_() {
  static rule_set s;
  return s;
}

vb::NamedWorker &worker() {
  static vb::NamedWorker w;
  return w;
}

std::atomic<uint64_t> g_passes{0};
// Passes that found the active list empty: said once per run of them.
vb::Episode g_no_codes;

// The cast is needed because std::isspace is undefined for negative values, which a plain char
// above 127 can be.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The recursive descent over the tokens of one rule.
struct evaluator {
  // Must end with TOKEN_EOF. No step moves past that token, which keeps pos inside the vector
  // without bounds checks.
  const std::vector<Token> &t;
  const uint32_t *codes;
  int count;
  std::size_t pos = 0;

  bool code_exists(uint32_t code) const {
    if (codes == nullptr) return false;
    for (int i = 0; i < count; ++i)
      if (codes[i] == code) return true;
    return false;
  }
  // Returns false without advancing on a token that cannot start an operand. Recursion depth
  // equals the parenthesis depth, which is_valid_accident_rule has limited beforehand.
  bool parse_factor() {
    if (t[pos].type == TOKEN_LPAREN) {
      ++pos;
      // Parentheses restart at the loosest operator, so a full expression may stand inside them.
      const bool v = parse_or();
      if (t[pos].type != TOKEN_RPAREN) return false;
      ++pos;
      return v;
    }
    if (t[pos].type == TOKEN_NUM) return code_exists(t[pos++].value);
    return false;
  }
  // A left-associative chain of op over operands. Both sides are always
  // evaluated, so that the position passes the right one whatever the left
  // value.
  bool chain(TokenType op, bool (evaluator::*operand)()) {
    bool v = (this->*operand)();
    while (t[pos].type == op) {
      ++pos;
      const bool r = (this->*operand)();
      v = op == TOKEN_AND ? (v && r) : (v || r);
    }
    return v;
  }
  bool parse_expr() { return chain(TOKEN_AND, &evaluator::parse_factor); }
  // With only code 1 active, "1 || 2 && 3" gives true: parse_expr yields true for 1, then false
  // for the whole of "2 && 3". Reading strictly left to right would give false.
  bool parse_or() { return chain(TOKEN_OR, &evaluator::parse_expr); }
};

// The alarm codes of the active list, in list order.
std::vector<uint32_t> active_codes() {
  std::vector<uint32_t> out;
  alarm_control_t &c = alarm_control();
  try {
    // Held only while the codes are copied, so rule matching does not block users of the active
    // list.
    std::lock_guard lk(c.alarm_real_list_mutex);
    out.reserve(c.alarm_real_list.size());
    for (const auto &o : c.alarm_real_list)
      if (o && o->alarm != nullptr) out.push_back(o->alarm->alarm_code);
  } catch (const std::bad_alloc &) {
    // A partial list could make a rule look unfulfilled, so it is dropped and the caller sees an
    // empty one.
    out.clear();
  }
  return out;
}

// A member of a rule element, looked up without regard to case; nullptr
// (logged) when missing or not of its kind.
const cJSON *rule_member(const cJSON *item, const char *key, cJSON_bool (*kind)(const cJSON *) = nullptr,
                         const char *kind_name = "") {
  const cJSON *m = cJSON_GetObjectItem(item, key);
  if (m == nullptr) {
    EMS_LOG(LOG_ERR, "accident no %s!", key);
    return nullptr;
  }
  if (kind != nullptr && !kind(m)) {
    EMS_LOG(LOG_ERR, "accident %s is not a %s!", key, kind_name);
    return nullptr;
  }
  return m;
}

void run_accident_event(std::stop_token stop) {
  if (!vb::sleep_ms(kStartDelayMs, stop)) return;
  while (!stop.stop_requested()) {
    // Taken before the pass: a push during it wakes the next wait at once.
    const uint64_t seen = vb::records::alarm_event_push_count();
    vb::records::process_alarm_event_raise();
    if (!vb::records::alarm_event_wait_push(seen, stop)) return;
  }
}

}  // namespace

bool is_valid_accident_rule(const char *rule) {
  if (rule == nullptr) return false;
  // True while an operand must come next: at the start, after an operator and after "(". A number
  // or ")" turns it false.
  bool operand = true;
  int open = 0;
  for (const char *p = rule; *p != '\0'; ++p) {
    const char c = *p;
    if (is_blank(c)) continue;
    if (c == '&' || c == '|') {
      // Reading p[1] stays in bounds, since at worst it is the terminator. "1 & 2" and "&& 1" are
      // both refused here.
      if (operand || p[1] != c) return false;
      ++p;
      operand = true;
    } else if (c == '(') {
      if (!operand || ++open > kMaxNesting) return false;
    } else if (c == ')') {
      // Needs a complete operand before it, so "()" and "(1 ||)" fail, as does a ")" with nothing
      // open.
      if (operand || open == 0) return false;
      --open;
    } else if (is_digit(c)) {
      // Two numbers without an operator between them, such as "1 2", are refused.
      if (!operand) return false;
      while (is_digit(p[1])) ++p;
      operand = false;
    } else {
      return false;
    }
  }
  // Empty or blank text and "1 &&" fail because an operand is still due, "(1" because a
  // parenthesis is still open.
  return open == 0 && !operand;
}

bool tokenize(const char *rule, std::vector<Token> &tokens) {
  tokens.clear();
  if (rule == nullptr) return false;
  // Each token takes at least one character, so this capacity covers them all plus TOKEN_EOF.
  tokens.reserve(std::strlen(rule) + 1);
  for (const char *p = rule; *p != '\0';) {
    const char c = *p;
    if (is_blank(c)) {
      ++p;
    } else if (is_digit(c)) {
      uint32_t v = 0;
      for (; is_digit(*p); ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
      tokens.push_back({TOKEN_NUM, v});
    } else if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? TOKEN_LPAREN : TOKEN_RPAREN, 0});
      ++p;
    } else if ((c == '&' || c == '|') && p[1] == c) {
      tokens.push_back({c == '&' ? TOKEN_AND : TOKEN_OR, 0});
      p += 2;
    } else {
      tokens.clear();
      return false;
    }
  }
  tokens.push_back({TOKEN_EOF, 0});
  return true;
}

std::unique_ptr<accident_info_t> match_accident_rule(const uint32_t *codes, int count, uint32_t raised) {
  rule_set &s = rule_set_();
  std::shared_lock lk(s.mu);
  std::vector<Token> tokens;
  for (const accident_rule_t &r : s.rules) {
    if (!tokenize(r.rule.c_str(), tokens)) continue;
    // Without this test, a raise of code 7 would fire "1 && 2" again whenever 1 and 2 happened to
    // be active.
    if (std::none_of(tokens.begin(), tokens.end(),
                     [&](const Token &t) { return t.type == TOKEN_NUM && t.value == raised; }))
      continue;
    evaluator e{tokens, codes, count};
    // Tokens left over mean the expression was not consumed whole, so its value does not count.
    if (!e.parse_or() || tokens[e.pos].type != TOKEN_EOF) continue;
    auto info = std::make_unique<accident_info_t>();
    info->alarm_code = static_cast<uint32_t>(r.id);
    info->time[0] = r.time[0];
    info->time[1] = r.time[1];
    return info;
  }
  return nullptr;
}

int deal_accident_rule_config(const cJSON *root) {
  const cJSON *result = cJSON_GetObjectItem(root, "result");
  if (!cJSON_IsArray(result)) {
    EMS_LOG(LOG_ERR, "accident no result!");
    return 2;
  }
  // This lookup is case-sensitive, unlike those of the rule members: "Interval" counts as absent,
  // which only logs a warning.
  const cJSON *interval = cJSON_GetObjectItemCaseSensitive(root, "interval");
  if (cJSON_IsNumber(interval))
    dev_set_dev_tag_int("EMS", "Accident_tgi", interval->valueint);
  else
    EMS_LOG(LOG_WARNING, "no find interval");

  std::vector<accident_rule_t> fresh;
  try {
    fresh.reserve(static_cast<std::size_t>(cJSON_GetArraySize(result)));
    const cJSON *item = nullptr;
    int i = 0;
    // An empty array runs no iteration and installs an empty set, which removes all rules and
    // returns 0.
    cJSON_ArrayForEach(item, result) {
      // Only its presence is checked; the value is used in the log message below and nowhere else.
      const cJSON *id = rule_member(item, "id");
      if (id == nullptr) return 2;
      const cJSON *name = rule_member(item, "name", cJSON_IsString, "string");
      if (name == nullptr) return 2;
      const cJSON *before = rule_member(item, "timeBefore", cJSON_IsNumber, "number");
      if (before == nullptr) return 2;
      const cJSON *after = rule_member(item, "timeAfter", cJSON_IsNumber, "number");
      if (after == nullptr) return 2;
      const cJSON *rule = rule_member(item, "rule", cJSON_IsString, "string");
      if (rule == nullptr) return 2;
      if (!is_valid_accident_rule(rule->valuestring)) {
        EMS_LOG(LOG_ERR, "accident rule[%d] is not valid!", id->valueint);
        return 1;
      }
      accident_rule_t r;
      // The position replaces the configured "id": the first entry gets 0 even if its "id" is 12.
      // accident_rule_name expects this number.
      r.id = i++;
      r.time[0] = before->valueint;
      r.time[1] = after->valueint;
      r.name = name->valuestring;
      r.rule = rule->valuestring;
      fresh.push_back(std::move(r));
    }
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "malloc accident rule struct failed");
    return 2;
  }
  rule_set &s = rule_set_();
  // Waits for running matches to finish; parsing happened before it, so they are held up only for
  // the swap.
  std::unique_lock lk(s.mu);
  s.rules.swap(fresh);
  fresh.clear();  // the old set is freed under the lock as well
  return 0;
}

// Writes the file only. The rules in force change through deal_accident_rule_config.
int save_accident_rule_config_file(const cJSON *root) {
  if (root == nullptr) {
    EMS_LOG(LOG_ERR, "save accident rule json: input json is null");
    return -1;
  }
  const vb::JsonText text(cJSON_Print(root));
  if (!text) {
    EMS_LOG(LOG_ERR, "save accident rule json: cJSON_Print failed");
    return -2;
  }
  if (vb::atomic_write_file(vb_path(ACCIDENT_RULE_FILE), text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "save accident rule json: write file failed");
    return -3;
  }
  return 0;
}

// Returns a copy, because the rule may be freed by a new configuration once the lock is released.
std::string accident_rule_name(int id) {
  rule_set &s = rule_set_();
  std::shared_lock lk(s.mu);
  for (const accident_rule_t &r : s.rules)
    if (r.id == id) return r.name;
  return "";
}

int init_accident_control_task(void) {
  // A missing or refused file is only logged; the thread then starts with no rules and can be
  // given some later.
  vb::records::get_accident_rule_from_file();
  if (!worker().start("accident_event", run_accident_event)) {
    EMS_LOG(LOG_ERR, "accident alarm event thread init failed");
    return -1;
  }
  return 0;
}

namespace vb::records {

void get_accident_rule_from_file(void) {
  const std::string path = vb_path(ACCIDENT_RULE_FILE);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "file ovra2_accident_rule.json is NULL");
    return;
  }
  const vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "json parse fail");
    return;
  }
  if (deal_accident_rule_config(root.get()) != 0) EMS_LOG(LOG_ERR, "Failed to process accident rules");
}

int accident_rule_count(void) {
  rule_set &s = rule_set_();
  std::shared_lock lk(s.mu);
  return static_cast<int>(s.rules.size());
}

void process_alarm_event_raise(void) {
  // Counted before the early returns, so a pass that finds nothing queued counts too.
  g_passes.fetch_add(1);
  if (alarm_event_count() == 0) return;
  // Taken once, so every event popped in this pass is matched against the same codes.
  const std::vector<uint32_t> codes = active_codes();
  // Returning before the first pop leaves the events queued for a later pass.
  if (codes.empty()) {
    if (g_no_codes.begin()) EMS_LOG(LOG_ERR, "get alarm codes failed");
    return;
  }
  g_no_codes.end();
  while (std::unique_ptr<alarm_event_t> ev = pop_alarm_event()) {
    const std::unique_ptr<accident_info_t> info =
        match_accident_rule(codes.data(), static_cast<int>(codes.size()), ev->alarm_code);
    // A rule at position 2 with times 5 and 10 calls the hook with (2, 5, 10). Its result is
    // ignored, and the loop goes on to the next event.
    if (info) accident_record_hook()(static_cast<int>(info->alarm_code), info->time[0], info->time[1]);
  }
}

uint64_t accident_event_passes(void) { return g_passes.load(); }

void accident_event_stop(void) { worker().stop(); }

// Returns a reference, so assigning to the result replaces the function. The pointer is not
// synchronised; change it while the worker is not running.
accident_record_fn &accident_record_hook(void) {
  static accident_record_fn f = &accident_record_api;
  return f;
}

}  // namespace vb::records
