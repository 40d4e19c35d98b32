// The time-of-use plan strategy pass by pass on the cabinet fixture: the
// group-share formulas against hand-computed values, the discharge modes,
// the charge and idle periods, the output step's period, the set-point
// flush and the PV set-points.
//
// Where a pass hands its inputs to a grid-limit controller, the expected
// set-point is what a fresh copy of that controller gives for the
// arguments the strategy must pass: the named copies are reset (after a
// long stretch of time) before each test, so both start alike.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "group/discovery.h"
#include "logs/business_log.h"
#include "microgrid/model/model.h"
#include "platform/log.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/p1_filter.h"
#include "strategy/plan_strategy.h"
#include "strategy/reactive_limit.h"
#include "support/cycle_table.h"
#include "strategy/group_fake.h"
#include "strategy/output_probe.h"
#include "support/test_support.h"

namespace {

using vb::strategy::IncreaseGate;
using vb::strategy::LowerGridCheckEngine;
using vb::strategy::PlanStrategy;
using vb::strategy::UpperEngine;
using vb::strategy::UpperGridCheckEngine;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::PeDevice;
using vb::test::run_cycles;

constexpr double kTol = 1e-4;  // "EMS.SetPower" is a single-precision tag

using vb::test::Group;
using vb::test::install_group;

PeDevice grid_meter() {
  PeDevice m = vb::test::meter_device("GRID_METER", "GRID");
  for (const char *t : {"ApparentPower", "AphaseActivePower", "BphaseActivePower", "CphaseActivePower"})
    m.tags[t] = "float";
  return m;
}

PeDevice bms() {
  PeDevice b = vb::test::bms_device();
  b.tags["DisPowerLimit"] = "float";
  b.tags["ChaPowerLimit"] = "float";
  return b;
}

// ---- the site ------------------------------------------------------------------------------------

int64_t noon_utc_ms() { return vb::test::utc_ms(2027, 3, 10, 12, 0, 0); }

// The cabinet with its grid and low-voltage meters, a one-period plan for
// the whole day, the settings of a single cabinet with every protection
// off, and the strategy entered.
class PlanSite {
 public:
  PlanSite()
      : c({vb::test::pcs_device("PCS"), bms(), grid_meter(),
           vb::test::meter_device("TRAS_LV_METER", "TRAS_LV")}),
        saved_cfg_(g_usercfg_variant),
        saved_segments_(get_pcs_ctrl_var()->tou_max_num),
        saved_level_(g_ems_log_level) {
    tzset();
    g_ems_log_level = LOG_DEBUG;
    c.clock.clock->set_epoch_ms(noon_utc_ms());
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.ControlMode = 1;
    cfg.StratagyType = 0;
    cfg.K1 = cfg.K2 = cfg.K3 = cfg.K4 = 100;
    cfg.Pmlmax = 1000;
    cfg.PLVmlmax = 1000;
    cfg.cab_power = 500;
    cfg.PvMaxPower = 0;
    cfg.Pset = 0;
    cfg.ProtectReverseWin = 1;
    cfg.DemandWin = 1;
    for (auto *sw : {&cfg.EnTraceLoad, &cfg.EnProtectReverse, &cfg.EnSwD2C, &cfg.EnSwC2D, &cfg.EnProtectTransf,
                     &cfg.EnProtectTrasLV, &cfg.EnableSinglePhaseReverse, &cfg.EnDynamicPowerFactorCorrection})
      *sw = 0;
    get_pcs_ctrl_var()->tou_max_num = 1;
    tou_seg_t &seg = cfg.tou[0];
    seg.StHour = 0;
    seg.StMin = 0;
    seg.EnHour = 23;
    seg.EnMin = 59;
    seg.Power = 0;
    seg.RePower = 0;
    seg.SocUp = seg.SocLower = 0;
    c.set_ems("chargeMaxPower", 500);
    c.set_ems("dischargeMaxPower", 500);
    c.set_ems("Adjpreriod", 0);
    c.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
    install_group({});
    microgrid::microgrid_ctrl.rea_flt_hv = {};
    microgrid::microgrid_ctrl.rea_flt_hv_c2d = {};
    microgrid::microgrid_ctrl.rea_flt_lv = {};
    microgrid::microgrid_ctrl.rea_flt_lv_c2d = {};
    reset_named_controllers();
    vb::business_log_reset_for_test();
    p1_filter_init();  // an empty grid record
    // Entered on a whole second of the monotonic clock.
    c.clock.clock->advance((1000 - static_cast<int64_t>(vb::clock().mono_ms() % 1000)) % 1000);
    strategy.emplace(get_pcs_ctrl_var());
  }
  ~PlanSite() {
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    get_pcs_ctrl_var()->tou_max_num = saved_segments_;
    g_usercfg_variant = saved_cfg_;
    g_ems_log_level = saved_level_;
  }

  // The named copies as new ones, like the oracles a test makes.
  void reset_named_controllers() { antiReflux_restart_for_test(); }

  void plan(int kw) { g_usercfg_variant.tou[0].Power = kw; }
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

  vb::test::ScopedEnv tz{"TZ", "UTC"};
  CabinetSite c;
  std::optional<PlanStrategy> strategy;

 private:
  usercfg_variant_t saved_cfg_;
  int saved_segments_;
  int saved_level_;
};

// A cycle row of one strategy pass with the grid and PCS powers (and the
// plan's power, when given) reported first.
CycleRow pass_row(PlanSite &s, std::string name, int64_t advance_ms, double grid, double pcs,
                  std::map<std::string, double> tags, std::optional<int> plan = std::nullopt) {
  return {std::move(name), advance_ms,
          [&s, grid, pcs, plan](CabinetSite &) {
            s.grid(grid);
            s.pcs(pcs);
            if (plan) s.plan(*plan);
          },
          [&s] { ASSERT_TRUE(s.strategy->pass()); }, std::move(tags), {}};
}

// ---- the share formulas -------------------------------------------------------------------------

TEST(PlanShares, FormulasAgainstHandComputedValues) {
  using vb::strategy::share_balance;
  using vb::strategy::share_limit;
  using vb::strategy::share_tracking;
  struct Row {
    const char *name;
    double got, want;
  };
  const Row rows[] = {
      // S1: ((2k + 2) g + k P2 - own) / n (1 - k)
      {"S1 n=1 is g", share_tracking(10, 0.5, 1, 40, 20), 10},
      {"S1 n=2", share_tracking(10, 0.5, 2, 40, 20), 7.5},    // (30 + 20 - 20) / 2 * 0.5
      {"S1 n=3", share_tracking(10, 0.5, 3, 40, 20), 5},      // 30 / 3 * 0.5
      {"S1 n=2 k=0.25", share_tracking(-8, 0.25, 2, 60, 30), -13.125},  // (-20 + 15 - 30) / 2 * 0.75
      {"S1 k=1 (the others' K3 0) is g", share_tracking(-10, 1, 2, 40, 20), -10},
      // S2: (k P2 - own) / n (1 - k) + (g - L) / n + g / n
      {"S2 n=1 is g", share_limit(10, 4, 0.5, 1, 40, 20), 10},
      {"S2 n=2", share_limit(10, 4, 0.5, 2, 40, 20), 8},        // 0 + 3 + 5
      {"S2 n=3", share_limit(10, 4, 0.5, 3, 40, 20), 16.0 / 3},  // 0 + 2 + 10/3
      {"S2 L=0 counts g/n twice", share_limit(10, 0, 0.25, 2, 40, 5), 11.875},  // 1.875 + 5 + 5
      // S3: g + c (k - r), c = X within 1..100, r = own / P2 (k when P2 is 0)
      {"S3 n=1 is g", share_balance(10, 5, 0.5, 1, 40, 10), 10},
      {"S3 n=2", share_balance(10, 5, 0.5, 2, 40, 10), 11.25},  // 10 + 5 * 0.25
      {"S3 n=3 own above share", share_balance(10, 5, 0.25, 3, 40, 20), 8.75},  // 10 + 5 * -0.25
      {"S3 margin below 1", share_balance(10, 0.2, 0.5, 2, 40, 10), 10.25},
      {"S3 margin above 100", share_balance(10, 500, 0.5, 2, 40, 10), 35},
      {"S3 no group power", share_balance(10, 5, 0.5, 2, 0, 10), 10},
  };
  for (const Row &r : rows) EXPECT_NEAR(r.got, r.want, 1e-12) << r.name;
}

// ---- discharge modes ----------------------------------------------------------------------------

TEST(PlanDischarge, EachSwitchCombinationRunsItsModeWithTheArgumentsItNeeds) {
  struct Mode {
    const char *name;
    int trace, d2c, reverse;
    const char *line;  // the operator's line of the mode
  };
  const Mode modes[] = {
      {"D1 load tracking with margin", 1, 0, 1, "计划策略-放电策略:使能负荷跟踪与防逆流"},
      {"D2 load tracking, reverse-to-charge", 1, 1, 0, "[标准柜]:使能逆流转充 （负荷跟踪）"},
      {"D3 anti-backflow", 0, 0, 1, "[标准柜]:禁用逆流转充 （防逆流）"},
      {"D4 anti-backflow, reverse-to-charge", 0, 1, 1, "[标准柜]:使能逆流转充 （防逆流）"},
      {"D5 plan power", 0, 1, 0, "[标准柜]:禁用防逆流和负荷跟踪，按照计划功率放电"},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.name);
    PlanSite s;
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnTraceLoad = m.trace;
    cfg.EnSwD2C = m.d2c;
    cfg.EnProtectReverse = m.reverse;
    s.c.set_ems("Pset", 5);
    s.plan(100);
    s.grid(-10);  // export
    s.pcs(50);
    LowerGridCheckEngine lower;
    double want = 0;
    switch (m.trace * 4 + m.d2c * 2 + m.reverse) {
      case 5:  // the grid less "Pset", floor 1
        want = lower.step(-10, -15, 1, 1, 100, 0, 50, 0);
        break;
      case 6:  // the discharge side: lower bound minus the cabinet power
        want = lower.step(-10, -10, 1, 1, 100, -500, 50, 0);
        break;
      case 1:  // floor "Pset"
        want = lower.step(-10, -10, 5, 1, 100, 0, 50, 0);
        break;
      case 3:
        want = lower.step(-10, -10, 5, 1, 100, 0, 50, 0);
        break;
      default:
        want = 100;
    }
    EXPECT_NEAR(s.pass(), want, kTol);
    if (want != 100) {
      EXPECT_LT(want, 50) << "the export corrects the set-point down";
    }
    EXPECT_GE(s.c.business(m.line), 1);
  }
}

TEST(PlanDischarge, WithoutAShareTheCapIsZeroInLoadTrackingAndAntiBackflowButNotWithReverseToCharge) {
  struct Case {
    const char *name;
    int trace, d2c;
    bool capped_at_zero;
  };
  const Case cases[] = {{"D1", 1, 0, true}, {"D3", 0, 0, true}, {"D4", 0, 1, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    PlanSite s;
    g_usercfg_variant.K3 = 0;
    g_usercfg_variant.EnTraceLoad = k.trace;
    g_usercfg_variant.EnSwD2C = k.d2c;
    g_usercfg_variant.EnProtectReverse = 1;
    s.plan(100);
    s.grid(300);  // plenty of import: nothing holds the discharge back
    s.pcs(90);
    for (int i = 0; i < 3; ++i) {
      const double out = s.pass();
      if (k.capped_at_zero)
        EXPECT_NEAR(out, 0, kTol);
      else
        EXPECT_TRUE(out > 0 && out <= 100 + kTol) << out;
    }
  }
}

TEST(PlanDischarge, ReverseToChargeLoadTrackingChangesSidesByTheMeasuredPowerAndResetsTheOtherSide) {
  PlanSite s;
  g_usercfg_variant.EnTraceLoad = 1;
  g_usercfg_variant.EnSwD2C = 1;
  s.c.set_ems("ReversePowerChargMargin", 0);
  s.plan(100);
  const char *kChargeSide = "放电时间段~，逆流 -充电 cur_power";
  auto charge_passes = [&] { return s.c.program(kChargeSide); };

  // Discharging: the discharge side.
  s.grid(-40);
  s.pcs(20);
  s.pass();
  EXPECT_EQ(charge_passes(), 0);
  // The PCS now charges: the charge side, from the next pass on.
  s.pcs(-30);
  const double charging = s.pass();
  EXPECT_EQ(charge_passes(), 1);
  EXPECT_LE(charging, 0 + kTol) << "the charge side's upper bound is 0";
  s.pass();
  EXPECT_EQ(charge_passes(), 2);
  // Back at 0: the discharge side, with a fresh controller.
  s.grid(-40);
  s.pcs(0);
  LowerGridCheckEngine fresh;
  s.reset_named_controllers();
  const double want = fresh.step(-40, -40, 1, 1, 100, -500, 0, 0);
  EXPECT_NEAR(s.pass(), want, kTol);
  EXPECT_EQ(charge_passes(), 2);
}

TEST(PlanDischarge, AntiBackflowWithReverseToChargeChargesOnlyAfterTheDischargeBackedOffToZero) {
  PlanSite s;
  g_usercfg_variant.EnProtectReverse = 1;
  g_usercfg_variant.EnSwD2C = 1;
  s.c.set_ems("Pset", 5);
  s.plan(100);
  const char *kChargeRun = "放电时间段~，逆流 -充电 cur_power";
  // Discharging with import: no charge controller.
  s.grid(50);
  s.pcs(40);
  EXPECT_GT(s.pass(), 0);
  EXPECT_EQ(s.c.program(kChargeRun), 0);
  // Standing with export: the discharge controller gives 0, the charge
  // controller runs and charges from the export.
  s.grid(-30);
  s.pcs(0);
  LowerGridCheckEngine lower;
  UpperGridCheckEngine charge(IncreaseGate::one_kw);
  s.reset_named_controllers();
  ASSERT_NEAR(lower.step(-30, -30, 5, 1, 100, 0, 0, 0), 0, 1e-12);
  const double want = charge.step(-30, -30, 0, 1, 0, -500, 0, 0, 0);
  EXPECT_LT(want, 0);
  EXPECT_NEAR(s.pass(), want, kTol);
  EXPECT_EQ(s.c.program(kChargeRun), 1);
}

// Anti-backflow ("Pset" 5) under a 200 kW plan, the PCS following every
// set-point sent, a pass a second for 120 s:
// - the grid meter frozen at 50 kW of import: the discharge never passes
//   the 45 kW that reading asked for (its first step, ramped, is 40), and
//   once the reading has stood for a stale window while the PCS moved it
//   goes to 0, with one warning naming the controller;
// - the control: 55 kW of load and a reading that moves as the PCS moves:
//   the discharge settles at 50 kW, the import at "Pset".
TEST(PlanDischarge, AFrozenGridReadingIsNoMeasurementForAntiBackflow) {
  for (bool frozen : {true, false}) {
    SCOPED_TRACE(frozen ? "frozen at 50" : "moving with the PCS");
    PlanSite s;
    g_usercfg_variant.EnProtectReverse = 1;
    s.c.set_ems("Pset", 5);
    s.plan(200);
    double sent = 0;
    std::vector<CycleRow> rows;
    for (int i = 1; i <= 120; ++i)
      rows.push_back({.name = "second " + std::to_string(i),
                      .advance_ms = 1000,
                      .inputs =
                          [&](CabinetSite &) {
                            s.pcs(sent);
                            s.grid(frozen ? 50 : 55 - sent);
                          },
                      .step = [&] { ASSERT_TRUE(s.strategy->pass()); },
                      .tags = {},
                      .check =
                          [&, i](CabinetSite &, const vb::test::Writes &) {
                            sent = get_lc_power_info().active_power;
                            if (frozen) {
                              EXPECT_LE(sent, 45 + kTol);
                              if (i > 11) {
                                EXPECT_NEAR(sent, 0, kTol) << "the stale window saw the frozen reading";
                              }
                            }
                          }});
    run_cycles(s.c, rows);
    if (!frozen) {
      EXPECT_NEAR(sent, 50, kTol);
    }
    EXPECT_EQ(s.c.program("antiReflux_Reverse: the grid reading has stood at 50"), frozen ? 1 : 0);
  }
}

// Under anti-backflow a grid reading that is not a number is no
// measurement: the discharge goes to 0. A reading that is one (the
// control) keeps it.
TEST(PlanDischarge, AGridReadingThatIsNotANumberTakesTheAntiBackflowDischargeTo0) {
  PlanSite s;
  g_usercfg_variant.EnProtectReverse = 1;
  s.c.set_ems("Pset", 5);
  s.plan(100);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  run_cycles(s.c, {
                      pass_row(s, "import 40: 35 asked, ramped to a fifth of the plan", 1000, 40, 0,
                               {{"EMS.SetPower", 20}}),
                      pass_row(s, "the PCS at 20, import 20: 35", 1000, 20, 20, {{"EMS.SetPower", 35}}),
                      pass_row(s, "import at Pset: kept", 1000, 5, 35, {{"EMS.SetPower", 35}}),
                      pass_row(s, "not a number: 0", 1000, nan, 35, {{"EMS.SetPower", 0}}),
                      pass_row(s, "infinite: 0", 1000, std::numeric_limits<double>::infinity(), 0,
                               {{"EMS.SetPower", 0}}),
                  });
}

// Load tracking in a group of two (K2 100 %, so the whole load): with the
// peer's K3 0 this cabinet carries the whole share and reacts to an export
// of 20 kW as a single cabinet does (-20 - 1 + 50); with K3 shared half and
// half (the control) the tracking share is the formula's.
TEST(PlanDischarge, TheCabinetThatCarriesTheWholeShareReactsToExportAsASingleCabinet) {
  struct Case {
    const char *name;
    int peers_k3;
    double shared;  // the grid power the controller is handed
  };
  const Case cases[] = {
      {"the peer's K3 0: k = 1, the reading itself", 0, -20},
      {"k = 0.5: ((2 k + 2) g + k P2 - own) / n (1 - k)", 100, (3 * -20.0 + 0.5 * 100 - 50) / 2 * 0.5},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    PlanSite s;
    g_usercfg_variant.EnTraceLoad = 1;
    Group g;
    g.cabinets = 2;
    g.peers_pcs = 50;
    g.peers_k3 = k.peers_k3;
    install_group(g);
    s.plan(100);
    LowerGridCheckEngine fresh;
    const double want = fresh.step(-20, k.shared, 1, 1, 100, 0, 50, 0);
    run_cycles(s.c, {pass_row(s, "export of 20 while discharging 50", 1000, -20, 50, {{"EMS.SetPower", want}})});
    if (k.peers_k3 == 0) {
      EXPECT_NEAR(want, 29, kTol);
    }
  }
}

TEST(PlanDischarge, PerPhaseResultsAboveThePlanPowerAreScaledToIt) {
  PlanSite s;
  g_usercfg_variant.EnProtectReverse = 1;
  g_usercfg_variant.EnableSinglePhaseReverse = 1;
  s.plan(30);
  s.grid(300);
  for (const char *t : {"AphaseActivePower", "BphaseActivePower", "CphaseActivePower"})
    s.c.report("GRID_METER", t, 100);
  s.pcs(45);
  for (const char *t : {"PhaseAPower", "PhaseBPower", "PhaseCPower"}) s.c.set_ems(t, 15, TYPE_TAG_FLOAT);
  // Each phase ramps up a fifth of the cap a pass; once the three exceed
  // the plan power together they are scaled down to it.
  double out = 0;
  for (int i = 0; i < 30 && out < 30 - kTol; ++i) {
    for (const char *t : {"AphaseActivePower", "BphaseActivePower", "CphaseActivePower"})
      s.c.report("GRID_METER", t, 100 + i);  // a new reading each pass
    out = s.pass();
    EXPECT_LE(out, 30 + kTol);
    const lc_power_info_t sent = get_lc_power_info();  // the PCS follows
    s.c.set_ems("PhaseAPower", sent.phase_a_power, TYPE_TAG_FLOAT);
    s.c.set_ems("PhaseBPower", sent.phase_b_power, TYPE_TAG_FLOAT);
    s.c.set_ems("PhaseCPower", sent.phase_c_power, TYPE_TAG_FLOAT);
  }
  EXPECT_NEAR(out, 30, kTol);
  const lc_power_info_t sent = get_lc_power_info();
  EXPECT_NEAR(sent.active_power, 30, kTol);
  EXPECT_NEAR(sent.phase_a_power, 10, kTol);
  EXPECT_NEAR(sent.phase_b_power, 10, kTol);
  EXPECT_NEAR(sent.phase_c_power, 10, kTol);
}

TEST(PlanDischarge, AK2OutOfRangeSendsTheMeasuredPower) {
  PlanSite s;
  g_usercfg_variant.EnTraceLoad = 1;
  g_usercfg_variant.K2 = 150;
  s.plan(100);
  s.grid(-20);
  s.pcs(42);
  EXPECT_NEAR(s.pass(), 42, kTol);
  EXPECT_GE(s.c.program("输入参数非常规g_usercfg_variant.K2 = 150!"), 1);
}

// ---- the pass and the output step ----------------------------------------------------------------

TEST(PlanPass, AnAdjustmentPeriodOf5SendsAtMostOneSetPointIn6Seconds) {
  PlanSite s;
  s.c.set_ems("Adjpreriod", 5);
  std::vector<int64_t> sent_at;            // ms since entry
  double shown = s.c.ems_value("SetPower");
  for (int i = 1; i <= 40; ++i) {
    s.plan(i);  // plan power mode: the set-point is the plan's power
    const double now = s.pass(500);
    if (std::fabs(now - shown) > kTol) sent_at.push_back(i * 500);
    shown = now;
  }
  ASSERT_GE(sent_at.size(), 2u);
  EXPECT_GE(sent_at.front(), 6000) << "the first output comes after Adjpreriod + 1 s";
  for (std::size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i] - sent_at[i - 1], 6000);
  EXPECT_LE(sent_at.back(), 20000);
}

// "Adjpreriod" 5 under anti-backflow, a pass every 500 ms for 18 s: the
// regular outputs come 6, 12 and 18 s after entry; a decrease without
// export (the plan falling to 10 at 7 s) waits for the next of them like
// any set-point; the discharge lowered because the site exports (at 9 s)
// goes out at the pass that lowers it, and leaves the regular outputs
// where they were.
TEST(PlanPass, ADischargeLoweredOnExportIsSentAtOnceAndTheRestWaitsForThePeriod) {
  PlanSite s;
  g_usercfg_variant.EnProtectReverse = 1;
  s.c.set_ems("Pset", 5);
  s.c.set_ems("Adjpreriod", 5);
  vb::test::OutputProbe probe(s.c);
  std::vector<CycleRow> rows;
  for (int half = 1; half <= 36; ++half) {
    const double t = half / 2.0;
    std::string name = std::to_string(t) + " s";
    double shown = 0;
    CycleRow r;
    if (t < 6.5) {
      r = pass_row(s, name + ", import 25: 20 asked", 500, 25, 0, {}, 100);
      shown = t < 6 ? 0 : 20;
    } else if (t < 9) {
      r = pass_row(s, name + ", the PCS at 20; from 7 s the plan at 10: waits", 500, 5, 20, {}, t < 7 ? 100 : 10);
      shown = 20;
    } else if (t == 9) {
      r = pass_row(s, name + ", the load drops: export 10, lowered to 5", 500, -10, 20, {}, 10);
      shown = 5;
    } else {
      r = pass_row(s, name + ", the PCS at 5", 500, 5, 5, {}, 10);
      shown = 5;
    }
    const bool sent = t == 6 || t == 9 || t == 12 || t == 18;
    r.tags = {{"EMS.SetPower", shown}};
    r.check = probe.sends(sent);
    rows.push_back(std::move(r));
  }
  run_cycles(s.c, rows);
}

TEST(PlanPass, NoCabinetSkipsThePassAndAModeChangeLeaves) {
  PlanSite s;
  s.plan(80);
  Group none;
  none.cabinets = 0;
  install_group(none);
  EXPECT_NEAR(s.pass(), 0, kTol);
  EXPECT_GE(s.c.program("发现的柜子数量不正确，柜子数量:0"), 1);
  install_group({});
  EXPECT_NEAR(s.pass(), 80, kTol);
  g_usercfg_variant.ControlMode = 2;
  s.plan(60);
  s.c.clock.clock->advance(1000);
  EXPECT_FALSE(s.strategy->pass());
  s.c.settle_all();
  EXPECT_NEAR(s.c.ems_value("SetPower"), 80, kTol) << "nothing sent on the way out";
}

TEST(PlanPass, PublishesGridAndLoadPowerFromTheGridRecord) {
  PlanSite s;
  s.plan(0);
  s.pcs(30);
  Group g;
  g.cabinets = 2;
  g.peers_pcs = 20;
  install_group(g);
  s.pass();  // P1 still 0: load = 0 + 30 + 20
  EXPECT_NEAR(s.c.ems_value("LoadPower"), 50, kTol);
  EXPECT_NEAR(s.c.ems_value("GridPower"), 0, kTol);
}

TEST(PlanFlush, ASetPointDifferingBy0Point0001OrLessIsNotWritten) {
  PlanSite s;
  s.c.set_ems("SetPower", 0.5, TYPE_TAG_FLOAT);
  s.c.set_ems("SetRePower", 2, TYPE_TAG_FLOAT);
  flush_smu_tag(0.50005, 2.00005);
  s.c.settle_all();
  EXPECT_FLOAT_EQ(static_cast<float>(s.c.ems_value("SetPower")), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(s.c.ems_value("SetRePower")), 2.0f);
  flush_smu_tag(0.5003, 2.0003);
  s.c.settle_all();
  EXPECT_FLOAT_EQ(static_cast<float>(s.c.ems_value("SetPower")), 0.5003f);
  EXPECT_FLOAT_EQ(static_cast<float>(s.c.ems_value("SetRePower")), 2.0003f);
}

TEST(PlanBmsLimit, TheTargetIsClampedToTheBmsLimitsOnlyWhenEnabled) {
  PlanSite s;
  s.c.report("BMS", "DisPowerLimit", 80);
  s.c.report("BMS", "ChaPowerLimit", 60);
  struct Row {
    int enabled;
    double target, want;
  };
  const Row rows[] = {{0, 120, 120}, {1, 120, 80}, {1, 50, 50}, {1, -100, -60}, {1, -40, -40}, {1, 0.0005, 0.0005}};
  for (const Row &r : rows) {
    g_usercfg_variant.en_bms_power_limit = r.enabled;
    EXPECT_NEAR(bms_power_limit(r.target), r.want, 1e-9) << r.enabled << " " << r.target;
  }
}

// ---- PV set-points -------------------------------------------------------------------------------

TEST(PlanPv, DischargeKeepsFullPvWhileDischargingAndDropsItOnExport) {
  PlanSite s;
  struct Row {
    const char *name;
    double start, P1, pcs, want;
  };
  const Row rows[] = {
      {"discharging at 100 stays", 100, 20, 50, 100},
      {"export drops to 0 at once", 100, -1, 50, 0},
      {"backed-off PCS steps down", 50, 20, 0, 45},
      {"discharging steps up", 50, 20, 50, 55},
      {"never below 0", 2, 20, 0, 0},
  };
  for (const Row &r : rows) {
    s.c.set_ems("PvCurPercent", r.start, TYPE_TAG_FLOAT);
    pv_set_val_discharge_pv_power(r.P1, r.pcs);
    s.c.settle_all();
    EXPECT_NEAR(s.c.ems_value("PvCurPercent"), r.want, kTol) << r.name;
  }
}

TEST(PlanPv, ChargeSendsAPercentageOfThePvMaximum) {
  PlanSite s;
  g_usercfg_variant.PvMaxPower = 50;
  g_usercfg_variant.Pset = 5;
  struct Row {
    const char *name;
    double P1, expected, want;
  };
  const Row rows[] = {
      {"more expected than the maximum", 0, 80, 100},
      {"nothing expected", 30, 0, 0},
      {"the grid power less the margin", 30, 10, 50},  // 25 of 50 kW
      {"within 0.5 % of the maximum", 55, 10, 100},
      {"under 0.5 %", 5.1, 10, 0},
  };
  for (const Row &r : rows) {
    pv_set_val_charge_pv_power(r.P1, r.expected);
    s.c.settle_all();
    EXPECT_NEAR(s.c.ems_value("PvCurPercent"), r.want, kTol) << r.name;
  }
}

// ---- charge period -------------------------------------------------------------------------------

// A fresh transformer filter's limits for the reactive power q.
active_power_result_t limits(double ceiling, double fraction, double q) {
  rea_power_filter_t f;
  active_power_result_t out;
  calc_active_power_limits(&f, ceiling, ceiling * fraction, q, &out);
  return out;
}

TEST(PlanCharge, WithoutProtectionTheCabinetChargesAtThePlanPower) {
  PlanSite s;
  s.plan(-100);
  s.grid(990);
  s.pcs(-80);
  EXPECT_NEAR(s.pass(), -100, kTol);
  EXPECT_GE(s.c.business("计划策略-充电策略:失能变压器保护"), 1);
}

TEST(PlanCharge, BothProtectionsGiveTheSmallerCharge) {
  PlanSite s;
  usercfg_variant_t &cfg = g_usercfg_variant;
  cfg.EnProtectTransf = 1;
  cfg.EnProtectTrasLV = 1;
  cfg.K1 = 90;
  cfg.K4 = 80;
  cfg.PLVmlmax = 400;
  s.plan(-100);
  s.grid(980, 30);  // near the high-voltage ceiling
  s.c.report("TRAS_LV_METER", "ActivePower", 100);
  s.c.report("TRAS_LV_METER", "ReactivePower", 0);
  s.pcs(-60);
  UpperEngine hv, lv;
  const active_power_result_t h = limits(1000, 0.9f, 30), l = limits(400, 0.8f, 0);
  const double want_hv = hv.step(980, h.limit, 1, 0, -100, -60, h.target, 0);
  const double want_lv = lv.step(100, l.limit, 1, 0, -100, -60, l.target, 0);
  ASSERT_NE(want_hv, want_lv);
  EXPECT_NEAR(s.pass(), std::max(want_hv, want_lv), kTol);

  // A K1 beyond 100 % gives the high-voltage side no result: the charge stops.
  cfg.K1 = 150;
  EXPECT_NEAR(s.pass(), std::max(0.0, want_lv), kTol);
  EXPECT_GE(s.c.program("输入参数非常规g_usercfg_variant.K1 = 150!"), 1);
}

TEST(PlanCharge, AnOverCapacityTransformerIsRelievedByDischargingAndTheChargeSideWaits) {
  PlanSite s;
  usercfg_variant_t &cfg = g_usercfg_variant;
  cfg.EnProtectTransf = 1;
  cfg.EnSwC2D = 1;
  s.c.set_ems("dischargeMaxPower", 150);
  s.plan(-100);
  s.grid(1200);  // above the 1000 kVA ceiling
  s.pcs(0);
  const char *kChargeSide = "高压侧，充电时间段~，充电 cur_power_HV";
  const char *kDischargeSide = "高压侧，充电时间段~，超容 -放电 cur_power_HV";
  double out = 0;
  for (int i = 0; i < 12 && out <= 0; ++i) {
    out = s.pass();
    s.pcs(out);  // the PCS follows
  }
  EXPECT_GT(out, 0) << "over capacity: discharge";
  EXPECT_LE(out, 150 + kTol) << "at most the discharge threshold";
  const int charge_side = s.c.program(kChargeSide), discharge_side = s.c.program(kDischargeSide);
  for (int i = 0; i < 3; ++i) s.pass();
  EXPECT_EQ(s.c.program(kChargeSide), charge_side) << "the charge side waits while the result is positive";
  EXPECT_EQ(s.c.program(kDischargeSide), discharge_side + 3);
}

TEST(PlanCharge, ADemandMarginAboveTheMaximumDemandMakesTheTargetZero) {
  PlanSite s;
  g_usercfg_variant.EnProtectTransf = 2;
  s.c.set_ems("MaxDemand", 300);
  s.c.set_ems("DemandMargin", 400);
  s.plan(-100);
  s.grid(250);
  s.pcs(-50);
  UpperEngine e;
  const double md = apply_pmlmax_activepower_limit(300, 1000, 100, 0);
  const double want = e.step(250, md, 1, 0, -100, -50, 0, 0);
  UpperEngine with_target;
  ASSERT_NE(want, with_target.step(250, md, 1, 0, -100, -50, md, 0)) << "the target matters here";
  EXPECT_NEAR(s.pass(), want, kTol);
}

TEST(PlanCharge, ALowVoltagePointOfItsOwnSeesTheWholeLowVoltageMeterInAGroupOfThree) {
  PlanSite s;
  usercfg_variant_t &cfg = g_usercfg_variant;
  cfg.EnProtectTrasLV = 1;
  cfg.PLVmlmax = 400;
  Group g;
  g.cabinets = 3;
  g.peers_pcs = -100;
  g.peers_k3 = 200;
  g.low_cabinets = 1;
  install_group(g);
  s.plan(-100);
  s.grid(500);
  s.c.report("TRAS_LV_METER", "ActivePower", 390);
  s.pcs(-40);
  UpperEngine e;
  const active_power_result_t l = limits(400, 1.0, 0);
  const double want = e.step(390, l.limit, 1, 0, -100, -40, l.target, 0);
  EXPECT_NEAR(s.pass(), want, kTol);
}

// ---- idle period ---------------------------------------------------------------------------------

TEST(PlanIdle, ANonZeroReverseToChargeResultWinsOverOverCapacityDischarge) {
  {
    PlanSite s;
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnSwD2C = 1;
    cfg.EnSwC2D = 1;
    cfg.EnProtectTransf = 1;
    s.plan(0);
    // Export: reverse-to-charge charges.
    s.grid(-60);
    s.pcs(0);
    UpperGridCheckEngine d2c(IncreaseGate::one_kw);
    const double want = d2c.step(-60, -60, 0, 1, 0, -500, 0, 0, 0);
    ASSERT_LT(want, 0);
    EXPECT_NEAR(s.pass(), want, kTol);
    EXPECT_NEAR(get_lc_power_info().active_power, want, kTol);
  }

  // Over capacity with nothing to charge from: the discharge result counts.
  // (A site of its own once the first has stopped its threads: each
  // installs its own clock.)
  PlanSite t;
  g_usercfg_variant.EnSwD2C = 1;
  g_usercfg_variant.EnSwC2D = 1;
  g_usercfg_variant.EnProtectTransf = 1;
  t.plan(0);
  t.grid(1300);
  t.pcs(0);
  double out = 0;
  for (int i = 0; i < 12 && out <= 0; ++i) {
    out = t.pass();
    t.pcs(out);
  }
  EXPECT_GT(out, 0);
  EXPECT_GE(t.c.business("计划策略-静置策略:超容转放触发,充电功率下发"), 1);
}

TEST(PlanIdle, WithBothSwitchesOffTheCabinetStands) {
  PlanSite s;
  s.plan(0);
  s.grid(-60);
  s.pcs(10);
  EXPECT_NEAR(s.pass(), 0, kTol);
  EXPECT_GE(s.c.business("计划策略-静置策略:未使能逆流转充"), 1);
}

}  // namespace
