// The strategy dispatcher on its own thread over the cabinet fixture, on the
// manual clock: which strategy runs for which control mode and strategy
// type, the zero request on leaving one, the manual-protect step's period.
#include <gtest/gtest.h>

#include <string>

#include "ems/cabinet_fixture.h"
#include "platform/log.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/dispatcher.h"
#include "strategy/p1_filter.h"
#include "strategy/strategy.h"
#include "support/test_support.h"

namespace {

using vb::test::CabinetSite;

// The cabinet with its dispatcher running; the clock moves 100 ms a step,
// each step waiting until the dispatcher sleeps again.
class DispatchedSite {
 public:
  DispatchedSite()
      : c({vb::test::pcs_device("PCS"), vb::test::bms_device(), vb::test::meter_device("GRID_METER", "GRID")}),
        saved_cfg_(g_usercfg_variant),
        saved_level_(g_ems_log_level) {
    g_ems_log_level = LOG_INFO;
    g_usercfg_variant.ControlMode = 0;
    g_usercfg_variant.StratagyType = 0;
    antiReflux_restart_for_test();
    c.set_ems("Adjpreriod", 0);
    c.clock.clock->set_epoch_ms(vb::test::utc_ms(2027, 3, 10, 12, 0, 0));
    sleepers_ = c.clock.clock->sleepers() + 1;
    EXPECT_EQ(stratagy_period_ctrl_init(get_pcs_ctrl_var()), 0);
    EXPECT_TRUE(c.clock.clock->wait_for_sleepers(sleepers_)) << "the dispatcher does not sleep";
  }
  ~DispatchedSite() {
    stratagy_period_ctrl_stop();
    g_usercfg_variant = saved_cfg_;
    g_ems_log_level = saved_level_;
  }

  // One more thread that sleeps on the clock (started by the test).
  void add_sleeper() {
    ++sleepers_;
    ASSERT_TRUE(c.clock.clock->wait_for_sleepers(sleepers_));
  }
  // ms of clock time, 100 ms a step.
  void run(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 100) {
      c.clock.clock->advance(100);
      ASSERT_TRUE(c.clock.clock->wait_for_sleepers(sleepers_)) << "the dispatcher does not sleep";
    }
    ASSERT_TRUE(c.settled());
  }
  int lines(const std::string &needle) { return c.program(needle); }

  CabinetSite c;

 private:
  usercfg_variant_t saved_cfg_;
  int saved_level_;
  int sleepers_ = 1;
};

constexpr const char *kIteration = "ControlMode:";
constexpr const char *kPlanPass = "current plan:";  // every pass of the plan strategy looks up its period
constexpr const char *kRequest = "Set lc power:";  // every request the actuation takes

TEST(Dispatcher, AStrategyTypeWithoutAStrategyZeroesEvery200MsAndUnknownOnesEvery1200Ms) {
  struct Case {
    int type;
    int iterations_in_6s;  // within one either way
    const char *line;
  };
  const Case cases[] = {{3, 30, nullptr}, {4, 5, "unknown stratagy type:4"}, {5, 5, "unknown stratagy type:5"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    DispatchedSite s;
    g_usercfg_variant.StratagyType = k.type;
    g_usercfg_variant.ControlMode = 1;
    s.run(1000);  // the change is seen
    s.c.set_ems("SetPower", 40, TYPE_TAG_FLOAT);
    const int before = s.lines(kIteration);
    s.run(6000);
    EXPECT_NEAR(s.lines(kIteration) - before, k.iterations_in_6s, 1);
    if (k.line) {
      EXPECT_NEAR(s.lines(k.line), k.iterations_in_6s + 1, 1);
    }
    EXPECT_EQ(s.c.ems_value("SetPower"), 0) << "zeroed on every iteration";
    EXPECT_EQ(s.lines(kPlanPass), 0) << "no strategy runs";
  }
}

TEST(Dispatcher, LeavingAStrategyZeroesOnceAndStartsTheNextOne) {
  DispatchedSite s;
  g_usercfg_variant.ControlMode = 1;
  g_usercfg_variant.StratagyType = 0;
  s.run(3000);
  const int passes = s.lines(kPlanPass);
  EXPECT_GE(passes, 4) << "the plan strategy runs a pass every 500 ms";
  EXPECT_EQ(s.lines(kIteration), 2) << "the start in manual mode, then the plan strategy";

  // The demand strategy instead: the plan strategy returns at its next
  // pass, the request is zeroed once, the demand strategy runs.
  s.c.set_ems("SetPower", 40, TYPE_TAG_FLOAT);
  g_usercfg_variant.StratagyType = 1;
  s.run(3000);
  const int plan_passes = s.lines(kPlanPass);
  EXPECT_LE(plan_passes - passes, 1);
  EXPECT_EQ(s.lines(kIteration), 3) << "one more iteration: the demand strategy runs and has not returned";
  EXPECT_EQ(s.c.ems_value("SetPower"), 0);

  // Out of the strategy mode: the request is zeroed and manual protect
  // runs every 200 ms, each step handing the actuation a request.
  g_usercfg_variant.ControlMode = 2;
  s.run(1000);
  const int requests = s.lines(kRequest);
  s.run(2000);
  EXPECT_NEAR(s.lines(kRequest) - requests, 10, 1);
  EXPECT_EQ(s.lines(kPlanPass), plan_passes);
  EXPECT_EQ(s.lines(kIteration), 4);
}

// The plan strategy on the dispatcher's thread reads the grid record that
// "loop_1s_task" fills from the grid meter, whose readings come from the
// field channel: a run for the thread checker.
TEST(Dispatcher, ThePlanStrategyRunsBesideTheSamplerAndTheChannels) {
  DispatchedSite s;
  ASSERT_EQ(p1_filter_task_init(), 0);
  s.add_sleeper();
  g_usercfg_variant.ControlMode = 1;
  for (int i = 0; i < 20; ++i) {
    s.c.report("GRID_METER", "ActivePower", 40 + i % 7);
    s.run(500);
  }
  p1_filter_task_stop();
  EXPECT_GE(s.lines(kPlanPass), 15);
  EXPECT_GT(s.c.ems_value("GridPower"), 0) << "the strategy saw the grid record";
}

TEST(Dispatcher, StopsWithinAPassWhileAStrategyRuns) {
  DispatchedSite s;
  g_usercfg_variant.ControlMode = 1;
  s.run(2000);
  EXPECT_EQ(vb::test::threads_named("EmsCtrlLoop"), 1);
  std::thread stopper([] { stratagy_period_ctrl_stop(); });
  // The strategy's sleep ends on the stop, not on the clock.
  stopper.join();
  EXPECT_TRUE(vb::test::no_thread_named("EmsCtrlLoop"));
}

}  // namespace
