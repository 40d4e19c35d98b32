// Time-of-use and dated plans: TOU_config.json, the segment window and the
// checks built on it (with a manual clock and a fixed time zone), and the
// dated plans (parse, refusal, export, files, concurrent readers).
#include "settings/plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "settings/tag_access.h"
#include "support/test_support.h"

using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;

namespace {

// ---- a fake tag interface -----------------------------------------------------------
struct FakeTags {
  // The lock covers both the values and the write count, so the fake tags can be used from more
  // than one thread.
  std::mutex mu;
  std::map<std::string, double> values;
  // Counts writes made through fake_set_int. set_tag leaves it alone, so a test can prepare tags
  // and still see exactly how often the checked code wrote.
  int writes = 0;
};
// The tag functions are plain function pointers without a context argument, so their state has to
// be reachable from a fixed place.
FakeTags &fake() {
  static FakeTags f;
  return f;
}
// The device name is ignored and a tag that was not set reads as 0.0. Two unset limits are
// therefore equal, which get_current_plan treats as having no limits.
double fake_get_float(const char *, const char *tag) {
  std::lock_guard lk(fake().mu);
  auto it = fake().values.find(tag);
  return it == fake().values.end() ? 0.0 : it->second;
}
int fake_get_int(const char *dev, const char *tag) { return static_cast<int>(fake_get_float(dev, tag)); }
int fake_set_int(const char *, const char *tag, int v) {
  std::lock_guard lk(fake().mu);
  fake().values[tag] = v;
  ++fake().writes;
  return 0;
}
void set_tag(const char *tag, double v) {
  std::lock_guard lk(fake().mu);
  fake().values[tag] = v;
}

using vb::test::utc_ms;

class Plan : public ::testing::Test {
 protected:
  // The order matters for the time zone: the old value is saved before setenv replaces it, and
  // tzset makes the C library take up the new one. The rest brings configuration, tags, plans and
  // logs to a known start.
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    usercfg_set_builtin(&g_usercfg_variant);
    get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
    {
      std::lock_guard lk(fake().mu);
      fake().values.clear();
      fake().writes = 0;
    }
    const settings_tag_io io{fake_get_int, fake_get_float, fake_set_int};
    settings_set_tag_io(&io);
    vb::settings::all_plans_reset_for_test();
    vb::business_log_reset_for_test();
    vb::event_log_reset_for_test();
  }
  void TearDown() override {
    settings_set_tag_io(nullptr);
    usercfg_set_builtin(&g_usercfg_variant);
    get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_HIGH;
    vb::settings::all_plans_reset_for_test();
    // An unset TZ and an empty one mean different things to the C library, so the variable is
    // removed again if it was not there before.
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // The date is fixed at 14 March 2026, which is what the export tests mean by today. The time is
  // UTC, equal to local time as long as a test leaves TZ as SetUp put it.
  void at(int h, int m, int s) { clock_->set_epoch_ms(utc_ms(2026, 3, 14, h, m, s)); }

  vb::ScopedManualClock clock_;
  vb::test::LogLevelGuard levels_;
  bool had_tz_ = false;
  std::string saved_tz_;
};

// RePower is derived from Power so that the two outputs can be told apart: 250 gives 25. The
// division drops the remainder, so a power of 5 gives 0.
void set_seg(tou_seg_t &s, int sh, int sm, int eh, int em, int power = 0, int up = 0, int low = 0) {
  s.StHour = static_cast<uint8_t>(sh);
  s.StMin = static_cast<uint8_t>(sm);
  s.EnHour = static_cast<uint8_t>(eh);
  s.EnMin = static_cast<uint8_t>(em);
  s.Power = power;
  s.RePower = power / 10;
  s.SocUp = up;
  s.SocLower = low;
}
// Fills the times in the second table, TOU_info, which get_current_TOU_plan reads.
// get_current_plan reads tou, so a test that compares both has to set the same window twice.
void set_tou_seg(TOU_local_info_t &s, int sh, int sm, int eh, int em) {
  s.StHour = static_cast<uint8_t>(sh);
  s.StMin = static_cast<uint8_t>(sm);
  s.EnHour = static_cast<uint8_t>(eh);
  s.EnMin = static_cast<uint8_t>(em);
}

// The four outputs may be null when just the index is wanted; -1 means that no segment holds.
int current_index() { return get_current_plan(&g_usercfg_variant, nullptr, nullptr, nullptr, nullptr); }

// ---- time of day ----------------------------------------------------------------------

TEST_F(Plan, SecondsOfTodayFollowTheClockAndTheTimeZone) {
  at(13, 45, 30);
  EXPECT_EQ(get_seconds_of_today(), 13 * 3600 + 45 * 60 + 30);
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no summer time
  tzset();
  EXPECT_EQ(get_seconds_of_today(), 15 * 3600 + 45 * 60 + 30);
  // 23:30 UTC is 01:30 of the next day in this zone. The result starts again from local midnight
  // and is 5400, not 25.5 hours in seconds.
  at(23, 30, 0);
  EXPECT_EQ(get_seconds_of_today(), 1 * 3600 + 30 * 60);
}

// ---- the window rule --------------------------------------------------------------------

TEST_F(Plan, SegmentRunningPastMidnight) {
  usercfg_variant_t &c = g_usercfg_variant;
  // The start is second 79200 and the end second 21600. An end below the start makes the window
  // wrap: it holds after 79200 or up to and including 21600.
  set_seg(c.tou[0], 22, 0, 6, 0, 100);
  set_tou_seg(c.TOU_info[0], 22, 0, 6, 0);
  at(23, 0, 0);
  EXPECT_EQ(current_index(), 0);
  EXPECT_EQ(get_current_TOU_plan(&c), &c.TOU_info[0]);
  at(5, 0, 0);
  EXPECT_EQ(current_index(), 0);
  at(22, 0, 0);  // the start second belongs to the previous segment
  EXPECT_EQ(current_index(), -1);
  EXPECT_EQ(get_current_TOU_plan(&c), nullptr);
  at(6, 0, 0);  // the end second to this one
  EXPECT_EQ(current_index(), 0);
  EXPECT_EQ(get_current_TOU_plan(&c), &c.TOU_info[0]);
  at(6, 0, 1);
  EXPECT_EQ(current_index(), -1);
}

// Equal start and end mean an empty segment and not a full day, so unused segments left at 00:00
// to 00:00 cannot become the current one.
TEST_F(Plan, EmptySegmentNeverHolds) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_seg(c.tou[0], 0, 0, 0, 0, 5);
  for (int h : {0, 6, 12, 23}) {
    at(h, 0, 0);
    EXPECT_EQ(current_index(), -1) << h;
    EXPECT_EQ(get_current_TOU_plan(&c), nullptr);
  }
  EXPECT_FALSE(vb::settings::plan_window_holds(0, 0, 0));
  // The arguments are start, end and the second to test. With a window from 0 to 3600, second 3600
  // is inside and second 0 is not.
  EXPECT_TRUE(vb::settings::plan_window_holds(0, 3600, 3600));
  EXPECT_FALSE(vb::settings::plan_window_holds(0, 3600, 0));
}

// At 11:00 both windows hold and the search stops at index 0. At 13:00 the first one is over,
// which leaves index 1.
TEST_F(Plan, LowerIndexWinsOnOverlap) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_seg(c.tou[0], 8, 0, 12, 0, 1);
  set_seg(c.tou[1], 10, 0, 14, 0, 2);
  set_tou_seg(c.TOU_info[0], 8, 0, 12, 0);
  set_tou_seg(c.TOU_info[1], 10, 0, 14, 0);
  at(11, 0, 0);
  EXPECT_EQ(current_index(), 0);
  EXPECT_EQ(get_current_TOU_plan(&c), &c.TOU_info[0]);
  at(13, 0, 0);
  EXPECT_EQ(current_index(), 1);
  EXPECT_EQ(get_current_TOU_plan(&c), &c.TOU_info[1]);
}

// tou_max_num is a count and not the highest index: with 10 the segments 0 to 9 are looked at, so
// index 10 comes into play at 11.
TEST_F(Plan, OnlySegmentsInUseCount) {
  usercfg_variant_t &c = g_usercfg_variant;
  get_pcs_ctrl_var()->tou_max_num = 10;
  set_seg(c.tou[10], 8, 0, 12, 0, 1);
  at(9, 0, 0);
  EXPECT_EQ(current_index(), -1);
  get_pcs_ctrl_var()->tou_max_num = 11;
  EXPECT_EQ(current_index(), 10);
}

// The two windows share their borders and cover the whole day. As the start is exclusive and the
// end inclusive, 01:00:00 belongs to segment 0 alone and 01:00:01 to segment 1, with neither a gap
// nor a double match.
TEST_F(Plan, ClockMovingAcrossMidnight) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_seg(c.tou[0], 23, 0, 1, 0, 7);
  set_seg(c.tou[1], 1, 0, 23, 0, 8);
  at(23, 59, 59);
  EXPECT_EQ(current_index(), 0);
  clock_->advance(1000);  // 00:00:00 of the next day
  EXPECT_EQ(get_seconds_of_today(), 0);
  EXPECT_EQ(current_index(), 0);
  clock_->advance(3600 * 1000);  // 01:00:00: end second of segment 0
  EXPECT_EQ(current_index(), 0);
  clock_->advance(1000);
  EXPECT_EQ(current_index(), 1);
}

// ---- get_current_plan outputs ------------------------------------------------------------

TEST_F(Plan, SocLimitsBoundTheSegment) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_tag("SOCmax", 90);
  set_tag("SOCmin", 10);
  at(12, 0, 0);
  struct Case {
    int up, low, want_up, want_low;
  };
  // The tags narrow the segment: 95/5 becomes 90/10, while 80/20 already lies within them and
  // stays. Equal limits such as 50/50 count as not given, so the tag limits take their place.
  for (const Case &k : {Case{95, 5, 90, 10}, Case{80, 20, 80, 20}, Case{50, 50, 90, 10}}) {
    set_seg(c.tou[0], 8, 0, 16, 0, 250, k.up, k.low);
    // The value -9 is not an expected result, so an output that was left unwritten shows up.
    int p = -9, rp = -9, up = -9, low = -9;
    EXPECT_EQ(get_current_plan(&c, &p, &rp, &up, &low), 0);
    EXPECT_EQ(p, 250);
    EXPECT_EQ(rp, 25);
    EXPECT_EQ(up, k.want_up) << k.up << "/" << k.low;
    EXPECT_EQ(low, k.want_low) << k.up << "/" << k.low;
  }
  // Fractional limits are cut to integers.
  set_tag("SOCmax", 89.7);
  set_tag("SOCmin", 10.6);
  // The segment is wider than the tags, so the tag values decide the result: 89.7 gives 89 where
  // rounding would give 90, and 10.6 gives 10.
  set_seg(c.tou[0], 8, 0, 16, 0, 250, 95, 5);
  int p, rp, up, low;
  get_current_plan(&c, &p, &rp, &up, &low);
  EXPECT_EQ(up, 89);
  EXPECT_EQ(low, 10);
}

// The outputs are written even when the result is -1. A caller that ignores the index gets zero
// power and the limits of the tags, not stale values.
TEST_F(Plan, NoSegmentGivesZerosAndTheTagLimits) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_tag("SOCmax", 90);
  set_tag("SOCmin", 10);
  at(12, 0, 0);
  int p = -9, rp = -9, up = -9, low = -9;
  EXPECT_EQ(get_current_plan(&c, &p, &rp, &up, &low), -1);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(rp, 0);
  EXPECT_EQ(up, 90);
  EXPECT_EQ(low, 10);
}

// Tags of 40 and 40 would leave no room between the limits, so they are read as no limits at all.
// The segment's own 95/5 then comes through unchanged.
TEST_F(Plan, EqualTagLimitsMean100And0) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_tag("SOCmax", 40);
  set_tag("SOCmin", 40);
  at(12, 0, 0);
  int p, rp, up, low;
  EXPECT_EQ(get_current_plan(&c, &p, &rp, &up, &low), -1);
  EXPECT_EQ(up, 100);
  EXPECT_EQ(low, 0);
  set_seg(c.tou[0], 8, 0, 16, 0, 1, 95, 5);
  EXPECT_EQ(get_current_plan(&c, &p, &rp, &up, &low), 0);
  EXPECT_EQ(up, 95);
  EXPECT_EQ(low, 5);
}

// ---- check_plan_soc_suitable -----------------------------------------------------------------

TEST_F(Plan, SocAlarmIsWrittenOnlyWhenItChanges) {
  usercfg_variant_t &c = g_usercfg_variant;
  set_tag("SOCmax", 90);
  set_tag("SOCmin", 10);
  // 80/20 lies inside 90/10, so there is no alarm. The alarm tag was not set and reads as 0, which
  // already matches, and nothing is written.
  set_seg(c.tou[0], 8, 0, 16, 0, 1, 80, 20);
  EXPECT_EQ(check_plan_soc_suitable(&c), 0);
  EXPECT_EQ(fake().writes, 0);  // the tag already holds 0

  // The upper limit 95 exceeds the tag's 90 and raises the alarm. The second call returns 1 again
  // but finds the tag already at 1, so the write count stays at 1.
  set_seg(c.tou[1], 16, 0, 18, 0, 1, 95, 20);
  EXPECT_EQ(check_plan_soc_suitable(&c), 1);
  EXPECT_EQ(fake().writes, 1);
  EXPECT_EQ(fake_get_int("EMS", "SocParameterAlarm"), 1);
  EXPECT_EQ(check_plan_soc_suitable(&c), 1);
  EXPECT_EQ(fake().writes, 1);

  set_seg(c.tou[1], 16, 0, 18, 0, 1, 50, 50);  // equal limits are not looked at
  EXPECT_EQ(check_plan_soc_suitable(&c), 0);
  EXPECT_EQ(fake().writes, 2);

  // The check also covers the TOU_info table. Here 80 is within the upper limit, and the lower
  // limit 5 below the tag's 10 is enough to raise the alarm.
  c.TOU_info[4].SOCUpperLimit = 80;
  c.TOU_info[4].SOCLowerLimit = 5;
  EXPECT_EQ(check_plan_soc_suitable(&c), 1);
  EXPECT_EQ(fake().writes, 3);
  // With a count of 4, the segments in use are 0 to 3. The offending segment drops out, and
  // clearing the alarm is the fourth write.
  get_pcs_ctrl_var()->tou_max_num = 4;  // segment 4 no longer in use
  EXPECT_EQ(check_plan_soc_suitable(&c), 0);
  EXPECT_EQ(fake().writes, 4);
}

// ---- check_to_plan_time and the demand window ---------------------------------------------------

TEST_F(Plan, CheckToPlanTime) {
  usercfg_variant_t &c = g_usercfg_variant;
  at(23, 55, 0);
  // A result of 2 means that the power is not idle, and this is decided even with no segment set.
  // The sign does not matter: 0.001 and -0.0011 count as running, 0.0005 and -0.0009 as idle.
  EXPECT_EQ(check_to_plan_time(&c, 600, 0.001), 2);
  EXPECT_EQ(check_to_plan_time(&c, 600, -0.0011), 2);
  EXPECT_EQ(check_to_plan_time(&c, 600, 0.0005), 0);  // idle, but no segment
  EXPECT_EQ(check_to_plan_time(&c, 600, -0.0009), 0);
  // From 23:55 to 00:02 is 420 seconds across midnight, which is within 600 but not within 60. A
  // plain difference of the two times of day would be negative.
  set_seg(c.tou[0], 0, 2, 1, 0);
  EXPECT_EQ(check_to_plan_time(&c, 600, 0.0005), 1);  // 00:02 seen from 23:55
  EXPECT_EQ(check_to_plan_time(&c, 60, 0.0), 0);
  at(12, 0, 0);
  EXPECT_EQ(check_to_plan_time(&c, 600, 0.0), 0);
  set_seg(c.tou[1], 12, 5, 13, 0);
  EXPECT_EQ(check_to_plan_time(&c, 600, 0.0), 1);
  EXPECT_EQ(check_to_plan_time(&c, 300, 0.0), 0);  // 300 s ahead is not within 300 s
  // A start at this very second is 0 seconds ahead and so lies within a span of 1.
  set_seg(c.tou[1], 12, 0, 13, 0);
  EXPECT_EQ(check_to_plan_time(&c, 1, 0.0), 1);  // starts now
}

// The demand window has the same border rule as the segments, start exclusive and end inclusive,
// but it does not wrap: 22 to 2 holds neither at 23:00 nor at 01:00.
TEST_F(Plan, DemandWindow) {
  usercfg_variant_t &c = g_usercfg_variant;
  demand_seg_t &w = c.demand_param.tou_seg[0];
  w.StHour = 8;
  w.EnHour = 10;
  at(9, 0, 0);
  EXPECT_EQ(get_demand_plan(&c), 0);
  at(8, 0, 0);
  EXPECT_EQ(get_demand_plan(&c), -1);
  at(10, 0, 0);
  EXPECT_EQ(get_demand_plan(&c), 0);
  w.StHour = 22;
  w.EnHour = 2;  // end <= start never holds
  at(23, 0, 0);
  EXPECT_EQ(get_demand_plan(&c), -1);
  at(1, 0, 0);
  EXPECT_EQ(get_demand_plan(&c), -1);
}

// ---- TOU_config.json ------------------------------------------------------------------------

TEST_F(Plan, TouInfoDeclaresTheUserDefinedValues) {
  usercfg_variant_t &c = g_usercfg_variant;
  // With a count of 12, the declared values are handed to segments 0 to 11, and segment 12 keeps
  // none.
  get_pcs_ctrl_var()->tou_max_num = 12;
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [
      {"id": "a", "name": "A", "tag": "TA", "type": "FLOAT"},
      {"id": "b", "tag": "TB"},
      {"id": "c", "name": "", "tag": "TC", "type": "int"}]})"),
            0);
  EXPECT_EQ(c.TOU_template_num, 3);
  EXPECT_EQ(c.TOU_template[1].name.load(), nullptr);  // no name
  EXPECT_STREQ(c.TOU_template[0].id, "a");
  EXPECT_STREQ(c.TOU_template[0].name, "A");
  EXPECT_STREQ(c.TOU_template[0].tag, "TA");
  // The type name is matched without regard to case: "FLOAT" here and "float" in a later test both
  // give 1. "int" gives 0.
  EXPECT_EQ(c.TOU_template[0].data_type, 1);
  EXPECT_EQ(c.TOU_template[2].name.load(), nullptr);
  EXPECT_EQ(c.TOU_template[2].data_type, 0);
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(c.TOU_info[k].userdefNum, 3);
    // The pointers are compared, not the characters: the segments refer to the template's text, so
    // that text has to live as long as they use it.
    EXPECT_EQ(c.TOU_info[k].userdef[0].id.load(), c.TOU_template[0].id.load());  // shared text
    EXPECT_EQ(c.TOU_info[k].userdef[0].data_type, 1);
  }
  EXPECT_EQ(c.TOU_info[12].userdefNum, 0);

  EXPECT_EQ(paser_TOU_info(&c, R"({"other": []})"), -1);
  EXPECT_EQ(paser_TOU_info(&c, R"({"info": {}})"), -1);
  EXPECT_EQ(paser_TOU_info(&c, "not json"), 0);
}

// A skipped entry still takes up its index: "c" sits at 2 and index 0 has a null id.
// TOU_template_num counts the one good entry, while userdefNum is 3, the length of the array. Code
// that walks the values has to expect null ids among them.
TEST_F(Plan, TouInfoSkipsEntriesWithoutIdOrTag) {
  usercfg_variant_t &c = g_usercfg_variant;
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [{"id": "a"}, {"tag": "t"}, {"id": "c", "tag": "TC"}]})"), 0);
  EXPECT_EQ(c.TOU_template_num, 1);
  EXPECT_EQ(c.TOU_template[0].id.load(), nullptr);
  EXPECT_STREQ(c.TOU_template[2].id, "c");
  EXPECT_EQ(c.TOU_info[0].userdefNum, 3);
}

TEST_F(Plan, LoadTouInfoReadsTheFile) {
  TempRoot root;
  usercfg_variant_t &c = g_usercfg_variant;
  vb::LogCapture cap;
  EXPECT_EQ(load_TOU_info(&c), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "read cfg file TOU_config.json error"), 1);
  EXPECT_EQ(c.TOU_info[0].userdefNum, 0);
  // A leading comment is accepted in this file, unlike in ovra2_plan.json, where it makes the
  // parse fail.
  spit(root.path("/app/config/TOU_config.json"), "// declared values\n{\"info\": [{\"id\": \"x\", \"tag\": \"T\"}]}");
  EXPECT_EQ(load_TOU_info(&c), 0);
  EXPECT_EQ(c.TOU_template_num, 1);
}

// ---- dated period plans -----------------------------------------------------------------------

std::string day_json(int y, int m, int d, int power, int segs = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  std::string s = std::string("{\"Date\":\"") + buf + "\",\"Schedule\":[";
  // Segment j runs from hour j + 1 to half past it and carries j as RePower, so the segments of a
  // day can be told apart although they share one Power.
  for (int j = 0; j < segs; ++j) {
    if (j) s += ",";
    char seg[256];
    std::snprintf(seg, sizeof seg,
                  "{\"StartTime\":\"%02d:00\",\"EndTime\":\"%02d:30\",\"Power\":%d,\"RePower\":%d,"
                  "\"SOCUpperLimit\":90,\"SOCLowerLimit\":10}",
                  j + 1, j + 1, power, j);
    s += seg;
  }
  return s + "]}";
}

// Days from a start date on, one per calendar day.
std::string days_json(int y, int m, int d, int count, int power = 100) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d + i;
    tm.tm_hour = 12;
    // Called for its side effect: timegm brings the fields into range in place. 12 March plus 42
    // days is set as day 54 and comes back as 23 April.
    timegm(&tm);
    if (i) s += ",";
    s += day_json(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, power);
  }
  return s + "]";
}

// cJSON_Parse returns null for text it cannot read, so tests with hand-written lists check the
// pointer first where a refusal could otherwise come from bad JSON.
vb::JsonPtr parse(const std::string &s) { return vb::JsonPtr(cJSON_Parse(s.c_str())); }

std::string export_plan() {
  brelox_buff b{};
  EXPECT_EQ(lbuff_init(&b, 16), 0);
  const int n = get_all_plan(&b);
  std::string out = n < 0 ? "<error>" : std::string(b.bufptr);
  // On success the return value is the length of the text. On an error it is negative and cannot
  // match the length of "<error>", so the test fails at this point too.
  EXPECT_EQ(n, static_cast<int>(out.size()));
  lbuff_free(&b);
  return out;
}

TEST_F(Plan, ParseFillsSlotsAndDefaults) {
  get_pcs_ctrl_var()->tou_max_num = 20;
  // Dates and times are read without leading zeros as well. The middle entry has no "Date" at all,
  // which is not an error: its slot stays empty with year 0 and is still counted, so the third day
  // is at index 2.
  vb::JsonPtr list = parse(R"([
      {"Date": "2026-3-14", "Schedule": [{"StartTime": "8:05", "EndTime": "12:00", "Power": 50}]},
      {"NoDate": 1},
      {"Date": "2026-03-16"}])");
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  EXPECT_EQ(get_all_plan_count(), 3);
  auto t = get_all_plan_table();
  // The reference points into the table, so t has to stay in scope for as long as d0 is used.
  const all_plan &d0 = t->g_all_plan[0];
  EXPECT_EQ(d0.year, 2026);
  EXPECT_EQ(d0.mounth, 3);
  EXPECT_EQ(d0.date, 14);
  EXPECT_EQ(d0.schedule[0].StHour, 8);
  EXPECT_EQ(d0.schedule[0].StMin, 5);
  EXPECT_EQ(d0.schedule[0].EnHour, 12);
  EXPECT_EQ(d0.schedule[0].Power, 50);
  EXPECT_EQ(d0.schedule[0].RePower, 0);
  EXPECT_EQ(d0.schedule[0].SocUp, -1);
  EXPECT_EQ(d0.schedule[0].SocLower, -1);
  // The default of -1 for the limits is given to the segments in use, 0 to 19 with the count of
  // 20. Index 20 keeps its zero.
  EXPECT_EQ(d0.schedule[19].SocUp, -1);  // cleared segments in use
  EXPECT_EQ(d0.schedule[20].SocUp, 0);
  EXPECT_EQ(t->g_all_plan[1].year, 0);  // no "Date": skipped
  EXPECT_EQ(t->g_all_plan[2].date, 16);
  ASSERT_EQ(t->g_all_plan.size(), 4u) << "the list's days and the empty slot that ends them";
  EXPECT_EQ(t->g_all_plan[3].year, 0);
}

TEST_F(Plan, RefusedListLeavesThePlansInUse) {
  vb::JsonPtr good = parse(days_json(2026, 3, 14, 5, 111));
  ASSERT_EQ(parse_all_plan(good.get()), 0);
  auto before = get_all_plan_table();
  at(12, 0, 0);
  const std::string exported = export_plan();
  // Without this check the comparisons below could succeed on two empty exports.
  ASSERT_NE(exported, "[]");

  // An absent "Date" is skipped, but one that is present and unreadable refuses the list. In the
  // first two rows a good day comes before the bad one, so a parser that published day by day
  // would be caught. The other rows cover a missing Power or EndTime, unreadable times and an
  // object in place of the array.
  const char *bad_lists[] = {
      R"([{"Date":"2026-04-01","Schedule":[]},{"Date":"bad"},{"Date":"2026-04-03","Schedule":[]}])",
      R"([{"Date":"2026-04-01","Schedule":[]},{"Date":20260402},{"Date":"2026-04-03","Schedule":[]}])",
      R"([{"Date":"2026-04-01","Schedule":[{"StartTime":"01:00","EndTime":"02:00"}]}])",
      R"([{"Date":"2026-04-01","Schedule":[{"StartTime":"01:00","Power":1}]}])",
      R"([{"Date":"2026-04-01","Schedule":[{"StartTime":"1h","EndTime":"02:00","Power":1}]}])",
      R"([{"Date":"2026-04-01","Schedule":[{"StartTime":100,"EndTime":"02:00","Power":1}]}])",
      R"({"Date":"2026-04-01"})",
  };
  for (const char *bad : bad_lists) {
    vb::JsonPtr list = parse(bad);
    ASSERT_TRUE(list) << bad;
    EXPECT_EQ(parse_all_plan(list.get()), -1) << bad;
    // The same table object must still be in force, not just an equal one, so a refused list must
    // not cause a swap.
    EXPECT_EQ(get_all_plan_table(), before) << bad;
    EXPECT_EQ(get_all_plan_count(), 5);
    EXPECT_EQ(export_plan(), exported);
  }
  EXPECT_EQ(parse_all_plan(nullptr), -1);
  EXPECT_EQ(before->g_all_plan[2].schedule[0].Power, 111);
}

// The list runs from 12 March to 23 April. Two past days are dropped and 41 remain from today on,
// of which 30 are written. Counting today as the first, the last one is 12 April.
TEST_F(Plan, ExportStartsTodayAndWritesAtMost30Days) {
  at(12, 0, 0);  // 2026-03-14
  vb::JsonPtr list = parse(days_json(2026, 3, 12, 43));  // two days before, today, 40 after
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  const std::string out = export_plan();
  vb::JsonPtr doc = parse(out);
  ASSERT_TRUE(doc) << out;
  ASSERT_EQ(cJSON_GetArraySize(doc.get()), 30);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(doc.get(), 0), "Date")->valuestring, "2026-03-14");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(doc.get(), 29), "Date")->valuestring, "2026-04-12");
}

TEST_F(Plan, ExportTextOfADay) {
  at(12, 0, 0);
  // The days have two segments and one, while the table has room for more, so the expected text
  // also shows that unused segments are not written. The negative power has to keep its sign.
  vb::JsonPtr list = parse("[" + day_json(2026, 3, 14, -20) + "," + day_json(2026, 3, 15, 30, 1) + "]");
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  EXPECT_EQ(export_plan(),
            "[{\"Date\":\"2026-03-14\",\"Schedule\":["
            "{\"StartTime\":\"01:00\",\"EndTime\":\"01:30\",\"Power\":-20,\"RePower\":0,\"SOCUpperLimit\":90,"
            "\"SOCLowerLimit\":10},"
            "{\"StartTime\":\"02:00\",\"EndTime\":\"02:30\",\"Power\":-20,\"RePower\":1,\"SOCUpperLimit\":90,"
            "\"SOCLowerLimit\":10}]},"
            "{\"Date\":\"2026-03-15\",\"Schedule\":["
            "{\"StartTime\":\"01:00\",\"EndTime\":\"01:30\",\"Power\":30,\"RePower\":0,\"SOCUpperLimit\":90,"
            "\"SOCLowerLimit\":10}]}]");
}

// Three plans are loaded in the second half and the export is still empty. It begins at the entry
// for today, 14 March, and a list starting on 1 April has none.
TEST_F(Plan, ExportWithoutTodayIsAnEmptyArray) {
  at(12, 0, 0);
  EXPECT_EQ(export_plan(), "[]");
  vb::JsonPtr list = parse(days_json(2026, 4, 1, 3));
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  EXPECT_EQ(export_plan(), "[]");
  EXPECT_EQ(get_all_plan(nullptr), -1);
}

// ---- dated time-of-use plans --------------------------------------------------------------------

TEST_F(Plan, TouPlanSegmentsAndUserDefinedValues) {
  usercfg_variant_t &c = g_usercfg_variant;
  get_pcs_ctrl_var()->tou_max_num = 10;
  ASSERT_EQ(paser_TOU_info(&c, R"({"info": [{"id": "price", "tag": "P", "type": "float"}]})"), 0);
  std::string seg = R"({"StartTime":"07:15","EndTime":"nonsense","StratagyType":3,"Power":40,
      "SOCUpperLimit":95,"SOCLowerLimit":15,"SurplusToGrid":1,"EnBatteryNet":1,"ChargePower":11,
      "DischargePower":12,"ChargeDG":13,"ChargeGrid":14,"price":1.5,"undeclared":7)";
  // With "price" and "undeclared" these make 12 keys that are not fields of a segment. Ten fit, so
  // index 9 is x7, and x8 and x9 are dropped with one message each.
  for (int k = 0; k < 10; ++k) seg += ",\"x" + std::to_string(k) + "\":" + std::to_string(k);
  seg += "}";
  std::string segs = seg;
  // Eleven more segments make 12 against a maximum of 10. That causes one message, yet the extra
  // segments are still filled, as the check of schedule[11] shows.
  for (int j = 1; j < 12; ++j) segs += R"(,{"StartTime":"01:00","EndTime":"02:00"})";
  vb::JsonPtr list = parse(R"([{"Date":"2026-03-14","Schedule":[)" + segs + "]}]");
  ASSERT_TRUE(list);
  vb::LogCapture cap;
  ASSERT_EQ(parse_all_TOU_plan(list.get()), 0);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "时间段数量[12] 超过最大数量[10]"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "TOU plan userdefNum error"), 2);

  auto t = get_all_TOU_plan_table();
  const all_TOU_plan &d = t->g_all_TOU_plan[0];
  EXPECT_EQ(d.year, 2026);
  const TOU_info_t &s = d.schedule[0];
  EXPECT_EQ(s.StHour, 7);
  EXPECT_EQ(s.StMin, 15);
  // A dated time-of-use plan accepts an unreadable time, whereas parse_all_plan refuses the whole
  // list for one.
  EXPECT_EQ(s.EnHour, 0);  // unreadable: 00:00
  EXPECT_EQ(s.EnMin, 0);
  EXPECT_EQ(s.strategy, 3);
  EXPECT_EQ(s.Power, 40);
  EXPECT_EQ(s.SOCUpperLimit, 95);
  EXPECT_EQ(s.SOCLowerLimit, 15);
  EXPECT_EQ(s.SurplusToGrid, 1);
  EXPECT_EQ(s.EnBatteryNet, 1);
  EXPECT_EQ(s.ChargePower, 11);
  EXPECT_EQ(s.DischargePower, 12);
  EXPECT_EQ(s.ChargeDG, 13);
  EXPECT_EQ(s.ChargeGrid, 14);
  ASSERT_EQ(s.userdefNum, 10);
  EXPECT_STREQ(s.userdef[0].id, "price");
  EXPECT_EQ(s.userdef[0].data_type, 1);
  EXPECT_EQ(s.userdef[0].value, 1.5);
  // A key that was not declared is kept under its own name with type 0, so the declaration decides
  // the type and not whether the value is stored.
  EXPECT_STREQ(s.userdef[1].id, "undeclared");
  EXPECT_EQ(s.userdef[1].data_type, 0);
  EXPECT_EQ(s.userdef[1].value, 7.0);
  EXPECT_STREQ(s.userdef[9].id, "x7");
  EXPECT_EQ(d.schedule[11].StHour, 1);  // up to 96 segments are filled
  EXPECT_EQ(d.schedule[1].SOCUpperLimit, -1);
  EXPECT_EQ(d.schedule[10].SOCUpperLimit, 0);  // beyond the segments in use: not cleared to -1
  EXPECT_EQ(t->g_all_TOU_plan[1].year, 0);
}

// The second date cannot be read, so the good first day of the new list must not get in. The id
// text "k" is read last to show that the refused parse did not disturb the texts of the table in
// use.
TEST_F(Plan, RefusedTouListLeavesThePlansInUse) {
  vb::JsonPtr good = parse(R"([{"Date":"2026-03-14","Schedule":[{"StartTime":"01:00","EndTime":"02:00","k":1}]}])");
  ASSERT_EQ(parse_all_TOU_plan(good.get()), 0);
  auto before = get_all_TOU_plan_table();
  vb::JsonPtr bad = parse(R"([{"Date":"2026-05-01","Schedule":[]},{"Date":"x-y-z"},{"Date":"2026-05-03"}])");
  EXPECT_EQ(parse_all_TOU_plan(bad.get()), -1);
  auto after = get_all_TOU_plan_table();
  EXPECT_EQ(after, before);
  EXPECT_EQ(after->g_all_TOU_plan[0].mounth, 3);
  EXPECT_STREQ(after->g_all_TOU_plan[0].schedule[0].userdef[0].id, "k");
}

// ---- files -------------------------------------------------------------------------------------

TEST_F(Plan, SavePlanFilesAndTheEvent) {
  TempRoot root;
  vb::JsonPtr list = parse(days_json(2026, 3, 14, 2));
  ASSERT_EQ(save_all_plan_to_file(list.get()), 0);
  // The file has to hold exactly what cJSON_Print gives for the same list, including its line
  // breaks and indentation.
  vb::JsonText printed(cJSON_Print(list.get()));
  EXPECT_EQ(slurp(root.path("/app/config/ovra2_plan.json")), printed.get());

  struct Seen {
    int n = 0;
    int code = 0, value = 0;
    std::string no, add;
  } seen;
  client_get_log_with_offset(
      -1, 1, 10,
      [](ONE_LOG_INFO *info, void *ctx) {
        // The callback is a function pointer, so the lambda cannot capture and seen arrives
        // through the context argument. The texts are copied into strings because they are looked
        // at after the call has returned.
        auto *s = static_cast<Seen *>(ctx);
        ++s->n;
        s->code = info->log_code;
        s->value = info->value;
        s->no = info->no ? info->no : "";
        s->add = info->add ? info->add : "";
        return 0;
      },
      &seen);
  EXPECT_EQ(seen.n, 1);
  EXPECT_EQ(seen.code, 70003);
  EXPECT_EQ(seen.value, 1);
  EXPECT_EQ(seen.no, "EMS");
  // The event names the path without the temporary root in front of it.
  EXPECT_EQ(seen.add, "/app/config/ovra2_plan.json");

  ASSERT_EQ(save_all_TOU_plan_to_file(list.get()), 0);
  EXPECT_EQ(slurp(root.path("/app/config/ovra2_TOU_plan.json")), printed.get());
  EXPECT_EQ(get_all_log_num(), 1);  // no event for the time-of-use plans
  EXPECT_EQ(save_all_plan_to_file(nullptr), -1);
}

TEST_F(Plan, SaveFailureIsReportedWithoutEvent) {
  TempRoot root;
  // A plain file where the folder should be makes the write fail whatever rights the test runs
  // with, which removing permissions would not do for a superuser.
  spit(root.path("/app/config"), "not a folder");
  vb::JsonPtr list = parse("[]");
  EXPECT_EQ(save_all_plan_to_file(list.get()), -1);
  EXPECT_EQ(save_all_TOU_plan_to_file(list.get()), -1);
  EXPECT_EQ(get_all_log_num(), 0);
}

TEST_F(Plan, PlansFromFiles) {
  TempRoot root;
  vb::LogCapture cap;
  EXPECT_EQ(get_all_plan_from_file(), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:读取云平台策略计划文件失败，文件名：[/app/config/ovra2_plan.json]"),
            1);
  EXPECT_EQ(get_all_TOU_plan_from_file(), -1);

  // Reading and parsing are logged separately: the file is read with success, then the comment
  // makes the parse fail. Both messages appear once, although the function returns a single -1.
  spit(root.path("/app/config/ovra2_plan.json"), "// comments are not allowed here\n[]");
  EXPECT_EQ(get_all_plan_from_file(), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "json parse error"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:读取云平台策略计划文件成功"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:解析云平台策略计划文件失败"), 1);

  spit(root.path("/app/config/ovra2_plan.json"), days_json(2026, 3, 14, 4, 77));
  EXPECT_EQ(get_all_plan_from_file(), 0);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:解析云平台策略计划文件成功"), 1);
  EXPECT_EQ(get_all_plan_count(), 4);
  EXPECT_EQ(get_all_plan_table()->g_all_plan[3].schedule[1].Power, 77);

  spit(root.path("/app/config/ovra2_TOU_plan.json"),
       R"([{"Date":"2026-03-14","Schedule":[{"StartTime":"01:00","EndTime":"02:00","Power":5}]}])");
  EXPECT_EQ(get_all_TOU_plan_from_file(), 0);
  EXPECT_EQ(get_all_TOU_plan_table()->g_all_TOU_plan[0].schedule[0].Power, 5);
}

// ---- concurrency ---------------------------------------------------------------------------------

// Readers hold tables while a writer swaps new ones in; every table a reader
// sees is whole (all of its days carry one marker) and its texts stay valid.
TEST_F(Plan, ReadersKeepValidTablesWhileWritersSwap) {
  get_pcs_ctrl_var()->tou_max_num = 10;
  // A list carries its marker as the Power of every segment, so a table mixed from two lists would
  // show two different values.
  auto plan_list = [](int marker) { return parse(days_json(2026, 3, 1, 20, marker)); };
  // Here the marker is also part of the key: marker 101 gives the key "id101". The text of the id
  // can then be checked against the Power next to it.
  auto tou_list = [](int marker) {
    std::string s = "[";
    for (int d = 1; d <= 10; ++d) {
      if (d > 1) s += ",";
      s += "{\"Date\":\"2026-03-" + std::to_string(d) + "\",\"Schedule\":[{\"StartTime\":\"01:00\",\"EndTime\":"
           "\"02:00\",\"Power\":" + std::to_string(marker) + ",\"id" + std::to_string(marker) + "\":" +
           std::to_string(marker) + "}]}";
    }
    return parse(s + "]");
  };
  {
    // Both tables are filled before the threads start, because the readers index 20 and 10 days
    // without checking the size first.
    vb::JsonPtr p = plan_list(1), t = tou_list(1);
    ASSERT_EQ(parse_all_plan(p.get()), 0);
    ASSERT_EQ(parse_all_TOU_plan(t.get()), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = get_all_plan_table();
        auto t = get_all_TOU_plan_table();
        // The marker is taken from the table itself. p and t may come from different writers, so
        // they are not compared with each other.
        const int marker = p->g_all_plan[0].schedule[0].Power;
        if (p->g_all_plan_count != 20) ++bad;
        for (int d = 0; d < 20; ++d)
          for (int j = 0; j < 2; ++j)
            if (p->g_all_plan[d].schedule[j].Power != marker) ++bad;
        const TOU_info_t &s0 = t->g_all_TOU_plan[0].schedule[0];
        // Reading the id text while newer tables are being published shows that holding the table
        // keeps its texts alive too.
        const std::string want = "id" + std::to_string(s0.Power);
        for (int d = 0; d < 10; ++d) {
          const TOU_info_t &s = t->g_all_TOU_plan[d].schedule[0];
          if (s.userdefNum != 1 || s.Power != s0.Power || want != s.userdef[0].id) ++bad;
        }
        std::this_thread::yield();
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        // The first writer uses 100 to 114 and the second 200 to 214, so no two published lists
        // share a marker and a mix cannot go unnoticed.
        const int marker = 100 * (w + 1) + i;
        vb::JsonPtr p = plan_list(marker), t = tou_list(marker);
        if (parse_all_plan(p.get()) != 0) ++bad;
        if (parse_all_TOU_plan(t.get()) != 0) ++bad;
        // Refused lists are parsed between the swaps, so a failing parse also runs beside the
        // readers and must leave their tables alone.
        vb::JsonPtr refused = parse(R"([{"Date":"2026-03-01"},{"Date":"no"}])");
        if (parse_all_plan(refused.get()) != -1) ++bad;
      }
    });
  // The writers are joined before stop is set, which keeps the readers going until the last swap.
  for (auto &t : writers) t.join();
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// The lock-free readers of the configuration while a writer changes it.
TEST_F(Plan, CurrentSegmentReadersRunBesideAWriter) {
  usercfg_variant_t &c = g_usercfg_variant;
  at(12, 0, 0);
  set_tag("SOCmax", 90);
  set_tag("SOCmin", 10);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      int p, rp, up, low;
      // The results are not checked, as the segments change while they are read. The test shows
      // that these calls, made without taking the lock here, get through beside a writer; a race
      // detector would give it more to find.
      get_current_plan(&c, &p, &rp, &up, &low);
      get_current_TOU_plan(&c);
      check_to_plan_time(&c, 600, 0.0);
      get_demand_plan(&c);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The lock is taken anew in each round, so it covers one complete change of both tables and is
    // released in between.
    std::lock_guard lk(usercfg_lock());
    // The index goes round the 96 segments and the start hour moves between 8 and 12 with the end
    // at 16. At noon some segment therefore holds, and the reader works on data that is being
    // changed.
    set_seg(c.tou[i % 96], 8 + i % 5, 0, 16, 0, i, 80, 20);
    set_tou_seg(c.TOU_info[i % 96], 8, i % 60, 16, 0);
  }
  stop = true;
  reader.join();
  SUCCEED();
}

}  // namespace
