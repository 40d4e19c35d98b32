// Power actuation, cycle by cycle: a request against the cabinet's state
// and limits, the set-points the PCS receives, the totals read back, and
// the automatic turn-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ems/actuation.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_seams.h"
#include "ems/process_utils.h"
#include "logs/business_log.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"

using vb::test::CabinetSite;
using vb::test::pcs_device;
using vb::test::bms_device;
using vb::test::Write;
using vb::test::Writes;

namespace {

// A cabinet whose limits let 200 kW through either way, its PCS running.
void running(CabinetSite &c) {
  c.set_ems("dischargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.set_ems("chargeMaxPower", 200, TYPE_TAG_FLOAT);
  c.report("PCS", "RunState", 1);
}

// Fills the request in field order: total active, total reactive, then the three phases. Positive
// active power is a discharge and negative a charge. The resulting device writes stay queued until
// apply() is called.
void request(double active, double reactive = 0, double a = 0, double b = 0, double cc = 0) {
  lc_power_info_t r{active, reactive, a, b, cc};
  set_lc_power(&r);
}

// The PCS set-points a request left.
struct SetPoints {
  double active, reactive;
};
// Applies the queued writes before reading the fields; read earlier, the fields would still show
// the set-points of the previous request.
SetPoints set_points(CabinetSite &c) {
  c.apply();
  return {c.field("PCS", "ActPowSet"), c.field("PCS", "ReactPowSet")};
}

}  // namespace

TEST(Actuation, ARequestReachesThePcs) {
  CabinetSite c;
  running(c);
  request(50, 10);
  // The order matters in this comparison: the active set-point is written before the reactive one.
  EXPECT_EQ(c.apply(), (Writes{{"ActPowSet", 50}, {"ReactPowSet", 10}}));
  // The EMS tags are read only once settled() holds, since their writes take a path of their own,
  // apart from the device writes that apply() returns.
  ASSERT_TRUE(c.settled());
  EXPECT_DOUBLE_EQ(c.ems_value("LocalCtrlPower"), 50);
  EXPECT_DOUBLE_EQ(c.ems_value("ExpectPower"), 50);
  EXPECT_EQ(c.program("Set lc power: active=50.000000, reactive=10.000000"), 1);
  // The stored request is what was asked for; it is read back here through both getters, the whole
  // structure and the reactive power alone.
  const lc_power_info_t stored = get_lc_power_info();
  EXPECT_DOUBLE_EQ(stored.active_power, 50);
  EXPECT_DOUBLE_EQ(get_ems_lc_repower(), 10);
}

TEST(Actuation, StateAndProhibitionsGate) {
  CabinetSite c;
  running(c);
  // The rows run on one cabinet, one after another, so each row gives all three state tags; a tag
  // left out would keep the value of the row before. A fault blocks both directions, a prohibition
  // blocks its own.
  const struct {
    const char *what;
    int sys_status, prohibit_cha, prohibit_disc;
    double request;
    double active;  // set-point sent
    double reactive;
    const char *line;  // ERR line expected, or nullptr
  } cycles[] = {
      {"discharge allowed", 0, 0, 0, 60, 60, 5, nullptr},
      {"system fault", 1, 0, 0, 60, 0, 0, "系统状态异常，导致期望功率为0"},
      {"system fault on charge", 1, 0, 0, -60, 0, 0, "系统状态异常，导致期望功率为0"},
      {"charge prohibited", 0, 1, 0, -60, 0, 0, "禁充保护，导致期望功率为0"},
      {"charge prohibited, discharge goes", 0, 1, 0, 60, 60, 5, nullptr},
      {"discharge prohibited", 0, 0, 1, 60, 0, 0, "禁放保护，导致期望功率为0"},
      {"discharge prohibited, charge goes", 0, 0, 1, -60, -60, 5, nullptr},
      // A fault stops the PCS whatever the direction: a request near zero
      // carries no reactive power past it either.
      {"near zero in a fault", 1, 0, 0, 0.0005, 0, 0, "系统状态异常，导致期望功率为0"},
      // Near zero is no direction: a single prohibition lets the reactive power through.
      {"near zero, charge prohibited", 0, 1, 0, 0.0005, 0, 5, nullptr},
  };
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.what);
    c.set_ems("SysStatus", cy.sys_status);
    c.set_ems("ProhibiteCha", cy.prohibit_cha);
    c.set_ems("ProhibiteDisc", cy.prohibit_disc);
    // Drops the lines captured so far, so that the count of 1 below belongs to this row and not to
    // an earlier one with the same text.
    c.site().cap.clear();
    // The reactive part is 5 in every row, so a reactive set-point of 0 can only come from the
    // gate.
    request(cy.request, 5);
    const SetPoints sp = set_points(c);
    EXPECT_NEAR(sp.active, cy.active, 1e-6);
    EXPECT_NEAR(sp.reactive, cy.reactive, 1e-6) << "a prohibited PCS gets no reactive set-point either";
    ASSERT_TRUE(c.settled());
    EXPECT_NEAR(c.ems_value("ExpectPower"), cy.active, 1e-6);
    if (cy.line != nullptr) {
      EXPECT_EQ(c.program(cy.line), 1);
    }
  }
}

TEST(Actuation, LimitsOfTheCabinetAndTheBms) {
  CabinetSite c;
  c.report("PCS", "RunState", 1);
  // The cabinet's own limits are cut to whole kW: 100.7 lets -100 through and 50.9 lets 50
  // through. The BMS limit keeps its fraction, as -199.5 shows. A limit of 0 blocks the direction
  // and does not mean unlimited. The BMS line appears for cuts of 50 kW (200 to 150) and 60 kW
  // (100 to 40), but not for the cut of 0.5 kW.
  const struct {
    const char *what;
    double charge_max, discharge_max;  // "EMS" limits
    int bms_limit;
    double bms_charge, bms_discharge;  // "EMS.MaxChargePower", "EMS.MaxDischaPower"
    double request;
    double sent;
    const char *business;  // the limit's business line
    bool bms_line;         // the BMS-limit ERR line
  } cycles[] = {
      {"charge clamped to whole kW", 100.7, 300, 0, 0, 0, -120.4, -100, "[主从]EMS最大充电功率限制->-100.00", false},
      {"charge inside", 100.7, 300, 0, 0, 0, -80, -80, "[主从]EMS最大充电功率限制->解除", false},
      {"discharge clamped", 300, 50.9, 0, 0, 0, 80, 50, "[主从]EMS最大放电功率限制->50.00", false},
      {"no discharge limit set", 300, 0, 0, 0, 0, 30, 0, "[主从]EMS最大放电功率限制->0.00", false},
      {"BMS charge limit", 300, 300, 1, 150, 0, -200, -150, nullptr, true},
      {"BMS cut of 0.5 kW", 300, 300, 1, 199.5, 0, -200, -199.5, nullptr, false},
      {"BMS discharge limit", 300, 300, 1, 0, 40, 100, 40, nullptr, true},
      {"BMS limits off", 300, 300, 0, 150, 40, 100, 100, nullptr, false},
  };
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.what);
    c.set_ems("chargeMaxPower", cy.charge_max, TYPE_TAG_FLOAT);
    c.set_ems("dischargeMaxPower", cy.discharge_max, TYPE_TAG_FLOAT);
    c.set_ems("MaxChargePower", cy.bms_charge, TYPE_TAG_FLOAT);
    c.set_ems("MaxDischaPower", cy.bms_discharge, TYPE_TAG_FLOAT);
    // Switches the BMS limits on or off for the row. With 0 the tags still hold 150 and 40, yet a
    // request of 100 goes out whole.
    g_usercfg_variant.en_bms_power_limit = cy.bms_limit;
    // The business log is reset and the capture emptied before each request, so the expected line
    // is counted for this row alone. Without the reset, what the log keeps from one row could
    // affect the next.
    vb::business_log_reset_for_test();
    c.site().cap.clear();
    request(cy.request);
    EXPECT_NEAR(set_points(c).active, cy.sent, 1e-6);
    // Rows with nullptr make no claim about business lines, whereas the BMS line is checked in
    // each row, for its absence as well.
    if (cy.business != nullptr) {
      EXPECT_EQ(c.business(cy.business), 1);
    }
    EXPECT_EQ(c.program("BMS对期望功率进行了限制"), cy.bms_line ? 1 : 0);
  }
}

TEST(Actuation, PhaseSplit) {
  CabinetSite c;
  running(c);
  g_usercfg_variant.EnableSinglePhaseReverse = 1;
  // Each phase gets the request's size times its weight over the sum of the absolute weights. For
  // 100 with 50, 50, -20 that sum is 120, giving 41.67, 41.67 and -16.67; the signs are kept, so
  // the phases add up to 66.67 and not to 100. For -90 with -10, -20, -30 the sum is 60, giving
  // -15, -30 and -45. Three charging phases under a discharge request are ignored, and 90 is split
  // into thirds.
  const struct {
    const char *what;
    int slave;
    double master_a, master_b, master_c;  // "EMS.SetPhase?Power" of a slave
    double request, a, b, cc;
    double sent_a, sent_b, sent_c;
  } cycles[] = {
      {"no phases asked: thirds", 0, 0, 0, 0, 90, 0, 0, 0, 30, 30, 30},
      {"weights by absolute sum", 0, 0, 0, 0, 100, 50, 50, -20, 100 * 50.0 / 120, 100 * 50.0 / 120, -100 * 20.0 / 120},
      {"a charge over charging phases stays a charge", 0, 0, 0, 0, -90, -10, -20, -30, -15, -30, -45},
      {"a charge with one phase discharging", 0, 0, 0, 0, -100, -50, -50, 20, -100 * 50.0 / 120,
       -100 * 50.0 / 120, 100 * 20.0 / 120},
      {"a pattern against the request: thirds", 0, 0, 0, 0, 90, -10, -20, -30, 30, 30, 30},
      {"slave follows its master", 1, 10, 10, 20, 100, 50, 0, 0, 25, 25, 50},
      {"slave without a master split", 1, 0, 0, 0, 90, 50, 0, 0, 30, 30, 30},
      {"zero request", 0, 0, 0, 0, 0, 50, 50, 50, 0, 0, 0},
  };
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.what);
    // A slave takes its weights from the master's tags and ignores the phases in its own request:
    // 10, 10, 20 turn 100 into 25, 25, 50 although the request asks for phase A alone. With the
    // master's tags at zero it falls back to thirds.
    get_cabinet_info()->is_slave = cy.slave;
    c.set_ems("SetPhaseAPower", cy.master_a, TYPE_TAG_FLOAT);
    c.set_ems("SetPhaseBPower", cy.master_b, TYPE_TAG_FLOAT);
    c.set_ems("SetPhaseCPower", cy.master_c, TYPE_TAG_FLOAT);
    request(cy.request, 0, cy.a, cy.b, cy.cc);
    c.apply();
    EXPECT_NEAR(c.field("PCS", "PhaseASet"), cy.sent_a, 1e-3);
    EXPECT_NEAR(c.field("PCS", "PhaseBSet"), cy.sent_b, 1e-3);
    EXPECT_NEAR(c.field("PCS", "PhaseCSet"), cy.sent_c, 1e-3);
  }
  // In per-phase mode the total set-point is not written.
  EXPECT_DOUBLE_EQ(c.field("PCS", "ActPowSet"), 0);
}

TEST(Actuation, StartsAStoppedPcsAndTurnsAnIdleOneOff) {
  CabinetSite c;
  running(c);
  c.report("PCS", "RunState", 0);
  // A set-point to a stopped PCS starts it, with or without the automatic
  // turn-off, at every distribution.
  for (int auto_turn : {0, 1}) {
    g_usercfg_variant.PcsAutoTurn = auto_turn;
    // Two requests are made before anything is applied. The PCS still reports stopped at the
    // second one, so each request queues its own start, ahead of its set-points.
    request(20);
    request(20);
    EXPECT_EQ(c.apply(), (Writes{{"StartStop", 1}, {"ActPowSet", 20}, {"ReactPowSet", 0},
                                 {"StartStop", 1}, {"ActPowSet", 20}, {"ReactPowSet", 0}}));
    // Reports the PCS stopped again, so the next value of auto_turn begins from the same state.
    // The loop leaves PcsAutoTurn at 1, which the idle rows further down run under.
    c.report("PCS", "RunState", 0);
  }

  // Idle for PcsAutoTurnOffTime: off at the first distribution at or after it.
  g_usercfg_variant.PcsAutoTurnOffTime = 300;
  c.report("PCS", "RunState", 1);
  // Advances add up. The wait begins at 0 s, is one second short at 299 s and ends at 300 s, where
  // 0.0005 counts as zero. At 310 s the PCS still reports running, so the turn-off is sent again.
  // The request of 20 clears the wait, and the zero request at 610 s starts a new one instead of
  // ending the old.
  const struct {
    int64_t advance_s;
    double request;
    bool off;
  } cycles[] = {
      {0, 0, false},    // t0: the zero time is taken
      {299, 0, false},  // not yet
      {1, 0.0005, true},
      {10, 0, true},    // still running: asked again
      {0, 20, false},   // a set-point clears the wait
      {300, 0, false},  // a new wait starts here
  };
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.advance_s);
    c.advance_s(cy.advance_s);
    request(cy.request);
    const Writes w = c.apply();
    // The emptiness test comes first because front() on an empty vector is undefined. A turn-off
    // is recognised by its place as well as its value: it must be the first write.
    const bool off = !w.empty() && w.front() == Write{"StartStop", 0};
    EXPECT_EQ(off, cy.off);
  }

  // A group on/off command after the zero time holds the turn-off back.
  c.advance_s(100);
  // The time is handed over in seconds, hence the division of the clock's milliseconds. The wait
  // began at 610 s and this command falls at 710 s. The next request comes at 1010 s, 400 s into
  // the wait, which would otherwise be past the 300 s.
  set_last_turn_off_time(static_cast<time_t>(vb::clock().epoch_ms() / 1000));
  c.advance_s(300);
  request(0);
  // The first write is the plain zero set-point, with no StartStop before it.
  EXPECT_EQ(c.apply().front(), (Write{"ActPowSet", 0}));
}

TEST(Actuation, ManualModesTurnAnIdlePcsOffFromTheMainLoop) {
  CabinetSite c;
  running(c);
  g_usercfg_variant.PcsAutoTurn = 1;
  g_usercfg_variant.PcsAutoTurnOffTime = 60;
  // Mode 1 is refused with -1 and mode 0 is handled with 0. The order matters: the loop leaves
  // ControlMode at 0, and the calls after it depend on that mode.
  const struct {
    int mode;
    int rc;
  } modes[] = {{1, -1}, {0, 0}};
  EXPECT_EQ(check_DD_mode_pcs_autp_turn_off(), -1) << "before any distribution";
  request(0);
  c.apply();
  for (const auto &m : modes) {
    g_usercfg_variant.ControlMode = m.mode;
    EXPECT_EQ(check_DD_mode_pcs_autp_turn_off(), m.rc);
  }
  // No time has passed since the zero request, so the 60 s count from there: nothing is sent at 59
  // s, and the turn-off goes out at 60 s.
  c.advance_s(59);
  check_DD_mode_pcs_autp_turn_off();
  EXPECT_TRUE(c.apply().empty());
  c.advance_s(1);
  check_DD_mode_pcs_autp_turn_off();
  EXPECT_EQ(c.apply(), (Writes{{"StartStop", 0}}));
  // The PCS is reported running again so that the empty result below cannot be put down to a
  // stopped PCS.
  c.report("PCS", "RunState", 1);
  check_DD_mode_pcs_autp_turn_off();
  EXPECT_TRUE(c.apply().empty()) << "the wait was cleared by the turn-off";
  g_usercfg_variant.PcsAutoTurn = 0;
  // With the automatic turn-off disabled the routine answers -1 even in mode 0.
  EXPECT_EQ(check_DD_mode_pcs_autp_turn_off(), -1);
}

TEST(Actuation, MeasuredPowerIntoTheEmsTags) {
  CabinetSite c({pcs_device("PCS"), pcs_device("PCS2"), bms_device()});
  // The PCS count is set to match the two PCS devices of this site.
  get_pcs_ctrl_var()->cabinet_cnt = 2;
  c.report("PCS", "ActivePower", 30);
  c.report("PCS", "ReactivePower", 4);
  c.report("PCS2", "ActivePower", 12);
  c.report("PCS2", "ReactivePower", 1);
  for (const char *t : {"PhaseAPower", "PhaseBPower", "PhaseCPower"}) c.report("PCS", t, 5);
  // The read-back covers the entries of the last distribution.
  request(0);
  c.apply();
  // With both online the totals are 30 + 12 = 42 and 4 + 1 = 5. With PCS2 offline its values drop
  // out, leaving 30 and 4. In per-phase mode the active total is the sum of the phase powers, 5 +
  // 5 + 5 = 15 from PCS, while the reactive total still adds both devices.
  const struct {
    bool pcs2_online;
    int phases;
    double active, reactive;
  } cycles[] = {{true, 0, 42, 5}, {false, 0, 30, 4}, {true, 1, 15, 5}};
  for (const auto &cy : cycles) {
    c.online("PCS2", cy.pcs2_online);
    g_usercfg_variant.EnableSinglePhaseReverse = cy.phases;
    update_total_power_sync();
    // The totals are written to EMS tags, so they are read after these have settled.
    ASSERT_TRUE(c.settled());
    EXPECT_DOUBLE_EQ(c.ems_value("PcsActivePower"), cy.active);
    EXPECT_DOUBLE_EQ(c.ems_value("PcsReactivePower"), cy.reactive);
  }
}

TEST(Actuation, StrategyDodStateClearsAtASegmentChange) {
  CabinetSite c;
  running(c);
  g_usercfg_variant.ControlMode = 1;
  g_usercfg_variant.StratagyType = 0;
  c.set_ems("EnProtectDOD", 1);
  c.set_ems("SOCmaxErr", 2, TYPE_TAG_FLOAT);
  c.set_ems("SOCminErr", 2, TYPE_TAG_FLOAT);
  key_info.socup = 90;
  key_info.soclower = 10;
  key_info.index = 3;
  // The margins of 2 give release points of 88 and 12. Charging stops at 90 and is still held at
  // 89; at the same 89 a change of segment from 3 to 4 lets it go, because the hold is forgotten
  // and 89 has not reached the limit. Discharge stops at 10 and is free again at 13. The rows
  // build on each other and cannot be reordered.
  const struct {
    const char *what;
    double soc, request, sent;
    int segment;
  } cycles[] = {
      {"at the upper limit", 90, -50, 0, 3},
      {"inside the release margin", 89, -50, 0, 3},
      {"a new segment clears the state", 89, -50, -50, 4},
      {"released below the margin", 87, -50, -50, 4},
      {"discharge at the lower limit", 10, 50, 0, 4},
      {"discharge released", 13, 50, 50, 4},
  };
  for (const auto &cy : cycles) {
    SCOPED_TRACE(cy.what);
    c.set_ems("SOC", cy.soc, TYPE_TAG_FLOAT);
    key_info.index = cy.segment;
    request(cy.request);
    EXPECT_NEAR(set_points(c).active, cy.sent, 1e-6);
  }
}

TEST(Actuation, AGroupMasterHandsTheRequestToItsMembers) {
  CabinetSite c;
  running(c);
  get_cabinet_info()->ctrl_mode = 1;
  const vb::ems::ems_seams_t saved = vb::ems::ems_seams();
  // The replacement function captures nothing, so what it observes is carried out through these
  // static variables.
  static std::atomic<int> calls{0};
  static double seen = 0;
  // The member distribution reads the request back on the same thread.
  vb::ems::ems_seams().update_lc_info = [] {
    ++calls;
    seen = get_lc_power_info().active_power;
    return 0;
  };
  request(70);
  // The saved functions go back before the first check, so a failing assertion cannot leave the
  // replacement installed for later tests.
  vb::ems::ems_seams() = saved;
  EXPECT_EQ(calls.load(), 1);
  EXPECT_DOUBLE_EQ(seen, 70);
  EXPECT_TRUE(c.apply().empty()) << "the cabinet's own PCS get nothing";
  ASSERT_TRUE(c.settled());
  EXPECT_DOUBLE_EQ(c.ems_value("LocalCtrlPower"), 70);
}

TEST(Actuation, ConcurrentRequestsAreSerialised) {
  CabinetSite c;
  running(c);
  g_usercfg_variant.EnableSinglePhaseReverse = 0;
  // Requests from several threads, the main-loop routines and the getters
  // together: each stored request is whole, and the PCS set-points follow
  // one request of the last round, active and reactive alike.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // Each request carries one value in all five fields, and the threads use separate ranges
        // (0 to 99, 1000 to 1099, 2000 to 2099). A copy mixed from two requests therefore shows up
        // as fields that differ.
        const double v = t * 1000 + i;
        lc_power_info_t r{v, v, v, v, v};
        set_lc_power(&r);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      const lc_power_info_t r = get_lc_power_info();
      if (r.active_power != r.reactive_power || r.active_power != r.phase_c_power) torn = true;
      update_total_power_sync();
      check_DD_mode_pcs_autp_turn_off();
    }
  });
  // The threads use variables of this test by reference, so they must have ended before it goes
  // on. The last request is then made with no rival.
  for (std::thread &t : threads) t.join();
  EXPECT_FALSE(torn.load());
  c.set_ems("dischargeMaxPower", 5000, TYPE_TAG_FLOAT);
  request(123, 45);
  // Applies the whole backlog of the threads as well; the final request was queued last, so its
  // pair of values is what remains in the fields.
  c.apply();
  EXPECT_DOUBLE_EQ(c.field("PCS", "ActPowSet"), 123);
  EXPECT_DOUBLE_EQ(c.field("PCS", "ReactPowSet"), 45);
}

TEST(Actuation, ShortTagComparison) {
  CabinetSite c;
  c.set_ems("SysStatus", 3);
  // The result is the sign of the given number against the tag, not the other way round: with the
  // tag at 3, comparing 0 gives -1 and comparing 4 gives 1.
  EXPECT_EQ(nod_cmp_int("EMS", "SysStatus", 0), -1);
  EXPECT_EQ(nod_cmp_int("EMS", "SysStatus", 3), 0);
  EXPECT_EQ(nod_cmp_int("EMS", "SysStatus", 4), 1);
  EXPECT_EQ(nod_cmp_int("EMS", "NoSuchTag", 0), 0) << "a missing tag reads 0";
}
