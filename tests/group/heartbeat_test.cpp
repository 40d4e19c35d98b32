// The slave side of the master heartbeat as cycle tables: the master's
// writes of "EmsHeartbeat", the silence detector every 5 s, and the main
// loop's reaction on the "EMS" tags, the cabinet's slave flag and the
// master-lost bit of the system status word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ems/protected_site.h"
#include "ems/protections.h"
#include "group/group.h"
#include "group/heartbeat.h"
#include "settings/cabinet.h"
#include "settings/process.h"

namespace {

constexpr uint32_t kMasterLostBit = 1u << 13;

// One cycle: a step ("write N": the master writes N; "check": the 5 s
// detector runs; "pass": nothing more), then one main-loop pass with
// "ControlMode" mode_before and the set-points 30 beforehand, and what it
// leaves.
struct Cycle {
  const char *step;
  int mode_before;    // "EMS.ControlMode" before the pass
  int connect;        // "EmsConnectState"
  int control_mode;   // "EMS.ControlMode" after the pass
  int set_power;      // "EMS.SetPower" (and "SetRePower") after the pass
  int disabled;       // "EMS.IsDisableByMaster"
  bool lost_bit;      // the master-lost bit of the system status word
};

class Heartbeat : public ::testing::Test {
 protected:
  Heartbeat() : saved_slave_(get_cabinet_info()->is_slave.load()) {
    vb::group::heartbeat_reset_for_test();
    get_cabinet_info()->is_slave = 0;
    get_pcs_ctrl_var()->cabinet_save = false;
  }
  ~Heartbeat() override {
    vb::group::heartbeat_reset_for_test();
    get_cabinet_info()->is_slave = saved_slave_;
    get_pcs_ctrl_var()->cabinet_save = false;
  }

  static int connect_state() {
    int v = -2;
    read_ems_connect_cb(nullptr, &v);
    return v;
  }
  static int counter() {
    int v = -2;
    read_ems_heartbeat_cb(nullptr, &v);
    return v;
  }
  static void write(int value) {
    int v = value;
    ASSERT_EQ(write_ems_heartbeat_cb(nullptr, &v), 0);
  }

  void run(const std::vector<Cycle> &cycles) {
    int n = 0;
    for (const Cycle &k : cycles) {
      SCOPED_TRACE("cycle " + std::to_string(++n) + ": " + k.step);
      const std::string step = k.step;
      if (step.rfind("write ", 0) == 0) write(std::stoi(step.substr(6)));
      else if (step == "check") check_ems_heartbeat(nullptr, 5);
      c.set_ems("ControlMode", k.mode_before);
      c.set_ems("SetPower", 30, TYPE_TAG_FLOAT);
      c.set_ems("SetRePower", 30, TYPE_TAG_FLOAT);
      ASSERT_EQ(check_master_ems_offline(), 0);
      ASSERT_TRUE(c.settled());
      EXPECT_EQ(connect_state(), k.connect);
      EXPECT_EQ(c.ems_value("ControlMode"), k.control_mode);
      EXPECT_EQ(c.ems_value("SetPower"), k.set_power);
      EXPECT_EQ(c.ems_value("SetRePower"), k.set_power);
      EXPECT_EQ(c.ems_value("IsDisableByMaster"), k.disabled);
      EXPECT_EQ((vb::ems::system_status_word() & kMasterLostBit) != 0, k.lost_bit);
    }
  }

  int saved_slave_;
  vb::test::Protected c;
};

}  // namespace

// A controller no master writes to changes nothing, the detector included.
TEST_F(Heartbeat, WithoutAMasterNothingChanges) {
  run({
      {"pass", 1, -1, 1, 30, 0, false},
      {"check", 1, -1, 1, 30, 0, false},
      {"check", 0, -1, 0, 30, 0, false},
  });
  EXPECT_EQ(get_cabinet_info()->is_slave.load(), 0);
  EXPECT_FALSE(get_pcs_ctrl_var()->cabinet_save.load());
}

// Writes of 1 hold manual control and make the cabinet a slave; the
// handover to manual control zeroes the set-points left from before, after
// it the master's are followed. When the writes stop, the first check that
// finds no new write loses the master: the set-points are zeroed on every
// pass and the bit is set, until the next write.
TEST_F(Heartbeat, AMasterThatFallsSilentIsLostAndFoundAgain) {
  run({
      {"write 1", 1, 1, 0, 0, 0, false},  // the handover
      {"check", 0, 1, 0, 30, 0, false},   // a write since the last check
      {"pass", 0, 1, 0, 30, 0, false},
      {"check", 0, 0, 0, 0, 0, true},  // none since: lost
      {"pass", 0, 0, 0, 0, 0, true},   // zeroed again on every pass
      {"pass", 1, 0, 1, 0, 0, true},   // and not taken back to manual
      {"write 1", 0, 1, 0, 30, 0, false},
  });
  EXPECT_EQ(get_cabinet_info()->is_slave.load(), 1);
  EXPECT_TRUE(get_pcs_ctrl_var()->cabinet_save.load()) << "the slave flag is saved";
}

// 255 disables: the flag is shown and the set-points zeroed once, and
// manual control is no longer forced; a later 1 enables again (its
// handover zeroing the set-points). Any other value counts as 1.
TEST_F(Heartbeat, TheMasterDisablesAndEnablesTheSlave) {
  run({
      {"write 255", 1, 1, 1, 0, 1, false},
      {"write 255", 1, 1, 1, 30, 1, false},  // once, on the change
      {"write 7", 1, 1, 0, 0, 0, false},
      {"write 7", 0, 1, 0, 30, 0, false},
  });
  EXPECT_EQ(get_cabinet_info()->is_slave.load(), 1);
}

TEST_F(Heartbeat, TheCounterWrapsAfter255) {
  for (int i = 0; i < 255; ++i) write(1);
  EXPECT_EQ(counter(), 255);
  write(1);
  EXPECT_EQ(counter(), 0);
  write(255);
  EXPECT_EQ(counter(), 1) << "the written value is not stored";
  EXPECT_EQ(get_ems_disable(), 1);
  EXPECT_EQ(get_ems_online(), 1);
}

// A one-second detector needs five checks without a write.
TEST_F(Heartbeat, AShorterCycleWaitsFiveSeconds) {
  write(1);
  check_ems_heartbeat(nullptr, 1);  // sees the write
  for (int i = 0; i < 4; ++i) {
    check_ems_heartbeat(nullptr, 1);
    EXPECT_EQ(get_ems_online(), 1) << i;
  }
  check_ems_heartbeat(nullptr, 1);
  EXPECT_EQ(get_ems_online(), 0);
}
