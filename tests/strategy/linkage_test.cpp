// Linkage rules on the cabinet fixture: rules written as JSON into the
// test's root, inputs stored into the "IO" device's tags (their callbacks
// run on the applying thread as a poll's would), the actions read from the
// writes the field channel received.
#include "strategy/linkage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_seams.h"
#include "group/discovery.h"
#include "records/alarm.h"
#include "support/cycle_table.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"

namespace vb::test {
namespace {

// Exercises the linkage rules end to end. A test writes a JSON rule set and loads it with
// automatic_init; run_cycles then takes a table of passes, each naming an optional preparation,
// the input to apply, the tag values expected afterwards and a check on the writes. The rows of a
// table run in order against the same loaded rules, so latches, counts and the last output carry
// over from row to row. Trips and alarm registrations go to recorders held in function-local
// statics, which the fixture empties before each test.
PeDevice io_device() {
  return {"IO",
          "",
          {{"A", "int"},
           {"B", "int"},
           {"D", "float"},
           {"Cmp", "int"},
           {"CmpF", "float"},
           {"Out", "int"},
           {"Out2", "int"}},
          "",
          "IO"};
}

// The member trips the rules asked for.
std::vector<std::string> &member_trips() {
  // Static because the seam that fills it is a plain function pointer and can carry no reference
  // to the fixture. It outlives a test, so the fixture's constructor must clear it.
  static std::vector<std::string> v;
  return v;
}

// Alarm registrations: code, reason, number of conditions.
struct Registration {
  uint32_t code;
  // Widened from the hook's uint8_t; 0 for the two hooks that are given no reason.
  int reason;
  int num;
  // Lets a test compare the whole list at once, order included.
  bool operator==(const Registration &o) const { return code == o.code && reason == o.reason && num == o.num; }
};
std::vector<Registration> &registrations() {
  static std::vector<Registration> v;
  return v;
}

// Fixture: a site with a PCS, a BMS and the "IO" device, with recorders in place of the trip and
// alarm seams. A test loads its own rules; none are loaded here.
class Linkage : public ::testing::Test {
 protected:
  // The site is constructed in the initializer list, so it exists before the seams are replaced
  // and before the first tag is reported.
  Linkage() : site({pcs_device("PCS"), bms_device(), io_device()}) {
    member_trips().clear();
    registrations().clear();
    // The unary plus turns the lambda into a function pointer. This works only while the lambda
    // captures nothing, hence the static recorders.
    group::discovery_seams().vlc_do_trip = +[](const char *t) { member_trips().push_back(t); };
    strategy::linkage_alarm_seams_t &a = strategy::linkage_alarm_seams();
    // The one hook that is told its code and reason; only the number of conditions is kept from
    // the list, not the conditions themselves.
    a.user_define = +[](const alarm_condition_list *l, uint32_t code, uint8_t reason) {
      registrations().push_back({code, reason, l->num});
      return 0;
    };
    // This hook and the next receive just the list, so the recorder supplies the codes 20015 and
    // 20016 itself to tell them apart in one common list.
    a.io_protect = +[](const alarm_condition_list *l) {
      registrations().push_back({20015, 0, l->num});
      return 0;
    };
    a.device = +[](const alarm_condition_list *l) {
      registrations().push_back({20016, 0, l->num});
      return 0;
    };
    // Every tag of the device starts from a reported 0, so the first nonzero store in a test is a
    // change of value, and an output of 0 means that no rule has set it.
    for (const char *t : {"A", "B", "Cmp", "Out", "Out2"}) site.report("IO", t, 0);
    site.report("IO", "D", 0);
    site.report("IO", "CmpF", 0);
  }
  ~Linkage() override {
    // Must come first: it retires the rules and ends the delay thread while the recorders and the
    // site still exist. The site member is destroyed only after this body has run.
    automatic_deinit();
    group::discovery_seams() = group::default_discovery_seams();
    strategy::linkage_alarm_seams() = strategy::default_linkage_alarm_seams();
  }

  std::string rules_path() { return site.site().root.path("/app/config/automatic_control.json"); }
  // Returns what automatic_init returns, null if the file could not be used. The tests never free
  // the set: the next load or automatic_deinit retires it, and the pointer must not be used after
  // that.
  automatic_rule_set *load(const std::string &json) {
    spit(rules_path(), json);
    return automatic_init(rules_path().c_str());
  }
  // Queues a store of the "IO" tag: the cycle's apply stores it and runs its callbacks.
  static void set(const char *tag, double v) {
    // Has to agree with the types in io_device(): "D" and "CmpF" are its float tags. A float tag
    // added there must be added here too, or its value would be cut to an integer by the cast
    // below.
    if (std::string(tag) == "D" || std::string(tag) == "CmpF")
      dev_set_dev_tag_float("IO", tag, v);
    else
      dev_set_dev_tag_int("IO", tag, static_cast<int>(v));
  }
  static std::function<void()> store(const char *tag, double v) {
    // Captures the pointer, not the text, so the tag name must outlive the returned function; the
    // callers pass string literals.
    return [tag, v] { set(tag, v); };
  }
  // The check that the pass wrote each tag so many times.
  static std::function<void(CabinetSite &, const Writes &)> writes_of(std::map<std::string, int> want) {
    // The map is captured by value because the check runs after this call has returned. Tags that
    // are not in the map are not checked, so an unexpected write of another tag goes unnoticed
    // here.
    return [want](CabinetSite &, const Writes &w) {
      for (const auto &[tag, count] : want) {
        int n = 0;
        // Compares the bare tag name, such as "Out", whereas the expected values in the tables use
        // the full "IO.Out".
        for (const Write &x : w) n += x.tag == tag ? 1 : 0;
        EXPECT_EQ(n, count) << "writes of " << tag;
      }
    };
  }
  static std::function<void(CabinetSite &, const Writes &)> writes_of(const std::string &tag, int count) {
    return writes_of(std::map<std::string, int>{{tag, count}});
  }
  // The action tag back at 0 (as the field device reports it).
  static void out0(CabinetSite &s) { s.report("IO", "Out", 0); }

  CabinetSite site;
};

// ---- the rules file ---------------------------------------------------------------------------

TEST_F(Linkage, LoadKeepsWhatItCanAndDropsTheRestWithTheirTraces) {
  // One character more than the 255 that the loader accepts.
  const std::string long_name(256, 'X');
  // The IO.Out rule spells its keys in several mixes of upper and lower case ("NAME", "Reset",
  // "RESETVALUE", "ActVal", "MODE"); the checks below show that they are read all the same.
  automatic_rule_set *set = load(R"([
    // comments are allowed
    {"name":"IO.Missing","conditionInfo":[{"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":1}]}]}]},
    {"NAME":"IO.Out","Reset":1,"RESETVALUE":4,"conditionInfo":[
      {"ActVal":3,"conditionList":[
        {"MODE":3,"and_list":[{"name":"IO.A","condition":">","value":1},{"name":"IO.Nope","condition":"=","value":1},
                              {"name":"IO.B","condition":"=","value":1}]},
        {"and_list":[{"name":"IO.Nope2","condition":"=","value":1}]},
        {"mode":9,"and_list":[{"name":"IO.A","condition":"=","value":1}]}]},
      {"actVal":1,"conditionList":[{"and_list":[{"name":"IO.Gone","condition":"=","value":1}]}]}]},
    {"name":"STRIP","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[{"name":"IO.A","condition":"~","value":1}]}]}]},
    {"name":"IO.Out2","conditioninfo":[{"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":1}]}]}]},
    {"name":")" + long_name + R"(","conditionInfo":[{"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":1}]}]}]},
    {"conditionInfo":[]}
  ])");
  ASSERT_NE(set, nullptr);
  // Of the six rules, only the second (IO.Out) and the third (STRIP) survive. They are packed, so
  // their positions in the set are 0 and 1, not their positions in the file.
  ASSERT_EQ(set->rull_index, 2);
  AUTOMATIC_INFO &out = *set->auto_matic_info[0];
  EXPECT_EQ(out.name, "IO.Out");
  EXPECT_NE(out.tag, nullptr);
  EXPECT_EQ(out.reset, 1);
  EXPECT_EQ(out.restValue, 4);
  // The alloc counts follow the arrays in the file and the index counts say how many elements were
  // kept: here two groups listed, one kept. Loops over a set have to stop at the index.
  EXPECT_EQ(out.condition_info_alloc, 2);
  ASSERT_EQ(out.condition_index, 1) << "the group whose only condition tag is missing is dropped";
  CONDITION_INFO &g = *out.conditionInfo[0];
  EXPECT_EQ(g.actVal, 3);
  EXPECT_EQ(g.condition_list_alloc, 3);
  ASSERT_EQ(g.conditionList_index, 1) << "an entry left empty and one of an unknown mode are dropped";
  CONDITION_OR_INFO &e = *g.condition_or_info[0];
  EXPECT_EQ(e.mode, AUTOMATIC_MODE_REPEAT);
  EXPECT_EQ(e.condition_and_alloc, 3);
  // IO.B exists but comes after IO.Nope, so it is not kept either: the entry is left with IO.A > 1
  // alone.
  ASSERT_EQ(e.conditionAnd_index, 1) << "the list stops at the missing tag";
  EXPECT_EQ(e.condition_and_info[0]->name, "IO.A");
  EXPECT_EQ(e.condition_and_info[0]->condition, AUTOMATIC_CONDITION_GT);
  AUTOMATIC_INFO &strip = *set->auto_matic_info[1];
  // STRIP names a trip, not a tag, so the rule is kept with a null tag, whereas IO.Missing was
  // dropped for having none.
  EXPECT_EQ(strip.tag, nullptr);
  // The unknown operator "~" is kept as an error condition instead of being removed. Such a
  // condition never holds, so the entry cannot come true through the loss of one of its
  // conditions.
  EXPECT_EQ(strip.conditionInfo[0]->condition_or_info[0]->condition_and_info[0]->condition,
            AUTOMATIC_CONDITION_ERROR);

  EXPECT_EQ(site.program("[动环]无法获取到 执行动作的tag:[IO.Missing]，确认tag是否正确"), 1);
  // The closing bracket in the text keeps the trace for IO.Nope2 out of this count.
  EXPECT_EQ(site.program("[动环]无法获取到 判断条件tag:[IO.Nope]，确认tag是否正确"), 1);
  EXPECT_EQ(site.program("[动环]无法获取到 判断条件tag:[IO.Gone]，确认tag是否正确"), 1);
  EXPECT_EQ(site.program("no finded tag STRIP"), 1);
  EXPECT_EQ(site.program("get STRIP"), 1);
  EXPECT_EQ(site.program("unknown mode 9"), 1);
  EXPECT_EQ(site.program("linkage rule [IO.Out2]: no groups left, rule dropped"), 1);
  EXPECT_EQ(site.program("name longer than 255 characters"), 1);
  // The trace counts rules from 0, so the sixth one is reported as 5.
  EXPECT_EQ(site.program("linkage rule 5: no \"name\" string"), 1);
  // The delay thread runs after a load even though no rule here has a debounce time.
  EXPECT_EQ(threads_named("automaticDelay"), 1);
}

TEST_F(Linkage, AFileThatCannotBeReadOrParsedLeavesNoRules) {
  // A valid set goes in first, so that the failed loads below have something to remove.
  ASSERT_NE(load(R"([{"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[
      {"name":"IO.A","condition":">","value":5}]}]}]}])"),
            nullptr);
  spit(rules_path(), "[{\"name\": ");
  EXPECT_EQ(automatic_init(rules_path().c_str()), nullptr);
  // Each failure leaves two traces, one from reading the file and one from the linkage. The second
  // tells the cases apart: check the format here, check that the file exists further down.
  EXPECT_EQ(site.program("parse file to json obj error, file:" + rules_path()), 1);
  EXPECT_EQ(site.program("[动环]读取动环文件[" + rules_path() + "]失败，确认文件格式是否正确"), 1);
  const std::string missing = site.site().root.path("/app/config/none.json");
  EXPECT_EQ(automatic_init(missing.c_str()), nullptr);
  EXPECT_EQ(site.program("load device config file error, file:" + missing), 1);
  EXPECT_EQ(site.program("[动环]读取动环文件[" + missing + "]失败，确认文件是否存在"), 1);
  // A failed load does not fall back on the earlier set: no rules are current and the delay thread
  // is gone.
  EXPECT_EQ(strategy::automatic_rules(), nullptr);
  EXPECT_TRUE(no_thread_named("automaticDelay"));
  // The rules loaded first are retired: their callback does nothing.
  run_cycles(site, {{"retired rule", 0, nullptr, store("A", 6), {{"IO.A", 6}}, writes_of("Out", 0)}});
}

// ---- comparisons --------------------------------------------------------------------------------

TEST_F(Linkage, ComparisonsKeepTheirToleranceAndPrecision) {
  tag_t *a = site.site().tag("IO.A");
  tag_t *d = site.site().tag("IO.D");
  tag_t *cmp = site.site().tag("IO.Cmp");
  tag_t *cmpf = site.site().tag("IO.CmpF");
  // The four numbers are the tag values reported before the comparison. The tag is then compared
  // with value_tag if there is one, otherwise with the constant value.
  struct Case {
    const char *name;
    double a, d, cmp, cmpf;
    const char *cond;
    tag_t *tag;
    int value;
    tag_t *value_tag;
    bool want;
  };
  // Comparisons with a float tag allow about 0.001 either way: 5.0004 equals 5 and is not greater,
  // while 5.002 is greater and not equal; 4.9995 still passes >= 5 and fails < 5. Two integer tags
  // compare exactly. Near 100000 neighbouring single-precision numbers lie about 0.008 apart, so
  // the extra 0.0004 disappears in rounding.
  const Case cases[] = {
      {"integer 5 = 5", 5, 0, 0, 0, "=", a, 5, nullptr, true},
      {"integer 5 > 4", 5, 0, 0, 0, ">", a, 4, nullptr, true},
      {"integer 5 > 5", 5, 0, 0, 0, ">", a, 5, nullptr, false},
      {"integer 5 <= 5", 5, 0, 0, 0, "<=", a, 5, nullptr, true},
      {"double 5.0004 = 5", 0, 5.0004, 0, 0, "=", d, 5, nullptr, true},
      {"double 5.002 = 5", 0, 5.002, 0, 0, "=", d, 5, nullptr, false},
      {"double 5.0004 > 5", 0, 5.0004, 0, 0, ">", d, 5, nullptr, false},
      {"double 5.002 > 5", 0, 5.002, 0, 0, ">", d, 5, nullptr, true},
      {"double 4.9995 >= 5", 0, 4.9995, 0, 0, ">=", d, 5, nullptr, true},
      {"double 4.9995 < 5", 0, 4.9995, 0, 0, "<", d, 5, nullptr, false},
      {"double 4.998 < 5", 0, 4.998, 0, 0, "<", d, 5, nullptr, true},
      {"double 5.0009 <= 5", 0, 5.0009, 0, 0, "<=", d, 5, nullptr, true},
      {"integer tags exactly", 7, 0, 7, 0, "=", a, 0, cmp, true},
      {"integer tags 7 < 8", 7, 0, 8, 0, "<", a, 0, cmp, true},
      {"double against a tag, single precision", 0, 100000.0004, 0, 100000.0, "=", d, 0, cmpf, true},
      {"double against a tag, beyond tolerance", 0, 2.5, 0, 2.4, ">", d, 0, cmpf, true},
      {"integer against a double tag", 3, 0, 0, 3.0004, "=", a, 0, cmpf, true},
      {"unknown comparison never holds", 5, 0, 0, 0, "!=", a, 5, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All four tags are reported for every case, so no value is left over from the case before.
    site.report("IO", "A", c.a);
    site.report("IO", "D", c.d);
    site.report("IO", "Cmp", c.cmp);
    site.report("IO", "CmpF", c.cmpf);
    EXPECT_EQ(check_tag_value_int(get_condition_by_string(c.cond), c.tag, c.value, c.value_tag), c.want);
  }
  // A second lookup of IO.A must compare equal to the first; a null tag matches nothing and is
  // accepted as an argument.
  EXPECT_TRUE(tag_compare(a, site.site().tag("IO.A")));
  EXPECT_FALSE(tag_compare(a, d));
  EXPECT_FALSE(tag_compare(a, nullptr));
}

// ---- evaluation -------------------------------------------------------------------------------

TEST_F(Linkage, AllConditionsOfAnEntryHoldWhicheverChangesLast) {
  ASSERT_NE(load(R"([{"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[
      {"name":"IO.A","condition":">","value":5},{"name":"IO.B","condition":"=","value":1}]}]}]}])"),
            nullptr);
  // Whichever tag changes, both conditions are checked, so either order of arrival ends in one
  // write. The rule has no reset, so when A falls Out is left alone; out0 brings it back to 0
  // beforehand so that a stray write of 1 would show. The last row stores the value B already has,
  // which a default entry ignores.
  run_cycles(site, {
                       {"B first: A does not hold", 0, nullptr, store("B", 1), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"then A", 0, nullptr, store("A", 6), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"A falls, no reset", 0, out0, store("A", 0), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"B falls", 0, nullptr, store("B", 0), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"A first", 0, nullptr, store("A", 6), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"then B", 0, nullptr, store("B", 1), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"a store that changes nothing", 0, out0, store("B", 1), {{"IO.Out", 0}},
                        writes_of("Out", 0)},
                   });
  EXPECT_GE(site.program("checkConditionList [IO.B] [1] "), 1);
}

TEST_F(Linkage, ResetWritesItsValueUnlessAnEntryHoldsWithoutTheChangedTag) {
  ASSERT_NE(load(R"([{"name":"IO.Out","reset":1,"resetValue":9,"conditionInfo":[
      {"actVal":1,"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":5}]}]},
      {"actVal":2,"conditionList":[{"and_list":[{"name":"IO.B","condition":"=","value":1}]}]}]}])"),
            nullptr);
  // With A and B both 0, nothing holds and 9 is written. With A at 7 and B at 1 both groups hold
  // and the first one wins, giving 1. When A then falls, the group on B still holds without A, so
  // there is neither a reset to 9 nor a write of 2, and Out stays at 1.
  run_cycles(site, {
                       {"A holds", 0, nullptr, store("A", 6), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"nothing holds: reset", 0, nullptr, store("A", 0), {{"IO.Out", 9}}, writes_of("Out", 1)},
                       {"B holds", 0, nullptr, store("B", 1), {{"IO.Out", 2}}, writes_of("Out", 1)},
                       {"A holds first", 0, nullptr, store("A", 7), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"A falls while B holds: nothing", 0, nullptr, store("A", 0), {{"IO.Out", 1}},
                        writes_of("Out", 0)},
                   });
}

TEST_F(Linkage, AStopEntryFiresOnceUntilTheAlarmsAreCleared) {
  ASSERT_NE(load(R"([{"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[{"mode":1,"and_list":[
      {"name":"IO.A","condition":">","value":5}]}]}]}])"),
            nullptr);
  // Saved and put back by this test itself, since the fixture's destructor does not restore these
  // seams.
  ems::ems_seams_t saved = ems::ems_seams();
  // Connects the alarm clear to the linkage's own release of the stop latch; the fourth row
  // depends on it.
  ems::ems_seams().clean_stop_state = clean_stop_state;
  const auto clear = [](CabinetSite &) {
    tag_value_t v{};
    v.type = TYPE_TAG_INT;
    v.value.to_int = 1;
    char name[] = "EMS.ClrAlarm";
    // Calls the control callback directly, as if EMS.ClrAlarm had been set to 1, without storing a
    // tag.
    ems_contrl_data_change_cb(name, &v);
  };
  // The first hit latches the entry, and neither 7 after 6 nor 7 again writes anything. After the
  // clear, storing the same 7 is enough to fire, because a stop entry also acts on a refresh. Out
  // is put back to 0 while latched, so the second firing is visible as a new 1.
  run_cycles(site, {
                       {"fires", 0, nullptr, store("A", 6), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"latched: a change", 0, out0, store("A", 7), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"latched: a refresh", 0, nullptr, store("A", 7), {{"IO.Out", 0}}, writes_of("Out", 0)},
                       {"cleared: fires again", 0, clear, store("A", 7), {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"latched again", 0, out0, store("A", 8), {{"IO.Out", 0}}, writes_of("Out", 0)},
                   });
  ems::ems_seams() = saved;
  EXPECT_GE(site.program("stop mode  IO.Out striggered!"), 2);
  EXPECT_EQ(site.program("clean IO.Out striggered!"), 1);
}

TEST_F(Linkage, FollowWritesTheScaledValue) {
  ASSERT_NE(load(R"([
      {"name":"IO.Out","conditionInfo":[{"conditionList":[{"mode":2,"and_list":[{"name":"IO.A","value":100}]}]}]},
      {"name":"IO.Out2","conditionInfo":[{"conditionList":[{"mode":2,"and_list":[{"name":"IO.A","value":50}]}]}]}])"),
            nullptr);
  // A follow entry has no condition and no actVal: its output comes from the tag. With a value of
  // 100, Out takes over 37 and -4, sign included. In the second pass Out2 is written although it
  // stays at 0, so a write counts even when it changes nothing.
  run_cycles(site, {
                       {"37", 0, nullptr, store("A", 37), {{"IO.Out", 37}, {"IO.Out2", 0}}, writes_of("Out", 1)},
                       {"-4", 0, nullptr, store("A", -4), {{"IO.Out", -4}, {"IO.Out2", 0}}, writes_of("Out2", 1)},
                   });
}

// Stop and repeat entries act at every refresh of their tag, default and
// follow entries when its value changes.
TEST_F(Linkage, RepeatEntriesActAtEveryRefreshDefaultEntriesAtAChange) {
  ASSERT_NE(load(R"([
      {"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[{"mode":3,"and_list":[{"name":"IO.A","condition":">","value":5}]}]}]},
      {"name":"IO.Out2","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":5}]}]}]}])"),
            nullptr);
  // Both rules watch the same tag with the same comparison and differ only in mode, so one store
  // shows the difference: the second 6 makes the repeat rule write its 1 again, while the default
  // rule stays silent.
  run_cycles(site, {
                       {"a change", 0, nullptr, store("A", 6), {{"IO.Out", 1}, {"IO.Out2", 1}}, writes_of({{"Out", 1}, {"Out2", 1}})},
                       {"the same value again", 0, nullptr, store("A", 6), {{"IO.Out", 1}}, writes_of({{"Out", 1}, {"Out2", 0}})},
                   });
}

// The delay thread on the injected clock: a debounced condition holds after
// three consecutive seconds; one false evaluation restarts the count.
TEST_F(Linkage, ADebouncedConditionHoldsAfterItsSecondsOnTheDelayThread) {
  g_ems_log_level = LOG_DEBUG;  // the count's trace (the site restores the level)
  ManualClock &clock = *site.clock.clock;
  // Counted before the load, so that the delay thread can be recognised as one sleeper more.
  const int sleepers = clock.sleepers();
  ASSERT_NE(load(R"([{"name":"IO.Out","reset":1,"resetValue":0,"conditionInfo":[{"actVal":1,"conditionList":[
      {"and_list":[{"name":"IO.A","condition":">","value":5,"DebounceTime":3}]}]}]}])"),
            nullptr);
  // The clock may move only once the thread is waiting on it; otherwise the first second could
  // pass before the thread has begun to count.
  ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1));
  const auto tick = [&] {
    clock.advance(1000);
    // Waits for the thread to be asleep again, so that the pass sees the result of a finished
    // evaluation. A failed assertion here leaves only the lambda, not the test.
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1));
  };
  const auto a = [](int v) { return [v](CabinetSite &s) { s.report("IO", "A", v); }; };
  // Each tick writes once, the action value or the reset value. With A at 6 the count goes 1, 2,
  // 3, so the writes are 0, 0, 1. A at 4 sets the count back and writes 0, and then three more
  // seconds are needed. In the last row no time passes: the store of 7 runs the callbacks, but
  // this rule is left to the delay thread.
  run_cycles(site, {
                       {"1 s", 0, a(6), tick, {{"IO.Out", 0}}, writes_of("Out", 1)},
                       {"2 s", 0, nullptr, tick, {{"IO.Out", 0}}, writes_of("Out", 1)},
                       {"3 s: holds", 0, nullptr, tick, {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"false once", 0, a(4), tick, {{"IO.Out", 0}}, writes_of("Out", 1)},
                       {"1 s again", 0, a(6), tick, {{"IO.Out", 0}}, writes_of("Out", 1)},
                       {"2 s again", 0, nullptr, tick, {{"IO.Out", 0}}, writes_of("Out", 1)},
                       {"3 s again", 0, nullptr, tick, {{"IO.Out", 1}}, writes_of("Out", 1)},
                       {"no callback acts on a debounced rule", 0, nullptr, store("A", 7), {{"IO.Out", 1}},
                        writes_of("Out", 0)},
                   });
  EXPECT_GE(site.program("debounce count for [IO.A]: 3/3"), 1);
  // A second load keeps one delay thread; the end of the rules ends it.
  ASSERT_NE(automatic_init(rules_path().c_str()), nullptr);
  EXPECT_EQ(threads_named("automaticDelay"), 1);
  automatic_deinit();
  EXPECT_TRUE(no_thread_named("automaticDelay"));
  EXPECT_EQ(strategy::automatic_rules(), nullptr);
}

// ---- actions ----------------------------------------------------------------------------------

TEST_F(Linkage, TripRulesPulseTheCabinetOrTheMember) {
  site.ems_tag("Trip");
  // LC03 and LC04 share one condition and differ only in actVal, so a single store of B makes both
  // hold and shows that a value of 0 suppresses the trip.
  ASSERT_NE(load(R"([
      {"name":"STRIP","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[{"name":"IO.A","condition":">","value":5}]}]}]},
      {"name":"LC03.STRIP","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[{"name":"IO.B","condition":"=","value":1}]}]}]},
      {"name":"LC04.STRIP","conditionInfo":[{"actVal":0,"conditionList":[{"and_list":[{"name":"IO.B","condition":"=","value":1}]}]}]}])"),
            nullptr);
  // No tag values or writes are checked in this pass, because a member trip leaves through the
  // seam and appears in the recorder.
  run_cycles(site, {{"member", 0, nullptr, store("B", 1), {}, nullptr}});
  EXPECT_EQ(member_trips(), std::vector<std::string>{"LC03.STRIP"}) << "a value of 0 trips nothing";
  run_cycles(site, {{"cabinet", 0, nullptr, store("A", 6), {}, nullptr}});
  ASSERT_TRUE(eventually([&] { return site.ems_value("Trip") == 1; }));
  int64_t advanced = 0;
  // Looks at Trip before each step of 100 ms on the manual clock, so advanced is the time that had
  // passed when the tag was first seen back at 0. The short real sleep lets other threads run in
  // between, and the 20 seconds are real time.
  ASSERT_TRUE(eventually([&] {
    if (site.ems_value("Trip") == 0) return true;
    site.clock.clock->advance(100);
    advanced += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }, std::chrono::seconds(20)));
  // The pulse must last for at least eleven of these steps.
  EXPECT_GE(advanced, 1100);
  EXPECT_EQ(site.program("no find tag!"), 1);
}

TEST_F(Linkage, AlarmTagsRegisterTheFirstSixteenConditionsOfEachEntry) {
  // Twenty copies of one condition, four more than a registration takes; the comma is left out
  // before the first.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"name":"IO.A","condition":">","value":1})";
  const std::string one = R"({"and_list":[{"name":"IO.B","condition":"=","value":1}]})";
  ASSERT_NE(load(R"([
      {"name":"EMS.UserNoticeAlarm","conditionInfo":[{"actVal":1,"conditionList":[{"and_list":[)" + twenty + "]}," +
                 one + R"(]}]},
      {"name":"EMS.UserVitalAlarm","conditionInfo":[{"actVal":1,"conditionList":[)" + one + R"(]}]},
      {"name":"EMS.UseServerAlarm","conditionInfo":[{"actVal":1,"conditionList":[)" + one + R"(]}]},
      {"name":"EMS.IoProtect","conditionInfo":[{"actVal":1,"conditionList":[)" + one + R"(]}]},
      {"name":"EMS.UserAlarm","conditionInfo":[{"actVal":1,"conditionList":[)" + one + R"(]}]},
      {"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[)" + one + R"(]}]}])"),
            nullptr);
  // Registration happens during the load, as no cycle has run yet. The reason counts a rule's
  // entries from 1, so the two entries of the first rule give 1 and 2, and the next rule starts at
  // 1 again. Twenty conditions are cut to 16. The rule on IO.Out acts on an ordinary tag and
  // registers nothing.
  EXPECT_EQ(registrations(), (std::vector<Registration>{{20017, 1, 16},
                                                         {20017, 2, 1},
                                                         {20018, 1, 1},
                                                         {20019, 1, 1},
                                                         {20015, 0, 1},
                                                         {20016, 0, 1}}));
}

// ---- reloads ------------------------------------------------------------------------------------

// Reloading while another thread refreshes the condition tag: no callback
// reaches freed rules (AddressSanitizer), and afterwards each evaluation acts
// once.
TEST_F(Linkage, ReloadsWhileTheConditionTagIsRefreshed) {
  // A repeat entry, so that every refresh with a value above 5 acts and not just the changes.
  const std::string rules = R"([{"name":"IO.Out","conditionInfo":[{"actVal":1,"conditionList":[{"mode":3,"and_list":[
      {"name":"IO.A","condition":">","value":5}]}]}]}])";
  ASSERT_NE(load(rules), nullptr);
  // The tag belongs to the site, not to the rules, so this pointer stays valid through all the
  // reloads.
  tag_t *a = site.site().tag("IO.A");
  std::atomic<bool> stop{false};
  // Stores straight into the tag, so the callbacks run on this thread while the main thread
  // replaces the rules. The values alternate between 0 and 6, so the condition holds at every
  // second store.
  std::thread refresher([&] {
    for (int i = 0; !stop.load(); ++i) {
      tag_value_t v{};
      v.type = TYPE_TAG_INT;
      v.value.to_int = i % 2 ? 6 : 0;
      proto_set_tag(a, v, 0);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_NE(automatic_init(rules_path().c_str()), nullptr);
    // Sends out what the callbacks have queued so far, so the writes do not pile up over the
    // thirty reloads.
    site.apply();
  }
  // The order matters for the count below: the thread ends first, then its last queued writes are
  // applied, and A goes back to 0 so that the next 6 is a change.
  stop = true;
  refresher.join();
  site.apply();
  site.report("IO", "A", 0);
  // Queued writes of one tag coalesce: the action traces count the evaluations that acted.
  const std::string acted = "IO.Out strigger check IO.A  ->1 ";
  // The refresher has already left many of these traces, so only the increase is compared.
  const int before = site.program(acted);
  run_cycles(site, {{"one set acts", 0, nullptr, store("A", 6), {{"IO.Out", 1}}, writes_of("Out", 1)}});
  // If the callback of any earlier set were still acting, this one store would leave more than one
  // trace.
  EXPECT_EQ(site.program(acted) - before, 1);
  // Thirty-one loads in total, and still a single delay thread.
  EXPECT_EQ(threads_named("automaticDelay"), 1);
}

}  // namespace
}  // namespace vb::test
