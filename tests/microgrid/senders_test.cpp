// The paced PCS and MPPT set-point senders, the per-phase split and the
// MPPT switching by set-point.
#include "microgrid/senders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "microgrid/micro_site.h"

namespace {

using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;
using vb::test::Write;
using vb::test::Writes;


// One cabinet: PCS "P1", BMS, MPPT "M1".
struct SenderSite {
  // The final apply takes away any writes left over from loading, so the first check of a test
  // sees only what the sender wrote.
  SenderSite() {
    s.write_groups(groups_file({group_of({group_dev("P1", "PCS"), group_dev("BMS", "BMS"), group_dev("M1", "MPPT")})}));
    EXPECT_EQ(s.load(), 0);
    s.cab.apply();
  }
  // microgrid_ctrl is global and outlives the test, so phase control and the phase set-points are
  // reset here, or a NaN from one test would reach the next.
  ~SenderSite() {
    microgrid::microgrid_ctrl.EnPhaseCtrl = 0;
    for (auto &w : microgrid::microgrid_ctrl.pcs_exp_phasepower) w = 0.0;
  }
  int64_t now() { return static_cast<int64_t>(vb::clock().mono_ms()); }
  MicroSite s{{vb::test::pcs_device("P1"), vb::test::bms_device(), vb::test::pv_unit("M1")}};
};

// One call of a sender: power is the new set-point, last the one sent before, and overtime the
// resend period in seconds, with -1 asking for a resend.
struct PaceCase {
  const char *name;
  int64_t since_ms;  // since the last send
  double power, last;
  int overtime;
  int want;
};

// A changed value waits 1000 ms after the last send, an unchanged one the full resend period, here
// 10 s. An overtime of -1 drops the period but not the spacing, so 999 ms is still held. The last
// row uses the current time as its age, which puts the last send at 0; even an unchanged 0 is then
// sent.
TEST(Senders, SendRuleSpacesAndRefreshes) {
  SenderSite site;
  const PaceCase cases[] = {
      {"unchanged within the resend period", 5000, 10, 10, 10, microgrid::SEND_HELD_SAME},
      {"unchanged once the resend period ran out", 10000, 10, 10, 10, microgrid::SEND_DONE},
      {"changed within the spacing", 500, 12, 10, 10, microgrid::SEND_HELD_CHANGED},
      {"changed once the spacing passed", 1000, 12, 10, 10, microgrid::SEND_DONE},
      {"resend flag: unchanged once the spacing passed", 1000, 10, 10, -1, microgrid::SEND_DONE},
      {"resend flag: still spaced", 999, 10, 10, -1, microgrid::SEND_HELD_SAME},
      {"never sent before", site.now(), 0, 0, 10, microgrid::SEND_DONE},
  };
  for (const PaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t last = site.now() - c.since_ms;
    EXPECT_EQ(microgrid::set_power_pcs_dev("P1", c.power, c.last, last, 1, c.overtime), c.want);
    // The writes are collected before the MPPT call, so that each sender is judged by its own.
    const Writes w = site.s.cab.apply();
    if (c.want == microgrid::SEND_DONE)
      EXPECT_EQ(w, (Writes{{"ActPowSet", c.power}}));
    else
      EXPECT_TRUE(w.empty());
    EXPECT_EQ(microgrid::set_power_mppt_dev("M1", c.power, c.last, last, 1, c.overtime), c.want);
    EXPECT_EQ(site.s.cab.apply().size(), c.want == microgrid::SEND_DONE ? 1u : 0u);
  }
  EXPECT_GE(site.s.business("[直流耦合]: 设备<M1>下发功率:12.000000"), 1);
}

TEST(Senders, NeverSendsANumberThatIsNot) {
  SenderSite site;
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // A last send at 0 and the resend flag leave the pacing no reason to hold anything, so only
    // the value itself can stop the send.
    EXPECT_EQ(microgrid::set_power_pcs_dev("P1", bad, 0, 0, 1, -1), microgrid::SEND_HELD_CHANGED);
    EXPECT_EQ(microgrid::set_power_mppt_dev("M1", bad, 0, 0, 1, -1), microgrid::SEND_HELD_CHANGED);
  }
  microgrid::microgrid_ctrl.EnPhaseCtrl = 1;
  microgrid::microgrid_ctrl.pcs_exp_phasepower[0] = std::nan("");
  EXPECT_EQ(microgrid::set_power_pcs_dev("P1", std::nan(""), 0, 0, 1, -1), microgrid::SEND_HELD_CHANGED);
  // One look at the end covers all seven calls, with and without phase control.
  EXPECT_TRUE(site.s.cab.apply().empty());
}

// The phase set-points wa, wb and wc and the total power go in; a, b and c are the values expected
// in the phase tags.
struct PhaseCase {
  const char *name;
  double wa, wb, wc, power;
  double a, b, c;
};

// Only a positive total uses the phase set-points, and as they stand: 60 with three zeros writes
// three zeros. Zero or negative power is split evenly, -60 / 3 = -20 each.
TEST(Senders, PerPhaseSplit) {
  SenderSite site;
  const PhaseCase cases[] = {
      {"discharge by the phase set-points", 10, 20, 30, 60, 10, 20, 30},
      {"charge evenly", 10, 20, 30, -60, -20, -20, -20},
      {"idle evenly", 10, 20, 30, 0, 0, 0, 0},
      {"discharge without phase set-points", 0, 0, 0, 60, 0, 0, 0},
      {"an unknown phase set-point counts 0", NAN, 10, 30, 40, 0, 10, 30},
  };
  microgrid::microgrid_ctrl.EnPhaseCtrl = 1;
  for (const PhaseCase &c : cases) {
    SCOPED_TRACE(c.name);
    microgrid::microgrid_ctrl.pcs_exp_phasepower[0] = c.wa;
    microgrid::microgrid_ctrl.pcs_exp_phasepower[1] = c.wb;
    microgrid::microgrid_ctrl.pcs_exp_phasepower[2] = c.wc;
    // No row has 1234 as its power and the last send is at 0, so pacing holds none of them back.
    ASSERT_EQ(microgrid::set_power_pcs_dev("P1", c.power, 1234, 0, 1, 10), microgrid::SEND_DONE);
    EXPECT_EQ(site.s.cab.apply(), (Writes{{"PhaseASet", c.a}, {"PhaseBSet", c.b}, {"PhaseCSet", c.c}}));
  }
}

TEST(Senders, MpptSwitchedByItsSetPointAtMostEvery5s) {
  SenderSite site;
  microgrid::_mppt_t &m = site.s.cabinet(0).mppt.dev[0];
  // The device must read as on, as the switch is written only when the state differs from the
  // wanted one.
  site.s.cab.poll("M1", "OnOff", 1);
  m.info.mppt_ctrl.power_set = 5.0;

  // 5 kW while the cabinet may not charge: off.
  EXPECT_EQ(microgrid::set_mppt_onoff_by_power(&m, 0), 0);
  EXPECT_EQ(site.s.cab.apply(), (Writes{{"OnOff", 0}}));
  // It may charge again, but the next decision waits more than 4 s.
  for (int s = 0; s < 4; ++s) {
    // At 1, 2, 3 and 4 s after the switch-off the request is still held; the step after the loop
    // makes it 5 s and lets it through.
    site.s.cab.advance_s(1);
    microgrid::set_mppt_onoff_by_power(&m, 1);
    EXPECT_TRUE(site.s.cab.apply().empty()) << s + 1 << " s";
  }
  site.s.cab.advance_s(1);
  microgrid::set_mppt_onoff_by_power(&m, 1);
  EXPECT_EQ(site.s.cab.apply(), (Writes{{"OnOff", 1}}));

  // Already in the wanted state: nothing written; 0 kW switches off.
  site.s.cab.advance_s(5);
  // The 5 s have passed, so it is the matching state and not the wait that prevents a write.
  microgrid::set_mppt_onoff_by_power(&m, 1);
  EXPECT_TRUE(site.s.cab.apply().empty());
  m.info.mppt_ctrl.power_set = 0.0;
  site.s.cab.advance_s(5);
  microgrid::set_mppt_onoff_by_power(&m, 1);
  EXPECT_EQ(site.s.cab.apply(), (Writes{{"OnOff", 0}}));
}

// The cabinet takes its share of the total, 100 * 0.25 = 25. A NaN also returns 0 but leaves the
// earlier 25 in place.
TEST(Senders, TestSplitByCabinetScale) {
  microgrid::cabinet_inside_t cab;
  cab.cab_cfg.scale = 0.25;
  EXPECT_EQ(microgrid::test_pcs_set_power(&cab, 100), 0);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_exp_power.load(), 25.0);
  EXPECT_EQ(microgrid::test_pcs_set_power(&cab, std::nan("")), 0);
  EXPECT_DOUBLE_EQ(cab.cab_ctrl.pcs_exp_power.load(), 25.0);
}

}  // namespace
