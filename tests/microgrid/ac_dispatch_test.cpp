// The power limits and the dispatch of an AC site: the SOC limits of a
// cabinet over cycles, the site limits, the bounds of a request, the PV ramp
// and the split over the PV inverters, the cabinets and the phases.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/ac_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ems/ems_seams.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"
#include "support/cycle_table.h"

namespace {

using microgrid::dev_info_all;
using microgrid::microgrid_ctrl;
using microgrid::microgrid_data;
using vb::test::MicroSite;

// Tolerance for values that come out of shares and factors, where a product such as 0.6 * 50 may
// miss the decimal result by a rounding error.
constexpr double kEps = 1e-9;

// A site of n cabinets, each online, usable, with configured limits of
// -100 / +100 kW and static share 1 / n, SOC 50 in a window of 10..90 with
// bands of 5.
struct DispatchSite {
  // The site lives in the globals dev_info_all, microgrid_ctrl and microgrid_data, so the
  // constructor writes each field the tests lean on instead of trusting what the previous case
  // left there. The member s has its initializer at the end of the struct and is built before this
  // body runs, so the cabinets are added to a MicroSite that already exists.
  explicit DispatchSite(int n = 2) {
    for (int i = 0; i < n; ++i) {
      auto *c = new microgrid::cabinet_inside_t;
      std::snprintf(c->no, sizeof c->no, "AD_CAB%d", i);
      c->cab_data.on_line = 1;
      c->cab_data.SOC_average = 50.0;
      c->cab_data.battery_sta = microgrid::STATE_OR;
      c->cab_cfg.scale = 1.0 / n;
      c->cab_ctrl.charge_max_cfg = -100.0;
      c->cab_ctrl.discharge_max_cfg = 100.0;
      c->cab_ctrl.pcs_charge_max_actual = -100.0;
      c->cab_ctrl.pcs_discharge_max_actual = 100.0;
      // 7 is no expected share in the tests below. A cabinet that the split forgets to write
      // therefore shows up as 7 and cannot pass for a correct 0.
      c->cab_ctrl.pcs_exp_power.store(7.0);
      dev_info_all.cabinet_info.cabinet_inside[i] = c;
    }
    dev_info_all.cabinet_info.num = n;
    // The flags are global and are handed to the limit calculation by pointer. Cleared here so
    // that a full or empty state reached in one case does not carry over into the next site.
    microgrid::clear_battery_flags();
    microgrid_ctrl.SOCmaxReturnDiff = 5.0;
    microgrid_ctrl.SOCminReturnDiff = 5.0;
    microgrid_ctrl.en_bms_power_limit = 0;
    microgrid_ctrl.choose_func = 0;
    microgrid_ctrl.current_tou_info = nullptr;
    // Tighter than the -200 / 200 that two cabinets add up to, so a result of 150 shows the system
    // limit at work and a result of 200 shows the plain sum.
    microgrid_ctrl.chargeMaxPower = -150.0;
    microgrid_ctrl.dischargeMaxPower = 150.0;
    microgrid_ctrl.plan_set_power = 0.0;
    microgrid_ctrl.pvMax = 100.0;
    microgrid_ctrl.pv_km = 0;
    microgrid_ctrl.pv_mode = 0;
    microgrid_ctrl.EnPvPrectrl = 0;
    microgrid_ctrl.pv_exp_power = 0.0;
    microgrid_ctrl.phase_reflux = 0.0;
    microgrid_ctrl.pcs_exp_power.store(0.0);
    microgrid_data.SOC_ceiling = 50.0;
    microgrid_data.SOC_floor = 50.0;
    microgrid_data.battery_sta = microgrid::STATE_OR;
  }
  // Tests point current_tou_info at a period on their own stack. The global outlives that
  // variable, so the pointer is taken back when the site goes; a test must declare its period
  // before the site.
  ~DispatchSite() { microgrid_ctrl.current_tou_info = nullptr; }

  microgrid::cabinet_inside_t &cab(int i) { return s.cabinet(i); }
  double charge(int i) { return cab(i).cab_ctrl.pcs_charge_max_set.load(); }
  double discharge(int i) { return cab(i).cab_ctrl.pcs_discharge_max_set.load(); }
  double exp(int i) { return cab(i).cab_ctrl.pcs_exp_power.load(); }

  // One cycle of cabinet 0's limits in the window 10..90.
  void limits0() { microgrid::cabinet_accord_soc_cal_power(&cab(0), &microgrid::battery_flag[0], 10.0, 90.0); }

  // No field device: the model is made by hand (the tag database keeps
  // every device for the whole program, up to its channel limit).
  MicroSite s{std::vector<vb::test::PeDevice>{}};
};

// Steps of one case run on the same site, so each cycle starts from the limits and the battery
// state the one before left. In the upper band the limit closes a fifth of the gap per cycle: -100
// + 0.2 * (-40 + 100) = -88, then -88 + 0.2 * 48 = -78.4, then -70.72. Outside the bands, at the
// edges of the window and for an unknown SOC it jumps without a ramp.
TEST(AcDispatch, CabinetLimitsFollowSocOverCycles) {
  // One cycle: the SOC fed in, then the limits and the state expected after it. Charge limits are
  // negative, discharge limits positive.
  struct Step {
    double soc;
    double want_charge, want_discharge;
    microgrid::STATE_BATTERY want_sta;
  };
  // The start values are the limits in force before the first cycle, from which the ramp departs.
  struct Case {
    const char *name;
    double start_charge, start_discharge;
    std::vector<Step> steps;
  };
  // The band reaches from 85 to 90 at the top and from 10 to 15 at the bottom. A full cabinet at
  // 87 keeps a charge limit of 0, although one that was never full would ramp there; only 84,
  // below 85, frees it. At 89.96 the factor is 0.04 / 5 = 0.008, which already stops charging, yet
  // the state does not become full.
  const Case cases[] = {
      {"at the maximum: full, charging stops at once", -100, 100, {{90, 0, 100, microgrid::STATE_FULL}}},
      // kc = (90 - 88) / 5 = 0.4: the limit moves a fifth of the way to -40 each cycle.
      {"inside the upper band",
       -100,
       100,
       {{88, -88, 100, microgrid::STATE_OR}, {88, -78.4, 100, microgrid::STATE_OR}, {88, -70.72, 100, microgrid::STATE_OR}}},
      {"full stays full until SOC leaves the band",
       -100,
       100,
       {{90, 0, 100, microgrid::STATE_FULL}, {87, 0, 100, microgrid::STATE_FULL}, {84, -100, 100, microgrid::STATE_OR}}},
      // kd = (12 - 10) / 5 = 0.4.
      {"inside the lower band", -100, 100, {{12, -100, 88, microgrid::STATE_OR}}},
      {"at the minimum: empty, discharging stops at once", -100, 100, {{10, -100, 0, microgrid::STATE_EMPTY}}},
      {"factor at the floor counts as 0", -100, 100, {{89.96, 0, 100, microgrid::STATE_OR}}},
      {"out of the bands: configured limits at once", -3, 4, {{50, -100, 100, microgrid::STATE_OR}}},
      {"unknown SOC: no power either way", -100, 100, {{NAN, 0, 0, microgrid::STATE_OR}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    // Written after the site is built, because the ramp reads the previous limit: the case
    // starting at -3 / 4 shows that it is dropped for the configured -100 / 100 in a single cycle.
    site.cab(0).cab_ctrl.pcs_charge_max_set = c.start_charge;
    site.cab(0).cab_ctrl.pcs_discharge_max_set = c.start_discharge;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i));
      site.cab(0).cab_data.SOC_average = c.steps[i].soc;
      site.limits0();
      EXPECT_NEAR(site.charge(0), c.steps[i].want_charge, 1e-6);
      EXPECT_NEAR(site.discharge(0), c.steps[i].want_discharge, 1e-6);
      EXPECT_EQ(site.cab(0).cab_data.battery_sta.load(), c.steps[i].want_sta);
    }
  }
}

// SOC 50 lies outside both bands, so the configured -100 / 100 would apply. With the switch on,
// the value nearer to 0 wins on each side: -30 against -100 for charging, 100 against 200 for
// discharging.
TEST(AcDispatch, BmsLimitsOnlyLowerTheCabinetLimits) {
  DispatchSite site;
  microgrid_ctrl.en_bms_power_limit = 1;
  site.cab(0).cab_ctrl.pcs_charge_max_actual = -30.0;
  site.cab(0).cab_ctrl.pcs_discharge_max_actual = 200.0;
  site.limits0();
  EXPECT_DOUBLE_EQ(site.charge(0), -30.0);
  EXPECT_DOUBLE_EQ(site.discharge(0), 100.0);
  // A BMS charge limit of the wrong sign stops charging, never turns it into a discharge.
  site.cab(0).cab_ctrl.pcs_charge_max_actual = 20.0;
  site.limits0();
  EXPECT_DOUBLE_EQ(site.charge(0), 0.0);
}

// Each usable cabinet adds its -100 / 100. An offline one drops out of both sums, while a charge
// prohibition takes away its charge part only, leaving -100 / 200. Under strategy 5 the period's
// power then bounds both directions, and a missing period or a negative power gives 0 rather than
// an unbounded site.
TEST(AcDispatch, SiteLimitsSumTheCabinetsThatMayRunAndFollowTheTouPeriod) {
  // Declared outside the loop because the table stores its address; the power is filled in per
  // case before the calculation reads it.
  TOU_local_info_t period;
  struct Case {
    const char *name;
    int strategy;
    TOU_local_info_t *tou;
    int tou_power;
    int cab1_online, cab1_no_charge;
    double want_charge, want_discharge;
  };
  const Case cases[] = {
      {"both cabinets", 0, nullptr, 0, 1, 0, -200, 200},
      {"one offline", 0, nullptr, 0, 0, 0, -100, 100},
      {"one forbidden to charge", 0, nullptr, 0, 1, 1, -100, 200},
      {"time of use without a period", 5, nullptr, 0, 1, 0, 0, 0},
      {"time of use period of 60 kW", 5, &period, 60, 1, 0, -60, 60},
      {"time of use period with a negative power", 5, &period, -10, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    microgrid_ctrl.choose_func = c.strategy;
    period.Power = c.tou_power;
    microgrid_ctrl.current_tou_info = c.tou;
    site.cab(1).cab_data.on_line = c.cab1_online;
    site.cab(1).cab_data.prohibited_char = c.cab1_no_charge;
    // The test sets no cabinet limit in force. The expected sums follow from the configured limits
    // at SOC 50, and they are not yet cut to the system's -150 / 150; cal_support_power does that.
    microgrid::accord_soc_cal_supportpower(10.0, 90.0);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.charge_max_set.load(), c.want_charge);
    EXPECT_DOUBLE_EQ(microgrid_ctrl.discharge_max_set.load(), c.want_discharge);
  }
}

// The calls build on each other, since the state reached by one decides how the next reads the
// band. In the first call both conditions hold, 91 over the maximum and 5 under the minimum, and
// full takes precedence.
TEST(AcDispatch, SiteBatteryStateUsesTheHighestSocForFullAndTheLowestForEmpty) {
  DispatchSite site;
  microgrid_data.SOC_ceiling = 91.0;
  microgrid_data.SOC_floor = 5.0;
  microgrid::ac_fush_battery_status_edge(10.0, 90.0);
  EXPECT_EQ(microgrid_data.battery_sta.load(), microgrid::STATE_FULL);
  // 70 is under 90 - 5 = 85, so full is released, and the floor of 5 that was hidden behind it now
  // makes the site empty.
  microgrid_data.SOC_ceiling = 70.0;
  microgrid::ac_fush_battery_status_edge(10.0, 90.0);
  EXPECT_EQ(microgrid_data.battery_sta.load(), microgrid::STATE_EMPTY);
  microgrid_data.SOC_floor = 14.0;  // inside the band: still empty
  microgrid::ac_fush_battery_status_edge(10.0, 90.0);
  EXPECT_EQ(microgrid_data.battery_sta.load(), microgrid::STATE_EMPTY);
  // The first value above 10 + 5 = 15, the upper edge of the return band, so empty is released.
  microgrid_data.SOC_floor = 16.0;
  microgrid::ac_fush_battery_status_edge(10.0, 90.0);
  EXPECT_EQ(microgrid_data.battery_sta.load(), microgrid::STATE_OR);
}

// Direction 2 is charging, 1 discharging and 0 neither. A request against the direction becomes 0
// instead of being turned round. The plan counts only with the flag set and its direction equal to
// the request's: a plan of 60 cuts 90 to 60, but leaves 90 alone when the plan direction is 2.
TEST(AcDispatch, RequestBoundsNeverChangeASign) {
  TOU_local_info_t period;
  period.Power = 40;
  struct Case {
    const char *name;
    int strategy;
    double plan;
    int direction, plan_dir, flag;
    double p, want_p;
    double t, want_t;
  };
  // Without a direction even -500 passes, far beyond the system limit of -150, so the bounds
  // belong to the direction. NaN is the exception: it becomes 0 there too.
  const Case cases[] = {
      {"charge direction: a discharge becomes 0", 0, 0, 2, 0, 0, 30, 0, 50, 50},
      {"charge within the system limit", 0, 0, 2, 0, 0, -200, -150, 150, 100},
      {"charge bounded by the plan", 0, -50, 2, 2, 1, -80, -50, -5, 0},
      {"charge: a plan of the other sign stops it", 0, 20, 2, 2, 1, -80, 0, 0, 0},
      {"charge without the flag ignores the plan", 0, -50, 2, 2, 0, -80, -80, 0, 0},
      {"charge bounded by the period", 5, 0, 2, 0, 1, -80, -40, 0, 0},
      {"discharge direction: a charge becomes 0", 0, 0, 1, 0, 0, -30, 0, 0, 0},
      {"discharge bounded by the plan", 0, 60, 1, 1, 1, 90, 60, 0, 0},
      {"discharge: plan of the other direction ignored", 0, 60, 1, 2, 1, 90, 90, 0, 0},
      {"discharge bounded by the period", 5, 0, 1, 0, 1, 90, 40, 0, 0},
      {"no direction: unchanged", 0, 0, 0, 0, 1, -500, -500, 20, 20},
      {"not a number: 0", 0, 0, 0, 0, 0, NAN, 0, NAN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    microgrid_ctrl.choose_func = c.strategy;
    // The period of 40 kW is present in all cases, so the rows with strategy 0 also show that it
    // is ignored there: with the flag set, a request of 90 stays 90.
    microgrid_ctrl.current_tou_info = &period;
    microgrid_ctrl.plan_set_power = c.plan;
    // power_limit changes both arguments in place, hence copies of the constant case.
    double p = c.p;
    double t = c.t;
    microgrid::power_limit(p, t, c.direction, c.strategy, c.plan_dir, c.flag);
    EXPECT_DOUBLE_EQ(p, c.want_p);
    EXPECT_DOUBLE_EQ(t, c.want_t);
  }
}

// The nearest bound to 0 wins on each side. A plan narrows only the side of its own direction, so
// a discharge plan of 70 gives -150 / 70, whereas the period of 30 kW narrows both.
TEST(AcDispatch, SupportLimitsBoundedByConfigurationPlanAndPeriod) {
  TOU_local_info_t period;
  period.Power = 30;
  struct Case {
    const char *name;
    int strategy;
    double plan;
    int plan_dir, flag;
    double want_charge, want_discharge;
  };
  // Site limits -200 / 200, system limits -150 / 150.
  const Case cases[] = {
      {"configuration", 0, 0, 0, 0, -150, 150},
      {"discharge plan", 0, 70, 1, 1, -150, 70},
      {"charge plan", 0, -70, 2, 1, -70, 150},
      {"plan without the flag", 0, -70, 2, 0, -150, 150},
      {"period", 5, 0, 0, 1, -30, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    // Set directly, so that this test depends only on the bounding and not on the summing over the
    // cabinets.
    microgrid_ctrl.charge_max_set = -200.0;
    microgrid_ctrl.discharge_max_set = 200.0;
    microgrid_ctrl.choose_func = c.strategy;
    microgrid_ctrl.current_tou_info = &period;
    microgrid_ctrl.plan_set_power = c.plan;
    // Both start with the wrong sign for their side and match no expected result, so an output
    // left unwritten fails.
    double charge = 1;
    double discharge = -1;
    microgrid::cal_support_power(charge, discharge, c.strategy, c.plan_dir, c.flag);
    EXPECT_DOUBLE_EQ(charge, c.want_charge);
    EXPECT_DOUBLE_EQ(discharge, c.want_discharge);
  }
}

// The order matters in the second case. Capping first gives 20, -10, 20, net 30; to reach a net of
// 10 the discharging 40 must fall to 20, so the factor is 0.5. Fitting first would scale 30 and 20
// by 0.4 and end at 12, -10, 8. The phase running against the net is left as it is.
TEST(AcDispatch, PhasesOfBothSignsAreCappedThenFittedIntoTheLimits) {
  struct Case {
    const char *name;
    double a, b, c, cl, dl;
    double want_a, want_b, want_c;
  };
  // "CabCapacity" 100: a phase of a mixed request is capped at 20 kW.
  const Case cases[] = {
      {"mixed: capped", 30, -10, 20, -100, 100, 20, -10, 20},
      // net 30 over a discharge limit of 10: the discharging phases scaled by 0.5.
      {"mixed: capped and fitted", 30, -10, 20, -100, 10, 10, -10, 10},
      {"one direction: not capped", 30, 40, 10, -100, 100, 30, 40, 10},
      // net -60 under a charge limit of -30: the charging phases halved.
      {"charge fitted", -30, -20, -10, -30, 100, -15, -10, -5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    site.s.cab.set_ems("CabCapacity", 100);
    double a = c.a, b = c.b, cc = c.c;
    EXPECT_EQ(microgrid::ac_phase_power_limit(a, b, cc, c.cl, c.dl), 0);
    EXPECT_NEAR(a, c.want_a, kEps);
    EXPECT_NEAR(b, c.want_b, kEps);
    EXPECT_NEAR(cc, c.want_c, kEps);
  }
}

// With pv_km 0 each call closes a fifth of the remaining gap: 0, 20, 36, 48.8 and so on. The last
// step jumps from about 95.6 to 100 where a fifth would give about 96.5, so the target is reached
// and not merely approached. The second argument, the battery total, is handed on without a ramp.
TEST(AcDispatch, PvTargetRampsUpByAShareOfTheGapAndDropsAtOnce) {
  DispatchSite site;
  microgrid_ctrl.EnPvPrectrl = 1;
  const double want_up[] = {20, 36, 48.8, 59.04, 67.232, 73.7856, 79.02848, 83.222784, 86.5782272,
                            89.26258176, 91.410065408, 93.1280523264, 94.50244186112, 95.601953488896, 100};
  for (double want : want_up) {
    microgrid::adjust_to_target(100.0, 12.0);
    EXPECT_NEAR(microgrid_ctrl.pv_exp_power.load(), want, 1e-6);
  }
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), 12.0);
  // Downwards there is no ramp although it is still switched on: 100 falls to 0 in one call.
  microgrid::adjust_to_target(0.0, -5.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pv_exp_power.load(), 0.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), -5.0);
  // From 0 towards 100 the first step is now 50, where pv_km 0 gave 20 above.
  microgrid_ctrl.pv_km = 50;
  microgrid::adjust_to_target(100.0, 0.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pv_exp_power.load(), 50.0);
  // Without the ramp the target is taken at once; nothing unknown is handed over.
  microgrid_ctrl.EnPvPrectrl = 0;
  microgrid::adjust_to_target(NAN, NAN);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pv_exp_power.load(), 0.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), 0.0);
}

// A cabinet's share is its limit in the request's direction over the sum of those that may run: 60
// / 100 * 50 = 30, or for charging 30 / 40 * -60 = -45. A cabinet left out counts as 0, so the
// other takes the whole request with share 1. If nothing is left to divide by, all shares are 0.
TEST(AcDispatch, PcsSetPointSplitByTheCabinetLimitsInForce) {
  struct Case {
    const char *name;
    double request;
    double dis0, dis1, chg0, chg1;  // limits in force
    int online1;
    microgrid::STATE_BATTERY sta1;
    double want0, want1;
    double want_scale0;
  };
  // The final cap is the configured limit, not the limit in force: 300 kW splits into 180 and 120,
  // and both end at 100 while the share stays 0.6. What is cut off is not passed to another
  // cabinet.
  const Case cases[] = {
      {"60 / 40 split of 50 kW", 50, 60, 40, -100, -100, 1, microgrid::STATE_OR, 30, 20, 0.6},
      {"charge split by the charge limits", -60, 100, 100, -30, -10, 1, microgrid::STATE_OR, -45, -15, 0.75},
      {"request of 0", 0, 60, 40, -100, -100, 1, microgrid::STATE_OR, 0, 0, 0},
      {"empty cabinet left out of a discharge", 50, 60, 40, -100, -100, 1, microgrid::STATE_EMPTY, 50, 0, 1},
      {"full cabinet left out of a charge", -50, 60, 40, -100, -100, 1, microgrid::STATE_FULL, -50, 0, 1},
      {"offline cabinet left out", 50, 60, 40, -100, -100, 0, microgrid::STATE_OR, 50, 0, 1},
      {"no limit left: 0", 50, 0, 0, -100, -100, 1, microgrid::STATE_OR, 0, 0, 0},
      {"above the configured limit: capped", 300, 60, 40, -100, -100, 1, microgrid::STATE_OR, 100, 100, 0.6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    site.cab(0).cab_ctrl.pcs_discharge_max_set = c.dis0;
    site.cab(1).cab_ctrl.pcs_discharge_max_set = c.dis1;
    site.cab(0).cab_ctrl.pcs_charge_max_set = c.chg0;
    site.cab(1).cab_ctrl.pcs_charge_max_set = c.chg1;
    site.cab(1).cab_data.on_line = c.online1;
    site.cab(1).cab_data.battery_sta = c.sta1;
    microgrid_ctrl.pcs_exp_power.store(c.request);
    microgrid::cal_scale_and_set_lc_power(&dev_info_all);
    EXPECT_NEAR(site.exp(0), c.want0, kEps);
    EXPECT_NEAR(site.exp(1), c.want1, kEps);
    EXPECT_NEAR(site.cab(0).cab_ctrl.scale.load(), c.want_scale0, kEps);
    // The tag is read only once the writes have settled, and going on without that would compare
    // an old value. ExpectPower carries the request itself, so 300 even where the cabinets get 200
    // together.
    ASSERT_TRUE(site.s.cab.settled());
    EXPECT_DOUBLE_EQ(site.s.cab.ems_value("ExpectPower"), c.request);
  }
}

// A prohibition of the site (the EMS protections' words or their tags)
// keeps its direction from every cabinet in every control mode; the other
// direction passes.
TEST(AcDispatch, ASiteProhibitionKeepsItsDirectionFromEveryCabinet) {
  DispatchSite site;
  for (int i = 0; i < 2; ++i) {
    site.cab(i).cab_ctrl.pcs_discharge_max_set = 50;
    site.cab(i).cab_ctrl.pcs_charge_max_set = -50;
  }
  // Returns the action instead of running it, as run_cycles calls it later, after the step's
  // prohibitions are set. The power is captured by value because the argument is gone by then.
  auto split = [](double kw) { return [kw] {
    microgrid_ctrl.pcs_exp_power.store(kw);
    microgrid::cal_scale_and_set_lc_power(&dev_info_all);
  }; };
  // Writes both words each time, so setting one direction also releases the other.
  auto prohibit = [](int charge, int discharge) {
    return [charge, discharge](vb::test::CabinetSite &c) {
      c.set_ems("ProhibiteCha", charge);
      c.set_ems("ProhibiteDisc", discharge);
    };
  };
  auto shares = [&](double want) {
    return [&site, want](vb::test::CabinetSite &, const vb::test::Writes &) {
      EXPECT_NEAR(site.exp(0), want, kEps);
      EXPECT_NEAR(site.exp(1), want, kEps);
    };
  };
  // The steps depend on their order: a step with nullptr keeps the prohibition of the step before,
  // which is how the opposite direction is shown to pass while it is still active. Equal limits of
  // 50 give each cabinet half, so 40 kW becomes 20 each.
  vb::test::run_cycles(site.s.cab, {
      {"a discharge", 0, prohibit(0, 0), split(40), {}, shares(20)},
      {"discharging prohibited: nothing", 0, prohibit(0, 1), split(40), {}, shares(0)},
      {"a charge passes", 0, nullptr, split(-40), {}, shares(-20)},
      {"charging prohibited: nothing", 0, prohibit(1, 0), split(-40), {}, shares(0)},
      {"a discharge passes", 0, nullptr, split(40), {}, shares(20)},
      {"released", 0, prohibit(0, 0), split(-40), {}, shares(-20)},
  });
  // Exactly one message for each blocked step, carrying the request that was refused; the steps
  // that pass add none of these.
  EXPECT_EQ(site.s.program("discharging prohibited: the request of 40.000000 kW gives every cabinet 0"), 1);
  EXPECT_EQ(site.s.program("charging prohibited: the request of -40.000000 kW gives every cabinet 0"), 1);
}

// Limits of 75 and 25 give shares of 0.75 and 0.25, used for all three phases: 40 becomes 30 and
// 10, -8 becomes -6 and -2. The total of 52 is a discharge, so the charging phase follows the
// discharge shares as well.
TEST(AcDispatch, PerPhaseSetPointsFollowTheDynamicShares) {
  DispatchSite site;
  microgrid_ctrl.phase_reflux = 1.0;
  site.cab(0).cab_ctrl.pcs_discharge_max_set = 75.0;
  site.cab(1).cab_ctrl.pcs_discharge_max_set = 25.0;
  microgrid_ctrl.pcs_exp_phasepower[0] = 40.0;
  microgrid_ctrl.pcs_exp_phasepower[1] = -8.0;
  microgrid_ctrl.pcs_exp_phasepower[2] = 20.0;
  microgrid_ctrl.pcs_exp_power.store(52.0);
  microgrid::cal_scale_and_set_lc_power(&dev_info_all);
  const double want0[] = {30, -6, 15};
  const double want1[] = {10, -2, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(site.cab(0).cab_ctrl.pcs_exp_phasepower[i].load(), want0[i], kEps);
    EXPECT_NEAR(site.cab(1).cab_ctrl.pcs_exp_phasepower[i].load(), want1[i], kEps);
  }
  // The phase requests still hold 40, -8 and 20. A total of 0 has to clear the cabinets' phases
  // anyway, or they would keep running on the old set points.
  microgrid_ctrl.pcs_exp_power.store(0.0);
  microgrid::cal_scale_and_set_lc_power(&dev_info_all);
  EXPECT_DOUBLE_EQ(site.cab(0).cab_ctrl.pcs_exp_phasepower[0].load(), 0.0);
}

// The target is shared among the inverters online. As a power, 60 with one offline would give the
// other all 60, but it stops at its own 0.5 * 100 = 50. As a percentage, the remaining one is
// raised to make up for the missing share: 30 / 0.5 = 60, and 80 / 0.5 = 160 is held at 100.
TEST(AcDispatch, PvTargetSplitOverTheOnlineInverters) {
  struct Case {
    const char *name;
    int mode;
    double target;
    int online1;
    double want0, want1;
  };
  // Two inverters of share 0.5 each, pvMax 100.
  const Case cases[] = {
      {"power, both online", 0, 60, 1, 30, 30},
      {"power, one offline", 0, 60, 0, 50, 0},
      {"power above the inverters' share", 0, 120, 1, 50, 50},
      {"percent, both online", 1, 60, 1, 60, 60},
      {"percent, one offline", 1, 30, 0, 60, 0},
      {"percent at most 100", 1, 80, 0, 100, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DispatchSite site;
    microgrid::Dev_PV_t &pv = dev_info_all.pv;
    pv.num = 2;
    for (int i = 0; i < 2; ++i) {
      std::snprintf(pv.dev[i].no, sizeof pv.dev[i].no, "AD_PV%d", i);
      pv.dev[i].info.pv_cfg.scale = 0.5;
      pv.dev[i].info.pv_data.on_line = 1;
    }
    pv.dev[1].info.pv_data.on_line = c.online1;
    microgrid_ctrl.EnPvPrectrl = 1;
    microgrid_ctrl.pv_mode = c.mode;
    // Written straight into the set point, past adjust_to_target, so no ramp shapes the split.
    microgrid_ctrl.pv_exp_power = c.target;
    microgrid::cal_and_set_pv_power(&dev_info_all);
    EXPECT_NEAR(pv.dev[0].info.pv_ctrl.power_set.load(), c.want0, kEps);
    EXPECT_NEAR(pv.dev[1].info.pv_ctrl.power_set.load(), c.want1, kEps);
  }
}

// Goes through the global functions ::adjust_to_target and ::ac_set_power, which reach the model
// once install_hooks has run. The 50 kW must then arrive split by the limits 60 and 40.
TEST(AcDispatch, ManualProtectHooksReachTheCabinets) {
  DispatchSite site;
  // Copies of both hook tables, taken before install_hooks changes them. They are put back before
  // the checks, so later tests find the tables as they were.
  const vb::microgrid::model_seams_t saved = vb::microgrid::model_seams();
  const vb::ems::ems_seams_t saved_ems = vb::ems::ems_seams();
  vb::microgrid::install_hooks();
  site.cab(0).cab_ctrl.pcs_discharge_max_set = 60.0;
  site.cab(1).cab_ctrl.pcs_discharge_max_set = 40.0;
  ::adjust_to_target(0.0, 50.0);
  ::ac_set_power();
  vb::microgrid::model_seams() = saved;
  vb::ems::ems_seams() = saved_ems;
  EXPECT_NEAR(site.exp(0), 30.0, kEps);
  EXPECT_NEAR(site.exp(1), 20.0, kEps);
}

// Needs a real field device to see what is sent, so it builds its own MicroSite with one PV unit
// instead of using DispatchSite, which has none.
TEST(AcDispatch, PvStopSendsZeroToEveryInverterAndReportsAFailedSend) {
  MicroSite s{{vb::test::pv_unit("AD_PVU1", "PV")}, MODE_MICROGRID_AC};
  // A value other than 0 in the device, so that the 0 read later can only come from the stop.
  s.cab.report("AD_PVU1", "PowerSet", 42.0);
  microgrid::Dev_PV_t &pv = dev_info_all.pv;
  pv.num = 1;
  // The model's inverter is tied to the device by this name; the second one below gets a name
  // without a device, which makes its send fail.
  std::snprintf(pv.dev[0].no, sizeof pv.dev[0].no, "AD_PVU1");
  EXPECT_EQ(microgrid::ac_pv_stop(), 0);
  s.cab.apply();
  EXPECT_DOUBLE_EQ(s.cab.field("AD_PVU1", "PowerSet"), 0.0);
  pv.num = 2;
  std::snprintf(pv.dev[1].no, sizeof pv.dev[1].no, "AD_NO_SUCH_PV");
  // Back to 42 before the second stop, otherwise the 0 of the first would satisfy the check.
  s.cab.report("AD_PVU1", "PowerSet", 42.0);
  EXPECT_EQ(microgrid::ac_pv_stop(), -1);
  s.cab.apply();
  EXPECT_DOUBLE_EQ(s.cab.field("AD_PVU1", "PowerSet"), 0.0) << "the others are still sent";
  EXPECT_GE(s.program("Pv设备：AD_NO_SUCH_PV :下发 0 功率失败"), 1);
}

}  // namespace
