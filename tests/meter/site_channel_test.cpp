// The Modbus channels of the demo site against the site simulator: the
// tags follow the simulated registers, queued writes go out and are read
// back, a frozen simulator ends the call after six failures and polling
// recovers, a simulator that goes away ends the call at once and the writes
// queued meanwhile go out when it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "meter/modbus_channel.h"
#include "meter/site_sim_fixture.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

using vb::test::SimDevice;
using vb::test::SiteSim;

namespace {

class SimChannels {
 public:
  explicit SimChannels(std::vector<std::string> knobs = {}) : sim_(std::move(knobs)) {
    EXPECT_TRUE(sim_.ready());
    // The grid meter would be shared over this interface once cabinets share meters.
    std::snprintf(get_pcs_ctrl_var()->net_node, sizeof get_pcs_ctrl_var()->net_node, "lo");
    sim_.install(200);
    load_device_cfg(site_.var, vb_path("/app/config/device_config.json").c_str(), 1);
    vantor_bridge_later_handle();
    meter_register_channel_functions();
    for (std::size_t i = 0; i < site_.var->channels.size(); ++i)
      EXPECT_EQ(vb::tagdb::start_channel_thread(site_.var->channels[i]), 0);
  }
  ~SimChannels() {
    sim_.thaw();
    for (std::size_t i = 0; i < site_.var->channels.size(); ++i) vb::tagdb::stop_channel_thread(site_.var->channels[i]);
  }

  double value(const std::string &key) const {
    const tag_t *t = site_.tag(key);
    if (t == nullptr) return NAN;
    return t->data_type == TYPE_TAG_INT ? static_cast<double>(t->read_cache.to_int()) : t->read_cache.to_float();
  }
  bool near(const std::string &key, double want, double tol = 0.011, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return vb::test::eventually([&] { return std::fabs(value(key) - want) <= tol; }, limit);
  }
  int write(const std::string &key, double v) {
    tag_t *t = site_.tag(key);
    if (t == nullptr) return -1;
    tag_value_t tv{};
    tv.type = t->data_type;
    if (t->data_type == TYPE_TAG_INT)
      tv.value.to_int = static_cast<int64_t>(v);
    else
      tv.value.to_float = v;
    return write_data_to_tag_by_name(site_.var, key.c_str(), &tv);
  }
  channel_t *channel(SimDevice d) const { return site_.channel(sim_.channel(d)); }
  SiteSim &sim() { return sim_; }
  vb::test::Site &site() { return site_; }

 private:
  vb::test::Site site_;  // first: its root holds the copied files
  SiteSim sim_;
};

}  // namespace

TEST(SiteChannels, TagsFollowTheSimulatedRegisters) {
  SimChannels s;
  // Knobs of the plant: load 75 kW and 12 kvar, no PV; the PCS is off, so
  // the grid takes all of it.
  ASSERT_TRUE(s.sim().write_float(SimDevice::meter, 0, 75.0f));
  ASSERT_TRUE(s.sim().write_float(SimDevice::meter, 2, 12.0f));
  ASSERT_TRUE(s.sim().write_float(SimDevice::meter, 4, 0.0f));
  struct Point {
    const char *key;
    double want;
    double tol;
  };
  const Point points[] = {
      {"GRID_METER.ActivePower", 75.0, 0.01},  // float ABCD
      {"GRID_METER.ReactivePower", 12.0, 0.01},  // int CDAB, scale 0.001
      {"GRID_METER.AphaseActivePower", 25.0, 0.11},  // int AB, scale 0.1
      {"GRID_METER.Frequency", 50.0, 0.011},   // uint AB, scale 0.01
      {"BMS.SOC", 50.0, 0.11},                 // uint AB, scale 0.1
      {"BMS.SOH", 98.0, 0.5},
      {"BMS.RackMaxChargeCur", 150.0, 0.11},
      {"BMS.RackChgCap", 100.0, 0.11},         // uint CDAB, scale 0.1
      {"BMS.RackDsgCap", 98.0, 0.11},          // int ABCD, scale 0.1 (capacity x SOH x SOC)
      {"BMS.CellVolHighWarn2", 0, 0},          // a bits field
      {"PCS.RunStatu", 0, 0},
  };
  for (const Point &p : points) EXPECT_TRUE(s.near(p.key, p.want, p.tol)) << p.key << " shows " << s.value(p.key);
  // A warning bit raised in the simulator reaches its tag alone.
  ASSERT_TRUE(s.sim().write(SimDevice::bms, 2, 0x10));
  EXPECT_TRUE(s.near("BMS.CellVolLowWarn2", 1, 0));
  EXPECT_EQ(s.value("BMS.CellVolHighWarn2"), 0);
  EXPECT_GT(s.value("GRID_METER.ActiveEnergy"), 0) << "uint ABCD, scale 0.01";
  for (SimDevice d : {SimDevice::meter, SimDevice::pcs, SimDevice::bms}) EXPECT_GT(s.channel(d)->s.load(), 0);
}

TEST(SiteChannels, QueuedWritesGoOutAsSingleOrMultipleRegistersAndAreReadBack) {
  SimChannels s;
  ASSERT_TRUE(s.near("PCS.RunStatu", 0, 0));
  ASSERT_EQ(s.write("PCS.WorkMode", 3), 0);       // one register: function code 6
  ASSERT_EQ(s.write("PCS.ActPowSet", 42.5), 0);   // int ABCD, scale 0.1: function code 16
  ASSERT_EQ(s.write("PCS.ReactPowSet", -7.5), 0);  // int CDAB
  uint16_t mode = 0;
  EXPECT_TRUE(vb::test::eventually([&] { return s.sim().read(SimDevice::pcs, 1, 1, &mode) && mode == 3; }));
  int32_t set = 0;
  EXPECT_TRUE(vb::test::eventually([&] { return s.sim().read_i32(SimDevice::pcs, 4, &set) && set == 425; }));
  uint16_t q[2] = {};
  EXPECT_TRUE(vb::test::eventually([&] {
    return s.sim().read(SimDevice::pcs, 6, 2, q) && static_cast<int32_t>((uint32_t(q[1]) << 16) | q[0]) == -75;
  })) << "low word first";
  EXPECT_TRUE(s.near("PCS.WorkMode", 3, 0));
  EXPECT_TRUE(s.near("PCS.ActPowSet", 42.5, 0.01));
  EXPECT_TRUE(s.near("PCS.ReactPowSet", -7.5, 0.01));
}

TEST(SiteChannels, AFrozenSimulatorEndsTheCallAfterSixFailuresAndPollingRecovers) {
  SimChannels s;
  ASSERT_TRUE(s.near("BMS.SOC", 50.0, 0.11));
  channel_t *bms = s.channel(SimDevice::bms);
  s.site().cap.clear();
  s.sim().freeze();
  // Six time-outs of 200 ms, then the call ends and closes its transport.
  EXPECT_TRUE(vb::test::eventually([&] { return bms->s.load() == -1; }, std::chrono::seconds(10)));
  // One ERR line for the episode, naming the reason; the repeats go at DEBUG.
  EXPECT_EQ(s.site().program("[dev:BMS] :modbus read error"), 1);
  for (const vb::LogLine &l : s.site().cap.lines(vb::LOG_STREAM_PROGRAM)) {
    if (l.text.find("[dev:BMS] :modbus read error") == std::string::npos) continue;
    EXPECT_NE(l.text.find("[ERR]"), std::string::npos) << l.text;
    EXPECT_NE(l.text.find("; function code "), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(": timeout, no reply"), std::string::npos) << l.text;
  }
  EXPECT_EQ(s.site().business("通信出现系统级IO错误"), 0) << "time-outs are not system errors";
  s.sim().thaw();
  // The restart (3 s after the end) polls again.
  EXPECT_TRUE(vb::test::eventually([&] { return bms->s.load() > 0 && s.value("BMS.Online") == 1; },
                                   std::chrono::seconds(15)));
  ASSERT_TRUE(s.sim().write(SimDevice::bms, 2, 0x01));
  EXPECT_TRUE(s.near("BMS.CellVolHighWarn2", 1, 0, std::chrono::seconds(10)));
}

TEST(SiteChannels, ASimulatorThatGoesAwayEndsTheCallAtOnceAndQueuedWritesGoOutWhenItIsBack) {
  SimChannels s;
  ASSERT_TRUE(s.near("PCS.Online", 1, 0, std::chrono::seconds(10))) << "the PCS is polled";
  channel_t *pcs = s.channel(SimDevice::pcs);
  s.site().cap.clear();
  s.sim().stop();
  EXPECT_TRUE(vb::test::eventually([&] { return pcs->s.load() == -1; }, std::chrono::seconds(3)))
      << "a closed connection ends the call at once";
  EXPECT_GE(s.site().business("通信出现系统级IO错误"), 1);
  // Written while the simulator is gone (its connections are refused).
  ASSERT_EQ(s.write("PCS.WorkMode", 2), 0);
  s.sim().start_again();
  ASSERT_TRUE(s.sim().ready());
  uint16_t mode = 0;
  EXPECT_TRUE(vb::test::eventually([&] { return s.sim().read(SimDevice::pcs, 1, 1, &mode) && mode == 2; },
                                   std::chrono::seconds(15)))
      << "the queued write is sent once the simulator is back";
  EXPECT_TRUE(s.near("PCS.WorkMode", 2, 0));
}
