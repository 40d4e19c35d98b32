// The commissioning record: loading, the commissioning thread on a moved
// clock (grid-meter and supply counts, their gap limits, the periodic
// saves), the file's exact form, the manual and platform commissioning,
// the System variable's text, and concurrent saves.
#include "ems/ems_activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using namespace std::chrono_literals;
using vb::test::eventually;
using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;

// An absolute path, but file_path() puts it below the temporary root, so a test run does not touch
// the real record. The spelling has to stay the one the program opens.
constexpr const char *kFile = "/app/temp/ems_activition_record.json";
// The manual clock's start: 2026-01-01 00:00:00 UTC.
constexpr time_t T0 = 1767225600;
// Kept as int64_t so that std::min(left_ms, HOUR_MS) gets two arguments of one type.
constexpr int64_t HOUR_MS = 3600 * 1000;

// "GRID_METER.Online" and "EMS.EMSPower" on this file's own channel.
tag_t *site_tag(const char *dev_no, const char *name) {
  // The channel is made on the first call and then shared. Tags outlive a test, so a value set by
  // one test is still there in the next until SetUp() writes it again.
  static channel_t *ch = vb::tagdb::add_channel(vb::tagdb::make_root(), "ActivationCh", PROTOCOL_TYPE_NONE);
  std::string key = std::string(dev_no) + "." + name;
  // The lookup comes first, so repeated calls give the same tag and the device and tag are added
  // just once for a key.
  if (tag_t *t = find_tag_by_name(vb::tagdb::make_root(), key.c_str())) return t;
  device_t *dev = vb::tagdb::add_device(ch, dev_no);
  return vb::tagdb::add_tag(dev, name, 0);
}
// Writes the cached value directly, so the commissioning thread finds it at its next pass without
// any device behind the tag.
void set_grid_online(int v) { site_tag("GRID_METER", "Online")->read_cache.set_int(v); }
// 0 means normal supply here and lets the supply count run; 1 holds it still.
void set_ems_power(int v) { site_tag("EMS", "EMSPower")->read_cache.set_int(v); }

// Calls tzset() when it goes, after the time zone of the test is undone.
struct TzReset {
  // Putting TZ back in the environment does not by itself change the zone the C library has
  // already read; tzset() makes it read the variable again.
  ~TzReset() { tzset(); }
};

// The cast fits times from 0 up. A negative time would come out as a huge number instead of a text
// with a minus sign.
std::string time_text(time_t t) { return std::to_string(static_cast<unsigned long>(t)); }

// The file as the program writes it.
std::string record_text(time_t grid_on, time_t grid_last, time_t power_on, time_t power_last, time_t at,
                        bool commissioned, bool reported) {
  // Compared byte for byte with the file, so the tabs, the line breaks and the order of the keys
  // all count. Times are quoted texts, while the two flags are bare JSON booleans.
  return "{\n\t\"grid_online_time\":\t\"" + time_text(grid_on) + "\",\n\t\"grid_last_online_time\":\t\"" +
         time_text(grid_last) + "\",\n\t\"power_on_time\":\t\"" + time_text(power_on) +
         "\",\n\t\"power_last_on_time\":\t\"" + time_text(power_last) + "\",\n\t\"activition_time\":\t\"" +
         time_text(at) + "\",\n\t\"is_activition\":\t" + (commissioned ? "true" : "false") +
         ",\n\t\"is_report\":\t" + (reported ? "true" : "false") + "\n}";
}

// Runs the real commissioning thread on a manual clock. A test sets the two tags, calls load(),
// then moves time with step(), which returns once the thread has finished its pass, so the record,
// the file and the log can be checked without a race.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tz_ has already put UTC0 into the environment by now. Reading it here makes the expected
    // date texts, such as 2026-01-01 00:00:00 for T0, independent of the machine's zone.
    tzset();
    saved_level_ = g_ems_log_level;
    // The tests count log lines, so the process-wide level is raised for the test and put back in
    // TearDown().
    g_ems_log_level = 7;
    // The default is meter online and supply not normal, so just the grid-meter count runs unless
    // a test changes it.
    set_grid_online(1);
    set_ems_power(1);
  }
  void TearDown() override {
    // TearDown() runs before the members are destroyed. The thread has to end here, while the
    // clock it sleeps on and the root it saves to still exist.
    vb::ems::stop_activition_thread();
    g_ems_log_level = saved_level_;
  }

  std::string file_path() const { return root_.path(kFile); }
  std::string file() const { return slurp(file_path()); }
  void write_file(const std::string &text) { spit(file_path(), text); }

  // A field of the file: a time as a number, a flag as 0/1; nullopt when
  // the file or the key is missing.
  std::optional<long long> field(const char *key) const {
    // A missing or broken file gives a null JsonPtr and a missing key a null item. The cJSON type
    // checks accept null and answer false, so both cases end at nullopt.
    vb::JsonPtr j(cJSON_Parse(file().c_str()));
    const cJSON *it = j ? cJSON_GetObjectItem(j.get(), key) : nullptr;
    // A time stored as a JSON number is not accepted and gives nullopt, which equals no expected
    // value. That way a check through field() also proves the time was saved as a text.
    if (cJSON_IsString(it)) return std::stoll(it->valuestring);
    if (cJSON_IsBool(it)) return cJSON_IsTrue(it) ? 1 : 0;
    return std::nullopt;
  }

  // The manual clock's time in whole seconds, the unit the record uses.
  time_t now() const { return static_cast<time_t>(vb::clock().epoch_ms() / 1000); }

  // Loads the record; a thread started by it is asleep on return.
  void load() {
    init_activition_record();
    if (vb::ems::activition_thread_running()) {
      // Advancing the clock before the thread sleeps would let it start its wait from the new
      // time, and the next step() would then wait for a pass that does not come. A commissioned
      // record starts no thread, so there is nothing to wait for then.
      ASSERT_TRUE(clk_->wait_for_sleepers(1));
    }
  }

  // Moves the clock and waits until the thread has made its pass at the new
  // time and is asleep again (or has ended).
  void step(int64_t ms) {
    ASSERT_TRUE(vb::ems::activition_thread_running());
    // Read before the clock moves. Read afterwards, it could already include the new pass, and the
    // wait below would ask for one more.
    const uint64_t before = vb::ems::activition_thread_passes();
    clk_->advance(ms);
    // Both conditions are needed. A sleeper alone may be the thread not yet woken from its old
    // wait, and a higher pass count alone may be seen before the thread is asleep again, so the
    // next advance could be lost. A pass that commissions ends the thread, which also counts as
    // done.
    ASSERT_TRUE(eventually([&] {
      return vb::ems::activition_thread_passes() > before &&
             (clk_->sleepers() >= 1 || !vb::ems::activition_thread_running());
    }));
  }
  // Gives n separate passes, which is not the same as one step of n * ms. The gap limits are
  // measured between passes, so steps(24, HOUR_MS) keeps the grid-meter count, while a single step
  // of a day would break it. Stops at the first failed step.
  void steps(int n, int64_t ms) {
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(step(ms));
  }

  // The order of these members matters, as they are destroyed from the last to the first: tz_
  // restores TZ before tz_reset_ calls tzset(), and the temporary root goes last.
  vb::test::TempRoot root_;
  TzReset tz_reset_;
  vb::test::ScopedEnv tz_{"TZ", "UTC0"};
  vb::ScopedManualClock clk_;
  vb::LogCapture log_;
  int saved_level_ = 4;
};

// ---- loading ---------------------------------------------------------------------------

struct LoadRow {
  const char *what;
  const char *file;  // nullptr: no file
  bool commissioned;
  time_t at;  // commissioning time; -2 for the load time
  time_t grid_online_time;
  time_t power_last_on_time;
  bool reported;
};

TEST_F(ActivationTest, LoadReadsTheFileAndStartsTheThreadOnlyWhenNotCommissioned) {
  // The rows fix how each kind of value is read. A flag counts as set when it is true or a
  // non-zero integer, but not as the text "true". A time counts only as a text. A commissioned
  // record drops its run times (the "5" ends as 0), and one that is not commissioned drops its
  // commissioning time (the "99" ends as 0).
  const LoadRow rows[] = {
      {"no file", nullptr, false, 0, 0, 0, false},
      {"not JSON", "not json", false, 0, 0, 0, false},
      {"commissioned with a time",
       R"({"is_activition":true,"activition_time":"1700000000","grid_online_time":"5","is_report":true})", true,
       1700000000, 0, 0, true},
      {"commissioned as integer 1", R"({"is_activition":1,"activition_time":"42"})", true, 42, 0, 0, false},
      {"commissioned without a time", R"({"is_activition":true})", true, -2, 0, 0, false},
      {"commissioned, time not a string", R"({"is_activition":true,"activition_time":1700000000})", true, -2, 0,
       0, false},
      {"run times", R"({"is_activition":false,"grid_online_time":"5","power_last_on_time":"8","activition_time":"99"})",
       false, 0, 5, 8, false},
      {"run time as a number", R"({"grid_online_time":5})", false, 0, 0, 0, false},
      {"flag as a text", R"({"is_activition":"true","grid_online_time":"7"})", false, 0, 7, 0, false},
      {"report as a non-zero integer", R"({"is_report":2})", false, 0, 0, 0, true},
      {"report false", R"({"is_report":false})", false, 0, 0, 0, false},
  };
  for (const LoadRow &row : rows) {
    SCOPED_TRACE(row.what);
    // The row before has saved a record, which the "no file" row would otherwise load.
    std::remove(file_path().c_str());
    if (row.file) write_file(row.file);
    log_.clear();
    // The record of an earlier row must not leak into this one.
    ems_activition_get_record()->is_report.store(true);
    ASSERT_NO_FATAL_FAILURE(load());

    // The clock does not move in this test, so now() is still the time at which load() ran.
    const time_t at = row.at == -2 ? now() : row.at;
    EXPECT_EQ(ems_activition_get_record()->is_activition.load(), row.commissioned);
    // The time is reported as -1 as long as the record is not commissioned, even if the file held
    // one.
    EXPECT_EQ(ems_activition_get_time(), row.commissioned ? at : -1);
    EXPECT_EQ(ems_activition_get_record()->is_report.load(), row.reported);
    EXPECT_EQ(vb::ems::activition_thread_running(), !row.commissioned);
    // The message is about reading, not parsing: "not json" is read without it, and just the
    // missing file logs it.
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "read file " + file_path() + " failed"), row.file ? 0 : 1);
    if (row.commissioned) {
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "ems activition time has setted, timestr: " + time_text(at)), 1);
    }

    if (row.at == -2) {
      // The load time is kept at once, so a restart keeps the same time.
      EXPECT_EQ(file(), record_text(0, 0, 0, 0, at, true, row.reported));
    }
    // The run times are checked through the file, so the record in memory is saved first. This
    // also shows what loading made of values it did not accept.
    ems_activition_save_record(ems_activition_get_record());
    EXPECT_EQ(field("grid_online_time"), row.grid_online_time);
    EXPECT_EQ(field("power_last_on_time"), row.power_last_on_time);
    EXPECT_EQ(field("activition_time"), row.commissioned ? at : 0);
    vb::ems::stop_activition_thread();
    EXPECT_FALSE(vb::ems::activition_thread_running());
  }
}

TEST_F(ActivationTest, CommissionedLoadTimeStaysAcrossARestart) {
  write_file(R"({"is_activition":true})");
  ASSERT_NO_FATAL_FAILURE(load());
  // No thread runs for a commissioned record, so the clock is moved directly; step() would fail on
  // its first check.
  clk_->advance(5 * HOUR_MS);
  ASSERT_NO_FATAL_FAILURE(load());
  // The first load wrote T0 to the file and the second read it back. Without that save the result
  // would be T0 + 18000.
  EXPECT_EQ(ems_activition_get_time(), T0);
}

// ---- the file ---------------------------------------------------------------------------

TEST_F(ActivationTest, FileHoldsTheTimesAsTextsInFixedOrderThenTheFlags) {
  // The times are given in the reverse of the order expected in the output, and each has its own
  // value, so neither a copied order nor two swapped fields would pass.
  write_file(R"({"power_last_on_time":"44","power_on_time":"33","grid_last_online_time":"22",)"
             R"("grid_online_time":"11","is_report":true})");
  ASSERT_NO_FATAL_FAILURE(load());
  ems_activition_save_record(ems_activition_get_record());
  EXPECT_EQ(file(), record_text(11, 22, 33, 44, 0, false, true));

  ASSERT_EQ(ems_activition_set_time(T0 - 100, 1), 0);
  // Spelled out in full instead of built with record_text(), so the exact form is also checked
  // without the helper. T0 - 100 is 1767225500. The thread is asleep, so the call itself has saved
  // the file.
  EXPECT_EQ(file(),
            "{\n\t\"grid_online_time\":\t\"11\",\n\t\"grid_last_online_time\":\t\"22\",\n\t\"power_on_time\":\t\"33\","
            "\n\t\"power_last_on_time\":\t\"44\",\n\t\"activition_time\":\t\"1767225500\",\n\t\"is_activition\":\ttrue,"
            "\n\t\"is_report\":\ttrue\n}");

  ems_activition_save_record(nullptr);  // nothing happens
  EXPECT_EQ(field("activition_time"), T0 - 100);
}

// ---- the commissioning thread -----------------------------------------------------------

TEST_F(ActivationTest, MissingFileSavesAtTheFirstSecondThenAfterMoreThanAMinute) {
  ASSERT_NO_FATAL_FAILURE(load());
  EXPECT_TRUE(vb::ems::activition_thread_running());
  EXPECT_FALSE(exists(file_path()));

  // The thread sleeps before its first check, which is why load() left no file behind. This first
  // pass starts the grid-meter count and saves.
  ASSERT_NO_FATAL_FAILURE(step(1000));
  EXPECT_EQ(file(), record_text(T0 + 1, T0 + 1, 0, 0, 0, false, false));

  // 60 s after a save there is none; the pass after that saves.
  ASSERT_NO_FATAL_FAILURE(steps(60, 1000));
  EXPECT_EQ(field("grid_last_online_time"), T0 + 1);
  ASSERT_NO_FATAL_FAILURE(step(1000));
  // Saved at T0 + 1: at T0 + 61 just 60 s have gone by, at T0 + 62 it is 61 s. The next save
  // follows the same way at T0 + 123.
  EXPECT_EQ(field("grid_last_online_time"), T0 + 62);
  ASSERT_NO_FATAL_FAILURE(steps(60, 1000));
  EXPECT_EQ(field("grid_last_online_time"), T0 + 62);
  ASSERT_NO_FATAL_FAILURE(step(1000));
  EXPECT_EQ(field("grid_last_online_time"), T0 + 123);
  // Later passes move the last time seen, not the start of the count.
  EXPECT_EQ(field("grid_online_time"), T0 + 1);
}

TEST_F(ActivationTest, StopEndsAWaitingThread) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_TRUE(vb::ems::activition_thread_running());
  // The clock is not moved, so the stop has to end the thread's wait by itself.
  vb::ems::stop_activition_thread();
  EXPECT_FALSE(vb::ems::activition_thread_running());
  EXPECT_FALSE(exists(file_path()));  // stopped, not saved
}

TEST_F(ActivationTest, GridMeterOnlineForSevenDaysCommissionsInHourlySteps) {
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(step(1000));  // the count starts here
  const time_t start = T0 + 1;
  // 168 steps of 3600 s make 604800 s. Each step is exactly as long as the allowed offline gap,
  // which does not yet restart the count.
  ASSERT_NO_FATAL_FAILURE(steps(7 * 24, HOUR_MS));
  // Exactly 7 days is not yet more than 7 days.
  EXPECT_EQ(now() - start, vb::ems::ACTIVITION_GRID_ONLINE_S);
  EXPECT_FALSE(ems_activition_get_record()->is_activition.load());
  EXPECT_EQ(field("is_activition"), 0);

  ASSERT_NO_FATAL_FAILURE(step(1000));
  // The commissioning time is that of the pass that finds the limit exceeded, here 604801 s after
  // the count began.
  EXPECT_EQ(ems_activition_get_time(), start + vb::ems::ACTIVITION_GRID_ONLINE_S + 1);
  EXPECT_TRUE(eventually([] { return !vb::ems::activition_thread_running(); }));
  EXPECT_EQ(field("is_activition"), 1);
  EXPECT_EQ(field("activition_time"), ems_activition_get_time());
  // With no record the last time seen is 0, which lies far more than 3600 s back, so the very
  // first pass logs a restart of the count.
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "关口表离线时间超过 3600 s, 重新计时"), 1);  // the first second only
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "关口表在线时间超过 604800 s, 设置操作时间"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "设备已启用, 设置启用时间 " + time_text(ems_activition_get_time())), 1);
  // The supply was not normal: its count never ran.
  EXPECT_EQ(field("power_on_time"), 0);
}

TEST_F(ActivationTest, GridMeterOfflineLongerThanAnHourRestartsTheCount) {
  struct Row {
    int gap_s;
    bool restarts;
  };
  for (const Row row : {Row{3600, false}, Row{3601, true}}) {
    SCOPED_TRACE(row.gap_s);
    // Without this the second row would load the commissioned record the first row saved.
    std::remove(file_path().c_str());
    set_grid_online(1);
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(step(1000));
    const time_t start = now();
    // Six of the seven days, so that the gap falls into a count that is still running.
    ASSERT_NO_FATAL_FAILURE(steps(6 * 24, HOUR_MS));
    const time_t last_seen = now();

    set_grid_online(0);
    ASSERT_NO_FATAL_FAILURE(step(1000));
    // The three steps add up to the gap: for 3600 these are 1 + 3598 + 1 s from the last pass with
    // the meter online to the first one with it online again.
    ASSERT_NO_FATAL_FAILURE(step(static_cast<int64_t>(row.gap_s - 2) * 1000));
    set_grid_online(1);
    ASSERT_NO_FATAL_FAILURE(step(1000));
    ASSERT_EQ(now() - last_seen, row.gap_s);
    ASSERT_NO_FATAL_FAILURE(step(61 * 1000));  // a save
    EXPECT_EQ(field("grid_online_time"), row.restarts ? last_seen + row.gap_s : start);
    // One message comes from the first pass of the load, the second from the restart after the
    // gap.
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "关口表离线时间超过 3600 s, 重新计时"), row.restarts ? 2 : 1);

    // Up to the first pass past 7 days from the first count.
    while (now() - start <= vb::ems::ACTIVITION_GRID_ONLINE_S) {
      // Steps of at most an hour open no new gap, and the last one is cut to land one second past
      // the limit. For the 3600 s row 82740 s are left, so 22 full hours and a step of 3540 s. The
      // time is measured from the first count, which is why the restarted row must not be
      // commissioned here.
      const int64_t left_ms = (vb::ems::ACTIVITION_GRID_ONLINE_S + 1 - (now() - start)) * 1000;
      ASSERT_NO_FATAL_FAILURE(step(std::min(left_ms, HOUR_MS)));
    }
    EXPECT_EQ(ems_activition_get_record()->is_activition.load(), !row.restarts);
    vb::ems::stop_activition_thread();
  }
}

TEST_F(ActivationTest, SupplyCountStartsAtTheFirstSecondAndHoldsInStepsOfTheGapLimit) {
  // With the meter offline just the supply count can run.
  set_grid_online(0);
  set_ems_power(0);
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(step(1000));
  const time_t start = T0 + 1;
  EXPECT_EQ(field("power_on_time"), start);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "控制器离线时间超过 300 s, 重新计时"), 1);

  // A day in steps of exactly the gap limit keeps the count.
  ASSERT_NO_FATAL_FAILURE(steps(24 * 3600 / 300, vb::ems::ACTIVITION_POWER_GAP_S * 1000));
  EXPECT_EQ(field("power_on_time"), start);
  EXPECT_EQ(field("power_last_on_time"), now());
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "控制器离线时间超过 300 s, 重新计时"), 1);

  // One second more restarts it.
  ASSERT_NO_FATAL_FAILURE(step((vb::ems::ACTIVITION_POWER_GAP_S + 1) * 1000));
  // The restart falls in the same pass as a save, so the new start shows in the file at once.
  EXPECT_EQ(field("power_on_time"), now());
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "控制器离线时间超过 300 s, 重新计时"), 2);
  EXPECT_EQ(field("grid_online_time"), 0);  // the meter was offline
  EXPECT_FALSE(ems_activition_get_record()->is_activition.load());
}

TEST_F(ActivationTest, SupplyCountAfterARestartGoesOnOnlyWithinTheGapLimit) {
  struct Row {
    const char *what;
    int gap_s;     // from the last time seen supplied to the first pass
    int ems_power; // 0 normal supply
    bool restarts;
    bool commissions;  // 11 s after the first pass, which has 10 s of the 30 days to go
  };
  const Row rows[] = {
      {"gap at the limit", 300, 0, false, true},
      {"gap over the limit", 301, 0, true, false},
      {"supply not normal", 10, 1, false, false},
  };
  // Keeps the meter's count out of the result, so a commissioning here can come from the supply
  // alone.
  set_grid_online(0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    set_ems_power(row.ems_power);
    log_.clear();
    // load() does not move the clock, so the thread's first pass comes one second from now. The
    // clock runs on from row to row, and the times are worked out anew for each.
    const time_t first = now() + 1;
    // At the first pass the count stands at 2591990 s. Ten seconds later it is exactly 2592000 s,
    // which is not yet enough, and at 11 s it is over the limit.
    const time_t on = first - vb::ems::ACTIVITION_POWER_ON_S + 10;
    const time_t last = first - row.gap_s;
    write_file(R"({"power_on_time":")" + time_text(on) + R"(","power_last_on_time":")" + time_text(last) + "\"}");
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(step(1000));
    EXPECT_EQ(field("power_on_time"), row.restarts ? first : on);
    // Without normal supply the last time stays as loaded, and no restart is logged either.
    EXPECT_EQ(field("power_last_on_time"), row.ems_power == 0 ? first : last);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "控制器离线时间超过 300 s, 重新计时"), row.restarts ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(step(10 * 1000));  // exactly 30 days
    EXPECT_FALSE(ems_activition_get_record()->is_activition.load());
    ASSERT_NO_FATAL_FAILURE(step(1000));
    EXPECT_EQ(ems_activition_get_record()->is_activition.load(), row.commissions);
    if (row.commissions) {
      EXPECT_EQ(ems_activition_get_time(), first + 11);
      EXPECT_EQ(field("activition_time"), first + 11);
    }
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "控制器上电时间超过 2592000 s, 设置操作时间"), row.commissions ? 1 : 0);
    vb::ems::stop_activition_thread();
  }
}

// ---- manual and platform commissioning --------------------------------------------------

TEST_F(ActivationTest, MethodCommissionsOnceThenNamesTheTime) {
  struct Row {
    const char *locale;
    const char *first;
    const char *second;
  };
  const Row rows[] = {
      {"LANG=en_US.UTF-8\n", "Device activated", "Device already activated, activation time: 2026-01-01 00:00:00"},
      {"LANG=zh_CN.UTF-8\n", "设备已启用", "设备已启用, 启用时间: 2026-01-01 00:00:00"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.locale);
    // The row before moved the clock by an hour, and both expected texts name T0.
    clk_->set_epoch_ms(T0 * 1000);
    std::remove(file_path().c_str());
    // Written before load(); the language of the replies follows this file below the temporary
    // root.
    spit(root_.path("/etc/default/locale"), row.locale);
    ASSERT_NO_FATAL_FAILURE(load());

    char buf[256];
    EXPECT_EQ(ua_set_activition(buf), 0);
    EXPECT_STREQ(buf, row.first);
    EXPECT_EQ(ems_activition_get_time(), T0);
    EXPECT_EQ(field("is_activition"), 1);
    // Already in the file before the thread has made a pass, so the call saves by itself.
    EXPECT_EQ(field("activition_time"), T0);

    // The thread sees it at its next second, saves and ends.
    ASSERT_NO_FATAL_FAILURE(step(HOUR_MS));
    EXPECT_TRUE(eventually([] { return !vb::ems::activition_thread_running(); }));

    // A refused second call still fills the buffer, and both the record and the file keep the
    // first time although the clock is now an hour further.
    EXPECT_EQ(ua_set_activition(buf), -1);
    EXPECT_STREQ(buf, row.second);
    EXPECT_EQ(ems_activition_get_time(), T0);
    EXPECT_EQ(field("activition_time"), T0);
  }
}

TEST_F(ActivationTest, PlatformTimeCommissionsUnlessZeroOrFuture) {
  struct Row {
    const char *what;
    // With kind 1 a time is taken when it is above 0 and not later than the clock: T0 passes, T0 +
    // 1 does not. With kind 0 the time is ignored and the record is just saved.
    time_t t;
    int kind;
    int result;
    bool commissioned;
    bool saved;
  };
  const Row rows[] = {
      {"past time", T0 - 3600, 1, 0, true, true},
      {"the present", T0, 1, 0, true, true},
      {"zero", 0, 1, -1, false, false},
      {"negative", -5, 1, -1, false, false},
      {"future", T0 + 1, 1, -1, false, false},
      {"kind 0 only saves", T0 - 3600, 0, 0, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::remove(file_path().c_str());
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(ems_activition_set_time(row.t, row.kind), row.result);
    EXPECT_EQ(ems_activition_get_time(), row.commissioned ? row.t : -1);
    // The clock stands still and the thread sleeps, so a file found here was written by the call.
    // A refused time leaves none.
    EXPECT_EQ(exists(file_path()), row.saved);
    if (row.saved) {
      EXPECT_EQ(file(), record_text(0, 0, 0, 0, row.commissioned ? row.t : 0, row.commissioned, false));
    }
    vb::ems::stop_activition_thread();
  }
}

// ---- the System variable's text -----------------------------------------------------------

TEST_F(ActivationTest, VariableTextComesFromTheFile) {
  struct Row {
    const char *what;
    const char *file;  // nullptr: none
    int result;
    const char *text;
  };
  // The text takes the time as a number too, unlike loading, which accepts it as a text only.
  // 1767229200 is T0 + 3600, hence 01:00:00.
  const Row rows[] = {
      {"no file", nullptr, -1, ""},
      {"not JSON", "{", -1, ""},
      {"time as a text", R"({"is_activition":true,"activition_time":"1767225600"})", 0,
       "Activited,  2026-01-01 00:00:00"},
      {"time as a number", R"({"is_activition":true,"activition_time":1767229200})", 0,
       "Activited,  2026-01-01 01:00:00"},
      {"time zero", R"({"is_activition":true,"activition_time":"0"})", 0, "Not activition"},
      {"no time", R"({"is_activition":true})", 0, "Not activition"},
      {"not commissioned", R"({"is_activition":false,"activition_time":"1767225600"})", 0, "Not activition"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::remove(file_path().c_str());
    if (row.file) write_file(row.file);
    log_.clear();
    char value[128];
    // Filled with a non-zero byte, so the empty text expected on a failure has to be written by
    // the call and cannot be left over.
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(read_activition_time("Activition_Time", value), row.result);
    EXPECT_STREQ(value, row.text);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "read file " + file_path() + " failed"), row.file ? 0 : 1);
  }
}

TEST_F(ActivationTest, VariableTextFollowsASavedRecord) {
  ASSERT_NO_FATAL_FAILURE(load());
  char value[128];
  // The loaded record exists in memory only. The text comes from the file, and there is none yet.
  ASSERT_EQ(read_activition_time("Activition_Time", value), -1);
  ASSERT_EQ(ems_activition_set_time(T0 - 60, 1), 0);
  ASSERT_EQ(read_activition_time("Activition_Time", value), 0);
  EXPECT_STREQ(value, "Activited,  2025-12-31 23:59:00");
}

// ---- concurrency ----------------------------------------------------------------------------

TEST_F(ActivationTest, ConcurrentSavesNeverLeaveABrokenFileAndTheLastStateWins) {
  ASSERT_NO_FATAL_FAILURE(load());
  // The first pass saves, so the reader below finds a file from its first read on; a missing one
  // would count as broken.
  ASSERT_NO_FATAL_FAILURE(step(1000));

  const char *const keys[] = {"grid_online_time", "grid_last_online_time", "power_on_time", "power_last_on_time",
                              "activition_time",  "is_activition",         "is_report"};
  std::atomic<bool> writing{true};
  std::atomic<int> broken{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing.load()) {
      vb::JsonPtr j(cJSON_Parse(file().c_str()));
      int i = 0;
      bool ok = j != nullptr;
      // The test of i < 7 comes before keys[i] is used, so an extra key ends the walk instead of
      // reading past the array. Too few keys are caught by i != 7 after the loop.
      for (const cJSON *it = j ? j->child : nullptr; ok && it != nullptr; it = it->next, ++i)
        ok = i < 7 && std::strcmp(it->string, keys[i]) == 0;
      if (!ok || i != 7) broken.fetch_add(1);
      reads.fetch_add(1);
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      char buf[256];
      for (int i = 0; i < 50; ++i) {
        ems_activition_get_record()->is_report.store(i % 2 == 0);
        // Uses both ways to save: kind 0 ignores the zero time and writes the record as it stands.
        if (i % 3 == 0)
          ems_activition_set_time(0, 0);
        else
          ems_activition_save_record(ems_activition_get_record());
        // One writer commissions halfway, so saves from before and after that change compete for
        // the file.
        if (w == 0 && i == 25) ua_set_activition(buf);
      }
      // Whichever writer ends last, its final store is true and a save follows it, so the file
      // must end with the flag set.
      ems_activition_get_record()->is_report.store(true);
      ems_activition_save_record(ems_activition_get_record());
    });
  }
  // The commissioning thread saves as well while the writers run.
  for (int i = 0; i < 20 && vb::ems::activition_thread_running(); ++i) clk_->advance(61 * 1000);
  for (std::thread &t : writers) t.join();
  // Without at least one completed read a count of 0 broken files would prove nothing.
  ASSERT_TRUE(eventually([&] { return reads.load() > 0; }));
  writing.store(false);
  reader.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(field("is_activition"), 1);
  EXPECT_EQ(field("activition_time"), ems_activition_get_time());
  EXPECT_EQ(field("is_report"), 1);
  // No temporary file of a save may stay behind in the directory.
  EXPECT_EQ(vb::test::count_entries(root_.path("/app/temp"), ".tmp-"), 0);
}

}  // namespace
