// node-opcua subscribing to the stack's test server on loopback: a thousand
// items changing once a second, a fast counter through a queue, keep-alives
// on a quiet subscription (tests/peers/ua_peer_subscriber.js).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "support/test_support.h"

using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

// Starts the stack's test server with args; its endpoint URL, "" when it
// did not come up.
std::string start_server(std::unique_ptr<PeerProcess> &server, std::vector<std::string> args) {
  args.insert(args.begin(), {VB_UA_TEST_SERVER, "--port", "0"});
  server = std::make_unique<PeerProcess>(std::move(args));
  const std::string line = server->wait_line("LISTENING ", 60000);
  return line.empty() ? "" : "opc.tcp://127.0.0.1:" + line.substr(10);
}

}  // namespace

TEST(UaSubscriptionInterop, NodeOpcuaSubscribesToTheStack) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  // Every Bench.<i> changes each second. Test.Counter (five times a
  // second) and the quiet keep-alive subscription run on a server of their
  // own, so that the thousand items' load cannot delay their sampling or
  // their keep-alives (on a busy two-core machine it once held one back by
  // two seconds).
  struct Run {
    std::vector<std::string> server, only;
  } runs[] = {
      {{"--bench", "1000", "--tick", "1000"}, {"thousand_items"}},
      {{"--bench", "0", "--counter", "200"}, {"no_lost_change", "keep_alive"}},
  };
  for (const auto &r : runs) {
    std::unique_ptr<PeerProcess> server;
    const std::string url = start_server(server, r.server);
    ASSERT_FALSE(url.empty()) << "the test server did not start";
    std::string only;
    for (const auto &o : r.only) only += (only.empty() ? "" : ",") + o;
    int rc = -1;
    const std::string out = vb::test::run_capture({"/usr/bin/node", kPeers + "/ua_peer_subscriber.js", "--url", url,
                                                   "--bench", "1000", "--timeout", "10000", "--only", only},
                                                  &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    for (const auto &name : r.only) EXPECT_NE(out.find("PASS " + name), std::string::npos) << name << "\n" << out;
    EXPECT_NE(out.find("PASS close"), std::string::npos) << out;
  }
}

// Events triggered by the application's thread reach a node-opcua event
// item on the Server object with the selected fields
// (tests/peers/ua_peer_events.js).
TEST(UaSubscriptionInterop, NodeOpcuaReceivesTheApplicationsEvents) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  std::unique_ptr<PeerProcess> server;
  const std::string url = start_server(server, {"--event", "200"});
  ASSERT_FALSE(url.empty()) << "the test server did not start";
  int rc = -1;
  const std::string out =
      vb::test::run_capture({"/usr/bin/node", kPeers + "/ua_peer_events.js", "--url", url, "--count", "3"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("PASS events"), std::string::npos) << out;
}
