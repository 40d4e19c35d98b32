// Thermal management in the whole program in-process against the site
// simulator: "heat_task" reads the simulated BMS's rack temperatures and
// commands the simulated TMS (unit 2 behind the BMS's port) through its
// template's adapter functions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/operator_site.h"
#include "meter/site_sim_fixture.h"
#include "support/test_support.h"

using vb::test::OperatorSite;
using vb::test::SimDevice;
using vb::test::SiteSim;

namespace {

constexpr int kRackTempSet = 14;  // the BMS's knob: a float in two holding registers

// The TMS's "WorkMode" and "CoolTemp" registers; -1 each when unread.
struct TmsRegisters {
  int mode = -1, cool = -1;
};
TmsRegisters tms_registers(const SiteSim &sim) {
  uint16_t r[2] = {};
  if (!sim.read_unit(SimDevice::bms, SiteSim::kTmsUnit, 0, 2, r)) return {};
  return {r[0], static_cast<int16_t>(r[1])};
}
std::string show(const TmsRegisters &t) {
  return "TMS mode " + std::to_string(t.mode) + ", cooling target " + std::to_string(t.cool);
}

}  // namespace

TEST(ThermalSite, RackAboveWorkingStartCoolWhileThePcsWorksCools) {
  OperatorSite s;
  ASSERT_TRUE(s.ready) << s.program_log();
  // Standby thresholds high enough that only the working set can cool.
  ASSERT_TRUE(s.set_ems({{"HeatCtrCycle", 1},
                         {"SStartCool", 45},
                         {"SEndCool", 40},
                         {"SStartHot", -20},
                         {"SEndHot", -10},
                         {"WStartCool", 30},
                         {"WEndCool", 25},
                         {"WDistCool", 22},
                         {"WStartHot", -20},
                         {"WEndHot", -10},
                         {"EnableAutoCool", 1}}));
  ASSERT_TRUE(s.sim.write_float(SimDevice::bms, kRackTempSet, 35.0f));
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("BMS.RackMaxTemp")->read_cache.to_float() > 34.9; },
                                   std::chrono::seconds(10)));
  // Idle: the standby set, 35 degC is below its start.
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("EMS.TMSCtrlState")->read_cache.to_int() == 0; },
                                   std::chrono::seconds(10)));

  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  EXPECT_TRUE(vb::test::eventually(
      [&] {
        const TmsRegisters t = tms_registers(s.sim);
        return t.mode == 1 && t.cool == 22;
      },
      std::chrono::seconds(20)))
      << show(tms_registers(s.sim)) << ", EMS.ExpectPower " << s.tag("EMS.ExpectPower")->read_cache.to_float()
      << s.program_log();
  // The pass that writes the registers sets the state after them.
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("EMS.TMSCtrlState")->read_cache.to_int() == 1; },
                                   std::chrono::seconds(5)));

  // Cooler than the working set's end: standby again.
  ASSERT_TRUE(s.sim.write_float(SimDevice::bms, kRackTempSet, 24.0f));
  EXPECT_TRUE(vb::test::eventually([&] { return tms_registers(s.sim).mode == 0; }, std::chrono::seconds(20)))
      << show(tms_registers(s.sim)) << s.program_log();
}
