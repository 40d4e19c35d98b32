// A master's settings pushed to its members, on the cabinet fixture: three
// members (a local controller, a slave controller, a virtual local
// controller) as member devices on the fixture's field channel, the 48
// "EMS" tags watched by lcServiceDataSync as at start-up, the push thread on
// the manual clock, and the members' queued writes read back.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "adapter/business/pcs_business.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "group/group.h"
#include "group/member_entry.h"
#include "group/param_sync.h"
#include "microgrid/model/model.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

using vb::test::CabinetSite;
using vb::test::PeDevice;

namespace {

constexpr const char *kLc = "SyncLc";        // a local controller
constexpr const char *kSlave = "SyncSlave";  // a slave controller
constexpr const char *kVlc = "SyncVlc";      // a virtual local controller

constexpr int64_t kPeriodMs = 60'000;

// A member device with some of the synchronised tags, in the types of the
// members' templates.
PeDevice member_device(const std::string &no) {
  PeDevice d{no, "", {}, "", "LC"};
  for (const char *t : {"OnOff", "SetConnect", "PcsFaultReset", "EnBmsAlarm"}) d.tags[t] = "int";
  for (const char *t : {"SetPowerFactor", "SOCmax"}) d.tags[t] = "float";
  return d;
}

// "<member>.<tag>" -> the values written to it, in order.
using Pushed = std::map<std::string, std::vector<double>>;

std::string key(const char *no, const char *tag) { return std::string(no) + "." + tag; }

// The writes of one member tag (none: empty).
std::vector<double> of(const Pushed &p, const char *no, const char *tag) {
  const auto it = p.find(key(no, tag));
  return it == p.end() ? std::vector<double>{} : it->second;
}

using V = std::vector<double>;

// The master with its three members; the push stopped and its copy dropped,
// the PCS business handler unselected and the microgrid topology as it was,
// at the start and the end of each test. The cabinet settings (en_pcs_bus)
// and the tags' callbacks go back with the site.
class ParamSync : public ::testing::Test {
 protected:
  ParamSync()
      : site_({member_device(kLc), member_device(kSlave), member_device(kVlc)}),
        members_({vb::test::group::member_entry(kLc, kLc, eLC_TYPE_LC, "10.0.0.1"),
                  vb::test::group::member_entry(kSlave, kSlave, eLC_TYPE_EMS, "10.0.0.2"),
                  vb::test::group::member_entry(kVlc, kVlc, eLC_TYPE_VLC, "0.0.0.0")}),
        saved_mode_(microgrid::get_microgrid_cfg_var()->mode_microgrid.load()),
        saved_sts_(microgrid::get_microgrid_cfg_var()->en_sts.load()) {
    vb::group::param_sync_reset_for_test();
    pcs_business_reset_for_test();
    topology(MODE_MICROGRID_NONE, 0);
    get_cabinet_info()->en_pcs_bus = 0;
    // As the start-up registers it: a refresh callback on the 48 tags.
    collector_flush_variant_monitor_add(get_pcs_ctrl_var(), lc_server_sync_tag, LC_SERVER_SYNC_TAG_SIZE,
                                        lcServiceDataSync);
    (void)pushed();
  }
  ~ParamSync() override {
    vb::group::param_sync_reset_for_test();
    pcs_business_reset_for_test();
    topology(saved_mode_, saved_sts_);
  }

  static void topology(int mode, int sts) {
    microgrid::get_microgrid_cfg_var()->mode_microgrid = mode;
    microgrid::get_microgrid_cfg_var()->en_sts = sts;
  }
  vb::ManualClock &clock() { return *site_.clock.clock; }

  // The member writes queued since the last call, applied (so that a
  // member's tag then holds what it was sent).
  Pushed pushed() {
    Pushed out;
    for (const vb::test::Write &w : site_.pe.apply_keyed()) out[w.tag].push_back(w.value);
    return out;
  }
  // Starts the push and waits for its first pass: done once it sleeps.
  void start() {
    ASSERT_EQ(parameterSynchronizationIni(), 0);
    ASSERT_TRUE(clock().wait_for_sleepers(1)) << "the push sleeps after its first pass";
  }
  // One period on: the next pass done.
  void period() {
    clock().advance(kPeriodMs);
    ASSERT_TRUE(clock().wait_for_sleepers(1)) << "the push sleeps again";
  }
  // Stores the "EMS" tag as a write from outside would: through the "EMS"
  // channel, whose thread runs the tag's callbacks.
  void store(const char *tag, double v) {
    if (site_.ems_tag(tag)->data_type == TYPE_TAG_INT)
      dev_set_dev_tag_int("EMS", tag, static_cast<int>(v));
    else
      dev_set_dev_tag_float("EMS", tag, v);
    ASSERT_TRUE(site_.settled());
  }
  static void disable(int index, int disabled) {
    vb::lc_list_edit([=](std::vector<lc_it> &l) { l[static_cast<std::size_t>(index)].disabled = disabled; });
  }

  CabinetSite site_;
  vb::ScopedLcList members_;

 private:
  int saved_mode_, saved_sts_;
};

}  // namespace

TEST_F(ParamSync, APushAtStartAndEveryMinuteToTheEnabledMembers) {
  site_.set_ems("OnOff", 1);
  site_.set_ems("SOCmax", 95.5, TYPE_TAG_FLOAT);
  disable(1, 1);
  start();
  Pushed p = pushed();
  EXPECT_EQ(of(p, kLc, "OnOff"), V{1});
  EXPECT_EQ(of(p, kLc, "SOCmax"), V{95.5}) << "a floating setting as it is";
  EXPECT_EQ(of(p, kLc, "EnBmsAlarm"), V{0});
  for (const char *t : {"OnOff", "SOCmax", "EnBmsAlarm", "SetConnect"})
    EXPECT_TRUE(of(p, kSlave, t).empty()) << "disabled: " << t;

  clock().advance(kPeriodMs - 1);
  EXPECT_EQ(clock().sleepers(), 1) << "still waiting a millisecond before the minute";
  EXPECT_TRUE(pushed().empty());
  clock().advance(1);
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  p = pushed();
  EXPECT_EQ(of(p, kLc, "OnOff"), V{1}) << "repeated to a local controller that holds it";
  EXPECT_EQ(of(p, kLc, "SOCmax"), V{95.5});
  EXPECT_TRUE(of(p, kSlave, "OnOff").empty());

  // A setting stored here goes at once, to the enabled members only.
  store("EnBmsAlarm", 1);
  p = pushed();
  EXPECT_EQ(of(p, kLc, "EnBmsAlarm"), V{1});
  EXPECT_TRUE(of(p, kSlave, "EnBmsAlarm").empty());

  // Enabled again, the member is in the next push, with the stored value.
  disable(1, 0);
  period();
  p = pushed();
  EXPECT_EQ(of(p, kSlave, "OnOff"), V{1});
  EXPECT_EQ(of(p, kSlave, "EnBmsAlarm"), V{1});
  EXPECT_EQ(of(p, kLc, "EnBmsAlarm"), V{1});
}

TEST_F(ParamSync, OneThreadThatEndsOnStop) {
  start();
  ASSERT_EQ(parameterSynchronizationIni(), 0) << "a second start";
  EXPECT_FALSE(clock().wait_for_sleepers(2, std::chrono::milliseconds(100))) << "no second thread";
  EXPECT_EQ(of(pushed(), kLc, "OnOff"), V{0}) << "one first pass";

  parameterSynchronizationStop();
  EXPECT_EQ(clock().sleepers(), 0) << "the stop ends the sleep and the thread";
  clock().advance(2 * kPeriodMs);
  EXPECT_TRUE(pushed().empty()) << "no push after the stop";
  parameterSynchronizationStop();  // again: nothing to do

  // Stored settings still reach the members at once without the thread.
  store("EnBmsAlarm", 1);
  EXPECT_EQ(of(pushed(), kLc, "EnBmsAlarm"), V{1});

  start();
  EXPECT_EQ(of(pushed(), kLc, "EnBmsAlarm"), V{1}) << "started again, it pushes at once";
}

TEST_F(ParamSync, WhatThePeriodicPushLeavesOut) {
  const struct {
    const char *what;
    int mode, sts, fault_reset;
    bool connect_pushed, reset_pushed;
  } cases[] = {
      {"no microgrid: everything", MODE_MICROGRID_NONE, 1, 0, true, true},
      {"AC microgrid with a switch: no connect command", MODE_MICROGRID_AC, 1, 0, false, true},
      {"DC microgrid with a switch: no connect command", MODE_MICROGRID_DC, 1, 0, false, true},
      {"AC microgrid without a switch: the connect command too", MODE_MICROGRID_AC, 0, 0, true, true},
      {"a fault reset standing at 1 is not repeated", MODE_MICROGRID_NONE, 0, 1, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    topology(c.mode, c.sts);
    site_.set_ems("SetConnect", 1);
    site_.set_ems("PcsFaultReset", c.fault_reset);
    ASSERT_EQ(lc_server_sync_data_init(), 0);
    parameterSyncFlush();
    const Pushed p = pushed();
    for (const char *no : {kLc, kSlave}) {
      EXPECT_EQ(of(p, no, "SetConnect"), c.connect_pushed ? V{1} : V{}) << no;
      EXPECT_EQ(of(p, no, "PcsFaultReset"), c.reset_pushed ? V{static_cast<double>(c.fault_reset)} : V{}) << no;
      EXPECT_EQ(of(p, no, "OnOff"), V{0}) << no << ": the rest as always";
    }
  }
}

TEST_F(ParamSync, WithASwitchTheConnectCommandGoesDownOnlyWhenStored) {
  topology(MODE_MICROGRID_AC, 1);
  start();
  Pushed p = pushed();
  EXPECT_TRUE(of(p, kLc, "SetConnect").empty());
  EXPECT_EQ(of(p, kLc, "OnOff"), V{0});

  store("SetConnect", 1);
  p = pushed();
  EXPECT_EQ(of(p, kLc, "SetConnect"), V{1});
  EXPECT_EQ(of(p, kSlave, "SetConnect"), V{1});
  EXPECT_EQ(of(p, kVlc, "SetConnect"), V{1});

  period();
  p = pushed();
  EXPECT_TRUE(of(p, kLc, "SetConnect").empty()) << "not repeated";
  EXPECT_EQ(of(p, kLc, "OnOff"), V{0});
}

TEST_F(ParamSync, AFaultResetIsSentOnceAndItsEndRepeats) {
  start();
  EXPECT_EQ(of(pushed(), kLc, "PcsFaultReset"), V{0});

  store("PcsFaultReset", 1);
  Pushed p = pushed();
  EXPECT_EQ(of(p, kLc, "PcsFaultReset"), V{1}) << "at once";
  EXPECT_EQ(of(p, kSlave, "PcsFaultReset"), V{1});
  for (int i = 0; i < 2; ++i) {
    period();
    p = pushed();
    EXPECT_TRUE(of(p, kLc, "PcsFaultReset").empty()) << "not repeated, pass " << i;
    EXPECT_TRUE(of(p, kSlave, "PcsFaultReset").empty());
  }

  store("PcsFaultReset", 0);
  EXPECT_EQ(of(pushed(), kLc, "PcsFaultReset"), V{0});
  period();
  p = pushed();
  EXPECT_EQ(of(p, kLc, "PcsFaultReset"), V{0}) << "0 is repeated";
  EXPECT_EQ(of(p, kSlave, "PcsFaultReset"), V{0});
}

TEST_F(ParamSync, APowerFactorKeepsItsFraction) {
  site_.set_ems("SetPowerFactor", 0.95, TYPE_TAG_FLOAT);
  start();
  EXPECT_EQ(of(pushed(), kLc, "SetPowerFactor"), V{0.95}) << "from the start of the process";

  store("SetPowerFactor", 0.9);
  EXPECT_EQ(of(pushed(), kLc, "SetPowerFactor"), V{0.9}) << "at once";
  period();
  EXPECT_EQ(of(pushed(), kLc, "SetPowerFactor"), V{0.9}) << "and periodically";

  store("SetPowerFactor", 0.95);
  Pushed p = pushed();
  EXPECT_EQ(of(p, kLc, "SetPowerFactor"), V{0.95});
  EXPECT_EQ(of(p, kSlave, "SetPowerFactor"), V{0.95});
  period();
  EXPECT_EQ(of(pushed(), kSlave, "SetPowerFactor"), V{0.95});
}

TEST_F(ParamSync, WithThePcsBusinessHandlerOnOffAndConnectStayHere) {
  get_cabinet_info()->en_pcs_bus = 1;
  ASSERT_EQ(pcs_business_init(), 0) << "the built-in handler";
  ASSERT_EQ(lc_server_sync_data_init(), 0);  // OnOff and SetConnect 0 in the copy

  store("OnOff", 1);
  EXPECT_EQ(site_.business("PCS业务[def]设置开关机:1"), 1) << "handed to the business handler";
  store("SetConnect", 1);
  EXPECT_EQ(site_.business("PCS业务[def]设置并离网:1"), 1);
  EXPECT_TRUE(pushed().empty()) << "nothing to the members";

  store("EnBmsAlarm", 1);
  EXPECT_EQ(of(pushed(), kLc, "EnBmsAlarm"), V{1}) << "the other settings go down as always";

  parameterSyncFlush();
  const Pushed p = pushed();
  EXPECT_EQ(of(p, kLc, "OnOff"), V{0}) << "the copy kept its value";
  EXPECT_EQ(of(p, kLc, "SetConnect"), V{0});
  EXPECT_EQ(of(p, kLc, "EnBmsAlarm"), V{1});

  // Without the setting the commands go to the members, not the handler.
  get_cabinet_info()->en_pcs_bus = 0;
  store("OnOff", 0);
  EXPECT_EQ(of(pushed(), kLc, "OnOff"), V{0});
  EXPECT_EQ(site_.business("PCS业务[def]设置开关机:0"), 0);
}

TEST_F(ParamSync, AVirtualControllerIsNotSentWhatItsTagHolds) {
  site_.set_ems("OnOff", 1);
  site_.set_ems("SOCmax", 90, TYPE_TAG_FLOAT);
  site_.set_ems("SetPowerFactor", 0.95, TYPE_TAG_FLOAT);
  // The members' tags as their last stores left them; SetConnect of the
  // virtual controller never stored.
  for (const char *no : {kLc, kSlave, kVlc}) {
    site_.poll(no, "OnOff", 1);
    site_.poll(no, "SOCmax", 80);
    site_.poll(no, "SetPowerFactor", 0.95);
  }
  start();
  Pushed p = pushed();
  EXPECT_TRUE(of(p, kVlc, "OnOff").empty()) << "holds 1: no new on command to its PCS";
  EXPECT_TRUE(of(p, kVlc, "SetPowerFactor").empty()) << "holds 0.95";
  EXPECT_EQ(of(p, kVlc, "SOCmax"), V{90}) << "holds another value";
  EXPECT_EQ(of(p, kVlc, "SetConnect"), V{0}) << "a tag never stored holds nothing";
  for (const char *no : {kLc, kSlave}) {
    EXPECT_EQ(of(p, no, "OnOff"), V{1}) << no << " gets the push as it is";
    EXPECT_EQ(of(p, no, "SetPowerFactor"), V{0.95}) << no;
  }

  period();
  p = pushed();
  for (const char *t : {"OnOff", "SOCmax", "SetConnect", "SetPowerFactor", "EnBmsAlarm"})
    EXPECT_TRUE(of(p, kVlc, t).empty()) << t << ": it holds what it was sent";
  EXPECT_EQ(of(p, kLc, "OnOff"), V{1});
  EXPECT_EQ(of(p, kLc, "SOCmax"), V{90});

  // Its PCS switched off there: the next push turns it on again.
  site_.poll(kVlc, "OnOff", 0);
  period();
  EXPECT_EQ(of(pushed(), kVlc, "OnOff"), V{1});

  // A store here reaches it whatever it holds.
  store("OnOff", 1);
  p = pushed();
  EXPECT_EQ(of(p, kVlc, "OnOff"), V{1});
  EXPECT_EQ(of(p, kLc, "OnOff"), V{1});
}

TEST_F(ParamSync, ValuesThatCannotBeWrittenAreLogged) {
  site_.set_ems("OnOff", 1);
  ASSERT_EQ(lc_server_sync_data_init(), 0);
  char good[] = "EMS.OnOff";
  char no_point[] = "OnOff";
  char unknown[] = "EMS.NotSynchronised";
  tag_value_t text{};
  text.type = 2;
  text.value.to_int = 0;
  EXPECT_EQ(lcServiceDataSync(good, &text), nullptr);
  EXPECT_EQ(site_.site().program("Error in writing data, tag = EMS.OnOff:failed to register"), 1);
  EXPECT_EQ(site_.site().program("tag[EMS.OnOff] type is error"), 1);

  tag_value_t zero{};
  zero.type = TYPE_TAG_INT;
  EXPECT_EQ(lcServiceDataSync(no_point, &zero), nullptr);
  EXPECT_EQ(site_.site().program("tag[OnOff] find char '.' is NULL"), 1);
  EXPECT_TRUE(pushed().empty()) << "neither is written";
  EXPECT_EQ(clServiceDataChange(unknown, &zero), -1);
  EXPECT_EQ(clServiceDataChange(good, &text), -1);

  parameterSyncFlush();
  EXPECT_EQ(of(pushed(), kLc, "OnOff"), V{1}) << "the copy kept its value";
}
