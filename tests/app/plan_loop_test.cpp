// The time-of-use plan strategy in closed loop: the daemon in-process on
// the demo site against the simulated site, the strategy on a thread of its
// own, the clock moved 100 ms a step. The simulator's meter is the judge:
// the grid power it computes from the load, the PV and the PCS's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/plan_loop_site.h"
#include "strategy/plan_strategy.h"

using vb::test::PlanLoopOptions;
using vb::test::PlanLoopSite;
using vb::test::show;
using vb::test::SimPlant;

namespace {

constexpr double kNear = 0.5;  // kW: a grid power "near" its target (set-points go in steps of 0.1 kW)

std::string at(const PlanLoopSite &s, const SimPlant &p) {
  return "at " + std::to_string(s.clock_ms()) + " ms: " + show(p);
}

// 60 kW of load and 10 kW of PV: the plan's 100 kW discharge would export
// 50 kW. The site starts at 10:00 (UTC) inside the plan's 08:00-20:00.
PlanLoopOptions discharge_site() {
  PlanLoopOptions o;
  o.knobs = {"--load-kw", "60", "--load-kvar", "0", "--pv-kw", "10"};
  o.plan = {{8, 0, 20, 0, 100}};
  return o;
}

// Anti-backflow with a 5 kW margin, no wait between two set-points
// ("Adjpreriod" 0), no load tracking and no reverse-to-charge; the strategy
// mode last.
void anti_backflow(PlanLoopSite &s) {
  ASSERT_TRUE(s.set_ems({{"EnTraceLoad", 0},
                         {"EnSwD2C", 0},
                         {"EnProtectReverse", 1},
                         {"Pset", 5},
                         {"Adjpreriod", 0},
                         {"StratagyType", 0},
                         {"ControlMode", 1}}));
}

// The anti-backflow site running, its grid power near the 5 kW margin;
// *lowest gets the lowest grid power seen on the way.
void settle_at_margin(PlanLoopSite &s, double *lowest) {
  ASSERT_TRUE(s.ready) << s.why_not_ready << s.program_log();
  ASSERT_NO_FATAL_FAILURE(anti_backflow(s));
  SimPlant p = s.plant();
  ASSERT_NEAR(p.grid_p, 50, 0.01) << "before the strategy: " << show(p);
  ASSERT_TRUE(s.start_strategy(ems_stratagy_period_ctrl));
  *lowest = p.grid_p;
  const bool settled = s.run_until(
      [&] {
        p = s.plant();
        *lowest = std::min(*lowest, p.grid_p);
        return std::fabs(p.grid_p - 5) <= kNear;
      },
      30'000);
  ASSERT_TRUE(settled) << "not near 5 kW within 30 s, " << at(s, p) << s.program_log();
}

}  // namespace

TEST(PlanLoop, ADischargePeriodWithAntiBackflowSettlesTheImportAtPsetAndHoldsIt) {
  PlanLoopSite s(discharge_site());
  double lowest = 0;
  ASSERT_NO_FATAL_FAILURE(settle_at_margin(s, &lowest));
  EXPECT_GE(lowest, 0) << "the site exported on the way to the margin";

  // A minute later it is still there, the PCS discharging the difference.
  SimPlant p;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_NEAR(p.grid_p, 5, kNear) << at(s, p) << s.program_log();
  }
  EXPECT_EQ(p.run, 1) << show(p);
  EXPECT_NEAR(p.pcs_p, 60 - 10 - 5, kNear) << show(p);
}

TEST(PlanLoop, ALoadStepTo20kWEndsTheExportWithin5SecondsAndTheImportReturnsToPset) {
  PlanLoopSite s(discharge_site());
  double lowest = 0;
  ASSERT_NO_FATAL_FAILURE(settle_at_margin(s, &lowest));

  // 20 kW of load against some 45 kW of discharge and the PV: an export.
  ASSERT_TRUE(s.set_load(20));
  const int64_t step_at = s.clock_ms();
  ASSERT_TRUE(s.step());
  SimPlant p = s.plant();
  ASSERT_LT(p.grid_p, -20) << "the load step did not make the site export: " << show(p);

  const bool ended = s.run_until([&] { return (p = s.plant()).grid_p >= 0; }, 5'000 - (s.clock_ms() - step_at));
  EXPECT_TRUE(ended) << "still exporting 5 s after the load step, " << at(s, p) << s.program_log();

  double lowest_after = p.grid_p;
  const bool back = s.run_until(
      [&] {
        p = s.plant();
        lowest_after = std::min(lowest_after, p.grid_p);
        return std::fabs(p.grid_p - 5) <= kNear;
      },
      10'000);
  ASSERT_TRUE(back) << "not back near 5 kW, " << at(s, p) << s.program_log();
  EXPECT_GE(lowest_after, 0) << "the site exported again on the way back";
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_NEAR(p.grid_p, 5, kNear) << at(s, p) << s.program_log();
  }
  EXPECT_NEAR(p.pcs_p, 20 - 10 - 5, kNear) << show(p);
}

// A 100 kW charge on 40 kW of load would import 140 kW through a
// transformer of 100 kVA (Pmlmax) whose target is K1 = 80 % of it. With no
// reactive load the active-power target is the apparent one, 80 kW.
TEST(PlanLoop, AChargePeriodUnderTheTransformerLimitNeverImportsAbovePmlmaxAndSettlesAtItsK1Share) {
  PlanLoopOptions o;
  o.knobs = {"--load-kw", "40", "--load-kvar", "0", "--pv-kw", "0"};
  o.plan = {{8, 0, 20, 0, -100}};
  PlanLoopSite s(o);
  ASSERT_TRUE(s.ready) << s.why_not_ready << s.program_log();
  ASSERT_TRUE(s.set_ems({{"EnProtectTrasLV", 0},
                         {"EnSwC2D", 0},
                         {"EnProtectTransf", 1},
                         {"Pmlmax", 100},
                         {"K1", 80},
                         {"Adjpreriod", 0},
                         {"StratagyType", 0},
                         {"ControlMode", 1}}));
  ASSERT_TRUE(s.start_strategy(ems_stratagy_period_ctrl));

  SimPlant p = s.plant();
  double highest = p.grid_p;
  const bool settled = s.run_until(
      [&] {
        p = s.plant();
        highest = std::max(highest, p.grid_p);
        return std::fabs(p.grid_p - 80) <= kNear && p.pcs_p < 0;
      },
      30'000);
  ASSERT_TRUE(settled) << "not near 80 kW within 30 s, " << at(s, p) << s.program_log();
  EXPECT_LE(highest, 100) << "the import passed Pmlmax on the way";

  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(s.step());
    p = s.plant();
    ASSERT_NEAR(p.grid_p, 80, kNear) << at(s, p) << s.program_log();
  }
  EXPECT_NEAR(p.pcs_p, -(80 - 40), kNear) << show(p);
}

// The operator leaves the strategy mode: the run ends at its next pass.
TEST(PlanLoop, TheRunEndsWithin500MsOnceControlModeIsNoLongerStrategy) {
  PlanLoopSite s(discharge_site());
  double lowest = 0;
  ASSERT_NO_FATAL_FAILURE(settle_at_margin(s, &lowest));
  ASSERT_FALSE(s.strategy_done());

  ASSERT_TRUE(s.set_ems("ControlMode", 0));
  EXPECT_TRUE(s.run_until([&] { return s.strategy_done(); }, 500)) << s.program_log();
  EXPECT_EQ(s.strategy_result(), 0);
}
