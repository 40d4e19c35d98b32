// The alarm engine cycle by cycle on the cabinet fixture: raises and
// recoveries with their effects (business log, cloud copies, history rows,
// accident events), forbidden codes, manual recovery, the active list's
// bound, shared occurrences and the thread's start delay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "logs/business_log.h"
#include "records/alarm.h"
#include "records/alarm_event.h"
#include "records/records.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"

using vb::test::CabinetSite;

namespace {

// The definitions the tests use: the devices' "Online" alarms, the PCS fault
// and two codes for registrations.
constexpr const char *kDefinitions = R"({"vendor_models":[{"type":"EMS","vendor":"","model":"","tags":[
  {"alarmCode":10002,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Major"},
  {"alarmCode":10003,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Major"},
  {"alarmCode":10004,"reasonCode":0,"categoryDisplay":"Communication","severityDisplay":"Minor"},
  {"alarmCode":20004,"reasonCode":9,"categoryDisplay":"Equipments","severityDisplay":"Critical"},
  {"alarmCode":20017,"reasonCode":1,"categoryDisplay":"Cutomized","severityDisplay":"Warning"},
  {"alarmCode":20017,"reasonCode":2,"categoryDisplay":"Cutomized","severityDisplay":"Clear"}]}]})";

// What the cloud hook was handed.
struct CloudCopies {
  // The hook can run on several threads at once: in the concurrent test both the cycles and the
  // manual recoveries hand over copies.
  std::mutex mu;
  std::vector<alarm_real_t> copies;
  // One instance for the whole process, because add is static and receives no object. Copies
  // therefore outlive a test unless SetUp drops them.
  static CloudCopies &get() {
    static CloudCopies c;
    return c;
  }
  // Stores the record by value, so a test can still read its fields after the occurrence has left
  // the active list.
  static void add(const alarm_real_t *r) {
    std::lock_guard lk(get().mu);
    get().copies.push_back(*r);
  }
  // Returns the copies gathered so far and leaves the store empty, so each call sees only what was
  // added since the previous one.
  std::vector<alarm_real_t> take() {
    std::lock_guard lk(mu);
    return std::exchange(copies, {});
  }
};

// Two meters, so that one code, 10004, can be active on two entities at the same time.
std::vector<vb::test::PeDevice> devices() {
  using namespace vb::test;
  return {pcs_device("PCS"), bms_device(), meter_device("GRID_METER", "GRID"), meter_device("PCS_METER", "PCS")};
}

class AlarmEngine : public ::testing::Test {
 protected:
  AlarmEngine() : site(devices()) {}
  void SetUp() override {
    vb::business_log_reset_for_test();
    vb::records::alarm_event_clear();
    // mkdir creates one level only, so the parent comes first. The results are not checked, and a
    // directory that already exists does no harm.
    mkdir(site.site().root.path("/mnt").c_str(), 0755);
    mkdir(site.site().root.path("/mnt/ssd").c_str(), 0755);
    vb::tsdb::set_directory("");
    // The definitions must be on disk before alarm_control_init; the tests look them up in
    // alarm_code_hash once it has returned.
    vb::test::spit(site.site().root.path("/app/alarminfo/alarm_def.json"), kDefinitions);
    CloudCopies::get().take();
    vb::records::records_seams().mqtt_add_alarm_report_s = &CloudCopies::add;
    vb::records::alarm_control_init();
    // A fatal failure here skips the test body, which uses the handle in its queries without
    // testing it again.
    ASSERT_NE(alarm_control().db, nullptr);
  }
  // The control goes first, while the test's hook is still installed. The seams and the event
  // queue are process-wide and would otherwise carry over into the next test.
  void TearDown() override {
    vb::records::alarm_control_destory();
    vb::records::records_seams() = vb::records::default_records_seams();
    vb::records::alarm_event_clear();
  }

  // Moves the test clock before the cycle, so two cycles never share a time. The checks that a
  // recovery or a second raise is later than the first raise depend on this second. The cycle runs
  // on the calling thread, so its effects can be checked straight afterwards.
  void cycle() {
    site.advance_s(1);
    vb::records::alarm_cycle();
  }
  int active() { return get_alarm_cnt(); }
  // Searches under the list's mutex, since the engine's own thread may be changing the list, and
  // returns only a bool so that no pointer into the list outlives the lock.
  bool is_active(const std::string &entity, int code, int reason) {
    alarm_control_t &c = alarm_control();
    std::lock_guard lk(c.alarm_real_list_mutex);
    for (const auto &o : c.alarm_real_list)
      if (o->entity == entity && static_cast<int>(o->alarm->alarm_code) == code && o->alarm->reason_code == reason)
        return true;
    return false;
  }
  // The stored rows of a code: (entity, status) in raise order.
  std::vector<std::pair<std::string, int>> rows(int code) {
    std::vector<std::pair<std::string, int>> out;
    char sql[160];
    std::snprintf(sql, sizeof sql,
                  "SELECT entity, status FROM alarmRealTab WHERE alarm_code = %d ORDER BY raise_time, entity", code);
    TAOS_RES *r = taos_query(alarm_control().db, sql);
    // A null row ends the result. String columns carry no terminator to rely on, so the entity is
    // built with the length from taos_fetch_lengths; status is read as one byte.
    while (TAOS_ROW row = taos_fetch_row(r))
      out.emplace_back(std::string(static_cast<char *>(row[0]), taos_fetch_lengths(r)[0]),
                       *static_cast<int8_t *>(row[1]));
    // The rows point into the result, so it is freed only after the values have been copied out.
    taos_free_result(r);
    return out;
  }
  // An "EMS" alarm registered as the linkage rules do, on the tags' conditions GE 1.
  void register_on(std::vector<tag_t *> tags, uint32_t code, uint8_t reason) {
    alarm_condition_list l;
    // Each tag fills the slot at the old num and then raises num, so {a, b} gives slots 0 and 1
    // and num 2. With GE 1, a tag at 1 meets its condition and a tag at 0 does not.
    for (tag_t *t : tags) l.register_alarm_param_info[l.num++] = {CONDITION_GE, 1, t};
    EXPECT_EQ(register_ems_user_define_alarm(&l, code, reason), 0);
  }

  CabinetSite site;
};

}  // namespace

TEST_F(AlarmEngine, RaisesAndRecoversOnTheFirstCycleWithEveryEffect) {
  // A baseline cycle with every device online, which shows that the later raise comes from the PCS
  // going offline alone.
  cycle();
  EXPECT_EQ(active(), 0);

  site.online("PCS", false);
  cycle();
  EXPECT_TRUE(is_active("PCS", 10002, 0));
  EXPECT_EQ(site.business("告警激活, tag: PCS.Online, key: 10002,0"), 1);
  std::vector<alarm_real_t> cloud = CloudCopies::get().take();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].status, 1);
  EXPECT_EQ(cloud[0].tagname, "PCS.Online");
  // The optional holds the literal text "(null)"; it is not an empty optional.
  EXPECT_EQ(cloud[0].additional, std::optional<std::string>("(null)"));
  EXPECT_EQ(rows(10002), (std::vector<std::pair<std::string, int>>{{"PCS", 1}}));
  std::unique_ptr<alarm_event_t> event = vb::records::pop_alarm_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->alarm_code, 10002u);
  EXPECT_FALSE(vb::records::pop_alarm_event());

  // Holding: nothing more.
  cycle();
  EXPECT_TRUE(CloudCopies::get().take().empty());
  EXPECT_EQ(site.business("告警激活"), 1);

  site.online("PCS", true);
  cycle();
  EXPECT_EQ(active(), 0);
  EXPECT_EQ(site.business("告警恢复, tag: PCS.Online, key: 10002,0"), 1);
  cloud = CloudCopies::get().take();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].status, 0);
  // The raise came in the second cycle and the recovery in the fourth, two seconds later on the
  // test clock.
  EXPECT_GT(cloud[0].recovery, cloud[0].raise);
  // Still one row: the recovery changes the status of the row the raise stored, from 1 to 0,
  // instead of adding another.
  EXPECT_EQ(rows(10002), (std::vector<std::pair<std::string, int>>{{"PCS", 0}}));
}

TEST_F(AlarmEngine, TwoConditionsRaiseOnlyTogetherAndRecoverWhenEitherFails) {
  tag_t *a = site.ems_tag("AlarmTestA");
  tag_t *b = site.ems_tag("AlarmTestB");
  register_on({a, b}, 20017, 1);
  struct step {
    int a, b;
    bool active;
  };
  // Follows both ways out of the alarm: (1,1) raises, (0,1) recovers through A, (1,1) raises again
  // and (1,0) recovers through B. That makes two raises, each logged under the first condition's
  // tag.
  for (const step &s : {step{1, 0, false}, step{1, 1, true}, step{0, 1, false}, step{1, 1, true}, step{1, 0, false}}) {
    site.set_ems("AlarmTestA", s.a);
    site.set_ems("AlarmTestB", s.b);
    cycle();
    EXPECT_EQ(is_active("EMS", 20017, 1), s.active) << s.a << " " << s.b;
  }
  EXPECT_EQ(site.business("告警激活, tag: EMS.AlarmTestA, key: 20017,1"), 2);
  // The additional text names both condition tags.
  const std::vector<alarm_real_t> cloud = CloudCopies::get().take();
  // The copies of all five steps have piled up, so the first one is the first raise.
  ASSERT_FALSE(cloud.empty());
  EXPECT_EQ(cloud[0].additional, std::optional<std::string>("EMS.AlarmTestA;EMS.AlarmTestB"));
}

TEST_F(AlarmEngine, ForbiddingACodeRecoversItsOccurrencesAndLiftingItRaisesThemAgain) {
  site.online("GRID_METER", false);
  site.online("PCS_METER", false);
  cycle();
  ASSERT_TRUE(is_active("GRID_METER", 10004, 0));
  ASSERT_TRUE(is_active("PCS_METER", 10004, 0));
  CloudCopies::get().take();

  const int32_t codes[] = {10004};
  EXPECT_EQ(add_forbidden_alarm_code(codes, 1), 0);
  cycle();
  EXPECT_FALSE(is_active("GRID_METER", 10004, 0));
  EXPECT_FALSE(is_active("PCS_METER", 10004, 0));
  // One line per meter: a ban on the code recovers it on each entity where it is active, although
  // both meters are still offline.
  EXPECT_EQ(site.business("告警恢复"), 2);
  std::vector<alarm_real_t> cloud = CloudCopies::get().take();
  ASSERT_EQ(cloud.size(), 2u);
  for (const alarm_real_t &c : cloud) EXPECT_EQ(c.status, 0);
  // Rows with the same raise time are ordered by entity, which puts GRID_METER ahead of PCS_METER.
  EXPECT_EQ(rows(10004), (std::vector<std::pair<std::string, int>>{{"GRID_METER", 0}, {"PCS_METER", 0}}));
  EXPECT_EQ(vb::test::slurp(site.site().root.path("/app/config/ovra2_alarm_disable_list.json")),
            "{\n\t\"forbidden\":\t[10004]\n}");

  // Forbidden: no raise while it stands.
  cycle();
  EXPECT_EQ(active(), 0);

  // A null list with a count of 0 replaces the ban with an empty one. The meters never came back
  // online, so the next cycle raises both again.
  EXPECT_EQ(add_forbidden_alarm_code(nullptr, 0), 0);
  cycle();
  EXPECT_TRUE(is_active("GRID_METER", 10004, 0));
  EXPECT_TRUE(is_active("PCS_METER", 10004, 0));
  // Two recovered rows and two new ones, since a raise after a recovery gets a row of its own.
  EXPECT_EQ(rows(10004).size(), 4u);
}

TEST_F(AlarmEngine, TheForbiddenCodesOfTheFileHoldFromTheStart) {
  // SetUp has already initialised the control without this file, so it is torn down and
  // initialised again once the file is in place.
  vb::records::alarm_control_destory();
  vb::test::spit(site.site().root.path("/app/config/ovra2_alarm_disable_list.json"),
                 R"({"forbidden":[0, 10002]})");
  vb::records::alarm_control_init();
  site.online("PCS", false);
  site.online("GRID_METER", false);
  cycle();
  EXPECT_FALSE(is_active("PCS", 10002, 0));
  // The 0 in the file's list does not act as a wildcard: a code that is not listed is still
  // raised.
  EXPECT_TRUE(is_active("GRID_METER", 10004, 0));
}

TEST_F(AlarmEngine, AManualRecoveryIsRaisedAgainNextCycleWithANewRaiseTime) {
  site.online("PCS", false);
  cycle();
  ASSERT_TRUE(is_active("PCS", 10002, 0));
  uint64_t first = 0;
  {
    // The time is copied out under the lock because the recovery below removes this occurrence. It
    // is the only active one, so front is the right entry.
    std::lock_guard lk(alarm_control().alarm_real_list_mutex);
    first = alarm_control().alarm_real_list.front()->raise;
  }
  CloudCopies::get().take();

  EXPECT_EQ(delete_alarm_by_code("PCS", 10002, 0), 0);
  // The first call removed the occurrence, so the same call now finds nothing and returns -1.
  EXPECT_EQ(delete_alarm_by_code("PCS", 10002, 0), -1);
  EXPECT_EQ(active(), 0);
  EXPECT_EQ(site.program("alarm recovered, delete from real list by manual: PCS, 10002,0"), 1);
  EXPECT_EQ(site.business("告警恢复"), 0);  // a manual recovery writes no business line
  ASSERT_EQ(CloudCopies::get().take().size(), 1u);

  cycle();
  ASSERT_TRUE(is_active("PCS", 10002, 0));
  {
    std::lock_guard lk(alarm_control().alarm_real_list_mutex);
    EXPECT_GT(alarm_control().alarm_real_list.front()->raise, first);
  }
  EXPECT_EQ(rows(10002), (std::vector<std::pair<std::string, int>>{{"PCS", 0}, {"PCS", 1}}));
  // Nothing popped the queue, so it holds one event for each of the two raises.
  EXPECT_EQ(vb::records::alarm_event_count(), 2);
}

TEST_F(AlarmEngine, RecoveryByTag) {
  // No instance on the tag: -1; instances and nothing active: 0.
  EXPECT_EQ(delete_alarm_by_tag("PCS.ActPowSet"), -1);
  EXPECT_EQ(delete_alarm_by_tag("NOPE.Online"), -1);
  EXPECT_EQ(delete_alarm_by_tag("PCS.Online"), 0);

  site.online("PCS", false);
  // The BMS alarm is there to show that recovery by tag leaves other tags' occurrences alone.
  site.online("BMS", false);
  cycle();
  ASSERT_EQ(active(), 2);
  EXPECT_EQ(delete_alarm_by_tag("PCS.Online"), 0);
  EXPECT_FALSE(is_active("PCS", 10002, 0));
  EXPECT_TRUE(is_active("BMS", 10003, 0));
}

TEST_F(AlarmEngine, AFullListDropsTheRaiseUntilAPlaceIsFree) {
  alarm_control_t &c = alarm_control();
  // The key is the code and the reason joined by a dot. The hash keeps ownership of the
  // definition, and the fillers only point to it.
  const alarm_info_t *def = c.alarm_code_hash.at("20004.9").get();
  {
    std::lock_guard lk(c.alarm_real_list_mutex);
    // Fills the list directly instead of raising, so the fillers leave no rows, cloud copies or
    // events that would upset the checks below.
    for (int i = 0; i < c.alarm_real_list_max_size; ++i) {
      auto o = std::make_unique<alarm_real_t>();
      o->alarm = def;
      o->entity = "FILL" + std::to_string(i);
      c.alarm_real_list.push_back(std::move(o));
    }
    // The size is kept apart from the container and has to be set to match after a direct fill.
    c.alarm_real_list_size = static_cast<int32_t>(c.alarm_real_list.size());
  }
  site.online("PCS", false);
  cycle();
  EXPECT_FALSE(is_active("PCS", 10002, 0));
  EXPECT_EQ(site.program("push alarm real to list failed"), 1);
  // A raise that finds no place has none of its effects: no cloud copy, no row and no event.
  EXPECT_TRUE(CloudCopies::get().take().empty());
  EXPECT_TRUE(rows(10002).empty());
  EXPECT_EQ(vb::records::alarm_event_count(), 0);

  EXPECT_EQ(delete_alarm_by_code("FILL7", 20004, 9), 0);
  // Drops the copy made by the manual recovery, so that the count below covers the PCS raise
  // alone.
  CloudCopies::get().take();
  cycle();
  EXPECT_TRUE(is_active("PCS", 10002, 0));
  EXPECT_EQ(CloudCopies::get().take().size(), 1u);
  EXPECT_EQ(rows(10002).size(), 1u);
}

TEST_F(AlarmEngine, AFullEventQueueDropsTheEventNotTheRaise) {
  for (int i = 0; i < ALARM_EVENT_MAX; ++i) {
    auto e = std::make_unique<alarm_event_t>();
    ASSERT_EQ(push_alarm_event_to_queue(e), 0) << i;
  }
  auto extra = std::make_unique<alarm_event_t>();
  // The pointer is passed by reference and is only taken over on success, so a refused event stays
  // with its owner.
  EXPECT_EQ(push_alarm_event_to_queue(extra), -1);
  EXPECT_TRUE(extra);  // given back to the caller

  site.online("PCS", false);
  cycle();
  EXPECT_TRUE(is_active("PCS", 10002, 0));
  EXPECT_EQ(site.program("push alarm event list failed"), 1);
  EXPECT_EQ(vb::records::alarm_event_count(), ALARM_EVENT_MAX);
  EXPECT_EQ(CloudCopies::get().take().size(), 1u);
}

TEST_F(AlarmEngine, InstancesOfOneCodeOnTwoTagsOfADeviceShareOneSteadyOccurrence) {
  tag_t *a = site.ems_tag("AlarmTestA");
  tag_t *b = site.ems_tag("AlarmTestB");
  register_on({a}, 20017, 2);
  register_on({b}, 20017, 2);
  site.set_ems("AlarmTestA", 0);
  site.set_ems("AlarmTestB", 1);
  // A's condition fails while B's holds. If A's instance could recover the shared occurrence, it
  // would flap from cycle to cycle, and the counts below would exceed one raise or show a
  // recovery.
  for (int i = 0; i < 3; ++i) {
    cycle();
    EXPECT_TRUE(is_active("EMS", 20017, 2)) << i;
  }
  // One raise, by the tag that held, and no recovery in between.
  EXPECT_EQ(site.business("告警激活, tag: EMS.AlarmTestB, key: 20017,2"), 1);
  EXPECT_EQ(site.business("告警恢复"), 0);
  EXPECT_EQ(CloudCopies::get().take().size(), 1u);

  // The other takes over: still the one occurrence.
  site.set_ems("AlarmTestA", 1);
  site.set_ems("AlarmTestB", 0);
  cycle();
  EXPECT_TRUE(is_active("EMS", 20017, 2));
  EXPECT_TRUE(CloudCopies::get().take().empty());

  site.set_ems("AlarmTestA", 0);
  cycle();
  EXPECT_FALSE(is_active("EMS", 20017, 2));
  // The recovery is logged under the tag that raised the occurrence, B, although A was the last to
  // hold it.
  EXPECT_EQ(site.business("告警恢复, tag: EMS.AlarmTestB, key: 20017,2"), 1);
}

TEST_F(AlarmEngine, ActiveAlarmsAsJson) {
  std::string empty;
  // The return value is the length of the text written, 13 characters for the empty list.
  EXPECT_EQ(get_alarm_string(empty, 1), static_cast<int>(std::strlen("\"messages\":[]")));
  EXPECT_EQ(empty, "\"messages\":[]");

  site.online("PCS", false);
  site.online("BMS", false);
  cycle();
  // The function appends a member without the enclosing braces, so the caller adds them to get a
  // complete object.
  std::string text = "{";
  get_alarm_string(text, 1);
  text += "}";
  // The clock has not moved since the cycle, so the current time is also the raise time, which the
  // text carries in seconds.
  const std::string raise = std::to_string(vb::clock().epoch_ms() / 1000);
  EXPECT_EQ(text, "{\"messages\":[{\"alarmCode\":10002,\"reasonCode\":0,\"severity\":2,\"entityInstance\":\"PCS\","
                  "\"additionalParam\":\"(null)\",\"raiseTime\":" +
                      raise +
                      "},{\"alarmCode\":10003,\"reasonCode\":0,\"severity\":2,\"entityInstance\":\"BMS\","
                      "\"additionalParam\":\"(null)\",\"raiseTime\":" +
                      raise + "}]}");
}

TEST_F(AlarmEngine, TheThreadWaitsTwentySecondsThenCyclesEverySecond) {
  vb::records::alarm_control_destory();
  site.online("PCS", false);
  // Other threads may already be sleeping on the test clock, so the alarm thread is recognised as
  // one sleeper more than before.
  const int before = site.clock.clock->sleepers();
  ASSERT_EQ(init_alarm_control_task(), 0);
  EXPECT_EQ(site.business("启动实时告警模块成功"), 1);
  // The thread must be asleep before the clock moves; otherwise its 20 seconds would be counted
  // from the already advanced time.
  ASSERT_TRUE(site.clock.clock->wait_for_sleepers(before + 1));
  site.clock.clock->advance(19999);
  // A real pause, which gives a cycle that started too early the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(active(), 0);
  site.clock.clock->advance(1);  // 20 s: the delay ends
  // After the delay the thread sleeps for another second before its first cycle, so nothing is
  // active yet at 20 s.
  ASSERT_TRUE(site.clock.clock->wait_for_sleepers(before + 1));
  EXPECT_EQ(active(), 0);
  site.clock.clock->advance(1000);  // the first cycle
  // The cycle runs on the engine's thread, so its result is polled for instead of being read at
  // once.
  EXPECT_TRUE(vb::test::eventually([&] { return is_active("PCS", 10002, 0); }));
  alarm_control_stop();
}

TEST_F(AlarmEngine, TheDailyPruneRunsOnTheFirstCycleOfADay) {
  vb::records::alarm_control_destory();
  constexpr int64_t kMidnight = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
  // 21.5 s before midnight: the 20 s delay leads to -1.5 s, the first cycle comes at -0.5 s and
  // the second at +0.5 s, in the new day.
  site.clock.clock->set_epoch_ms(kMidnight - 21'500);
  const int before = site.clock.clock->sleepers();
  ASSERT_EQ(init_alarm_control_task(), 0);
  std::vector<vb::tsdb::Row> stored;
  // The rows lie 1 ms apart, starting 10,000 s before midnight, so each has its own time and all
  // belong to the old day. Their status is 0, recovered.
  for (int64_t i = 0; i < 10'010; ++i)
    stored.push_back({kMidnight - 10'000'000 + i, int64_t{1}, int64_t{20004}, int64_t{9}, std::string("PCS"),
                      std::string("PCS.DevFault"), std::string("(null)"), int64_t{0}});
  ASSERT_EQ(vb::tsdb::append(alarm_control().db, "alarmRealTab", stored), 0);
  auto count = [] {
    TAOS_RES *r = taos_query(alarm_control().db, "SELECT count(*) FROM alarmRealTab");
    TAOS_ROW row = taos_fetch_row(r);
    // Gives -1 when there is no value, so a failed query cannot pass for an empty table.
    const int64_t n = row != nullptr && row[0] != nullptr ? *static_cast<int64_t *>(row[0]) : -1;
    taos_free_result(r);
    return n;
  };
  // The delay, then a cycle at 23:59:59.5: the same day, nothing pruned.
  for (int64_t step : {20'000, 1'000}) {
    ASSERT_TRUE(site.clock.clock->wait_for_sleepers(before + 1));
    site.clock.clock->advance(step);
  }
  // The thread being asleep again means that its cycle has finished, so the count can be read
  // without polling.
  ASSERT_TRUE(site.clock.clock->wait_for_sleepers(before + 1));
  EXPECT_EQ(count(), 10'010);
  site.clock.clock->advance(1'000);  // 00:00:00.5: the first cycle of the day
  EXPECT_TRUE(vb::test::eventually([&] { return count() == 10'001; })) << count();
  alarm_control_stop();
}

// Run under ThreadSanitizer: cycles, manual recoveries, pages and a late
// registration at once.
TEST_F(AlarmEngine, CyclesManualRecoveriesPagesAndALateRegistrationRunTogether) {
  tag_t *late = site.ems_tag("AlarmTestLate");
  site.set_ems("AlarmTestLate", 1);
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    // The PCS is offline on every third pass and the BMS on every second, so the two keep raising
    // and recovering in changing combinations. The clock is left alone here.
    for (int i = 0; i < 60; ++i) {
      site.online("PCS", i % 3 != 0);
      site.online("BMS", i % 2 != 0);
      vb::records::alarm_cycle();
    }
    done = true;
  });
  std::thread operators([&] {
    while (!done) {
      // The results are ignored, because whether an occurrence is active at this moment depends on
      // how the threads interleave.
      delete_alarm_by_code("BMS", 10003, 0);
      delete_alarm_by_tag("PCS.Online");
      std::string text;
      get_alarm_string(text, 1);
      std::unique_ptr<alarm_history_buf> page = get_alarm_history_data(0, 10);
      EXPECT_TRUE(page);
      get_alarm_history_count();
    }
  });
  // Registers from the main thread while the other two may still be running.
  register_on({late}, 20017, 1);
  cycles.join();
  operators.join();
  // The registration may have come after the last of the 60 cycles, so one more cycle after the
  // joins makes the check independent of timing.
  vb::records::alarm_cycle();
  EXPECT_TRUE(is_active("EMS", 20017, 1));
}
