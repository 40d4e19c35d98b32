// The manual-protect step on the cabinet fixture: the idle band, the
// cabinet-power clamp, the resets on a change of direction, the precheck,
// the standard limits against fresh controllers, and the DC and AC paths
// against a fake of the microgrid senders.
//
// Where a step hands its inputs to a grid-limit controller, the expected
// set-point is what a fresh copy of that controller gives for the arguments
// the step must pass, reset where the step resets: the named copies are
// made new before each test, so both start alike and run on the same clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "group/discovery.h"
#include "microgrid/model/model.h"
#include "microgrid/model/model_seams.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "strategy/anti_reflux.h"
#include "strategy/manual_protect.h"
#include "strategy/group_fake.h"
#include "strategy/reactive_limit.h"

namespace {

using vb::strategy::LowerEngine;
using vb::strategy::UpperEngine;
using vb::test::CabinetSite;
using vb::test::PeDevice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char *kResetLine = "[manual_protect] direction changed";
// The debug lines of a reset call of each kind of controller.
constexpr const char *kLowerReset = "pcs_output = 0.000000, flag = 1";
constexpr const char *kUpperReset = "_Pmlmax = 0.000000, flag = 1";

// The group: its cabinet count and that of this cabinet's low-voltage point.
struct Counts {
  int cabinets = 1;
  int low_cabinets = 1;
};

void install_counts(Counts c) {
  vb::test::Group g;
  g.cabinets = c.cabinets;
  g.low_cabinets = c.low_cabinets;
  vb::test::install_group(g);
}

// ---- the microgrid senders' fake -----------------------------------------------------------------

struct Sent {
  std::vector<std::string> calls;
  double exp_at_walk = kNaN;  // the site's pcs_exp_power when the walk ran
  vb::microgrid::cabinet_func_t walked = nullptr;
  double pcs = kNaN, pv = kNaN;
  int pcs_flag = -1, mppt_flag = -1;
  double ac_pv = kNaN, ac_pcs = kNaN;
};
Sent g_sent;

void install_senders() {
  g_sent = {};
  vb::microgrid::model_seams_t &s = vb::microgrid::model_seams();
  s.traverse_cab_dev_func = +[](vb::microgrid::cabinet_func_t f) {
    g_sent.calls.push_back("walk");
    g_sent.walked = f;
    g_sent.exp_at_walk = microgrid::microgrid_ctrl.pcs_exp_power.load(std::memory_order_acquire);
    return 0;
  };
  s.PCS_set_power = +[](double p, int flag) {
    g_sent.calls.push_back("pcs");
    g_sent.pcs = p;
    g_sent.pcs_flag = flag;
    return 0;
  };
  s.MPPT_set_power = +[](double p, int flag) {
    g_sent.calls.push_back("mppt");
    g_sent.pv = p;
    g_sent.mppt_flag = flag;
    return 0;
  };
  s.adjust_to_target = +[](double pv, double pcs) {
    g_sent.calls.push_back("adjust");
    g_sent.ac_pv = pv;
    g_sent.ac_pcs = pcs;
  };
  s.ac_set_power = +[] { g_sent.calls.push_back("ac_set"); };
}

void clear_model() {
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  mg.pcs_exp_power.store(0);
  mg.pvMax = mg.dischargeMaxPower = mg.chargeMaxPower = mg.Pmlmax = mg.PmlmaxDiff = mg.k4 = mg.MaxDemand = 0;
  mg.K1 = mg.PLVmlmax = mg.EnPhaseCtrl = 0;
  mg.rea_flt_hv = mg.rea_flt_hv_c2d = mg.rea_flt_lv = mg.rea_flt_lv_c2d = {};
  microgrid::microgrid_data = {};
  microgrid::dev_info_all = {};
}

// ---- the site ------------------------------------------------------------------------------------

PeDevice meter_with_phases(const std::string &no, const std::string &child) {
  PeDevice m = vb::test::meter_device(no, child);
  for (const char *t : {"ApparentPower", "AphaseActivePower", "BphaseActivePower", "CphaseActivePower"})
    m.tags[t] = "float";
  return m;
}

// A standard cabinet in control mode 2 with its grid and low-voltage
// meters, a group of one, every protection off and a cabinet power of 500.
class ManualSite {
 public:
  ManualSite()
      : c({vb::test::pcs_device("PCS"), vb::test::bms_device(), meter_with_phases("GRID_METER", "GRID"),
           meter_with_phases("TRAS_LV_METER", "TRAS_LV")}),
        saved_cfg_(g_usercfg_variant) {
    g_ems_log_level = LOG_DEBUG;  // the fixture restores it
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.ControlMode = 2;
    cfg.cab_power = 500;
    cfg.Pset = 0;
    cfg.Pmlmax = 1000;
    cfg.PLVmlmax = 1000;
    cfg.K1 = cfg.K4 = 100;
    cfg.EnProtectReverse = cfg.EnProtectTransf = cfg.EnProtectTrasLV = 0;
    c.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
    c.set_ems("SetPvPower", 0, TYPE_TAG_FLOAT);
    install_counts({});
    vb::microgrid::model_seams() = vb::microgrid::default_model_seams();
    clear_model();
    antiReflux_restart_for_test();
    g_manual_protect_state = {};
  }
  ~ManualSite() {
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    vb::microgrid::model_seams() = vb::microgrid::default_model_seams();
    clear_model();
    g_manual_protect_state = {};
    g_usercfg_variant = saved_cfg_;
  }

  void microgrid(MODE_MICROGRID mode) {
    get_cabinet_info()->mode_microgrid = mode;
    install_senders();
  }
  void grid(double p, double q = 0) {
    c.report("GRID_METER", "ActivePower", p);
    c.report("GRID_METER", "ReactivePower", q);
  }
  void lv(double p, double q = 0) {
    c.report("TRAS_LV_METER", "ActivePower", p);
    c.report("TRAS_LV_METER", "ReactivePower", q);
  }
  void pcs(double p) { c.report("PCS", "ActivePower", p); }
  // One step a second after the last with the request user (kW); the
  // active power it handed to actuation.
  double step(double user) {
    c.set_ems("SetPower", user, TYPE_TAG_FLOAT);
    c.advance_s(1);
    manual_mode_power_protect();
    c.settle_all();
    return get_lc_power_info().active_power;
  }
  int sends() { return c.program("Set lc power: active="); }
  // The controllers' own lines with the text (not their trace buffer's
  // copies, which the debug level also logs).
  int controller_lines(const std::string &needle) {
    int n = 0;
    for (const vb::LogLine &l : c.site().cap.lines(vb::LOG_STREAM_PROGRAM))
      if (l.text.find("anti_reflux.cpp:") != std::string::npos && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  CabinetSite c;

 private:
  usercfg_variant_t saved_cfg_;
};

// ---- the idle band and the cabinet power ----------------------------------------------------------

TEST(ManualStandard, TheIdleBandKeepsItsBoundsAndIsSentAsItIs) {
  ManualSite s;
  struct Row {
    double user;
    const char *dir;
  };
  const Row rows[] = {{0.001, "idle"},  {-0.001, "idle"},      {0, "idle"},
                      {0.0005, "idle"}, {0.0011, "discharge"}, {-0.0011, "charge"}};
  for (const Row &r : rows) {
    const std::string line = std::string("[manual_protect] result: dir=") + r.dir;
    const int before = s.c.program(line);
    EXPECT_DOUBLE_EQ(s.step(r.user), r.user) << r.user;
    EXPECT_EQ(s.c.program(line), before + 1) << r.user;
    const lc_power_info_t sent = get_lc_power_info();
    EXPECT_EQ(sent.reactive_power, 0);
    EXPECT_EQ(sent.phase_a_power + sent.phase_b_power + sent.phase_c_power, 0);
  }
}

TEST(ManualStandard, RequestsAreHeldWithinTheCabinetPowerAndKeepTheirSign) {
  struct Row {
    const char *name;
    int cab_power;
    double user, want;
  };
  const Row rows[] = {
      {"discharge above", 500, 800, 500},
      {"discharge within", 500, 300, 300},
      {"charge below", 500, -800, -500},
      {"charge within", 500, -300, -300},
      {"no cabinet power", 0, 200, 0},
      {"no cabinet power, charge", 0, -200, 0},
      {"negative setting, discharge", -10, 200, 0},
      {"negative setting, charge", -10, -200, 0},
  };
  for (const Row &r : rows) {
    ManualSite s;
    g_usercfg_variant.cab_power = r.cab_power;
    EXPECT_DOUBLE_EQ(s.step(r.user), r.want) << r.name;
  }
}

// ---- direction and reset ---------------------------------------------------------------------------

TEST(ManualReset, AChangeOfDirectionResetsTheEnabledControllersOnceAndASteadyOneNever) {
  struct Settings {
    const char *name;
    int reverse, transf, lowv, phase;
    int lower, upper;  // controllers reset per change
  };
  const Settings settings[] = {
      {"everything on", 1, 1, 1, 0, 1, 2},
      {"demand limit", 0, 2, 0, 0, 0, 1},
      {"per-phase on", 1, 0, 0, 1, 4, 0},
      {"per-phase 2 resets only the total", 1, 0, 0, 2, 1, 0},
      {"per-phase without anti-backflow", 0, 0, 0, 1, 0, 0},
      {"transformer setting 3 is off", 0, 3, 0, 0, 0, 0},
      {"nothing on", 0, 0, 0, 0, 0, 0},
  };
  // The requests in turn and whether each one changes the direction.
  struct Step {
    double user;
    bool change;
  };
  const Step steps[] = {{0, false}, {50, true},    {60, false}, {-40, true}, {-70, false},
                        {80, true}, {0.001, true}, {0, false},  {-20, true}};
  for (const Settings &k : settings) {
    SCOPED_TRACE(k.name);
    ManualSite s;
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnProtectReverse = k.reverse;
    cfg.EnProtectTransf = k.transf;
    cfg.EnProtectTrasLV = k.lowv;
    microgrid::microgrid_ctrl.EnPhaseCtrl = k.phase;
    s.grid(200);
    s.lv(100);
    for (const Step &st : steps) {
      const int changes = s.c.program(kResetLine), lower = s.controller_lines(kLowerReset),
                upper = s.controller_lines(kUpperReset);
      s.step(st.user);
      const int n = st.change ? 1 : 0;
      EXPECT_EQ(s.c.program(kResetLine) - changes, n) << st.user;
      EXPECT_EQ(s.controller_lines(kLowerReset) - lower, n * k.lower) << st.user;
      EXPECT_EQ(s.controller_lines(kUpperReset) - upper, n * k.upper) << st.user;
    }
  }
}

TEST(ManualPrecheck, AFailedPrecheckSendsNothingAndKeepsTheDirection) {
  struct Row {
    const char *name;
    int control_mode, ctrl_mode, is_slave, online;
    bool runs;
  };
  const Row rows[] = {
      {"manual mode", 0, 0, 0, 1, false},
      {"strategy mode", 1, 0, 0, 1, false},
      {"another mode", 3, 0, 0, 1, false},
      {"grid meter offline, no protection reads it: runs", 2, 0, 0, 0, true},
      {"slave under master control", 2, 1, 1, 1, false},
      {"master", 2, 1, 0, 1, true},
      {"slave flag without master control", 2, 0, 1, 1, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ManualSite s;
    s.grid(100);
    ASSERT_DOUBLE_EQ(s.step(30), 30);  // discharging
    const int sends = s.sends();
    s.c.apply();

    g_usercfg_variant.ControlMode = r.control_mode;
    get_cabinet_info()->ctrl_mode = r.ctrl_mode;
    get_cabinet_info()->is_slave = r.is_slave;
    s.c.report("GRID_METER", "Online", r.online);
    const int changes = s.c.program(kResetLine);
    const int skipped = s.c.program("[manual_protect] precheck fail, skip");
    s.c.set_ems("SetPower", -80, TYPE_TAG_FLOAT);  // a charge
    manual_mode_power_protect();
    if (r.runs) {
      EXPECT_EQ(s.sends(), sends + 1);
      EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, -80);
      continue;
    }
    EXPECT_EQ(s.sends(), sends);
    EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, 30);
    EXPECT_TRUE(s.c.apply().empty());
    EXPECT_EQ(s.c.program("[manual_protect] precheck fail, skip"), skipped + 1);
    EXPECT_EQ(s.c.program(kResetLine), changes);

    // The step runs again: still discharging, so no change of direction.
    g_usercfg_variant.ControlMode = 2;
    get_cabinet_info()->ctrl_mode = 0;
    get_cabinet_info()->is_slave = 0;
    s.c.report("GRID_METER", "Online", 1);
    EXPECT_DOUBLE_EQ(s.step(40), 40);
    EXPECT_EQ(s.c.program(kResetLine), changes);
  }
}

// A grid meter that goes off line while a protection reads it leaves the
// protection without a measurement: the last set-point it let through is
// no longer known to be safe and goes to 0 (PCS and PV, on every kind of
// site); without such a protection the step goes on without the meter.
TEST(ManualProtect, AGridMeterOffLineUnderAGridProtectionZeroesTheSetPoints) {
  struct Row {
    const char *name;
    int reverse, transf;
    double pcs;  // the request in force once the meter is off line
  };
  const Row rows[] = {
      {"anti-backflow", 1, 0, 0},
      {"transformer limit", 0, 1, 0},
      {"demand limit", 0, 2, 0},
      {"no grid protection: the step follows the request", 0, 0, 30},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ManualSite s;
    s.grid(100);
    ASSERT_DOUBLE_EQ(s.step(30), 30);
    g_usercfg_variant.EnProtectReverse = r.reverse;
    g_usercfg_variant.EnProtectTransf = r.transf;
    s.c.report("GRID_METER", "Online", 0);
    manual_mode_power_protect();
    EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, r.pcs);
    manual_mode_power_protect();
    EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, r.pcs) << "held while the meter stays off line";
    s.c.report("GRID_METER", "Online", 1);
    g_usercfg_variant.EnProtectReverse = g_usercfg_variant.EnProtectTransf = 0;
    EXPECT_DOUBLE_EQ(s.step(40), 40) << "back on line, the step runs again";
  }
  // The DC and AC sites get zero PCS and PV through their senders.
  for (const MODE_MICROGRID mode : {MODE_MICROGRID_DC, MODE_MICROGRID_AC}) {
    SCOPED_TRACE(mode);
    ManualSite s;
    s.microgrid(mode);
    g_usercfg_variant.EnProtectReverse = 1;
    s.c.report("GRID_METER", "Online", 0);
    manual_mode_power_protect();
    if (mode == MODE_MICROGRID_DC) {
      EXPECT_EQ(g_sent.pcs, 0);
      EXPECT_EQ(g_sent.pv, 0);
    } else {
      EXPECT_EQ(g_sent.ac_pcs, 0);
      EXPECT_EQ(g_sent.ac_pv, 0);
    }
  }
}

// ---- standard cabinet limits against fresh controllers ---------------------------------------------
//
// The site is a load behind the grid meter: the grid carries the load less
// what the PCS gives (grid = load - pcs), and the PCS follows each set-point.

// A transformer filter's limits after one more sample.
active_power_result_t limits(rea_power_filter_t *f, double ceiling, double target, double q) {
  active_power_result_t out;
  calc_active_power_limits(f, ceiling, target, q, &out);
  return out;
}

TEST(ManualStandard, DischargeUnderAntiBackflowFollowsAFreshControllerAndRestartsAfterACharge) {
  ManualSite s;
  usercfg_variant_t &cfg = g_usercfg_variant;
  cfg.EnProtectReverse = 1;
  cfg.Pset = 5;
  cfg.cab_power = 200;
  install_counts({2, 1});  // the discharge limit is the cabinet's own, not shared
  constexpr double kLoad = 80;
  LowerEngine oracle;
  double pcs = 0;
  auto discharge = [&](int steps, bool from_another_direction) {
    for (int i = 0; i < steps; ++i) {
      const double g = kLoad - pcs;
      s.grid(g);
      s.pcs(pcs);
      const double got = s.step(150);
      if (i == 0 && from_another_direction) oracle.step(0, 0, 0, 0, 0, 0, 1);
      const double safe = oracle.step(g, 5, 1, 200, 0, pcs, 0);
      EXPECT_NEAR(got, std::max(std::min({150.0, safe, 200.0}), 0.0), 1e-9) << i;
      pcs = got;
    }
  };
  discharge(30, true);
  EXPECT_GT(pcs, 50) << "the controller let the discharge rise";
  EXPECT_LE(pcs, kLoad - 5 + 1e-9) << "and held it where the grid keeps its floor";

  // One charge step, then discharge again: a reset at each change, so the
  // controller starts anew.
  s.grid(kLoad - pcs);
  EXPECT_DOUBLE_EQ(s.step(-50), -50);
  oracle.step(0, 0, 0, 0, 0, 0, 1);
  pcs = -50;
  discharge(15, true);
}

TEST(ManualStandard, ChargeUnderTheTransformerDemandAndLowVoltageLimitsFollowsFreshControllers) {
  struct Case {
    const char *name;
    int transf, lowv;
    Counts counts;
    double load, lv_load;                 // kW behind the grid and the low-voltage meter
    double pmlmax_share, plvmlmax_share;  // the limits over the cabinets
  };
  const Case cases[] = {
      {"transformer, group of two", 1, 0, {2, 1}, 300, 0, 500, 600},
      {"demand, no count taken as one", 2, 0, {0, 0}, 400, 0, 1000, 600},
      {"demand, group of two", 2, 0, {2, 1}, 200, 0, 500, 600},
      {"low voltage, no low count taken as the group's", 0, 1, {3, 0}, 300, 100, 1000.0 / 3, 200},
      {"low voltage, a point of its own", 0, 1, {2, 1}, 300, 300, 500, 600},
      {"transformer and low voltage", 1, 1, {1, 1}, 300, 300, 1000, 600},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ManualSite s;
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnProtectTransf = k.transf;
    cfg.EnProtectTrasLV = k.lowv;
    cfg.Pmlmax = 1000;
    cfg.PLVmlmax = 600;
    cfg.K1 = 90;
    cfg.K4 = 80;
    cfg.cab_power = 300;
    install_counts(k.counts);
    const int n = k.counts.cabinets > 0 ? k.counts.cabinets : 1;
    s.c.set_ems("MaxDemand", 600);
    s.c.set_ems("DemandMargin", 40);

    UpperEngine hv, lv;
    rea_power_filter_t hv_filter, lv_filter;
    double pcs = 0;
    for (int i = 0; i < 30; ++i) {
      const double q = 20 + i % 3 * 10, g = k.load - pcs, lv_g = k.lv_load - pcs;
      s.grid(g, q);
      s.lv(lv_g, 10);
      s.pcs(pcs);
      const double got = s.step(-250);
      if (i == 0) {  // the change from idle
        if (k.transf) hv.step(0, 0, 0, 0, 0, 0, 0, 1);
        if (k.lowv) lv.step(0, 0, 0, 0, 0, 0, 0, 1);
      }
      double safe_hv = -250, safe_lv = -250;
      if (k.transf == 1) {
        const active_power_result_t l = limits(&hv_filter, k.pmlmax_share, k.pmlmax_share * 90 / 100, q);
        safe_hv = hv.step(g, l.limit, 1, 0, -300, pcs, l.target, 0);
      } else if (k.transf == 2) {
        const double md = apply_pmlmax_activepower_limit(600.0 / n, k.pmlmax_share, 90, q);
        safe_hv = hv.step(g, md, 1, 0, -300, pcs, std::max(md - 40, 0.0), 0);
      }
      if (k.lowv) {
        const active_power_result_t l = limits(&lv_filter, k.plvmlmax_share, k.plvmlmax_share * 80 / 100, 10);
        safe_lv = lv.step(lv_g, l.limit, 1, 0, -300, pcs, l.target, 0);
      }
      EXPECT_NEAR(got, std::min(std::max({-250.0, safe_hv, safe_lv, -300.0}), 0.0), 1e-9) << i;
      pcs = got;
    }
    EXPECT_LT(pcs, -20) << "the cabinet charges";
    EXPECT_GT(pcs, -250) << "but less than asked: a limit holds it back";
  }
}

// ---- microgrid sites -------------------------------------------------------------------------------

TEST(ManualMicrogrid, ADcSiteSendsThroughTheSiteSendersWithinItsPvLimits) {
  struct Row {
    const char *name;
    double user, user_pv, pv_max;
    double pcs, pv;
  };
  // Charge limit -100, discharge limit 100.
  const Row rows[] = {
      {"charge at the full limit leaves no room for PV", -100, 80, 150, -100, 0},
      {"charge below the limit is held at it", -150, 80, 150, -100, 0},
      {"charge leaves the rest of the limit to PV", -40, 80, 150, -40, 60},
      {"discharge adds itself to the PV room", 30, 200, 150, 30, 130},
      {"PV never above its maximum", 80, 200, 150, 80, 150},
      {"discharge above the limit", 130, 0, 150, 100, 0},
      {"idle takes PV up to the charge limit", 0, 120, 150, 0, 100},
      {"negative PV request", 20, -10, 150, 20, 0},
      {"negative PV maximum", 20, 50, -5, 20, 0},
      {"a request that is not a number is idle and sent as 0", kNaN, 10, 150, 0, 10},
      {"a PV request that is not a number is sent as 0", 20, kNaN, 150, 20, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ManualSite s;
    s.microgrid(MODE_MICROGRID_DC);
    microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
    mg.dischargeMaxPower = 100;
    mg.chargeMaxPower = -100;
    mg.pvMax = r.pv_max;
    mg.pcs_exp_power.store(-999);
    s.c.set_ems("SetPvPower", r.user_pv, TYPE_TAG_FLOAT);
    const int sends = s.sends();
    s.step(r.user);
    EXPECT_EQ(s.sends(), sends) << "nothing to the cabinet's own actuation";
    const std::vector<std::string> order{"walk", "pcs", "mppt"};
    EXPECT_EQ(g_sent.calls, order);
    EXPECT_EQ(g_sent.walked, &cabinet_pcs_exp_power_set);
    EXPECT_DOUBLE_EQ(g_sent.exp_at_walk, r.pcs) << "the site value is stored before the walk";
    EXPECT_DOUBLE_EQ(mg.pcs_exp_power.load(), r.pcs);
    EXPECT_DOUBLE_EQ(g_sent.pcs, r.pcs);
    EXPECT_DOUBLE_EQ(g_sent.pv, r.pv);
    EXPECT_EQ(g_sent.pcs_flag, 0);
    EXPECT_EQ(g_sent.mppt_flag, 0);
  }
}

TEST(ManualMicrogrid, AnAcSiteDischargesUnderAntiBackflowOfTheSiteOrOfItsWeakestPhase) {
  struct Case {
    const char *name;
    int phase;
    double discharge_limit;
    double load[3];  // kW behind the grid meter, per phase
  };
  // PV maximum 200, PV request 150, PCS request 80, "Pset" 6.
  const Case cases[] = {
      {"site: limit and output include the PV", 0, 90, {60, 50, 70}},
      {"per phase: three times the weakest", 1, 90, {40, 12, 30}},
      {"per phase: each within the PCS's own limit", 1, 30, {70, 50, 80}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ManualSite s;
    s.microgrid(MODE_MICROGRID_AC);
    usercfg_variant_t &cfg = g_usercfg_variant;
    cfg.EnProtectReverse = 1;
    cfg.Pset = 6;
    microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
    mg.EnPhaseCtrl = k.phase;
    mg.dischargeMaxPower = k.discharge_limit;
    mg.chargeMaxPower = -k.discharge_limit;
    mg.pvMax = 200;
    microgrid::microgrid_data_t &data = microgrid::microgrid_data;
    microgrid::dev_info_all.meter_grid.num = 1;
    microgrid::meter_grid_data_t &meter = microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data;
    s.c.set_ems("SetPvPower", 150, TYPE_TAG_FLOAT);

    LowerEngine total, phase[3];
    double pcs = 0, pv = 0, most_pv = 0;
    microgrid::af<double> *meter_phase[3] = {&meter.AphaseActivePower, &meter.BphaseActivePower,
                                             &meter.CphaseActivePower};
    for (int i = 0; i < 30; ++i) {
      // The PCS and the PV share each phase alike.
      double g = 0, gx[3];
      for (int p = 0; p < 3; ++p) {
        gx[p] = k.load[p] - (pcs + pv) / 3;
        *meter_phase[p] = gx[p];
        data.PhasePower[p] = pcs / 3;
        g += gx[p];
      }
      data.grid_power = g;
      data.pcs_power = pcs;
      data.pv_power = pv;
      g_sent.calls.clear();
      s.step(80);
      if (i == 0) {  // the change from idle
        total.step(0, 0, 0, 0, 0, 0, 1);
        if (k.phase)
          for (LowerEngine &e : phase) e.step(0, 0, 0, 0, 0, 0, 1);
      }
      double safe = 0;
      if (k.phase) {
        double weakest = std::numeric_limits<double>::infinity();
        for (int p = 0; p < 3; ++p)
          weakest = std::min(weakest, phase[p].step(gx[p], 2, 1, k.discharge_limit, 0, pcs / 3, 0));
        safe = 3 * weakest;
      } else {
        safe = total.step(g, 6, 1, k.discharge_limit + 200, 0, pcs + pv, 0);
      }
      const double want_pv = std::clamp(std::clamp(150.0, 0.0, std::max(safe, 0.0)), 0.0, 200.0);
      const double want_pcs = std::max(std::min({80.0, safe - pv, k.discharge_limit}), 0.0);
      const std::vector<std::string> order{"adjust", "ac_set"};
      EXPECT_EQ(g_sent.calls, order);
      EXPECT_NEAR(g_sent.ac_pcs, want_pcs, 1e-9) << i;
      EXPECT_NEAR(g_sent.ac_pv, want_pv, 1e-9) << i;
      pcs = g_sent.ac_pcs;
      pv = g_sent.ac_pv;
      most_pv = std::max(most_pv, pv);
    }
    EXPECT_GT(most_pv, 20) << "the PV rose under the limit";
  }
}

TEST(ManualMicrogrid, AnAcSiteIdleKeepsPvUnderAntiBackflowAndChargesWithThePvRequested) {
  ManualSite s;
  s.microgrid(MODE_MICROGRID_AC);
  g_usercfg_variant.EnProtectReverse = 1;
  g_usercfg_variant.Pset = 3;
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  mg.pvMax = 60;
  mg.dischargeMaxPower = 100;
  mg.chargeMaxPower = -100;
  microgrid::microgrid_data_t &data = microgrid::microgrid_data;
  s.c.set_ems("SetPvPower", 45, TYPE_TAG_FLOAT);

  LowerEngine oracle;
  constexpr double kLoad = 25;
  double pv = 0;
  for (int i = 0; i < 30; ++i) {
    data.grid_power = kLoad - pv;
    data.pv_power = pv;
    s.step(0);
    const double safe = oracle.step(kLoad - pv, 3, 1, 60, 0, pv, 0);
    EXPECT_DOUBLE_EQ(g_sent.ac_pcs, 0);
    EXPECT_NEAR(g_sent.ac_pv, std::clamp(45.0, 0.0, std::max(safe, 0.0)), 1e-9) << i;
    pv = g_sent.ac_pv;
  }
  EXPECT_GT(pv, 10);
  EXPECT_LE(pv, kLoad - 3 + 1e-9) << "the PV alone exports nothing";
  // A charge on an AC site passes the PV request on, within the PV maximum.
  s.c.set_ems("SetPvPower", 75, TYPE_TAG_FLOAT);
  s.step(-60);
  EXPECT_DOUBLE_EQ(g_sent.ac_pcs, -60);
  EXPECT_DOUBLE_EQ(g_sent.ac_pv, 60);
}

TEST(ManualMicrogrid, TheSiteModelsContextIsUsedNotTheCabinetsTags) {
  ManualSite s;
  s.microgrid(MODE_MICROGRID_DC);
  g_usercfg_variant.EnProtectTrasLV = 1;
  g_usercfg_variant.PLVmlmax = 5;  // the cabinet's setting, not used on a site
  s.lv(900);                       // nor its low-voltage meter's tags
  install_counts({4, 4});          // nor the group's counts
  microgrid::microgrid_ctrl_t &mg = microgrid::microgrid_ctrl;
  mg.chargeMaxPower = -200;
  mg.dischargeMaxPower = 200;
  mg.PLVmlmax = 400;
  mg.k4 = 90;
  microgrid::dev_info_all.meter_grid_lv.num = 1;
  microgrid::meter_grid_data_t &lv = microgrid::dev_info_all.meter_grid_lv.dev[0].info.meter_grid_data;
  constexpr double kLoad = 250;

  UpperEngine oracle;
  rea_power_filter_t f;
  double pcs = 0;
  for (int i = 0; i < 30; ++i) {
    lv.act_power = kLoad - pcs;
    lv.rea_power = 20;
    microgrid::microgrid_data.pcs_power = pcs;
    s.step(-150);
    if (i == 0) oracle.step(0, 0, 0, 0, 0, 0, 0, 1);
    const active_power_result_t l = limits(&f, 400, 360, 20);
    const double safe = oracle.step(kLoad - pcs, l.limit, 1, 0, -200, pcs, l.target, 0);
    EXPECT_NEAR(g_sent.pcs, std::min(std::max(-150.0, safe), 0.0), 1e-9) << i;
    pcs = g_sent.pcs;
  }
  EXPECT_LT(pcs, -20);
  EXPECT_GT(pcs, -150);
}

}  // namespace
