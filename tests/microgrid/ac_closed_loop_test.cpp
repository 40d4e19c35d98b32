// The AC grid-connected strategies in a closed loop: each engine cycle
// (1 s of the manual clock) runs one grid-connected step against the AC
// plant, whose PCS and PV follow the handed-over set-points within the
// cycle and whose grid meter reads load - PCS - PV.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "microgrid/ac_strategies.h"
#include "microgrid/micro_plant.h"
#include "microgrid/model/model.h"

namespace {

using namespace ::microgrid;
using vb::test::AcPlant;
using vb::test::AcStrategySite;

// Cycles the grid-limit controllers need to settle: their window of ten
// samples and the hold after a correction, with the PV ramp on top.
constexpr int kSettleCycles = 30;

class AcClosedLoop : public vb::test::AcSiteSuite {
 protected:
  void SetUp() override {
    AcSiteSuite::SetUp();
    // The PV regulated per inverter in kW, ramping 20 % of the gap a cycle.
    microgrid_ctrl.EnPvPrectrl = 1;
    microgrid_ctrl.pv_mode = 0;
    microgrid_ctrl.pv_km = 0;
    microgrid_ctrl.choose_func = 0;
  }

  // One engine cycle: the clock moves 1 s, one grid-connected step, the
  // plant follows. The grid import after it.
  static double cycle(AcPlant &plant) {
    site().s.cab.clock.clock->advance(1000);
    start_ac_connect_grid_strategy();
    plant.step();
    return plant.grid();
  }
};

TEST_F(AcClosedLoop, PeakWithAntiBackflowKeepsTheExportWithinTheMargin) {
  constexpr double kMargin = 5.0;
  // Load 30 kW, PV able to give 80 kW.
  struct Case {
    std::string name;
    int d2c;
    double pcs, pv;  // where the site settles
  };
  for (const Case &c : std::vector<Case>{{"d2c off: the PV curtailed", 0, 0.0, 25.0},
                                         {"d2c on: the surplus into the battery", 1, -55.0, 80.0}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
    microgrid_ctrl.plan_set_power = 100.0;
    microgrid_ctrl.en_anti_reflux = 1;
    microgrid_ctrl.anti_reflux = kMargin;
    microgrid_ctrl.en_ac_d2c = c.d2c;
    AcPlant plant(site());
    plant.load = 30.0;
    plant.pv_available = 80.0;
    plant.step();
    for (int i = 0; i < kSettleCycles; ++i) cycle(plant);
    for (int i = 0; i < 60; ++i) {
      const double g = cycle(plant);
      ASSERT_GE(g, 0.0) << "no export once settled, cycle " << i;
      ASSERT_LE(g, 2 * kMargin) << "the import held near the margin, cycle " << i;
    }
    EXPECT_NEAR(plant.pcs_output(), c.pcs, 1.0);
    EXPECT_NEAR(plant.pv_output(), c.pv, 1.0);
  }
}

TEST_F(AcClosedLoop, ValleyWithTransformerProtectionKeepsTheImportUnderItsCeiling) {
  // A 200 kVA transformer aimed at 90 %: ceiling 200 kW, target 180 kW
  // without reactive power.
  constexpr double kCeiling = 200.0;
  microgrid_ctrl.plan_statu = CHARGE_DIRECTION;
  microgrid_ctrl.plan_set_power = -100.0;
  microgrid_ctrl.EnProtectTransf = 1;
  microgrid_ctrl.Pmlmax = kCeiling;
  microgrid_ctrl.K1 = 90;
  AcPlant plant(site());
  plant.load = 50.0;
  plant.step();
  for (int i = 0; i < kSettleCycles; ++i) {
    ASSERT_LE(cycle(plant), kCeiling) << "cycle " << i;
  }
  EXPECT_NEAR(plant.pcs_output(), -100.0, 1e-6) << "room under the ceiling: the full charge";
  // The load steps up by 100 kW: the cycle it happens in imports 250 kW
  // before any reading shows it; from the next reading on the charge backs
  // off.
  plant.load = 150.0;
  EXPECT_GT(cycle(plant), kCeiling);
  for (int i = 0; i < kSettleCycles + 30; ++i) ASSERT_LE(cycle(plant), kCeiling) << "cycle " << i << " after the step";
  EXPECT_LT(plant.pcs_output(), 0.0) << "still charging with what the transformer spares";
  EXPECT_GE(plant.grid(), 150.0);
}

}  // namespace
