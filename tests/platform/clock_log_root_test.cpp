// Injected clocks, the log call and its thresholds, and the root prefix.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "support/test_support.h"

TEST(ManualClock, SleepersWakeWhenTimePassesTheirDeadline) {
  vb::ScopedManualClock clk;
  std::atomic<bool> woke{false};
  std::jthread t([&](std::stop_token) {
    vb::sleep_ms(1000);
    woke = true;
  });
  // The sleeper must be registered before the clock moves. Otherwise its deadline would be counted
  // from the later time: 1999 instead of 1000.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  clk->advance(999);
  // Real time, in which a thread woken too early at 999 could set the flag and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clk->advance(1);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, StopRequestEndsASleep) {
  vb::ScopedManualClock clk;
  std::atomic<int> result{-1};
  // sleep_ms gives true when the time has passed and false when the sleep was cut short; -1 stands
  // for not yet returned. The manual clock never moves here, so only the stop request can end the
  // sleep.
  std::jthread t([&](std::stop_token st) { result = vb::sleep_ms(60'000, st) ? 1 : 0; });
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  t.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
}

// A thread still asleep when its test's clock goes (a detached one, say)
// wakes with false instead of sleeping on a clock that is gone; its next
// sleep is on the system clock.
TEST(ManualClock, ASleeperWakesWhenItsClockGoesOutOfUse) {
  std::atomic<int> first{-1}, second{-1};
  // Declared outside the block because the thread has to outlive the clock it sleeps on.
  std::thread t;
  {
    vb::ScopedManualClock clk;
    t = std::thread([&] {
      first = vb::sleep_ms(60'000) ? 1 : 0;
      // By now the manual clock is gone, so this sleep of zero runs on the system clock and ends
      // normally with true.
      second = vb::sleep_ms(0) ? 1 : 0;
    });
    // Without this the block could end before the thread sleeps, and the first sleep would miss
    // the manual clock.
    ASSERT_TRUE(clk->wait_for_sleepers(1));
  }
  t.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  vb::ManualClock released;
  EXPECT_TRUE(released.release());
  // Even a sleep of 0 ms gives false on a released clock, unlike the same sleep on the system
  // clock.
  EXPECT_FALSE(released.sleep_ms(0, {})) << "a released clock sleeps no more";
}

TEST(SystemClock, StopRequestEndsALongSleepPromptly) {
  std::atomic<int> result{-1};
  const auto start = std::chrono::steady_clock::now();
  std::jthread t([&](std::stop_token st) { result = vb::sleep_ms(60'000, st) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
  // The bound is far below the 60 s of the sleep, yet wide enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(vb::sleep_ms(0));
}

TEST(TimedWait, TimesOutOnTheInjectedClockAndSeesSignals) {
  vb::ScopedManualClock clk;
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  std::jthread waiter([&](std::stop_token st) {
    std::unique_lock lk(m);
    // Set while holding m, so whoever sees it and then gets the lock knows that the waiter has let
    // go of it inside wait_for.
    started = true;
    result = vb::wait_for(cv, lk, 1500, st, [&] { return ready; }) ? 1 : 0;
  });
  // The clock moves only once the waiter waits (it took its deadline and
  // let go of the lock): a loaded machine may start the thread late.
  ASSERT_TRUE(vb::test::eventually([&] { return started.load(); }));
  { std::lock_guard lk(m); }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1) << "no manual time has passed";
  clk->advance(1500);
  waiter.join();
  EXPECT_EQ(result, 0);

  result = -1;
  // The clock stays still from here on, so only the predicate can end this wait. It does not
  // matter whether ready is set before or after the waiter starts, as ready is read and written
  // under m.
  std::jthread waiter2([&](std::stop_token st) {
    std::unique_lock lk(m);
    result = vb::wait_for(cv, lk, 1500, st, [&] { return ready; }) ? 1 : 0;
  });
  {
    std::lock_guard lk(m);
    ready = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_EQ(result, 1);
}

TEST(ProgramLog, PrefixPriorityAndThresholds) {
  vb::test::ScopedLogLevels levels;
  vb::LogCapture cap;
  // Lower numbers are more severe: 4 lets LOG_ERR (3) through and drops LOG_NOTICE (5), while 7
  // still admits LOG_DEBUG (7).
  g_ems_log_level = 4;
  g_proto_log_level = 7;
  EMS_LOG(LOG_ERR, "value %d", 7);
  EMS_LOG(LOG_NOTICE, "dropped by the threshold");
  PROTO_LOG(LOG_DEBUG, "frame");
  auto lines = cap.lines(vb::LOG_STREAM_PROGRAM);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
  // rfind with position 0 tests for a prefix. The text ends at the colon, so the source line
  // number after it is left open.
  EXPECT_EQ(lines[0].text.rfind("[ERR][ems_syslog]clock_log_root_test.cpp:", 0), 0u) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(" value 7"));
  EXPECT_EQ(lines[1].priority, LOG_USER | LOG_DEBUG);
  EXPECT_EQ(lines[1].text.rfind("[DEBUG][proto_syslog]", 0), 0u);

  // The library's own threshold drops lines of a stream above it.
  cap.clear();
  // Stream 2 now takes priorities up to 3: the notice (5) is dropped and the error (3) kept.
  // Stream 1 has its own threshold, so its notice still arrives.
  brelox_loglevel_set(3, 2);
  brelox_syslog_uid(5, 2, "business %s", "notice");
  brelox_syslog_uid(3, 2, "business %s", "err");
  brelox_syslog_uid(LOG_USER | LOG_NOTICE, 1, "program");
  auto all = cap.lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].stream, 2);
  EXPECT_EQ(all[0].text, "business err");
  EXPECT_EQ(all[1].stream, 1);

  // Long lines are kept whole.
  cap.clear();
  std::string big(5000, 'x');
  brelox_syslog_uid(LOG_USER | LOG_ERR, 1, "%s", big.c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, big);
}

TEST(RootPrefix, PrefixesFixedPathsButNotKernelViews) {
  // Kernel views match by whole path components: "/proc" and "/proc/self/fd" stay as they are, but
  // "/processes" gets the prefix. Under /dev only some paths are exempt: /dev/pts is, /dev/shm is
  // not. Relative paths are left alone.
  struct Case {
    const char *in;
    bool prefixed;
  };
  const Case cases[] = {
      {"/app/config/device_config.json", true},
      {"/dev/ttytqx1", true},
      {"/dev/shm/data_persistence", true},
      {"/etc/mtab", true},
      {"/tmp/antiReflux.log", true},
      {"/proc/self/fd", false},
      {"/proc", false},
      {"/sys/class/net", false},
      {"/dev/pts/3", false},
      {"/processes", true},
      {"/system", true},
      {"relative/path", false},
  };
  {
    vb::test::TempRoot root;
    for (const auto &c : cases) {
      const std::string expect = c.prefixed ? root.dir() + c.in : std::string(c.in);
      EXPECT_EQ(vb_path(c.in), expect) << c.in;
    }
  }
  // With no root set, each path comes back unchanged, including those marked as prefixed.
  unsetenv("VANTOR_ROOT");
  for (const auto &c : cases) EXPECT_EQ(vb_path(c.in), c.in);
  // Trailing slashes of the root are dropped, so joining gives a single slash. The new value takes
  // effect at once, with no reset between the calls.
  setenv("VANTOR_ROOT", "/srv/site///", 1);
  EXPECT_EQ(vb_path("/app/x"), "/srv/site/app/x");
  // The environment belongs to the whole process; a root left set would change the paths of later
  // tests.
  unsetenv("VANTOR_ROOT");
}
