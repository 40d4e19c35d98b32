// The operator's path through the whole program in-process: the start-up
// on the demo site against the site simulator, an "EMS.SetPower" written
// through the tag interface reaching the PCS set-point register, and a BMS
// warning raised in the simulator bringing it back to 0.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/main_loop.h"
#include "app/startup.h"
#include "meter/site_sim_fixture.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/shutdown.h"
#include "settings/process.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

using vb::test::SimDevice;

namespace {

// The PCS set-point register (kW x 10, two registers high word first).
int32_t set_point(const vb::test::SiteSim &sim) {
  int32_t v = INT32_MIN;
  sim.read_i32(SimDevice::pcs, 4, &v);
  return v;
}

}  // namespace

TEST(OperatorPath, SetPowerReachesThePcsRegisterAndABmsWarningStopsIt) {
  vb::test::TempRoot root;
  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  vb::test::ScopedEnv port("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
  vb::test::CommandServer server(broker.port());
  ASSERT_TRUE(server.ready());
  vb::test::SiteSim sim;
  ASSERT_TRUE(sim.ready());
  sim.install(500);
  sim.install_settings();

  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  pcs_ctrl_var_set_defaults(var);
  var->enable_ems = true;
  snprintf(var->net_node, sizeof var->net_node, "lo");
  ASSERT_EQ(cmd_client_init("cmdclient"), 0);
  ASSERT_EQ(ems_init(var), 0);
  vantor_bridge_t *rootdb = var->device_layer_ptr;
  ASSERT_NE(rootdb, nullptr);

  // The main loop copies the settings into the "EMS" tags and runs.
  std::thread loop([&] { ems_loop(var); });
  struct Stop {
    pcs_ctrl_var_t *var;
    std::thread &loop;
    ~Stop() {
      var->rx_sig = 1;
      vb::request_shutdown();
      if (loop.joinable()) loop.join();
      ems_stop(var, 0);
      vb::reset_shutdown_for_test();
    }
  } stop{var, loop};
  auto tag = [&](const char *key) { return find_tag_by_name(rootdb, key); };
  // Manual mode, limits of 100 kW each way (the demo's settings), the BMS
  // polled.
  ASSERT_TRUE(vb::test::eventually(
      [&] {
        return tag("EMS.dischargeMaxPower")->read_cache.to_int() == 100 &&
               tag("EMS.EnBmsAlarm")->read_cache.to_int() == 1 && tag("BMS.Online")->read_cache.to_int() == 1;
      },
      std::chrono::seconds(15)))
      << tag("EMS.dischargeMaxPower")->read_cache.to_int() << " " << tag("EMS.EnBmsAlarm")->read_cache.to_int() << " "
      << tag("BMS.Online")->read_cache.to_int();
  tag_value_t v{};
  v.type = TYPE_TAG_FLOAT;
  v.value.to_float = 50.0;
  ASSERT_EQ(write_data_to_tag_by_name(rootdb, "EMS.SetPower", &v), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return set_point(sim) == 500; }, std::chrono::seconds(10)))
      << "set-point register " << set_point(sim);

  // A low cell-voltage warning prohibits discharging: the set-point goes to 0.
  ASSERT_TRUE(sim.write(SimDevice::bms, 2, 0x10));
  EXPECT_TRUE(vb::test::eventually([&] { return set_point(sim) == 0; }, std::chrono::seconds(10)))
      << "set-point register " << set_point(sim);
  EXPECT_TRUE(vb::test::eventually([&] { return tag("EMS.ProhibiteDisc")->read_cache.to_int() == 1; }));
}
