// The grid-limit controllers pass by pass: corrections at a crossing, holds
// after a correction, the stale window, resets, group shares and the ramp,
// the bounds of every result, arguments that are not numbers, the
// independence of the named copies, their trace file and their log lines.
//
// Each table row is one pass: the clock moves, the controller is called,
// its result is checked.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "group/discovery.h"
#include "logs/business_log.h"
#include "logs/trace_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "strategy/anti_reflux.h"
#include "support/test_support.h"

namespace {

using vb::strategy::IncreaseGate;
using vb::strategy::LowerEngine;
using vb::strategy::LowerGridCheckEngine;
using vb::strategy::UpperEngine;
using vb::strategy::UpperGridCheckEngine;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTol = 1e-9;

// One pass. limit is anti_reflux (lower) or Pmlmax (upper); target is
// _Pmlmax (upper) or _anti_reflux (two-level lower).
struct Pass {
  const char *name;
  int64_t advance_ms = 0;
  double grid_check = 0;
  double grid = 0;
  double limit = 0;
  double target = 0;
  double out = 0;
  double pmax = 100;
  double pmin = -100;
  int flag = 0;
  double want = 0;
  double filter = 1.0;
};

using Call = std::function<double(const Pass &)>;

Call lower(LowerEngine &e) {
  return [&e](const Pass &p) { return e.step(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag); };
}
Call upper(UpperEngine &e) {
  return [&e](const Pass &p) { return e.step(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.target, p.flag); };
}
Call upper_check(UpperGridCheckEngine &e) {
  return [&e](const Pass &p) {
    return e.step(p.grid_check, p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.target, p.flag);
  };
}
Call lower_check(LowerGridCheckEngine &e) {
  return [&e](const Pass &p) {
    return e.step(p.grid_check, p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag);
  };
}

// A reset as every caller sends it.
Pass reset_pass(const char *name, int64_t advance_ms = 0) {
  return {.name = name, .advance_ms = advance_ms, .pmax = 0, .pmin = 0, .flag = 1, .want = 0};
}

int g_cabinets = 1;

class Controllers : public ::testing::Test {
 protected:
  Controllers() : saved_level_(g_ems_log_level) {}
  ~Controllers() override {
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    g_ems_log_level = saved_level_;
  }

  // The cabinets discovery reports, this one included.
  void cabinets(int n) {
    g_cabinets = n;
    vb::group::discovery_seams().get_discover_dev_num = +[] { return g_cabinets; };
  }

  void run(const std::vector<Pass> &rows, const Call &call) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Pass &r = rows[i];
      SCOPED_TRACE("pass " + std::to_string(i) + ": " + r.name);
      if (r.advance_ms != 0) clock_->advance(r.advance_ms);
      EXPECT_NEAR(call(r), r.want, kTol);
    }
  }

  // The named copies keep their state from earlier tests: a long stretch of
  // time and a reset give them the start of a fresh copy (a stale window,
  // no set-point, no hold).
  void settle_named(const std::vector<Call> &resets) {
    clock_->advance(1'000'000'000);
    for (const Call &c : resets) c(reset_pass("reset"));
  }

  vb::ScopedManualClock clock_;

 private:
  int saved_level_;
};

// ---- lower and upper engines --------------------------------------------------------------------

TEST_F(Controllers, ExportCorrectsAtOnceOutsideAHoldAndInsideOneOnlyWhenThePcsMoved) {
  LowerEngine e;
  run({
          {.name = "first window is stale; export: minimum -10 onto the floor 5 from 50",
           .grid = -10, .limit = 5, .out = 50, .want = 35},
          {.name = "follow pass becomes a hold", .advance_ms = 1000, .grid = 2, .limit = 5, .out = 50, .want = 35},
          {.name = "export inside the hold, PCS power as at the correction: held",
           .advance_ms = 1000, .grid = -5, .limit = 5, .out = 50, .want = 35},
          {.name = "export inside the hold, PCS power changed: corrects at once",
           .advance_ms = 1000, .grid = -6, .limit = 5, .out = 40, .want = 29},
      },
      lower(e));
}

TEST_F(Controllers, AfterAFollowCorrectionFourQualifyingPassesHoldAndTheFifthCorrects) {
  {
    SCOPED_TRACE("lower");
    LowerEngine e;
    run({
            {.name = "export corrects, follow flag set", .grid = -10, .limit = 5, .out = 50, .want = 35},
            {.name = "hold 2", .advance_ms = 1000, .grid = 2, .limit = 5, .out = 35, .want = 35},
            {.name = "hold 3", .advance_ms = 1000, .grid = 3, .limit = 5, .out = 35, .want = 35},
            {.name = "same sample: no entry, count unchanged",
             .advance_ms = 1000, .grid = 3, .limit = 5, .out = 35, .want = 35},
            {.name = "hold 4", .advance_ms = 1000, .grid = 4, .limit = 5, .out = 35, .want = 35},
            {.name = "hold 5", .advance_ms = 1000, .grid = 3, .limit = 5, .out = 35, .want = 35},
            {.name = "hold over: ten samples between 0 and the floor adjust 2 - 5 + 35",
             .advance_ms = 1000, .grid = 2, .limit = 5, .out = 35, .want = 32},
        },
        lower(e));
  }
  {
    SCOPED_TRACE("upper");
    UpperEngine e;
    run({
            {.name = "import 120 over 100 steered to 95 while charging 50",
             .grid = 120, .limit = 100, .target = 95, .out = -50, .want = -25},
            {.name = "hold 2", .advance_ms = 1000, .grid = 98, .limit = 100, .target = 95, .out = -25, .want = -25},
            {.name = "hold 3", .advance_ms = 1000, .grid = 97, .limit = 100, .target = 95, .out = -25, .want = -25},
            {.name = "hold 4", .advance_ms = 1000, .grid = 96, .limit = 100, .target = 95, .out = -25, .want = -25},
            {.name = "hold 5", .advance_ms = 1000, .grid = 97, .limit = 100, .target = 95, .out = -25, .want = -25},
            {.name = "hold over: ten samples between target and ceiling adjust 98 - 95 - 25",
             .advance_ms = 1000, .grid = 98, .limit = 100, .target = 95, .out = -25, .want = -22},
        },
        upper(e));
  }
}

// The raw reading a strategy shares over a group: unchanged while it moves
// or on a single cabinet (whose controllers see it themselves); not a
// number once it has stood for the stale window while the PCS moved, on a
// group of more than one cabinet, until it moves again.
TEST_F(Controllers, ASharedReadingThatIsFrozenReachesAGroupsControllersAsNoMeasurement) {
  struct Row {
    const char *name;
    int64_t advance_ms;
    double raw, pcs;
    int cabinets;
    bool no_measurement;
  };
  const Row rows[] = {
      {"first reading", 0, 50, 0, 2, false},
      {"the PCS moves, the reading stands", 1000, 50, 45, 2, false},
      {"within the stale window", 9000, 50, 45, 2, false},
      {"past it: frozen", 2000, 50, 45, 2, true},
      {"a single cabinet gets the raw reading all the same", 1000, 50, 45, 1, false},
      {"frozen, on the group again", 1000, 50, 45, 2, true},
      {"the reading moves: a measurement again", 1000, 49.5, 45, 2, false},
  };
  vb::strategy::SharedReadingWatch w("test watch");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    clock_->advance(r.advance_ms);
    const double got = w.reading(r.raw, r.pcs, r.cabinets);
    if (r.no_measurement)
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, r.raw);
  }
}

// A PCS that does not follow the set-point and stands within the meter's
// resolution: the unchanged reading is a measurement (a reading that stands
// while the PCS moves is not: AFrozenReadingIsNoMeasurement).
TEST_F(Controllers, AConstantGridCorrectsOnlyWhenTheWindowTurnsStale) {
  LowerEngine e;
  run({
          {.name = "stale start: 20 - 5 + 10", .grid = 20, .limit = 5, .out = 10, .want = 25},
          {.name = "1 s", .advance_ms = 1000, .grid = 20, .limit = 5, .out = 10.5, .want = 25},
          {.name = "10 s: not yet stale", .advance_ms = 9000, .grid = 20, .limit = 5, .out = 10.5, .want = 25},
          {.name = "11 s: stale, re-evaluated from the PCS power",
           .advance_ms = 1000, .grid = 20, .limit = 5, .out = 10.5, .want = 25.5},
          {.name = "10 s later, the PCS 1 kW from where it stood", .advance_ms = 10000, .grid = 20, .limit = 5,
           .out = 11, .want = 25.5},
          {.name = "11 s later", .advance_ms = 1000, .grid = 20, .limit = 5, .out = 11, .want = 26},
      },
      lower(e));
}

TEST_F(Controllers, ThreeSamplesBelowTheReferenceOrTenAboveItAdjust) {
  LowerEngine e;
  std::vector<Pass> rows = {
      {.name = "stale start: reference 20", .grid = 20, .limit = 5, .out = 0, .want = 15},
      {.name = "one below", .advance_ms = 1000, .grid = 18, .limit = 5, .out = 15, .want = 15},
      {.name = "two below", .advance_ms = 1000, .grid = 17, .limit = 5, .out = 15, .want = 15},
      {.name = "three below: 16 - 5 + 15, reference 16", .advance_ms = 1000, .grid = 16, .limit = 5, .out = 15,
       .want = 26},
  };
  // Then ten samples above the new reference, the last one completing the
  // window: its minimum 17 is steered onto the floor.
  for (int i = 1; i <= 10; ++i)
    rows.push_back({.name = "above", .advance_ms = 500, .grid = 16.0 + i, .limit = 5, .out = 26,
                    .want = i < 10 ? 26.0 : 38.0});
  run(rows, lower(e));
}

TEST_F(Controllers, WithinTheFilterBandTheSetPointIsTheBaseOfTheNextStep) {
  struct Case {
    const char *name;
    double grid_start, grid, out, want;
  };
  // A stale start with the PCS standing, then 11 s on the PCS near the
  // set-point.
  for (const Case &c : std::vector<Case>{
           {"lower: below the floor's level the set-point 3 is the base: 8 - 5 + 3", 8, 8, 3.5, 6},
           {"lower: PCS outside the band", 8, 8, 4.5, 7.5},
           {"lower: set-point 15 above the floor, the PCS power is the base", 20, 20, 15.5, 30.5},
       }) {
    SCOPED_TRACE(c.name);
    LowerEngine e;
    run({{.name = "start", .grid = c.grid_start, .limit = 5, .out = 0, .want = c.grid_start - 5},
         {.name = "stale", .advance_ms = 11000, .grid = c.grid, .limit = 5, .out = c.out, .want = c.want}},
        lower(e));
  }
  for (const Case &c : std::vector<Case>{
           {"upper: at or below the target the set-point -5 is the base: 90 - 95 - 5", 90, 90, -5.4, -10},
           {"upper: above the target the PCS power is the base", 90, 97, -5.4, -3.4},
       }) {
    SCOPED_TRACE(c.name);
    UpperEngine e;
    run({{.name = "start", .grid = c.grid_start, .limit = 100, .target = 95, .out = 0, .want = c.grid_start - 95},
         {.name = "stale", .advance_ms = 11000, .grid = c.grid, .limit = 100, .target = 95, .out = c.out,
          .want = c.want}},
        upper(e));
  }
}

TEST_F(Controllers, ARepeatedSampleInTheFollowBandEntersAndCountsTowardsTheHold) {
  LowerEngine e;
  run({
          {.name = "stale start at 3, between 0 and the floor: 3 - 5 + 20, follow flag", .grid = 3, .limit = 5,
           .out = 20, .want = 18},
          {.name = "the same 3 enters: hold 2", .advance_ms = 1000, .grid = 3, .limit = 5, .out = 18, .want = 18},
          {.name = "hold 3", .advance_ms = 1000, .grid = 4, .limit = 5, .out = 18, .want = 18},
          {.name = "hold 4", .advance_ms = 1000, .grid = 3, .limit = 5, .out = 18, .want = 18},
          {.name = "hold 5", .advance_ms = 1000, .grid = 4, .limit = 5, .out = 18, .want = 18},
          {.name = "hold over: 3 - 5 + 18", .advance_ms = 1000, .grid = 3, .limit = 5, .out = 18, .want = 16},
      },
      lower(e));
}

TEST_F(Controllers, AWallClockStepNeitherForcesNorFreezesACorrection) {
  LowerEngine e;
  run({{.name = "stale start", .grid = 20, .limit = 5, .out = 10, .want = 25}}, lower(e));
  clock_->set_epoch_ms(clock_->epoch_ms() + 3'600'000);
  run({{.name = "date moved an hour on", .advance_ms = 1000, .grid = 20, .limit = 5, .out = 10.5, .want = 25}},
      lower(e));
  clock_->set_epoch_ms(clock_->epoch_ms() - 7'200'000);
  run({{.name = "date moved back, 11 s on", .advance_ms = 10000, .grid = 20, .limit = 5, .out = 10.5,
        .want = 25.5}},
      lower(e));
}

TEST_F(Controllers, ATwoLevelLowerControllerTriggersBelowItsLevelAndSteersToItsTarget) {
  struct Case {
    const char *name;
    double grid, trigger, target, out, want;
  };
  for (const Case &c : std::vector<Case>{
           {"below the trigger: 5 - 20 + 30", 5, 10, 20, 30, 15},
           {"between trigger and target, stale window: adjusted the same way", 15, 10, 20, 30, 25},
           {"above the target, the PCS at the set-point: 30 - 20 + 0", 30, 10, 20, 0, 10},
       }) {
    SCOPED_TRACE(c.name);
    LowerEngine e;
    EXPECT_NEAR(e.step_two_level(c.grid, c.trigger, 1.0, 100, -100, c.out, c.target, 0), c.want, kTol);
  }
}

TEST_F(Controllers, ATwoLevelControllerWithTriggerZeroIsTheAntiBackflowController) {
  settle_named({[](const Pass &p) { return antiReflux(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag); },
                [](const Pass &p) {
                  return xn_antiReflux(p.grid, 0, p.filter, p.pmax, p.pmin, p.out, p.limit, p.flag);
                }});
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grid(-4, 8), step(0, 3);
  double out = 0;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    clock_->advance(500 * step(rng));
    const double g = 5.0 * grid(rng);
    const double a = antiReflux(g, 5, 1.0, 80, -80, out, 0);
    const double x = xn_antiReflux(g, 0, 1.0, 80, -80, out, 5, 0);
    ASSERT_DOUBLE_EQ(x, a);
    if (i % 3 != 0) out = a;  // the PCS follows, sometimes late
  }
}

// ---- resets ---------------------------------------------------------------------------------------

TEST_F(Controllers, AResetEmptiesTheWindowAndTheGridCheckResetsKeepTheSetPoint) {
  {
    SCOPED_TRACE("lower: the reset runs a pass on zeros");
    LowerEngine e;
    run({
            {.name = "export corrects", .grid = -10, .limit = 5, .out = 50, .want = 35},
            reset_pass("reset", 1000),
            {.name = "nothing new: the cleared set-point", .advance_ms = 1000, .grid = 0, .limit = 5, .out = 35,
             .want = 0},
        },
        lower(e));
    for (double s : e.state().arr) EXPECT_EQ(s, 0.0);
    EXPECT_EQ(e.state().follow_en, 0);
    EXPECT_EQ(e.state().anti_reflux_cnt, 0);
  }
  {
    SCOPED_TRACE("upper grid-check: 0 at once, the set-point kept");
    UpperGridCheckEngine e;
    run({
            {.name = "import over the ceiling", .grid_check = 1, .grid = 150, .limit = 100, .target = 90, .out = 0,
             .pmax = 200, .pmin = -200, .want = 60},
            reset_pass("reset 11 s on: the window clock restarts", 11000),
            {.name = "the same reading: no entry, the kept set-point", .advance_ms = 1000, .grid_check = 0,
             .grid = 150, .limit = 100, .target = 90, .out = 60, .pmax = 200, .pmin = -200, .want = 60},
        },
        upper_check(e));
    for (double s : e.state().arr) EXPECT_EQ(s, 0.0);
  }
  {
    SCOPED_TRACE("lower grid-check: 0 at once, the set-point kept and shared");
    cabinets(2);
    LowerGridCheckEngine e;
    run({
            {.name = "stale start: E 50, this cabinet's share 10 + 20", .grid_check = 1, .grid = 45, .limit = 5,
             .out = 10, .want = 30},
            reset_pass("reset 11 s on: the window clock restarts", 11000),
            {.name = "the same reading: no entry; E 50 from 30, ramped to 10 + 20", .advance_ms = 1000,
             .grid_check = 1, .grid = 45, .limit = 5, .out = 30, .want = 30},
        },
        lower_check(e));
  }
}

// ---- grid-check controllers -----------------------------------------------------------------------

TEST_F(Controllers, TheUpperGridCheckControllerEntersOnlyOnANewReading) {
  UpperGridCheckEngine e;
  run({
          {.name = "stale start below the target", .grid_check = 1, .grid = 80, .limit = 100, .target = 90,
           .out = 0, .pmax = 200, .pmin = -200, .want = -10},
          {.name = "grid over the ceiling but the reading repeats: no entry", .advance_ms = 1000, .grid_check = 1,
           .grid = 130, .limit = 100, .target = 90, .out = -10, .pmax = 200, .pmin = -200, .want = -10},
          {.name = "a new reading: 130 - 90 - 10", .advance_ms = 1000, .grid_check = 2, .grid = 130, .limit = 100,
           .target = 90, .out = -10, .pmax = 200, .pmin = -200, .want = 30},
      },
      upper_check(e));
}

// The ceiling is crossed at 149 and 150; while the correction is held the
// grid falls back between target and ceiling, and when the hold is over the
// window's maximum 150 gives a step of 60, of which each cabinet takes its
// share.
std::vector<Pass> share_after_hold(double want_last) {
  auto p = [](const char *name, double gc, double g, double want) {
    return Pass{.name = name, .advance_ms = 1000, .grid_check = gc, .grid = g, .limit = 100, .target = 90,
                .out = 0, .pmax = 200, .pmin = -200, .want = want};
  };
  std::vector<Pass> rows = {p("over the ceiling: 149 - 90", 1, 149, 59), p("follow pass: hold 2", 2, 150, 59),
                            p("hold 3", 3, 95, 59), p("hold 4", 4, 96, 59), p("hold 5", 5, 97, 59),
                            p("hold over: 150 - 90 shared", 6, 98, want_last)};
  rows[0].advance_ms = 0;
  return rows;
}

TEST_F(Controllers, TheUpperGridCheckControllerSharesAnIncreaseOverTheGroup) {
  for (const auto &[n, want] : std::vector<std::pair<int, double>>{{1, 60}, {3, 20}}) {
    SCOPED_TRACE(std::to_string(n) + " cabinets");
    cabinets(n);
    UpperGridCheckEngine e;
    run(share_after_hold(want), upper_check(e));
  }
}

TEST_F(Controllers, TheIncreaseIsSharedBeyondTheBandOrBeyondOneKilowatt) {
  cabinets(3);
  // A stale start at 95 between target 90 and ceiling 100 asks for 5 kW.
  const Pass p{.name = "stale start", .grid_check = 1, .grid = 95, .limit = 100, .target = 90, .out = 0,
               .pmax = 200, .pmin = -200};
  UpperGridCheckEngine twin(IncreaseGate::margin);
  UpperGridCheckEngine trace_load(IncreaseGate::one_kw);
  EXPECT_NEAR(upper_check(twin)(p), 5, kTol);             // 5 is inside the 10 kW band: not shared
  EXPECT_NEAR(upper_check(trace_load)(p), 5.0 / 3, kTol);  // beyond 1 kW: shared
}

TEST_F(Controllers, TheUpperGridCheckControllerLimitsAReductionToItsShare) {
  cabinets(2);
  UpperGridCheckEngine e;
  // Stale start at 50 below the target 90 while discharging 60: the whole
  // group would reduce by 40, this cabinet by 20.
  run({{.name = "reduction shared", .grid_check = 1, .grid = 50, .limit = 100, .target = 90, .out = 60,
        .pmax = 200, .pmin = -200, .want = 40}},
      upper_check(e));
}

struct CheckCase {
  const char *name;
  int cabinets;
  double grid, out, pmax, pmin, want;
};

TEST_F(Controllers, TheLowerGridCheckControllerSharesAndRampsItsCorrection) {
  // Each a stale first pass with the floor 5.
  for (const CheckCase &c : std::vector<CheckCase>{
           {"one cabinet, 10 to 60", 1, 55, 10, 300, -100, 60},
           {"one cabinet, step 50 just within a fifth of 250", 1, 55, 10, 250, -100, 60},
           {"one cabinet, ramp: a fifth of 200 on 10", 1, 55, 10, 200, -100, 50},
           {"two cabinets: 10 + 40 / 2", 2, 45, 10, 300, -100, 30},
           {"two cabinets, step 20 just within a fifth of 100", 2, 45, 10, 100, -100, 30},
           {"two cabinets, ramp: a fifth of 99 on 10", 2, 45, 10, 99, -100, 29.8},
           {"charge -30 over two cabinets", 2, -25, 0, 100, -100, -15},
           {"charge -30 on one cabinet", 1, -25, 0, 100, -100, -30},
           {"charge bounded by -20, then shared", 2, -25, 0, 100, -20, -10},
       }) {
    SCOPED_TRACE(c.name);
    cabinets(c.cabinets);
    LowerGridCheckEngine e;
    EXPECT_NEAR(e.step(1, c.grid, 5, 1.0, c.pmax, c.pmin, c.out, 0), c.want, kTol);
  }
}

TEST_F(Controllers, AChargingPcsMakesTheLowerGridCheckControllerCorrectAtOnce) {
  struct Case {
    double out;       // PCS power at the new reading
    double want;      // the result
    double followed;  // then the PCS at that result, the same reading
  };
  // Charging: the set-point itself moves to 20 - 5 - 10 (one cabinet's share
  // of a step that was not taken would give the same result, but would leave
  // the set-point at 15 once the PCS follows). Discharging: no correction.
  for (const Case &c : std::vector<Case>{{-10, 5, 5}, {10, 15, 15}}) {
    SCOPED_TRACE("PCS at " + std::to_string(c.out));
    LowerGridCheckEngine e;
    run({
            {.name = "stale start: 20 - 5", .grid_check = 1, .grid = 20, .limit = 5, .out = 0, .want = 15},
            {.name = "grid above 0, one sample above the reference", .advance_ms = 1000, .grid_check = 2,
             .grid = 21, .limit = 5, .out = c.out, .want = c.want},
            {.name = "the PCS follows", .advance_ms = 1000, .grid_check = 2, .grid = 21, .limit = 5,
             .out = c.followed, .want = c.want},
        },
        lower_check(e));
  }
}

TEST_F(Controllers, ALowerGridCheckCallThatDoesNotEnterStillSharesRampsAndClamps) {
  cabinets(2);
  LowerGridCheckEngine e;
  run({
          {.name = "stale start: E 50, share 30", .grid_check = 1, .grid = 45, .limit = 5, .out = 10, .want = 30},
          {.name = "same reading", .advance_ms = 1000, .grid_check = 1, .grid = 45, .limit = 5, .out = 10,
           .want = 30},
          {.name = "same reading, bound 40: share 30 ramped to 10 + 8", .advance_ms = 1000, .grid_check = 1,
           .grid = 45, .limit = 5, .out = 10, .pmax = 40, .want = 18},
          {.name = "same reading, no discharge allowed", .advance_ms = 1000, .grid_check = 1, .grid = 45,
           .limit = 5, .out = 10, .pmax = 0, .want = 0},
      },
      lower_check(e));
}

// ---- every result within its bounds ---------------------------------------------------------------

// One fresh copy of each engine, with the arguments its call takes beside
// the common ones.
struct Engines {
  struct Entry {
    const char *name;
    Call call;
    bool takes_grid_check;
    bool takes_target;
    bool floor;  // a lower (anti-backflow) controller
  };
  LowerEngine lower_e;
  UpperEngine upper_e;
  UpperGridCheckEngine twin_e;
  UpperGridCheckEngine trace_load_e{IncreaseGate::one_kw};
  LowerGridCheckEngine lower_check_e;
  std::vector<Entry> all() {
    return {{"lower", lower(lower_e), false, false, true},
            {"upper", upper(upper_e), false, true, false},
            {"upper grid-check", upper_check(twin_e), true, true, false},
            {"upper grid-check, 1 kW", upper_check(trace_load_e), true, true, false},
            {"lower grid-check", lower_check(lower_check_e), true, false, true}};
  }
};

TEST_F(Controllers, NoResultLeavesItsBoundsAndNoneChangesTheSignTheyAllow) {
  cabinets(3);
  struct Bounds {
    double pmax, pmin;
  };
  for (const Bounds &b : std::vector<Bounds>{{0, -100}, {100, 0}, {50, -80}, {0, 0}}) {
    SCOPED_TRACE("bounds " + std::to_string(b.pmin) + " .. " + std::to_string(b.pmax));
    Engines engines;
    for (const Engines::Entry &en : engines.all()) {
      SCOPED_TRACE(en.name);
      std::mt19937 rng(11);
      std::uniform_real_distribution<double> grid(-300, 300), out(-150, 150), limit(-50, 150), gap(0, 40);
      std::uniform_int_distribution<int> step(0, 3), roll(0, 49);
      for (int i = 0; i < 1500; ++i) {
        clock_->advance(500 * step(rng));
        Pass p{.name = "random"};
        if (roll(rng) == 0) {
          p = reset_pass("reset");
        } else {
          p.grid_check = std::round(grid(rng));
          p.grid = roll(rng) < 10 ? 0.0 : std::round(grid(rng));
          p.limit = std::round(limit(rng));
          p.target = p.limit - std::round(gap(rng));
          p.out = std::round(out(rng));
          p.pmax = b.pmax;
          p.pmin = b.pmin;
        }
        const double r = en.call(p);
        ASSERT_TRUE(r <= b.pmax && r >= b.pmin) << "pass " << i << " gave " << r;
      }
    }
  }
}

// ---- arguments that are not numbers ---------------------------------------------------------------

// (A floor's grid reading that is not a number is no measurement:
// ANonNumericReadingTakesAFloorsDischargeTo0AndACeilingHolds.)
TEST_F(Controllers, AnArgumentThatIsNotANumberHoldsTheSetPointAndLeavesTheStateAlone) {
  cabinets(2);
  // The same history on two fresh copies, one of them also called with a
  // bad value in every position in turn; each later pass must agree.
  const std::vector<Pass> history = {
      {.name = "1", .grid_check = 1, .grid = -10, .limit = 5, .target = -20, .out = 50},
      {.name = "2", .advance_ms = 1000, .grid_check = 2, .grid = 3, .limit = 5, .target = -20, .out = 30},
      {.name = "3", .advance_ms = 1000, .grid_check = 3, .grid = 130, .limit = 100, .target = 90, .out = 20},
      {.name = "4", .advance_ms = 12000, .grid_check = 4, .grid = 60, .limit = 100, .target = 90, .out = 20},
      {.name = "5", .advance_ms = 1000, .grid_check = 5, .grid = -40, .limit = 5, .target = 0, .out = -20},
  };
  // Which argument is spoilt; the first two only where the call takes them.
  enum Arg { grid_check, target, grid, limit, out, filter, pmax, pmin };
  auto spoil = [](Pass &p, Arg a, double v) {
    double *field[] = {&p.grid_check, &p.target, &p.grid, &p.limit, &p.out, &p.filter, &p.pmax, &p.pmin};
    *field[a] = v;
  };
  for (double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE("bad value " + std::to_string(bad));
    Engines clean, spoilt;
    const auto clean_calls = clean.all();
    const auto spoilt_calls = spoilt.all();
    for (std::size_t k = 0; k < clean_calls.size(); ++k) {
      const Engines::Entry &en = spoilt_calls[k];
      SCOPED_TRACE(en.name);
      for (std::size_t i = 0; i < history.size(); ++i) {
        clock_->advance(history[i].advance_ms);
        const double want = clean_calls[k].call(history[i]);
        const double last = en.call(history[i]);
        ASSERT_DOUBLE_EQ(last, want) << "pass " << i;
        for (Arg a : {grid_check, target, grid, limit, out, filter, pmax, pmin}) {
          if ((a == grid_check && !en.takes_grid_check) || (a == target && !en.takes_target)) continue;
          if (en.floor && (a == grid_check || a == grid)) continue;
          SCOPED_TRACE("argument " + std::to_string(a));
          Pass p = history[i];
          spoil(p, a, bad);
          const double held = en.call(p);
          // The held set-point, within the bounds that are numbers (a bound
          // that is not counts as 0).
          const double hi = std::isfinite(p.pmax) ? p.pmax : 0;
          const double lo = std::isfinite(p.pmin) ? p.pmin : 0;
          ASSERT_TRUE(held <= hi && held >= lo) << held;
          if (a != pmax && a != pmin) {
            ASSERT_DOUBLE_EQ(held, last);
          }
        }
      }
    }
  }
}

// A floor cannot prevent export without a measurement: a grid reading that
// is not a number takes its discharge to 0 and holds a charge; a ceiling
// holds. A reading again, the floor corrects from the PCS power when its
// window next asks for it.
TEST_F(Controllers, ANonNumericReadingTakesAFloorsDischargeTo0AndACeilingHolds) {
  LowerEngine discharging, charging;
  LowerGridCheckEngine check;
  UpperEngine ceiling;
  UpperGridCheckEngine twin;
  {
    SCOPED_TRACE("lower, discharging");
    run({
            {.name = "stale start: 20 - 5 + 0", .grid = 20, .limit = 5, .out = 0, .want = 15},
            {.name = "not a number: no discharge", .advance_ms = 1000, .grid = kNaN, .limit = 5, .out = 15,
             .want = 0},
            {.name = "infinite", .advance_ms = 1000, .grid = kInf, .limit = 5, .out = 15, .want = 0},
            {.name = "minus infinite", .advance_ms = 1000, .grid = -kInf, .limit = 5, .out = 15, .want = 0},
            {.name = "the reading back, the same: nothing new", .advance_ms = 1000, .grid = 20, .limit = 5,
             .out = 0, .want = 0},
            {.name = "a new reading, below the reference once", .advance_ms = 1000, .grid = 19, .limit = 5,
             .out = 0, .want = 0},
            {.name = "stale: 19 - 5 + 0", .advance_ms = 11000, .grid = 19, .limit = 5, .out = 0, .want = 14},
        },
        lower(discharging));
  }
  {
    SCOPED_TRACE("lower, charging");
    run({
            {.name = "export while charging 20: -10 - 5 - 20", .grid = -10, .limit = 5, .out = -20, .want = -35},
            {.name = "not a number: the charge held", .advance_ms = 1000, .grid = kNaN, .limit = 5, .out = -35,
             .want = -35},
        },
        lower(charging));
  }
  {
    SCOPED_TRACE("lower grid-check");
    run({
            {.name = "stale start: 45 - 5 + 10, ramped to 10 + 20", .grid_check = 1, .grid = 45, .limit = 5,
             .out = 10, .want = 30},
            {.name = "the raw reading not a number", .advance_ms = 1000, .grid_check = kNaN, .grid = 45,
             .limit = 5, .out = 30, .want = 0},
            {.name = "the shared reading not a number", .advance_ms = 1000, .grid_check = 2, .grid = kNaN,
             .limit = 5, .out = 30, .want = 0},
            {.name = "the reading back, the same: no discharge", .advance_ms = 1000, .grid_check = 1, .grid = 45,
             .limit = 5, .out = 0, .want = 0},
        },
        lower_check(check));
  }
  {
    SCOPED_TRACE("upper, discharging as a ceiling");
    run({
            {.name = "over the trigger: 540 - 500", .grid = 540, .limit = 530, .target = 500, .out = 0,
             .pmin = 0, .want = 40},
            {.name = "not a number: held", .advance_ms = 1000, .grid = kNaN, .limit = 530, .target = 500,
             .out = 40, .pmin = 0, .want = 40},
        },
        upper(ceiling));
  }
  {
    SCOPED_TRACE("upper grid-check");
    run({
            {.name = "over the ceiling: 150 - 90", .grid_check = 1, .grid = 150, .limit = 100, .target = 90,
             .out = 0, .pmax = 200, .pmin = -200, .want = 60},
            {.name = "not a number: held", .advance_ms = 1000, .grid_check = kNaN, .grid = 150, .limit = 100,
             .target = 90, .out = 60, .pmax = 200, .pmin = -200, .want = 60},
        },
        upper_check(twin));
  }
}

// A reading that stands, bit for bit, for longer than the stale window
// while the PCS it steers moves by more than the meter's resolution is
// frozen: no measurement. Each controller with the PCS following its
// result every 500 ms for 120 s on a site whose load is fixed:
// - frozen: the reading stays what it was before the PCS moved. The result
//   never moves further from 0 than the first one (what the last moving
//   reading justified) nor changes its sign; from the first stale window on
//   a floor gives up its discharge and a ceiling holds, with one warning.
//   Then the meter thaws (the load has moved by 1 kW meanwhile) and the
//   controller settles as a live one does.
// - control: the reading moves as the PCS moves and the controller settles
//   the grid on its level (load - level), with no warning.
TEST_F(Controllers, AFrozenReadingIsNoMeasurement) {
  struct Case {
    double limit, target, pmax, pmin;
    double load;    // grid = load - PCS power
    double level;   // where the controller puts the grid
    double first;   // the first result
    double frozen;  // the result from the first stale window on
  };
  const Case cases[] = {
      {5, 0, 200, 0, 55, 5, 50, 0},              // lower: a floor of 5
      {100, 95, 0, -100, 80, 95, -15, -15},      // upper: charging under a ceiling of 100
      {100, 90, 200, -200, 150, 90, 60, 60},     // upper grid-check: discharging over the ceiling
      {100, 90, 200, -200, 150, 90, 60, 60},     // the same, increases shared beyond 1 kW
      {5, 0, 200, 0, 55, 5, 40, 0},              // lower grid-check: a floor of 5, ramped
  };
  const std::string kWarning = "a frozen reading, no measurement";
  for (bool frozen : {true, false}) {
    Engines engines;
    const auto all = engines.all();
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Case &c = cases[k];
      SCOPED_TRACE(std::string(all[k].name) + (frozen ? ", frozen" : ", control"));
      vb::LogCapture cap;
      double out = 0, result = 0;
      auto step = [&](double reading) {
        Pass p{.name = "pass", .grid_check = reading, .grid = reading, .limit = c.limit, .target = c.target,
               .out = out, .pmax = c.pmax, .pmin = c.pmin};
        clock_->advance(500);
        result = all[k].call(p);
        out = result;  // the PCS follows
      };
      const double frozen_reading = c.load;  // the PCS at 0
      for (int i = 0; i < 240; ++i) {
        SCOPED_TRACE("pass at " + std::to_string(500 * (i + 1)) + " ms");
        step(frozen ? frozen_reading : c.load - out);
        if (i == 0) {
          ASSERT_NEAR(result, c.first, kTol);
        }
        if (frozen) {
          ASSERT_LE(std::fabs(result), std::fabs(c.first) + kTol);
          ASSERT_GE(result * c.first, 0.0) << "the sign flipped";
          if (i >= 22) {
            ASSERT_NEAR(result, c.frozen, kTol);
          }
        }
      }
      if (frozen) {
        EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, kWarning), 1);
        for (int i = 0; i < 60; ++i) step(c.load + 1 - out);
        EXPECT_NEAR(result, c.load + 1 - c.level, kTol) << "thawed";
      } else {
        EXPECT_NEAR(result, c.load - c.level, kTol) << "settled";
        EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, kWarning), 0);
      }
    }
  }
}

// A reading that stood for longer than the stale window while the PCS
// stood is a measurement, and so is the same reading a pass after the PCS
// moved: the meter shows a PCS move at its next poll. Here the PCS does not
// follow the set-point at first, then follows the stale window's
// correction one pass before the meter shows it.
TEST_F(Controllers, AReadingThatLagsThePcsByAPollIsNotFrozen) {
  LowerEngine e;
  vb::LogCapture cap;
  run({
          {.name = "stale start: 20 - 5 + 15", .grid = 20, .limit = 5, .out = 15, .want = 30},
          {.name = "the PCS stands", .advance_ms = 5000, .grid = 20, .limit = 5, .out = 15, .want = 30},
          {.name = "11 s: stale, 20 - 5 + 15", .advance_ms = 6000, .grid = 20, .limit = 5, .out = 15, .want = 30},
          {.name = "the PCS follows, the meter not yet", .advance_ms = 500, .grid = 20, .limit = 5, .out = 30,
           .want = 30},
          {.name = "the meter shows it", .advance_ms = 500, .grid = 5, .limit = 5, .out = 30, .want = 30},
      },
      lower(e));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "a frozen reading"), 0);
}

// ---- the named copies -----------------------------------------------------------------------------

TEST_F(Controllers, TwoNamedCopiesKeepSeparateStates) {
  const Call a = [](const Pass &p) { return antiReflux_A(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag); };
  const Call b = [](const Pass &p) { return antiReflux_B(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag); };
  settle_named({a, b});
  LowerEngine alone_a, alone_b;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> grid(-6, 10), step(0, 2);
  double out_a = 0, out_b = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    clock_->advance(500 * step(rng));
    const Pass pa{.name = "A", .grid = 3.0 * grid(rng), .limit = 5, .out = out_a};
    const Pass pb{.name = "B", .grid = -2.0 * grid(rng), .limit = 2, .out = out_b, .pmax = 60, .pmin = -60};
    const double ra = a(pa);
    const double rb = b(pb);
    ASSERT_DOUBLE_EQ(ra, lower(alone_a)(pa));
    ASSERT_DOUBLE_EQ(rb, lower(alone_b)(pb));
    out_a = ra;
    out_b = rb;
  }
}

class TraceFile : public Controllers {
 protected:
  TraceFile() { std::filesystem::create_directories(root_.path("/tmp")); }
  ~TraceFile() override {
    ud_log_Level = 0;
    UD_log_update_en();
  }
  void mask(long level) {
    ud_log_Level = level;
    UD_log_update_en();
  }
  std::string file() const { return root_.path("/tmp/antiReflux.log"); }

  vb::test::TempRoot root_;
};

TEST_F(TraceFile, TheAntiBackflowTraceIsWrittenOnlyWhileItsMaskBitIsSet) {
  const Call call = [](const Pass &p) {
    return antiReflux(p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag);
  };
  mask(0);
  settle_named({call});  // the first call makes the buffer
  run({{.name = "off: export corrects", .grid = -10, .limit = 5, .out = 50, .want = 35}}, call);
  EXPECT_FALSE(vb::test::exists(file()));

  mask(2);  // the microgrid engines' bit only
  run({{.name = "other bit", .advance_ms = 1000, .grid = -9, .limit = 5, .out = 35, .want = 21}}, call);
  EXPECT_FALSE(vb::test::exists(file()));

  mask(1);
  run({{.name = "on", .advance_ms = 1000, .grid = -10, .limit = 5, .out = 21, .want = 6}}, call);
  EXPECT_EQ(vb::test::slurp(file()),
            "grid_power = -10.000000, anti_reflux = 5.000000, filter = 1.000000, pcs_max_output = 100.000000, "
            "pcs_min_output = -100.000000, pcs_output = 21.000000, flag = 0\n"
            "\n期望功率:6.000000\n限制后功率:6.000000");

  mask(0);
  std::filesystem::remove(file());
  call({.name = "off again", .advance_ms = 1000, .grid = -8, .limit = 5, .out = 6});
  EXPECT_FALSE(vb::test::exists(file()));
}

TEST_F(TraceFile, TheLowerGridCheckTraceHoldsTheValueItReturns) {
  cabinets(2);
  const Call call = [](const Pass &p) {
    return antiReflux_Reverse_C(p.grid_check, p.grid, p.limit, p.filter, p.pmax, p.pmin, p.out, p.flag);
  };
  mask(1);
  // A reset opens no buffer; the first pass does, under the mask in force.
  call(reset_pass("reset"));
  run({{.name = "stale: E 45 - 5 + 10, this cabinet's share 30", .advance_ms = 11000, .grid_check = 7,
        .grid = 45, .limit = 5, .out = 10, .want = 30}},
      call);
  EXPECT_EQ(vb::test::slurp(file()), "\n期望功率:30.000000\n限制后功率:30.000000");
}

// ---- log lines ------------------------------------------------------------------------------------

class Lines : public Controllers {
 protected:
  Lines() { vb::business_log_reset_for_test(); }
  // Area-180 lines containing needle.
  int business(const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : cap_.lines(vb::LOG_STREAM_BUSINESS))
      if (l.text.find("id[180]:") != std::string::npos && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  int program(int level, const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : cap_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  vb::LogCapture cap_;
};

TEST_F(Lines, EachCopyWritesItsOwnOperatorLines) {
  antiReflux(-11, 5, 1.0, 100, -100, 50, 0);
  EXPECT_EQ(business("[算法]: 防逆流算法 Grid Power: -11.00 Anti Reflux: 5.00 Filter: 1.00 PCS Max Output: 100.00 "
                     "PCS Min Output: -100.00 PCS Output: 50.00 Flag: 0"),
            1);
  EXPECT_EQ(business("[算法]: 防逆流算法 期望功率:"), 1);
  EXPECT_EQ(business("[算法]: 防逆流算法 限制后功率:"), 1);

  cap_.clear();
  antiReflux_A(-11, 5, 1.0, 100, -100, 50, 0);
  xl_antiReflux_B(120, 100, 1.0, 100, -100, -50, 95, 0);
  antiReflux_Reverse(1, 40, 5, 1.0, 100, -100, 0, 0);
  xl_antiReflux_Twin(1, 120, 100, 1.0, 100, -100, -50, 95, 0);
  EXPECT_EQ(business(""), 0);

  xn_antiReflux(-11, 0, 1.0, 100, -100, 50, 5, 0);
  EXPECT_EQ(business("PCS Output: 50.00 _Anti Reflux: 5.00 Flag: 0"), 1);
  xl_antiReflux(121, 100, 1.0, 100, -100, -50, 95, 0);
  EXPECT_EQ(business("[算法]: 变压器保护算法 Grid Power: 121.00 Pmlmax: 100.00 Filter: 1.00 PCS Max Output: 100.00 "
                     "PCS Min Output: -100.00 PCS Output: -50.00 _Pmlmax: 95.00 Flag: 0"),
            1);
  xl_LV_antiReflux(122, 100, 1.0, 100, -100, -50, 95, 0);
  EXPECT_EQ(business("[算法]: 低压侧变压器保护算法 Grid Power: 122.00"), 1);
  antiReflux_TraceLoad(1, 41, 5, 1.0, 100, -100, 0, 0);
  EXPECT_EQ(business("[算法]: 负荷跟踪算法 Grid Power: 41.00 Anti Reflux: 5.00"), 1);
  EXPECT_EQ(business("[算法]: 负荷跟踪算法 期望功率:"), 1);
  EXPECT_EQ(business("[算法]: 负荷跟踪算法 限制后功率:"), 1);
}

TEST_F(Lines, CorrectionsAreNamedInTheProgramLog) {
  g_ems_log_level = LOG_DEBUG;
  LowerEngine low;
  low.step(-10, 5, 1.0, 100, -100, 50, 0);
  EXPECT_EQ(program(LOG_DEBUG, "逆流触发 time_new = "), 1);
  UpperEngine up;
  up.step(120, 100, 1.0, 100, -100, -50, 95, 0);
  EXPECT_EQ(program(LOG_DEBUG, "过需量触发 time_new = "), 1);
  LowerGridCheckEngine check;
  check.step(1, 20, 5, 1.0, 100, -100, 0, 0);
  EXPECT_EQ(program(LOG_NOTICE, "功率调整"), 1);
  EXPECT_EQ(program(LOG_NOTICE, "return power = 15.000000"), 1);
}

TEST_F(Lines, ABadArgumentIsReportedOncePerRun) {
  LowerEngine e;
  for (int i = 0; i < 3; ++i) e.step(kNaN, 5, 1.0, 100, -100, 0, 0);
  e.step(1, 5, 1.0, 100, -100, 0, 0);
  e.step(kNaN, 5, 1.0, 100, -100, 0, 0);
  EXPECT_EQ(program(LOG_WARNING, "is not a number"), 2);
}

// ---- the reactive-aware ceiling -------------------------------------------------------------------

TEST_F(Lines, TheDemandCeilingLeavesRoomForTheReactivePower) {
  struct Case {
    const char *name;
    double demand;
    double pmlmax;
    int k1;
    double reactive;
    double want;
    bool warning;
  };
  for (const Case &c : std::vector<Case>{
           {"sqrt(500^2 - 300^2) below the demand limit", 1000, 500, 100, 300, 400, false},
           {"the demand limit below it", 350, 500, 100, 300, 350, false},
           {"signs do not matter", 1000, -500, 100, -300, 400, false},
           {"reactive beyond the apparent power", 1000, 500, 100, 600, 0, false},
           {"80 % of 500 with no reactive power", 1000, 500, 80, 0, 400, false},
           {"K1 0 allows nothing", 1000, 500, 0, 0, 0, false},
           {"K1 150 is out of range", 350, 500, 150, 300, 350, true},
           {"K1 -1 is out of range", 350, 500, -1, 300, 350, true},
           {"unbounded demand limit", kInf, 500, 100, 300, 400, false},
           {"unknown demand limit", kNaN, 500, 100, 300, 400, false},
           {"unknown reactive power", 350, 500, 100, kNaN, 350, false},
           {"unknown apparent power", 350, kNaN, 100, 300, 350, false},
           {"nothing known", kNaN, kNaN, 100, kNaN, 0, false},
           {"nothing known, K1 out of range", kNaN, 500, 150, 300, 0, true},
       }) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    EXPECT_NEAR(apply_pmlmax_activepower_limit(c.demand, c.pmlmax, c.k1, c.reactive), c.want, kTol);
    EXPECT_EQ(program(LOG_WARNING, "异常需量控制系数 K1=" + std::to_string(c.k1) + " demand_limit="),
              c.warning ? 1 : 0);
  }
}

}  // namespace
