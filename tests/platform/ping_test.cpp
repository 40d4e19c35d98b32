// Ping_Test_IP: the host check, and real pings through the command client
// and the test command server inside a network namespace of its own (only
// its loopback is up), so no packet leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace {

constexpr const char *kInNamespace = "VB_PING_TEST_NETNS";

TEST(PingHost, TextThatMayBePinged) {
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"8.8.8.8", true},          {"relay.example.net", true},
      {"a-b.c1", true},           {"localhost", true},        {"", false},
      {"256.1.1.1", false},       {"1.2.3", false},           {"1.2.3.4.5", false},
      {"1..2.3", false},          {"-a.example", false},      {"a-.example", false},
      {"host name", false},       {"127.0.0.1; touch x", false}, {"$(reboot)", false},
      {"a'b", false},             {"-w100", false},           {std::string(254, 'a'), false},
      {"::1", true},              {"fe80::1:2", true},        {"::ffff:10.1.2.3", true},
      {"1:2", false},             {"::1 -w9", false},         {"::1;x", false},
  };
  for (const Case &k : cases) EXPECT_EQ(vb::is_ping_host(k.host), k.ok) << '"' << k.host << '"';
}

// The caller's stop ends the wait for the command server: with no client
// the request cannot go out and the wait would run its whole time on a
// clock that never moves.
TEST(PingTestIp, StopEndsTheWait) {
  vb::ScopedManualClock clock;
  std::stop_source stop;
  auto ping = std::async(std::launch::async, [&] { return Ping_Test_IP("127.0.0.1", 5, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  ASSERT_EQ(ping.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_EQ(ping.get(), -1);
}


TEST(PingTestIp, RealPingsInANetworkNamespace) {
  if (std::getenv(kInNamespace) == nullptr) {
    ASSERT_EQ(vb::test::rerun_in_network_namespace("PingTestIp.RealPingsInANetworkNamespace", kInNamespace), 0);
    return;
  }
  vb::test::TempRoot tmp;
  const std::string record = tmp.path("/requests.jsonl");
  const std::string marker = tmp.path("/marker");
  vb::test::Broker broker;
  ASSERT_TRUE(broker.start());
  vb::test::ScopedEnv host("VANTOR_MQTT_HOST", "127.0.0.1");
  vb::test::ScopedEnv port("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
  vb::test::CommandServerOptions opts;
  opts.record_file = record;
  opts.run_prefixes = {"ping"};
  opts.run_root = tmp.dir();
  vb::test::CommandServer server(broker.port(), opts);
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(cmd_client_init("pingtest"), 0);

  struct Case {
    std::string host;
    int rc;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0},                       // loopback answers
      {"10.1.2.3", -1},                       // no route in the namespace
      {"127.0.0.1; touch " + marker, -1},     // refused before anything is sent
  };
  for (const Case &k : cases) EXPECT_EQ(Ping_Test_IP(k.host.c_str(), 2), k.rc) << k.host;
  cmd_client_shutdown();

  const std::string sent = vb::test::slurp(record);
  EXPECT_NE(sent.find("ping '127.0.0.1' -w2 -c1 > /dev/null"), std::string::npos) << sent;
  EXPECT_NE(sent.find("ping '10.1.2.3' -w2 -c1 > /dev/null"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("touch"), std::string::npos) << "the refused host was sent: " << sent;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the marker file appeared";
}

}  // namespace
