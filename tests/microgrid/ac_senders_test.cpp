// The cabinet sender threads of an AC site on the manual clock: both
// threads run, the test hands over commands and set-points through the
// model as the engine would, steps the clock by their 250 ms pass and
// looks at the tags the cabinets, the PV inverter and "EMS" got.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/ac_site.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ems/protections.h"

namespace {

using microgrid::dev_info_all;
using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using vb::test::AcRow;
using vb::test::AcSite;
using vb::test::AcTopology;

constexpr int kSenders = 2;

// A site whose senders run, every command none yet and every set-point 0,
// in automatic control with the hand-over in force; the model's feedback is
// the test's to set.
struct SenderSite : AcSite {
  explicit SenderSite(AcTopology t = {}) : AcSite(t) {
    microgrid::ac_microgrid_param_Init();
    mode(1);
    microgrid_ctrl.EnPvPrectrl = 0;
    microgrid_ctrl.en_bms_power_limit = 0;
    microgrid_ctrl.phase_reflux = 0.0;
    s.cab.set_ems("OnOff", 7);
  }
  void start() { ASSERT_EQ(microgrid::microgrid_cabinet_ctrl_init(&dev_info_all), 0); }
  void run(double seconds) { run_for(seconds, kSenders); }
  void set_point(int i, double kw) { cab(i).cab_ctrl.pcs_exp_power.store(kw, std::memory_order_release); }
  // The control mode, and the hand-over belonging to it as the engine names
  // it once it has done the mode's entry zero.
  void mode(int m) {
    microgrid_ctrl.ControlMode = m;
    microgrid::set_ac_handover_mode(m);
  }
};

// The gaps between the times are an interval of n seconds: the senders
// stamp in whole seconds, so a value goes again more than n - 1 and at most
// n seconds (plus one pass) after it was sent.
void expect_every(const std::vector<double> &times, double n) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double g = times[i] - times[i - 1];
    EXPECT_GT(g, n - 1) << "gap " << i;
    EXPECT_LE(g, n + 0.26) << "gap " << i;
  }
}

TEST(AcSenders, OnOffRepeatsEveryThreeSecondsWhileTheConnectionWaits) {
  SenderSite site(AcTopology{.en_sts = 0});
  microgrid::cabinet_inside_t &c = site.cab(0);
  c.cab_ctrl.onoff.store(1);
  c.cab_ctrl.connect.store(1);
  c.cab_data.onoff = 0;
  c.cab_data.connect = 0;
  site.start();
  site.run(10);
  const std::vector<double> onoff = site.times_of("AE_LC1.OnOff");
  ASSERT_EQ(onoff.size(), 4u) << "at about 0, 3, 6 and 9 s";
  expect_every(onoff, 3);
  EXPECT_EQ(site.values_of("AE_LC1.OnOff"), std::vector<double>(4, 1.0));
  EXPECT_TRUE(site.values_of("AE_LC1.SetConnect").empty()) << "the connection waits for on/off";
  EXPECT_TRUE(site.values_of("AE_LC2.OnOff").empty()) << "no command yet: nothing sent";
  EXPECT_EQ(site.ems("OnOff"), 7) << "the operator's on/off is not the engine's to write";

  // The cabinet is on: the connection goes next, on/off no more.
  c.cab_data.onoff = 1;
  site.run(3.5);
  EXPECT_EQ(site.values_of("AE_LC1.SetConnect"), std::vector<double>{1.0});
  EXPECT_EQ(site.values_of("AE_LC1.OnOff").size(), 4u);
  EXPECT_EQ(site.ems("SetConnect"), 1);
  // With no feedback at all nothing is compared and nothing resent.
  c.cab_data.connect = -1;
  site.run(6);
  EXPECT_EQ(site.values_of("AE_LC1.SetConnect").size(), 1u);
}

TEST(AcSenders, WithAStaticTransferSwitchTheConnectionIsNeverSent) {
  SenderSite site(AcTopology{.en_sts = 1});
  site.cab(0).cab_ctrl.connect.store(1);
  site.cab(0).cab_data.connect = 0;
  site.start();
  site.run(7);
  EXPECT_TRUE(site.values_of("AE_LC1.SetConnect").empty());
}

TEST(AcSenders, ASetPointGoesOnceThenEveryThirtySecondsAndAFaultyCabinetGetsZero) {
  SenderSite site;
  site.set_point(0, 20);
  site.set_point(1, -15);
  site.start();
  site.run(65);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower"), (std::vector<double>{20, 20, 20}));
  expect_every(site.times_of("AE_LC1.SetPower"), 30);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower"), (std::vector<double>{-15, -15, -15}));

  // en 1: the cabinet is faulty, it gets 0 whatever the engine computed;
  // another non-zero status word is not zeroed here.
  site.cab(1).cab_data.en = 1;
  site.run(1);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower").back(), 0);
  site.cab(1).cab_data.en = 2;
  site.run(1);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower").back(), -15);
  // A set-point that is not a number never reaches the tag.
  site.set_point(0, std::nan(""));
  site.run(1);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower").back(), 0);
}

TEST(AcSenders, TheBmsLimitsBoundTheSetPointWithoutChangingItsSign) {
  SenderSite site;
  microgrid::_ctrl &k = site.cab(0).cab_ctrl;
  k.pcs_discharge_max_actual = 12;
  k.pcs_charge_max_actual = -10;
  struct Case {
    int limit;
    double x;
    int zero;
    double want;
  };
  for (const Case &c : std::vector<Case>{{1, 20, 0, 12},
                                         {1, 8, 0, 8},
                                         {1, -15, 0, -10},
                                         {1, -4, 0, -4},
                                         {0, 20, 0, 20},
                                         {0, -15, 0, -15},
                                         {1, 0, 0, 0},
                                         {1, 20, 1, 0},
                                         {1, 20, 2, 12},
                                         {1, std::nan(""), 0, 0},
                                         {1, INFINITY, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.x) + " " + std::to_string(c.zero));
    microgrid_ctrl.en_bms_power_limit = c.limit;
    EXPECT_EQ(microgrid::chk_avail_power_modified(&dev_info_all, 0, c.zero, c.x), c.want);
  }
  // A limit that says the battery takes nothing in that direction gives 0, never the other way.
  microgrid_ctrl.en_bms_power_limit = 1;
  k.pcs_discharge_max_actual = -5;
  EXPECT_EQ(microgrid::chk_avail_power_modified(&dev_info_all, 0, 0, 20), 0);
}

TEST(AcSenders, PhaseSetPointsAreFittedToTheCabinetSetPointBothWays) {
  struct Case {
    double a, b, c, v;
    double want[3];
  };
  for (const Case &t : std::vector<Case>{
           {10, 10, 10, 15, {5, 5, 5}},        // discharging phases above the set-point
           {-2, -2, -1, -10, {-4, -4, -2}},    // charging phases short of it
           {-5, -5, -5, -10, {-10.0 / 3, -10.0 / 3, -10.0 / 3}},  // more charge than the BMS-bounded set-point
           {2, 2, 1, 10, {2, 2, 1}},           // discharging phases below it: unchanged
           {10, 10, 10, 0, {0, 0, 0}},         // a faulty cabinet's zero
           {-5, -5, -5, 0, {0, 0, 0}},         // charging phases, the charge bounded to nothing
           {0, 0, 0, -10, {0, 0, 0}},          // nothing to scale: no division by 0
           // Phases of both signs: a factor that would turn them round or
           // raise them gives v evenly, never a phase beyond v.
           {20, -18, 0, -15, {-5, -5, -5}},    // factor -7.5
           {-20, 18, 0, -10, {-10.0 / 3, -10.0 / 3, -10.0 / 3}},  // factor 5
           {20, -5, 0, 10, {40.0 / 3, -10.0 / 3, 0}},  // factor 2/3: scaled down as before
       }) {
    double p[3] = {t.a, t.b, t.c};
    microgrid::fit_phases_to_setpoint(p, t.v);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], t.want[i], 1e-9) << t.a << " " << t.b << " " << t.c << " " << t.v;
  }

  // Through the sender: charging phases of -15 kW against a set-point of -10 kW.
  SenderSite site;
  microgrid_ctrl.phase_reflux = 1.0;
  for (int i = 0; i < 3; ++i) site.cab(0).cab_ctrl.pcs_exp_phasepower[i] = -5.0;
  site.set_point(0, -10);
  site.start();
  site.run(1);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower"), std::vector<double>{-10});
  double sum = 0;
  for (const char *t : {"AE_LC1.SetPhaseAPower", "AE_LC1.SetPhaseBPower", "AE_LC1.SetPhaseCPower"}) {
    ASSERT_EQ(site.values_of(t).size(), 1u) << t;
    sum += site.values_of(t)[0];
  }
  EXPECT_NEAR(sum, -10, 1e-6);

  // The cabinet turns faulty while it charges per phase: its zero goes to
  // the phases too, and stays there with the set-point.
  site.cab(0).cab_data.en = 1;
  site.run(35);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower").back(), 0);
  for (const char *t : {"AE_LC1.SetPhaseAPower", "AE_LC1.SetPhaseBPower", "AE_LC1.SetPhaseCPower"})
    EXPECT_EQ(site.values_of(t).back(), 0) << t;
}

TEST(AcSenders, ThePvTargetIsSentOnceItDriftsHalfAKilowattOrEveryThirtySeconds) {
  SenderSite site;
  microgrid_ctrl.EnPvPrectrl = 1;
  microgrid::_pv_t &pv = dev_info_all.pv.dev[0];
  ASSERT_EQ(dev_info_all.pv.num, 1);
  auto target = [&](double kw) {
    microgrid_ctrl.pv_exp_power = kw;
    pv.info.pv_ctrl.power_set = kw;
  };
  target(10);
  site.start();
  site.run(1);
  EXPECT_EQ(site.values_of("AC_PV1.PowerSet"), std::vector<double>{10});
  target(10.4);
  site.run(5);
  EXPECT_EQ(site.values_of("AC_PV1.PowerSet").size(), 1u) << "0.4 kW away: not sent";
  target(10.6);
  site.run(1);
  EXPECT_EQ(site.values_of("AC_PV1.PowerSet").back(), 10.6);
  const double sent = site.times_of("AC_PV1.PowerSet").back();
  target(10.9);
  site.run(31);
  ASSERT_EQ(site.values_of("AC_PV1.PowerSet").size(), 3u);
  expect_every({sent, site.times_of("AC_PV1.PowerSet").back()}, 30);
  EXPECT_EQ(site.values_of("AC_PV1.PowerSet").back(), 10.9);
  EXPECT_TRUE(site.values_of("AC_PV1.OnOff").empty()) << "no PV on/off command yet";
}

TEST(AcSenders, LeavingAutomaticWritesEveryCabinetsZeroOnceAndManualProtectKeepsSending) {
  SenderSite site(AcTopology{.en_sts = 0, .en_icb = 1, .en_lcb = 1});
  microgrid_ctrl.phase_reflux = 1.0;
  for (int i = 0; i < 2; ++i) {
    site.set_point(i, 20);
    for (int p = 0; p < 3; ++p) site.cab(i).cab_ctrl.pcs_exp_phasepower[p] = 20.0 / 3;
  }
  site.start();
  site.run(1);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower"), std::vector<double>{20});
  EXPECT_EQ(site.values_of("AE_LC2.SetPower"), std::vector<double>{20});

  // Manual: each cabinet's zero once (phases too, they were sent per
  // phase), nothing else while the mode lasts, the set-point standing or not.
  site.mode(0);
  microgrid_ctrl.phase_reflux = 0.0;
  site.cab(0).cab_ctrl.onoff.store(1);
  site.cab(0).cab_data.onoff = 0;
  dev_info_all.dido.dev[0].info.dido_ctrl.lcb_ctrl = 1;
  site.run(70);
  for (const char *lc : AcSite::kLc) {
    EXPECT_EQ(site.values_of(std::string(lc) + ".SetPower"), (std::vector<double>{20, 0})) << lc;
    EXPECT_EQ(site.values_of(std::string(lc) + ".SetPhaseAPower").back(), 0) << lc;
  }
  EXPECT_TRUE(site.values_of("AE_LC1.OnOff").empty()) << "on/off is automatic only";
  EXPECT_EQ(site.ems("LcbCtrl"), 7) << "breakers are automatic only";

  // Manual protect: its own zero first, then the protected set-point the
  // manual-protect step hands over reaches the tag; cabinet 0 sends the PV
  // power, but still no on/off.
  const std::size_t pv_sent = site.values_of("AC_PV1.PowerSet").size();
  site.mode(2);
  site.set_point(0, 30);
  site.set_point(1, -12);
  microgrid_ctrl.pv_exp_power = 8;
  site.run(2);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower").back(), 30);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower").back(), -12);
  EXPECT_EQ(site.values_of("AC_PV1.PowerSet").size(), pv_sent + 1) << "the PV regulation's result for the new target";
  EXPECT_TRUE(site.values_of("AE_LC1.OnOff").empty());

  // Manual protect to manual: what protect sent does not stay in force.
  site.mode(0);
  site.run(2);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower").back(), 0);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower").back(), 0);

  // Back to automatic: on/off and the breaker go again (within the manual
  // mode's 1 s idle wait and one pass); leaving once more zeroes once more.
  site.mode(1);
  site.run(2);
  EXPECT_EQ(site.values_of("AE_LC1.OnOff"), std::vector<double>{1});
  EXPECT_EQ(site.ems("LcbCtrl"), 1);
  site.mode(0);
  site.run(2);
  EXPECT_EQ(site.values_of("AE_LC1.SetPower").back(), 0);
  EXPECT_EQ(site.values_of("AE_LC2.SetPower").back(), 0);
}

// The field values of both cabinets' set-points and the PV's.
std::map<std::string, double> held(double lc1, double lc2, double pv) {
  return {{"AE_LC1.SetPower", lc1}, {"AE_LC2.SetPower", lc2}, {"AC_PV1.PowerSet", pv}};
}

TEST(AcSenders, AStopStateZeroesEveryCabinetAndThePvAtOnceInEveryModeAndStartsNothing) {
  SenderSite site;
  microgrid_ctrl.EnPvPrectrl = 1;
  microgrid_ctrl.pv_exp_power = 10;
  dev_info_all.pv.dev[0].info.pv_ctrl.power_set = 10;
  microgrid_ctrl.pv_exp_onoff = 1;
  site.set_point(0, 20);
  site.set_point(1, -15);
  // Cabinet 0 is told on and has not followed: on/off goes every 3 s.
  site.cab(0).cab_ctrl.onoff.store(1);
  site.cab(0).cab_data.onoff = 0;
  site.start();
  std::size_t starts = 0, pv_starts = 0;
  auto count_starts = [&] {
    starts = site.values_of("AE_LC1.OnOff").size();
    pv_starts = site.values_of("AC_PV1.OnOff").size();
  };
  auto nothing_started = [&] {
    EXPECT_EQ(site.values_of("AE_LC1.OnOff").size(), starts) << "no cabinet started";
    EXPECT_EQ(site.values_of("AC_PV1.OnOff").size(), pv_starts) << "no PV started";
  };
  auto ems = [&](const char *tag, int v) { return [&site, tag, v] { site.s.cab.set_ems(tag, v); }; };
  site.run_rows(
      {
          {"handed over", nullptr, 1, held(20, -15, 10)},
          {"EMS.SysStatus: within a pass", [&] {
             count_starts();
             site.s.cab.set_ems("SysStatus", 1);
           }, 0.5, held(0, 0, 0), nothing_started},
          {"held, nothing started while it lasts", nullptr, 8, held(0, 0, 0), nothing_started},
          {"an off command still goes", [&] {
             site.cab(0).cab_ctrl.onoff.store(0);
             site.cab(0).cab_data.onoff = 1;
           }, 3, held(0, 0, 0),
           [&] { EXPECT_EQ(site.values_of("AE_LC1.OnOff").back(), 0); }},
          {"cleared", ems("SysStatus", 0), 1, held(20, -15, 10)},
          {"discharging prohibited: the discharging cabinet gets 0", ems("ProhibiteDisc", 1), 1, held(0, -15, 10)},
          {"charging prohibited too: a stop", ems("ProhibiteCha", 1), 0.5, held(0, 0, 0)},
          {"released", [&] {
             site.s.cab.set_ems("ProhibiteCha", 0);
             site.s.cab.set_ems("ProhibiteDisc", 0);
           }, 1, held(20, -15, 10)},
          {"manual: the zero of its entry", [&] { site.mode(0); }, 1.5, held(0, 0, 10)},
          {"manual: what the operator set by hand stays", [&] {
             site.s.cab.report("AE_LC1", "SetPower", 33);
             site.s.cab.report("AC_PV1", "PowerSet", 7);
           }, 3, held(33, 0, 7)},
          {"manual: a fire zeroes it within a pass", [] { fast_stop_system_state_set("EMS.AllFire", 1); }, 1.25,
           held(0, 0, 0)},
          {"fire out", [] { fast_stop_system_state_set("EMS.AllFire", 0); }, 1.5, held(0, 0, 0)},
      },
      kSenders);
}

TEST(AcSenders, AHandOverIsSentOnlyInTheModeItBelongsTo) {
  SenderSite site;
  site.set_point(0, 20);
  site.set_point(1, -15);
  site.start();
  site.run_rows(
      {
          {"automatic, its hand-over", nullptr, 1, held(20, -15, 0)},
          // The engine has not yet zeroed the hand-over on entering manual
          // protect: the automatic set-points stay unsent.
          {"manual protect before the engine's entry zero", [] { microgrid_ctrl.ControlMode = 2; }, 3,
           held(0, 0, 0)},
          {"the engine's zero, then the protect step's set-point", [&] {
             site.set_point(0, 0);
             site.set_point(1, 0);
             microgrid::set_ac_handover_mode(2);
             site.set_point(0, 12);
             site.set_point(1, 12);
           }, 1, held(12, 12, 0)},
          {"back to automatic before the engine's turn", [] { microgrid_ctrl.ControlMode = 1; }, 3, held(0, 0, 0)},
          {"the engine's turn", [&] { microgrid::set_ac_handover_mode(1); }, 1, held(12, 12, 0)},
      },
      kSenders);
}

TEST(AcSenders, TheStopsLastActLeavesEverySetPointOfItsCabinetAndThePvAtZero) {
  SenderSite site;
  microgrid_ctrl.phase_reflux = 1.0;
  microgrid_ctrl.EnPvPrectrl = 1;
  microgrid_ctrl.pv_exp_power = 10;
  dev_info_all.pv.dev[0].info.pv_ctrl.power_set = 10;
  for (int i = 0; i < 2; ++i) {
    site.set_point(i, 30);
    for (int p = 0; p < 3; ++p) site.cab(i).cab_ctrl.pcs_exp_phasepower[p] = 10.0;
  }
  site.start();
  site.run(1);
  const char *const kSetPoints[] = {"SetPower", "SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"};
  for (const char *lc : AcSite::kLc)
    for (const char *t : kSetPoints) EXPECT_EQ(site.s.cab.field(lc, t), t == kSetPoints[0] ? 30 : 10) << lc << t;
  EXPECT_EQ(site.s.cab.field(AcSite::kPv, "PowerSet"), 10);
  EXPECT_TRUE(microgrid::microgrid_cabinet_ctrl_stop());
  site.play();
  for (const char *lc : AcSite::kLc)
    for (const char *t : kSetPoints) EXPECT_EQ(site.s.cab.field(lc, t), 0) << lc << t;
  EXPECT_EQ(site.s.cab.field(AcSite::kPv, "PowerSet"), 0);
  EXPECT_FALSE(microgrid::microgrid_cabinet_ctrl_stop()) << "nothing runs: nothing written";
  EXPECT_TRUE(site.apply().empty());
}

TEST(AcSenders, NoCommandYetIsNeverWrittenToTheBreakersAndTheDiesel) {
  SenderSite site(AcTopology{.en_dg = 1, .en_ats = 1, .en_sts = 0, .en_icb = 1, .en_lcb = 1});
  site.start();
  site.run(65);
  EXPECT_EQ(site.ems("LcbCtrl"), 7);
  EXPECT_EQ(site.ems("DgCtrl"), 7);
  EXPECT_EQ(site.ems("IcbCtrl"), 7);
  EXPECT_TRUE(site.values_of("AC_PV1.OnOff").empty()) << "nor to the PV";

  // Real commands: sent at once, the load breaker and the diesel again
  // after 60 s, the grid-tie breaker on change only.
  microgrid::dido_ctrl_t &io = dev_info_all.dido.dev[0].info.dido_ctrl;
  io.lcb_ctrl = 1;
  io.DG_ctrl = 0;
  io.icb_ctrl = 1;
  site.run(1);
  EXPECT_EQ(site.ems("LcbCtrl"), 1);
  EXPECT_EQ(site.ems("DgCtrl"), 0);
  EXPECT_EQ(site.ems("IcbCtrl"), 1);
  for (const char *t : {"LcbCtrl", "DgCtrl", "IcbCtrl"}) site.s.cab.set_ems(t, 7);
  site.run(50);
  EXPECT_EQ(site.ems("LcbCtrl"), 7) << "not before its 60 s";
  site.run(12);
  EXPECT_EQ(site.ems("LcbCtrl"), 1);
  EXPECT_EQ(site.ems("DgCtrl"), 0);
  EXPECT_EQ(site.ems("IcbCtrl"), 7) << "the grid-tie breaker is not repeated";
  io.icb_ctrl = 0;
  site.run(1);
  EXPECT_EQ(site.ems("IcbCtrl"), 0);
}

TEST(AcSenders, EachCabinetHasANamedThreadAndTheStopEndsThem) {
  SenderSite site;
  site.start();
  EXPECT_TRUE(vb::test::eventually([] { return vb::test::threads_named("cabinet_loop0") == 1; }));
  EXPECT_EQ(vb::test::threads_named("cabinet_loop1"), 1);
  EXPECT_NE(site.cab(0).action_thread, nullptr);
  EXPECT_EQ(microgrid::microgrid_cabinet_ctrl_init(&dev_info_all), -1) << "they run already";
  EXPECT_EQ(site.s.program("failed to created cabinet_loop"), 1);
  microgrid::microgrid_cabinet_ctrl_stop();
  EXPECT_TRUE(vb::test::no_thread_named("cabinet_loop0"));
  EXPECT_TRUE(vb::test::no_thread_named("cabinet_loop1"));
}

}  // namespace
