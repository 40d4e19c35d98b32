// node-opcua subscribing to the stack's test server on loopback: a thousand
// items changing once a second, a fast counter through a queue, keep-alives
// on a quiet subscription (tests/peers/ua_peer_subscriber.js).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "support/test_support.h"

using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

}  // namespace

TEST(UaSubscriptionInterop, NodeOpcuaSubscribesToTheStack) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  // Every Bench.<i> changes each second, Test.Counter five times a second.
  PeerProcess server({VB_UA_TEST_SERVER, "--port", "0", "--bench", "1000", "--tick", "1000", "--counter", "200"});
  ASSERT_TRUE(server.started());
  const std::string line = server.wait_line("LISTENING ", 60000);
  ASSERT_FALSE(line.empty()) << "the test server did not start";
  const std::string url = "opc.tcp://127.0.0.1:" + line.substr(10);

  int rc = -1;
  const std::string out = vb::test::run_capture(
      {"/usr/bin/node", kPeers + "/ua_peer_subscriber.js", "--url", url, "--bench", "1000", "--timeout", "10000"},
      &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE(out.find("DONE"), std::string::npos) << out;
  for (const char *name : {"thousand_items", "no_lost_change", "keep_alive", "close"})
    EXPECT_NE(out.find(std::string("PASS ") + name), std::string::npos) << name << "\n" << out;
}
