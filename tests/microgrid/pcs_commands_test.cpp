// The verified PCS switching: sends, resend periods and give-up on the
// manual clock (each walk on its own thread), the automatic turn-off, the
// master/slave writes, the cabinet-tag walks and the generic
// write-and-verify.
// The site builder first: the hook table's namespace vb::microgrid would
// hide the model's ::microgrid inside its vb::test helpers.
#include "microgrid/micro_site.h"
#include "microgrid/pcs_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "microgrid/engine_support.h"
#include "settings/cabinet.h"

namespace {

using microgrid::microgrid_cfg;
using microgrid::microgrid_ctrl;
using vb::test::group_dev;
using vb::test::group_of;
using vb::test::groups_file;
using vb::test::MicroSite;
using vb::test::PeDevice;
using vb::test::Writes;

// The cabinet device of a master/slave site: its own switch tags.
PeDevice cabinet_device(const std::string &no) {
  return {no, "", {{"OnOff", "int"}, {"SetConnect", "int"}}, "", "CAB"};
}

// A DC site of one cabinet with PCS "PC_P1" and "PC_P2"; master/slave with
// cabinet "PC_CAB1" when asked.
struct SwitchSite {
  explicit SwitchSite(bool master_slave = false) : s(devices(master_slave)) {
    const std::string ident = master_slave ? R"(,"mp":"PC_CAB1","mpd":"cabinet 1")" : "";
    s.write_groups(groups_file({group_of({group_dev("PC_P1", "PCS", ident), group_dev("PC_P2", "PCS")})}));
    EXPECT_EQ(s.load(), 0);
    microgrid_cfg.mode_microgrid = MODE_MICROGRID_DC;
    get_cabinet_info()->ctrl_mode = master_slave ? 1 : 0;
    for (const char *p : {"PC_P1", "PC_P2"}) {
      s.cab.report(p, "RunState", 0);
      s.cab.report(p, "Connect", 0);
    }
    s.cab.apply();
    microgrid::pcs_auto_reset_for_test();
  }
  // The site's devices; the cabinet device only on a master/slave site (the
  // test program's channel holds a limited number of devices).
  static std::vector<PeDevice> devices(bool master_slave) {
    std::vector<PeDevice> d{vb::test::pcs_device("PC_P1"), vb::test::pcs_device("PC_P2")};
    if (master_slave) d.push_back(cabinet_device("PC_CAB1"));
    return d;
  }
  // Both PCS off and off-grid again, the automatic turn-off forgotten.
  void reset() {
    for (const char *p : {"PC_P1", "PC_P2"}) {
      s.cab.report(p, "RunState", 0);
      s.cab.report(p, "Connect", 0);
    }
    s.cab.apply();
    microgrid::pcs_auto_reset_for_test();
  }
  ~SwitchSite() {
    get_cabinet_info()->ctrl_mode = 0;
    microgrid_ctrl.pcs_auto_turn = 0;
    microgrid_ctrl.pcs_exp_power_actual = 0.0;
    microgrid::pcs_auto_reset_for_test();
  }
  vb::ManualClock &clk() { return *s.cab.clock.clock; }

  MicroSite s;
};

// The seconds at which tag was written, and how often at each.
using SendTimes = std::map<double, int>;

// The walk's writes of tag, applied at every tick; after each tick the
// PCS report `report` (its value from confirm_s on; before that the tag
// is put back to `before`, as a PCS that ignores the command would).
struct Recorder {
  SwitchSite &site;
  std::string tag;         // the command tag written
  std::string report;      // the tag the PCS report
  double before, after;    // the report before and from confirm_s
  double confirm_s;        // < 0: never
  SendTimes sends;
  void operator()(double t) {
    for (const vb::test::Write &w : site.s.cab.apply())
      if (w.tag == tag) ++sends[t];
    const double v = confirm_s >= 0 && t >= confirm_s ? after : before;
    for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, report, v);
  }
};

struct WalkCase {
  const char *name;
  bool connect;        // the connect walk, else on/off
  int64_t step_ms;     // length of one check iteration
  double confirm_s;    // when the PCS follow; < 0 never
  std::vector<double> sends;  // seconds of the sends (each to both PCS)
  bool ok;
  double end_s;        // when the walk returned
};

TEST(PcsCommands, VerifiedWalksResendAfterTheirPeriodAndGiveUpAt120s) {
  const WalkCase cases[] = {
      {"on at 45 s", false, 1000, 45, {0, 30}, true, 45},
      {"on never", false, 1000, -1, {0, 30, 60, 90}, false, 120},
      {"on never, 1.5 s checks", false, 1500, -1, {0, 30, 60, 90}, false, 120},
      {"connect at 45 s", true, 1000, 45, {0, 20, 40}, true, 45},
      {"connect never", true, 1000, -1, {0, 20, 40, 60, 80, 100}, false, 120},
      // Whole seconds 19 and 21: a multiple-of-20 rule would skip the resend.
      {"connect never, 1.5 s checks", true, 1500, -1, {0, 21, 42, 63, 84, 105}, false, 120},
  };
  SwitchSite site;
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.name);
    site.reset();
    Recorder rec{site, c.connect ? "Connect" : "StartStop", c.connect ? "Connect" : "RunState", 0, 1, c.confirm_s, {}};
    double end = 0;
    const int ret = vb::test::run_stepped(
        site.clk(), c.step_ms, [&] { return c.connect ? microgrid::set_pcs_connect(1) : microgrid::set_pcs_onoff(1); },
        [&](double t) {
          rec(t);
          end = t;
        });
    EXPECT_EQ(ret == 0, c.ok) << ret;
    SendTimes want;
    for (double t : c.sends) want[t] = 2;
    EXPECT_EQ(rec.sends, want);
    EXPECT_NEAR(end, c.end_s, c.step_ms / 1000.0) << "returned at the first check after the change or the limit";
  }
}

TEST(PcsCommands, AllPcsAlreadyOnSendsNothing) {
  SwitchSite site;
  for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, "RunState", 1);
  Writes writes;
  EXPECT_EQ(vb::test::run_stepped(site.clk(), 1000, [] { return microgrid::set_pcs_onoff(1); },
                                  [&](double) {
                                    for (const vb::test::Write &w : site.s.cab.apply()) writes.push_back(w);
                                  }),
            0);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(microgrid_ctrl.onoff.load(), 1);
  EXPECT_EQ(site.s.business("PCS 设置开关机已[1]"), 1);
}

TEST(PcsCommands, FailedSwitchIsLoggedAsLeadingToAbnormal) {
  SwitchSite site;
  const int ret = vb::test::run_stepped(site.clk(), 1000, [] { return microgrid::set_pcs_onoff(1); });
  EXPECT_NE(ret, 0);
  EXPECT_EQ(site.s.business("PCS 设置开关机失败  设置目标[1]  0:关机 1:开机> 将会进状态异常"), 1);
}

TEST(PcsCommands, NeitherDcNorAcSiteFailsAtOnce) {
  SwitchSite site;
  microgrid_cfg.mode_microgrid = 0;
  EXPECT_EQ(microgrid::set_pcs_onoff(1), 1);
  EXPECT_EQ(microgrid::set_pcs_connect(1), 1);
  EXPECT_TRUE(site.s.cab.apply().empty());
}

// The PCS follow their on/off command at once.
struct FollowingPcs {
  SwitchSite &site;
  std::vector<int> commands;  // StartStop values, in order
  void operator()(double) {
    for (const vb::test::Write &w : site.s.cab.apply())
      if (w.tag == "StartStop") {
        commands.push_back(static_cast<int>(w.value));
        for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, "RunState", w.value);
      }
  }
};

TEST(PcsCommands, AutomaticTurnOffSwitchesIdlePcsOffAndBackOn) {
  SwitchSite site;
  for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, "RunState", 1);
  microgrid_ctrl.pcs_auto_turn = 1;
  microgrid_ctrl.pcs_auto_turn_off_time = 60;
  microgrid_ctrl.pcs_exp_power_actual = 0.4;  // 0 in whole kW
  struct Call {
    const char *name;
    int64_t advance_s;
    double expected_kw;
    int status;
    std::vector<int> commands;  // StartStop writes per PCS... both PCS: twice
  };
  const Call calls[] = {
      {"idle: timer starts", 0, 0.4, 1, {}},
      {"60 s idle: not yet more than 60", 60, 0, 1, {}},
      {"more than 60 s idle", 1, 0, 2, {}},
      {"turned off: the request to switch on becomes off", 1, 0, 2, {0, 0}},
      {"power asked again: status 0, still off this call", 1, 50, 0, {}},
      {"next call switches them on", 1, 50, 0, {1, 1}},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    site.clk().advance(c.advance_s * 1000);
    microgrid_ctrl.pcs_exp_power_actual = c.expected_kw;
    FollowingPcs pcs{site, {}};
    EXPECT_EQ(vb::test::run_stepped(site.clk(), 1000, [] { return microgrid::set_all_pcs_onoff_tag_pcs_auto(1); },
                                    std::ref(pcs)),
              0);
    EXPECT_EQ(microgrid_ctrl.pcs_auto_statu.load(), c.status);
    EXPECT_EQ(pcs.commands, c.commands);
  }
  EXPECT_GE(site.s.business("PCS 设置开关机成功[0]"), 1);
}

TEST(PcsCommands, MasterSlaveWritesTheSiteAndCabinetSwitchesBeforeTheWalk) {
  struct Case {
    const char *name;
    int (*command)(int);
    const char *cabinet_tag, *pcs_tag, *report;
  };
  const Case cases[] = {{"on/off", microgrid::set_pcs_onoff, "OnOff", "StartStop", "RunState"},
                        {"connect", microgrid::set_pcs_connect, "SetConnect", "Connect", "Connect"}};
  SwitchSite site(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    site.reset();
    // The writes to this site's devices, in order. The "EMS" callbacks an
    // earlier test registered for the process may answer the site's "EMS"
    // write by switching a device "PCS" of an earlier site, on the "EMS"
    // channel's thread: that write is none of this site's.
    std::vector<std::string> order;
    const int ret = vb::test::run_stepped(site.clk(), 1000, [&] { return c.command(1); }, [&](double) {
      for (const vb::test::Write &w : site.s.cab.pe.apply_keyed()) {
        const std::size_t dot = w.tag.find('.');
        const std::string no = w.tag.substr(0, dot), tag = w.tag.substr(dot + 1);
        if (no != "PC_P1" && no != "PC_P2" && no != "PC_CAB1") continue;
        order.push_back(tag);
        if (tag == c.pcs_tag)
          for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, c.report, w.value);
      }
    });
    (void)ret;  // the facade leaves a master/slave cabinet's PCS to the cabinet
    ASSERT_GE(order.size(), 1u);
    EXPECT_EQ(order[0], c.cabinet_tag) << "the cabinet's switch before the PCS walk";
    ASSERT_TRUE(site.s.cab.settled());
    EXPECT_EQ(site.s.cab.ems_value(c.cabinet_tag), 1);
  }
}

// No start reaches a PCS while a stop state holds, by whichever command:
// the site's switch, the automatic walk or the cabinet-tag walk; nothing is
// sent, the command returns at once, and an off still goes out.
TEST(PcsCommands, NoStartIsSentWhileAStopHolds) {
  struct Row {
    const char *what;
    int sys_status;
    int flag;
    int (*command)(int);
    int sends;  // "StartStop" writes to each PCS
  };
  const Row rows[] = {
      {"site switch, system fault: withheld", 1, 1, microgrid::set_pcs_onoff, 0},
      {"automatic walk, system fault: withheld", 1, 1, microgrid::set_all_pcs_onoff_tag_pcs_auto, 0},
      {"site switch, system fault: an off goes out", 1, 0, microgrid::set_pcs_onoff, 1},
      {"site switch, no stop: the start goes out", 0, 1, microgrid::set_pcs_onoff, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SwitchSite site;
    for (const char *p : {"PC_P1", "PC_P2"}) site.s.cab.report(p, "RunState", 1 - r.flag);
    site.s.cab.apply();
    site.s.cab.set_ems("SysStatus", r.sys_status);
    int sends = 0;
    const int ret = vb::test::run_stepped(site.clk(), 1000, [&] { return r.command(r.flag); },
                                          [&](double) {
                                            for (const vb::test::Write &w : site.s.cab.apply()) {
                                              if (w.tag != "StartStop") continue;
                                              ++sends;
                                              for (const char *p : {"PC_P1", "PC_P2"})
                                                site.s.cab.report(p, "RunState", w.value);
                                            }
                                          });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(sends, 2 * r.sends) << "one to each PCS, or none";
    site.s.cab.set_ems("SysStatus", 0);
  }
}

TEST(PcsCommands, CabinetTagWalksFailAfter120s) {
  struct Case {
    const char *name;
    int (*walk)(int);
    const char *tag;
  };
  const Case cases[] = {{"on/off", microgrid::set_all_pcs_onoff_lc, "OnOff"},
                        {"connect", microgrid::set_all_pcs_connect_lc, "SetConnect"}};
  SwitchSite site(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    site.reset();
    SendTimes sends;
    double end = 0;
    const int ret = vb::test::run_stepped(site.clk(), 1000, [&] { return c.walk(1); }, [&](double t) {
      for (const vb::test::Write &w : site.s.cab.apply())
        if (w.tag == c.tag) ++sends[t];
      end = t;
    });
    EXPECT_EQ(ret, 1) << "a time-out is a failure";
    EXPECT_EQ(sends, (SendTimes{{0, 1}, {30, 1}, {60, 1}, {90, 1}}));
    EXPECT_DOUBLE_EQ(end, 120);
  }
}

TEST(PcsCommands, WriteAndVerifyThroughDeviceFunctions) {
  struct Case {
    const char *name;
    double initial;
    bool follows;   // the device takes the written value
    int result;
    int writes;
  };
  const Case cases[] = {
      {"already there: no write", 3, true, 0, 0},
      {"follows the first write", 0, true, 0, 1},
      {"never follows: one write per period, gives up", 0, false, 1, 3},
  };
  SwitchSite site;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    site.s.cab.report("PC_P1", "WorkMode", c.initial);
    int writes = 0;
    for (bool dbl : {false, true}) {
      SCOPED_TRACE(dbl ? "double" : "int");
      site.s.cab.report("PC_P1", "WorkMode", c.initial);
      writes = 0;
      const int ret = vb::test::run_stepped(
          site.clk(), 1000,
          [&] {
            return dbl ? microgrid::set_value_check_value_double(3, 3, "PC_P1", "set_mode", "get_mode", 2, 5)
                       : microgrid::set_value_check_value_int(3, 3, "PC_P1", "set_mode", "get_mode", 2, 5);
          },
          [&](double) {
            for (const vb::test::Write &w : site.s.cab.apply())
              if (w.tag == "WorkMode") {
                ++writes;
                if (!c.follows) site.s.cab.report("PC_P1", "WorkMode", c.initial);
              }
          });
      EXPECT_EQ(ret, c.result);
      // The double variant writes once even when the value is already there.
      EXPECT_EQ(writes, dbl && c.writes == 0 ? 1 : c.writes);
    }
  }
}

}  // namespace
