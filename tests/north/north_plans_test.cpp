// The north day plans: parsing a station's plan into the row of its index,
// the plan files (Schedule, Modbus snapshot, the load at start), today's
// plan found through the EMS seam, and the plan thread on the injected
// clock across midnight.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "ems/ems_fixture.h"
#include "ems/ems_refresh.h"
#include "ems/ems_seams.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "north/north_plans.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Segments in use while a test runs.
constexpr int kSegs = 4;
// Local time of the tests: two hours east of UTC, no daylight saving.
constexpr const char *kZone = "<+02>-2";
// Has to agree with kZone. POSIX counts offsets west of Greenwich, so the "-2" there means two
// hours ahead of UTC: local noon is 10:00 UTC, and local_ms subtracts 7200000 ms to get there.
constexpr int64_t kZoneMs = 2 * 3600 * 1000;

// The order here is shared with values(), segment_tags() and set_segment_tags(): position 4 is
// Power in each of them. Changing it means changing the eight-number lists in the tests too.
constexpr const char *kFields[] = {"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower", "SOCUpperLimit",
                                   "SOCLowerLimit"};

// Epoch milliseconds of a local date and time.
int64_t local_ms(int y, int mo, int d, int h, int mi, int s) { return vb::test::utc_ms(y, mo, d, h, mi, s) - kZoneMs; }

// The path comes from the same format macro the module header supplies, and it is relative; tests
// put it under the scratch root with root_.path(). snprintf cuts a longer path off at 95
// characters instead of overrunning the buffer.
std::string file_name(int index) {
  char p[96];
  std::snprintf(p, sizeof p, NORTH_PLAN_FILE_FMT, index);
  return p;
}

// A segment as a station writes it.
std::string seg(const char *start, const char *end, int power, const std::string &more = "") {
  // `more` is appended raw after the Power number, so it must start with its own comma, as in
  // `,"RePower":5`. Power is written unconditionally; a case that needs it missing spells out the
  // JSON by hand.
  return std::string(R"({"StartTime":")") + start + R"(","EndTime":")" + end + R"(","Power":)" + std::to_string(power) +
         more + "}";
}
// A day plan; date nullptr: without "Date".
std::string day(const char *date, const std::vector<std::string> &segs) {
  // The segments are pasted in as they are, which lets a test mix in malformed ones. The comma
  // goes before each segment but the first, so an empty vector gives a valid "Schedule":[].
  std::string out = "{";
  if (date != nullptr) out += std::string(R"("Date":")") + date + "\",";
  out += R"("Schedule":[)";
  for (std::size_t i = 0; i < segs.size(); ++i) out += (i ? "," : "") + segs[i];
  return out + "]}";
}
std::string list(const std::vector<std::string> &days) {
  std::string out = "[";
  for (std::size_t i = 0; i < days.size(); ++i) out += (i ? "," : "") + days[i];
  return out + "]";
}
// Pads with zeros, so a plan day sent as "2026-1-2" compares as "2026-01-02" and the entry that
// ends a row reads "0000-00-00".
std::string date_text(int y, int m, int d) {
  char t[16];
  std::snprintf(t, sizeof t, "%04d-%02d-%02d", y, m, d);
  return t;
}

// The eight values of a stored segment, in tag order.
std::vector<int> values(const tou_seg_t &s) {
  return {s.StHour, s.StMin, s.EnHour, s.EnMin, s.Power, s.RePower, s.SocUp, s.SocLower};
}
// Walks the whole row and keeps its end entry, so the expected lists close with "0000-00-00" and a
// missing or doubled end entry fails the comparison.
std::vector<std::string> dates(const std::vector<all_plan> &row) {
  std::vector<std::string> out;
  for (const all_plan &p : row) out.push_back(date_text(p.year, p.mounth, p.date));
  return out;
}

// One recorded event: code, source, value and text.
struct Event {
  int code;
  std::string no;
  int value;
  std::string add;
  // Compares all four parts, so an Events comparison checks the code, source, value and text of
  // each event as well as their number and order.
  bool operator==(const Event &o) const { return code == o.code && no == o.no && value == o.value && add == o.add; }
};
// Lets GoogleTest print a readable event when a comparison fails. It sits in the namespace of
// Event so that argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.code << "(" << e.no << ")=" << e.value << " '" << e.add << "'";
}
using Events = std::vector<Event>;

Events events() {
  Events out;
  client_get_log_with_offset(
      -1, 1, get_all_log_num(),
      [](ONE_LOG_INFO *e, void *ctx) {
        // The lambda captures nothing, because it is passed along with a context pointer; the
        // output vector travels through ctx. The texts are copied into strings, with null turned
        // into an empty string, so the result doesn't depend on the log entry afterwards.
        static_cast<Events *>(ctx)->push_back({e->log_code, e->no ? e->no : "", e->value, e->add ? e->add : ""});
        return 0;
      },
      &out);
  return out;
}
Event saved(int index) { return {LOG_CODE_SAVE_FILE, "EMS", 1, file_name(index)}; }
const Event kRefreshed{LOG_CODE_REFLUSH_PLAN, "EMS", 1, ""};

// The site of the plans: a scratch root, the local zone, a manual clock, an
// emptied tag database holding the "EMS" device with the period tags of
// kSegs segments, the EMS side reading the rows of the store, the station
// MQTT key on, the event and business logs emptied; all put back after.
class NorthPlan : public ::testing::Test {
 protected:
  // The old log level, seams and control value are each read before they are replaced, since the
  // destructor writes them back. Pointing the north_plan_list seam at north_plan_row is what lets
  // reflush_all_plan() see the rows a test has parsed. The log level is set to LOG_INFO because
  // one test expects lines of that priority.
  NorthPlan() {
    vb::north::north_plan_reset_for_test();
    vb::event_log_reset_for_test();
    vb::business_log_reset_for_test();
    saved_level_ = g_ems_log_level;
    g_ems_log_level = LOG_INFO;
    saved_seams_ = vb::ems::ems_seams();
    vb::ems::ems_seams().north_plan_list = north_plan_row;
    saved_control_ = get_north_control();
    get_pcs_ctrl_var()->tou_max_num = kSegs;
    get_pcs_ctrl_var()->config_save = false;
    get_cabinet_info()->en_north_mqtt = 1;
    vb::tagdb::clear_root_for_test();
    var_ = vb::tagdb::make_root();
    device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(var_, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
    // Creates 4 x 8 = 32 integer tags, S1StHour to S4SOCLowerLimit. Segment numbers in tag names
    // start at 1, while the schedule array of a plan starts at 0, so S1 corresponds to
    // schedule[0].
    for (int n = 1; n <= kSegs; ++n)
      for (const char *f : kFields) vb::tagdb::add_tag(ems, tag(n, f).c_str(), TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  }
  ~NorthPlan() override {
    // Goes first because a plan thread may still be running, and it uses the tag database, the
    // seams and the clock that are taken down after it. The clock is a member, so it is destroyed
    // only after this body has finished.
    vb::north::north_plan_reset_for_test();
    vb::tagdb::clear_root_for_test();
    set_north_control(saved_control_);
    vb::ems::ems_seams() = saved_seams_;
    g_ems_log_level = saved_level_;
    vb::event_log_reset_for_test();
    vb::business_log_reset_for_test();
  }

  static std::string tag(int n, const char *field) { return "S" + std::to_string(n) + field; }
  // The "EMS." prefix is the device name given in the constructor. set() and get() use the result
  // without a null check, so the name must be one of the tags created there, with a segment number
  // from 1 to kSegs.
  tag_t *find(const std::string &name) { return find_tag_by_name(var_, ("EMS." + name).c_str()); }
  void set(const std::string &name, int v) { find(name)->read_cache.set_int(v); }
  int64_t get(const std::string &name) { return find(name)->read_cache.to_int(); }
  // The period tags of segment n.
  std::vector<int> segment_tags(int n) {
    std::vector<int> out;
    for (const char *f : kFields) out.push_back(static_cast<int>(get(tag(n, f))));
    return out;
  }
  // Needs eight values in kFields order; a shorter vector would be read past its end.
  void set_segment_tags(int n, const std::vector<int> &v) {
    for (int f = 0; f < 8; ++f) set(tag(n, kFields[f]), v[static_cast<std::size_t>(f)]);
  }

  // A text that doesn't parse is recorded as a failure but doesn't stop the test, and the caller
  // then gets a null pointer. Deliberately broken JSON is therefore written straight to a file
  // instead of going through here.
  static vb::JsonPtr json(const std::string &text) {
    vb::JsonPtr j(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(j) << text;
    return j;
  }
  // The JSON tree is a temporary that is freed as soon as the call returns, so the checks that
  // follow on the row also depend on the row holding its own copies of the values.
  static int parse(const std::string &text, int index) { return north_parse_all_plan(json(text).get(), index); }
  std::string file(int index) const { return vb::test::slurp(root_.path(file_name(index))); }

  vb::test::ScopedTimeZone tz_{kZone};
  vb::test::TempRoot root_;
  vb::ScopedManualClock clk_;  // outlives the plan thread, which the destructor ends
  vb::test::CabinetGuard cabinet_;
  vb::LogCapture log_;
  vantor_bridge_t *var_ = nullptr;

 private:
  int saved_level_ = 0;
  int saved_control_ = -1;
  vb::ems::ems_seams_t saved_seams_{};
};

// ---- parsing ------------------------------------------------------------------------------

struct SegmentCase {
  const char *name;
  std::string seg;
  // An empty optional means the parser must return -1 and leave the earlier row in place.
  // Otherwise the vector holds eight numbers in the order of values().
  std::optional<std::vector<int>> stored;  // segment 0 as stored; none: refused
};

// Index 5 first gets a known good row, then a list of two days whose second day carries the
// segment under test. The valid first day shows that a refusal covers the whole list: one bad
// segment on 5 March must also keep 4 March out of the store.
TEST_F(NorthPlan, SegmentsAsStoredOrRefused) {
  const std::string before = list({day("2026-01-01", {seg("1:00", "2:00", 7)})});
  const std::vector<SegmentCase> cases = {
      {"defaults", seg("8:30", "12:0", 100), std::vector<int>{8, 30, 12, 0, 100, 0, -1, -1}},
      {"every member", seg("08:05", "23:59", -50, R"(,"RePower":5,"SOCUpperLimit":90,"SOCLowerLimit":10)"),
       std::vector<int>{8, 5, 23, 59, -50, 5, 90, 10}},
      {"hour 24 and minute 0", seg("0:0", "24:00", 1), std::vector<int>{0, 0, 24, 0, 1, 0, -1, -1}},
      {"no Power", R"({"StartTime":"8:00","EndTime":"9:00"})", std::nullopt},
      {"no StartTime", R"({"EndTime":"9:00","Power":1})", std::nullopt},
      {"no EndTime", R"({"StartTime":"8:00","Power":1})", std::nullopt},
      {"StartTime not a text", R"({"StartTime":800,"EndTime":"9:00","Power":1})", std::nullopt},
      {"hour 25", seg("25:00", "9:00", 1), std::nullopt},
      {"minute 60", seg("8:00", "9:60", 1), std::nullopt},
      {"negative hour", seg("-1:00", "9:00", 1), std::nullopt},
      {"no minute", seg("8", "9:00", 1), std::nullopt},
  };
  for (const SegmentCase &c : cases) {
    SCOPED_TRACE(c.name);
    vb::north::north_plan_reset_for_test();
    ASSERT_EQ(parse(before, 5), 0);
    // Holding the pointer allows a check of identity, not just of content: after a refusal the
    // store must still hand out the very same row.
    const auto kept = north_plan_row(5);
    const int rc = parse(list({day("2026-03-04", {seg("0:00", "1:00", 3)}), day("2026-03-05", {c.seg})}), 5);
    const auto row = north_plan_row(5);
    ASSERT_NE(row, nullptr);
    if (!c.stored) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(row, kept) << "the row in use stays";
      EXPECT_EQ(dates(*row), (std::vector<std::string>{"2026-01-01", "0000-00-00"}));
      continue;
    }
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(dates(*row), (std::vector<std::string>{"2026-03-04", "2026-03-05", "0000-00-00"}));
    const all_plan &p = (*row)[1];
    EXPECT_EQ(values(p.schedule[0]), *c.stored);
    // Each case supplies one segment, so with kSegs = 4 the indexes 1 to 3 are in use but not
    // filled. Their SOC limits become -1, the same value a segment gets when it omits them,
    // whereas index 4 lies beyond the segments in use and stays all zero.
    EXPECT_EQ(values(p.schedule[1]), (std::vector<int>{0, 0, 0, 0, 0, 0, -1, -1})) << "a segment in use, cleared";
    EXPECT_EQ(values(p.schedule[kSegs]), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0})) << "beyond the segments in use";
  }
}

TEST_F(NorthPlan, TheScheduleLineIsLoggedAtInfo) {
  ASSERT_EQ(parse(list({day("2026-03-04", {seg("1:00", "2:00", 3), seg("8:30", "12:0", 100)})}), 0), 0);
  std::vector<std::string> lines;
  for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM))
    if (l.text.find(" schedule ") != std::string::npos) {
      // The low three bits of a syslog priority are the severity; the mask drops the facility bits
      // above them.
      EXPECT_EQ(l.priority & 7, LOG_INFO);
      lines.push_back(l.text.substr(l.text.find("schedule ")));
    }
  // Times are logged as plain numbers joined by a dot, without padding, so both "2:00" and "12:0"
  // end in ".0". The brackets hold Power, RePower, upper limit and lower limit, in that order.
  EXPECT_EQ(lines, (std::vector<std::string>{"schedule 0, 1.0 -> 2.0 [3] [0] [-1] [-1]",
                                             "schedule 1, 8.30 -> 12.0 [100] [0] [-1] [-1]"}));
}

struct DaysCase {
  const char *name;
  std::vector<std::string> days;
  int rc;
  // Left empty when rc is -1: the store is reset before each case, so a refused plan must leave no
  // row at all.
  std::vector<std::string> stored;  // the dates of the row, end entry included
};

// Makes n consecutive days from 1 January 2026, with the day's number as its Power. With
// first_dateless, day 0 is still in the list but has no "Date".
std::vector<std::string> many_days(int n, bool first_dateless) {
  std::vector<std::string> out;
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  t.tm_hour = 12;
  for (int i = 0; i < n; ++i) {
    std::tm d = t;
    d.tm_mday += i;
    // Called for its side effect: it normalises the fields in UTC, whatever the local zone is. For
    // i = 365 the day of the month is 366, which becomes 1 January 2027 because 2026 has 365 days.
    timegm(&d);
    const std::string date = date_text(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    out.push_back(day(i == 0 && first_dateless ? nullptr : date.c_str(), {seg("1:00", "2:00", i)}));
  }
  return out;
}

TEST_F(NorthPlan, DaysOfAPlan) {
  // Parentheses matter here: they select the constructor that takes a count and a value, giving 96
  // copies of one segment. The two vectors sit on either side of the limit, with 96 accepted and
  // 97 refusing the plan.
  std::vector<std::string> ninety_six(96, seg("1:00", "2:00", 1));
  std::vector<std::string> ninety_seven(97, seg("1:00", "2:00", 1));
  const std::vector<DaysCase> cases = {
      {"dateless days take no entry", {day(nullptr, {}), day("2026-1-2", {}), day(nullptr, {}), day("2026-01-04", {})},
       0, {"2026-01-02", "2026-01-04", "0000-00-00"}},
      {"no Schedule", {R"({"Date":"2026-05-06"})"}, 0, {"2026-05-06", "0000-00-00"}},
      {"96 segments", {day("2026-05-06", ninety_six)}, 0, {"2026-05-06", "0000-00-00"}},
      {"97 segments", {day("2026-05-06", ninety_seven)}, -1, {}},
      {"a Date of other separators", {day("2026-05-06", {}), day("2026/05/07", {})}, -1, {}},
      {"a Date not a text", {R"({"Date":20260506,"Schedule":[]})"}, -1, {}},
      {"empty list", {}, 0, {"0000-00-00"}},
  };
  for (const DaysCase &c : cases) {
    SCOPED_TRACE(c.name);
    vb::north::north_plan_reset_for_test();
    EXPECT_EQ(parse(list(c.days), 7), c.rc);
    const auto row = north_plan_row(7);
    if (c.rc != 0) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    // An empty list is a valid plan, so it yields a row holding just the end entry. That differs
    // from a null row, which means nothing was stored for the index.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(dates(*row), c.stored);
  }
}

// The limit counts the days read, not the days stored. With 400 days and a dateless first one,
// days 0 to 365 are read and day 0 takes no entry, which leaves 365 entries with the same last
// date, 2027-01-01. Surplus days are dropped without an error.
TEST_F(NorthPlan, AtMost366DayPlansAreTaken) {
  struct Case {
    const char *name;
    int days;
    bool first_dateless;
    std::size_t entries;
    const char *last;
  };
  const Case cases[] = {
      {"400 day plans", 400, false, 366, "2027-01-01"},
      {"366 day plans", 366, false, 366, "2027-01-01"},
      {"400, the first dateless", 400, true, 365, "2027-01-01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(parse(list(many_days(c.days, c.first_dateless)), 0), 0);
    const auto row = north_plan_row(0);
    ASSERT_NE(row, nullptr);
    // One more than the dated entries, for the end entry: 367 for a full year and 366 when the
    // first day is dateless.
    ASSERT_EQ(row->size(), c.entries + 1);
    EXPECT_EQ(dates(*row)[c.entries - 1], c.last);
    EXPECT_EQ(row->back().year, 0);
  }
}

// The indexes -1 and 10 lie directly outside the valid range 0 to 9. Every call gets a valid plan
// where it takes one, so a refusal can only come from the index.
TEST_F(NorthPlan, IndexesOutsideTheStoreChangeNothing) {
  const std::string good = list({day("2026-03-04", {seg("1:00", "2:00", 3)})});
  for (int index : {-1, 10}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(parse(good, index), -1);
    EXPECT_EQ(north_set_all_plan(json(good).get(), index), -1);
    EXPECT_EQ(north_plan_row(index), nullptr);
    north_all_plan_set_zero(index);
    north_save_all_plan_to_file(json(good).get(), index);
    EXPECT_EQ(save_modbus_plan_to_file(index), -1);
  }
  EXPECT_EQ(vb::test::count_entries(root_.dir(), ""), 2) << "no file written: only . and ..";
  EXPECT_EQ(events(), Events{});
  for (int i = 0; i < NORTH_PLAN_INDEXES; ++i) EXPECT_EQ(north_plan_row(i), nullptr) << i;
}

TEST_F(NorthPlan, ClearingEmptiesOneRow) {
  const std::string good = list({day("2026-03-04", {seg("1:00", "2:00", 3)})});
  ASSERT_EQ(parse(good, 2), 0);
  ASSERT_EQ(parse(good, 3), 0);
  north_all_plan_set_zero(2);
  ASSERT_NE(north_plan_row(2), nullptr);
  // A cleared row is still a row: readers get a non-null pointer to a lone end entry and can walk
  // it as usual. The neighbour at index 3 keeps its one day plus end entry, hence size 2.
  EXPECT_EQ(dates(*north_plan_row(2)), std::vector<std::string>{"0000-00-00"});
  EXPECT_EQ(north_plan_row(3)->size(), 2u);
}

// Installing a plan must replace the row, never edit it in place. The pointer a reader took keeps
// the old row alive and unchanged, so a reader that is halfway through one doesn't see days of two
// plans mixed.
TEST_F(NorthPlan, AReaderKeepsTheRowItTook) {
  ASSERT_EQ(parse(list({day("2026-03-04", {seg("1:00", "2:00", 3)})}), 6), 0);
  const auto taken = north_plan_row(6);
  ASSERT_EQ(parse(list({day("2026-04-04", {}), day("2026-04-05", {})}), 6), 0);
  EXPECT_EQ(dates(*taken), (std::vector<std::string>{"2026-03-04", "0000-00-00"}));
  EXPECT_EQ(dates(*north_plan_row(6)), (std::vector<std::string>{"2026-04-04", "2026-04-05", "0000-00-00"}));
}

// ---- a station's Schedule -------------------------------------------------------------------

TEST_F(NorthPlan, AScheduleThatParsesIsInstalledSavedAndAsksForTheRefresh) {
  const std::string good = list({day("2026-03-04", {seg("8:30", "12:0", 100)})});
  vb::JsonPtr messages = json(good);
  // Cleared by hand so that the 1 checked below can only come from this call. The flag is how a
  // new Schedule asks for a refresh; the plan thread test shows it being served at the next
  // second.
  north_g_reflush_all_plan = 0;
  ASSERT_EQ(north_set_all_plan(messages.get(), 3), 0);
  EXPECT_EQ(north_g_reflush_all_plan.load(), 1);
  ASSERT_NE(north_plan_row(3), nullptr);
  EXPECT_EQ(values((*north_plan_row(3))[0].schedule[0]), (std::vector<int>{8, 30, 12, 0, 100, 0, -1, -1}));
  vb::JsonText formatted(cJSON_Print(messages.get()));
  // The file holds the station's own JSON, not a rewrite of the parsed row: "12:0" stays "12:0",
  // although the row holds 12 and 0.
  EXPECT_EQ(file(3), formatted.get()) << "the messages as they came, formatted";
  EXPECT_EQ(events(), Events{saved(3)});
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, formatted.get()), 1) << "the text is logged";

  // A refused one changes neither the row, the file nor the flag.
  north_g_reflush_all_plan = 0;
  // The refused plan has a segment without Power. The parse has to fail before anything is
  // installed or written, which is why the same row pointer, the same file text and a single save
  // event are expected.
  const auto kept = north_plan_row(3);
  EXPECT_EQ(north_set_all_plan(json(list({day("2026-03-05", {R"({"StartTime":"1:00","EndTime":"2:00"})"})})).get(), 3),
            -1);
  EXPECT_EQ(north_plan_row(3), kept);
  EXPECT_EQ(file(3), formatted.get());
  EXPECT_EQ(north_g_reflush_all_plan.load(), 0);
  EXPECT_EQ(events(), Events{saved(3)});
  EXPECT_EQ(vb::test::count_entries(root_.path("/app/config/north"), ".tmp"), 0) << "no temporary left";
}

// ---- today's plan through the EMS side --------------------------------------------------------

TEST_F(NorthPlan, TodaysPlanIsFoundWhateverDatelessDaysCameBefore) {
  clk_->set_epoch_ms(local_ms(2026, 7, 15, 0, 30, 0));  // 14 July in UTC
  struct Case {
    const char *name;
    std::string plan;
    int power;  // S1Power after the refresh
  };
  const Case cases[] = {
      {"today first", list({day("2026-07-15", {seg("1:00", "2:00", 55)}), day("2026-07-16", {seg("1:00", "2:00", 9)})}),
       55},
      {"a dateless day first", list({day(nullptr, {seg("1:00", "2:00", 9)}), day("2026-07-15", {seg("1:00", "2:00", 55)})}),
       55},
      {"the UTC date only", list({day("2026-07-14", {seg("1:00", "2:00", 9)})}), 0},
  };
  // The control value selects the index whose row is applied, so it has to match the index 2 that
  // the plans are parsed into.
  set_north_control(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set("S1Power", 999);
    // No plan here uses 999, the value just put into the tag, so the last case reading 0 proves
    // that the refresh cleared the tag when it found no plan for today.
    ASSERT_EQ(parse(c.plan, 2), 0);
    reflush_all_plan();
    EXPECT_EQ(get("S1Power"), c.power);
  }
}

// ---- the Modbus snapshot ---------------------------------------------------------------------

TEST_F(NorthPlan, TheModbusSnapshotCoversAYearFromToday) {
  struct Case {
    const char *name;
    int64_t now;
    const char *first, *second, *last;
  };
  const Case cases[] = {
      {"23:59 on 31 December", local_ms(2026, 12, 31, 23, 59, 0), "2026-12-31", "2027-01-01", "2027-12-31"},
      {"00:30 on 1 January, 31 December in UTC", local_ms(2027, 1, 1, 0, 30, 0), "2027-01-01", "2027-01-02",
       "2028-01-01"},
      {"28 February of a leap year", local_ms(2028, 2, 28, 10, 0, 0), "2028-02-28", "2028-02-29", "2029-02-27"},
      {"the end of a month", local_ms(2026, 4, 30, 10, 0, 0), "2026-04-30", "2026-05-01", "2027-04-30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clk_->set_epoch_ms(c.now);
    ASSERT_EQ(save_modbus_plan_to_file(1), 0);
    vb::JsonPtr doc = json(file(1));
    ASSERT_TRUE(cJSON_IsArray(doc.get()));
    ASSERT_EQ(cJSON_GetArraySize(doc.get()), 366);
    EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(doc.get(), 0), "Date"), c.first);
    EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(doc.get(), 1), "Date"), c.second);
    EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(doc.get(), 365), "Date"), c.last);
    const auto row = north_plan_row(1);
    ASSERT_NE(row, nullptr);
    // 366 days plus the end entry, so index 365 is the last real day and back() is the end entry
    // with year 0.
    ASSERT_EQ(row->size(), 367u);
    EXPECT_EQ(dates(*row)[1], c.second);
    EXPECT_EQ(dates(*row)[365], c.last);
    EXPECT_EQ(row->back().year, 0);
  }
}

// A segment is left out of the file when all eight of its tags are 0. Segment 2 is such a one;
// segment 3 is written because its limits are -1, and segment 4 because of its hours.
TEST_F(NorthPlan, TheModbusSnapshotWritesTheSegmentsThatHoldAValue) {
  clk_->set_epoch_ms(local_ms(2026, 12, 31, 23, 59, 0));
  set_segment_tags(1, {8, 30, 12, 0, 100, 5, 90, 10});
  set_segment_tags(2, {0, 0, 0, 0, 0, 0, 0, 0});
  set_segment_tags(3, {0, 0, 0, 0, 0, 0, -1, -1});
  set_segment_tags(4, {23, 0, 24, 0, 0, 0, 0, 0});
  north_g_reflush_all_plan = 0;
  ASSERT_EQ(save_modbus_plan_to_file(1), 0);
  EXPECT_EQ(north_g_reflush_all_plan.load(), 0) << "the tags hold the plan already";
  EXPECT_EQ(events(), Events{saved(1)});
  vb::JsonPtr doc = json(file(1));
  vb::JsonPtr want = json(R"([{"Date":"2027-01-01","Schedule":[
      {"StartTime":"08:30","EndTime":"12:00","Power":100,"RePower":5,"SOCUpperLimit":90,"SOCLowerLimit":10},
      {"StartTime":"00:00","EndTime":"00:00","Power":0,"RePower":0,"SOCUpperLimit":-1,"SOCLowerLimit":-1},
      {"StartTime":"23:00","EndTime":"24:00","Power":0,"RePower":0,"SOCUpperLimit":0,"SOCLowerLimit":0}]}])");
  // Both days are printed by the same unformatted printer and compared as text, so the order of
  // the members counts as well as their values. Item 1 of the file is the day after the snapshot,
  // 2027-01-01.
  vb::JsonText want_day(cJSON_PrintUnformatted(cJSON_GetArrayItem(want.get(), 0)));
  vb::JsonText got_day(cJSON_PrintUnformatted(cJSON_GetArrayItem(doc.get(), 1)));
  EXPECT_STREQ(got_day.get(), want_day.get());
  EXPECT_NE(file(1).find("\n\t"), std::string::npos) << "formatted";
  const auto row = north_plan_row(1);
  ASSERT_NE(row, nullptr);
  for (std::size_t i : {std::size_t{0}, std::size_t{200}, std::size_t{365}}) {
    SCOPED_TRACE(i);
    const all_plan &p = (*row)[i];
    EXPECT_EQ(values(p.schedule[0]), (std::vector<int>{8, 30, 12, 0, 100, 5, 90, 10}));
    // The row keeps each segment at its own place, unlike the file, which closes the gap left by
    // segment 2. Segment 3 is therefore still at schedule[2] here, although it is second in the
    // file.
    EXPECT_EQ(values(p.schedule[2]), (std::vector<int>{0, 0, 0, 0, 0, 0, -1, -1}));
    EXPECT_EQ(values(p.schedule[kSegs]), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
  }

  // The stored days are applied by the next refresh.
  set_north_control(1);
  // 1 June 2027 lies within the 366 days stored from 31 December 2026. The tags are zeroed first,
  // so the values read back must have come from the stored row.
  clk_->set_epoch_ms(local_ms(2027, 6, 1, 12, 0, 0));
  set_segment_tags(1, {0, 0, 0, 0, 0, 0, 0, 0});
  reflush_all_plan();
  EXPECT_EQ(segment_tags(1), (std::vector<int>{8, 30, 12, 0, 100, 5, 90, 10}));
}

// ---- the files at start ------------------------------------------------------------------------

TEST_F(NorthPlan, TheFilesAreLoadedAtStart) {
  const std::string good = list({day("2026-03-04", {seg("8:30", "12:0", 100)})});
  const std::string partly_bad =
      list({day("2026-03-04", {seg("8:30", "12:0", 100)}), day("2026-03-05", {R"({"StartTime":"1:00"})"})});
  vb::test::spit(root_.path(file_name(1)), "[{\"Date\":");
  vb::test::spit(root_.path(file_name(2)), good);
  vb::test::spit(root_.path(file_name(3)), partly_bad);
  north_get_all_plan_from_file();

  auto business = [&] {
    std::vector<std::string> out;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_BUSINESS))
      out.push_back(std::to_string(l.priority & 7) + " " + l.text.substr(l.text.find("id[")));
    return out;
  };
  const auto f = [](int i) { return "[" + file_name(i) + "]"; };
  EXPECT_EQ(business(), (std::vector<std::string>{
                            "3 id[223]:[北向]:索引[1]策略文件读取失败! 文件名:" + f(1),
                            "5 id[223]:[北向]:索引[2]策略文件读取成功! 文件名:" + f(2),
                            "5 id[224]:[北向]:索引[2]策略文件解析成功! 文件名:" + f(2),
                            "5 id[223]:[北向]:索引[3]策略文件读取成功! 文件名:" + f(3),
                            "3 id[224]:[北向]:索引[3]策略文件解析失败! 文件名:" + f(3),
                        }));
  for (int i : {0, 4, 5, 6, 7, 8, 9}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM,
                         "read cfg file " + file_name(i) + " error or file not exist, skip"),
              1);
  }
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "json parse error for file: " + file_name(1)), 1);
  for (int i = 0; i < NORTH_PLAN_INDEXES; ++i) {
    SCOPED_TRACE(i);
    // Index 3 stays null even though its first day is valid, as a plan is taken whole or not at
    // all.
    if (i == 2) {
      ASSERT_NE(north_plan_row(i), nullptr);
      EXPECT_EQ(values((*north_plan_row(i))[0].schedule[0]), (std::vector<int>{8, 30, 12, 0, 100, 0, -1, -1}));
    } else {
      EXPECT_EQ(north_plan_row(i), nullptr);
    }
  }
  EXPECT_EQ(events(), Events{}) << "loading writes nothing";
}

// ---- the plan thread ----------------------------------------------------------------------------

TEST_F(NorthPlan, TheThreadAppliesTodaysPlanAtStartAndAfterEachMidnight) {
  clk_->set_epoch_ms(local_ms(2026, 5, 10, 23, 59, 58));
  vb::test::spit(root_.path(file_name(4)),
                 list({day("2026-05-10", {seg("1:00", "2:00", 10)}), day("2026-05-11", {seg("1:00", "2:00", 20)}),
                       day("2026-05-12", {seg("1:00", "2:00", 30)})}));
  set_north_control(4);
  set("S1Power", 999);
  north_all_plan_init();
  // The second call must not start another thread; the count by name below checks that.
  north_all_plan_init();
  // Waiting until the thread sleeps on the manual clock means its start-up work is done, so the
  // checks below don't race with it.
  ASSERT_TRUE(clk_->wait_for_sleepers(1));
  EXPECT_EQ(vb::test::threads_named("n_mqtt_plan"), 1);
  ASSERT_NE(north_plan_row(4), nullptr) << "the files are loaded first";
  EXPECT_EQ(get("S1Power"), 999) << "nothing before the first second";

  // Advances one second and then waits for the thread to sleep again, so the work of that second
  // is finished when the caller looks at the tags. A failed ASSERT in here leaves only the lambda;
  // the test itself carries on.
  auto second = [&] {
    clk_->advance(1000);
    ASSERT_TRUE(clk_->wait_for_sleepers(1));
  };
  auto refreshes = [] {
    int n = 0;
    for (const Event &e : events()) n += e == kRefreshed;
    return n;
  };

  second();  // 23:59:59
  EXPECT_EQ(get("S1Power"), 10);
  EXPECT_EQ(refreshes(), 1);
  EXPECT_TRUE(get_pcs_ctrl_var()->config_save.load());
  EXPECT_EQ(north_g_reflush_all_plan.load(), 0);

  // Cleared so that the midnight refresh has to set it again; otherwise the value left by the
  // first refresh would satisfy the check.
  get_pcs_ctrl_var()->config_save = false;
  second();  // 00:00:00
  EXPECT_EQ(get("S1Power"), 20);
  EXPECT_EQ(refreshes(), 2);
  EXPECT_TRUE(get_pcs_ctrl_var()->config_save.load());

  // Steps through the rest of the minute 00:00 and two seconds beyond. The hour and minute still
  // match midnight for 59 of these steps, yet the count must stay at 2.
  for (int s = 1; s <= 61; ++s) second();  // through 00:01:01
  EXPECT_EQ(refreshes(), 2) << "once in the minute 00:00";

  // A station's Schedule is applied at the next second.
  ASSERT_EQ(north_set_all_plan(json(list({day("2026-05-11", {seg("3:00", "4:00", 40)})})).get(), 4), 0);
  second();
  EXPECT_EQ(get("S1Power"), 40);
  EXPECT_EQ(get("S1StHour"), 3);
  EXPECT_EQ(refreshes(), 3);

  // The next midnight refreshes again: the Schedule left no plan for the
  // 12th, so the tags are cleared.
  clk_->set_epoch_ms(local_ms(2026, 5, 11, 23, 59, 59));
  // Lands on 00:00:00 of 12 May. The original file had Power 30 for that day, but the Schedule
  // sent above replaced the whole row, so the refresh finds no plan and writes zeros with limits
  // of -1.
  second();
  EXPECT_EQ(refreshes(), 4);
  EXPECT_EQ(segment_tags(1), (std::vector<int>{0, 0, 0, 0, 0, 0, -1, -1}));

  // Stopping has to wake the thread out of its sleep on the manual clock, since no time passes
  // here. Afterwards neither the thread nor a registered sleeper may remain.
  vb::north::north_plan_stop();
  EXPECT_TRUE(vb::test::no_thread_named("n_mqtt_plan"));
  EXPECT_EQ(clk_->sleepers(), 0);
}

}  // namespace
