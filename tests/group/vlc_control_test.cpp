// The power control of a virtual local controller as cycle tables: a row
// writes the VLC's tags (as the master's sharing or an operator does), the
// callbacks run, one pass of the sync thread carries out the queued syncs,
// and the row checks the PCS's set-point registers and the VLC's tags.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "group/vlc_cfg.h"
#include "group/vlc_control.h"
#include "group/vlc_site.h"
#include "platform/shutdown.h"

using vb::test::VlcSite;
using vb::test::Writes;
using vb::test::wrote;

namespace {

// One control cycle. Nothing is reset between the rows of a table, so a row sees the tags, limits
// and prohibitions that the rows before it left, and moving or removing one changes what the later
// ones test.
struct Row {
  std::string name;
  // A list and not a map, since the order counts and a tag may come twice: the "faulted" row below
  // writes "OnOff" 0 and then 1.
  std::vector<std::pair<std::string, double>> inputs;  // "<device>.<tag>" polled in this order
  std::map<std::string, double> want;    // after the pass
  // Looks at the writes made during the pass, which the tags' end values in want cannot show, such
  // as a command that must not be sent. Left empty, run() skips it.
  std::function<void(const Writes &)> check = {};
  int64_t advance_ms = 1'000;  // the clock moves before the pass
};

class VlcControl : public VlcSite {
 protected:
  // The limits of 500 kW lie well above every set-point used here, so a limit binds only where a
  // test lowers it. Tests of the start command must first report "RunState" 0.
  VlcControl() {
    // A PCS that runs, limits that allow 500 kW.
    site_.report("VLC1.PCS", "RunState", 1);
    for (const char *t : {"PowerLimit", "MaxChargePower", "MaxDischaPower"}) site_.report("VLC1", t, 500);
  }
  void run(const std::vector<Row> &rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].name);
      const Writes w = pass(rows[i].inputs, rows[i].advance_ms);
      // The tolerance is for the scaled phase powers, such as 20.0 / 3, which need not match to
      // the last bit.
      for (const auto &[key, value] : rows[i].want) EXPECT_NEAR(tag(key), value, 1e-6) << key;
      if (rows[i].check) rows[i].check(w);
    }
  }
  // The PCS's registers, as the facade writes them.
  static constexpr const char *kP = "VLC1.PCS.ActPowSet";
  static constexpr const char *kQ = "VLC1.PCS.ReactPowSet";
  static constexpr const char *kStart = "VLC1.PCS.StartStop";
};

// Forbids a write of any value to key. The returned function keeps only the pointer, so key has to
// outlive it, as the string constants used here do.
std::function<void(const Writes &)> no_write_of(const char *key) {
  return [key](const Writes &w) {
    for (const auto &x : w) EXPECT_NE(x.tag, key) << "written " << x.value;
  };
}
// Forbids one value and lets others through: in the "faulted" row the "OnOff" 0 may still send a
// stop, only the start (1) is ruled out.
std::function<void(const Writes &)> no_write_of_value(const char *key, double v) {
  return [key, v](const Writes &w) { EXPECT_FALSE(wrote(w, key, v)) << key << " " << v; };
}
std::function<void(const Writes &)> writes_of(const char *key, double v) {
  return [key, v](const Writes &w) { EXPECT_TRUE(wrote(w, key, v)) << key << " " << v; };
}

}  // namespace

// Charging is negative, discharging positive. In the first row -150 is cut to -120 by the BMS
// limit and then to -100 by the VLC's own limit. The "SetRePower" 20 of the second row stays in
// force, which is why Q returns to 20 whenever the active power is not prohibited. "ProhibiteDisc"
// is still 1 in the 0.0005 kW row, so Q 20 there also shows that so small a value does not count
// as a discharge.
TEST_F(VlcControl, TotalModeLimits) {
  run({
      {"BMS limit then own limit", {{"VLC1.BmsPowerLimit", 1}, {"VLC1.MaxChargePower", 120}, {"VLC1.PowerLimit", 100},
                                     {"VLC1.SetPower", -150}},
       {{"VLC1.ExpectPower", -100}, {kP, -100}}},
      {"discharge within the limits", {{"VLC1.SetPower", 80}, {"VLC1.SetRePower", 20}},
       {{"VLC1.ExpectPower", 80}, {kP, 80}, {kQ, 20}}},
      {"discharge prohibited: P and Q 0", {{"VLC1.ProhibiteDisc", 1}, {"VLC1.SetPower", 50}},
       {{"VLC1.ExpectPower", 0}, {kP, 0}, {kQ, 0}}},
      {"a charge still passes", {{"VLC1.SetPower", -30}}, {{kP, -30}, {kQ, 20}}},
      {"charge prohibited", {{"VLC1.ProhibiteCha", 1}, {"VLC1.SetPower", -31}}, {{kP, 0}, {kQ, 0}}},
      {"0.0005 kW is 0, the reactive power still goes", {{"VLC1.ProhibiteCha", 0}, {"VLC1.SetPower", 0.0005}},
       {{kP, 0}, {kQ, 20}}},
      // The mends: a negative or non-numeric limit allows nothing, a
      // non-numeric set-point asks for nothing.
      {"a negative BMS limit: no charge, never a discharge", {{"VLC1.MaxChargePower", -120}, {"VLC1.SetPower", -150}},
       {{"VLC1.ExpectPower", 0}, {kP, 0}}},
      {"a limit that is not a number", {{"VLC1.MaxChargePower", 120}, {"VLC1.PowerLimit", std::nan("")},
                                        {"VLC1.SetPower", -40}},
       {{kP, 0}}},
      {"a set-point that is not a number", {{"VLC1.PowerLimit", 100}, {"VLC1.SetPower", std::nan("")}},
       {{"VLC1.ExpectPower", 0}, {kP, 0}}},
      {"system status 1: all 0", {{"VLC1.SetPower", 60}, {"VLC1.SysStatus", 1}, {"VLC1.SetRePower", 5}},
       {{"VLC1.ExpectPower", 0}, {kP, 0}, {kQ, 0}}},
  });
  // The value logged is the one between the two limits, -120 and not yet -100, which shows that
  // the BMS limit is applied first.
  EXPECT_EQ(business("[VLC1]:BMS最大可充限制->-120.00"), 1);
  EXPECT_GE(business("[VLC1]:功率限制->-100.00"), 1);
  EXPECT_GE(site_.program("SetPower is not a number, taken as 0"), 1);
}

TEST_F(VlcControl, PerPhaseModeScalesThePhases) {
  g_usercfg_variant.EnableSinglePhaseReverse = 1;
  run({
      {"own limit 20 over 30", {{"VLC1.PowerLimit", 20}, {"VLC1.SetPhaseAPower", 10}, {"VLC1.SetPhaseBPower", 10},
                                {"VLC1.SetPhaseCPower", 10}, {"VLC1.SetPower", 30}},
       {{"VLC1.ExpectPower", 20}, {"VLC1.PCS.PhaseASet", 20.0 / 3}, {"VLC1.PCS.PhaseCSet", 20.0 / 3}}},
      {"SetPower exactly 0: every phase 0", {{"VLC1.SetPower", 0}},
       {{"VLC1.ExpectPower", 0}, {"VLC1.PCS.PhaseASet", 0}, {"VLC1.PCS.PhaseBSet", 0}, {"VLC1.PCS.PhaseCSet", 0}}},
      {"a charge by the BMS limit", {{"VLC1.BmsPowerLimit", 1}, {"VLC1.MaxChargePower", 6}, {"VLC1.SetPhaseAPower", -6},
                                      {"VLC1.SetPhaseBPower", -3}, {"VLC1.SetPhaseCPower", -3}, {"VLC1.SetPower", -12}},
       {{"VLC1.ExpectPower", -6}, {"VLC1.PCS.PhaseASet", -3}, {"VLC1.PCS.PhaseBSet", -1.5}}},
  });
}

TEST_F(VlcControl, SwitchOnOffAndTheStopHold) {
  site_.report("VLC1.PCS", "RunState", 0);
  run({
      {"power asked with the PCS off: started, then the set-point", {{"VLC1.SetPower", 40}}, {{kP, 40}},
       [](const Writes &w) {
         // w.size() stands for "not found". Without a start command start keeps that value, and as
         // set is never larger, the comparison below fails.
         std::size_t start = w.size(), set = w.size();
         for (std::size_t i = 0; i < w.size(); ++i) {
           if (w[i].tag == kStart && w[i].value == 1 && start == w.size()) start = i;
           if (w[i].tag == kP && w[i].value == 40) set = i;
         }
         EXPECT_LT(start, set) << "switched on before the set-point";
       }},
      // The mend: an off command holds the VLC at 0 until an "OnOff" 1.
      {"OnOff 0 stops it", {{"VLC1.OnOff", 0}}, {{kP, 0}, {"VLC1.ExpectPower", 0}}, writes_of(kStart, 0)},
      {"a set-point does not start it", {{"VLC1.SetPower", 45}}, {{kP, 0}}, no_write_of(kStart)},
      {"OnOff 1 releases it", {{"VLC1.OnOff", 1}, {"VLC1.SetPower", 46}}, {{kP, 46}}, writes_of(kStart, 1)},
  });
  // This controller's own off command holds it too, and refuses its OnOff 1.
  set_pcs_stop_hold(true);
  // The row before started the PCS. It is reported off again so that a missing start command is
  // due to the hold and not to a PCS that already runs.
  site_.report("VLC1.PCS", "RunState", 0);
  run({
      {"own off command", {{"VLC1.SetPower", 50}}, {{kP, 0}}, no_write_of(kStart)},
      {"OnOff 1 refused", {{"VLC1.OnOff", 1}, {"VLC1.SetPower", 51}}, {{kP, 0}}, no_write_of(kStart)},
  });
  set_pcs_stop_hold(false);
  run({{"released", {{"VLC1.SetPower", 52}}, {{kP, 52}}, writes_of(kStart, 1)}});
  // A faulted VLC is not switched on by an "OnOff" 1; its next set-point
  // once the fault is gone starts it.
  site_.report("VLC1.PCS", "RunState", 0);
  // The "OnOff" 1 sends no start during the fault but still lifts the hold of the "OnOff" 0: in
  // the second row a set-point alone starts the PCS.
  run({
      {"faulted", {{"VLC1.SysStatus", 1}, {"VLC1.OnOff", 0}, {"VLC1.OnOff", 1}}, {{kP, 0}}, no_write_of_value(kStart, 1)},
      {"fault gone, power asked", {{"VLC1.SysStatus", 0}, {"VLC1.SetPower", 53}}, {{kP, 53}}, writes_of(kStart, 1)},
  });
}

// Each pass is one second. The first zero-power pass is second 0, the loop covers seconds 1 to 59,
// and the single pass after it is second 60, the first that may switch off.
TEST_F(VlcControl, AutomaticTurnOffInStrategyOperation) {
  g_usercfg_variant.ControlMode = EMS_AUTO_MODE;
  poll("VLC1", "PcsAutoTurnOffTime", 60);
  poll("VLC1", "PcsAutoTurn", 1);
  pass({{"VLC1.SetPower", 0}});  // the first zero-power sync
  EXPECT_EQ(business("[虚拟从机]VLC1:等待PCS关机"), 0);
  // pass() returns the writes of its own cycle only, so they are gathered here to check the whole
  // waiting time at once.
  Writes w;
  for (int s = 1; s < 60; ++s) {
    const Writes more = pass({});
    w.insert(w.end(), more.begin(), more.end());
  }
  EXPECT_GE(business("[虚拟从机]VLC1:等待PCS关机"), 1);
  EXPECT_FALSE(wrote(w, kStart, 0)) << "not before 60 s";
  EXPECT_TRUE(wrote(pass({}), kStart, 0)) << "off 60 s after the first zero-power sync";
  EXPECT_GE(business("[虚拟从机]VLC1:设置PCS关机"), 1);
  // Power again: the period is over.
  site_.report("VLC1.PCS", "RunState", 1);
  pass({{"VLC1.SetPower", 10}});
  // 0 means that no zero-power period is running; a later one has to start counting afresh.
  EXPECT_EQ(view()->start_0_power_time, 0u);
}

// The zero set-point comes one pass before "PcsAutoTurn". Were the 30 s counted from the
// set-point, the stop would fall into the loop's last pass and be caught there.
TEST_F(VlcControl, AutomaticTurnOffInManualOperation) {
  poll("VLC1", "PcsAutoTurnOffTime", 30);
  pass({{"VLC1.SetPower", 0}});
  EXPECT_FALSE(wrote(pass({{"VLC1.PcsAutoTurn", 1}}), kStart, 0)) << "writing PcsAutoTurn 1 starts the period";
  Writes w;
  for (int s = 1; s < 30; ++s) {
    const Writes more = pass({});
    w.insert(w.end(), more.begin(), more.end());
  }
  EXPECT_FALSE(wrote(w, kStart, 0));
  EXPECT_TRUE(wrote(pass({}), kStart, 0));
}

// The clear commands reset their own tag to 0 once carried out, so the same command can be given
// again. The last row goes the other way, from the PCS's tag to the VLC's status tags.
TEST_F(VlcControl, Commands) {
  run({
      {"ClrManualProtect 1", {{"VLC1.ManualProtect", 1}, {"VLC1.ClrManualProtect", 1}},
       {{"VLC1.ManualProtect", 0}, {"VLC1.ClrManualProtect", 0}}},
      {"0 does nothing", {{"VLC1.ManualProtect", 1}, {"VLC1.ClrManualProtect", 0}}, {{"VLC1.ManualProtect", 1}}},
      {"ClrAlarm lifts the prohibitions", {{"VLC1.ProhibiteCha", 1}, {"VLC1.ProhibiteDisc", 1}, {"VLC1.ClrAlarm", 1}},
       {{"VLC1.ProhibiteCha", 0}, {"VLC1.ProhibiteDisc", 0}, {"VLC1.ClrAlarm", 0}}},
      {"grid connection", {{"VLC1.SetConnect", 0}}, {}, writes_of("VLC1.PCS.Connect", 0)},
      {"fault reset", {{"VLC1.PcsFaultReset", 1}}, {}, writes_of("VLC1.PCS.FaultRst", 1)},
      {"state copied", {{"VLC1.PCS.Connect", 1}}, {{"VLC1.OnOffStatus", 1}, {"VLC1.ConnectStatus", 1}}},
  });
}

TEST_F(VlcControl, GroupFaultWhenNoMemberIsNormal) {
  run({
      {"normal", {{"VLC1.SysStatus", 0}}, {{"EMS.LcSysStatus", 0}}},
      {"every member faulted", {{"VLC1.SysStatus", 1}}, {{"EMS.LcSysStatus", 1}}},
      {"back", {{"VLC1.SysStatus", 0}}, {{"EMS.LcSysStatus", 0}}},
  });
  // Replaces the member list until the end of the test. The last row left "LcSysStatus" at 0, so
  // the 1 below can only come from this call.
  vb::ScopedLcList none(std::vector<lc_it>{});
  EXPECT_EQ(sync_check_ems_sys_status(), 0);
  // The new status is a queued write; it has to be carried out before the tag is read.
  site_.settle_all();
  EXPECT_EQ(site_.ems_value("LcSysStatus"), 1) << "an empty list has no normal member";
}

TEST_F(VlcControl, ASettingIsSavedElevenToTwelveSecondsLater) {
  const std::string file = vb_path("/app/config/lc_devs/VLC1/lc_user_cfg.json");
  ASSERT_NE(record().cfg_list, nullptr);
  // Fifteen passes outlast the 11 s that the save after start-up takes. With that file then
  // removed, a file found later must come from the write under test.
  for (int s = 0; s < 15; ++s) pass({});  // the set-up's own save done
  ASSERT_TRUE(std::filesystem::exists(file)) << "the start's save";
  std::remove(file.c_str());
  pass({{"VLC1.PowerLimit", 80}});
  ASSERT_NE(vlc_cfg_it_list_get_update_time(record().cfg_list), 0u) << "the write is seen";
  // (Each pass moves the clock 1 s first: the write was 1 s before this.)
  for (int s = 2; s <= 10; ++s) pass({});
  EXPECT_FALSE(std::filesystem::exists(file)) << "not within 10 s";
  pass({});
  EXPECT_NE(vb::test::slurp(file).find("80"), std::string::npos) << "saved 11 s after the write";
}

namespace {

// VLC1 without a BMS device: nothing can watch its battery.
class VlcWithoutBms : public VlcSite {
 protected:
  VlcWithoutBms() : VlcSite({vb::test::pcs_device("VLC1.PCS"), vb::test::vlc_device("VLC1")}) {}
};

// VLC1 whose point table lacks "BmsPowerLimit"; the set-up is the test's.
class VlcBrokenTemplate : public VlcSite {
 protected:
  VlcBrokenTemplate()
      : VlcSite({vb::test::pcs_device("VLC1.PCS"), vb::test::bms_device("VLC1.BMS"),
                 vb::test::vlc_device("VLC1", "BmsPowerLimit")}) {}
  // Keeps the base class from doing the registration, which the test has to run on a thread of its
  // own.
  void SetUp() override {}
  // The requested exit status is kept for the whole process and would otherwise be seen by the
  // tests that follow.
  ~VlcBrokenTemplate() override { vb::reset_shutdown_for_test(); }
};

}  // namespace

TEST_F(VlcWithoutBms, IsHeldInTheBmsOfflineState) {
  EXPECT_EQ(tag("VLC1.SysStatus"), 1);
  EXPECT_EQ(static_cast<int>(tag("VLC1.SysStatusWord")) & 1, 1);
  EXPECT_EQ(business("[虚拟从机]VLC1:BMS无法监视(VLC1.BMS)"), 1);
  // With the PCS reported off, a set-point would normally start it, so the missing start command
  // shows the hold.
  site_.report("VLC1.PCS", "RunState", 0);
  const Writes w = pass({{"VLC1.SetPower", 40}});
  EXPECT_EQ(tag("VLC1.ExpectPower"), 0);
  EXPECT_FALSE(wrote(w, "VLC1.PCS.StartStop", 1)) << "not started";
  // The PCS coming back online leaves the BMS bit.
  poll("VLC1.PCS", "Online", 0);
  poll("VLC1.PCS", "Online", 1);
  EXPECT_EQ(tag("VLC1.SysStatus"), 1);
}

TEST_F(VlcBrokenTemplate, AMissingBindingEndsTheProcessWith22) {
  // The failing registration waits 10 s on the injected clock before it asks for the exit, so it
  // would block the test's own thread, which has to move that clock.
  std::thread t([] { vlc_variant_cb_register(get_pcs_ctrl_var()); });
  // The clock may move only once the thread is asleep; moved earlier, the wait would begin after
  // the step and join() would not return.
  ASSERT_TRUE(site_.clock.clock->wait_for_sleepers(1)) << "the 10 s wait";
  EXPECT_FALSE(vb::requested_exit_status().has_value());
  site_.clock.clock->advance(10'000);
  t.join();
  EXPECT_EQ(vb::requested_exit_status(), 22);
  EXPECT_EQ(business("[虚拟从机]虚拟从机初始化失败"), 1);
  EXPECT_GE(site_.program("虚拟从机初始化失败 错误码:-107"), 1);
  // Nothing was registered: a set-point reaches no PCS.
  site_.clock.clock->advance(1'000);
  // rfind with position 0 matches only at the start of the tag, so npos means that the write went
  // to something other than the PCS.
  for (const auto &x : poll("VLC1", "SetPower", 30)) EXPECT_EQ(x.tag.rfind("VLC1.PCS.", 0), std::string::npos) << x;
}
