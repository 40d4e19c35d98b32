// A linkage rule against the site simulator on the real clock: its
// condition is the BMS's spare discrete input, its action the BMS's spare
// coil. The coil follows the input through the channel's write path. The
// simulator's registers are the judge; every wait is a generous deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "meter/modbus_channel.h"
#include "meter/site_sim_fixture.h"
#include "platform/log.h"
#include "settings/process.h"
#include "strategy/linkage.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"

using vb::test::SimDevice;
using vb::test::SiteSim;

namespace {

constexpr int kSpareInputKnob = 12;  // BMS holding register of the input's state
constexpr int kSpareCoil = 1;        // BMS coil address

class LinkedSite {
 public:
  LinkedSite() : saved_level_(g_ems_log_level) {
    g_ems_log_level = LOG_NOTICE;  // the rule's action trace
    EXPECT_TRUE(sim_.ready());
    std::snprintf(get_pcs_ctrl_var()->net_node, sizeof get_pcs_ctrl_var()->net_node, "lo");
    sim_.install(200);
    meter_register_channel_functions();
    EXPECT_EQ(load_device_cfg(site_.var, vb_path("/app/config/device_config.json").c_str(), 1), 0);
    vantor_bridge_later_handle();
  }
  ~LinkedSite() {
    automatic_deinit();
    g_ems_log_level = saved_level_;
    for (std::size_t i = 0; i < site_.var->channels.size(); ++i) vb::tagdb::stop_channel_thread(site_.var->channels[i]);
  }
  // The rules load before the channels start, as at start-up.
  void start(const std::string &rules) {
    const std::string path = vb_path("/app/config/automatic_control.json");
    vb::test::spit(path, rules);
    EXPECT_NE(automatic_init(path.c_str()), nullptr);
    for (std::size_t i = 0; i < site_.var->channels.size(); ++i)
      EXPECT_EQ(vb::tagdb::start_channel_thread(site_.var->channels[i]), 0);
  }
  bool coil_becomes(int want) {
    return vb::test::eventually([&] { return sim_.coil(SimDevice::bms, kSpareCoil) == want; },
                                std::chrono::seconds(20));
  }
  SiteSim &sim() { return sim_; }
  vb::test::Site &site() { return site_; }

 private:
  vb::test::Site site_;  // first: its root holds the copied files
  SiteSim sim_;
  int saved_level_;
};

}  // namespace

TEST(LinkageSite, TheSpareCoilFollowsTheSpareInput) {
  LinkedSite s;
  s.start(R"([{"name":"BMS.SpareCoil","reset":1,"resetValue":0,"conditionInfo":[{"actVal":1,"conditionList":[
      {"and_list":[{"name":"BMS.SpareInput","condition":"=","value":1}]}]}]}])");
  ASSERT_TRUE(s.coil_becomes(0)) << "the first poll of the open input resets the coil";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(s.sim().write(SimDevice::bms, kSpareInputKnob, 1));
    ASSERT_TRUE(s.coil_becomes(1)) << "input closed";
    ASSERT_TRUE(s.sim().write(SimDevice::bms, kSpareInputKnob, 0));
    ASSERT_TRUE(s.coil_becomes(0)) << "input open";
  }
  EXPECT_GE(s.site().program("BMS.SpareCoil strigger check BMS.SpareInput  ->1 "), 2);
}
