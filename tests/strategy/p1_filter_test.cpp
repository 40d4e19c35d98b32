// The grid-power sampler: windows over the sample record (short, wrapped,
// refused), the month's demand threshold, and the thread "loop_1s_task" on
// the manual clock: the maximum demand by the minute, the month's restart
// (once, also after an outage across the month's start), the wait for the
// grid meter, its name and its stop, and readers running beside it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "settings/usercfg.h"
#include "strategy/p1_filter.h"
#include "strategy/strategy.h"
#include "support/cycle_table.h"
#include "support/test_support.h"

using vb::test::CabinetSite;
using vb::test::CycleRow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Local time is UTC while it lives (the thread reads local time, so it is
// set before the thread starts and undone after it stopped).
using UtcZone = vb::test::ScopedTimeZone;

int64_t at(int month, int day, int hour, int minute, int second) {
  return vb::test::utc_ms(2026, month, day, hour, minute, second);
}

class P1Filter : public ::testing::Test {
 protected:
  P1Filter() : site({vb::test::meter_device("GRID_METER", "GRID")}) {
    for (int i = 0; i < USERCFG_DEMAND_MONTHS; ++i) saved_[i] = threshold(i);
  }
  void SetUp() override {
    for (int i = 0; i < USERCFG_DEMAND_MONTHS; ++i) set_threshold(i, 0);
    site.set_ems("MaxDemand", 0);
    p1_filter_init();
  }
  void TearDown() override {
    p1_filter_task_stop();
    for (int i = 0; i < USERCFG_DEMAND_MONTHS; ++i) set_threshold(i, saved_[i]);
  }

  static int threshold(int month) { return g_usercfg_variant.demand_param.demand_threshold[month]; }
  static void set_threshold(int month, int v) { g_usercfg_variant.demand_param.demand_threshold[month] = v; }

  void grid(double kw) { site.report("GRID_METER", "ActivePower", kw); }
  // One sample of kw taken directly.
  void sample(double kw) {
    grid(kw);
    ASSERT_EQ(p1_filter_update(), 0);
  }

  vb::ManualClock &clock() { return *site.clock.clock; }
  // Starts the thread and waits until its first pass is done.
  void start() {
    sleepers_ = clock().sleepers();
    ASSERT_EQ(p1_filter_task_init(), 0);
    ASSERT_TRUE(clock().wait_for_sleepers(sleepers_ + 1));
  }
  // Moves the clock by ms and waits for the thread to sleep again: one pass.
  void pass(int64_t ms = 1000) {
    clock().advance(ms);
    ASSERT_TRUE(clock().wait_for_sleepers(sleepers_ + 1));
  }
  int max_demand() {
    EXPECT_TRUE(site.settled());
    return static_cast<int>(site.ems_value("MaxDemand"));
  }

  UtcZone zone;
  CabinetSite site;

 private:
  int saved_[USERCFG_DEMAND_MONTHS] = {};
  int sleepers_ = 0;
};

// ---- windows ---------------------------------------------------------------------------------

struct WindowCase {
  int last_s;
  double min, max, ave;
};

void expect_windows(const std::vector<WindowCase> &cases) {
  for (const WindowCase &c : cases) {
    SCOPED_TRACE("last " + std::to_string(c.last_s));
    double mn = -1, mx = -1, av = -1;
    ASSERT_EQ(p1_filter_get_min(c.last_s, &mn), 0);
    ASSERT_EQ(p1_filter_get_max(c.last_s, &mx), 0);
    ASSERT_EQ(p1_filter_get_ave(c.last_s, &av), 0);
    EXPECT_DOUBLE_EQ(mn, c.min);
    EXPECT_DOUBLE_EQ(mx, c.max);
    EXPECT_DOUBLE_EQ(av, c.ave);
  }
}

TEST_F(P1Filter, AShortRecordServesLongerWindowsWithTheSamplesItHolds) {
  for (int i = 1; i <= 40; ++i) sample(i);
  expect_windows({
      {300, 1, 40, 20.5},  // 40 samples serve a 300-s window
      {40, 1, 40, 20.5},
      {10, 31, 40, 35.5},
      {1, 40, 40, 40},
  });
}

TEST_F(P1Filter, WindowsAcrossTheWrap) {
  for (int i = 1; i <= 1200; ++i) sample(i);
  EXPECT_EQ(p1_filter.is_full.load(), 1);
  EXPECT_EQ(p1_filter.cur_pos.load(), 0);
  expect_windows({{1200, 1, 1200, 600.5}, {900, 301, 1200, 750.5}});

  for (int i = 1201; i <= 1500; ++i) sample(i);  // next goes to 300
  expect_windows({
      {900, 601, 1500, 1050.5},  // 300 at the start of the ring, 600 at its end
      {1200, 301, 1500, 900.5},
      {301, 1200, 1500, 1350},  // the last slot of the ring and the first 300
      {300, 1201, 1500, 1350.5},
      {1, 1500, 1500, 1500},
  });
}

TEST_F(P1Filter, RefusedWindowsLeaveTheResultAlone) {
  using getter = int (*)(int, double *);
  const getter getters[] = {p1_filter_get_min, p1_filter_get_max, p1_filter_get_ave};
  auto refused = [&](int last_s) {
    for (getter g : getters) {
      double out = 12.5;
      EXPECT_EQ(g(last_s, &out), -1) << last_s;
      EXPECT_DOUBLE_EQ(out, 12.5) << last_s;
    }
  };
  refused(300);  // no sample yet
  for (int i = 0; i < 1300; ++i) sample(100);
  for (int last_s : {1201, 0, -1, INT_MIN, INT_MAX}) refused(last_s);
  for (getter g : getters) EXPECT_EQ(g(300, nullptr), -1);

  // The record restarts empty, over the same samples.
  std::atomic<double> *buffer = p1_filter.data.load();
  p1_filter_init();
  EXPECT_EQ(p1_filter.data.load(), buffer);
  refused(300);
  sample(7);
  expect_windows({{300, 7, 7, 7}});
}

TEST_F(P1Filter, OnlyAnOnlineMeterWithAFiniteReadingIsSampled) {
  sample(10);
  site.online("GRID_METER", false);
  grid(999);
  EXPECT_EQ(p1_filter_update(), -1);
  site.online("GRID_METER", true);

  // A reading that is not a number is left out, warned about once.
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), kNaN}) {
    grid(bad);
    EXPECT_EQ(p1_filter_update(), 0);
  }
  EXPECT_EQ(site.program("is not a number, not sampled"), 1);
  EXPECT_EQ(p1_filter.cur_pos.load(), 1);
  sample(30);
  expect_windows({{300, 10, 30, 20}});
}

TEST_F(P1Filter, TheDemandThresholdIsThatOfTheLocalMonth) {
  for (int i = 0; i < USERCFG_DEMAND_MONTHS; ++i) set_threshold(i, 100 + i);
  for (int month = 1; month <= 12; ++month) {
    clock().set_epoch_ms(at(month, 15, 12, 0, 0));
    EXPECT_EQ(update_demand_value(), 100 + month - 1) << month;
  }
  clock().set_epoch_ms(at(3, 10, 8, 0, 0));
  EXPECT_EQ(update_demand_value(), threshold(2));  // March

  // 23:30 UTC on the last day of February is already March two hours east.
  UtcZone east("XYZ-2");
  clock().set_epoch_ms(at(2, 28, 23, 30, 0));
  EXPECT_EQ(update_demand_value(), threshold(2));
}

// ---- the thread ------------------------------------------------------------------------------

// A pass a minute: each checks the maximum demand, then samples the grid
// power that its inputs set.
TEST_F(P1Filter, TheMaximumDemandByTheMinute) {
  set_threshold(0, 100);  // January
  set_threshold(1, 120);  // February
  clock().set_epoch_ms(at(1, 31, 23, 50, 0));
  grid(50);
  start();
  EXPECT_EQ(max_demand(), 100);  // the first pass checks at once: no samples yet, the threshold

  // A row is a pass a minute later: the check, then a sample of the kW set.
  auto minute = [this](const char *name, double kw, int max_demand, std::function<void()> also = {},
                       std::function<void(CabinetSite &, const vb::test::Writes &)> check = {}) {
    return CycleRow{name,
                    0,
                    [=, this](CabinetSite &) {
                      grid(kw);
                      if (also) also();
                    },
                    [this] { pass(60'000); },
                    {{"EMS.MaxDemand", max_demand}},
                    check};
  };
  const std::vector<CycleRow> rows = {
      minute("mean 50: a threshold above every mean is what stands", 60, 100),
      minute("mean of 50 and 60", 400, 100),
      minute("mean 170 rises above the threshold", 400, 170),
      minute("mean 227.5, published truncated", 0, 227),
      minute("mean 182: the maximum only rises", 0, 227),
      minute(
          "February restarts: the record empty, the last mean carried", 90, 182,
          [this] { clock().set_epoch_ms(at(2, 1, 0, 0, 0) - 60'000); },
          [](CabinetSite &, const vb::test::Writes &) { EXPECT_EQ(p1_filter.cur_pos.load(), 1); }),
      minute("mean 90, under February's threshold of 120", 300, 182),
      minute("mean 195 raises February's maximum", 0, 195),
      minute("mean 130", 0, 195),
  };
  vb::test::run_cycles(site, rows);
}

TEST_F(P1Filter, TheChecksRunEverySixtySecondsOfTheMonotonicClock) {
  set_threshold(0, 10);
  clock().set_epoch_ms(at(1, 10, 12, 0, 0));
  grid(500);
  start();
  EXPECT_EQ(max_demand(), 10);
  for (int i = 0; i < 59; ++i) pass();
  EXPECT_EQ(max_demand(), 10);  // 59 s: not yet
  clock().set_epoch_ms(at(1, 10, 11, 0, 0));  // the date set back an hour changes nothing
  pass();
  EXPECT_EQ(max_demand(), 500);
}

// The thread's first look at February, after a date change or a pass that
// came late: in the month's first ten seconds or later, sampling or waiting
// for the grid meter, the record is emptied then, and only then.
TEST_F(P1Filter, TheRecordIsEmptiedOnceAtTheFirstLookAtANewMonth) {
  struct Case {
    const char *name;
    int64_t first_look;
    bool online;
  };
  for (const Case &c : {Case{"00:00:05 on the 1st", at(2, 1, 0, 0, 5), true},
                        Case{"00:00:30 on the 1st", at(2, 1, 0, 0, 30), true},
                        Case{"the 15th", at(2, 15, 3, 0, 0), true},
                        Case{"00:00:30 on the 1st, waiting for the grid meter", at(2, 1, 0, 0, 30), false}}) {
    SCOPED_TRACE(c.name);
    const int restarts = site.program("new month 2026-02");
    clock().set_epoch_ms(at(1, 31, 23, 59, 50));
    site.online("GRID_METER", true);
    grid(1);
    start();
    for (int i = 0; i < 3; ++i) pass();
    ASSERT_EQ(p1_filter.cur_pos.load(), 4);
    if (!c.online) {
      site.online("GRID_METER", false);
      pass();
    }
    clock().set_epoch_ms(c.first_look - 1000);
    pass();
    if (!c.online) {
      EXPECT_EQ(p1_filter.cur_pos.load(), 0);
      site.online("GRID_METER", true);
      pass();
    }
    EXPECT_EQ(p1_filter.cur_pos.load(), 1);
    for (int n = 2; n <= 7; ++n) {  // to 00:00:11 in the first case
      pass();
      EXPECT_EQ(p1_filter.cur_pos.load(), n);
    }
    EXPECT_EQ(site.program("new month 2026-02") - restarts, 1);
    p1_filter_task_stop();
  }
}

TEST_F(P1Filter, AStartInTheMonthsFirstTenSecondsStartsTheMonthAfresh) {
  set_threshold(1, 120);
  struct Case {
    const char *name;
    int64_t start;
    int max_demand;
  };
  for (const Case &c : {Case{"00:00:03 on the 1st: restarts", at(2, 1, 0, 0, 3), 120},
                        Case{"00:00:30 on the 1st: goes on from the published maximum", at(2, 1, 0, 0, 30), 900}}) {
    SCOPED_TRACE(c.name);
    site.set_ems("MaxDemand", 900);
    clock().set_epoch_ms(c.start);
    grid(100);
    start();
    EXPECT_EQ(max_demand(), c.max_demand);
    p1_filter_task_stop();
  }
}

TEST_F(P1Filter, AGridMeterOfflineAcrossTheMonthsStartStillStartsTheNewMonth) {
  set_threshold(0, 100);
  set_threshold(1, 50);
  clock().set_epoch_ms(at(1, 31, 23, 58, 0));
  grid(800);
  start();
  pass(60'000);  // 23:59:00: the mean of 800
  ASSERT_EQ(max_demand(), 800);
  for (int i = 0; i < 49; ++i) pass();  // to 23:59:49
  const int waits = site.program("wait grid meter online");

  site.online("GRID_METER", false);
  pass();  // 23:59:50
  EXPECT_EQ(site.program("p1_filter_update error"), 1);
  for (int i = 0; i < 10; ++i) pass();  // 00:00:00, waiting: February restarts
  EXPECT_EQ(p1_filter.cur_pos.load(), 0);
  for (int i = 0; i < 59; ++i) pass();  // 00:00:59
  EXPECT_EQ(site.program("wait grid meter online") - waits, 70);  // once a second
  EXPECT_EQ(max_demand(), 800);  // no check while waiting

  grid(100);
  site.online("GRID_METER", true);
  pass();  // 00:01:00: a sample
  EXPECT_EQ(p1_filter.cur_pos.load(), 1);
  pass();  // 00:01:01: the check is due, over February's one sample
  EXPECT_EQ(max_demand(), 100);
  EXPECT_EQ(site.program("p1_filter_update error"), 1);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

int threads_named(const std::string &name) {
  int n = 0;
  for (const std::string &t : thread_names()) n += t == name ? 1 : 0;
  return n;
}

TEST_F(P1Filter, TheThreadCarriesItsNameAndStopsWithinASecond) {
  start();
  EXPECT_EQ(threads_named("loop_1s_task"), 1);
  EXPECT_EQ(p1_filter_task_init(), 0);  // running already: no second thread
  EXPECT_EQ(threads_named("loop_1s_task"), 1);

  // Sampling and waiting for the meter, the stop ends it at once.
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "sampling" : "waiting for the grid meter");
    site.online("GRID_METER", online);
    if (!online) {
      start();
      pass();
      ASSERT_GE(site.program("wait grid meter online"), 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    p1_filter_task_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(vb::test::no_thread_named("loop_1s_task"));
  }
}

// Run under ThreadSanitizer as well: the strategy thread's readers beside
// the sampler, through the record's wrap and a month's restart. Every
// value read is one of the whole samples given.
TEST_F(P1Filter, ReadersSeeWholeSamplesWhileTheThreadSamples) {
  clock().set_epoch_ms(at(1, 31, 23, 40, 0));
  grid(1000);
  start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    auto whole = [](double v) { return v >= 1000 && v <= 1000 + 1300 && v == std::floor(v); };
    while (!done.load()) {
      double mn = 0, mx = 0, av = 0;
      if (p1_filter_get_min(900, &mn) == 0 && !whole(mn)) ++torn;
      if (p1_filter_get_max(60, &mx) == 0 && !whole(mx)) ++torn;
      if (p1_filter_get_ave(1200, &av) == 0 && !(av >= 1000 && av <= 2300)) ++torn;
      ++reads;
    }
  });
  for (int i = 1; i <= 1300; ++i) {  // 23:40:00 to 00:01:40: a wrap, then February
    grid(1000 + i);
    pass();
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(site.program("new month 2026-02"), 1);
}

}  // namespace
