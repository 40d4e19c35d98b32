// The split of a DC site's request over its cabinets by their PV output
// and battery wish: the discharge, charge and rest passes, the MPPT targets
// of the three entries and the time-of-use export allowance.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/cabinet_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

using microgrid::cabinet_inside_t;
using microgrid::microgrid_ctrl;

// One cabinet's inputs: B the battery wish, M its PV output, O its measured
// PCS output, the discharge and charge limits of this cycle, what it can
// charge now, and the expected power and MPPT target it had before.
struct Cab {
  double B = 0, M = 0, Dmax = 100, O = 0, Cmax = -100, Cactual = -100, before = 0, mppt_before = 0;
};

// Cabinet records made directly in the site model (no devices), emptied
// again afterwards with the control fields these tests set.
class Cabinets {
 public:
  explicit Cabinets(const std::vector<Cab> &cabs) {
    vb::test::clear_site_model();
    microgrid::Cabinet_t &list = microgrid::dev_info_all.cabinet_info;
    for (std::size_t i = 0; i < cabs.size(); ++i) {
      auto *c = new cabinet_inside_t;
      std::snprintf(c->no, sizeof c->no, "CAB%zu", i);
      const Cab &in = cabs[i];
      c->cab_ctrl.bms_exp_power = in.B;
      c->cab_data.mppt_out_power = in.M;
      c->cab_data.pcs_output_power = in.O;
      c->cab_ctrl.pcs_discharge_max_set = in.Dmax;
      c->cab_ctrl.pcs_charge_max_set = in.Cmax;
      c->cab_ctrl.pcs_charge_max_actual = in.Cactual;
      c->cab_ctrl.pcs_exp_power = in.before;
      c->cab_ctrl.mppt_exp_power = in.mppt_before;
      list.cabinet_inside[i] = c;
    }
    list.num = static_cast<int>(cabs.size());
    // Regulation limits wide enough that one run reaches its target.
    microgrid_ctrl.mppt_eq = 1000;
    microgrid_ctrl.mppt_eq_tl = 1000;
    microgrid_ctrl.mppt_eq_rt = 1000;
  }
  ~Cabinets() {
    vb::test::clear_site_model();
    microgrid_ctrl.mppt_eq = 0;
    microgrid_ctrl.mppt_eq_tl = 0;
    microgrid_ctrl.mppt_eq_rt = 0;
    microgrid_ctrl.choose_func = 0;
    microgrid_ctrl.en_anti_reflux = 0;
    microgrid_ctrl.current_tou_info = nullptr;
  }
  Cabinets(const Cabinets &) = delete;
  Cabinets &operator=(const Cabinets &) = delete;

  static cabinet_inside_t &at(int i) { return *microgrid::dev_info_all.cabinet_info.cabinet_inside[i]; }
  static std::vector<double> expected() {
    std::vector<double> v;
    for (int i = 0; i < microgrid::dev_info_all.cabinet_info.num; ++i) v.push_back(at(i).cab_ctrl.pcs_exp_power.load());
    return v;
  }
  static std::vector<double> mppt() {
    std::vector<double> v;
    for (int i = 0; i < microgrid::dev_info_all.cabinet_info.num; ++i)
      v.push_back(at(i).cab_ctrl.mppt_exp_power.load());
    return v;
  }
};

void expect_each_near(const std::vector<double> &got, const std::vector<double> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "cabinet " << i;
}

constexpr Cab resting(double m) { return {0, m}; }

struct DispowerCase {
  const char *name;
  std::vector<Cab> cabs;
  double power;
  std::vector<double> want;
};

TEST(CabinetSplit, DischargePassByPvAndBatteryWish) {
  const std::vector<DispowerCase> cases = {
      {"PV of the resting cabinets covers the request: shared by their PV", {resting(30), resting(10)}, 20, {15, 5}},
      {"below the charging cabinets' limits: they take the rest by PV, a discharging one 0",
       {resting(200), {-20, 50, 100}, {10, 0, 100}},
       220,
       {200, 20, 0}},
      {"beyond the charging cabinets' limits: they give their limit, the discharging ones the rest",
       {resting(100), {-20, 80, 30}, {10, 0, 100}},
       150,
       {100, 30, 20}},
      {"more than all PV: each its PV plus the excess by its limit",
       {resting(30), {-10, 20, 100}},
       200,
       {30 + 150 * 100.0 / 200, 20 + 150 * 100.0 / 200}},
      // A discharging cabinet's earlier set-point does not stay in force
      // while the resting cabinets' PV covers the request.
      {"resting PV above the request: charging and discharging cabinets 0",
       {resting(100), {20, 0, 50, 0, -100, -100, 40}, {-5, 10, 50, 0, -100, -100, -30}},
       60,
       {60, 0, 0}},
      {"limits summing below 1 kW count as 1", {{0, 0, 0}, {0, 0, 0.5}}, 10, {0, 5}},
      {"discharging cabinets without discharge limits: nothing beyond the charging ones' limits",
       {{-20, 10, 3}, {10, 0, 0}},
       5,
       {3, 0}},
  };
  for (const DispowerCase &c : cases) {
    SCOPED_TRACE(c.name);
    Cabinets cabs(c.cabs);
    microgrid::cab_pcs_dispower(c.power);
    expect_each_near(Cabinets::expected(), c.want);
  }
}

TEST(CabinetSplit, DischargeSplitMpptTargetsByClass) {
  // The case above of a request beyond the charging cabinet's limit: the
  // regulation aims at 150 + the charging cabinet's 80 kW of PV; resting
  // at most what it may charge now, charging at most its expected power
  // less its wish, discharging 0.
  Cabinets cabs({{0, 100, 100, 100, -100, -40}, {-20, 80, 30}, {10, 0, 100}});
  ASSERT_EQ(microgrid::Multi_cabinet_power_distribution(150), 0);
  expect_each_near(Cabinets::expected(), {100, 30, 20});
  expect_each_near(Cabinets::mppt(), {40, 50, 0});
}

TEST(CabinetSplit, TimeOfUseExportAllowanceRaisesTheRequest) {
  TOU_local_info_t segment{};
  segment.strategy = 0;
  struct {
    const char *name;
    int choose_func, anti_reflux, allowance;
    double want;
  } cases[] = {
      {"the charging cabinet's PV and wish exceed the allowance: 30 more", 5, 0, 30, 70},
      {"anti-backflow on: nothing more", 5, 1, 30, 40},
      {"the allowance not exceeded: nothing more", 5, 0, 80, 40},
      {"not under time of use: nothing more", 0, 0, 30, 40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Cabinets cabs({{-20, 50, 100}});
    segment.SurplusToGrid = c.allowance;
    microgrid_ctrl.current_tou_info = &segment;
    microgrid_ctrl.choose_func = c.choose_func;
    microgrid_ctrl.en_anti_reflux = c.anti_reflux;
    ASSERT_EQ(microgrid::Multi_cabinet_power_distribution(40), 0);
    EXPECT_NEAR(Cabinets::at(0).cab_ctrl.pcs_exp_power.load(), c.want, 1e-9);
  }
}

struct ChargeCase {
  const char *name;
  std::vector<Cab> cabs;
  double power, limit;
  std::vector<double> want, want_mppt;
};

TEST(CabinetSplit, ChargePassBySharesOfTheSmallerCharge) {
  const std::vector<ChargeCase> cases = {
      {"one charging cabinet: its PV less its wish, the MPPT at most the wish",
       {{-50, 20, 100, 0, -80, -100, 0, 70}},
       0,
       -100,
       {-30},
       {50}},
      {"the site limit is the smaller charge: shared by the cabinets' shares",
       {{-50, 10, 100, 0, -80}, {-30, 10, 100, 0, -80}},
       0,
       -30,
       {-20, -10},
       {0, 0}},
      {"a cabinet's own charge limit holds against its wish",
       {{-50, 10, 100, 0, -20}},
       0,
       -100,
       {-20},
       {0}},
      {"discharging: at most its MPPT target; resting: at most its PV",
       {{10, 0, 100, 0, -80, -100, 0, 25}, resting(40)},
       30,
       -100,
       {25, 30},
       {25, 0}},
      {"a positive limit stops the charge, never turns it into a discharge",
       {{-50, 10, 100, 0, -80}},
       0,
       50,
       {0},
       {0}},
  };
  for (const ChargeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Cabinets cabs(c.cabs);
    microgrid::cab_pcs_chargpower(c.power, c.limit);
    expect_each_near(Cabinets::expected(), c.want);
    expect_each_near(Cabinets::mppt(), c.want_mppt);
  }
}

TEST(CabinetSplit, ChargeSplitLeavesTheBatteryItsWish) {
  // The cabinet charges 50 from 20 of PV and 30 from the grid; its MPPT
  // chargers keep their output.
  Cabinets cabs({{-50, 20, 100, 0, -80}});
  ASSERT_EQ(microgrid::Multi_cabinet_power_distribution_charge(100, -100), 0);
  expect_each_near(Cabinets::expected(), {-30});
  expect_each_near(Cabinets::mppt(), {20});
}

TEST(CabinetSplit, RestSplitAimsTheRegulationInWholeKilowatts) {
  // 10.9 - 0.4 aims at 10, not 10.5: each of the two cabinets is raised by
  // half of it. The resting cabinet keeps its raise as its MPPT target.
  Cabinets cabs({{-1, 0, 100, 0, -80, -100, 0.4}, resting(0)});
  ASSERT_EQ(microgrid::Multi_cabinet_power_distribution_stewing(10.9), 0);
  EXPECT_NEAR(Cabinets::at(1).cab_ctrl.mppt_exp_power.load(), 5, 1e-9);
  EXPECT_NEAR(Cabinets::at(1).cab_ctrl.pcs_exp_power.load(), 0, 1e-9) << "its PV, at most the request";
  EXPECT_GE(Cabinets::at(0).cab_ctrl.pcs_exp_power.load(), 0) << "a rest split never charges from the grid";
}

TEST(CabinetSplit, WithoutCabinetsNothingIsWritten) {
  vb::LogCapture cap;
  Cabinets none({});
  EXPECT_EQ(microgrid::Multi_cabinet_power_distribution(10), -1);
  EXPECT_EQ(microgrid::Multi_cabinet_power_distribution_charge(10, -10), -1);
  EXPECT_EQ(microgrid::Multi_cabinet_power_distribution_stewing(10), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Multi_cabinet_power_distribution: not find cab"), 3);
}

TEST(CabinetSplit, UnknownInputsNeverReachASetPoint) {
  Cabinets cabs({{NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}, resting(20)});
  for (int entry = 0; entry < 3; ++entry) {
    SCOPED_TRACE(entry);
    if (entry == 0) microgrid::Multi_cabinet_power_distribution(NAN);
    if (entry == 1) microgrid::Multi_cabinet_power_distribution_charge(NAN, NAN);
    if (entry == 2) microgrid::Multi_cabinet_power_distribution_stewing(NAN);
    for (double v : Cabinets::expected()) EXPECT_TRUE(std::isfinite(v));
    for (double v : Cabinets::mppt()) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
