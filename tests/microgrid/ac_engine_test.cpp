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
#include <string>
#include <thread>
#include <vector>

#include "microgrid/engine_start.h"
#include "microgrid/microgrid.h"
#include "microgrid/model_dump.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

using microgrid::microgrid_ctrl;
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
