// The engine start: the group wait, the DC engine and screen threads it
// starts and the orderly stop; the screen values and the enable rule of the
// DC trace.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/engine_start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logs/trace_log.h"
#include "microgrid/microgrid.h"
#include "platform/root.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/test_support.h"
#include "tagdb/dispatch.h"

namespace {

using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;

const std::string kStartThread = vb::tagdb::channel_thread_name("MicrogridtopologyIni_Task");
constexpr const char *kNoGroup = "未配置设备分组，请先配置设备分组!!!";

// Each test gets a fresh trace buffer and stops the engine afterwards.
struct StartGuard {
  StartGuard() { reset(); }
  ~StartGuard() {
    vb::microgrid::microgrid_stop();
    g_usercfg_variant.ControlMode = 0;
    reset();
  }
  static void reset() {
    vb::trace_log_reset_for_test();
    microgrid::micro_log = nullptr;
  }
};

// Moves the clock 200 ms whenever some thread sleeps, until done() or
// limit_s seconds of the clock.
template <class Done>
bool step_until(vb::ManualClock &clk, Done done, double limit_s = 60) {
  const uint64_t start = clk.mono_ms();
  while (static_cast<double>(clk.mono_ms() - start) / 1000.0 < limit_s) {
    if (done()) return true;
    clk.wait_for_sleepers(1, std::chrono::milliseconds(20));
    clk.advance(200);
  }
  return done();
}

TEST(EngineStart, WithoutCabinetGroupsTheStartWaitsIn5sStepsUntilStopped) {
  MicroSite s;  // no grouping file
  StartGuard g;  // after the site: the engine stops before the site's clock goes
  vb::ManualClock &clk = *s.cab.clock.clock;
  ASSERT_EQ(MicrogridtopologyIni(get_pcs_ctrl_var()), 0);
  ASSERT_TRUE(vb::test::eventually([&] { return s.program(kNoGroup) == 1; }));
  EXPECT_EQ(vb::test::threads_named(kStartThread), 1);
  EXPECT_EQ(MicrogridtopologyIni(get_pcs_ctrl_var()), -1) << "one start per process";
  EXPECT_EQ(s.program("Failed to create MicrogridtopologyIni_Task thread"), 1);
  clk.advance(4900);
  EXPECT_FALSE(vb::test::eventually([&] { return s.program(kNoGroup) == 2; }, std::chrono::milliseconds(300)));
  clk.advance(100);
  ASSERT_TRUE(vb::test::eventually([&] { return s.program(kNoGroup) == 2; }));
  // The next wait counts from the moment the start took the clock after its
  // line, which a test cannot see (a timed wait, not a sleeper): small steps.
  ASSERT_TRUE(step_until(clk, [&] { return s.program(kNoGroup) == 3; }, 10));
  vb::microgrid::microgrid_stop();
  EXPECT_TRUE(vb::test::no_thread_named(kStartThread)) << "the stop ends the wait";
  EXPECT_TRUE(vb::test::no_thread_named("dc_microgrid"));
}

// A DC site of one cabinet that the start can run.
struct StartSite {
  StartSite() {
    s.write_groups(groups_file({group_of({group_dev("ES_P1", "PCS"), group_dev("ES_B1", "BMS")})}));
    g_usercfg_variant.ControlMode = 1;
    s.cab.set_ems("StateMachine", -1);
    s.cab.set_ems("ConnSign", 1);
    s.cab.set_ems("SOCmax", 100, TYPE_TAG_FLOAT);
  }
  vb::ManualClock &clk() { return *s.cab.clock.clock; }
  std::string trace_file() { return vb_path("/tmp/dc_micro.log"); }
  MicroSite s{{vb::test::pcs_device("ES_P1"), vb::test::device_with("ES_B1", "BMS", vb::test::kBmsFunctions)}};
};

TEST(EngineStart, DcSiteStartsEngineAndScreenAndTheStopEndsThem) {
  for (long mask : {0L, 2L}) {
    SCOPED_TRACE(mask);
    StartSite site;
    StartGuard g;  // after the site: the engine stops before the site's clock goes
    ud_log_Level = mask;
    std::filesystem::create_directories(vb_path("/tmp"));
    std::remove(site.trace_file().c_str());
    ASSERT_EQ(MicrogridtopologyIni(get_pcs_ctrl_var()), 0);
    ASSERT_TRUE(step_until(site.clk(), [&] { return site.s.cab.ems_value("StateMachine") != -1; }));
    ASSERT_TRUE(vb::test::eventually([] { return vb::test::threads_named("micro_screen") == 1; }));
    EXPECT_EQ(vb::test::threads_named("dc_microgrid"), 1);
    EXPECT_TRUE(vb::test::no_thread_named(kStartThread)) << "the start thread ends after its work";
    auto text = [&] { return vb::test::exists(site.trace_file()) ? vb::test::slurp(site.trace_file()) : ""; };
    if (mask == 0) {
      step_until(site.clk(), [] { return false; }, 10);
      EXPECT_EQ(text(), "") << "trace bit 1 off";
    } else {
      EXPECT_TRUE(step_until(site.clk(), [&] { return text().find("状态") != std::string::npos; }, 30));
    }
    vb::microgrid::microgrid_stop();
    EXPECT_TRUE(vb::test::no_thread_named("dc_microgrid"));
    EXPECT_TRUE(vb::test::no_thread_named("micro_screen"));
    ud_log_Level = 0;
  }
}

PeDevice charger(const std::string &no, int pcu_p_type_int) {
  return {no, "", {{"PCU_P", pcu_p_type_int ? "int" : "float"}}, "", "CHARGER"};
}

TEST(EngineStart, ScreenSumsTheChargersAndPublishesTheSiteValues) {
  StartGuard g;
  {
    MicroSite none;
    none.cab.set_ems("PCU_P", -1, TYPE_TAG_FLOAT);
    microgrid::flush_screen_control_data();
    ASSERT_TRUE(none.cab.settled());
    EXPECT_EQ(none.cab.ems_value("PCU_P"), -1) << "no device CHANGE: nothing written";
  }
  MicroSite s{{vb::test::pcs_device("ES_P2"), vb::test::bms_device("ES_B2"), charger("CHANGE", 1), charger("CHANGE1", 1),
               charger("CHANGE3", 1)}};
  s.write_groups(groups_file({group_of({group_dev("ES_P2", "PCS"), group_dev("ES_B2", "BMS")})}));
  ASSERT_EQ(s.load(), 0);
  microgrid::microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;
  s.cab.report("CHANGE", "PCU_P", 5);
  s.cab.report("CHANGE1", "PCU_P", 7);
  s.cab.report("CHANGE3", "PCU_P", 100);  // after the gap: not summed
  microgrid::bms_data_t &bms = s.cabinet(0).bms.dev[0].info.bms_data;
  bms.Vol = 500;
  bms.Cur = -20;
  microgrid::microgrid_data.SOC_average = 55;
  microgrid::microgrid_data.mppt_power = 3;
  microgrid::flush_screen_control_data();
  ASSERT_TRUE(s.cab.settled());
  EXPECT_EQ(s.cab.ems_value("PCU_P"), 12);
  EXPECT_EQ(s.cab.ems_value("BMS_P"), -10) << "kW from V x A";
  EXPECT_EQ(s.cab.ems_value("BMS_SOC"), 55);
  EXPECT_EQ(s.cab.ems_value("MPPT_P"), 3);
  microgrid::microgrid_data = {};
}

TEST(EngineStart, ValueConcentrationSumsIntegersApartFromDoubles) {
  MicroSite s{{charger("SUMI", 1), charger("SUMI1", 1)}};
  s.cab.report("SUMI", "PCU_P", 2);
  s.cab.report("SUMI1", "PCU_P", 3);
  tag_value_t v{};
  EXPECT_EQ(microgrid::value_Concentration("SUMI", "PCU_P", &v), 0);
  EXPECT_EQ(v.value.to_int, 5);
  EXPECT_EQ(microgrid::value_Concentration("NOSUCH", "PCU_P", &v), -1);
  int i = -1;
  EXPECT_EQ(microgrid::collector_read_one_int_data_del_log("SUMI1.PCU_P", &i), 0);
  EXPECT_EQ(i, 3);
  EXPECT_NE(microgrid::collector_read_one_int_data_del_log("SUMI9.PCU_P", &i), 0);
}

}  // namespace
