// The stack's test server against what an attacker on the site network can
// send before any login: a node-opcua client owns a session while raw
// opc.tcp traffic (tests/peers/ua_raw.py) tries to take it over, floods
// the server with silent connections and sessions never activated, and
// sends large or lying requests without a session.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modbus/peer_process.h"
#include "opcua/test_pki.h"
#include "support/test_support.h"

using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";

struct TestServer {
  std::unique_ptr<PeerProcess> process;
  std::string port;
  std::string url() const { return "opc.tcp://127.0.0.1:" + port; }
};

TestServer start_server(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{VB_UA_TEST_SERVER, "--port", "0", "--anonymous", "on"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  TestServer s;
  s.process = std::make_unique<PeerProcess>(argv);
  const std::string line = s.process->wait_line("LISTENING ", 30000);
  if (!line.empty()) s.port = line.substr(10);
  return s;
}

std::unique_ptr<PeerProcess> raw(const TestServer &s, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", kPeers + "/ua_raw.py", "--port", s.port};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<PeerProcess>(argv);
}

// One raw command's RESULT line.
std::string raw_result(const TestServer &s, std::vector<std::string> args) {
  return raw(s, std::move(args))->wait_line("RESULT ", 60000);
}

// The owner's session: its token and how long the login took.
struct Owner {
  std::unique_ptr<PeerProcess> process;
  std::string token;
  long login_ms = -1;
  std::string read() {
    process->send_line("read");
    std::string line = process->wait_line("OK ", 15000);
    return line;
  }
};

Owner log_in(const TestServer &s, std::vector<std::string> security = {}) {
  std::vector<std::string> argv{"/usr/bin/node", kPeers + "/ua_session_owner.js", "--url", s.url(), "--user",
                                "admin", "--password", "admin-pw"};
  argv.insert(argv.end(), security.begin(), security.end());
  Owner o;
  o.process = std::make_unique<PeerProcess>(argv);
  const std::string line = o.process->wait_line("SESSION ", 60000);
  const auto sp = line.find(' ', 8);
  if (sp != std::string::npos) {
    o.token = line.substr(8, sp - 8);
    o.login_ms = std::stol(line.substr(sp + 1));
  }
  return o;
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = -1;
  while (f >> key)
    if (key == "VmRSS:" && f >> v) return v;
  return -1;
}

}  // namespace

TEST(UaSessionGuard, AnotherClientCannotTakeASessionOver) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  const vb::ua::test::Pki pki({{"server", 2048, "urn:vantor.bridge.test"}, {"client", 2048, "urn:test:client"}});
  const TestServer secure = start_server({"--cert", pki.path("server.der"), "--key", pki["server"].key_path,
                                          "--trust", pki.path("client.der")});
  const TestServer plain = start_server();
  ASSERT_FALSE(secure.port.empty());
  ASSERT_FALSE(plain.port.empty());
  struct Case {
    const char *what;
    const TestServer &server;
    std::vector<std::string> owner_security;
    const char *expect;
  } cases[] = {
      // An administrator's session over Basic256Sha256 (Sign), activated
      // anonymously from a None channel: the channel is weaker.
      {"from a weaker channel", secure,
       {"--policy", "Basic256Sha256", "--mode", "Sign", "--cert", pki["client"].cert_path, "--key",
        pki["client"].key_path},
       "RESULT FAULT 0x80130000"},  // BadSecurityChecksFailed
      // Both over None: the anonymous token is not the owner's identity.
      {"with an anonymous token", plain, {}, "RESULT FAULT 0x80C60000"},  // BadIdentityChangeNotSupported
  };
  for (const auto &c : cases) {
    Owner owner = log_in(c.server, c.owner_security);
    ASSERT_FALSE(owner.token.empty()) << c.what;
    ASSERT_EQ(owner.read(), "OK 1.5") << c.what;
    EXPECT_EQ(raw_result(c.server, {"activate", owner.token}), c.expect) << c.what;
    EXPECT_EQ(owner.read(), "OK 1.5") << c.what << ": the owner keeps its session";
  }
}

TEST(UaSessionGuard, FloodsBeforeLoginLeaveARealLoginWorking) {
  ASSERT_TRUE(vb::test::exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  const TestServer s = start_server();
  ASSERT_FALSE(s.port.empty());
  // More silent connections and never-activated sessions than the
  // server's limits (200 connections, 100 sessions) hold.
  auto silent = raw(s, {"silent", "200"});
  auto sessions = raw(s, {"unactivated", "200"});
  ASSERT_EQ(silent->wait_line("READY", 30000), "READY 200");
  ASSERT_EQ(sessions->wait_line("READY", 60000), "READY 200");
  Owner owner = log_in(s);
  ASSERT_FALSE(owner.token.empty());
  EXPECT_LT(owner.login_ms, 1000) << "the login waited for the flood";
  EXPECT_EQ(owner.read(), "OK 1.5");
}

TEST(UaSessionGuard, RequestsWithoutASessionCostLittleMemory) {
  const TestServer s = start_server();
  ASSERT_FALSE(s.port.empty());
  // Warm up: one full login and request path, so that what is measured
  // is the requests, not first-use allocations.
  EXPECT_EQ(raw_result(s, {"huge-array"}), "RESULT FAULT 0x80250000");
  const long before = rss_kib(s.process->pid());
  ASSERT_GT(before, 0);
  // A 4 MiB Write without a session is refused once it passes what may
  // wait before a login; a header announcing 2^31-1 elements is answered
  // from the header alone (BadSessionIdInvalid).
  const std::string big = raw_result(s, {"big-write", std::to_string(4 << 20)});
  EXPECT_TRUE(big == "RESULT CLOSED" || big == "RESULT ERR 0x80800000") << big;
  EXPECT_EQ(raw_result(s, {"huge-array"}), "RESULT FAULT 0x80250000");
  const long after = rss_kib(s.process->pid());
  EXPECT_LT(after - before, 8 * 1024) << "resident size grew by " << (after - before) << " KiB";
  // Unfinished messages on many connections: each under its own limit,
  // together over the limit for all.
  EXPECT_EQ(raw_result(s, {"unfinished", "3", "40000"}), "RESULT 0/3");
  const std::string many = raw_result(s, {"unfinished", "20", "60000"});
  EXPECT_NE(many, "RESULT 0/20") << many;
}
