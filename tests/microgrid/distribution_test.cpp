// The DC power distribution: site and cabinet limits, the surplus rule,
// the PCS shares and their pacing, the MPPT split, the verified stops and
// the hooks the manual-protect mode calls.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/distribution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "microgrid/microgrid.h"
#include "microgrid/pcs_commands.h"
#include "microgrid/model/model_seams.h"
#include "platform/clock.h"

namespace {

using microgrid::cabinet_inside_t;
using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;
using vb::test::Writes;


// The control fields these tests set, back to zero afterwards.
void reset_ctrl() {
  // microgrid_ctrl and microgrid_cfg outlive a test, so whatever stays set here reaches the next
  // one. EnPhaseCtrl and the EMS prohibitions are not in this list; ~DistSite clears them.
  microgrid_ctrl.choose_func = 0;
  microgrid_ctrl.SurplusPower = 0;
  microgrid_ctrl.EnBatteryNet = 0;
  // The surplus test points this at a TOU_local_info_t on its own stack, so it must not keep that
  // address once the test is over.
  microgrid_ctrl.current_tou_info = nullptr;
  microgrid_ctrl.sleep_pcs = 0;
  microgrid_ctrl.mppt_exp_power = 0.0;
  microgrid_ctrl.pcs_exp_power = 0.0;
  microgrid_ctrl.pvMax = 0.0;
  microgrid_ctrl.mppt_eq = 0;
  microgrid_ctrl.mppt_eq_tl = 0;
  microgrid_ctrl.mppt_eq_rt = 0;
  microgrid_cfg.en_photovoltaic = 0;
  // One test's refresh hook writes through a pointer into that test's cabinet, so it must not stay
  // installed for a later stop.
  microgrid::set_stop_check_refresh(nullptr);
}

// One cabinet of scale 0.5 with PCS "P1" and "P2" (0.25 each) and MPPT "M1".
struct DistSite {
  DistSite() {
    s.write_groups(groups_file({group_of(
        {group_dev("P1", "PCS"), group_dev("P2", "PCS"), group_dev("BMS", "BMS"), group_dev("M1", "MPPT")})}));
    EXPECT_EQ(s.load(), 0);
    cabinet_inside_t &c = cab();
    // The scales are shares of the site: 60 kW for the site is 30 for this cabinet (0.5) and 15
    // for each PCS (0.25), so each PCS carries half of the cabinet's power.
    c.cab_cfg.scale = 0.5;
    for (int i = 0; i < 2; ++i) c.pcs.dev[i].info.pcs_cfg.scale = 0.25;
    // Wide limits by default, so clipping shows up just in the tests that narrow them.
    open_limits(1000);
    // apply() takes and returns the pending writes; emptying them here leaves a test's first
    // apply() with its own writes.
    s.cab.apply();
  }
  // PV enabled, the site's and the cabinet's PV maximum kw, the cabinet able
  // to charge and the regulation's steps eq.
  void enable_pv(double kw, int eq) {
    microgrid_cfg.en_photovoltaic = 1;
    microgrid_ctrl.pvMax = kw;
    cab().cab_ctrl.mppt_power_max = kw;
    // With this flag at 0, cabinet_mppt_exp_power_set makes the cabinet's MPPT target 0, as
    // CabinetTargets checks.
    cab().cab_ctrl.bms_charge_enabled = 1;
    microgrid_ctrl.mppt_eq = eq;
    microgrid_ctrl.mppt_eq_tl = eq;
    microgrid_ctrl.mppt_eq_rt = eq;
  }
  // The body runs before the member s is destroyed, so set_ems still has a site to write to.
  ~DistSite() {
    s.cab.set_ems("ProhibiteCha", 0);
    s.cab.set_ems("ProhibiteDisc", 0);
    microgrid_ctrl.EnPhaseCtrl = 0;
    reset_ctrl();
  }
  cabinet_inside_t &cab() { return s.cabinet(0); }
  void open_limits(double kw) {
    microgrid::_ctrl &c = cab().cab_ctrl;
    // Charging is negative throughout: the discharge limits are the upper bound, kw, and the
    // charge limits the lower one, -kw. The cabinet has a set and an actual pair; the site has its
    // own pair.
    c.pcs_discharge_max_set = kw;
    c.pcs_discharge_max_actual = kw;
    c.pcs_charge_max_set = -kw;
    c.pcs_charge_max_actual = -kw;
    microgrid_ctrl.dischargeMaxPower = kw;
    microgrid_ctrl.chargeMaxPower = -kw;
  }
  // The cabinet's expected power sent with the resend flag; the PCS writes.
  Writes send(double cab_power) {
    cab().cab_ctrl.pcs_exp_power = cab_power;
    // A second must pass between sends: consecutive rows can ask for the same power and still
    // expect two writes, which the pacing allows with the resend flag once the spacing is over.
    s.cab.advance_s(1);
    // The site request is 0 while the PCS still receive the cabinet's power: the shares come from
    // each cabinet's pcs_exp_power, not from this argument.
    microgrid::PCS_set_power(0, 1);
    return s.cab.apply();
  }
  MicroSite s{{vb::test::pcs_device("P1"), vb::test::pcs_device("P2"), vb::test::bms_device(), vb::test::pv_unit("M1")}};
};

// The request goes out as LocalCtrlPower before the site limits act on it: 500 is published as 500
// but kept as 300, and -500 as -200. NAN becomes 0 in both places.
TEST(Distribution, SiteRequestLimitedAfterItIsPublished) {
  DistSite d;
  microgrid_ctrl.dischargeMaxPower = 300;
  microgrid_ctrl.chargeMaxPower = -200;
  const struct {
    double request, tag, site;
  } cases[] = {{500, 500, 300}, {-500, -500, -200}, {100, 100, 100}, {NAN, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(microgrid::PCS_set_power(c.request, 0), 0);
    d.s.cab.settle_all();
    EXPECT_DOUBLE_EQ(d.s.cab.ems_value("LocalCtrlPower"), c.tag);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), c.site);
  }
}

// One row sets the cabinet's expected power and its four limits. The expected cabinet total is 2 *
// each, as the two PCS have equal scales.
struct CabCase {
  const char *name;
  double exp, dis_set, chg_set, dis_actual, chg_actual;
  double each;  // what each PCS gets
};

// Two pairs of limits act one after the other: 120 is cut to 100 by the set limit, then to 80 by
// the actual one, which gives 40 per PCS. A limit with the wrong sign counts as 0, so it can stop
// the cabinet but not reverse its direction.
TEST(Distribution, CabinetLimitsAndPcsShares) {
  DistSite d;
  const CabCase cases[] = {
      {"discharge: set then actual", 120, 100, -100, 80, -100, 40},
      {"charge: set then actual", -120, 100, -100, 100, -90, -45},
      {"within the limits", 50, 100, -100, 100, -100, 25},
      {"a negative discharge limit stops, never charges", 50, -5, -100, 100, -100, 0},
      {"a positive charge limit stops, never discharges", -50, 100, 5, 100, -100, 0},
      {"an unknown limit stops", 50, NAN, -100, 100, -100, 0},
      {"an unknown expected power is 0", NAN, 100, -100, 100, -100, 0},
  };
  for (const CabCase &c : cases) {
    SCOPED_TRACE(c.name);
    microgrid::_ctrl &ctl = d.cab().cab_ctrl;
    ctl.pcs_discharge_max_set = c.dis_set;
    ctl.pcs_charge_max_set = c.chg_set;
    ctl.pcs_discharge_max_actual = c.dis_actual;
    ctl.pcs_charge_max_actual = c.chg_actual;
    EXPECT_EQ(d.send(c.exp), (Writes{{"ActPowSet", c.each}, {"ActPowSet", c.each}}));
    // The limited value overwrites the cabinet's request, so a later send starts from it; send()
    // therefore writes the request afresh for each row.
    EXPECT_DOUBLE_EQ(ctl.pcs_exp_power.load(), 2 * c.each) << "the cabinet keeps its limited value";
  }
}

// strategy goes to choose_func and surplus_power to SurplusPower. The tou fields reach the code
// only in rows with strategy 5, where they take the place of surplus_power. want_total is the sum
// of both PCS.
struct SurplusCase {
  const char *name;
  int strategy, surplus_power, tou_strategy, tou_surplus, en_battery_net;
  double mppt, load, exp, want_total;
};

// With an allowance and the battery kept off the grid, the cabinet puts out the larger of PV and
// load share: PV 50 and load 40 turn a request of 100 into 50, while PV 30 and load 40 turn it
// into 40. PV of 70, beyond load and allowance, leaves the 100 alone. A charge of -30 becomes 0,
// as it would draw on the grid.
TEST(Distribution, SurplusRuleWhileThereIsAnAllowance) {
  DistSite d;
  // The limit of 100 equals the largest request, so it does not cut the requests themselves; it
  // shows in the last row, where a load share of 400 still ends at 100.
  d.open_limits(100);
  TOU_local_info_t tou{};
  const SurplusCase cases[] = {
      {"PV to load and grid, battery idle", 2, 20, 0, 0, 0, 50, 40, 100, 50},
      {"PV beyond load + allowance: limited value kept", 2, 20, 0, 0, 0, 70, 40, 100, 100},
      {"PV below the load: the battery carries the load", 2, 20, 0, 0, 0, 30, 40, 100, 40},
      {"the battery may feed the grid", 2, 20, 0, 0, 1, 50, 40, 100, 100},
      {"charging below PV stays, but never from the grid", 2, 20, 0, 0, 0, 50, 40, -30, 0},
      {"no allowance: a charge stays a charge", 2, 0, 0, 0, 0, 50, 40, -30, -30},
      {"time of use, surplus period", 5, 0, 1, 20, 0, 50, 40, 100, 50},
      {"time of use, other period", 5, 20, 0, 20, 0, 50, 40, 100, 100},
      {"the load share above the limit is capped", 2, 20, 0, 0, 0, 30, 400, 100, 100},
  };
  for (const SurplusCase &c : cases) {
    SCOPED_TRACE(c.name);
    microgrid_ctrl.choose_func = c.strategy;
    microgrid_ctrl.SurplusPower = c.surplus_power;
    tou.strategy = c.tou_strategy;
    tou.SurplusToGrid = c.tou_surplus;
    // The time-of-use entry is there just for strategy 5; the other strategies run with a null
    // pointer and must not need it.
    microgrid_ctrl.current_tou_info = c.strategy == 5 ? &tou : nullptr;
    microgrid_ctrl.EnBatteryNet = c.en_battery_net;
    d.cab().cab_data.mppt_out_power = c.mppt;
    d.cab().cab_data.support_load_power = c.load;
    const Writes w = d.send(c.exp);
    // ASSERT rather than EXPECT, because the next line indexes both writes.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_DOUBLE_EQ(w[0].value + w[1].value, c.want_total);
  }
}

// Seconds on the manual clock: sent at 0, silent from 1 to 11, resent at 12 (sleep_pcs 2 + 10).
// With the resend flag the spacing is sleep_pcs alone, so 13 is still silent and 14 sends.
TEST(Distribution, PcsPacing) {
  DistSite d;
  microgrid_ctrl.sleep_pcs = 2;
  d.cab().cab_ctrl.pcs_exp_power = 20;
  microgrid::PCS_set_power(0, 0);
  EXPECT_EQ(d.s.cab.apply().size(), 2u);
  // The same value within sleep_pcs + 10 s is not resent.
  for (int s = 0; s < 11; ++s) {
    d.s.cab.advance_s(1);
    microgrid::PCS_set_power(0, 0);
    EXPECT_TRUE(d.s.cab.apply().empty()) << s + 1 << " s";
  }
  d.s.cab.advance_s(1);
  microgrid::PCS_set_power(0, 0);
  EXPECT_EQ(d.s.cab.apply().size(), 2u) << "resent after sleep_pcs + 10 s";
  // With the flag: resent once sleep_pcs has passed, not before.
  d.s.cab.advance_s(1);
  microgrid::PCS_set_power(0, 1);
  EXPECT_TRUE(d.s.cab.apply().empty());
  d.s.cab.advance_s(1);
  microgrid::PCS_set_power(0, 1);
  EXPECT_EQ(d.s.cab.apply().size(), 2u);
  // The cabinet's 20 kW split over two equal PCS.
  EXPECT_DOUBLE_EQ(d.cab().pcs.dev[0].info.pcs_ctrl.last_set_power.load(), 10.0);
}

// The cabinet maximum of 100 over four MPPT gives a ceiling of 25 each, which holds even for the
// device now putting out 40. The test fixes the bounds, not the exact split.
TEST(Distribution, MpptSplitKeepsEachUnderItsShare) {
  // No devices needed: the split only fills the targets.
  cabinet_inside_t cab;
  cab.mppt.num = 4;
  cab.cab_ctrl.mppt_power_max = 100;
  microgrid_ctrl.mppt_eq = 1000;
  microgrid_ctrl.mppt_eq_tl = 1000;
  microgrid_ctrl.mppt_eq_rt = 1000;
  const double outputs[] = {40, 10, 0, 30};
  for (int i = 0; i < 4; ++i) cab.mppt.dev[i].info.mppt_data.power = outputs[i];
  for (double target : {500.0, 60.0, -20.0, double(NAN)}) {
    SCOPED_TRACE(target);
    cab.cab_ctrl.mppt_exp_power = target;
    microgrid::mppt_power_distribution(&cab);
    for (int i = 0; i < 4; ++i) {
      const double v = cab.mppt.dev[i].info.mppt_ctrl.power_set.load();
      // A comparison with NaN is false, so this pair of bounds also fails if the NaN target leaks
      // into a set-point.
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 25.0);
    }
    EXPECT_GE(cab.cab_ctrl.mppt_exp_power.load(), 0.0);
    EXPECT_LE(cab.cab_ctrl.mppt_exp_power.load(), 100.0);
  }
  // There is no DistSite here to reset the globals. An ASSERT added above would return early and
  // skip this line.
  reset_ctrl();
}

// With PV off, the request of 50 is not taken over: the site target falls from 30 to 0, both calls
// report success and nothing is written to the device.
TEST(Distribution, PvDisabledOnlyZeroesTheSiteTarget) {
  DistSite d;
  microgrid_cfg.en_photovoltaic = 0;
  microgrid_ctrl.mppt_exp_power = 30;
  d.cab().mppt.dev[0].info.mppt_ctrl.power_set = 7;
  EXPECT_EQ(microgrid::MPPT_set_power(50, 1), 0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 0.0);
  EXPECT_EQ(microgrid::mppt_stop(), 0);
  EXPECT_TRUE(d.s.cab.apply().empty());
}

TEST(Distribution, MpptTargetsSentAndSwitched) {
  DistSite d;
  d.enable_pv(40, 100);
  d.cab().cab_ctrl.mppt_exp_power = 25;
  // The MPPT is reported as switched off, so the 1 read at the end has to come from the send.
  d.s.cab.poll("M1", "OnOff", 0);
  EXPECT_EQ(microgrid::MPPT_set_power(90, 1), 0);
  // The site request of 90 stops at the PV maximum of 40, while the device gets its cabinet's own
  // target of 25.
  EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 40.0);
  d.s.cab.apply();
  EXPECT_DOUBLE_EQ(d.s.cab.field("M1", "PowerSet"), 25.0);
  EXPECT_EQ(d.s.cab.field("M1", "OnOff"), 1.0);
}

TEST(Distribution, PcsStopAtZeroReturnsAfterOneSend) {
  DistSite d;
  static int refreshes;
  // The hook is a lambda without captures, so it counts in a static, and a static keeps its value
  // if the test is repeated in the same process.
  refreshes = 0;
  microgrid::set_stop_check_refresh([] { ++refreshes; });
  for (int i = 0; i < 2; ++i) d.cab().pcs.dev[i].info.pcs_data.on_line = 1;
  d.cab().cab_ctrl.pcs_exp_power = 80;
  // Called on the test's own thread, where nobody moves the manual clock meanwhile: the stop has
  // to return from its first check, without sleeping.
  EXPECT_EQ(microgrid::pcs_stop(), 0);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(d.s.cab.apply(), (Writes{{"ActPowSet", 0}, {"ActPowSet", 0}})) << "zero only, nothing switched";
  EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 0.0);
}

// Runs stop() on its own thread, moving the manual clock a second at a time
// while it sleeps; its result and the seconds it took.
template <class Stop>
std::pair<int, int64_t> timed_stop(vb::ManualClock &clk, Stop stop) {
  const uint64_t start = clk.mono_ms();
  // -1 means still running, so stop() must return a result of 0 or more.
  std::atomic<int> result{-1};
  std::thread t([&] { result = stop(); });
  while (result.load() < 0) {
    // The clock moves only once the stop is asleep on it, so the time counted is what the stop
    // waited for, not how fast its thread ran. The 50 ms are real time.
    if (clk.wait_for_sleepers(1, std::chrono::milliseconds(50))) clk.advance(1000);
    if (clk.mono_ms() - start > 120'000) break;
  }
  t.join();
  return {result.load(), static_cast<int64_t>(clk.mono_ms() - start) / 1000};
}

// A cabinet of the model alone (no devices: the sends go nowhere).
struct BareSite {
  BareSite() {
    vb::test::clear_site_model();
    cab = new cabinet_inside_t;
    std::snprintf(cab->pcs.dev[0].no, sizeof cab->pcs.dev[0].no, "P1");
    std::snprintf(cab->mppt.dev[0].no, sizeof cab->mppt.dev[0].no, "M1");
    cab->pcs.num = 1;
    cab->mppt.num = 1;
    // Scale 1 at both levels: the single PCS carries the whole cabinet and the cabinet the whole
    // site.
    cab->cab_cfg.scale = 1;
    cab->pcs.dev[0].info.pcs_cfg.scale = 1;
    microgrid::dev_info_all.cabinet_info.cabinet_inside[0] = cab;
    microgrid::dev_info_all.cabinet_info.num = 1;
  }
  ~BareSite() {
    vb::test::clear_site_model();
    reset_ctrl();
  }
  // As a member, the manual clock is in place before the constructor body runs and remains until
  // the destructor body is done.
  vb::ScopedManualClock clock;
  cabinet_inside_t *cab;
};

TEST(Distribution, PcsStopGivesUpAfter9s) {
  BareSite site;
  microgrid::pcs_data_t &p = site.cab->pcs.dev[0].info.pcs_data;
  p.on_line = 1;
  p.out_power = 50;  // never reaches 0
  const auto [result, seconds] = timed_stop(*site.clock, microgrid::pcs_stop);
  EXPECT_EQ(result, 1);
  EXPECT_GT(seconds, 9);
  // seconds is a whole number, so the two bounds together mean exactly 10: the first one-second
  // step past the 9 s.
  EXPECT_LE(seconds, 10);

  // An offline PCS is not waited for.
  p.on_line = 0;
  // The output still reads 50 here; being offline is enough for the stop to succeed.
  EXPECT_EQ(timed_stop(*site.clock, microgrid::pcs_stop).first, 0);
}

TEST(Distribution, PcsStopReturnsOnceThePcsReportsZero) {
  BareSite site;
  static microgrid::pcs_data_t *pcs;
  static int refreshes;
  // Set anew on each run, since the cabinet it points into belongs to this run's BareSite.
  pcs = &site.cab->pcs.dev[0].info.pcs_data;
  refreshes = 0;
  pcs->on_line = 1;
  pcs->out_power = 50;
  // The third refresh reads the PCS at 0.4 kW.
  microgrid::set_stop_check_refresh([] {
    // The hook runs before each check, at 0, 1 and 2 s, so the third call ends the stop after 2 s.
    // 0.4 kW already counts as zero.
    if (++refreshes == 3) pcs->out_power = 0.4;
  });
  const auto [result, seconds] = timed_stop(*site.clock, microgrid::pcs_stop);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seconds, 2);
}

TEST(Distribution, MpptStopGivesUpAfter30s) {
  BareSite site;
  // PV has to be enabled, otherwise mppt_stop returns 0 straight away and there is no wait to
  // measure.
  microgrid_cfg.en_photovoltaic = 1;
  microgrid_ctrl.pvMax = 100;
  site.cab->cab_ctrl.mppt_power_max = 100;
  site.cab->cab_ctrl.mppt_exp_power = 60;
  site.cab->mppt.dev[0].info.mppt_data.power = 20;  // never reaches 0
  const auto [result, seconds] = timed_stop(*site.clock, microgrid::mppt_stop);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seconds, 30);
  // The set-point is 0 although the stop failed: result 1 means the device did not confirm, not
  // that the zero was withheld.
  EXPECT_DOUBLE_EQ(site.cab->mppt.dev[0].info.mppt_ctrl.power_set.load(), 0.0);

  site.cab->mppt.dev[0].info.mppt_data.power = 0.7;
  // An output of 0.7 kW passes as stopped on the first check, so no time goes by.
  EXPECT_EQ(timed_stop(*site.clock, microgrid::mppt_stop), std::make_pair(0, int64_t{0}));
}

TEST(Distribution, StopAllocationZeroesEverything) {
  DistSite d;
  microgrid_ctrl.pcs_exp_power = 70;
  microgrid_ctrl.mppt_exp_power = 30;
  d.cab().cab_ctrl.pcs_exp_power = 35;
  d.cab().cab_ctrl.mppt_exp_power = 15;
  microgrid::stop_power_allocation();
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), 0.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 0.0);
  EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 0.0);
  EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.mppt_exp_power.load(), 0.0);
  // PV is not enabled in this test, and no PowerSet appears among the writes.
  EXPECT_EQ(d.s.cab.apply(), (Writes{{"ActPowSet", 0}, {"ActPowSet", 0}}));
}

// A prohibited direction never reaches a PCS, whatever asked for it (the
// manual-protect step, a strategy): the set-point goes to 0 that way, the
// other way passes; with charging prohibited the PV feeds at most what the
// PCS puts out, never the battery.
TEST(Distribution, AProhibitedDirectionIsNeverSent) {
  DistSite d;
  d.enable_pv(100, 1000);
  struct Row {
    const char *what;
    int no_charge, no_discharge;
    double cab_power;
    double each;  // each of the two PCS
    double mppt;  // the cabinet's MPPT target of 30 kW after the send
  };
  const Row rows[] = {
      {"nothing prohibited: a charge", 0, 0, -40, -20, 30},
      {"nothing prohibited: a discharge", 0, 0, 40, 20, 30},
      {"charging prohibited: no charge set-point, no PV into the battery", 1, 0, -40, 0, 0},
      {"charging prohibited: a discharge passes, the PV up to it", 1, 0, 20, 10, 20},
      {"discharging prohibited: no discharge set-point", 0, 1, 40, 0, 30},
      {"discharging prohibited: a charge passes", 0, 1, -40, -20, 30},
      {"released again", 0, 0, -40, -20, 30},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    d.s.cab.set_ems("ProhibiteCha", r.no_charge);
    d.s.cab.set_ems("ProhibiteDisc", r.no_discharge);
    // Set for each row, because the distribution writes limited values back into the cabinet's
    // targets.
    d.cab().cab_ctrl.mppt_exp_power = 30;
    // The PCS send comes first and the MPPT send follows it. With charging prohibited, a discharge
    // of 20 lets 20 of the 30 kW PV through; a charge of -40 is sent as 0 and lets none through.
    // The last row shows that a lifted prohibition leaves nothing behind.
    EXPECT_EQ(d.send(r.cab_power), (Writes{{"ActPowSet", r.each}, {"ActPowSet", r.each}}));
    d.s.cab.advance_s(1);
    EXPECT_EQ(microgrid::MPPT_set_power(30, 1), 0);
    d.s.cab.apply();
    EXPECT_DOUBLE_EQ(d.cab().mppt.dev[0].info.mppt_ctrl.power_set.load(), r.mppt);
    EXPECT_DOUBLE_EQ(d.s.cab.field("M1", "PowerSet"), r.mppt);
  }
}

// A stop's zero goes out at once: the pacing that spaces ordinary sends
// (here 5 s) never holds back the zero of pcs_stop and mppt_stop (the
// resend flag alone still waits), nor the engine's last word,
// stop_all_setpoints, which zeroes every PCS set-point (active power and,
// under per-phase control, the phases) and, with PV enabled, every MPPT
// set-point (without PV the engine never commands them and leaves them).
TEST(Distribution, AStopsZeroIsSentAtOnceWhateverTheSpacing) {
  DistSite d;
  microgrid_ctrl.sleep_pcs = 5;
  d.enable_pv(40, 100);
  d.cab().cab_ctrl.pcs_exp_power = 40;
  d.cab().cab_ctrl.mppt_exp_power = 20;
  microgrid::PCS_set_power(0, 0);
  microgrid::MPPT_set_power(20, 0);
  d.s.cab.apply();
  ASSERT_DOUBLE_EQ(d.s.cab.field("P1", "ActPowSet"), 20);
  ASSERT_DOUBLE_EQ(d.s.cab.field("M1", "PowerSet"), 20);
  d.cab().cab_ctrl.pcs_exp_power = 0;
  // Even a changed value, 40 down to 0, is held back here: the flag shortens the wait but does not
  // remove it.
  microgrid::PCS_set_power(0, 1);
  EXPECT_TRUE(d.s.cab.apply().empty()) << "the resend flag waits for the spacing";
  EXPECT_EQ(microgrid::pcs_stop(), 0);
  EXPECT_EQ(microgrid::mppt_stop(), 0);
  EXPECT_EQ(d.s.cab.apply(), (Writes{{"ActPowSet", 0}, {"ActPowSet", 0}, {"PowerSet", 0}}));

  microgrid_ctrl.EnPhaseCtrl = 1;
  for (const bool pv : {true, false}) {
    SCOPED_TRACE(pv ? "stop_all_setpoints, PV enabled" : "stop_all_setpoints, PV disabled");
    microgrid_cfg.en_photovoltaic = pv ? 1 : 0;
    for (const char *p : {"P1", "P2"}) {
      // Non-zero values are reported first, so the zeros read below must have been written by
      // stop_all_setpoints.
      d.s.cab.report(p, "ActPowSet", 25);
      for (const char *ph : {"PhaseASet", "PhaseBSet", "PhaseCSet"}) d.s.cab.report(p, ph, -4);
      // Marks the PCS as sent to just now, so ordinary pacing would hold the next value back. The
      // digit of the name gives the index: "P1" is 0 and "P2" is 1.
      d.cab().pcs.dev[p[1] - '1'].info.pcs_ctrl.last_time = static_cast<int64_t>(d.s.cab.clock.clock->mono_ms());
    }
    d.s.cab.report("M1", "PowerSet", 12);
    d.cab().cab_ctrl.pcs_exp_power = 30;
    microgrid_ctrl.pcs_exp_power = 30;
    microgrid::stop_all_setpoints();
    d.s.cab.settle_all();
    for (const char *p : {"P1", "P2"})
      for (const char *tag : {"ActPowSet", "PhaseASet", "PhaseBSet", "PhaseCSet"})
        EXPECT_DOUBLE_EQ(d.s.cab.field(p, tag), 0.0) << p << "." << tag;
    // Without PV the reported 12 must stay untouched.
    EXPECT_DOUBLE_EQ(d.s.cab.field("M1", "PowerSet"), pv ? 0.0 : 12.0);
    EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 0.0);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), 0.0);
    EXPECT_DOUBLE_EQ(d.s.cab.ems_value("LocalCtrlPower"), 0.0);
  }
}

// Runs stop() on its own thread with the engine's stop requested: it ends
// at once, its zero sent, without waiting for a confirmation on the clock.
// Its result and whether it ended without the clock.
template <class Stop>
std::pair<int, bool> stop_while_stopping(vb::ManualClock &clk, Stop stop) {
  std::stop_source engine;
  // Requested before the thread starts, so the stop finds the request already made at its first
  // look.
  engine.request_stop();
  std::atomic<int> result{-1};
  std::thread t([&] {
    // Bound on the thread that runs the stop, and ahead of it, so the token is in place when
    // stop() begins.
    microgrid::bind_command_stop(engine.get_token());
    result = stop();
  });
  // Two seconds of real time with the manual clock standing still. A stop that sleeps on the clock
  // gives false here.
  const bool at_once = vb::test::eventually([&] { return result.load() >= 0; }, std::chrono::seconds(2));
  // Moves the clock for a stop that did wait, so that join() returns and the test fails on at_once
  // instead of hanging.
  while (result.load() < 0)
    if (clk.wait_for_sleepers(1, std::chrono::milliseconds(50))) clk.advance(1000);  // a wait on the clock
  t.join();
  return {result.load(), at_once};
}

TEST(Distribution, StopsEndOnTheEnginesStopToken) {
  BareSite site;
  site.cab->pcs.dev[0].info.pcs_data.on_line = 1;
  site.cab->pcs.dev[0].info.pcs_data.out_power = 50;  // never reaches 0
  microgrid_cfg.en_photovoltaic = 1;
  microgrid_ctrl.pvMax = 100;
  site.cab->cab_ctrl.mppt_power_max = 100;
  site.cab->mppt.dev[0].info.mppt_data.power = 20;  // never reaches 0
  const uint64_t start = site.clock->mono_ms();
  // The result is 1 because the PCS still reads 50: ending early does not count as a confirmed
  // stop.
  EXPECT_EQ(stop_while_stopping(*site.clock, microgrid::pcs_stop), std::make_pair(1, true));
  EXPECT_EQ(stop_while_stopping(*site.clock, microgrid::mppt_stop), std::make_pair(1, true));
  EXPECT_EQ(site.clock->mono_ms(), start) << "no wait on the clock";
  EXPECT_DOUBLE_EQ(site.cab->mppt.dev[0].info.mppt_ctrl.power_set.load(), 0.0);
}

// arg is handed over through the setter's void pointer as a double. dis_set and chg_set are the
// two set limits expected afterwards.
struct SetterCase {
  const char *name;
  int (*fn)(cabinet_inside_t *, void *);
  double arg;
  double dis_set, chg_set;
};

// Discharge limits end at 0 or above, charge limits at 0 or below. set_pcs_ctrl_chargepower takes
// either sign and scales it, so 100 and -100 both give -50; set_cab_charge_max does not scale and
// turns a positive value into 0.
TEST(Distribution, LimitSettersKeepTheirSign) {
  const SetterCase cases[] = {
      {"charge by scale", microgrid::set_pcs_ctrl_chargepower, 100, 0, -50},
      {"charge by scale from a negative", microgrid::set_pcs_ctrl_chargepower, -100, 0, -50},
      {"discharge unscaled", microgrid::set_pcs_ctrl_dischargepower, 100, 100, 0},
      {"negative discharge is 0", microgrid::set_pcs_ctrl_dischargepower, -100, 0, 0},
      {"charge unscaled", microgrid::set_cab_charge_max, -100, 0, -100},
      {"positive charge is 0", microgrid::set_cab_charge_max, 100, 0, 0},
      {"unknown is 0", microgrid::set_pcs_ctrl_dischargepower, NAN, 0, 0},
  };
  for (const SetterCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new cabinet for each row, so the limit that the setter should leave alone is seen at 0.
    cabinet_inside_t cab;
    cab.cab_cfg.scale = 0.5;
    double v = c.arg;
    EXPECT_EQ(c.fn(&cab, &v), 0);
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_discharge_max_set.load(), c.dis_set);
    EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_charge_max_set.load(), c.chg_set);
  }
  cabinet_inside_t cab;
  cab.cab_ctrl.pcs_discharge_max_actual = 80;
  cab.cab_ctrl.pcs_charge_max_actual = 60;  // a charge limit read with the wrong sign
  // The reset copies the actual limits into the set ones and corrects the sign: a charge limit of
  // 60 becomes -60, where set_cab_charge_max would make it 0.
  microgrid::pcs_limit_reset(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_discharge_max_set.load(), 80);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_charge_max_set.load(), -60);
}

TEST(Distribution, CabinetTargets) {
  cabinet_inside_t cab;
  cab.cab_cfg.scale = 0.5;
  microgrid_ctrl.pcs_exp_power = 80;
  microgrid::microgrid_data.load_power = 60;
  // The cabinet takes its scale of the site values: 0.5 of 80 is 40, and below 0.5 of the 60 kW
  // load is 30.
  microgrid::cabinet_pcs_exp_power_set(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_exp_power.load(), 40);
  microgrid::cabinet_support_load_power(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_data.support_load_power.load(), 30);

  cab.cab_ctrl.bms_charge_enabled = 1;
  cab.cab_data.pcs_output_power = 50;
  cab.cab_ctrl.bms_exp_power = -30;
  cab.cab_ctrl.mppt_power_max = 70;
  // PV may cover the PCS output plus what the battery wants to charge: 50 + 30 = 80, then the cap
  // of 70.
  microgrid::cabinet_mppt_exp_power_set(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.mppt_exp_power.load(), 70) << "80 capped at the cabinet's PV maximum";
  microgrid::off_grid_mppt_exp_power_func(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.mppt_exp_power.load(), 70);
  cab.cab_ctrl.bms_charge_enabled = 0;
  microgrid::cabinet_mppt_exp_power_set(&cab);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.mppt_exp_power.load(), 0);

  // Starts at 1 to show that get_mppt_power adds to the sum: 1 + 12 = 13, then 13 + 5 = 18. The
  // sign of bms_exp_power picks the term, -30 the PV output and 5 the battery's own value.
  double sum = 1;
  cab.cab_data.mppt_out_power = 12;
  microgrid::get_mppt_power(&cab, &sum);
  EXPECT_DOUBLE_EQ(sum, 13) << "PV output while the battery charges";
  cab.cab_ctrl.bms_exp_power = 5;
  microgrid::get_mppt_power(&cab, &sum);
  EXPECT_DOUBLE_EQ(sum, 18) << "the battery's wish while it discharges";
  // Both globals are put back by hand, as this test has no site whose destructor would do it.
  microgrid_ctrl.pcs_exp_power = 0.0;
  microgrid::microgrid_data.load_power = 0.0;
}

TEST(Distribution, ManualProtectHooksReachTheSenders) {
  DistSite d;
  // install_hooks() changes a table that outlives the test, so a copy is kept and written back at
  // the end. An early return in between would leave the hooks installed.
  const vb::microgrid::model_seams_t saved = vb::microgrid::model_seams();
  vb::microgrid::install_hooks();
  microgrid_ctrl.pcs_exp_power = 60;
  // The calls with a leading :: are the global names the manual-protect mode uses. The 60 kW site
  // target must arrive as 30 in the cabinet and then as 15 at each PCS.
  EXPECT_EQ(::traverse_cab_dev_func(::cabinet_pcs_exp_power_set), 0);
  EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 30);
  d.s.cab.advance_s(1);
  EXPECT_EQ(::PCS_set_power(60, 1), 0);
  EXPECT_EQ(d.s.cab.apply(), (Writes{{"ActPowSet", 15}, {"ActPowSet", 15}}));
  microgrid_cfg.en_photovoltaic = 0;
  microgrid_ctrl.mppt_exp_power = 9;
  EXPECT_EQ(::MPPT_set_power(10, 1), 0);
  // The 9 set before turns to 0, as MPPT_set_power does with PV off, which shows that the global
  // name reached it.
  EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 0);
  vb::microgrid::model_seams() = saved;
  microgrid_ctrl.pcs_exp_power = 0.0;
}

}  // namespace
