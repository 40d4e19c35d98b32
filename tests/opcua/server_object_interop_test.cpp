// The Server object of the stack's test server as node-opcua reads it
// (tests/peers/ua_read_server_info.js): the operation limits and
// capabilities its client relies on, the BuildInfo and the children of
// Server with their type definitions.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "modbus/peer_process.h"
#include "opcua/ua_server.h"
#include "opcua/ua_subscriptions.h"
#include "support/test_support.h"

using namespace vb::ua;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

// The version the top-level CMakeLists.txt gives the project.
std::string project_version() {
  const std::string text = vb::test::slurp(std::string(VB_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(project\(\w+ VERSION ([0-9.]+))")) ? m[1].str()
                                                                                   : "";
}

// The script's "<key> <value>" lines ("DONE" a key without a value).
std::map<std::string, std::string> lines_of(const std::string &out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    m[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return m;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

TEST(UaServerObjectInterop, NodeOpcuaReadsLimitsAndBuildInfo) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  PeerProcess server({VB_UA_TEST_SERVER, "--port", "0", "--anonymous", "on"});
  const std::string listening = server.wait_line("LISTENING ", 30000);
  ASSERT_FALSE(listening.empty());
  int rc = -1;
  const std::string out = vb::test::run_capture(
      {"/usr/bin/node", kPeers + "/ua_read_server_info.js", "--url",
       "opc.tcp://127.0.0.1:" + listening.substr(10)},
      &rc);
  ASSERT_EQ(rc, 0) << out;
  const auto got = lines_of(out);
  ASSERT_TRUE(got.contains("DONE")) << out;

  // The test server runs on the default limits.
  const ServerConfig def;
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  const std::map<std::string, std::string> expected = {
      {"limits.maxNodesPerRead", std::to_string(def.max_nodes_per_read)},
      {"limits.maxNodesPerHistoryReadData", std::to_string(def.max_nodes_per_read)},
      {"limits.maxNodesPerHistoryReadEvents", std::to_string(def.max_nodes_per_read)},
      {"limits.maxNodesPerWrite", std::to_string(def.max_nodes_per_write)},
      {"limits.maxNodesPerMethodCall", std::to_string(def.max_methods_per_call)},
      {"limits.maxNodesPerBrowse", "0"},
      {"limits.maxMonitoredItemsPerCall", "0"},
      {"limits.maxNodesPerTranslateBrowsePathsToNodeIds", "0"},
      {"capabilities.maxBrowseContinuationPoints",
       std::to_string(def.max_browse_continuation_points)},
      {"capabilities.maxHistoryContinuationPoints",
       std::to_string(def.max_browse_continuation_points)},
      {"capabilities.minSupportedSampleRate",
       std::to_string(SubscriptionLimits{}.min_sampling_interval_ms)},
      {"build.productUri", quoted(def.product_uri)},
      {"build.manufacturerName", quoted("Vantor")},
      {"build.productName", quoted("stack test server")},  // its application name
      {"build.softwareVersion", quoted(version)},
      {"diagnostics.enabledFlag", "false"},
      {"server.Auditing", R"(["ns=0;i=2994","ns=0;i=68"])"},
      {"server.ServerCapabilities", R"(["ns=0;i=2268","ns=0;i=2013"])"},
      {"server.ServerDiagnostics", R"(["ns=0;i=2274","ns=0;i=2020"])"},
      {"server.VendorServerInfo", R"(["ns=0;i=2295","ns=0;i=2033"])"},
      {"server.ServerRedundancy", R"(["ns=0;i=2296","ns=0;i=2034"])"},
  };
  for (const auto &[key, value] : expected) {
    ASSERT_TRUE(got.contains(key)) << key << "\n" << out;
    EXPECT_EQ(got.at(key), value) << key;
  }
  // The BuildInfo variables and the ServerStatus structure agree, the
  // build day included.
  for (const char *field : {"productUri", "manufacturerName", "productName", "softwareVersion",
                            "buildNumber", "buildDate"}) {
    const std::string key = std::string("build.") + field;
    ASSERT_TRUE(got.contains(key) && got.contains("status." + key)) << key << "\n" << out;
    EXPECT_EQ(got.at(key), got.at("status." + key)) << key;
  }
  EXPECT_TRUE(std::regex_match(got.at("build.buildDate"),
                               std::regex(R"("\d{4}-\d\d-\d\dT00:00:00\.000Z")")))
      << got.at("build.buildDate");
}
