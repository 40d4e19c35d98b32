// The AC engine thread with its two cabinet senders on the site builder:
// the test moves the manual clock whenever the three threads sleep and
// plays the local controllers (they follow "OnOff" and "SetConnect" after a
// second and "SetPower" at once) and the PV inverter.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/ac_site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ems/actuation.h"
#include "ems/protections.h"
#include "microgrid/ac_dispatch.h"
#include "microgrid/engine_start.h"
#include "microgrid/microgrid.h"
#include "microgrid/model_dump.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

using microgrid::microgrid_ctrl;
using vb::test::AcRow;
using vb::test::AcSite;
using vb::test::AcTopology;

constexpr int kThreads = 3;  // the engine and two senders

struct EngineSite : AcSite {
  explicit EngineSite(int control_mode, AcTopology t = {}) : AcSite(t) {
    vb::microgrid::install_hooks();
    g_usercfg_variant.ControlMode = control_mode;
    s.cab.set_ems("PvMaxPower", 100);
    s.cab.set_ems("EnPvPrectrl", 0);
  }
  void start() { ASSERT_EQ(microgrid::start_ac_microgrid(), 0); }
  bool until(const std::function<bool()> &done, double limit_s = 120) {
    return run_until(done, limit_s, kThreads);
  }
  void run(double seconds) { run_for(seconds, kThreads); }
  int state() { return static_cast<int>(ems("StateMachine")); }
  uint64_t cycles() const { return microgrid::ac_engine_cycles(); }
};

// The engine in a manual mode with the operator's power: "EMS.SetPower"
// (split over both cabinets by their limits in force) and "EMS.SetPvPower",
// the PV under PV power control. Manual protect computes no limits or
// battery states of its own: the cabinets have them as automatic control
// left them, 50 kW each way with the battery in its window. The stop
// states and the standing off command it changes are restored afterwards.
struct ManualSite : EngineSite {
  explicit ManualSite(int control_mode) : EngineSite(control_mode) {
    s.cab.set_ems("EnPvPrectrl", 1);
    for (int i = 0; i < 2; ++i) {
      cab(i).cab_ctrl.pcs_discharge_max_set = 50.0;
      cab(i).cab_ctrl.pcs_charge_max_set = -50.0;
      cab(i).cab_data.battery_sta = microgrid::STATE_OR;
    }
  }
  ~ManualSite() {
    microgrid::ac_microgrid_stop();
    fast_stop_system_state_set("EMS.AllFire", 0);
    set_pcs_stop_hold(false);
  }
  void ask(double pcs_kw, double pv_kw) {
    s.cab.set_ems("SetPower", pcs_kw, TYPE_TAG_FLOAT);
    s.cab.set_ems("SetPvPower", pv_kw, TYPE_TAG_FLOAT);
  }
  void rows(const std::vector<AcRow> &r) { run_rows(r, kThreads); }
  int steps() { return s.program("[manual_protect] result:"); }
};

// What the field devices hold: both cabinets' set-points and the PV's.
std::map<std::string, double> held(double lc1, double lc2, double pv) {
  return {{"AE_LC1.SetPower", lc1}, {"AE_LC2.SetPower", lc2}, {"AC_PV1.PowerSet", pv}};
}

TEST(AcEngine, InManualProtectEveryStopStateZeroesTheCabinetsAndThePvAndNoStepRuns) {
  ManualSite e(2);
  e.ask(40, 4);
  e.start();
  int steps = 0;
  auto no_step = [&] { return [&] { EXPECT_EQ(e.steps(), steps) << "no manual-protect step while it holds"; }; };
  auto mark = [&](std::function<void()> f) {
    return [&, f] {
      f();
      steps = e.steps();
    };
  };
  auto ems = [&](const char *tag, int v) { return [&e, tag, v] { e.s.cab.set_ems(tag, v); }; };
  const std::function<void()> nothing = [] {};
  e.rows({
      {"the operator's power", nullptr, 4, held(20, 20, 4)},
      {"EMS.SysStatus: within a cycle", mark(ems("SysStatus", 1)), 1, held(0, 0, 0), no_step()},
      {"held while it lasts", nullptr, 3, held(0, 0, 0), no_step()},
      {"cleared", ems("SysStatus", 0), 3, held(20, 20, 4)},
      {"fire, the system state at once", mark([] { fast_stop_system_state_set("EMS.AllFire", 1); }), 1,
       held(0, 0, 0), no_step()},
      {"fire out", [] { fast_stop_system_state_set("EMS.AllFire", 0); }, 3, held(20, 20, 4)},
      {"both directions prohibited", mark([&] {
         e.s.cab.set_ems("ProhibiteCha", 1);
         e.s.cab.set_ems("ProhibiteDisc", 1);
       }),
       1, held(0, 0, 0), no_step()},
      {"discharging alone prohibited: the discharge does not pass", ems("ProhibiteCha", 0), 3, held(0, 0, 4)},
      {"a charge passes", [&] { e.ask(-30, 4); }, 3, held(-15, -15, 4)},
      {"charging prohibited too: nothing", ems("ProhibiteCha", 1), 1, held(0, 0, 0)},
      {"discharging allowed again: the charge still does not pass", ems("ProhibiteDisc", 0), 3, held(0, 0, 4)},
      {"both released", ems("ProhibiteCha", 0), 3, held(-15, -15, 4)},
      {"the standing off command", mark([] { set_pcs_stop_hold(true); }), 1, held(0, 0, 0), no_step()},
      {"the next start command", [] { set_pcs_stop_hold(false); }, 3, held(-15, -15, 4)},
  });
  EXPECT_GE(e.s.program("every cabinet and the PV at 0 kW, no power step runs"), 4) << "each stop said once";
}

TEST(AcEngine, EveryEntryIntoAManualModeZeroesTheCabinetsAndThePvOnce) {
  ManualSite e(1);
  e.start();
  ASSERT_TRUE(e.until([&] { return e.state() == microgrid::STATE_CONNECT_GRID; }));
  auto mode = [](int m) { return [m] { g_usercfg_variant.ControlMode = m; }; };
  auto handed_over = [](double want) {
    return [want] {
      for (int i = 0; i < 2; ++i)
        EXPECT_DOUBLE_EQ(microgrid::dev_info_all.cabinet_info.cabinet_inside[i]->cab_ctrl.pcs_exp_power.load(), want)
            << i;
    };
  };
  const int entries = e.s.program("自动切手动模式，下发PCS/PV 0功率!!!");
  const int pv_stops = e.s.program("Pv设备：AC_PV1 :下发 0 功率");
  e.rows({
      {"automatic shows the measured power in EMS.SetPower", [&] {
         for (const char *lc : AcSite::kLc) e.s.cab.report(lc, "ActivePower", 30);
       }, 3, {{"EMS.SetPower", 60}}},
      {"manual protect: the measured power is no request", mode(2), 3,
       {{"AE_LC1.SetPower", 0}, {"AE_LC2.SetPower", 0}, {"EMS.SetPower", 0}}, handed_over(0)},
      {"the operator's power", [&] { e.ask(40, 4); }, 4, held(20, 20, 4), handed_over(20)},
      {"manual: cabinets and PV at 0, nothing handed over", mode(0), 3, held(0, 0, 0), handed_over(0)},
      {"manual protect again, the operator's power as it stands", mode(2), 4, held(20, 20, 4)},
  });
  // Each of the three entries zeroes once and tells the PV 0 kW (the
  // senders may tell it too until the engine's entry is done).
  EXPECT_EQ(e.s.program("自动切手动模式，下发PCS/PV 0功率!!!") - entries, 3);
  EXPECT_GE(e.s.program("Pv设备：AC_PV1 :下发 0 功率") - pv_stops, 3);
}

TEST(AcEngine, AStopLeavesEverySetPointOfTheCabinetsAndThePvAtZero) {
  ManualSite e(2);
  e.ask(40, 4);
  e.start();
  e.rows({{"the operator's power", nullptr, 4, held(20, 20, 4)}});
  // Phase set-points left from per-phase sending in automatic control.
  for (const char *lc : AcSite::kLc)
    for (const char *t : {"SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"}) e.s.cab.report(lc, t, 5);
  vb::microgrid::microgrid_stop();
  e.play();
  for (const char *lc : AcSite::kLc)
    for (const char *t : {"SetPower", "SetPhaseAPower", "SetPhaseBPower", "SetPhaseCPower"})
      EXPECT_EQ(e.s.cab.field(lc, t), 0) << lc << "." << t;
  EXPECT_EQ(e.s.cab.field(AcSite::kPv, "PowerSet"), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(e.cab(i).cab_ctrl.pcs_exp_power.load(), 0) << "nothing handed over stays";
  EXPECT_EQ(microgrid::dev_info_all.pv.dev[0].info.pv_ctrl.power_set.load(), 0);
  EXPECT_TRUE(vb::test::no_thread_named("cabinet_loop0"));
}

TEST(AcEngine, AStsSiteOnTheMainsGoesFromInitToTheMainsAndSwitchesItsCabinetsAndPvOn) {
  EngineSite e(1);
  e.start();
  ASSERT_TRUE(e.until([&] { return e.state() == microgrid::STATE_CONNECT_GRID; }));
  EXPECT_EQ(e.s.business("由 [4]状态 切入 [1]状态"), 1);
  EXPECT_GE(e.s.program("状态切换，设置PCS，光伏0功率!!!"), 1) << "the switch zeroes PCS and PV";
  ASSERT_TRUE(e.until([&] { return e.s.business("[交流耦合]: 市电并网状态行为, 执行中...") >= 1; }))
      << "the mains' list complete, its behaviour runs";
  for (const char *lc : AcSite::kLc) {
    EXPECT_EQ(e.values_of(std::string(lc) + ".OnOff"), std::vector<double>{1}) << lc;
    EXPECT_EQ(e.s.cab.field(lc, "OnOffStatus"), 1) << lc;
    EXPECT_TRUE(e.values_of(std::string(lc) + ".SetConnect").empty()) << "an STS site is never told to connect";
  }
  EXPECT_EQ(e.values_of("AC_PV1.OnOff").front(), 1);
  e.run(20);
  EXPECT_EQ(e.state(), microgrid::STATE_CONNECT_GRID) << "nothing asks it to leave";
  EXPECT_GE(e.s.program("状态机当前状态 :市电并网状态 [1]!!!"), 1) << "the state log every tenth cycle";
  EXPECT_EQ(e.ems("AverSoc"), 50) << "the cycle's status output";

  vb::microgrid::microgrid_stop();
  EXPECT_TRUE(vb::test::no_thread_named("ac_microgrid"));
  EXPECT_TRUE(vb::test::no_thread_named("cabinet_loop0"));
  EXPECT_TRUE(vb::test::no_thread_named("cabinet_loop1"));
}

TEST(AcEngine, ManualFromTheStartZeroesOnceThenRunsManualProtectStepsHeldInInit) {
  const int saved = g_ems_log_level;
  EngineSite e(0);
  g_ems_log_level = LOG_DEBUG;  // the manual-protect step's precheck is a debug line
  // The traces into their buffers, not into the program log at DEBUG.
  std::filesystem::create_directories(vb_path("/tmp"));
  ud_log_Level = 2;
  UD_log_update_en();
  const uint64_t first = e.cycles();
  e.start();
  ASSERT_TRUE(e.until([&] { return e.cycles() - first >= 8; }));
  microgrid::ac_microgrid_stop();
  g_ems_log_level = saved;
  const int cycles = static_cast<int>(e.cycles() - first);
  EXPECT_EQ(e.s.program("自动切手动模式，下发PCS/PV 0功率!!!"), 1);
  EXPECT_EQ(e.s.program("[manual_protect] precheck fail, skip (mode=0"), cycles - 1)
      << "every cycle but the first runs one manual-protect step";
  EXPECT_GE(e.s.program("温馨提示: 当前控制模式为手动模式, 请切自动模式运行策略!!!"), cycles);
  EXPECT_EQ(e.values_of("AC_PV1.PowerSet"), std::vector<double>{0}) << "the PV told 0 kW once";
  for (const char *lc : AcSite::kLc) {
    EXPECT_EQ(e.values_of(std::string(lc) + ".SetPower"), std::vector<double>{0}) << lc;
    EXPECT_TRUE(e.values_of(std::string(lc) + ".OnOff").empty()) << lc;
  }
  EXPECT_EQ(e.state(), -1) << "no state published outside automatic control";
  const microgrid::current_stat_t *r = microgrid::get_ac_state_machine();
  EXPECT_EQ(r->major_state, microgrid::STATE_INIT);
  for (int i = 0; i < microgrid::STATE_MAX; ++i) EXPECT_EQ(r->state[i].action_step_idx, 0) << i;
  EXPECT_TRUE(microgrid::g_skip_pv_zero_on_switch.load());
  EXPECT_NE(vb::test::slurp(vb_path("/tmp/micro.log")).find("温馨提示"), std::string::npos)
      << "the cycle's trace flushed to micro.log";
}

TEST(AcEngine, TheReturnToAutomaticStartsInitOverAndTheFirstSwitchKeepsThePv) {
  EngineSite e(1);
  e.s.cab.set_ems("SetPvPower", 30, TYPE_TAG_FLOAT);
  e.s.cab.set_ems("SetPower", 0, TYPE_TAG_FLOAT);
  e.start();
  ASSERT_TRUE(e.until([&] { return e.s.business("[交流耦合]: 市电并网状态行为, 执行中...") >= 1; }));
  const int init_steps = e.s.program("当前：0[PCS开机]");

  // Manual protect: the operator's PV power is handed over, the machine
  // waits in INIT.
  g_usercfg_variant.ControlMode = 2;
  ASSERT_TRUE(e.until([&] { return e.s.program("[manual_protect] result:") >= 3; }));
  EXPECT_EQ(e.s.program("自动切手动模式，下发PCS/PV 0功率!!!"), 1);
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pv_exp_power.load(), 30);
  EXPECT_GE(e.s.business("由 [1]状态 切入 [4]状态"), 1);

  g_usercfg_variant.ControlMode = 1;
  ASSERT_TRUE(e.until([&] { return e.s.program("手动切自动，状态切换仅设置PCS 0功率，保留光伏功率!!!") == 1; }));
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pv_exp_power.load(), 30) << "the PV set-point kept";
  EXPECT_DOUBLE_EQ(microgrid_ctrl.pcs_exp_power.load(), 0) << "the PCS zeroed";
  EXPECT_GT(e.s.program("当前：0[PCS开机]"), init_steps) << "INIT's list from its first step";
  EXPECT_FALSE(microgrid::g_skip_pv_zero_on_switch.load());
  ASSERT_TRUE(e.until([&] { return e.state() == microgrid::STATE_CONNECT_GRID; }));
}

TEST(AcEngine, TheStateIsPublishedOnEveryAutomaticCyclePastTheInit) {
  EngineSite e(1);
  e.start();
  ASSERT_TRUE(e.until([&] { return e.s.business("[交流耦合]: 市电并网状态行为, 执行中...") >= 1; }));
  // Each cycle now sleeps only in its behaviour, after publishing.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(e.s.cab.settled()) << "this cycle's write applied before the mark";
    e.s.cab.set_ems("StateMachine", -1);
    const uint64_t c = e.cycles();
    ASSERT_TRUE(e.until([&] { return e.cycles() > c; }));
    EXPECT_EQ(e.state(), microgrid::STATE_CONNECT_GRID);
  }
}

// The engine and its senders share the model with a dump that takes no
// lock ("micro_dev_function" mode -1), as the System object's method runs
// it on the server's thread: every reply is whole (make tsan runs this).
TEST(AcEngine, TheEngineItsSendersAndAnUnlockedDumpShareTheModel) {
  EngineSite e(1);
  e.start();
  std::atomic<bool> done{false};
  std::atomic<int> dumps{0}, bad{0};
  std::thread dumper([&] {
    char mode[] = "-1";
    while (!done.load()) {
      function_data in{mode, 2};
      function_data out[1] = {};
      int n = 0;
      if (microgrid::micro_dev_function(&in, 1, out, &n) != 0 || n != 1 || out[0].data == nullptr ||
          std::string(out[0].data).find("cab[01]") == std::string::npos)
        ++bad;
      std::free(out[0].data);
      ++dumps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool reached = e.until([&] { return e.state() == microgrid::STATE_CONNECT_GRID; });
  e.run(10);
  done = true;
  dumper.join();
  ASSERT_TRUE(reached);
  EXPECT_GT(dumps.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(AcEngine, AStateWithoutInitIsRetriedEverySecondAndNothingIsPublished) {
  EngineSite e(1);
  microgrid::ac_microgrid_param_Init();
  microgrid::current_stat_t record;
  microgrid::ac_state_machine_Init(&record);
  record.state[microgrid::STATE_INIT].init = nullptr;
  microgrid::ac_refresh();  // automatic control from the first cycle, as the engine's start does
  const uint64_t first = e.cycles();
  std::jthread engine([&](std::stop_token stop) { microgrid::ac_state_machine_pthread(&record, stop); });
  ASSERT_TRUE(e.run_until([&] { return e.cycles() - first >= 5; }, 60, 1, 500));
  engine.request_stop();
  engine.join();
  EXPECT_GE(e.s.program("Err state_init: state:4 init unregistered"), 4);
  EXPECT_EQ(e.state(), -1);
  EXPECT_EQ(e.s.program("初始状态, 检测切出条件..."), 0) << "no detection without the init";

  // Without a record the thread only says so.
  std::jthread none([](std::stop_token stop) { microgrid::ac_state_machine_pthread(nullptr, stop); });
  ASSERT_TRUE(e.run_until([&] { return e.s.program("Err:The state machine thread terminates!!!") >= 3; }, 60, 1, 500));
  none.request_stop();
  none.join();
  EXPECT_EQ(e.s.program("ac_state_machine is NULL!!!"), 1);
}

}  // namespace
