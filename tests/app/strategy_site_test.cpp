// The dispatcher's hand-overs in the whole program in-process on the real
// clock, against the site simulator (60 kW of load, 20 kW of PV: 40 kW
// imported while the battery stands), with settings written as an operator
// writes them. The simulator's registers are the judge; every wait is a
// generous deadline, never a timing assertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "app/operator_site.h"
#include "meter/site_sim_fixture.h"

using vb::test::OperatorSite;
using vb::test::show;
using vb::test::SimDevice;
using vb::test::SimPlant;

namespace {

constexpr double kNear = 1.0;  // kW

// Samples the plant every 20 ms until pred has held for hold_s seconds on
// end (true) or within_s seconds have passed (false); each sample goes to
// seen, if given, and *last keeps the last one.
bool settles(const OperatorSite &s, const std::function<bool(const SimPlant &)> &pred, double hold_s, double within_s,
             SimPlant *last, const std::function<void(const SimPlant &)> &seen = {}) {
  const vb::test::SiteSim::Connection pcs = s.sim.connection(SimDevice::pcs), meter = s.sim.connection(SimDevice::meter);
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(within_s));
  clock::time_point since{};
  bool holding = false;
  while (clock::now() < deadline) {
    *last = vb::test::read_plant(pcs, meter);
    if (last->read && seen) seen(*last);
    if (last->read && pred(*last)) {
      if (!holding) since = clock::now();
      holding = true;
      if (clock::now() - since >= std::chrono::duration<double>(hold_s)) return true;
    } else {
      holding = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// The demo's settings: the plan strategy's all-day discharge under
// anti-backflow holds the import at "Pset" (5 kW). "StratagyType" 1 ends
// it: one zero request stops the discharge, then demand control (threshold
// 30 kW, DA 5 kW: it starts above 35 kW) brings the import back to 30 kW.
// Its charge window is left empty, so it never charges.
TEST(StrategySite, ThePlanStrategyHandsOverToDemandControlWithOneZeroAndTheImportHoldsAtTheThreshold) {
  OperatorSite s(OperatorSite::Settings::demo);
  ASSERT_TRUE(s.ready) << s.program_log();
  SimPlant p;
  ASSERT_TRUE(settles(
      s, [](const SimPlant &x) { return x.run == 1 && std::fabs(x.grid_p - 5) <= kNear; }, 5, 60, &p))
      << "the plan strategy did not settle at Pset: " << show(p) << s.program_log();

  ASSERT_TRUE(s.set_ems({{"dischargeThreshold", 30},
                         {"chargeStartPower", 10},
                         {"DynamicAugmentation", 5},
                         {"DemandStartHour", 0},
                         {"DemandStartMin", 0},
                         {"DemandEndHour", 0},
                         {"DemandEndMin", 0},
                         {"StratagyType", 1}}));
  int zeroes = 0;
  bool was_zero = false;
  double highest_import = p.grid_p;
  const bool held = settles(
      s, [](const SimPlant &x) { return std::fabs(x.grid_p - 30) <= kNear && std::fabs(x.pcs_set - 10) <= kNear; },
      5, 60, &p, [&](const SimPlant &x) {
        const bool zero = std::fabs(x.pcs_set) < 0.05;
        if (zero && !was_zero) ++zeroes;
        was_zero = zero;
        highest_import = std::max(highest_import, x.grid_p);
      });
  ASSERT_TRUE(held) << "demand control did not hold the threshold: " << show(p) << s.program_log();
  EXPECT_EQ(zeroes, 1) << "the set-point register passed through 0 " << zeroes << " times";
  // Without the battery the import is 40 kW; demand control never added to it.
  EXPECT_LE(highest_import, 40 + kNear);
}

// "ControlMode" 2 with anti-backflow: the operator asks for 100 kW, the
// load beyond the PV takes 40 kW, so the PCS discharges 35 kW and the import
// stays at "Pset".
TEST(StrategySite, ManualProtectUnderAntiBackflowDischargesOnlyWhatTheLoadTakes) {
  OperatorSite s;
  ASSERT_TRUE(s.ready) << s.program_log();
  ASSERT_TRUE(s.set_ems({{"EnProtectReverse", 1}, {"Pset", 5}, {"ControlMode", 2}}));
  ASSERT_TRUE(s.write("EMS.SetPower", 100));
  SimPlant p;
  EXPECT_TRUE(settles(
      s,
      [](const SimPlant &x) {
        return x.run == 1 && std::fabs(x.grid_p - 5) <= kNear && std::fabs(x.pcs_set - 35) <= kNear;
      },
      5, 60, &p))
      << show(p) << s.program_log();
  EXPECT_NEAR(s.tag("EMS.SetPower")->read_cache.to_float(), 100, 1e-6) << "the operator's set-point was changed";
}
