// The accident rules: which raise fires which rule against the active list,
// the check of the expressions, the installation of a configuration (the
// refusals that keep the rules in force, "interval" written first), the
// rule file, and the thread "accident_event": its start delay, a raise
// matched at once, no passes while nothing is pushed, and the matcher
// racing a replacement of the rules.
#include "records/accident_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "ems/cabinet_fixture.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "records/accident.h"
#include "records/alarm.h"
#include "records/alarm_event.h"
#include "support/test_support.h"

namespace {

// The defaults let a case give only its expression. Before and after differ, so swapped fields
// would show up in the recorded call.
struct Rule {
  std::string rule;
  std::string name = "r";
  int before = 1;
  int after = 2;
};

// Ids follow the position from 100 on, so the second rule has id 101. Names and expressions go in
// without escaping and must hold no quote or backslash. A non-empty more lands between the array
// and the closing brace, so it has to begin with a comma.
std::string config_text(const std::vector<Rule> &rules, const std::string &more = "") {
  std::string s = "{\"msgId\":\"m1\",\"result\":[";
  for (std::size_t i = 0; i < rules.size(); ++i)
    s += std::string(i ? "," : "") + "{\"id\":" + std::to_string(100 + i) + ",\"name\":\"" + rules[i].name +
         "\",\"timeBefore\":" + std::to_string(rules[i].before) + ",\"timeAfter\":" +
         std::to_string(rules[i].after) + ",\"rule\":\"" + rules[i].rule + "\"}";
  return s + "]" + more + "}";
}

// EXPECT is used because ASSERT cannot leave a function that returns a value. The parsed tree
// lives only until this call returns.
int install_text(const std::string &text) {
  const vb::JsonPtr root(cJSON_Parse(text.c_str()));
  EXPECT_TRUE(root) << text;
  return deal_accident_rule_config(root.get());
}
int install(const std::vector<Rule> &rules, const std::string &more = "") {
  return install_text(config_text(rules, more));
}

// What accident_record_api would have been asked for.
struct Recorded {
  // Guards calls: the hook can run on the thread "accident_event" while the test's own thread
  // polls.
  std::mutex mu;
  std::vector<std::tuple<int, int, int>> calls;
  // The hook is a plain function pointer and carries no state, so the calls collect in one object
  // for the whole process. They outlast a test, which is why SetUp empties them.
  static Recorded &get() {
    static Recorded r;
    return r;
  }
  static int record(int code_id, int front, int after) {
    std::lock_guard lk(get().mu);
    get().calls.emplace_back(code_id, front, after);
    return 0;
  }
  // Leaves the calls in place, so a test can poll this and still check their contents with take().
  std::size_t size() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  // Hands over the calls and empties the list under one lock, so a call arriving meanwhile lands
  // in the next take() and is not lost.
  std::vector<std::tuple<int, int, int>> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

// The engine's active list, filled with occurrences of the given codes.
class ActiveList {
 public:
  // The entries in the engine's list point into defs_. The destructor body runs before the members
  // are destroyed, so the list is empty by the time the definitions are freed.
  ~ActiveList() { set({}); }
  void set(const std::vector<uint32_t> &codes) {
    alarm_control_t &c = alarm_control();
    // The list and its separately kept size change under one lock, so whoever holds the mutex sees
    // the two agree.
    std::lock_guard lk(c.alarm_real_list_mutex);
    c.alarm_real_list.clear();
    for (uint32_t code : codes) {
      // Each definition is allocated on its own, so the pointer stored in an entry stays good when
      // defs_ grows. Definitions of earlier calls are kept until the object goes.
      defs_.push_back(std::make_unique<alarm_info_t>());
      defs_.back()->alarm_code = code;
      auto r = std::make_unique<alarm_real_t>();
      r->alarm = defs_.back().get();
      r->entity = "PCS";
      c.alarm_real_list.push_back(std::move(r));
    }
    c.alarm_real_list_size = static_cast<int32_t>(codes.size());
  }

 private:
  std::vector<std::unique_ptr<alarm_info_t>> defs_;
};

// A failed ASSERT here leaves only this helper; the calling test is marked as failed but runs on.
void push(uint32_t code) {
  auto ev = std::make_unique<alarm_event_t>();
  ev->alarm_code = code;
  ASSERT_EQ(push_alarm_event_to_queue(ev), 0);
}

class AccidentRule : public ::testing::Test {
 protected:
  // The queue, the recorded calls and the rules are state of the process, so each test begins by
  // emptying all three. An empty result array is a valid configuration and installs an empty set.
  void SetUp() override {
    g_ems_log_level = LOG_DEBUG;
    vb::records::alarm_event_clear();
    Recorded::get().take();
    // From here a match ends in Recorded::record, so no test of this fixture needs a running
    // recorder.
    vb::records::accident_record_hook() = &Recorded::record;
    ASSERT_EQ(install({}), 0);
  }
  void TearDown() override {
    // The thread goes first: while it runs it could still call the hook or take from the queue
    // that the next lines reset.
    vb::records::accident_event_stop();
    vb::records::accident_record_hook() = &accident_record_api;
    vb::records::alarm_event_clear();
    install({});
  }
  int program(const std::string &needle) const { return cap.count(vb::LOG_STREAM_PROGRAM, needle); }

  // Members are destroyed in reverse order, so active empties the engine's list first and the log
  // level guard, built before SetUp changes the level, goes last.
  vb::test::LogLevelGuard levels;
  vb::test::TempRoot root;
  vb::LogCapture cap;
  ActiveList active;
};

}  // namespace

// Raises in order, each with the active list as it stands then, through a
// pass of the thread; what the recorder was asked for after each.
TEST_F(AccidentRule, ARaiseFiresTheFirstRuleThatHoldsAndNamesItsCode) {
  struct Step {
    // The codes in the active list during this step's pass; the raised code is pushed separately.
    std::vector<uint32_t> active;
    uint32_t raised;
    int rule;  // -1: nothing recorded
  };
  // For "1 && 2 || 3", list {3} makes the left part false and the right part true, and 3 was
  // raised, so rule 0 fires; with {1} both parts are false. For "(1 && (2 || 3)) || 4" and list
  // {4}, the 1 is already false, yet the inner group must still be read to its end for the "|| 4"
  // to be reached.
  struct Case {
    const char *what;
    std::vector<Rule> rules;
    std::vector<Step> steps;
  } cases[] = {
      {"both codes needed: only the second raise fires",
       {{"1001 && 1002", "pair", 3, 7}},
       {{{1001}, 1001, -1}, {{1001, 1002}, 1002, 0}}},
      {"a rule that holds but lacks the raised code does not fire",
       {{"1001"}},
       {{{1001, 1002}, 1002, -1}, {{1001, 1002}, 1001, 0}}},
      {"rules 0 and 1 both hold: rule 0", {{"1001 || 7"}, {"1001"}}, {{{1001}, 1001, 0}}},
      {"a later rule fires when an earlier one does not hold",
       {{"1001 && 9"}, {"1001"}},
       {{{1001}, 1001, 1}}},
      {"a false left part of || hides nothing", {{"1 && 2 || 3"}}, {{{3}, 3, 0}, {{1}, 1, -1}}},
      {"the right operand of && is passed whatever the left value",
       {{"(1 && (2 || 3)) || 4"}},
       {{{4}, 4, 0}}},
      {"parentheses group", {{"1 && (2 || 3)"}}, {{{1, 3}, 3, 0}, {{3}, 3, -1}}},
      {"a leading zero is the same code", {{"01001"}}, {{{1001}, 1001, 0}}},
      {"an empty set matches nothing", {}, {{{1001}, 1001, -1}}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(install(c.rules), 0) << c.what;
    for (const Step &s : c.steps) {
      // The list is set before the pass because the rules are judged against the list at that
      // moment, and an empty one would leave the event in the queue.
      active.set(s.active);
      push(s.raised);
      vb::records::process_alarm_event_raise();
      // The event is used up whether or not a rule fired.
      EXPECT_EQ(vb::records::alarm_event_count(), 0) << c.what;
      const auto calls = Recorded::get().take();
      if (s.rule < 0) {
        EXPECT_TRUE(calls.empty()) << c.what << ", raise " << s.raised;
        continue;
      }
      // Checked before calls[0] is read, so a missing record fails this step and the remaining
      // cases still run.
      if (calls.size() != 1u) {
        ADD_FAILURE() << c.what << ", raise " << s.raised << ": " << calls.size() << " records";
        continue;
      }
      // The recorder is given the rule's place in the set, not its configured id: rule 1 is
      // recorded as 1 although its id is 101.
      const Rule &r = c.rules[static_cast<std::size_t>(s.rule)];
      EXPECT_EQ(calls[0], std::make_tuple(s.rule, r.before, r.after)) << c.what;
    }
  }
}

TEST_F(AccidentRule, ExpressionsAreCheckedAtConfiguration) {
  // Result 1 means the configuration was refused for an expression, 0 that it was installed.
  const struct {
    const char *rule;
    int result;
  } cases[] = {
      {"(1001", 1},       {"1001 & 1002", 1},  {"1001 1002", 1}, {"", 1},          {"   ", 1},
      {"1001 &&", 1},     {"&& 1001", 1},      {"()", 1},        {"1001)", 1},     {"(1001)(1002)", 1},
      {"1001 ||| 2", 1},  {"1001 && x", 1},    {"-1", 1},        {" 1001 ", 0},    {"01001", 0},
      {"(1 || 2) && 3", 0}, {"((1))&&\t2", 0},
  };
  for (const auto &c : cases) {
    // A known rule goes in before every case, so the name at index 0 tells the outcome: "old"
    // after a refusal, "r" from the new set after a success.
    ASSERT_EQ(install({{"5", "old"}}), 0);
    // The expression under test comes second, behind a valid rule. That shows one bad rule refuses
    // the whole set, and it is why the log below names id 101.
    EXPECT_EQ(install({{"7"}, {c.rule, "new"}}), c.result) << "\"" << c.rule << "\"";
    EXPECT_EQ(accident_rule_name(0), c.result == 0 ? "r" : "old") << "\"" << c.rule << "\"";
  }
  EXPECT_GE(program("accident rule[101] is not valid!"), 1);
  EXPECT_FALSE(is_valid_accident_rule(nullptr));
  // Nesting has a limit: 300 open parentheses are refused although they balance, while 200 are
  // still accepted.
  EXPECT_FALSE(is_valid_accident_rule((std::string(300, '(') + "1" + std::string(300, ')')).c_str()));
  EXPECT_TRUE(is_valid_accident_rule((std::string(200, '(') + "1" + std::string(200, ')')).c_str()));
}

TEST_F(AccidentRule, TokensCarryCodesIn32Bits) {
  std::vector<Token> t;
  // 4294967297 is 2^32 + 1, so in 32 bits it becomes 1, the same value as "01" next to it. A
  // number too large is not an error here.
  ASSERT_TRUE(tokenize(" (4294967297&&01)|| 2", t));
  const std::vector<std::pair<TokenType, uint32_t>> want = {
      {TOKEN_LPAREN, 0}, {TOKEN_NUM, 1}, {TOKEN_AND, 0}, {TOKEN_NUM, 1}, {TOKEN_RPAREN, 0},
      {TOKEN_OR, 0},     {TOKEN_NUM, 2}, {TOKEN_EOF, 0}};
  // The sizes must agree before the loop indexes want by the positions of t.
  ASSERT_EQ(t.size(), want.size());
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(std::make_pair(t[i].type, t[i].value), want[i]) << i;
  EXPECT_FALSE(tokenize("1 & 2", t));
  EXPECT_FALSE(tokenize("1 a", t));
}

// A refused configuration keeps the rules in force; "interval" has
// already been written to "EMS.Accident_tgi" by then.
TEST_F(AccidentRule, RefusedConfigurationsKeepTheRulesInForce) {
  vb::test::CabinetSite site;
  // Starts at a value other than 15 and 30, so a write by either configuration below would be
  // visible.
  site.set_ems("Accident_tgi", 1);
  ASSERT_EQ(install({{"1001", "kept"}}), 0);
  // Two valid rules stand ahead of the faulty third one, so the refusal comes after rules have
  // already been read; none of them may reach the set in force.
  const std::string two = "{\"id\":1,\"name\":\"a\",\"timeBefore\":1,\"timeAfter\":1,\"rule\":\"1\"},"
                          "{\"id\":2,\"name\":\"b\",\"timeBefore\":1,\"timeAfter\":1,\"rule\":\"2\"},";
  // Result 2 stands for a field that is missing or of the wrong type, 1 for an expression that
  // fails the check.
  const struct {
    std::string text;
    int result;
    const char *log;
  } cases[] = {
      {"{\"result\":[" + two + "{\"id\":3,\"name\":\"c\",\"timeBefore\":1,\"rule\":\"3\"}],\"interval\":15}", 2,
       "accident no timeAfter!"},
      {"{\"result\":[{\"name\":\"c\",\"timeBefore\":1,\"timeAfter\":1,\"rule\":\"3\"}]}", 2, "accident no id!"},
      {"{\"result\":[{\"id\":1,\"name\":7,\"timeBefore\":1,\"timeAfter\":1,\"rule\":\"3\"}]}", 2, "accident name is not a string!"},
      {"{\"result\":[{\"id\":1,\"name\":\"c\",\"timeBefore\":1,\"timeAfter\":1,\"rule\":3}]}", 2, "accident rule is not a string!"},
      {"{\"result\":{}}", 2, "accident no result!"},
      {"{\"msgId\":\"m\"}", 2, "accident no result!"},
      {"{\"result\":[" + two + "{\"id\":33,\"name\":\"c\",\"timeBefore\":1,\"timeAfter\":1,\"rule\":\"3 &\"}]}", 1,
       "accident rule[33] is not valid!"},
  };
  for (const auto &c : cases) {
    // Two cases expect the same message, so the capture is emptied to make the count of 1 hold for
    // each case alone.
    cap.clear();
    EXPECT_EQ(install_text(c.text), c.result) << c.text;
    EXPECT_EQ(program(c.log), 1) << c.text;
    EXPECT_EQ(vb::records::accident_rule_count(), 1) << c.text;
    EXPECT_EQ(accident_rule_name(0), "kept") << c.text;
  }
  site.settle_all();
  // Only the first case carries "interval". The 15 shows that it was written although that
  // configuration was refused with 2.
  EXPECT_EQ(site.ems_value("Accident_tgi"), 15);

  // "interval" only exactly so; the other names without regard to case.
  cap.clear();
  // "Interval" with a capital is not found, so the tag stays at 15 and 30 is never written; the
  // configuration is accepted all the same.
  EXPECT_EQ(install_text("{\"RESULT\":[{\"ID\":1,\"Name\":\"n\",\"timebefore\":4,\"TIMEAFTER\":5,\"Rule\":\"1\"}],"
                         "\"Interval\":30}"),
            0);
  EXPECT_EQ(program("no find interval"), 1);
  site.settle_all();
  EXPECT_EQ(site.ems_value("Accident_tgi"), 15);
  EXPECT_EQ(accident_rule_name(0), "n");
  // An index past the end of the set gives an empty name.
  EXPECT_EQ(accident_rule_name(1), "");
  active.set({1});
  push(1);
  vb::records::process_alarm_event_raise();
  // The differently cased names were read in full: 4 and 5 arrive as before and after, and the
  // code is index 0, not the id 1.
  EXPECT_EQ(Recorded::get().take(), (std::vector<std::tuple<int, int, int>>{{0, 4, 5}}));
}

// The raised alarm has left the list and the list is empty: the event
// waits for a pass that finds the list filled; said once for the run.
TEST_F(AccidentRule, ARaiseWaitsWhileTheActiveListIsEmpty) {
  ASSERT_EQ(install({{"1001"}}), 0);
  push(1001);
  // Three passes over an empty list keep the event and log the message once, not three times.
  for (int i = 0; i < 3; ++i) vb::records::process_alarm_event_raise();
  EXPECT_EQ(vb::records::alarm_event_count(), 1);
  EXPECT_EQ(program("get alarm codes failed"), 1);
  EXPECT_TRUE(Recorded::get().take().empty());

  active.set({1001});
  // The pass that finds the list filled handles the waiting event and also ends the run, so the
  // next empty pass logs again.
  vb::records::process_alarm_event_raise();
  EXPECT_EQ(vb::records::alarm_event_count(), 0);
  EXPECT_EQ(Recorded::get().take().size(), 1u);

  active.set({});
  push(1001);
  vb::records::process_alarm_event_raise();
  EXPECT_EQ(program("get alarm codes failed"), 2);  // a new run of empty passes
}

TEST_F(AccidentRule, TheRuleFileIsWrittenWholeAndLoadedAtStart) {
  const std::string file = root.path(ACCIDENT_RULE_FILE);
  // Nothing has been saved yet: a missing file is only logged.
  vb::records::get_accident_rule_from_file();
  EXPECT_EQ(program("file ovra2_accident_rule.json is NULL"), 1);

  const vb::JsonPtr msg(cJSON_Parse(config_text({{"1001", "first"}, {"2 && 3", "second"}}).c_str()));
  ASSERT_EQ(save_accident_rule_config_file(msg.get()), 0);
  const std::string text = vb::test::slurp(file);
  EXPECT_NE(text.find("\"msgId\":\t\"m1\""), std::string::npos) << text;  // envelope kept, formatted
  EXPECT_NE(save_accident_rule_config_file(nullptr), 0);
  EXPECT_EQ(program("save accident rule json: input json is null"), 1);

  // SetUp left the set empty, so the two rules counted here show that the saved envelope can be
  // loaded again.
  vb::records::get_accident_rule_from_file();
  EXPECT_EQ(vb::records::accident_rule_count(), 2);
  EXPECT_EQ(accident_rule_name(1), "second");

  // The first content is no JSON because of its comment line; the second parses but its rule lacks
  // fields. The two end in different messages.
  for (const auto &[content, log] : {std::pair<std::string, const char *>{"// c\n{\"result\":[]}", "json parse fail"},
                                     {"{\"result\":[{\"id\":1}]}", "Failed to process accident rules"}}) {
    // The set is emptied first, so a count of 0 afterwards shows that the bad file installed
    // nothing.
    install({});
    vb::test::spit(file, content);
    vb::records::get_accident_rule_from_file();
    EXPECT_EQ(program(log), 1) << content;
    EXPECT_EQ(vb::records::accident_rule_count(), 0) << content;
  }
}

// "accident_event" waits out its start delay on the clock in force, then
// runs one pass and sleeps until a raise is pushed.
TEST_F(AccidentRule, TheThreadRunsOnPushesOnly) {
  // The manual clock has to be in force before the thread starts, or its delay would run on real
  // time.
  vb::ScopedManualClock clk;
  vb::test::spit(root.path(ACCIDENT_RULE_FILE), config_text({{"1001", "from file", 2, 3}}));
  active.set({1001});
  push(1001);  // queued before the start
  // The test works with differences from this count, so passes made by earlier tests do not
  // matter.
  const uint64_t p0 = vb::records::accident_event_passes();
  ASSERT_EQ(init_accident_control_task(), 0);
  // A second start is refused and leaves the one running thread alone.
  EXPECT_EQ(init_accident_control_task(), -1);
  EXPECT_EQ(program("accident alarm event thread init failed"), 1);
  EXPECT_EQ(vb::test::threads_named("accident_event"), 1);
  // The thread must already be asleep before time moves. Advancing sooner would let its delay
  // begin at the later time and end later than the test expects.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  // The delay is 20,000 ms: after 19,999 the thread still sleeps with no pass made, and one more
  // millisecond brings the first.
  clk->advance(19'999);
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  EXPECT_EQ(vb::records::accident_event_passes(), p0);
  clk->advance(1);
  ASSERT_TRUE(vb::test::eventually([&] { return vb::records::accident_event_passes() == p0 + 1; }));
  ASSERT_TRUE(vb::test::eventually([&] { return Recorded::get().take().size() == 1; }));

  // Idle: neither time nor waiting brings a pass.
  clk->advance(60'000);
  // A real pause, since the manual clock gives the thread no actual time in which to make a wrong
  // pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(vb::records::accident_event_passes(), p0 + 1);

  push(1001);
  // Polls with size() so that the call is still there for take() on the next line.
  ASSERT_TRUE(vb::test::eventually([&] { return Recorded::get().size() == 1; }));
  EXPECT_EQ(Recorded::get().take(), (std::vector<std::tuple<int, int, int>>{{0, 2, 3}}));
  EXPECT_EQ(vb::records::alarm_event_count(), 0);

  vb::records::accident_event_stop();
  EXPECT_TRUE(vb::test::no_thread_named("accident_event"));
}

// The matcher and the name lookup hold the rule set while the dispatcher's
// thread replaces it (run under ThreadSanitizer as well).
TEST_F(AccidentRule, MatchingRacesAReplacementSafely) {
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    // The second name keeps the same 64 characters in every round, so a reader can tell a whole
    // name from a torn one. That length is past the inline buffer of the usual std::string, so
    // each copy has heap storage of its own.
    for (int i = 0; i < 300; ++i)
      install({{"1001 && 1002", "a" + std::to_string(i)}, {"(1001 || 5) && 1002", std::string(64, 'n')}});
    done = true;
  });
  const uint32_t codes[] = {1001, 1002};
  while (!done) {
    // The caller owns the result, so it stays readable when the set is replaced right after. It
    // can be null at first, because SetUp installed an empty set.
    const std::unique_ptr<accident_info_t> m = match_accident_rule(codes, 2, 1002);
    if (m) {
      // Both rules hold for 1001 and 1002 and both name 1002, so the first one wins in every
      // round.
      EXPECT_EQ(m->alarm_code, 0u);
    }
    const std::string name = accident_rule_name(1);
    // Empty is allowed because the lookup may come before the first replacement.
    EXPECT_TRUE(name.empty() || name == std::string(64, 'n'));
  }
  replacer.join();
  EXPECT_NE(match_accident_rule(codes, 2, 1002), nullptr);
  // With a count of 0 there are no active codes, so nothing matches whatever the array holds.
  EXPECT_EQ(match_accident_rule(codes, 0, 1002), nullptr);
}
