// A whole remote-access session in Modbus TCP to RTU mode, on the clock of
// the wall: the platform's "start" for a real RTU channel on a socat pair,
// the fake launcher's tunnel, the engineer's pymodbus client reading the
// device through it while the channel polls, and the "stop" that ends the
// tunnel.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "cloud/ovra2_client.h"
#include "common/json.h"
#include "frpc_bridge_rig.h"
#include "maintenance/frpc_proxy.h"
#include "platform/mqtt_session.h"
#include "support/broker.h"
#include "support/test_support.h"
#include "cloud/cloud_rig.h"

namespace {

using vb::test::eventually;
using vb::test::bridge::kReader;
using vb::test::bridge::RtuChannel;
using vb::test::modbus::PeerProcess;

const std::string kLauncher = std::string(VB_SOURCE_DIR) + "/tests/peers/frpc_launcher.py";

int command(mqtt_ovra2_var_t *v, const std::string &request) {
  vb::JsonPtr root(cJSON_Parse(request.c_str()));
  if (!root) return -100;
  return frpc_proxy_cmd(v, root.get(), cJSON_GetObjectItem(root.get(), "seq")->valueint);
}

TEST(FrpcSessionTunnel, TheEngineersModbusClientReadsTheRtuDeviceThroughTheTunnel) {
  vb::test::ScopedEnv sn("VANTOR_BOARD_SN", vb::test::cloud::kSn);
  struct Reset {
    ~Reset() {
      vb::maintenance::frpc_proxy_reset_for_test();
      vb::cloud::cloud_reset_for_test();
    }
  } reset;
  RtuChannel rtu(true);
  ASSERT_NE(rtu.channel(), nullptr);
  tag_t *h5 = rtu.tag("S1.H5");
  ASSERT_NE(h5, nullptr);
  ASSERT_TRUE(eventually([&] { return h5->read_cache.to_int() == 5; }, std::chrono::seconds(10)));

  // The cloud client's session only: the commands are handed to the
  // handler as the dispatcher would, its answers reach the platform.
  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  vb::test::cloud::Platform platform(broker.port());
  ASSERT_TRUE(platform.ready());
  vb::test::spit(rtu.site().root.path(MQTT_OVRA2_CFG_FILE),
                 R"({"host": "127.0.0.1", "port": )" + std::to_string(broker.port()) + "}");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(mqtt_session_start(v->session), 0);
  ASSERT_TRUE(eventually([&] { return mqtt_session_get_state(v->session) == MQTT_CONNECTED; }));

  PeerProcess launcher({"/usr/bin/python3", kLauncher, "--root", rtu.site().root.dir()});
  ASSERT_EQ(launcher.wait_line("ready"), "ready");
  ASSERT_EQ(command(v, R"({"seq": 41, "cmd": "start", "info": {"protocol": "tcp2rtu", "duration": 5,)"
                       R"( "channel": {"dev_no": "S1", "timeout": 1000}, "frpc": {"server_addr": "relay.example.net"}}})"),
            0);
  EXPECT_EQ(rtu.channel()->proxy_state.load(), PROXY_MODE_TCP2RTU) << "the channel is claimed";
  const std::string run = launcher.wait_line("run S1 ", 10000);
  ASSERT_FALSE(run.empty());
  const int port = std::stoi(run.substr(std::string("run S1 ").size()));
  auto answer = platform.next("ProxyFrpc", "SetResp", 10000);
  ASSERT_TRUE(answer) << "answered once the tunnel runs";
  EXPECT_NE(answer->text.find(R"("result":0, "info":{"host":"127.0.0.1","port":)" + std::to_string(port) + "}"),
            std::string::npos)
      << answer->text;

  // The engineer reads the device through the tunnel; the channel polls in between.
  PeerProcess reader({"/usr/bin/python3", kReader, "--port", std::to_string(port)});
  ASSERT_EQ(reader.wait_line("ready"), "ready");
  for (const auto &[request, want] : {std::pair<std::string, std::string>{"read 0 10", "regs 0,1,2,3,4,5,6,7,8,9"},
                                      {"read 100 3", "regs 100,101,102"}}) {
    const int64_t polled = h5->read_cache_time.load();
    ASSERT_TRUE(eventually([&] { return h5->read_cache_time.load() > polled; }, std::chrono::seconds(5)));
    ASSERT_TRUE(reader.send_line(request));
    EXPECT_EQ(reader.wait_line("", 10000), want) << request;
  }

  ASSERT_EQ(command(v, R"({"seq": 42, "cmd": "stop", "info": {"dev_no": "S1"}})"), 0);
  auto stopped = platform.next("ProxyFrpc", "SetResp", 5000);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->text.find(R"("seq" : 42, "result":0)"), std::string::npos) << stopped->text;
  EXPECT_EQ(launcher.wait_line("stopped S1", 10000), "stopped S1") << "the stop lease ends the tunnel";
  ASSERT_TRUE(eventually([&] { return rtu.channel()->proxy_state.load() == PROXY_MODE_NONE; }))
      << "the channel is free again";
}

}  // namespace
