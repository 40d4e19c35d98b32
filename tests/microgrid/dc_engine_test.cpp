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

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ems/actuation.h"
#include "ems/protections.h"
#include "logs/trace_log.h"
#include "microgrid/distribution.h"
#include "microgrid/microgrid.h"
#include "microgrid/model/model_seams.h"
#include "microgrid/pcs_commands.h"
#include "settings/cabinet.h"
#include "settings/usercfg.h"
#include "tagdb/tag_interface.h"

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
  // With pv, the MPPT charger "DE_M1" in the cabinet and PV enabled; more
  // devices outside the cabinet, the site's grid meter among them (without
  // them the grid meter "DE_GM").
  explicit EngineSite(Topology t = {}, bool pv = false, const std::vector<vb::test::PeDevice> &more = {})
      : s(devices(pv, more)) {
    std::vector<std::string> group = {group_dev("DE_P1", "PCS"), group_dev("DE_B1", "BMS")};
    if (pv) group.push_back(group_dev("DE_M1", "MPPT"));
    s.write_groups(groups_file({group_of(group)}));
    EXPECT_EQ(s.load(), 0);
    microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;
    microgrid_cfg.en_photovoltaic = pv ? 1 : 0;
    microgrid_cfg.en_mains = t.en_mains;
    microgrid_cfg.en_diesel_generator = t.en_dg;
    microgrid_cfg.en_icb = t.en_icb;
    g_usercfg_variant.ControlMode = 1;
    s.cab.report("DE_P1", "RunState", 0);
    s.cab.report("DE_P1", "Connect", 0);
    s.cab.report("DE_P1", "ActivePower", 0);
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
  // done() holds before the engine has begun more than one cycle after the
  // one in progress: a cause raised between two steps is acted on by the
  // next cycle at the latest.
  bool by_next_cycle(const std::function<bool()> &done) {
    const uint64_t at = microgrid::dc_engine_cycles();
    return run_until([&] { return done() || microgrid::dc_engine_cycles() - at > 2; }) && done();
  }
  bool in_state(int st) {
    return run_until([&] { return static_cast<int>(s.cab.ems_value("StateMachine")) == st; });
  }

  void start() { ASSERT_EQ(microgrid::state_machine_Init(), 0); }
  // No mains, and the off-grid SOC window min..max with the DOD protection on.
  void off_grid_window(double min, double max) {
    s.cab.set_ems("EnProtectDOD", 1);
    s.cab.set_ems("SOCmaxNetDead", max, TYPE_TAG_FLOAT);
    s.cab.set_ems("SOCminNetDead", min, TYPE_TAG_FLOAT);
    s.cab.set_ems("ConnSign", 0);
  }

  MicroSite s;
  bool pcs_follow = true;
  std::vector<int> states;  // "EMS.StateMachine" values seen, repeats folded

 private:
  static std::vector<vb::test::PeDevice> devices(bool pv, const std::vector<vb::test::PeDevice> &more) {
    // The test program's channel holds a limited number of devices: no
    // more than each test needs.
    std::vector<vb::test::PeDevice> d = {vb::test::pcs_device("DE_P1"),
                                         vb::test::device_with("DE_B1", "BMS", vb::test::kBmsFunctions)};
    if (more.empty()) d.push_back(vb::test::meter_device("DE_GM", "GRID"));
    if (pv) d.push_back(vb::test::pv_unit("DE_M1"));
    d.insert(d.end(), more.begin(), more.end());
    return d;
  }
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
  e.off_grid_window(20, 90);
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

// The system-state protection told of a source's value, as the source's
// refresh callback tells it ("EMS.AllFire" is one of its sources).
void system_state(const char *tag, int v) {
  std::string name = tag;
  tag_value_t value{};
  value.value.to_int = v;
  fast_stop_system_state_cb(name.data(), &value);
}

// The engine site with the manual-protect step ready to send: the
// operator's power in "EMS.SetPower", the site's limits of 100 kW, the
// BMS's of 50 kW each way (100 A at 500 V), the devices the standard
// cabinet's names read (the step's precheck reads "GRID_METER.Online", the
// site's grid meter here; the actuation's stop states "BMS.Online") and
// the engine's hooks installed for the step (the table restored
// afterwards).
class ProtectSite : public EngineSite {
 public:
  explicit ProtectSite(double set_power, bool pv = false)
      : EngineSite({}, pv, {vb::test::grid_meter_with_functions("GRID_METER"), vb::test::bms_device("BMS")}) {
    vb::microgrid::install_hooks();
    for (const char *t : {"dischargeMaxPower", "chargeMaxPower", "SetPower", "EnableSinglePhaseReverse"})
      saved_tags_.emplace_back(t, s.cab.ems_value(t));
    s.cab.set_ems("dischargeMaxPower", 100);
    s.cab.set_ems("chargeMaxPower", 100);
    s.cab.set_ems("SetPower", set_power, TYPE_TAG_FLOAT);
    s.cab.report("DE_B1", "get_vol", 500);
    s.cab.report("DE_B1", "get_chargecur", 100);
    s.cab.report("DE_B1", "get_dischacur", 100);
  }
  ~ProtectSite() {
    microgrid::state_machine_stop();  // before the hooks go
    // What a failed row may have left standing.
    system_state("EMS.AllFire", 0);
    set_pcs_stop_hold(false);
    s.cab.online("BMS", true);
    vb::microgrid::model_seams() = saved_;
    for (const auto &[tag, value] : saved_tags_) s.cab.set_ems(tag, value);
    for (const char *t : {"ProhibiteCha", "ProhibiteDisc", "SysStatus"}) s.cab.set_ems(t, 0);
    // The devices outlive the test: the BMS's limits and the PCS's output back.
    for (const char *t : {"get_vol", "get_chargecur", "get_dischacur"}) s.cab.report("DE_B1", t, 0);
    s.cab.report("DE_P1", "ActivePower", 0);
  }
  double pcs(const char *tag = "ActPowSet") { return s.cab.field("DE_P1", tag); }
  int steps() { return s.program("[manual_protect] result:"); }
  // Stops taken, each once per episode.
  int stops() { return s.program("dc_microgrid: PCS and MPPT stopped:"); }

 private:
  vb::microgrid::model_seams_t saved_ = vb::microgrid::model_seams();
  std::vector<std::pair<std::string, double>> saved_tags_;  // "EMS" tags set here, as they were
};

// A cause that stops every PCS, and what takes it back.
struct StopCause {
  const char *what;
  std::function<void(ProtectSite &)> raise, lift;
};

const std::vector<StopCause> &stop_causes() {
  static const std::vector<StopCause> causes = {
      {"system fault (EMS.SysStatus)", [](ProtectSite &e) { e.s.cab.set_ems("SysStatus", 1); },
       [](ProtectSite &e) { e.s.cab.set_ems("SysStatus", 0); }},
      {"fire (EMS.AllFire into the system state)", [](ProtectSite &) { system_state("EMS.AllFire", 1); },
       [](ProtectSite &) { system_state("EMS.AllFire", 0); }},
      {"both directions prohibited",
       [](ProtectSite &e) {
         e.s.cab.set_ems("ProhibiteCha", 1);
         e.s.cab.set_ems("ProhibiteDisc", 1);
       },
       [](ProtectSite &e) {
         e.s.cab.set_ems("ProhibiteCha", 0);
         e.s.cab.set_ems("ProhibiteDisc", 0);
       }},
      {"the BMS off line", [](ProtectSite &e) { e.s.cab.online("BMS", false); },
       [](ProtectSite &e) { e.s.cab.online("BMS", true); }},
      {"the operator's off command (the stop hold)", [](ProtectSite &) { set_pcs_stop_hold(true); },
       [](ProtectSite &) { set_pcs_stop_hold(false); }},
  };
  return causes;
}

// Every stop in every control mode: by the next cycle the PCS set-point
// is 0, and while the stop holds no state is checked and no manual-protect
// step runs; once it is lifted, manual protect sends the operator's power
// again. (The old cycle tested only "EMS.SysStatus", and only in automatic
// control: manual protect went on sending through every stop.)
TEST(DcEngine, EveryStopHoldsInEveryControlMode) {
  ProtectSite e(30);
  g_usercfg_variant.ControlMode = 2;
  e.start();
  for (const int mode : {2, 0, 1}) {
    SCOPED_TRACE("control mode " + std::to_string(mode));
    const int to_manual = e.s.program("自动切手动模式，下发PCS 0功率");
    g_usercfg_variant.ControlMode = mode;
    if (mode == 1) {
      ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
    } else if (mode == 0) {
      ASSERT_TRUE(e.run_until([&] { return e.s.program("自动切手动模式，下发PCS 0功率") > to_manual; }));
    }
    for (const StopCause &c : stop_causes()) {
      SCOPED_TRACE(c.what);
      if (mode == 2) {
        ASSERT_TRUE(e.run_until([&] { return e.pcs() == 30; })) << "the step sends the operator's 30 kW";
      } else {
        e.s.cab.report("DE_P1", "ActPowSet", 30);  // a set-point in force
      }
      const int stops = e.stops();
      c.raise(e);
      ASSERT_TRUE(e.by_next_cycle([&] { return e.pcs() == 0 && e.stops() > stops; }))
          << "0 by the next cycle: " << e.pcs() << " " << e.stops() - stops << " " << power_stop_reason();
      const int steps = e.steps();
      e.s.cab.set_ems("StateMachine", -1);
      e.run_for(5);
      EXPECT_EQ(e.pcs(), 0) << "held";
      EXPECT_EQ(e.steps(), steps) << "no manual-protect step while the stop holds";
      EXPECT_EQ(e.s.cab.ems_value("StateMachine"), -1) << "no state check while the stop holds";
      c.lift(e);
      // Lifted: the mode's own cycle runs again.
      const int manual = e.s.business("[直流耦合]: 手动模式");
      ASSERT_TRUE(e.run_until([&] {
        if (mode == 2) return e.steps() > steps;
        if (mode == 0) return e.s.business("[直流耦合]: 手动模式") > manual;
        return static_cast<int>(e.s.cab.ems_value("StateMachine")) == microgrid::STATE_CONNECT_GRID;
      })) << "lifted: " << power_stop_reason();
    }
  }
}

// Manual protect, cycle by cycle: every entry into manual (0) or manual
// protect (2), from any other mode, stops PCS and MPPT once, so manual
// protect's set-point does not outlive the switch to manual (the old
// one-time stop was remembered across both); and the step lets no
// prohibited direction through.
TEST(DcEngine, ManualProtectStopsOnEachEntryAndKeepsToASingleProhibition) {
  ProtectSite e(30);
  g_usercfg_variant.ControlMode = 2;
  e.start();
  const char *to_manual = "自动切手动模式，下发PCS 0功率";
  const char *to_protect = "自动切手动保护模式，下发PCS 0功率";
  struct Entry {
    const char *what;
    int mode;
    double want_pcs;
    int want_to_manual, want_to_protect;
  };
  const Entry entries[] = {
      {"manual protect from the start: one stop, then the step", 2, 30, 0, 1},
      {"manual protect to manual: stopped", 0, 0, 1, 1},
      {"back to manual protect: stopped once, then the step", 2, 30, 1, 2},
      {"manual protect to manual again: stopped again", 0, 0, 2, 2},
      {"automatic", 1, -1, 2, 2},
      {"automatic to manual: stopped", 0, 0, 3, 2},
      {"manual protect", 2, 30, 3, 3},
  };
  for (const Entry &r : entries) {
    SCOPED_TRACE(r.what);
    // The operator's 30 kW (automatic control publishes the PCS output there).
    if (r.mode == 2) e.s.cab.set_ems("SetPower", 30, TYPE_TAG_FLOAT);
    g_usercfg_variant.ControlMode = r.mode;
    if (r.mode == 1) {
      ASSERT_TRUE(e.in_state(microgrid::STATE_CONNECT_GRID));
      e.s.cab.report("DE_P1", "ActPowSet", 30);
      continue;
    }
    ASSERT_TRUE(e.run_until([&] { return e.s.program(to_manual) == r.want_to_manual &&
                                         e.s.program(to_protect) == r.want_to_protect && e.pcs() == r.want_pcs; }))
        << "set-point " << e.pcs();
    e.run_for(3);
    EXPECT_EQ(e.s.program(to_manual), r.want_to_manual) << "once per entry";
    EXPECT_EQ(e.s.program(to_protect), r.want_to_protect) << "once per entry";
    EXPECT_EQ(e.pcs(), r.want_pcs);
  }

  struct Prohibition {
    const char *what;
    double set_power;
    int no_charge, no_discharge;
    double want;
  };
  const Prohibition prohibitions[] = {
      {"a charge", -30, 0, 0, -30},
      {"a charge with charging prohibited", -30, 1, 0, 0},
      {"a discharge with charging prohibited", 30, 1, 0, 30},
      {"a discharge with discharging prohibited", 30, 0, 1, 0},
      {"a charge with discharging prohibited", -30, 0, 1, -30},
      {"a discharge", 30, 0, 0, 30},
  };
  for (const Prohibition &r : prohibitions) {
    SCOPED_TRACE(r.what);
    e.s.cab.set_ems("ProhibiteCha", r.no_charge);
    e.s.cab.set_ems("ProhibiteDisc", r.no_discharge);
    e.s.cab.set_ems("SetPower", r.set_power, TYPE_TAG_FLOAT);
    const int steps = e.steps();
    ASSERT_TRUE(e.run_until([&] { return e.steps() >= steps + 3; }, 10));
    EXPECT_EQ(e.pcs(), r.want);
  }
}

// The engine's stop leaves nothing running, also when it comes while the
// engine waits for a confirmation (here the PCS never report 0 kW after
// the stop on entering manual mode, a wait of up to 9 s): the wait ends at
// once instead of holding the stop up, and every PCS set-point (active
// power and, under per-phase control, the phases) and every MPPT
// set-point is 0 once microgrid_stop returns. (The old thread just ended
// after the wait, every device kept its last set-point.)
TEST(DcEngine, TheStopEndsAtOnceAndLeavesEveryPcsAndMpptSetPointAtZero) {
  ProtectSite e(-30, true);
  e.s.cab.set_ems("EnableSinglePhaseReverse", 1);
  g_usercfg_variant.ControlMode = 2;
  e.start();
  ASSERT_TRUE(e.run_until([&] { return e.pcs("PhaseASet") == -10; })) << "the charge split over the phases";
  e.s.cab.report("DE_P1", "ActPowSet", 25);  // sent before the per-phase control
  e.s.cab.report("DE_M1", "PowerSet", 12);
  e.s.cab.report("DE_P1", "ActivePower", -30);  // and it stays there
  g_usercfg_variant.ControlMode = 0;
  ASSERT_TRUE(e.run_until([&] { return e.s.program("自动切手动模式，下发PCS 0功率") == 1; }));
  ASSERT_TRUE(e.clk().wait_for_sleepers(1)) << "waiting for the PCS to confirm";
  const uint64_t at = e.clk().mono_ms();
  std::atomic<bool> stopped{false};
  std::thread t([&] {
    vb::microgrid::microgrid_stop();
    stopped = true;
  });
  const bool at_once = vb::test::eventually([&] { return stopped.load(); }, std::chrono::seconds(3));
  while (!stopped.load())
    if (e.clk().wait_for_sleepers(1, std::chrono::milliseconds(50))) e.clk().advance(1000);  // a wait on the clock
  t.join();
  EXPECT_TRUE(at_once) << "the stop waited for the clock";
  EXPECT_EQ(e.clk().mono_ms(), at);
  e.s.cab.settle_all();
  for (const char *tag : {"ActPowSet", "PhaseASet", "PhaseBSet", "PhaseCSet"}) EXPECT_EQ(e.pcs(tag), 0) << tag;
  EXPECT_EQ(e.s.cab.field("DE_M1", "PowerSet"), 0);
}

// On a master/slave site the engine's own off ("EMS.OnOff" 0, which sets
// the stop hold as an operator's off does) does not lock the engine out:
// it waits in AWAIT with the PCS off and goes back off-grid once charged.
}  // namespace
