// The DC engine thread on the site builder: the thread runs its 400 ms
// cycles on the manual clock, the test steps the clock whenever the engine
// sleeps and plays the field devices between steps (the PCS follow their
// switch and connect commands unless a case says otherwise, the breaker's
// DI input follows "EMS.IcbCtrl", the diesel's "EMS.DgCtrl").
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/dc_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logs/trace_log.h"
#include "microgrid/pcs_commands.h"
#include "settings/usercfg.h"

namespace {

using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;

// The topology of a case.
struct Topology {
  int en_mains = 1;
  int en_dg = 0;
  int en_icb = 1;
};

class EngineSite {
 public:
  explicit EngineSite(Topology t = {}) {
    s.write_groups(groups_file({group_of({group_dev("DE_P1", "PCS"), group_dev("DE_B1", "BMS")})}));
    EXPECT_EQ(s.load(), 0);
    microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;
    microgrid_cfg.en_mains = t.en_mains;
    microgrid_cfg.en_diesel_generator = t.en_dg;
    microgrid_cfg.en_icb = t.en_icb;
    g_usercfg_variant.ControlMode = 1;
    s.cab.report("DE_P1", "RunState", 0);
    s.cab.report("DE_P1", "Connect", 0);
    s.cab.report("DE_B1", "SOC", 60);
    s.cab.set_ems("StateMachine", -1);
    s.cab.set_ems("ConnSign", 1);
    s.cab.set_ems("IcbSign", 0);
    s.cab.set_ems("IcbCtrl", 0);
    s.cab.set_ems("DgSign", 0);
    s.cab.set_ems("DgCtrl", 0);
    s.cab.set_ems("SysStatus", 0);
    s.cab.set_ems("EnMicroAutoRecovery", 0);
    s.cab.set_ems("SOCmax", 100, TYPE_TAG_FLOAT);
    s.cab.set_ems("SOCmin", 0, TYPE_TAG_FLOAT);
    s.cab.apply();
    microgrid::pcs_auto_reset_for_test();
  }
  ~EngineSite() {
    microgrid::state_machine_stop();
    g_usercfg_variant.ControlMode = 0;
    microgrid::g_microgrid_exception = {};
  }

  vb::ManualClock &clk() { return *s.cab.clock.clock; }

  // The field devices of one step, once the engine's "EMS" writes of the
  // cycle are applied (its state and breaker commands are read from there).
  void play() {
    EXPECT_TRUE(s.cab.settled());
    for (const vb::test::Write &w : s.cab.apply()) {
      if (w.tag == "StartStop" && pcs_follow) s.cab.report("DE_P1", "RunState", w.value);
      if (w.tag == "Connect" && !pcs_follow) s.cab.report("DE_P1", "Connect", 1 - w.value);
    }
    s.cab.set_ems("IcbSign", s.cab.ems_value("IcbCtrl"));
    if (microgrid_cfg.en_diesel_generator.load() != 0) s.cab.set_ems("DgSign", s.cab.ems_value("DgCtrl"));
    const int state = static_cast<int>(s.cab.ems_value("StateMachine"));
    if (states.empty() || states.back() != state) states.push_back(state);
  }

  // Steps the clock (200 ms whenever the engine sleeps) until done() holds
  // after a step or limit_s seconds of the clock have passed; done()'s last
  // value.
  bool run_until(const std::function<bool()> &done, double limit_s = 300) {
    const uint64_t start = clk().mono_ms();
    while (static_cast<double>(clk().mono_ms() - start) / 1000.0 < limit_s) {
      if (!clk().wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
      play();
      if (done()) return true;
      clk().advance(200);
    }
    return false;
  }
  bool run_for(double seconds) {
    return run_until([] { return false; }, seconds), true;
  }
  bool in_state(int st) {
    return run_until([&] { return static_cast<int>(s.cab.ems_value("StateMachine")) == st; });
  }

  void start() { ASSERT_EQ(microgrid::state_machine_Init(), 0); }

  MicroSite s{{vb::test::pcs_device("DE_P1"), vb::test::device_with("DE_B1", "BMS", vb::test::kBmsFunctions),
               vb::test::meter_device("DE_GM", "GRID")}};
  bool pcs_follow = true;
  std::vector<int> states;  // "EMS.StateMachine" values seen, repeats folded
};

TEST(DcEngine, MainsPresentGoesToConnectGridAndItsLossToOffGrid) {
  EngineSite e;
  e.start();
  ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
  EXPECT_EQ(e.s.business("由 [4]状态 切入 [1]状态"), 1);
  ASSERT_TRUE(e.run_until([&] { return e.s.cab.ems_value("IcbSign") == 1 && e.s.cab.field("DE_P1", "RunState") == 1; }));
  EXPECT_EQ(e.s.cab.field("DE_P1", "Connect"), 1) << "grid-connected";
  e.s.cab.set_ems("ConnSign", 0);
  ASSERT_TRUE(e.in_state(microgrid::STATE_OFF_GRID));
  ASSERT_TRUE(e.run_until([&] { return e.s.cab.ems_value("IcbSign") == 0 && e.s.cab.field("DE_P1", "Connect") == 0; }))
      << "breaker opened, PCS off-grid";
  ASSERT_TRUE(e.run_until([&] { return e.s.cab.field("DE_P1", "RunState") == 1; }));
  EXPECT_EQ(e.states, (std::vector<int>{-1, microgrid::STATE_INIT, microgrid::STATE_CONNECT_GRID, microgrid::STATE_OFF_GRID}));
}

TEST(DcEngine, ManualModeStopsOnceAndResumesTheStateWithoutSwitch) {
  EngineSite e;
  e.start();
  ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
  e.run_for(5);
  g_usercfg_variant.ControlMode = 0;
  ASSERT_TRUE(e.run_until([&] { return e.s.program("自动切手动模式，下发PCS 0功率") == 1; }));
  ASSERT_TRUE(e.s.cab.settled()) << "the last automatic cycle's writes applied";
  e.s.cab.set_ems("StateMachine", -1);
  e.run_for(10);
  EXPECT_EQ(e.s.program("自动切手动模式，下发PCS 0功率"), 1) << "exactly one stop";
  EXPECT_GE(e.s.business("[直流耦合]: 手动模式"), 1);
  EXPECT_EQ(e.s.cab.ems_value("StateMachine"), -1) << "no state check in manual mode";
  g_usercfg_variant.ControlMode = 1;
  ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
  e.run_for(3);
  EXPECT_EQ(e.s.business("由 [1]状态"), 0) << "no switch on return";
  // Manual protect: the first cycle stops again (automatic cycles ran).
  g_usercfg_variant.ControlMode = 2;
  ASSERT_TRUE(e.run_until([&] { return e.s.program("自动切手动保护模式，下发PCS 0功率") == 1; }));
  e.run_for(3);
  EXPECT_EQ(e.s.program("自动切手动保护模式，下发PCS 0功率"), 1);
  EXPECT_GE(e.s.business("[直流耦合]: 手动模式(功率保护)"), 1);
}

TEST(DcEngine, SystemFaultStopsWithoutStateCheck) {
  EngineSite e;
  e.start();
  ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
  e.s.cab.set_ems("SysStatus", 1);
  ASSERT_TRUE(e.run_until([&] { return e.s.business("[直流耦合]: 系统异常字段") == 1; }));
  ASSERT_TRUE(e.s.cab.settled()) << "the last automatic cycle's writes applied";
  e.s.cab.set_ems("StateMachine", -1);
  e.s.cab.set_ems("ConnSign", 0);
  e.run_for(10);
  EXPECT_EQ(e.s.cab.ems_value("StateMachine"), -1) << "not written while the fault lasts";
  EXPECT_EQ(e.s.business("由 [1]状态"), 0) << "no switch";
  e.s.cab.set_ems("SysStatus", 0);
  ASSERT_TRUE(e.in_state(microgrid::STATE_OFF_GRID));
}

TEST(DcEngine, PcsThatNeverSwitchesOnGivesAbnormalHeldWithoutAutoRecovery) {
  for (int recovery : {0, 1}) {
    SCOPED_TRACE(recovery ? "auto recovery" : "no auto recovery");
    EngineSite e;
    e.s.cab.set_ems("EnMicroAutoRecovery", recovery);
    e.start();
    ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
    ASSERT_TRUE(e.run_until([&] { return e.s.cab.field("DE_P1", "RunState") == 1; }));
    // The PCS trips and ignores every command from now on.
    e.pcs_follow = false;
    e.s.cab.report("DE_P1", "RunState", 0);
    ASSERT_TRUE(e.in_state(microgrid::STATE_ABNORMAL));
    EXPECT_EQ(microgrid::g_microgrid_exception.exception_code.load(), 2);
    EXPECT_EQ(microgrid::g_microgrid_exception.exception_action.load(), 2);
    EXPECT_EQ(microgrid::g_microgrid_exception.last_normal_state.load(), microgrid::STATE_CONNECT_GRID);
    e.pcs_follow = true;
    if (recovery == 0) {
      e.run_for(20);
      EXPECT_EQ(e.s.cab.ems_value("StateMachine"), microgrid::STATE_ABNORMAL) << "held";
    } else {
      ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
      ASSERT_TRUE(e.run_until([&] { return e.s.cab.field("DE_P1", "RunState") == 1; })) << "the init switched them on";
    }
  }
}

TEST(DcEngine, OffGridAtTheSocFloorWaitsUntilCharged) {
  EngineSite e;
  e.s.cab.set_ems("EnProtectDOD", 1);
  e.s.cab.set_ems("SOCmaxNetDead", 90, TYPE_TAG_FLOAT);
  e.s.cab.set_ems("SOCminNetDead", 20, TYPE_TAG_FLOAT);
  e.s.cab.set_ems("ConnSign", 0);
  e.start();
  ASSERT_TRUE(e.in_state(microgrid::STATE_OFF_GRID));
  e.s.cab.report("DE_B1", "SOC", 20);
  ASSERT_TRUE(e.in_state(microgrid::STATE_AWAIT));
  e.s.cab.report("DE_B1", "SOC", 50);
  e.run_for(10);
  EXPECT_EQ(e.s.cab.ems_value("StateMachine"), microgrid::STATE_AWAIT) << "held below the off-grid maximum";
  EXPECT_EQ(e.s.cab.field("DE_P1", "RunState"), 0) << "PCS off while waiting";
  e.s.cab.report("DE_B1", "SOC", 90);
  ASSERT_TRUE(e.in_state(microgrid::STATE_OFF_GRID));
}

TEST(DcEngine, DieselStateLeavesOnSocOnlyWithANonZeroStopSoc) {
  for (double off_soc : {0.0, 80.0}) {
    SCOPED_TRACE(off_soc);
    Topology t;
    t.en_mains = 0;
    t.en_dg = 1;
    EngineSite e(t);
    e.s.cab.set_ems("DgSign", 1);
    e.s.cab.set_ems("DgCtrl", 1);
    e.s.cab.set_ems("DGOffSoc", off_soc, TYPE_TAG_FLOAT);
    e.s.cab.report("DE_B1", "SOC", 85);
    e.start();
    ASSERT_TRUE(e.in_state(microgrid::STATE_CF_CONNECT_GRID));
    e.run_for(10);
    if (off_soc == 0) {
      EXPECT_EQ(e.s.business("由 [3]状态 切入 [2]状态"), 0);
      EXPECT_EQ(e.s.cab.ems_value("StateMachine"), microgrid::STATE_CF_CONNECT_GRID);
    } else {
      EXPECT_GE(e.s.business("由 [3]状态 切入 [2]状态"), 1);
    }
  }
}

TEST(DcEngine, TimeOfUseCustomValueWrittenOnceAndMissingTagReportedOnce) {
  EngineSite e;
  e.s.cab.set_ems("Pset", 0);
  // A missing tag is reported once per process: a name of this run's own.
  static int run = 0;
  const std::string missing = "EMS.NoSuchTag" + std::to_string(run++);
  TOU_local_info_t seg{};
  seg.userdefNum = 2;
  seg.userdef[0].tag = "EMS.Pset";
  seg.userdef[0].value = 7.6;  // an integer tag: 7
  seg.userdef[0].data_type = 0;
  seg.userdef[1].tag = missing.c_str();
  seg.userdef[1].value = 1;
  seg.userdef[1].data_type = 1;
  microgrid_ctrl.choose_func = 5;
  microgrid_ctrl.current_tou_info = &seg;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(microgrid::TOU_userdef_mode(), 1);
    microgrid::execute_TOU_userdef();
    ASSERT_TRUE(e.s.cab.settled());
  }
  EXPECT_EQ(e.s.cab.ems_value("Pset"), 7);
  EXPECT_EQ(e.s.program("[TOU] set [tag:EMS.Pset value:7]"), 1) << "written once";
  EXPECT_EQ(e.s.program("custom param tag not found: " + missing), 1);
  microgrid_ctrl.current_tou_info = nullptr;
  microgrid::execute_TOU_userdef();
  EXPECT_EQ(e.s.business("无自定义参数!!!"), 1);
  microgrid_ctrl.choose_func = 0;
  EXPECT_EQ(microgrid::TOU_userdef_mode(), 0);
}

}  // namespace
