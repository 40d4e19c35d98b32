// The demand strategy pass by pass on the cabinet fixture: the time window,
// the charge limits, the demand controller against the upper engine it
// copies, the discharge above the threshold, the threshold swap, the
// behaviour changes, the charge protections and their combination, the
// output step and the loop.
//
// Where a pass hands its inputs to a grid-limit controller, the expected
// set-point is what a fresh copy of that controller gives for the arguments
// the strategy must pass; the named copies are made new before each test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "group/discovery.h"
#include "microgrid/model/model.h"
#include "platform/log.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/demand_strategy.h"
#include "strategy/plan_strategy.h"
#include "strategy/reactive_limit.h"
#include "strategy/group_fake.h"
#include "strategy/output_probe.h"
#include "support/cycle_table.h"
#include "support/test_support.h"

namespace {

using vb::strategy::DemandEngine;
using vb::strategy::DemandStrategy;
using vb::strategy::share_limit;
using vb::strategy::UpperEngine;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::run_cycles;

constexpr double kTol = 1e-4;  // "EMS.SetPower" is a single-precision tag

using vb::test::Group;
using vb::test::install_group;

// ---- the site ------------------------------------------------------------------------------------

int64_t at(int h, int m, int s) { return vb::test::utc_ms(2027, 3, 10, h, m, s); }

// One cabinet with its grid and low-voltage meters at noon (UTC), discharge
// threshold 500, charge start power 300, DA 30, charge and discharge at
// most 500, the demand window all day, every protection off, and the
// strategy entered. The devices of every site of the process stay on one
// channel, which holds 256: a table of cases starts again on one site
// (restart) rather than building a site a case.
class DemandSite {
 public:
  DemandSite()
      : c({vb::test::pcs_device("PCS"), vb::test::meter_device("GRID_METER", "GRID"),
           vb::test::meter_device("TRAS_LV_METER", "TRAS_LV"), vb::test::bms_device()}),
        saved_cfg_(g_usercfg_variant),
        saved_level_(g_ems_log_level) {
    tzset();
    g_ems_log_level = LOG_DEBUG;
    restart();
  }
  ~DemandSite() {
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    g_usercfg_variant = saved_cfg_;
    g_ems_log_level = saved_level_;
  }

  // The settings, inputs and controllers as new, and the strategy entered
  // again.
  void restart() {
    strategy.reset();
    c.clock.clock->set_epoch_ms(at(12, 0, 0));
    g_usercfg_variant = saved_cfg_;
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.ControlMode = 1;
    cfg.StratagyType = 1;
    cfg.K1 = cfg.K3 = cfg.K4 = 100;
    cfg.Pmlmax = 1000;
    cfg.PLVmlmax = 1000;
    cfg.MaxDemand = 0;
    cfg.EnProtectTransf = 0;
    cfg.EnProtectTrasLV = 0;
    c.set_ems("chargeMaxPower", 500);
    c.set_ems("dischargeMaxPower", 500);
    c.set_ems("dischargeThreshold", 500);
    c.set_ems("chargeStartPower", 300);
    c.set_ems("DynamicAugmentation", 30);
    window(0, 0, 23, 59);
    c.set_ems("Adjpreriod", 0);
    c.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
    c.set_ems("SetRePower", 0, TYPE_TAG_FLOAT);
    install_group({});
    grid(0);
    pcs(0);
    c.report("TRAS_LV_METER", "ActivePower", 0);
    c.report("TRAS_LV_METER", "ReactivePower", 0);
    microgrid::microgrid_ctrl.rea_flt_hv = {};
    microgrid::microgrid_ctrl.rea_flt_lv = {};
    antiReflux_restart_for_test();
    demand_antiReflux_restart_for_test();
    // Entered on a whole second of the monotonic clock.
    c.clock.clock->advance((1000 - static_cast<int64_t>(vb::clock().mono_ms() % 1000)) % 1000);
    strategy.emplace(get_pcs_ctrl_var());
    c.settle_all();
  }

  void window(int sh, int sm, int eh, int em) {
    c.set_ems("DemandStartHour", sh);
    c.set_ems("DemandStartMin", sm);
    c.set_ems("DemandEndHour", eh);
    c.set_ems("DemandEndMin", em);
  }
  void grid(double p, double q = 0) {
    c.report("GRID_METER", "ActivePower", p);
    c.report("GRID_METER", "ReactivePower", q);
  }
  void pcs(double p) { c.report("PCS", "ActivePower", p); }
  // One pass a second after the last (so that each pass sends with
  // "Adjpreriod" 0); the set-point it showed in "EMS.SetPower".
  double pass(int64_t advance_ms = 1000) {
    c.clock.clock->advance(advance_ms);
    EXPECT_TRUE(strategy->pass());
    c.settle_all();
    return c.ems_value("SetPower");
  }
  int flag() const { return strategy->flag(); }
  // A cycle row of one pass with the grid and PCS powers reported first.
  CycleRow row(std::string name, int64_t advance_ms, double grid_kw, double pcs_kw,
               std::map<std::string, double> tags) {
    return {std::move(name), advance_ms,
            [this, grid_kw, pcs_kw](CabinetSite &) {
              grid(grid_kw);
              pcs(pcs_kw);
            },
            [this] { ASSERT_TRUE(strategy->pass()); }, std::move(tags), {}};
  }

  vb::test::ScopedEnv tz{"TZ", "UTC"};
  CabinetSite c;
  std::optional<DemandStrategy> strategy;

 private:
  usercfg_variant_t saved_cfg_;
  int saved_level_;
};

// ---- the window and the settings ----------------------------------------------------------------

// The local time (UTC) of a manual clock, the settings restored and the
// program log captured: all the window and the settings need, no site.
struct LocalDay {
  LocalDay() : saved_cfg(g_usercfg_variant), saved_level(g_ems_log_level) {
    tzset();
    g_ems_log_level = LOG_DEBUG;
  }
  ~LocalDay() {
    g_usercfg_variant = saved_cfg;
    g_ems_log_level = saved_level;
  }
  void set(int h, int m, int s) { clock->set_epoch_ms(at(h, m, s)); }
  int program(const std::string &needle) const { return cap.count(vb::LOG_STREAM_PROGRAM, needle); }

  vb::test::ScopedEnv tz{"TZ", "UTC"};
  vb::ScopedManualClock clock;
  vb::LogCapture cap;
  usercfg_variant_t saved_cfg;
  int saved_level;
};

TEST(DemandWindow, BothEndsAreInsideAndAWindowPastMidnightNeverMatches) {
  LocalDay day;
  struct Row {
    int h, m, sec;
    int sh, eh;
    int want;
  };
  const Row rows[] = {
      {8, 0, 0, 8, 18, 1},   {18, 0, 0, 8, 18, 1},  {18, 0, 1, 8, 18, 0}, {7, 59, 59, 8, 18, 0},
      {12, 30, 0, 8, 18, 1}, {22, 0, 0, 22, 6, 0},  {23, 0, 0, 22, 6, 0}, {3, 0, 0, 22, 6, 0},
      {6, 0, 0, 22, 6, 0},
  };
  for (const Row &r : rows) {
    day.set(r.h, r.m, r.sec);
    EXPECT_EQ(is_time_in_range(r.sh, 0, 0, r.eh, 0, 0), r.want)
        << r.h << ":" << r.m << ":" << r.sec << " in " << r.sh << "-" << r.eh;
  }
}

TEST(DemandSettings, TheDemandWindowAndTheDemandParameters) {
  LocalDay day;
  demand_param_t &d = g_usercfg_variant.demand_param;
  d.charge_startpower = 120;
  d.discharge_threshold = 480;
  d.tou_seg[0].StHour = 8;
  d.tou_seg[0].StMin = 0;
  d.tou_seg[0].EnHour = 18;
  d.tou_seg[0].EnMin = 0;
  EXPECT_EQ(update_charge_startpower(), 120);
  EXPECT_EQ(update_discharge_threshold(), 480);
  day.set(12, 0, 0);
  EXPECT_EQ(update_demand_change_plan(get_pcs_ctrl_var()), 1);
  EXPECT_EQ(day.program("demand charge plan taked"), 1);
  day.set(19, 0, 0);
  EXPECT_EQ(update_demand_change_plan(get_pcs_ctrl_var()), 0);
  EXPECT_EQ(day.program("demand charge plan no"), 1);
}

TEST(DemandLimits, TheMaximumDemandCapsTheCeilingAndLowersTheTarget) {
  struct Row {
    const char *name;
    double start, da;
    bool demand;
    double max_demand, pmlmax, q;
    double limit, want_start;
  };
  const Row rows[] = {
      {"MaxDemand above start + DA", 350, 30, true, 400, 1000, 0, 380, 350},
      {"MaxDemand below start + DA", 350, 80, true, 400, 1000, 0, 400, 320},
      {"no demand protection: start + DA", 350, 80, false, 400, 1000, 0, 430, 350},
      {"a small transformer caps the ceiling", 350, 30, true, 400, 360, 0, 360, 350},
      {"reactive power shrinks the transformer", 350, 30, true, 400, 400, 240, 320, 320},  // sqrt(400² - 240²)
      {"never a ceiling below 0", -50, 30, false, 0, 1000, 0, 0, -50},
      {"no maximum demand yet", 350, 30, true, 0, 1000, 0, 0, -30},
  };
  for (const Row &r : rows) {
    const vb::strategy::DemandLimits got =
        vb::strategy::demand_charge_limits(r.start, r.da, r.demand, r.max_demand, r.pmlmax, 100, r.q);
    EXPECT_NEAR(got.limit, r.limit, 1e-9) << r.name;
    EXPECT_NEAR(got.start, r.want_start, 1e-9) << r.name;
  }
}

// ---- the demand controller ----------------------------------------------------------------------

// The demand controller and the upper engine on the same inputs, a call a
// row; trigger 530, target 500, bounds 0 to 100.
struct EnginePair {
  vb::ScopedManualClock clock;
  DemandEngine demand;
  UpperEngine upper;
  std::pair<double, double> step(int64_t advance_s, double g, double out, int flag = 0) {
    clock->advance(advance_s * 1000);
    const double hi = flag == 1 ? 0 : 100;
    const double u = flag == 1 ? 0 : 530, b = flag == 1 ? 0 : 500;
    return {demand.step(g, u, 1, hi, 0, out, b, flag), upper.step(g, u, 1, hi, 0, out, b, flag)};
  }
};

TEST(DemandController, AwayFromStalePassesItIsTheUpperEngine) {
  EnginePair e;
  struct Row {
    const char *name;
    int64_t advance_s;
    double g, out;
    int flag;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"over the trigger: at once", 0, 540, 0, 0, 40},
      {"held after the correction", 1, 500, 40, 0, 40},
      {"held", 1, 501, 40, 0, 40},
      {"held", 1, 502, 40, 0, 40},
      {"held", 1, 503, 40, 0, 40},
      {"the hold ends: a sustained rise", 1, 504, 40, 0, 44},
      {"not a number: held", 1, nan, 44, 0, 44},
      {"a reset", 1, 0, 0, 1, 0},
      {"one sample in the band", 1, 520, 0, 0, 0},
      {"two", 1, 521, 0, 0, 0},
      {"three: adjusted", 1, 522, 0, 0, 22},
  };
  for (const Row &r : rows) {
    const auto [demand, upper] = e.step(r.advance_s, r.g, r.out, r.flag);
    EXPECT_NEAR(demand, r.want, 1e-9) << r.name;
    EXPECT_NEAR(upper, r.want, 1e-9) << r.name;
  }
}

TEST(DemandController, AStalePassIsHeldAndItsRefillKeepsTheReference) {
  EnginePair e;
  e.step(0, 540, 0);  // a trigger: 40, following
  e.step(1, 500, 40);  // the hold begins
  // The window stands for more than 10 s and the import moves: the upper
  // engine corrects, the demand controller holds.
  const auto [demand, upper] = e.step(11, 510, 40);
  EXPECT_NEAR(upper, 50, 1e-9);
  EXPECT_NEAR(demand, 40, 1e-9);
  for (double x : e.demand.state().arr) EXPECT_EQ(x, 510) << "the stale window is refilled";
  EXPECT_EQ(e.demand.state().ref, 540) << "and the reference stays";
  EXPECT_EQ(e.upper.state().ref, 510);
  // Every later pass is stale too and uses up the hold; then it corrects.
  EXPECT_NEAR(e.step(1, 510, 40).first, 40, 1e-9);
  EXPECT_NEAR(e.step(1, 510, 40).first, 40, 1e-9);
  EXPECT_NEAR(e.step(1, 510, 40).first, 50, 1e-9);
}

// ---- discharge ----------------------------------------------------------------------------------

TEST(DemandDischarge, AnImportPastTheThresholdAndDADischargesAtOnce) {
  DemandSite s;
  s.grid(540);
  s.pcs(0);
  EXPECT_NEAR(s.pass(), 40, kTol);
  EXPECT_EQ(s.flag(), 1);
}

TEST(DemandDischarge, AnImportBetweenThresholdAndTriggerWaitsForASustainedRiseOrAStaleWindow) {
  struct Case {
    const char *name;
    std::vector<double> grid;  // a pass a second after the first at 520
    double want;
  };
  const Case cases[] = {
      {"a rise", {521, 522}, 22},
      {"a stale window", {520, 520, 520, 520, 520, 520, 520, 520, 520, 520, 520}, 20},
  };
  DemandSite s;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s.restart();
    s.pcs(0);
    // The behaviour's change resets the controller, whose window is then
    // fresh: nothing yet.
    s.grid(520);
    EXPECT_NEAR(s.pass(), 0, kTol);
    ASSERT_EQ(s.flag(), 1);
    for (std::size_t i = 0; i < k.grid.size(); ++i) {
      s.grid(k.grid[i]);
      EXPECT_NEAR(s.pass(), i + 1 == k.grid.size() ? k.want : 0, kTol) << "pass " << i;
    }
  }
}

TEST(DemandDischarge, AGroupSharesTheImportAndTheLimits) {
  DemandSite s;
  Group g;
  g.cabinets = 2;
  g.peers_pcs = 30;
  g.peers_k3 = 100;  // k = 0.5
  install_group(g);
  s.grid(520);
  s.pcs(10);
  // The change to discharging resets the controller: a fresh window, so only
  // an import share past (threshold + DA) / 2 corrects at once.
  UpperEngine e;
  e.step(0, 0, 0, 0, 0, 0, 0, 1);
  const double shared = share_limit(520, 500, 0.5, 2, 40, 10);
  ASSERT_TRUE(shared > 265 && shared < 280) << shared;
  const double want = e.step(shared, 265, 1, 500, 0, 10, 250, 0);
  ASSERT_GT(want, 10);
  EXPECT_NEAR(s.pass(), want, kTol);
}

TEST(DemandDischarge, AGridReadingThatIsNotANumberSendsANumber) {
  DemandSite s;
  s.grid(540);
  s.pass();
  s.pcs(40);
  s.grid(std::numeric_limits<double>::quiet_NaN());
  const double out = s.pass();
  EXPECT_TRUE(std::isfinite(get_lc_power_info().active_power));
  EXPECT_NEAR(out, 40, kTol);
}

// Threshold 20, DA 5 (trigger 25), discharging 40 into an import at the
// threshold: a load drop that leaves import waits for the window as ever;
// the first reading of export lowers the discharge at once by the step that
// puts that reading on the threshold (-10 - 20 + 40), and the controller
// keeps it there, stale window included.
TEST(DemandDischarge, TheFirstReadingOfExportLowersTheDischargeAtOnce) {
  DemandSite s;
  s.c.set_ems("dischargeThreshold", 20);
  s.c.set_ems("chargeStartPower", 10);
  s.c.set_ems("DynamicAugmentation", 5);
  run_cycles(s.c, {
                      s.row("import 60: 60 - 20 at once", 1000, 60, 0, {{"EMS.SetPower", 40}}),
                      s.row("at the threshold: held", 1000, 20, 40, {{"EMS.SetPower", 40}}),
                      s.row("the load drops, import 5: waits for the window", 1000, 5, 40, {{"EMS.SetPower", 40}}),
                      s.row("the load drops, export 10: lowered at once", 1000, -10, 40, {{"EMS.SetPower", 10}}),
                      s.row("the PCS follows, import at the threshold", 1000, 20, 10, {{"EMS.SetPower", 10}}),
                      s.row("a stale window keeps it", 11000, 20, 10, {{"EMS.SetPower", 10}}),
                  });
  EXPECT_EQ(s.flag(), 1);
}

// "Adjpreriod" 5, a pass every 500 ms for 12 s: the regular outputs come 6
// and 12 s after entry; the discharge lowered on export (at 7 s) goes out
// at once and the rise after it (a trigger at 8 s) waits for the 12 s
// output.
TEST(DemandPass, ADischargeLoweredOnExportIsSentAtOnceAndTheRestWaitsForThePeriod) {
  DemandSite s;
  s.c.set_ems("dischargeThreshold", 20);
  s.c.set_ems("chargeStartPower", 10);
  s.c.set_ems("DynamicAugmentation", 5);
  s.c.set_ems("Adjpreriod", 5);
  vb::test::OutputProbe probe(s.c);
  std::vector<CycleRow> rows;
  for (int half = 1; half <= 24; ++half) {
    const double t = half / 2.0;
    const std::string name = std::to_string(t) + " s";
    CycleRow r = t < 6.5    ? s.row(name + ", import 60: 40 asked", 500, 60, 0, {{"EMS.SetPower", t < 6 ? 0 : 40}})
                 : t < 7    ? s.row(name + ", the PCS follows", 500, 20, 40, {{"EMS.SetPower", 40}})
                 : t == 7   ? s.row(name + ", export 10: lowered to 10", 500, -10, 40, {{"EMS.SetPower", 10}})
                 : t < 8    ? s.row(name + ", the PCS follows", 500, 20, 10, {{"EMS.SetPower", 10}})
                 : t < 12   ? s.row(name + ", import 60 again: 50 asked, waits", 500, 60, 10, {{"EMS.SetPower", 10}})
                            : s.row(name + ", the regular output", 500, 60, 10, {{"EMS.SetPower", 50}});
    const bool sent = t == 6 || t == 7 || t == 12;
    r.check = probe.sends(sent);
    rows.push_back(std::move(r));
  }
  run_cycles(s.c, rows);
}

// ---- thresholds and behaviour -------------------------------------------------------------------

TEST(DemandThresholds, AStartPowerAboveTheThresholdIsSwappedWhileThePcsStands) {
  struct Row {
    const char *name;
    double pcs;
    double discharge, charge;  // the tags before
    double want_discharge, want_charge;
  };
  const Row rows[] = {
      {"standing", 0, 300, 500, 500, 300},
      {"under 1 kW counts as standing", 0.7, 300, 500, 500, 300},
      {"charging under 1 kW", -0.9, 300, 500, 500, 300},
      {"running: kept", 20, 300, 500, 300, 500},
      {"1 kW: running", 1.0, 300, 500, 300, 500},
      {"in order: kept", 0, 500, 300, 500, 300},
  };
  DemandSite s;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    s.restart();
    s.c.set_ems("dischargeThreshold", r.discharge);
    s.c.set_ems("chargeStartPower", r.charge);
    s.pcs(r.pcs);
    s.grid(400);
    s.pass();
    EXPECT_EQ(s.c.ems_value("dischargeThreshold"), r.want_discharge);
    EXPECT_EQ(s.c.ems_value("chargeStartPower"), r.want_charge);
  }
}

TEST(DemandThresholds, ADynamicAugmentationOf0OrLessIsWrittenAs30OnEntry) {
  DemandSite s;
  const struct {
    double da, want;
  } rows[] = {{0, 30}, {-5, 30}, {45, 45}};
  for (const auto &r : rows) {
    s.c.set_ems("DynamicAugmentation", r.da);
    DemandStrategy entered(get_pcs_ctrl_var());
    s.c.settle_all();
    EXPECT_EQ(s.c.ems_value("DynamicAugmentation"), r.want) << r.da;
  }
}

TEST(DemandBehaviour, ChangesOnlyWhileThePcsStandsAndNeverBackToIdle) {
  DemandSite s;
  struct Row {
    const char *name;
    double grid, pcs;
    int flag;
  };
  const Row rows[] = {
      {"between the limits: idle", 400, 0, 0},
      {"above the threshold: discharge", 540, 0, 1},
      {"below the start power while discharging: stays", 100, 40, 1},
      {"the PCS stands: charge", 100, 0, 2},
      {"between the limits: stays", 400, 0, 2},
      {"above the threshold while charging: stays", 540, -50, 2},
      {"standing under 1 kW: discharge", 540, 0.5, 1},
  };
  for (const Row &r : rows) {
    s.grid(r.grid);
    s.pcs(r.pcs);
    const double out = s.pass();
    EXPECT_EQ(s.flag(), r.flag) << r.name;
    if (r.flag == 0) {
      EXPECT_NEAR(out, 0, kTol) << r.name;
    }
  }
}

// ---- charge -------------------------------------------------------------------------------------

TEST(DemandCharge, OutsideTheWindowNothingIsChargedAndTheStateStays) {
  DemandSite s;
  s.window(8, 0, 18, 0);
  s.grid(100);
  s.pcs(0);
  EXPECT_LT(s.pass(), -kTol);
  s.c.clock.clock->set_epoch_ms(at(18, 0, 30));
  EXPECT_NEAR(s.pass(), 0, kTol);
  EXPECT_EQ(s.flag(), 2);
  s.c.clock.clock->set_epoch_ms(at(12, 0, 0));
  EXPECT_LT(s.pass(), -kTol);
}

// Import 200, PCS charging 100, start 300 + DA 30. A pass enters the
// charge, the next comes once every window has stood for more than 10 s: a
// stale window puts each controller's set-point at grid - target + PCS
// power.
TEST(DemandCharge, EachProtectionTakesChargeAwayAndTheSmallerChargeCounts) {
  struct Row {
    const char *name;
    int transf, lv, K1, K4, max_demand;
    double want;
  };
  const Row rows[] = {
      {"demand only: 200 - 300 - 100", 0, 0, 100, 100, 0, -200},
      {"transformer 250 binds: 200 - 250 - 100", 1, 0, 100, 100, 0, -150},
      {"MaxDemand 320 lowers the target to 290", 2, 0, 100, 100, 320, -190},
      {"low voltage, target 400: the demand's smaller charge", 0, 1, 100, 100, 0, -200},
      {"low voltage, target 200 binds", 0, 1, 100, 50, 0, -100},
      {"transformer and low voltage, target 400", 1, 1, 100, 100, 0, -150},
      {"transformer and low voltage, target 200", 1, 1, 100, 50, 0, -100},
      {"MaxDemand and low voltage, target 200", 2, 1, 100, 50, 320, -100},
      {"K1 out of range: no transformer result, no charge", 1, 0, 150, 100, 0, 0},
      {"K4 out of range: no low-voltage result, no charge", 0, 1, 100, 150, 0, 0},
  };
  DemandSite s;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    s.restart();
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnProtectTransf = r.transf;
    cfg.EnProtectTrasLV = r.lv;
    cfg.K1 = r.K1;
    cfg.K4 = r.K4;
    cfg.MaxDemand = r.max_demand;
    cfg.Pmlmax = r.transf == 1 ? 250 : 1000;
    cfg.PLVmlmax = 400;
    s.grid(200);
    // The low-voltage meter is not the strategy's: readings that would
    // change every result.
    s.c.report("TRAS_LV_METER", "ActivePower", 50);
    s.c.report("TRAS_LV_METER", "ReactivePower", 390);
    s.pcs(-100);
    s.pass();
    EXPECT_NEAR(s.pass(11000), r.want, kTol);
    if (r.K1 > 100) {
      EXPECT_GE(s.c.program("输入参数非常规g_usercfg_variant.K1 = 150!"), 1);
    }
    if (r.K4 > 100) {
      EXPECT_GE(s.c.program("输入参数非常规g_usercfg_variant.K4 = 150!"), 1);
    }
  }
}

// Three cabinets (k = 1/3, group PCS power -160) of which two share the
// low-voltage point (kvl = 1/2, its PCS power -140): each controller is fed
// its share of the import and its limits divided by its cabinet count. A
// pass enters the charge, one comes on a stale window, one on an import that
// jumps; copies of the controllers are fed the same calls at the same times.
TEST(DemandCharge, AGroupSharesEachLimitOverItsCabinets) {
  struct Case {
    const char *name;
    int transf, lv;
  };
  const Case cases[] = {{"demand", 0, 0}, {"transformer", 1, 0}, {"low voltage", 0, 1}};
  DemandSite s;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s.restart();
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnProtectTransf = k.transf;
    cfg.EnProtectTrasLV = k.lv;
    cfg.Pmlmax = 480;
    cfg.K1 = 50;  // the transformer's ceiling and target: 240 kVA
    cfg.PLVmlmax = 400;
    cfg.K4 = 75;
    Group g;
    g.cabinets = 3;
    g.peers_pcs = -60;
    g.peers_k3 = 200;
    g.low_cabinets = 2;
    g.low_pcs = -40;
    g.low_k3 = 100;
    install_group(g);
    s.pcs(-100);
    const double k3 = 1.0 / 3, P2 = -160;
    DemandEngine demand;
    UpperEngine hv, lv;
    rea_power_filter_t hv_filter, lv_filter;
    hv.step(0, 0, 0, 0, 0, 0, 0, 1);  // the change to charging resets it
    bool protection_bound = false;
    for (const auto &[advance_ms, grid] : {std::pair{1000, 250.0}, {11000, 250.0}, {1000, 320.0}}) {
      SCOPED_TRACE(grid);
      s.grid(grid, 40);
      s.c.clock.clock->advance(advance_ms);
      active_power_result_t h, l;
      calc_active_power_limits(&hv_filter, 240, 240, 40, &h);
      calc_active_power_limits(&lv_filter, 400, 300, 40, &l);
      const double want_demand =
          demand.step(share_limit(grid, 300, k3, 3, P2, -100), 330.0 / 3, 1, 0, -500, -100, 300.0 / 3, 0);
      const double want_hv =
          hv.step(share_limit(grid, h.target, k3, 3, P2, -100), h.limit / 3, 1, 0, -500, -100, h.target / 3, 0);
      const double want_lv = lv.step(share_limit(grid, l.target, 0.5, 2, -140, -100), std::min(l.limit, 300.0) / 2,
                                     1, 0, -500, -100, l.target / 2, 0);
      // The smaller charge counts.
      double want = want_demand;
      if (k.transf) want = std::max(want, want_hv);
      if (k.lv) want = std::max(want, want_lv);
      if (want != want_demand) protection_bound = true;
      EXPECT_TRUE(s.strategy->pass());
      s.c.settle_all();
      EXPECT_NEAR(s.c.ems_value("SetPower"), want, kTol);
    }
    if (k.transf || k.lv) {
      EXPECT_TRUE(protection_bound) << "the protection decides some pass";
    }
  }
}

// Charging (start power 300, DA 30) with the PCS following every
// set-point, a pass a second for 120 s:
// - the grid meter frozen at 200 kW of import: the charge never goes past
//   the 100 kW that reading asked for and holds from the first stale window
//   on, with one warning. On a single cabinet the demand controller sees the
//   frozen reading itself; in a group of two the share formula mixes the
//   cabinet's own PCS power into what the controller gets, so the strategy
//   watches the raw reading and hands the controller no measurement;
// - the controls: with 100 kW of load and a reading that moves as the PCS
//   moves the charge settles at 200 kW, the import at the start power; in
//   the group a live meter that wobbles by 10 W at 200 kW of import is
//   followed, the charge deepening as the reading keeps asking for it.
TEST(DemandCharge, AFrozenGridReadingNeverWindsTheChargeUp) {
  struct Case {
    const char *name;
    int cabinets;
    double (*grid)(int second, double sent);
    const char *warning;  // the frozen reading's warning, said once; null: none expected
    double settles;       // the charge at the end (NAN: only deeper than -200)
  };
  const Case cases[] = {
      {"one cabinet, frozen at 200", 1, [](int, double) { return 200.0; },
       "demand_antiReflux: the grid reading has stood at 200", -100},
      {"one cabinet, moving with the PCS", 1, [](int, double sent) { return 100 - sent; }, nullptr, -200},
      {"a group of two, frozen at 200", 2, [](int, double) { return 200.0; },
       "demand strategy: the grid reading it shares: the grid reading has stood at 200", -100},
      {"a group of two, live at 200", 2, [](int i, double) { return 200 + 0.01 * (i % 2); }, nullptr, NAN},
  };
  DemandSite s;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s.restart();
    Group g;
    g.cabinets = k.cabinets;
    g.peers_k3 = k.cabinets > 1 ? 100 : 0;
    install_group(g);
    const char *frozen_line = "the grid reading has stood at 200";
    const int warnings = s.c.program(frozen_line);
    double sent = 0;
    std::vector<CycleRow> rows;
    for (int i = 1; i <= 120; ++i) {
      CycleRow r = s.row("second " + std::to_string(i), 1000, 0, 0, {});
      r.inputs = [&, i](CabinetSite &) {
        s.pcs(sent);
        s.grid(k.grid(i, sent));
      };
      r.check = [&](CabinetSite &, const vb::test::Writes &) {
        sent = get_lc_power_info().active_power;
        if (k.warning != nullptr) {
          EXPECT_NEAR(sent, -100, kTol);
        }
      };
      rows.push_back(std::move(r));
    }
    run_cycles(s.c, rows);
    EXPECT_EQ(s.flag(), 2);
    if (std::isnan(k.settles)) {
      EXPECT_LT(sent, -200) << "a live reading is followed";
    } else {
      EXPECT_NEAR(sent, k.settles, kTol);
    }
    EXPECT_EQ(s.c.program(frozen_line) - warnings, k.warning != nullptr ? 1 : 0);
    if (k.warning != nullptr) {
      EXPECT_EQ(s.c.program(k.warning), 1) << "named by who saw it";
    }
  }
}

TEST(DemandCharge, NoCabinetEndsThePassWithoutOutput) {
  DemandSite s;
  s.grid(540);
  s.pcs(0);
  ASSERT_NEAR(s.pass(), 40, kTol);
  Group none;
  none.cabinets = 0;
  install_group(none);
  s.grid(100);
  EXPECT_NEAR(s.pass(), 40, kTol) << "nothing sent";
  EXPECT_EQ(s.flag(), 2);
  EXPECT_GE(s.c.program("发现的柜子数量不正确，柜子数量:0"), 1);
}

// ---- the pass and the loop ----------------------------------------------------------------------

TEST(DemandPass, AModeChangeLeavesWithoutSendingAndResetsTheUpperController) {
  struct Row {
    int mode, type;
  };
  DemandSite s;
  for (const Row &r : {Row{2, 1}, Row{1, 0}}) {
    SCOPED_TRACE(r.mode * 10 + r.type);
    s.restart();
    s.grid(540);
    s.pcs(0);
    ASSERT_NEAR(s.pass(), 40, kTol);
    UpperEngine oracle;
    oracle.step(540, 530, 1, 500, 0, 0, 500, 0);
    g_usercfg_variant.ControlMode = r.mode;
    g_usercfg_variant.StratagyType = r.type;
    s.c.clock.clock->advance(1000);
    EXPECT_FALSE(s.strategy->pass());
    s.c.settle_all();
    EXPECT_NEAR(s.c.ems_value("SetPower"), 40, kTol);
    oracle.step(0, 0, 0, 0, 0, 0, 0, 1);
    const double want = oracle.step(540, 530, 1, 500, 0, 10, 500, 0);
    ASSERT_NE(want, 40) << "a copy that was not reset would give 40";
    EXPECT_NEAR(xl_antiReflux(540, 530, 1, 500, 0, 10, 500, 0), want, 1e-9);
  }
}

TEST(DemandPass, SendsEveryAdjustmentPeriodPlusASecondWithNoReactivePower) {
  DemandSite s;
  s.c.set_ems("Adjpreriod", 2);
  s.c.set_ems("SetRePower", 5, TYPE_TAG_FLOAT);
  s.grid(540);
  s.pcs(0);
  std::vector<int> sent_at;  // ms since entry
  double shown = s.c.ems_value("SetPower");
  for (int i = 1; i <= 14; ++i) {
    if (i == 7) s.grid(100);  // to the charge: a new set-point
    const double now = s.pass(500);
    if (std::fabs(now - shown) > kTol) sent_at.push_back(i * 500);
    shown = now;
  }
  EXPECT_EQ(sent_at, (std::vector<int>{3000, 6000}));
  const lc_power_info_t sent = get_lc_power_info();
  EXPECT_LT(sent.active_power, 0);
  EXPECT_EQ(sent.reactive_power, 0);
  EXPECT_EQ(sent.phase_a_power, 0);
  EXPECT_EQ(sent.phase_b_power, 0);
  EXPECT_EQ(sent.phase_c_power, 0);
  EXPECT_NEAR(s.c.ems_value("SetRePower"), 0, kTol);
}

TEST(DemandLoop, RunsAPassEvery500MsUntilTheStrategyTypeChanges) {
  DemandSite s;
  s.c.set_ems("DynamicAugmentation", 0);
  s.grid(540);
  s.pcs(0);
  vb::ManualClock &clock = *s.c.clock.clock;
  const int sleepers = clock.sleepers();
  std::atomic<bool> done{false};
  std::optional<int> rc;
  std::thread loop([&] {
    rc = ems_demand_ctrl(get_pcs_ctrl_var());
    done = true;
  });
  // However the test ends, the loop is made to leave and is joined.
  struct Leave {
    std::function<void()> f;
    ~Leave() { f(); }
  } leave{[&] {
    g_usercfg_variant.StratagyType = 0;
    while (!vb::test::eventually([&] { return done.load(); }, std::chrono::milliseconds(20))) clock.advance(500);
    loop.join();
  }};
  ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1));
  s.c.settle_all();
  EXPECT_EQ(s.c.ems_value("DynamicAugmentation"), 30) << "written on entry";
  for (int i = 0; i < 3; ++i) {
    clock.advance(500);
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1));
  }
  s.c.settle_all();
  EXPECT_NEAR(s.c.ems_value("SetPower"), 40, kTol) << "a pass more than a second after entry sent";
  g_usercfg_variant.StratagyType = 0;
  clock.advance(500);
  ASSERT_TRUE(vb::test::eventually([&] { return done.load(); }));
  EXPECT_EQ(rc, 0);
}

}  // namespace
