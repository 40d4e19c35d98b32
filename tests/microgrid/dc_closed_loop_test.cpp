// The DC strategies in a closed loop with an in-process plant: each cycle
// the strategy steps, the PCS and MPPT follow their set-points and the
// grid meter reads load - PCS output. A load step must be corrected within
// the controller's window.
#include "microgrid/micro_plant.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>

#include "microgrid/dc_strategies.h"

namespace {

using microgrid::microgrid_ctrl;
using vb::test::DcStrategySite;
using vb::test::MicroPlant;

using vb::test::kDcCycleMs;

struct LoopCase {
  const char *name;
  bool pv;
  std::function<void()> setup;  // the strategy and its limits
  double pv_kw;
  double load_before, load_after;
  // Before the step the import settles at settled; after it, within
  // window cycles, it is within [low, high] and stays there.
  double settled;
  int window;
  double low, high;
};

void self_consumption() {
  microgrid_ctrl.choose_func = 3;
  microgrid_ctrl.en_anti_reflux = 1;
  microgrid_ctrl.anti_reflux = 5.0;  // "Pset"
}

void self_consumption_tracking() {
  microgrid_ctrl.choose_func = 3;
  microgrid_ctrl.EnTraceLoad = 1;
  microgrid_ctrl.TraceLoad = 0.2;  // a fifth of the load stays on the grid
}

void charge_with_transformer() {
  vb::test::plan_charge_period();
  microgrid_ctrl.EnProtectTransf = 1;
  microgrid_ctrl.Pmlmax = 500.0;
  microgrid_ctrl.K1 = 100;
  microgrid_ctrl.PmlmaxDiff = 20.0;  // ceiling 520, target 500
}

void charge_with_lv_transformer() {
  vb::test::plan_charge_period();
  vb::test::lv_transformer_400_at_90();
}

TEST(DcClosedLoop, LoadStepsCorrectedWithinTheWindow) {
  const LoopCase cases[] = {
      // The anti-backflow controller acts on the first sample below 0: the
      // export lasts one cycle, the next reading is on the margin.
      {"self-consumption, 60 kW PV, load 80 -> 20: export ends, import back near 5", true, self_consumption, 60,
       80, 20, 5, 1, 4, 6},
      // Load tracking holds the import 1 kW above a fifth of the load.
      {"self-consumption with load tracking: load 100 -> 50 moves the import from 21 to 11", true,
       self_consumption_tracking, 60, 100, 50, 21, 1, 10.5, 11.5},
      // The transformer ceiling is crossed: the first sample above it
      // corrects to the target.
      {"charge period, transformer 500 + 20: load 300 -> 480 brings the import back under 520", false,
       charge_with_transformer, 0, 300, 480, 400, 1, 0, 520},
      {"charge period, LV transformer 400 x 90 %: load 200 -> 350 holds the import at 360", false,
       charge_with_lv_transformer, 0, 200, 350, 300, 1, 355, 370},
  };
  DcStrategySite d;
  for (const LoopCase &c : cases) {
    SCOPED_TRACE(c.name);
    d.restart(c.pv);
    c.setup();
    MicroPlant plant(d.s);
    plant.pv_available = c.pv_kw;
    plant.load = c.load_before;
    auto one_cycle = [&] {
      d.s.cab.clock.clock->advance(kDcCycleMs);
      microgrid::Grid_connected_mode(vb::test::no_broadcast_wait());
      plant.apply();
    };
    plant.apply();
    // Steady before the step (the window goes stale after 10 s at most).
    for (int i = 0; i < 40; ++i) one_cycle();
    EXPECT_NEAR(plant.grid(), c.settled, 1.0) << "before the step";

    plant.load = c.load_after;
    plant.apply();
    EXPECT_FALSE(plant.grid() >= c.low && plant.grid() <= c.high) << "the step leaves the band";
    int cycles = 0;
    while (cycles < 30 && !(plant.grid() >= c.low && plant.grid() <= c.high)) {
      one_cycle();
      ++cycles;
    }
    EXPECT_LE(cycles, c.window) << "import " << plant.grid();
    for (int i = 0; i < 20; ++i) {
      one_cycle();
      EXPECT_GE(plant.grid(), c.low) << "cycle " << i << " after the correction";
      EXPECT_LE(plant.grid(), c.high) << "cycle " << i << " after the correction";
    }
  }
}

}  // namespace
