// Thermal management pass by pass on the cabinet fixture and the manual
// clocks: the TMS's threshold sets and modes, the air conditioner by power
// activity and by the plan's periods (past midnight too), the members' air
// conditioners, the draught fan's run-on time, and the thread's period.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "ems/group_commands.h"
#include "group/member_sums.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "strategy/heat_management.h"
#include "strategy/strategy.h"
#include "support/cycle_table.h"
#include "support/test_support.h"

namespace {

using vb::test::CabinetSite;
using vb::test::CycleRow;
using vb::test::PeDevice;
using vb::test::run_cycles;
using vb::test::Write;
using vb::test::Writes;

// All clock times fall on one fixed date, so a test that moves from 23:59:59 to 03:00:00 steps
// backwards in epoch time; the time of day is what the period checks depend on.
int64_t at(int h, int m, int s) { return vb::test::utc_ms(2027, 3, 10, h, m, s); }

// A fixture TMS: its mode and its cooling and heating targets.
PeDevice tms_device(const std::string &no) {
  // The JSON ties each command function to a tag, so a "set_cool" command shows up in the tests as
  // a write to "CoolTarget". A tag named there must also stand in the tag list.
  return {no,
          "",
          vb::test::tags_of({"TmsMode", "CoolTarget", "HeatTarget"}),
          R"([{"function":"set_mode","tagname":"TmsMode"},{"function":"set_cool","tagname":"CoolTarget"},
              {"function":"set_heat","tagname":"HeatTarget"}])",
          "TMS"};
}
PeDevice ac_device(const std::string &no) {
  // One function on one tag: a start or stop command is seen as a write of 1 or 0 to "AcOnOff".
  return {no, "", vb::test::tags_of({"AcOnOff"}), R"([{"function":"set_onoff","tagname":"AcOnOff"}])", "AC"};
}
PeDevice rack_bms(const std::string &no) {
  // The stock battery plus the two rack temperatures, which temps() reports and the pass decides
  // from.
  PeDevice d = vb::test::bms_device(no);
  d.tags["RackMaxTemp"] = "float";
  d.tags["RackMinTemp"] = "float";
  return d;
}
PeDevice fan_pcs() {
  // The stock PCS plus the temperature that the fan test reports next to "ActivePower".
  PeDevice d = vb::test::pcs_device("PCS");
  d.tags["IGBTTemp"] = "float";
  return d;
}

// The writes of one tag, in order.
std::vector<double> of(const Writes &w, const std::string &tag) {
  std::vector<double> out;
  // The match is on the tag alone, whatever the device. With several units on site, a result of
  // one value therefore proves that just one of them got a command.
  for (const Write &x : w)
    if (x.tag == tag) out.push_back(x.value);
  return out;
}

// The cabinet with its TMS, air conditioner and rack temperatures, in UTC;
// the module times forgotten.
class HeatSite {
 public:
  // The extra devices join the four standard ones before the site is built, so c knows them all
  // from the start. What follows in the body gives each test the same neutral start.
  explicit HeatSite(std::vector<PeDevice> extra = {}) : c(devices(std::move(extra))) {
    // The C library caches the zone, and localtime_r need not reread TZ by itself, so the switch
    // to UTC has to be announced.
    tzset();
    // The module remembers when power was last active. Without the reset, an earlier test's
    // activity could keep the air conditioner or the fan running on in this one.
    vb::strategy::heat_management_reset_for_test();
    // segment() raises this process-wide count, so the destructor needs the old value to put it
    // back.
    saved_tou_max_ = get_pcs_ctrl_var()->tou_max_num;
    set({
             {"SStartCool", 30}, {"SEndCool", 25}, {"SStartHot", 10}, {"SEndHot", 15}, {"SDistCool", 22},
             {"SDistHot", 18},   {"WStartCool", 28}, {"WEndCool", 24}, {"WStartHot", 12}, {"WEndHot", 16},
             {"WDistCool", 20},  {"WDistHot", 17},  {"EnSelfLoopDiff", 0}, {"TMSCtrlState", 0},
             {"EnableAutoCool", 1}, {"EnableAirCond", 0}, {"ControlMode", 0}, {"StratagyType", 0},
             {"AirCondAheadTime", 0}, {"AirCondDelayTime", 0}, {"HeatCtrCycle", 10}, {"Fan", 0},
             {"EnDraughtFanPower", 0}, {"EnDraughtFanTem", 0}, {"DeadTime", 0}});
    // Written as a float because the tests need fractions: as an integer, 0.0005 and 0.001 kW
    // would both become 0.
    c.set_ems("ExpectPower", 0, TYPE_TAG_FLOAT);
    // Neutral readings: 26 is below both cooling starts (30 and 28) and 24 is above both heating
    // starts (10 and 12), so nothing starts until a test changes them.
    temps(26, 24);
  }
  ~HeatSite() {
    get_pcs_ctrl_var()->tou_max_num = saved_tou_max_;
    // The plan is process-wide as well. Start and end both at 00:00 make an empty segment, which
    // holds at no time, whatever the margins.
    for (tou_seg_t &s : g_usercfg_variant.tou) s.StHour = s.StMin = s.EnHour = s.EnMin = 0;
    vb::strategy::heat_management_reset_for_test();
  }

  // Static because it runs in the constructor's initializer list, before the members of the object
  // exist.
  static std::vector<PeDevice> devices(std::vector<PeDevice> extra) {
    std::vector<PeDevice> d = {fan_pcs(), rack_bms("BMS"), tms_device("TMS"), ac_device("AC")};
    d.insert(d.end(), extra.begin(), extra.end());
    return d;
  }
  // The highest temperature comes first. A member's battery is addressed by its full name, such as
  // "LC01.BMS"; the default is the cabinet's own.
  void temps(double max, double min, const std::string &bms = "BMS") {
    c.report(bms, "RackMaxTemp", max);
    c.report(bms, "RackMinTemp", min);
  }
  void power(double kw) { c.set_ems("ExpectPower", kw, TYPE_TAG_FLOAT); }
  // "EMS" settings, in order.
  void set(std::initializer_list<std::pair<const char *, int>> settings) {
    for (const auto &[tag, v] : settings) c.set_ems(tag, v);
  }
  // Period-plan segment i from h1:m1 to h2:m2.
  void segment(int i, int h1, int m1, int h2, int m2) {
    tou_seg_t &s = g_usercfg_variant.tou[i];
    s.StHour = static_cast<uint8_t>(h1), s.StMin = static_cast<uint8_t>(m1);
    s.EnHour = static_cast<uint8_t>(h2), s.EnMin = static_cast<uint8_t>(m2);
    // The count grows to cover segment i and is not lowered here: segment(1, ...) makes it 2, and
    // rewriting segment 0 afterwards leaves it at 2.
    get_pcs_ctrl_var()->tou_max_num = std::max(get_pcs_ctrl_var()->tou_max_num, i + 1);
  }
  // Replaces the whole list; an empty one turns the next pass back to the cabinet's own devices.
  static void members(std::vector<lc_it> list) { vb::lc_list_publish(std::move(list)); }
  static lc_it member(const char *no, LC_TYPE type = eLC_TYPE_VLC) {
    // Zeroed first, so the member is not disabled, and the copy stops one byte short of the field,
    // which keeps the name terminated even when it is too long.
    lc_it m{};
    std::strncpy(m.no, no, sizeof m.no - 1);
    m.type = type;
    return m;
  }
  static void pass() { vb::strategy::heat_management_pass(); }

  // Declared before c, so TZ is in place while the site is built and stays so until the site is
  // gone.
  vb::test::ScopedEnv tz{"TZ", "UTC"};
  CabinetSite c;

 private:
  vb::ScopedLcList saved_members_;
  int saved_tou_max_ = 0;
};

// The mode the pass left: "EMS.TMSCtrlState" and the TMS's mode register.
std::map<std::string, double> mode(int m) { return {{"EMS.TMSCtrlState", m}, {"TMS.TmsMode", m}}; }

// The rows are one continuous run: each starts from the mode the row before left. At 24.5 degC
// cooling would not start (28 is needed), yet it goes on there because the unit is already cooling
// and 24.5 is still above the end of 24.
TEST(HeatManagementTms, ThresholdSetsModesAndTheirEnds) {
  HeatSite h;
  auto step = [] { HeatSite::pass(); };
  auto set = [&](double kw, double max, double min) {
    // The readings are captured by value because the setter runs later, when run_cycles reaches
    // its row. The site is held by reference and outlives the rows.
    return [&h, kw, max, min](CabinetSite &) {
      h.power(kw);
      h.temps(max, min);
    };
  };
  // Works on its own copy of the map; insert keeps an existing key, so the additions cannot
  // overwrite the expected mode.
  auto with = [](std::map<std::string, double> m, std::map<std::string, double> more) {
    m.insert(more.begin(), more.end());
    return m;
  };
  run_cycles(h.c, {
      // 29 degC: below SStartCool 30, at least WStartCool 28.
      {"0.0005 kW is idle: the standby set", 0, set(0.0005, 29, 20), step, mode(0), {}},
      {"0.001 kW works: the working set cools", 0, set(0.001, 29, 20), step,
       with(mode(1), {{"TMS.CoolTarget", 20}}), {}},
      {"-0.0011 kW works too, cooling goes on above WEndCool", 0, set(-0.0011, 24.5, 20), step, mode(1),
       [](CabinetSite &, const Writes &w) {
         // The row before left the same target and mode in the registers, so comparing fields
         // could not show a repeat. The list of writes can.
         EXPECT_EQ(of(w, "CoolTarget"), std::vector<double>{20}) << "the commands repeat on every pass";
         EXPECT_EQ(of(w, "TmsMode"), std::vector<double>{1});
       }},
      {"cooling stops at max == WEndCool", 0, set(-5, 24, 20), step, mode(0), {}},
      {"cooling and heating both start: it cools", 0, set(0, 31, 9), step, with(mode(1), {{"TMS.CoolTarget", 22}}), {}},
      {"cooling goes on above SEndCool", 0, set(0, 25.5, 20), step, mode(1), {}},
      {"cooling stops at max == SEndCool", 0, set(0, 25, 20), step, mode(0), {}},
      {"heating starts at min == SStartHot", 0, set(0, 20, 10), step, with(mode(2), {{"TMS.HeatTarget", 18}}), {}},
      {"heating goes on below SEndHot", 0, set(0, 20, 14.9), step, mode(2), {}},
      {"heating stops at min == SEndHot", 0, set(0, 20, 15), step, mode(0), {}},
      {"invalid readings: standby", 0, set(0, -700, 700), step, mode(0), {}},
      {"an invalid highest temperature alone is enough", 0, set(0, 40, 700), step, mode(0), {}},
  });
}

TEST(HeatManagementTms, SelfCirculationAndTheBattery) {
  HeatSite h;
  // The start is fixed at a spread of 5; each row sets its own end, which lets one row put the end
  // at or above the start.
  h.set({{"EnSelfLoopDiff", 1}, {"StartSelfLoopDiff", 5}});
  auto step = [] { HeatSite::pass(); };
  auto spread = [&](double max, double min, int end) {
    // The spread is max minus min: 26 and 20 give 6. That reaches the start of 5 and, with an end
    // of 6, the end as well, so modes 3 and 0 are both written and only the write list shows the
    // 3.
    return [&h, max, min, end](CabinetSite &s) {
      h.temps(max, min);
      s.set_ems("EndSelfLoopDiff", end);
    };
  };
  run_cycles(h.c, {
      {"spread 6, start 5, end 6: on and off in one pass", 0, spread(26, 20, 6), step, mode(0),
       [](CabinetSite &, const Writes &w) { EXPECT_EQ(of(w, "TmsMode"), (std::vector<double>{3, 0})); }},
      {"spread 6, end 4: circulating", 0, spread(26, 20, 4), step, mode(3), {}},
      {"circulating goes on while the spread is above the end", 0, spread(25, 20, 4), step, mode(3), {}},
      {"circulating stops at spread == end", 0, spread(24, 20, 4), step, mode(0), {}},
      {"spread 4 below the start: standby", 0, spread(24, 20, 4), step, mode(0), {}},
      {"an offline battery: the unit's own mode", 0, [](CabinetSite &s) { s.online("BMS", false); }, step, mode(4), {}},
      {"online again: decided from the temperatures", 0, [](CabinetSite &s) { s.online("BMS", true); }, step,
       mode(0), {}},
  });
}

TEST(HeatManagementTms, MembersAndUnknownModes) {
  HeatSite h({rack_bms("LC01.BMS"), tms_device("LC01.TMS")});
  // Three kinds of member: one with its devices on site, one virtual controller without any, and
  // one of another type. A member's devices are found by its name, a dot and the unit, as in
  // "LC01.TMS".
  h.members({HeatSite::member("LC01"), HeatSite::member("LC09"), HeatSite::member("LC05", eLC_TYPE_LC)});
  // 7 is outside the modes 0 to 4. The pass with members leaves the value as it is, which is why
  // the local pass further down still finds it.
  h.c.set_ems("TMSCtrlState", 7);
  h.c.online("LC01.BMS", false);
  HeatSite::pass();
  h.c.apply();
  ASSERT_TRUE(h.c.settled());
  EXPECT_EQ(h.c.field("LC01.TMS", "TmsMode"), 4) << "the member's TMS is driven";
  EXPECT_EQ(h.c.field("TMS", "TmsMode"), 0) << "the local TMS is not, with members";
  EXPECT_EQ(h.c.program("LC09.BMS device not found"), 1);
  EXPECT_EQ(h.c.program("LC05"), 0) << "a member that is no virtual controller is left alone";

  // Locally, a "TMSCtrlState" that is no mode gets no command, and says so.
  h.members({});
  // The local battery is online and its readings start nothing, so the pass keeps the 7 and has no
  // command to send for it.
  HeatSite::pass();
  EXPECT_TRUE(of(h.c.apply(), "TmsMode").empty());
  EXPECT_EQ(h.c.program("EMS.TMSCtrlState 7 is no mode"), 1);
}

TEST(HeatManagementCommands, RefuseWhatIsNoCommand) {
  // The refusals come first, so the empty write list after them proves that none reached a device.
  // Circulation has no target temperature, and the air conditioner takes 0 or 1.
  HeatSite h;
  EXPECT_EQ(tms_set_temp_api(TMS_CYCLE, 20, "TMS"), -1);
  EXPECT_EQ(h.c.program("tms_set_temp_api failed, unsupported mode=3"), 1);
  EXPECT_EQ(ac_set_mode_api(2), -2);
  EXPECT_EQ(h.c.program("AC input Error not the mode:2"), 1);
  EXPECT_EQ(MS_ac_set_mode_api(-1), -2);
  EXPECT_EQ(h.c.program("MS_ac_set_mode_api input Error mode:-1"), 1);
  EXPECT_TRUE(h.c.apply().empty());
  // A TMS that is not there: each command says which and why.
  EXPECT_EQ(tms_set_mode_api(1, "NO_TMS"), -1);
  EXPECT_EQ(h.c.program("tms_set_mode_api failed, ret=-1, dev_no=NO_TMS, function=set_mode, value=1"), 1);
  EXPECT_EQ(tms_set_temp_api(TMS_HEAT, 18, "NO_TMS"), -1);
  EXPECT_EQ(h.c.program("tms_set_temp_api failed, ret=-1, dev_no=NO_TMS, function=set_heat, value=18"), 1);
}

// ---- the air conditioner -----------------------------------------------------------------------

CycleRow ac_row(const std::string &name, int64_t advance_ms, std::function<void(CabinetSite &)> in, int run) {
  // Expects the state and the device's register to agree after the pass. A null setter changes
  // nothing, so such a row tests the passing of time alone.
  return {name, advance_ms, std::move(in), [] { HeatSite::pass(); },
          {{"EMS.AirCondStartStopCtrl", run}, {"AC.AcOnOff", run}}, {}};
}

TEST(HeatManagementAirCond, PowerActivityAndDelayInManualMode) {
  HeatSite h;
  h.set({{"EnableAutoCool", 0}, {"EnableAirCond", 1}, {"AirCondDelayTime", 30}});
  auto kw = [&](double p) { return [&h, p](CabinetSite &) { h.power(p); }; };
  // The delay is in minutes, and its end is inclusive: 1,800,000 ms after the last activity the
  // unit still runs, and one second more stops it. The first row stops at once because no activity
  // is remembered yet. In the last row 1,801 s have passed without power, so the run-on is over
  // and the control mode itself keeps the unit on.
  run_cycles(h.c, {
      ac_row("idle right after start: stopped at once", 0, kw(0), 0),
      ac_row("working", 1000, kw(3), 1),
      ac_row("idle: runs on", 0, kw(0.0005), 1),
      ac_row("30 minutes later still runs", 1'800'000, nullptr, 1),
      ac_row("a second more: stopped", 1000, nullptr, 0),
      ac_row("a strategy that is no plan counts power too", 0,
             [&](CabinetSite &s) {
               // Power decides here too, by its size and not its sign: -2 kW counts as working.
               s.set_ems("ControlMode", 1);
               s.set_ems("StratagyType", 1);
               h.power(-2);
             },
             1),
      ac_row("another control mode: runs", 1'801'000, [&](CabinetSite &s) { s.set_ems("ControlMode", 2); h.power(0); },
             1),
  });
}

TEST(HeatManagementAirCond, PlanPeriodsWithMarginsAcrossMidnight) {
  HeatSite h;
  // Control mode 1 with the fixture's strategy type 0 follows the plan, so the power stays at 0
  // throughout. The margins are in minutes.
  h.set({{"EnableAutoCool", 0}, {"EnableAirCond", 1}, {"ControlMode", 1}, {"AirCondAheadTime", 10},
         {"AirCondDelayTime", 20}});
  h.segment(0, 8, 0, 12, 0);
  // Sets the clock outright, so the rows need no advance and may jump to any time of day,
  // backwards too.
  auto clock_at = [&](int hh, int mm, int ss) {
    return [&h, hh, mm, ss](CabinetSite &) { h.c.clock.clock->set_epoch_ms(at(hh, mm, ss)); };
  };
  // Both ends are inclusive: 08:00 less 10 minutes is 07:50:00, and 12:00 plus 20 minutes is
  // 12:20:00; one second outside either is off.
  run_cycles(h.c, {
      ac_row("08:00-12:00: 07:49:59 off", 0, clock_at(7, 49, 59), 0),
      ac_row("07:50:00 on", 0, clock_at(7, 50, 0), 1),
      ac_row("12:20:00 on", 0, clock_at(12, 20, 0), 1),
      ac_row("12:20:01 off", 0, clock_at(12, 20, 1), 0),
  });
  h.segment(0, 22, 0, 6, 0);
  // An end earlier than the start means the next day, so the period with its margins runs from
  // 21:50:00 through midnight to 06:20:00.
  run_cycles(h.c, {
      ac_row("22:00-06:00: 21:49:59 off", 0, clock_at(21, 49, 59), 0),
      ac_row("21:50:00 on", 0, clock_at(21, 50, 0), 1),
      ac_row("23:59:59 on", 0, clock_at(23, 59, 59), 1),
      ac_row("03:00:00 on", 0, clock_at(3, 0, 0), 1),
      ac_row("06:20:00 on", 0, clock_at(6, 20, 0), 1),
      ac_row("06:20:01 off", 0, clock_at(6, 20, 1), 0),
  });
  // 10 minutes before 00:05 is 23:55 of the evening before, so the margin itself has to wrap,
  // although the segment does not.
  h.segment(0, 0, 5, 2, 0);
  h.segment(1, 23, 0, 23, 0);  // start equals end: empty
  // If the margins were applied to the empty segment, it would hold from 22:50 to 23:20; the
  // 23:00:00 row shows that it does not.
  run_cycles(h.c, {
      ac_row("00:05-02:00: the margin before midnight, 23:55:00 on", 0, clock_at(23, 55, 0), 1),
      ac_row("23:54:59 off, the empty segment holds nothing", 0, clock_at(23, 54, 59), 0),
      ac_row("23:00:00 off", 0, clock_at(23, 0, 0), 0),
      ac_row("02:20:00 on", 0, clock_at(2, 20, 0), 1),
      ac_row("negative margins count as 0: 00:04:59 off", 0,
             [&](CabinetSite &s) {
               // The 02:00:00 row after this one is the telling one: a delay of -20 taken
               // literally would end the period at 01:40, while 0 keeps it on until 02:00:00
               // inclusive.
               s.set_ems("AirCondAheadTime", -10);
               s.set_ems("AirCondDelayTime", -20);
               h.c.clock.clock->set_epoch_ms(at(0, 4, 59));
             },
             0),
      ac_row("and 02:00:00 on", 0, clock_at(2, 0, 0), 1),
  });
  // The message gives the margins in seconds: -10 and -20 minutes become -600 and -1200. How often
  // it repeats is left open.
  EXPECT_GE(h.c.program("Error, invalid AIR_COND_XXX_TIME: -600, -1200"), 1);
}

// The bare rule, with all values in seconds and the times counted from midnight. The last two
// cases wrap through the delay alone: 23:58:20 plus 600 s is 86,900, which is 500 s into the next
// day, so 500 holds and 501 does not. The case from 01:00 to 23:00 with ten hours on each side
// spans 42 hours and so must hold at any time.
TEST(HeatManagementAirCond, WindowRule) {
  struct Case {
    int start, end, ahead, delay, now;
    bool holds;
  };
  const int h = 3600;
  for (const Case &k : std::vector<Case>{{8 * h, 12 * h, 600, 1200, 8 * h - 600, true},
                                         {8 * h, 12 * h, 600, 1200, 8 * h - 601, false},
                                         {8 * h, 8 * h, 600, 1200, 8 * h, false},
                                         {0, 0, 600, 600, 0, false},
                                         {22 * h, 6 * h, 0, 0, 22 * h, true},
                                         {22 * h, 6 * h, 0, 0, 6 * h + 1, false},
                                         {23 * h, 1 * h, 0, 3600, 2 * h, true},
                                         {1 * h, 23 * h, 36000, 36000, 0, true},  // a window longer than a day
                                         {23 * h + 3000, 23 * h + 3500, 0, 600, 500, true},
                                         {23 * h + 3000, 23 * h + 3500, 0, 600, 501, false}}) {
    // Names the failing case, since all of them share one expectation.
    SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end) + " at " + std::to_string(k.now));
    EXPECT_EQ(vb::strategy::aircond_window_holds(k.start, k.end, k.ahead, k.delay, k.now), k.holds);
  }
}

TEST(HeatManagementAirCond, MembersAirConditionersOfflineSkipped) {
  HeatSite h({ac_device("LC01.AC"), ac_device("LC02.AC")});
  // Two virtual controllers, one of them soon to be offline, and a member of another type that
  // should be passed over without a word in the log.
  h.members({HeatSite::member("LC01"), HeatSite::member("LC02"), HeatSite::member("LC03", eLC_TYPE_EMS)});
  get_cabinet_info()->en_lc = 1;
  h.set({{"EnableAutoCool", 0}, {"EnableAirCond", 1}});
  h.c.online("LC02.AC", false);
  h.power(5);
  HeatSite::pass();
  // One command: LC01's (the local air conditioner gets none).
  EXPECT_EQ(of(h.c.apply(), "AcOnOff"), std::vector<double>{1});
  EXPECT_EQ(h.c.field("LC01.AC", "AcOnOff"), 1);
  EXPECT_EQ(h.c.field("LC02.AC", "AcOnOff"), 0);
  EXPECT_EQ(h.c.program("MS_ac_set_mode_api LC02.AC offline, skip"), 1);
  EXPECT_EQ(h.c.program("LC03"), 0);
}

// ---- the fan ----------------------------------------------------------------------------------

TEST(HeatManagementFan, RunOnAfterPowerOrTemperature) {
  HeatSite h;
  // The dead time is in seconds, unlike the air conditioner's delay. The temperature switch is off
  // at first, as the fixture left it.
  h.set({{"EnableAutoCool", 0}, {"EnDraughtFanPower", 1}, {"DFanPowerThreShold", 10}, {"DFanTemThreShold", 70},
         {"DeadTime", 60}});
  auto step = [] { HeatSite::pass(); };
  auto pcs = [](double kw, double igbt) {
    return [kw, igbt](CabinetSite &s) {
      s.report("PCS", "ActivePower", kw);
      s.report("PCS", "IGBTTemp", igbt);
    };
  };
  // Power counts by size and includes the threshold, so charging at -10 reaches 10. The run-on is
  // counted from that last row with enough power: at 60 s the fan is still on, at 61 s it is off.
  run_cycles(h.c, {
      {"idle right after start: off", 0, pcs(0, 40), step, {{"EMS.Fan", 0}}, {}},
      {"power 9.9 below the threshold: off", 1000, pcs(9.9, 40), step, {{"EMS.Fan", 0}}, {}},
      {"charging at 10: on", 1000, pcs(-10, 40), step, {{"EMS.Fan", 1}}, {}},
      {"idle, 60 s later: still on", 60'000, pcs(0, 40), step, {{"EMS.Fan", 1}}, {}},
      {"61 s: off", 1000, nullptr, step, {{"EMS.Fan", 0}}, {}},
      {"the temperature alone does nothing while it is not enabled", 1000, pcs(0, 80), step, {{"EMS.Fan", 0}}, {}},
      {"enabled: the temperature at the threshold starts it", 1000,
       [](CabinetSite &s) {
         // The power stays at the 0 of the row before, so the temperature, exactly at its
         // threshold of 70, is the sole reason to start.
         s.set_ems("EnDraughtFanTem", 1);
         s.report("PCS", "IGBTTemp", 70);
       },
       step, {{"EMS.Fan", 1}}, {}},
      {"cooler, 61 s later: off", 61'000, pcs(0, 69), step, {{"EMS.Fan", 0}}, {}},
  });
  // At least once, because the rows run several passes and the number of repeats is not part of
  // the rule.
  EXPECT_GE(h.c.program("EMS.EnDraughtFanPower enable,PCS.ActivePower=-10"), 1);
  EXPECT_GE(h.c.program("EMS.EnDraughtFanTem disable"), 1);
}

// ---- the thread ---------------------------------------------------------------------------------

TEST(HeatManagementThread, PassesEveryCycleAndDefaultsABadOne) {
  HeatSite h;
  h.c.set_ems("HeatCtrCycle", 0);
  h.c.online("BMS", false);  // every pass: the TMS at 4
  ASSERT_EQ(heat_management_main(0), 0);
  // Once the thread sleeps on the manual clock, its pass is over. Without this wait, the writes
  // could be read while the pass is still making them.
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  EXPECT_EQ(of(h.c.apply(), "TmsMode"), std::vector<double>{4});
  // One second short of the default period: the thread must go on sleeping and write nothing.
  h.c.advance_s(9);
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  EXPECT_TRUE(h.c.apply().empty()) << "a cycle of 0 counts as 10 s";
  h.c.advance_s(1);
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  EXPECT_EQ(of(h.c.apply(), "TmsMode"), std::vector<double>{4});
  // Two passes have read the 0 by now, so a message per pass would count 2.
  EXPECT_EQ(h.c.program("EMS.HeatCtrCycle 0 is not a period"), 1) << "logged once per value";
  h.c.set_ems("HeatCtrCycle", 3);
  // The new period does not shorten the sleep already begun, so the old 10 s have to run out
  // first. The pass that follows reads the 3, and after it 3 s are enough.
  h.c.advance_s(10);
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  // Takes that pass's writes away, so that the last check sees those of the 3 s pass alone.
  h.c.apply();
  h.c.advance_s(3);
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  EXPECT_EQ(of(h.c.apply(), "TmsMode"), std::vector<double>{4}) << "the cycle is read anew each pass";
  heat_management_stop();
  ASSERT_TRUE(h.c.settled());
}

// The member list reloaded and edited over and over while "heat_task" walks
// it pass by pass and the main loop's member walks (phase powers, alarm
// count, group power) run on a thread of their own. No walk meets a freed
// list (the sanitizer builds watch), and no pass sees the list empty while
// it is being rebuilt: the cabinet's own TMS, which only a pass without
// members drives (its battery offline: mode 4), never gets a command.
TEST(HeatManagementThread, MemberListReloadsBesideTheReaders) {
  HeatSite h({rack_bms("V1.BMS"), tms_device("V1.TMS"), vb::test::pcs_device("V1.PCS"), rack_bms("V2.BMS"),
              tms_device("V2.TMS")});
  // Makes a mistaken pass visible: one that saw no members would command mode 4 to the local TMS,
  // which is reported at 0 next.
  h.c.online("BMS", false);
  h.c.report("TMS", "TmsMode", 0);
  // Two virtual controllers and a third member of another type, placed last so that the edit's
  // pop_back removes that one.
  vb::test::spit(h.c.site().root.path("/app/config/ems_lc_list.json"), R"({"devices":[
      {"no":"V1","name":"a","sn":"S1","type":"vlc","disabled":0,"ipaddr":"10.0.0.1"},
      {"no":"V2","name":"b","sn":"S2","type":"vlc","disabled":0,"ipaddr":"10.0.0.2"},
      {"no":"L3","name":"c","sn":"S3","type":"lc","disabled":0,"ipaddr":"10.0.0.3"}]})");
  ASSERT_EQ(load_lc_list(), 0);
  struct GroupControl {  // the group sums walk the members
    // The initializer reads the old value before the constructor's body sets the 1; the destructor
    // puts it back.
    int saved = get_cabinet_info()->en_lc_ctrl;
    GroupControl() { get_cabinet_info()->en_lc_ctrl = 1; }
    ~GroupControl() { get_cabinet_info()->en_lc_ctrl = saved; }
  } group_control;
  // A failed ASSERT returns from the test at once. This guard then stops the heat thread while the
  // site it works on still exists; on the normal path it is a second stop after the explicit one.
  struct StopHeat {
    ~StopHeat() { heat_management_stop(); }
  } stop_heat;

  // Both threads keep pace with the passes: so many changes and walks per pass.
  constexpr int kChanges = 200, kWalks = 200, kPerPass = 10;
  std::atomic<int> passes{0}, changes{0}, walks{0};
  std::atomic<bool> torn{false};
  // Step i waits until ten times the passes reach i: step 0 runs at once, steps 1 to 10 after the
  // first pass, and step 199 after the 20th. The stop token ends the wait if the test leaves
  // early, as no further pass would then come.
  auto pace = [&passes](int i, const std::stop_token &stop) {
    while (passes.load() * kPerPass < i && !stop.stop_requested()) std::this_thread::yield();
  };
  std::jthread changer([&](std::stop_token stop) {
    // The counter is stored after the step's work, so it tells how many changes are finished, not
    // begun.
    for (int i = 0; i < kChanges && !stop.stop_requested(); ++i, changes = i) {
      pace(i, stop);
      // Even steps load and odd ones edit, on this one thread, so each edit finds the three
      // members of the file and leaves two. The last step, 199, is odd.
      if (i % 2 == 0)
        load_lc_list();  // the three of the file
      else
        vb::lc_list_edit([](std::vector<lc_it> &m) {  // two
          m.pop_back();
          m[0].disabled ^= 1;
        });
    }
  });
  std::jthread walker([&](std::stop_token stop) {
    for (int i = 0; i < kWalks && !stop.stop_requested(); ++i, walks = i) {
      pace(i, stop);
      // The results do not matter; these calls are made for their walks over the list while it is
      // being replaced.
      update_phase_power(1);
      set_alarm_cnt(0);
      static_cast<void>(get_cur_power());
      const std::size_t n = vb::lc_list_snapshot().size();
      // The file gives three members and the edit two; any other size is a list caught halfway.
      if (n != 2 && n != 3) torn = true;
    }
  });
  // Started after the two threads, whose further steps wait for its passes, so the changes and
  // walks are spread over the whole run.
  ASSERT_EQ(heat_management_main(0), 0);
  while (changes.load() < kChanges || walks.load() < kWalks) {
    ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
    // Counted once the thread sleeps again, so a finished pass releases the next ten steps of each
    // thread before the clock moves on by one period of 10 s.
    ++passes;
    h.c.advance_s(10);
  }
  ASSERT_TRUE(h.c.clock.clock->wait_for_sleepers(1));
  // The heat thread ends before the writes are applied and judged, so no pass can add to them.
  heat_management_stop();
  changer.join();
  walker.join();

  EXPECT_GE(passes.load(), kChanges / kPerPass);
  EXPECT_FALSE(torn) << "a walk saw a list neither of the file nor of the edit";
  h.c.apply();
  // The reported 0 is still there only if no pass sent the 4.
  EXPECT_EQ(h.c.field("TMS", "TmsMode"), 0) << "a pass took the cabinet for one without members";
  EXPECT_EQ(vb::lc_list_snapshot().size(), 2u) << "the last change was an edit";
  ASSERT_TRUE(h.c.settled());
  // A pass without members would have stored the 4 here as well; passes with members leave the
  // fixture's 0 alone.
  EXPECT_EQ(h.c.ems_value("TMSCtrlState"), 0);
}

}  // namespace
