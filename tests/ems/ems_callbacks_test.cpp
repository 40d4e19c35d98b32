// The "EMS" tag callbacks: configuration tags into the user configuration,
// command tags into actions, device values mirrored, the PCS sync thread,
// and the main-loop routines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/log_guard.h"
#include "platform/log.h"
#include "platform/root.h"
#include "ems/actuation.h"
#include "ems/ems_callbacks.h"
#include "adapter/business/pcs_business.h"
#include "ems/ems_seams.h"
#include "ems/ems_fixture.h"
#include "logs/trace_log.h"
#include "settings/lc_list.h"
#include "tagdb/short_seams.h"
#include "tagdb/tagdb.h"

using vb::test::CabinetGuard;
using vb::test::EmsDevice;

namespace {

// What the hooks of the EMS side received.
struct Calls {
  // Static, because the hooks are lambdas without captures and cannot reach an object of the test.
  // Atomic, because a callback may run on the channel's thread while the test reads the counts.
  static inline std::atomic<int> clean_stop{0}, ph_power{0}, ph_onoff{0}, ph_last{-1};
  static inline std::atomic<double> ph_power_last{0};
  // ph_power_last is not put back, so its value means something only after ph_power has gone above
  // 0.
  static void reset() {
    clean_stop = ph_power = ph_onoff = 0;
    ph_last = -1;
  }
};

// Replaces three hooks for the life of the object. The whole hook table is copied before the first
// change and copied back at the end, so the other hooks stay as they were.
class SeamsGuard {
 public:
  SeamsGuard() : saved_(vb::ems::ems_seams()) {
    Calls::reset();
    vb::ems::ems_seams_t &s = vb::ems::ems_seams();
    s.clean_stop_state = [] { ++Calls::clean_stop; };
    s.ph_set_power_callback = [](double p) {
      ++Calls::ph_power;
      Calls::ph_power_last = p;
      return 0;
    };
    s.ph_set_onoff_callback = [](int v) {
      ++Calls::ph_onoff;
      Calls::ph_last = v;
      return 0;
    };
  }
  ~SeamsGuard() { vb::ems::ems_seams() = saved_; }

 private:
  vb::ems::ems_seams_t saved_;
};

// Counts requests by their log line, so g_ems_log_level must let that line through; the test that
// uses this sets the level first.
int requests(const vb::LogCapture &cap) { return cap.count(vb::LOG_STREAM_PROGRAM, "Set lc power: active="); }

}  // namespace

TEST(EmsCallbacks, ConfigurationTagsReachTheUserConfiguration) {
  EmsDevice ems;
  // Just these two configuration tags are made. Registration reports -2 at the first time-of-use
  // tag it misses, yet the tags it registered before that keep their callbacks, which the writes
  // below rely on.
  ems.tag("K1");
  ems.tag("SOCmax", TYPE_TAG_FLOAT);
  ASSERT_EQ(ems_config_point_register(get_pcs_ctrl_var(), ems_config_tab, ems_config_tab_count_g,
                                      ems_config_data_change_cb),
            -2)
      << "the time-of-use tags do not exist here: the registration ends there";
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->config_save = false;
  var->config_chaged = false;
  // Differs from the current value in any case, so the check cannot pass on a value that was there
  // before.
  const int k1 = g_usercfg_variant.K1 + 7;
  dev_set_dev_tag_int("EMS", "K1", k1);
  dev_set_dev_tag_float("EMS", "SOCmax", 91.5);
  // The callbacks run on the channel's thread. Nothing they change may be checked before settled()
  // has returned true.
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(g_usercfg_variant.K1, k1);
  EXPECT_FLOAT_EQ(g_usercfg_variant.SOCmax, 91.5f);
  // A changed setting raises both flags; they were cleared above so that the callback has to set
  // them.
  EXPECT_TRUE(var->config_save);
  EXPECT_TRUE(var->config_chaged);
}

TEST(EmsCallbacks, PowerRequestsInManualModeOnly) {
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_NOTICE;  // before the channel thread that reads it starts
  EmsDevice ems;
  CabinetGuard cabinet;
  SeamsGuard seams;
  ems.tag("SetPower", TYPE_TAG_FLOAT);
  ems.tag("SetRePower", TYPE_TAG_FLOAT);
  ems.tag("LocalCtrlPower", TYPE_TAG_FLOAT);
  static const char *const keys[] = {"EMS.SetPower", "EMS.SetRePower"};
  ASSERT_EQ(collector_flush_variant_monitor_add(get_pcs_ctrl_var(), keys, 2, ems_contrl_data_change_cb), 0);
  vb::LogCapture cap;
  g_usercfg_variant.ControlMode = 0;
  // Three writes give three requests: one for the reactive part and two for the active part with
  // the same value.
  dev_set_dev_tag_float("EMS", "SetRePower", 3.0);
  dev_set_dev_tag_float("EMS", "SetPower", 25.0);
  dev_set_dev_tag_float("EMS", "SetPower", 25.0);
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(requests(cap), 3) << "every write is a request, also one that repeats the value";
  const lc_power_info_t r = get_lc_power_info();
  EXPECT_DOUBLE_EQ(r.active_power, 25.0);
  // The later active requests left the reactive part at 3.0, so a request for one part keeps the
  // other.
  EXPECT_DOUBLE_EQ(r.reactive_power, 3.0);
  g_usercfg_variant.ControlMode = 1;
  cap.clear();
  dev_set_dev_tag_float("EMS", "SetPower", 40.0);
  // Needed before a count of 0 is checked, as otherwise it could just mean that the callback has
  // not run yet.
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(requests(cap), 0) << "strategy mode drops manual requests";
  // Manual protect (and any other mode) hands nothing over raw: the
  // protection step reads "EMS.SetPower" and limits it.
  for (int mode : {2, 3, -1}) {
    // 2 is manual protect; 3 and -1 stand for modes without a meaning of their own, which must be
    // treated the same way.
    g_usercfg_variant.ControlMode = mode;
    cap.clear();
    dev_set_dev_tag_float("EMS", "SetPower", 60.0);
    ASSERT_TRUE(ems.settled());
    EXPECT_EQ(requests(cap), 0) << "mode " << mode << " passed the operator's request to the PCS unprotected";
  }
  EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, 25.0) << "the last manual request stands";
  g_usercfg_variant.ControlMode = 0;
}

// Entering manual control zeroes the set-point once, so manual protect's
// last (protected) result does not stay in force unprotected; a request the
// operator writes right after the change still goes through, and entering
// manual protect needs no zero (its step takes over at once).
TEST(EmsCallbacks, ManualControlStartsFromZero) {
  vb::test::LogLevelGuard levels;
  g_ems_log_level = LOG_NOTICE;  // before the channel thread that reads it starts
  EmsDevice ems;
  CabinetGuard cabinet;
  SeamsGuard seams;
  ems.tag("ControlMode");
  ems.tag("SetPower", TYPE_TAG_FLOAT);
  ems.tag("SetRePower", TYPE_TAG_FLOAT);
  ems.tag("LocalCtrlPower", TYPE_TAG_FLOAT);
  // The mode and the set-point share one callback, which is what lets the test check the order in
  // which the two writes take effect.
  static const char *const keys[] = {"EMS.ControlMode", "EMS.SetPower"};
  ASSERT_EQ(collector_flush_variant_monitor_add(get_pcs_ctrl_var(), keys, 2, ems_contrl_data_change_cb), 0);
  // The configuration callback is not registered in this test, so the setting is written by hand.
  // It goes first, so that it already holds the new mode when the tag's callback runs.
  auto mode = [&](int m) {
    g_usercfg_variant.ControlMode = m;  // as the configuration callback keeps it
    dev_set_dev_tag_int("EMS", "ControlMode", m);
  };
  struct Row {
    const char *what;
    int from, to;
    double after;  // the request in force once the change is applied
  };
  const Row rows[] = {
      {"manual protect -> manual: zeroed", 2, 0, 0},
      {"strategy -> manual: zeroed", 1, 0, 0},
      {"manual -> manual protect: left to the protection step", 0, 2, 30},
      {"manual protect, written again: no change, no zero", 2, 2, 30},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    mode(r.from);
    ASSERT_TRUE(ems.settled());
    // Set only after the starting mode has settled, because entering mode 0 would zero it. It
    // stands for the last result of the protection step, with 30 as the active power.
    lc_power_info_t protected_result{30, 0, 0, 0, 0};
    set_lc_power(&protected_result);
    mode(r.to);
    ASSERT_TRUE(ems.settled());
    EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, r.after);
  }
  // The operator's request written right after the change is the one in force.
  mode(2);
  ASSERT_TRUE(ems.settled());
  // The two writes follow each other without a wait, so they must be handled in order: first the
  // zero of the mode change, then the 20.
  mode(0);
  dev_set_dev_tag_float("EMS", "SetPower", 20.0);
  ASSERT_TRUE(ems.settled());
  EXPECT_DOUBLE_EQ(get_lc_power_info().active_power, 20.0);
  g_usercfg_variant.ControlMode = 0;
}

TEST(EmsCallbacks, CommandsByCabinetMode) {
  EmsDevice ems;
  CabinetGuard cabinet;
  SeamsGuard seams;
  struct HoldGuard {  // the off command below holds until a start command
    ~HoldGuard() {
      // This guard is declared before the temporary root, so it runs after that root is gone. The
      // file side of the hold is ended first, and the hold itself is cleared after that.
      pcs_stop_hold_persist_end();
      set_pcs_stop_hold(false);
    }
  } hold;
  for (const char *t : {"OnOff", "ClrAlarm", "ControlMode", "OnOffStatus", "ProhibiteCha", "ProhibiteDisc",
                        "PcsFaultReset", "EnableSinglePhaseReverse"})
    ems.tag(t);
  ems.tag("SetPower", TYPE_TAG_FLOAT);
  tag_t *set_power = ems.tag("SetPower", TYPE_TAG_FLOAT);
  static const char *const standalone[] = {"EMS.ClrAlarm", "EMS.OnOff"};
  static const char *const group[] = {"EMS.ControlMode"};
  static const char *const status[] = {"EMS.OnOff"};
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  ASSERT_EQ(collector_flush_variant_monitor_add(var, standalone, 2, ems_contrl_data_change_cb), 0);
  // "EMS.OnOff" now has two callbacks: the one above acts on the command, this one shows the
  // commanded state in "OnOffStatus".
  ASSERT_EQ(collector_variant_monitor_add(var, status, 1, ems_on_off_status_tab_cb), 0);

  // Clearing the alarms acts once; the callback's own reset write of 0
  // comes back to it and does nothing.
  dev_set_dev_tag_int("EMS", "ClrAlarm", 1);
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(Calls::clean_stop, 1);
  EXPECT_EQ(ems.tag("ClrAlarm")->read_cache.to_int(), 0);

  // Off, with a business adapter: the set-point is zeroed and the adapter
  // switches; the commanded state shows at once.
  vb::test::TempRoot root;
  // Comes after the temporary root is in place, so what the adapter and the hold below keep in
  // files lands there.
  ASSERT_EQ(pcs_business_init(), 0);
  load_pcs_stop_hold();  // kept in its file, as the start-up keeps it
  vb::LogCapture business;
  get_cabinet_info()->en_pcs_bus = 1;
  // Gives the off command something to zero; with 0 here the check below would prove nothing.
  set_power->read_cache.set_float(12.0);
  // On and then off, so that both directions reach the adapter and the off is the state that
  // stays.
  dev_set_dev_tag_int("EMS", "OnOff", 1);
  dev_set_dev_tag_int("EMS", "OnOff", 0);
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(business.count(vb::LOG_STREAM_BUSINESS, "PCS业务[def]设置开关机:1"), 1);
  EXPECT_EQ(business.count(vb::LOG_STREAM_BUSINESS, "PCS业务[def]设置开关机:0"), 1);
  EXPECT_DOUBLE_EQ(set_power->read_cache.to_float(), 0.0);
  EXPECT_EQ(ems.tag("OnOffStatus")->read_cache.to_int(), 0);
  EXPECT_TRUE(pcs_stop_hold()) << "the handler's off holds as any off command";
  EXPECT_EQ(vb::test::slurp(vb_path(PCS_STOP_HOLD_FILE)), "{\"pcs_stop_hold\":true}") << "across a restart too";

  // In a group the control-mode switch drives the members through "OnOff"
  // and "SetPower".
  get_cabinet_info()->ctrl_mode = 1;
  ASSERT_EQ(collector_flush_variant_monitor_add(var, group, 1, ems_contrl_data_change_cb_lc_ctr_mode), 0);
  set_power->read_cache.set_float(9.0);
  dev_set_dev_tag_int("EMS", "ControlMode", 1);
  ASSERT_TRUE(ems.settled());
  // Mode 1 starts the members and leaves the set-point of 9 alone; mode 2 below sets it to 0.
  EXPECT_EQ(ems.tag("OnOff")->read_cache.to_int(), 1);
  EXPECT_DOUBLE_EQ(set_power->read_cache.to_float(), 9.0);
  dev_set_dev_tag_int("EMS", "ControlMode", 2);
  ASSERT_TRUE(ems.settled());
  EXPECT_DOUBLE_EQ(set_power->read_cache.to_float(), 0.0) << "another mode stops the power";

  // The group's alarm clear resets both prohibitions.
  tag_value_t v{};
  ems.tag("ProhibiteCha")->read_cache.set_int(1);
  ems.tag("ClrAlarm")->read_cache.set_int(1);
  char clr[] = "EMS.ClrAlarm";
  v.value.to_int = 1;
  // Called directly, as the "EMS.ClrAlarm" tag is registered with the callback for a single
  // cabinet. The group's callback resets tags, hence the wait that follows.
  ems_contrl_data_change_cb_lc_ctr_mode(clr, &v);
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(ems.tag("ProhibiteCha")->read_cache.to_int(), 0);
  EXPECT_EQ(ems.tag("ClrAlarm")->read_cache.to_int(), 0);
  // "OnOff" is forwarded to the members, not acted on here, but a start
  // command lifts an off this cabinet holds (one kept over a restart).
  business.clear();
  char onoff[] = "EMS.OnOff";
  v.value.to_int = 0;
  ems_contrl_data_change_cb_lc_ctr_mode(onoff, &v);
  EXPECT_EQ(business.count(vb::LOG_STREAM_BUSINESS, "PCS业务"), 0);
  set_pcs_stop_hold(true);  // as one kept over a restart
  ems_contrl_data_change_cb_lc_ctr_mode(onoff, &v);
  EXPECT_TRUE(pcs_stop_hold()) << "an off keeps it";
  v.value.to_int = 1;
  ems_contrl_data_change_cb_lc_ctr_mode(onoff, &v);
  EXPECT_FALSE(pcs_stop_hold()) << "a start command lifts the hold";
  // With the hold lifted, an off must not set it again. Together with the call at the set hold
  // this shows that the group's off leaves it as it is, in either state.
  v.value.to_int = 0;
  ems_contrl_data_change_cb_lc_ctr_mode(onoff, &v);
  EXPECT_FALSE(pcs_stop_hold()) << "the group's off is the members' to hold";
  EXPECT_EQ(business.count(vb::LOG_STREAM_BUSINESS, "PCS业务"), 0);
}

TEST(EmsCallbacks, MirrorsAndMicrogridCommands) {
  EmsDevice ems;
  SeamsGuard seams;
  ems.tag("ActivePower", TYPE_TAG_FLOAT);
  ems.tag("SOC", TYPE_TAG_FLOAT);
  struct Case {
    const char *name;
    tag_value_t value;
  };
  tag_value_t power{};
  // Type 1 goes with to_float; the integer value further down keeps type 0 and uses to_int.
  power.type = 1;
  power.value.to_float = -12.5;
  char pcs[] = "PCS.ActivePower";
  // The part after the dot picks the tag on the "EMS" device, so "PCS.ActivePower" ends up in
  // "EMS.ActivePower". A name without a dot is logged and dropped, and the mirrored -12.5 stays.
  node_sync_tab_cb(pcs, &power);
  vb::LogCapture cap;
  char bad[] = "NODOT";
  node_sync_tab_cb(bad, &power);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "No '.' found in the string:NODOT"), 1);
  ASSERT_TRUE(ems.settled());
  EXPECT_DOUBLE_EQ(ems.tag("ActivePower", TYPE_TAG_FLOAT)->read_cache.to_float(), -12.5);

  char ph_p[] = "EMS.PH_P", ph_on[] = "EMS.PH_ON_OFF";
  tag_value_t iv{};
  iv.value.to_int = 300;  // an integer tag read as a number, not as raw bits
  fast_ph_ctrl_function(ph_p, &iv);
  EXPECT_EQ(Calls::ph_power, 1);
  // Taken as raw float bits, the integer 300 would be about 4.2e-43 instead of 300.0.
  EXPECT_DOUBLE_EQ(Calls::ph_power_last.load(), 300.0);
  for (int v : {0, 1, 2, -1}) {
    iv.value.to_int = v;
    fast_ph_ctrl_function(ph_on, &iv);
  }
  EXPECT_EQ(Calls::ph_onoff, 2) << "only 0 and 1 switch";
  // 2 and -1 came after the 1, so a last value of 1 shows that neither was passed on.
  EXPECT_EQ(Calls::ph_last, 1);

  // The level is shared by the whole process and the callback really changes it, so it is put back
  // at the end.
  const long saved = ud_log_Level;
  iv.value.to_int = 3;
  char ud[] = "EMS.ud_log";
  ud_log_ctrl_function(ud, &iv);
  EXPECT_EQ(ud_log_Level, 3);
  ud_log_Level = saved;
  UD_log_update_en();
}

TEST(EmsCallbacks, PcsSyncFollowsThePcs) {
  EmsDevice ems;
  CabinetGuard cabinet;
  tag_t *onoff = ems.tag("OnOffStatus");
  tag_t *connect = ems.tag("ConnectStatus");
  // Static for the lambdas without captures, atomic because the sync thread reads them while the
  // test changes them.
  static std::atomic<int> pcs_onoff{1}, pcs_connect{1};
  short_pe_seams fake{};
  fake.pe_get_onoff = [](const char *) { return pcs_onoff.load(); };
  fake.pe_get_connect = [](const char *) { return pcs_connect.load(); };
  // The fakes go in before the thread starts and come out after it has stopped, so the thread does
  // not run on other hooks in between.
  short_set_pe_seams(&fake);
  pcs_sync_start();
  ASSERT_TRUE(pcs_sync_running());
  // The thread copies the values in its own time, so the test waits for the result instead of
  // checking at once.
  EXPECT_TRUE(vb::test::eventually([&] { return onoff->read_cache.to_int() == 1 && connect->read_cache.to_int() == 1; }));
  pcs_onoff = 0;
  EXPECT_TRUE(vb::test::eventually([&] { return onoff->read_cache.to_int() == 0; }));
  pcs_sync_stop();
  EXPECT_FALSE(pcs_sync_running());
  short_set_pe_seams(nullptr);
}

TEST(EmsCallbacks, MainLoopRoutines) {
  EmsDevice ems;
  CabinetGuard cabinet;
  ems.tag("AlarmCnt");
  ems.tag("AlarmHisCnt");
  ems.tag("IdleSamplePeriod")->read_cache.set_int(60);
  ems.tag("WorkSamplePeriod")->read_cache.set_int(5);
  tag_t *current = ems.other("BMS", "RackCurrent", TYPE_TAG_FLOAT);
  ems.other("BMS_CELLS", "V1");
  ems.other("LCA", "AlarmCnt")->read_cache.set_int(2);
  // Large enough to stand out if a virtual controller were added to the sum: 3 + 2 + 50 would give
  // 55.
  ems.other("VLCB", "AlarmCnt")->read_cache.set_int(50);

  lc_it members[2] = {};
  std::snprintf(members[0].no, sizeof members[0].no, "LCA");
  members[0].type = eLC_TYPE_LC;
  std::snprintf(members[1].no, sizeof members[1].no, "VLCB");
  members[1].type = eLC_TYPE_VLC;
  const vb::ScopedLcList list(std::vector<lc_it>(members, members + 2));
  get_cabinet_info()->is_slave = 0;
  // The cabinet's own 3 alarms plus the 2 of "LCA" give the 5 expected below.
  set_alarm_cnt(3);
  set_hisalarm_cnt(7);
  ASSERT_TRUE(ems.settled());
  EXPECT_EQ(ems.tag("AlarmCnt")->read_cache.to_int(), 5) << "virtual local controllers do not count";
  EXPECT_EQ(ems.tag("AlarmHisCnt")->read_cache.to_int(), 7);

  device_t *cells = ems.other("BMS_CELLS", "V1")->dev_ptr;
  // 0.5 A counts as idle, so the cells are sampled with the idle period of 60.
  current->read_cache.set_float(0.5);
  set_sample_period_by_run_state();
  EXPECT_EQ(cells->sample_period, 60);
  // The size of the current decides, not its sign: -1 A selects the work period of 5.
  current->read_cache.set_float(-1.0);
  set_sample_period_by_run_state();
  EXPECT_EQ(cells->sample_period, 5) << "-1 A is not idle";

  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->enable_group_ctrl = false;
  // A value that cannot be right here, so the call has to replace it: without group control the
  // count is 1.
  var->cabinet_cnt = 9;
  require_cabinet_count(var);
  EXPECT_EQ(var->cabinet_cnt, 1);
  var->enable_group_ctrl = true;
  vb::LogCapture cap;
  // With group control on, the count depends on a PCS device. There is none in this test, so the
  // count stays 1 and the log says why.
  require_cabinet_count(var);
  EXPECT_EQ(var->cabinet_cnt, 1) << "no PCS device";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "System must be included PCS device"), 1);
  var->enable_group_ctrl = false;
}

TEST(EmsCallbacks, RegistrationByModeAndMissingTags) {
  EmsDevice ems;
  CabinetGuard cabinet;
  SeamsGuard seams;
  get_cabinet_info()->ctrl_mode = 0;
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_DC;
  vb::LogCapture cap;
  // Most tags named in the tables do not exist here. Registration must get past them, and the
  // start of the time-of-use part in the log shows that it did.
  variant_cb_register(get_pcs_ctrl_var());
  EXPECT_FALSE(pcs_sync_running()) << "a microgrid cabinet has no sync thread";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "callback tag BMS.SOC does not exist: its callback is not registered"), 1)
      << "said once, though two tables name it";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "TOU regist start!!"), 1);
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_NONE;
  // Registers a second time on the same variables; outside a microgrid this also starts the sync
  // thread.
  variant_cb_register(get_pcs_ctrl_var());
  EXPECT_TRUE(pcs_sync_running());
  // The thread would otherwise go on running after the devices and guards of this test are gone.
  pcs_sync_stop();
}
