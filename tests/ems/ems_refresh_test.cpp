// The configuration copied into the "EMS" tags and back, the dated plans
// applied on their day, the plan thread across midnight, and the start-up
// self-test.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/json.h"
#include "ems/ems_fixture.h"
#include "ems/ems_refresh.h"
#include "ems/ems_seams.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/plan.h"

using vb::test::CabinetGuard;
using vb::test::EmsDevice;

namespace {

// Each name is joined to "S" and the segment number, so segment 3 owns S3StHour through
// S3SOCLowerLimit.
constexpr const char *kPeriodFields[] = {"StHour", "StMin", "EnHour", "EnMin", "Power", "RePower", "SOCUpperLimit",
                                         "SOCLowerLimit"};

// Makes the period tags of segments 1..n.
void make_period_tags(EmsDevice &ems, int n) {
  char t[64];
  for (int s = 1; s <= n; ++s)
    for (const char *f : kPeriodFields) {
      std::snprintf(t, sizeof t, "S%d%s", s, f);
      ems.tag(t);
    }
}

// A dated-plan day as the cloud sends it: today (offset in days) with one
// period segment.
std::string plan_day(std::time_t when, int power) {
  // The date is taken in local time, because plans are looked up by the local calendar day.
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[256];
  // The period is the same for every day and only the power varies, so a test can tell from
  // S1Power which day's entry was applied. The start "01:30" ends up as S1StHour 1 and S1StMin 30.
  std::snprintf(buf, sizeof buf,
                R"({"Date":"%04d-%02d-%02d","Schedule":[{"StartTime":"01:30","EndTime":"05:00","Power":%d,"RePower":2,)"
                R"("SOCUpperLimit":90,"SOCLowerLimit":10}]})",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, power);
  return buf;
}

// Reads the cached value at that moment without waiting. A test whose values come from another
// thread polls this instead of reading it once.
int64_t value(EmsDevice &ems, const std::string &tag) { return ems.tag(tag)->read_cache.to_int(); }

}  // namespace

TEST(EmsRefresh, ConfigurationIntoTagsAndBack) {
  EmsDevice ems;
  tag_t *soc = ems.tag("SOCmax", TYPE_TAG_FLOAT);
  tag_t *k1 = ems.tag("K1");
  // One segment more than the ten put in use below, so S11Power has a tag and a write to it is
  // ignored because of the segment count, not because the tag is missing.
  make_period_tags(ems, 11);
  {
    // The lock covers just these assignments; the block ends it before the copy into the tags
    // begins.
    std::lock_guard lk(usercfg_lock());
    // Seven decimals, so that the rounding shows: 0.1234567 has to arrive as 0.123457.
    g_usercfg_variant.SOCmax = 0.1234567f;
    g_usercfg_variant.K1 = 42;
    // The array counts from zero and the tags from one, so tou[2] is read back as S3Power.
    g_usercfg_variant.tou[2].Power = 33;
  }
  reflush_ems_data(&g_usercfg_variant);
  ASSERT_TRUE(ems.settled());
  EXPECT_DOUBLE_EQ(soc->read_cache.to_float(), 0.123457) << "six decimals";
  EXPECT_EQ(k1->read_cache.to_int(), 42);
  EXPECT_EQ(value(ems, "S3Power"), 33) << "plan segments go straight into the tags";

  // A plan tag of a segment in use changes only its own field; one past
  // the segments in use changes nothing.
  const int saved_segments = get_pcs_ctrl_var()->tou_max_num;
  // With ten segments in use, S3 (tou[2]) lies inside and S11 (tou[10]) outside. The count is
  // shared by the whole process, hence the saved value put back at the end.
  get_pcs_ctrl_var()->tou_max_num = 10;
  tag_value_t v{};
  v.value.to_int = -50;
  ASSERT_EQ(update_ems_user_cfg(&g_usercfg_variant, "EMS.S3Power", &v), 0);
  EXPECT_EQ(g_usercfg_variant.tou[2].Power, -50);
  EXPECT_EQ(g_usercfg_variant.tou[2].RePower, 0);
  EXPECT_EQ(g_usercfg_variant.tou[3].Power, 0);
  v.value.to_int = 77;
  update_ems_user_cfg(&g_usercfg_variant, "EMS.S11Power", &v);
  EXPECT_EQ(g_usercfg_variant.tou[10].Power, 0);
  // A float setting written through an integer value keeps its number.
  v.type = 0;
  v.value.to_int = 95;
  update_ems_user_cfg(&g_usercfg_variant, "EMS.SOCmax", &v);
  EXPECT_FLOAT_EQ(g_usercfg_variant.SOCmax, 95.0f);
  get_pcs_ctrl_var()->tou_max_num = saved_segments;
}

TEST(EmsRefresh, TodaysCloudAndNorthPlans) {
  vb::test::TempRoot root;
  EmsDevice ems;
  CabinetGuard cabinet;
  make_period_tags(ems, 10);
  const std::time_t now = static_cast<std::time_t>(vb::clock().epoch_ms() / 1000);
  // Yesterday carries 11 and today 22, so a lookup that took the first entry instead of matching
  // the date would leave 11 in S1Power.
  vb::JsonPtr list(cJSON_Parse(("[" + plan_day(now - 86400, 11) + "," + plan_day(now, 22) + "]").c_str()));
  ASSERT_EQ(parse_all_plan(list.get()), 0);
  vb::LogCapture cap;
  // With -1 no north channel is in control, which leaves the plan to the cloud's list.
  set_north_control(-1);
  reflush_all_plan();
  EXPECT_EQ(value(ems, "S1Power"), 22);
  EXPECT_EQ(value(ems, "S1StHour"), 1);
  EXPECT_EQ(value(ems, "S1StMin"), 30);
  EXPECT_EQ(value(ems, "S2SOCUpperLimit"), -1) << "segments the plan does not fill are cleared";
  EXPECT_EQ(g_usercfg_variant.tou[0].Power, 22);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:找到云平台当天策略，更新策略"), 1);

  // A north channel in control: its list for today, the cloud's not searched.
  static std::shared_ptr<std::vector<all_plan>> north;
  // The list has static storage because the lambda below uses it without a capture.
  north = std::make_shared<std::vector<all_plan>>(2);
  std::tm tm{};
  localtime_r(&now, &tm);
  (*north)[0] = all_plan{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, {}};
  (*north)[0].schedule[0].Power = -7;
  vb::ems::ems_seams_t saved = vb::ems::ems_seams();
  // Answers for index 2 alone, the channel put in control below; another index would get no list.
  vb::ems::ems_seams().north_plan_list = [](int index) -> std::shared_ptr<const std::vector<all_plan>> {
    return index == 2 ? north : nullptr;
  };
  get_cabinet_info()->en_north_mqtt = 1;
  set_north_control(2);
  // The first refresh logged a line containing "云平台"; left in the capture, it would break the zero
  // count below.
  cap.clear();
  reflush_all_plan();
  EXPECT_EQ(value(ems, "S1Power"), -7);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:找到北向当天策略，更新策略"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "云平台"), 0);
  vb::ems::ems_seams() = saved;
  set_north_control(-1);

  // No entry for today: everything cleared, the not-found line.
  vb::JsonPtr old(cJSON_Parse(("[" + plan_day(now - 86400, 11) + "]").c_str()));
  // The newly parsed list takes the place of the earlier one, so today's 22 can no longer be
  // found.
  ASSERT_EQ(parse_all_plan(old.get()), 0);
  cap.clear();
  reflush_all_plan();
  // Cleared does not mean zero throughout: the power goes to 0, but the charge limits go to -1.
  EXPECT_EQ(value(ems, "S1Power"), 0);
  EXPECT_EQ(value(ems, "S1SOCLowerLimit"), -1);
  EXPECT_EQ(g_usercfg_variant.tou[0].Power, 0);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "[北向]:未找到云平台当天策略"), 1);
  // The parsed plans outlive the test, so they are dropped here before another test runs.
  vb::settings::all_plans_reset_for_test();
}

// With a cloud client on, crossing local midnight applies the new day's
// plan and records the refresh.
TEST(EmsRefresh, ThePlanThreadAcrossMidnight) {
  // The C library sets up its time zone once, at the first local-time call;
  // made here, before any thread runs, so that it never races the log's.
  tzset();
  vb::test::TempRoot root;
  vb::test::ManualClockGuard manual;
  const std::shared_ptr<vb::ManualClock> &clock = manual.clock;
  EmsDevice ems;
  CabinetGuard cabinet;
  make_period_tags(ems, 10);
  ems.tag("LocalCtrlPower", TYPE_TAG_FLOAT);
  for (const char *f : {"StHour", "StMin", "EnHour", "EnMin", "StratagyType", "Power", "SOCUpperLimit", "SOCLowerLimit",
                        "SurplusToGrid", "EnBatteryNet", "ChargePower", "DischargePower", "ChargeGrid", "ChargeDG"})
    ems.tag(std::string("TOUS1") + f);
  // Start at 23:59:50 local time.
  std::time_t t = static_cast<std::time_t>(vb::clock().epoch_ms() / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 50;
  const std::time_t before_midnight = mktime(&tm);
  // The clock has to stand at 23:59:50 before the thread starts, since the thread takes its first
  // day from it.
  clock->set_epoch_ms(static_cast<int64_t>(before_midnight) * 1000);
  // Sixty seconds on is 00:00:50, so the plan carries tomorrow's date and today has none.
  vb::JsonPtr list(cJSON_Parse(("[" + plan_day(before_midnight + 60, 55) + "]").c_str()));
  ASSERT_EQ(save_all_plan_to_file(list.get()), 0);
  std::tm next{};
  const std::time_t tomorrow = before_midnight + 60;
  localtime_r(&tomorrow, &next);
  char tou[256];
  std::snprintf(tou, sizeof tou,
                R"([{"Date":"%04d-%02d-%02d","Schedule":[{"StartTime":"02:00","EndTime":"04:00","StratagyType":3,"Power":40}]}])",
                next.tm_year + 1900, next.tm_mon + 1, next.tm_mday);
  vb::JsonPtr tou_list(cJSON_Parse(tou));
  ASSERT_EQ(save_all_TOU_plan_to_file(tou_list.get()), 0);

  vb::event_log_reset_for_test();
  log_module_server_init();
  get_cabinet_info()->en_mqtt_ovra2 = 1;
  all_plan_init();
  // Once the thread sleeps on the manual clock, its first pass is over: the values below are
  // stable and the next advance will wake it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(value(ems, "S1Power"), 0) << "today has no plan";
  const int events = get_all_log_num();
  EXPECT_GE(events, 2) << "both plans refreshed at the start";
  // Twenty steps of one second run from 23:59:50 to 00:00:10, with midnight at the tenth. Waiting
  // for the sleeper after each step keeps the clock from running ahead of the thread.
  for (int i = 0; i < 20; ++i) {
    clock->advance(1000);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  EXPECT_TRUE(vb::test::eventually([&] { return value(ems, "S1Power") == 55; })) << "the new day's plan";
  EXPECT_TRUE(vb::test::eventually([&] { return value(ems, "TOUS1Power") == 40; })) << "and time-of-use plan";
  EXPECT_EQ(value(ems, "TOUS1StratagyType"), 3);
  EXPECT_EQ(value(ems, "TOUS1StHour"), 2);
  // Exactly two more entries, one for each kind of plan: the steps after midnight must not refresh
  // again.
  EXPECT_TRUE(vb::test::eventually([&] { return get_all_log_num() == events + 2; }));
  // Stops the thread while the device and the manual clock it uses still exist; they go at the end
  // of the scope.
  all_plan_stop();
  vb::settings::all_plans_reset_for_test();
}

TEST(EmsRefresh, WithoutCloudClientsThePlansAreNotRefreshed) {
  vb::test::TempRoot root;
  vb::test::ManualClockGuard manual;
  const std::shared_ptr<vb::ManualClock> &clock = manual.clock;
  EmsDevice ems;
  CabinetGuard cabinet;
  make_period_tags(ems, 10);
  // A marker: a refresh without a plan for the day would clear the power to 0, so a remaining 5
  // shows that none ran.
  ems.tag("S1Power")->read_cache.set_int(5);
  get_cabinet_info()->en_mqtt_ovra2 = 0;
  get_cabinet_info()->en_mqtt_stactrl = 0;
  all_plan_init();
  // Each step jumps a whole day and so crosses a midnight, after the thread has gone to sleep.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(86400 * 1000);
  }
  EXPECT_EQ(value(ems, "S1Power"), 5);
  all_plan_stop();
}

TEST(EmsRefresh, SelfTestSetsTheSystemStatus) {
  EmsDevice ems;
  tag_t *status = ems.tag("SysStatus");
  // Starts away from the expected 0, so the check passes only if the self-test wrote the tag.
  status->read_cache.set_int(9);
  emsctrl_proc_init(get_pcs_ctrl_var());
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(status->read_cache.to_int(), 0);
}
