// The DC grid-connected strategies and the off-grid step, one engine cycle
// per row: the plan's periods with their limits and protections, capacity
// expansion's modes, grid priority, backup, self-consumption, the peer
// split and the off-grid MPPT targets.
#include "microgrid/micro_plant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <ctime>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "group/discovery.h"
#include "microgrid/dc_strategies.h"
#include "platform/clock.h"
#include "support/cycle_table.h"

namespace {

using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using microgrid::microgrid_data;
using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::DcStrategySite;
using vb::test::run_cycles;
using vb::test::Writes;

// Runs one engine step in the test's own thread. The argument drops the broadcast wait; the same
// call without it moves the clock by at least 500 ms, as
// StepWaitsForTheBroadcastOnTheInjectedClock checks.
void cycle() { microgrid::Grid_connected_mode(vb::test::no_broadcast_wait()); }

// The values written to tag, in order.
std::vector<double> writes_of(const Writes &w, const std::string &tag) {
  std::vector<double> v;
  for (const auto &x : w)
    if (x.tag == tag) v.push_back(x.value);
  return v;
}

// Builds a row's check. want is captured by value because the check runs after this call has
// returned. The whole sequence is compared, so an extra or repeated write fails the row and an
// empty list demands that no set-point was written.
auto pcs_writes(std::vector<double> want) {
  return [want](CabinetSite &, const Writes &w) { EXPECT_EQ(writes_of(w, "ActPowSet"), want); };
}

constexpr int64_t kCycleMs = vb::test::kDcCycleMs;

// One site for the suite: a site's devices stay in the tag database for
// the test program. Each test starts from a restarted site.
class DcStrategies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new DcStrategySite; }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { site_->restart(); }
  static DcStrategySite &site() { return *site_; }

 private:
  // Owned by the suite, not by a test: site() dereferences it unchecked, so it is usable only
  // between SetUpTestSuite and TearDownTestSuite.
  static inline DcStrategySite *site_ = nullptr;
};

// How many times the business log said needle since the last mark().
struct BusinessCount {
  // business() gives a running count, so mark() has to come before the cycles under test. Without
  // it base stays 0 and since() returns the whole count.
  void mark(CabinetSite &s) { base = s.business(needle); }
  int since(CabinetSite &s) const { return s.business(needle) - base; }
  std::string needle;
  int base = 0;
};

// The rows are one continuous run: each inherits the limits, plan and last sent set-point of the
// row before, so reordering them changes the expected writes.
TEST_F(DcStrategies, PlanPeriods) {
  DcStrategySite &d = site();
  microgrid_ctrl.choose_func = 0;
  BusinessCount lv_off{"计划策略-充电策略:失能低压侧变压器保护"};
  lv_off.mark(d.s.cab);
  run_cycles(d.s.cab, {
      {"discharge, neither tracking nor anti-backflow: 80 clamped to the site's 50", kCycleMs,
       [&](CabinetSite &) {
         microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
         microgrid_ctrl.plan_set_power = 80.0;
         microgrid_ctrl.dischargeMaxPower = 50.0;
       },
       cycle, {{"EMS.LocalCtrlPower", 50}},
       // The first period: the stop sends 0 first.
       pcs_writes({0, 50})},
      // The period's reset left the controller's window fresh: a steady
      // grid reading is acted on once the window has stood still for 10 s.
      {"discharge with anti-backflow: the controller's 95 capped at the plan's 30", 11'000,
       [&](CabinetSite &) {
         // Lifted from 50 so that the site limit no longer decides. With 100 on the grid and a
         // margin of 5 the controller allows 95, and the smaller plan value of 30 is what goes
         // out.
         microgrid_ctrl.dischargeMaxPower = 100.0;
         microgrid_ctrl.plan_set_power = 30.0;
         microgrid_ctrl.en_anti_reflux = 1;
         microgrid_ctrl.anti_reflux = 5.0;
         d.grid(100.0);
       },
       cycle, {{"EMS.LocalCtrlPower", 30}}, pcs_writes({30})},
      {"charge period entered: one reset, then Pc = the plan's -60 without protection", kCycleMs,
       [&](CabinetSite &) {
         // The change of direction is what triggers the reset, seen below as a 0 ahead of the -60.
         // The next row keeps the direction and so writes nothing.
         microgrid_ctrl.plan_statu = CHARGE_DIRECTION;
         microgrid_ctrl.plan_set_power = -60.0;
         microgrid_ctrl.en_anti_reflux = 0;
         d.grid(20.0);
       },
       cycle,
       // The site request shows the release power, the cabinet sends Pc.
       {{"EMS.LocalCtrlPower", 100}},
       [&](CabinetSite &s, const Writes &w) {
         EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{0, -60}));
         // The count starts before the first row, so exactly 1 also shows that the two discharge
         // rows did not take the charge path.
         EXPECT_EQ(lv_off.since(s), 1);
       }},
      {"the next charge cycle: no reset, nothing resent", kCycleMs, nullptr, cycle, {{"EMS.LocalCtrlPower", 100}},
       pcs_writes({})},
      {"idle period without PV: every cabinet's expected power 0", kCycleMs,
       [&](CabinetSite &) { microgrid_ctrl.plan_statu = ENERGY_DEFAULT; }, cycle, {{"EMS.LocalCtrlPower", 100}},
       [&](CabinetSite &, const Writes &w) {
         EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{0}));
         EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 0.0);
       }},
      {"a period outside 0 to 2 zeroes and sends every power", kCycleMs,
       [&](CabinetSite &) {
         // The cast makes a direction that matches no period. The idle row left the set-point at 0
         // and an unchanged value is not resent, so 40 is planted as both the expected and the
         // last sent power to make the 0 visible as a write.
         microgrid_ctrl.plan_statu = static_cast<ENERGY_DIRECTION>(3);
         d.cab().cab_ctrl.pcs_exp_power = 40.0;
         d.cab().pcs.dev[0].info.pcs_ctrl.last_set_power = 40.0;
       },
       cycle, {{"EMS.LocalCtrlPower", 0}}, pcs_writes({0})},
  });
}

// One charging situation. Powers are in kW with import positive and charging negative; k1 and k4
// are percentages of the rating they belong to.
struct ProtectCase {
  const char *name;
  int transf;  // EnProtectTransf
  double pmlmax;
  int k1;
  // 0 also switches the LV protection off for the case, see where EnProtectTrasLV is set.
  int plv;  // PLVmlmax
  double k4;
  double grid;
  double want;  // the cabinet's charge set-point
};

// Each protection turns its transformer's rating into a charge limit, and the one nearest to zero
// wins. First case: HV gives 480 - 430 - 100 = -50, LV gives 480 - 400 - 100 = -20, so -20 is
// sent. In the last case the formula gives 300 - 360 - 100 = -160, beyond the full charge, so -100
// stands.
TEST_F(DcStrategies, ChargeProtections) {
  // PCS charging 100 kW, margin 10: the first pass of each controller puts
  // the grid on its target at once (set-point = grid - target + output).
  const ProtectCase cases[] = {
      {"LV -20 against HV -50: the smaller charge wins", 1, 430, 100, 400, 100, 480, -20},
      {"HV alone", 1, 430, 100, 0, 0, 480, -50},
      {"LV rated by PLVmlmax x k4: target 360, not Pmlmax's 900", 0, 1000, 100, 400, 90, 450, -10},
      {"LV below its ceiling: full charge", 0, 1000, 100, 400, 90, 300, -100},
  };
  DcStrategySite &d = site();
  for (const ProtectCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The expected values hold for a controller's first pass only, so no case may inherit the
    // controller state of the one before.
    d.restart();
    vb::test::plan_charge_period();
    microgrid_ctrl.EnProtectTransf = c.transf;
    microgrid_ctrl.Pmlmax = c.pmlmax;
    microgrid_ctrl.K1 = c.k1;
    microgrid_ctrl.EnProtectTrasLV = c.plv > 0 ? 1 : 0;
    microgrid_ctrl.PLVmlmax = c.plv;
    microgrid_ctrl.k4 = c.k4;
    microgrid_ctrl.PmlmaxDiff = 10.0;
    d.grid(c.grid);
    d.pcs_out(-100.0);
    cycle();
    const std::vector<double> w = writes_of(d.s.cab.apply(), "ActPowSet");
    ASSERT_FALSE(w.empty());
    // Entering a charge period can send a 0 first, as PlanPeriods shows, so the last write is the
    // one judged. The assertion above keeps back() off an empty list.
    EXPECT_DOUBLE_EQ(w.back(), c.want);
  }

  SCOPED_TRACE("the LV protection holds the import at its target");
  d.restart();
  vb::test::plan_charge_period();
  vb::test::lv_transformer_400_at_90();
  // The site's constant consumption. The rows play the plant by hand: grid import is this load
  // plus whatever the PCS charge, 350 + 100 = 450 at first.
  const double load = 350.0;
  run_cycles(d.s.cab, {
      {"import 450 above the ceiling 370: back to 360", kCycleMs,
       [&](CabinetSite &) {
         d.pcs_out(-100.0);
         d.grid(load + 100.0);
       },
       cycle, {}, [&](CabinetSite &, const Writes &w) { EXPECT_EQ(writes_of(w, "ActPowSet").back(), -10); }},
      {"at 360 it holds", kCycleMs,
       [&](CabinetSite &) {
         // The PCS now follow the -10 just sent, so the import is 350 + 10 = 360. The controller
         // gets 360 - 360 - 10 = -10 again, equal to the last set-point, and nothing is written.
         d.pcs_out(-10.0);
         d.grid(load + 10.0);
       },
       cycle, {}, pcs_writes({})},
      {"and holds on", kCycleMs, nullptr, cycle, {}, pcs_writes({})},
  });
}

// The daily charge window: the whole day (inside) or a minute two hours
// ahead (outside).
void demand_window(bool inside) {
  const std::time_t now = static_cast<std::time_t>(vb::epoch_s());
  std::tm tm{};
  localtime_r(&now, &tm);
  // The modulo carries the hour over midnight: at 23 h the window opens at 1 h. At 10:15 it would
  // be 12:00 to 12:01, far enough off that the hour changing during the test does not matter.
  const int ahead = (tm.tm_hour + 2) % 24;
  microgrid_ctrl.DemandStartHour = inside ? 0 : ahead;
  microgrid_ctrl.DemandStartMin = 0;
  microgrid_ctrl.DemandEndHour = inside ? 23 : ahead;
  microgrid_ctrl.DemandEndMin = inside ? 59 : 1;
}

// The band is 100 to 500 and DemandDiff pulls each target 20 inside it: discharge aims at 480,
// charge at 120. The mode carries over from row to row, so the sequence has to run in this order.
TEST_F(DcStrategies, CapacityExpansion) {
  DcStrategySite &d = site();
  microgrid_ctrl.choose_func = 1;
  microgrid_ctrl.upper_limit = 500;
  microgrid_ctrl.lower_limit = 100;
  microgrid_ctrl.DemandDiff = 20.0;
  demand_window(false);
  BusinessCount shave{"动态增容放电逻辑"}, rest{"动态增容静置逻辑"};
  shave.mark(d.s.cab);
  rest.mark(d.s.cab);
  run_cycles(d.s.cab, {
      {"nothing sent before the grid leaves the band", kCycleMs, [&](CabinetSite &) { d.grid(300.0); }, cycle,
       {{"EMS.LocalCtrlPower", 0}},
       [&](CabinetSite &, const Writes &) { EXPECT_EQ(microgrid::dc_expansion_mode(), 0); }},
      {"520 kW with the PCS idle: mode 1 shaves towards 480", kCycleMs, [&](CabinetSite &) { d.grid(520.0); },
       cycle, {{"EMS.LocalCtrlPower", 40}},
       [&](CabinetSite &s, const Writes &w) {
         // 520 - 480 = 40 kW of discharge brings the import back to the upper target.
         EXPECT_EQ(microgrid::dc_expansion_mode(), 1);
         EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{40}));
         EXPECT_EQ(shave.since(s), 1);
       }},
      {"80 kW below the band while the PCS run: still mode 1", kCycleMs,
       [&](CabinetSite &) {
         // The grid is already under the lower limit, but the PCS still put out 40. The change to
         // mode 2 waits until they are idle, which the next row brings about.
         d.pcs_out(40.0);
         d.grid(80.0);
       },
       cycle, {},
       [&](CabinetSite &, const Writes &w) {
         EXPECT_EQ(microgrid::dc_expansion_mode(), 1);
         // Unbounded, the upper target would ask for 80 - 480 + 40 = -360, a charge. The loop also
         // accepts a cycle that writes nothing.
         for (double v : writes_of(w, "ActPowSet")) EXPECT_GE(v, 0.0) << "never a charge in mode 1";
       }},
      {"PCS idle: mode 2, outside the window it rests", kCycleMs, [&](CabinetSite &) { d.pcs_out(0.0); }, cycle,
       {{"EMS.LocalCtrlPower", 0}},
       [&](CabinetSite &s, const Writes &) {
         EXPECT_EQ(microgrid::dc_expansion_mode(), 2);
         EXPECT_EQ(rest.since(s), 1);
         EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 0.0);
       }},
      {"inside the window with the battery asking to charge: fill up to 120", kCycleMs,
       [&](CabinetSite &) {
         demand_window(true);
         // SOC 30 under a target of 50: the homing asks for the full charge.
         microgrid_ctrl.SOC_max = 50.0;
         // The grid still reads 80 from the earlier row, so filling up to 120 leaves room for 40
         // kW of charge, although the battery wishes for 100.
         d.cab().cab_data.SOC_average = 30.0;
       },
       cycle, {{"EMS.LocalCtrlPower", -40}},
       [&](CabinetSite &, const Writes &w) {
         EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{-40}));
         EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.mppt_exp_power.load(), 100.0) << "the PV target covers the wish";
       }},
  });
}

struct BackupCase {
  const char *name;
  int charge_grid;
  double want;  // the cabinet's set-point
};

TEST_F(DcStrategies, TimeOfUseSegmentsBoundBackupAndGridPriority) {
  // Import 50 under a 500 kW transformer: the protection alone would let the
  // battery charge at its full 100 kW.
  const BackupCase cases[] = {{"ChargeGrid 1: the protection lets the battery charge", 1, -100},
                              {"ChargeGrid 0: no protection can make the site charge", 0, 0}};
  DcStrategySite &d = site();
  for (const BackupCase &c : cases) {
    SCOPED_TRACE(c.name);
    d.restart();
    TOU_local_info_t seg{};
    // Segment strategies are numbered differently from choose_func: here 2 is backup and 1 is grid
    // priority, while choose_func 2 is grid priority.
    seg.strategy = 2;
    seg.ChargeGrid = c.charge_grid;
    microgrid_ctrl.choose_func = 5;
    microgrid_ctrl.current_tou_info = &seg;
    microgrid_ctrl.EnProtectTransf = 1;
    // With 500 x 100 % the protection alone gives 50 - 500 = -450, which the battery's limit cuts
    // to -100. ChargeGrid 0 then raises that to 0.
    microgrid_ctrl.Pmlmax = 500.0;
    microgrid_ctrl.K1 = 100;
    microgrid_ctrl.PmlmaxDiff = 10.0;
    d.grid(50.0);
    // A last set-point that differs from both expected results; otherwise the 0 of the second case
    // would count as unchanged and not be written.
    d.cab().pcs.dev[0].info.pcs_ctrl.last_set_power = 30.0;
    cycle();
    EXPECT_EQ(writes_of(d.s.cab.apply(), "ActPowSet"), (std::vector<double>{c.want}));
    ASSERT_TRUE(d.s.cab.settled());
    // The site request is the release power: the grid reading as the
    // anti-backflow controller sees it.
    EXPECT_DOUBLE_EQ(d.s.cab.ems_value("LocalCtrlPower"), 50.0);
    // seg lives only for this pass of the loop, so the global pointer must be cleared before it
    // goes out of scope.
    microgrid_ctrl.current_tou_info = nullptr;
  }

  // Grid priority (segment strategy 1) with PV.
  d.restart(true);
  TOU_local_info_t seg{};
  seg.strategy = 1;
  seg.SurplusToGrid = 30;
  microgrid_ctrl.choose_func = 5;
  microgrid_ctrl.current_tou_info = &seg;
  run_cycles(d.s.cab, {
      {"import 10, allowance 30: the PCS put out 40, 30 of them into the grid", kCycleMs,
       [&](CabinetSite &) {
         d.grid(10.0);
         microgrid_data.load_power = 10.0;
       },
       cycle, {{"EMS.LocalCtrlPower", 40}},
       [&](CabinetSite &, const Writes &) {
         EXPECT_DOUBLE_EQ(d.cab().cab_data.support_load_power.load(), 10.0) << "each cabinet's load share";
       }},
  });
  microgrid_ctrl.current_tou_info = nullptr;
}

struct PvOffCase {
  const char *name;
  int strategy;
  double before;  // the set-point while PV is enabled
};

TEST_F(DcStrategies, PvDisabledSendsZeroToPcsAndMppt) {
  // Import 80 kW: self-consumption keeps the anti-backflow margin of 5,
  // grid priority (no allowance) goes down to 0.
  const PvOffCase cases[] = {{"self-consumption", 3, 75}, {"grid priority", 2, 80}};
  DcStrategySite &d = site();
  for (const PvOffCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Also brings PV back, which the last row of the previous case switched off.
    d.restart(true);
    microgrid_ctrl.choose_func = c.strategy;
    microgrid_ctrl.en_anti_reflux = 1;
    microgrid_ctrl.anti_reflux = 5.0;
    d.cab().cab_data.mppt_out_power = 60.0;
    d.cab().mppt.dev[0].info.mppt_data.power = 60.0;
    run_cycles(d.s.cab, {
        {"PV enabled: the PV and battery cover the load", kCycleMs, [&](CabinetSite &) { d.grid(80.0); }, cycle,
         {{"EMS.LocalCtrlPower", c.before}},
         [&](CabinetSite &s, const Writes &w) {
           EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{c.before}));
           // Only the sign is checked: the PV takes part, whatever its exact share.
           EXPECT_GT(s.field("DSM1", "PowerSet"), 0.0);
         }},
        {"PV disabled: PCS and MPPT targets back to 0", kCycleMs,
         [&](CabinetSite &) { microgrid_cfg.en_photovoltaic = 0; }, cycle, {{"EMS.LocalCtrlPower", 0}},
         [&](CabinetSite &, const Writes &w) {
           EXPECT_EQ(writes_of(w, "ActPowSet"), (std::vector<double>{0}));
           EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 0.0);
           EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.mppt_exp_power.load(), 0.0);
         }},
    });
    if (c.strategy == 3) {
      EXPECT_EQ(microgrid_ctrl.plan_statu.load(), DISCHARGE_DIRECTION) << "self-consumption discharges";
    }
  }
}

TEST_F(DcStrategies, UnknownStrategyStops) {
  DcStrategySite &d = site();
  microgrid_ctrl.choose_func = 7;
  // Both values are preset so that the stop shows up as a written 0 rather than as an unchanged
  // set-point.
  d.cab().cab_ctrl.pcs_exp_power = 40.0;
  d.cab().pcs.dev[0].info.pcs_ctrl.last_set_power = 40.0;
  cycle();
  EXPECT_EQ(writes_of(d.s.cab.apply(), "ActPowSet"), (std::vector<double>{0}));
}

// The MPPT target is the PCS output plus the battery's charge wish: 40 + 10 = 50. The PCS expected
// power merely follows the measured 40, and no set-point is written for it.
TEST_F(DcStrategies, OffGridMpptTakeTheLoadAndTheBatteryWish) {
  DcStrategySite &d = site();
  d.restart(true);
  // The homing asks the battery for 10 kW of charge (its charge limit).
  d.limits(100);
  d.cab().cab_ctrl.pcs_charge_max_actual = -10.0;
  microgrid_ctrl.SOC_max = 50.0;
  d.cab().cab_data.SOC_average = 30.0;
  d.pcs_out(40.0);
  microgrid::off_grid_mode();
  const Writes w = d.s.cab.apply();
  EXPECT_TRUE(writes_of(w, "ActPowSet").empty()) << "no PCS command off grid";
  EXPECT_DOUBLE_EQ(microgrid_ctrl.bms_exp_power.load(), -10.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.mppt_exp_power.load(), 50.0);
  EXPECT_DOUBLE_EQ(d.cab().cab_ctrl.pcs_exp_power.load(), 40.0);
  EXPECT_EQ(writes_of(w, "PowerSet"), (std::vector<double>{50}));
}

// Peers behind the same grid meter: one unit at SOC 20 able to discharge.
struct PeerFake {
  // The seams are shared by the whole program, so the originals are kept and put back by the
  // destructor. The object must outlive the cycle that asks for the peers.
  PeerFake() : saved(vb::group::discovery_seams()) {
    vb::group::discovery_seams_t &s = vb::group::discovery_seams();
    s.get_extern_discharge_MaxPower = [](int *p) { *p = 100; };
    s.get_extern_charge_MaxPower = [](int *p) { *p = -100; };
    // The weights are already multiplied by K3: SOC 20 for discharging, and the used part, 100 -
    // 20 = 80, for charging.
    s.get_extern_k3_soc_mul = [](double *m) { *m = 20.0 * g_usercfg_variant.K3.load(); };
    s.get_extern_k3_used_soc_mul = [](double *m) { *m = 80.0 * g_usercfg_variant.K3.load(); };
  }
  ~PeerFake() { vb::group::discovery_seams() = saved; }
  vb::group::discovery_seams_t saved;
};

// The peer and this unit can each discharge 100, and the plan asks for 100 in total. Weighted by
// SOC this unit gets 100 x 80 / (80 + 20) = 80.
TEST_F(DcStrategies, PlanDischargeSharedWithPeersBySoc) {
  DcStrategySite &d = site();
  PeerFake peers;
  microgrid_data.ems_num = 2;
  microgrid_data.SOC_average = 80.0;
  microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
  microgrid_ctrl.plan_set_power = 100.0;
  cycle();
  // 100 of the group's 200: this unit at SOC 80 takes 80 of the 100.
  EXPECT_EQ(writes_of(d.s.cab.apply(), "ActPowSet").back(), 80.0);
  ASSERT_TRUE(d.s.cab.settled());
  EXPECT_DOUBLE_EQ(d.s.cab.ems_value("LocalCtrlPower"), 80.0);
}

TEST_F(DcStrategies, PerPhaseAntiBackflowSumsThePhases) {
  DcStrategySite &d = site();
  microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
  // Above the phases' sum of 75, so the plan does not cap the result and the per-phase controllers
  // decide it.
  microgrid_ctrl.plan_set_power = 90.0;
  microgrid_ctrl.en_anti_reflux = 1;
  microgrid_ctrl.anti_reflux = 5.0;
  microgrid_ctrl.EnPhaseCtrl = 1;
  microgrid::meter_grid_data_t &m = microgrid::dev_info_all.meter_grid.dev[0].info.meter_grid_data;
  m.AphaseActivePower = 30.0;
  m.BphaseActivePower = 20.0;
  m.CphaseActivePower = 40.0;
  d.grid(90.0);
  cycle();
  // Each phase down to its margin: 25 + 15 + 35.
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_phasepower[0].load(), 25.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_phasepower[1].load(), 15.0);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_phasepower[2].load(), 35.0);
  EXPECT_EQ(d.s.program("A相 防逆流算法期望功率: 25.000000"), 1);
  // This text is also part of the per-phase lines; the value 75, which no phase has, is what
  // singles out the total.
  EXPECT_EQ(d.s.program("防逆流算法期望功率: 75.000000"), 1);
  d.s.cab.apply();
  ASSERT_TRUE(d.s.cab.settled());
  EXPECT_DOUBLE_EQ(d.s.cab.ems_value("LocalCtrlPower"), 75.0);
}

TEST_F(DcStrategies, StepWaitsForTheBroadcastOnTheInjectedClock) {
  DcStrategySite &d = site();
  static vb::group::discovery_seams_t saved;
  saved = vb::group::discovery_seams();
  // The three counts are not all equal: had the step stored the charge count 2 as the discharge
  // count, the last check would fail.
  vb::group::discovery_seams().get_micro_discover_dev_num = [](int *num, int *c, int *dis, int, int) {
    *num = 3;
    *c = 2;
    *dis = 3;
  };
  microgrid_ctrl.plan_statu = DISCHARGE_DIRECTION;
  microgrid_ctrl.plan_set_power = 20.0;
  vb::ManualClock &clk = *d.s.cab.clock.clock;
  const uint64_t start = clk.mono_ms();
  std::atomic<bool> done{false};
  // The step blocks until the manual clock moves, so it needs its own thread while this one
  // advances the time.
  std::thread engine([&] {
    microgrid::Grid_connected_mode();
    done = true;
  });
  // Moves the clock in small steps until the step returns (bounded).
  for (int i = 0; i < 15000 && !done.load(); ++i) {
    clk.advance(50);
    // Real time for the engine thread to wake and reach its next wait; without it the clock would
    // run far ahead of the step.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  engine.join();
  // Only after the join, since the step calls through these seams while it runs.
  vb::group::discovery_seams() = saved;
  // A lower bound only: the clock moves in steps of 50 ms and may go on a little after the step
  // has finished.
  EXPECT_GE(clk.mono_ms() - start, 500u);
  EXPECT_EQ(microgrid_data.ems_num.load(), 3);
  EXPECT_EQ(microgrid_data.d_act_num.load(), 3);
}

}  // namespace
