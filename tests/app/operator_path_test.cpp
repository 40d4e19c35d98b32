// The operator's path through the whole program in-process: the start-up
// on the demo site against the site simulator, "EMS" commands written
// through the tag interface reaching the PCS registers, and the simulator's
// BMS or the operator's stop bringing them back to 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/operator_site.h"
#include "meter/site_sim_fixture.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"

using vb::test::OperatorSite;
using vb::test::SimDevice;

namespace {

constexpr int kPcsOn = 0xFF00, kPcsOff = 0x00FF;  // "StartStopCtr"

// The PCS set-point registers (kW and kvar x 10: the active power high word
// first, the reactive power low word first) and its start/stop word.
struct PcsRegisters {
  int32_t active = INT32_MIN, reactive = INT32_MIN;
  int start_stop = -1;
};
PcsRegisters pcs_registers(const vb::test::SiteSim &sim) {
  uint16_t r[8] = {};
  PcsRegisters p;
  if (!sim.read(SimDevice::pcs, 0, 8, r)) return p;
  p.start_stop = r[0];
  p.active = static_cast<int32_t>((static_cast<uint32_t>(r[4]) << 16) | r[5]);
  p.reactive = static_cast<int32_t>((static_cast<uint32_t>(r[7]) << 16) | r[6]);
  return p;
}
std::string show(const PcsRegisters &p) {
  return "start/stop " + std::to_string(p.start_stop) + ", active " + std::to_string(p.active) + ", reactive " +
         std::to_string(p.reactive);
}
// The registers hold these values now.
bool pcs_at(const vb::test::SiteSim &sim, int32_t active, int32_t reactive, int start_stop) {
  const PcsRegisters p = pcs_registers(sim);
  return p.active == active && p.reactive == reactive && p.start_stop == start_stop;
}

}  // namespace

TEST(OperatorPath, SetPowerReachesThePcsRegisterAndABmsWarningStopsIt) {
  OperatorSite s;
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  EXPECT_TRUE(vb::test::eventually([&] { return pcs_registers(s.sim).active == 500; }, std::chrono::seconds(10)))
      << show(pcs_registers(s.sim)) << s.program_log();

  // A low cell-voltage warning prohibits discharging: the set-point goes to 0.
  ASSERT_TRUE(s.sim.write(SimDevice::bms, 2, 0x10));
  EXPECT_TRUE(vb::test::eventually([&] { return pcs_registers(s.sim).active == 0; }, std::chrono::seconds(10)))
      << show(pcs_registers(s.sim)) << s.program_log();
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("EMS.ProhibiteDisc")->read_cache.to_int() == 1; }));
}

// The operator's stop with a reactive set-point standing: the simulated PCS
// stops with both set-point registers at 0, and a new set-point does not
// start it again until the operator's next start.
TEST(OperatorPath, AnOperatorStopWithAReactiveSetPointLeavesThePcsStoppedAtZero) {
  OperatorSite s;
  ASSERT_TRUE(s.ready);
  ASSERT_TRUE(s.write("EMS.SetRePower", 40));
  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  EXPECT_TRUE(vb::test::eventually([&] { return pcs_at(s.sim, 500, 400, kPcsOn); }, std::chrono::seconds(10)))
      << show(pcs_registers(s.sim)) << s.program_log();

  ASSERT_TRUE(s.write("EMS.OnOff", 0, TYPE_TAG_INT));
  auto stopped = [&] { return pcs_at(s.sim, 0, 0, kPcsOff); };
  EXPECT_TRUE(vb::test::eventually(stopped, std::chrono::seconds(10))) << show(pcs_registers(s.sim)) << s.program_log();

  // A set-point while the stop stands: nothing moves for three poll rounds.
  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(stopped()) << show(pcs_registers(s.sim)) << s.program_log();
  }
  EXPECT_EQ(s.tag("PCS.RunStatu")->read_cache.to_int(), 0);

  // The operator's start lifts it: the next set-point runs the PCS.
  ASSERT_TRUE(s.write("EMS.OnOff", 1, TYPE_TAG_INT));
  ASSERT_TRUE(s.write("EMS.SetPower", 30));
  EXPECT_TRUE(vb::test::eventually([&] { return pcs_at(s.sim, 300, 400, kPcsOn); }, std::chrono::seconds(10)))
      << show(pcs_registers(s.sim)) << s.program_log();
}
